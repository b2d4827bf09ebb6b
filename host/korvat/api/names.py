"""The names that the argument rules of the strategy API accept."""

# Tenors of the yield curve, shortest first.
VALID_TENORS = frozenset([
    "0S", "1M", "2M", "3M", "6M", "9M",
    "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y", "9Y", "10Y",
    "15Y", "20Y", "30Y", "40Y", "50Y",
])

# Fields of the day-bar records that history queries may ask for.
VALID_HISTORY_FIELDS = frozenset([
    "datetime", "open", "close", "high", "low", "volume", "total_turnover",
    "limit_up", "limit_down",
    "acc_net_value", "unit_net_value", "discount_rate",
    "settlement", "prev_settlement", "open_interest", "basis_spread",
])

# Instrument type texts of the data source, and the two group names that
# all_instruments understands ("Stock": stocks; "Fund": the listed funds).
VALID_INSTRUMENT_TYPES = frozenset([
    "CS", "Future", "INDX", "ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu",
    "PublicFund", "Stock", "Fund",
])
