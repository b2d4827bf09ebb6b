"""Default subscription ("Buy") and redemption ("Sell") fee rates of public
funds by fund type, as fractions of the amount traded."""

PUBLIC_FUND_COMMISSION = {
    "Stock": {"Buy": 0.015, "Sell": 0.005},
    "Hybrid": {"Buy": 0.015, "Sell": 0.005},
    "Index": {"Buy": 0.012, "Sell": 0.005},
    "Bond": {"Buy": 0.008, "Sell": 0.001},
    "QDII": {"Buy": 0.016, "Sell": 0.005},
    "FoF": {"Buy": 0.008, "Sell": 0.005},
    "Money": {"Buy": 0.0, "Sell": 0.0},
    "Other": {"Buy": 0.015, "Sell": 0.005},
}
