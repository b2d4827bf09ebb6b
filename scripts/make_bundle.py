"""Write a complete data bundle of synthetic market data with bcolz.

    python scripts/make_bundle.py DIR [--size small|large] [--seed N]

or, from Python, `make_bundle(path, size="small", seed=...)`.

The bundle holds every table the data source opens: the day bars of stocks,
indexes, futures, exchange-traded funds and public funds, `instruments.pk`,
dividends, trading dates, the yield curve, split and ex-cum factors, the ST
and suspension day sets and the public-fund day sets and dividends. Tables
that hold the rows of many instruments carry the attribute `line_map`
(order_book_id -> [start, end), end excluded).

"small" is made for the tests: a handful of hand-picked instruments over two
years, written in short chunks so that reads cross chunk borders, with
suspended and ST days, cash dividends and bonus shares, a de-listed stock, a
stock listed inside the period, one listed after it (an empty row range),
expired and live futures with a continuous series, and instruments whose
factor, dividend and day-set ranges are empty. "large" is made for
benchmarks and demo runs: a few thousand instruments over ten years.

Everything is drawn from one seeded generator: the same size and seed give
the same bundle, byte for byte in its values.

Stored units: dates are integers YYYYMMDD; prices, net values, the basis
spread and the discount rate are integers in units of 0.0001; volumes and
turnovers are integers; `start_date` of the ex-cum factors and `ex_date` of
the split factors are bar times YYYYMMDD000000; dividend cash is the amount
per `round_lot` shares in units of 0.0001; yield-curve rates are fractions
(0.025 is 2.5 %), NaN where no rate is published.
"""
import argparse
import datetime
import os
import pickle
import shutil
import sys
from dataclasses import dataclass, field

import bcolz
import numpy as np

SIZES = ("small", "large")
DEFAULT_SEED = 20170103
SCALE = 10000

# Days the exchanges are closed besides weekends: New Year, Labour Day,
# National Day and the Spring Festival week of each year.
_SPRING_FESTIVAL = {
    2005: "2005-02-07", 2006: "2006-01-26", 2007: "2007-02-16", 2008: "2008-02-06",
    2009: "2009-01-26", 2010: "2010-02-15", 2011: "2011-02-02", 2012: "2012-01-23",
    2013: "2013-02-11", 2014: "2014-01-31", 2015: "2015-02-18", 2016: "2016-02-08",
    2017: "2017-01-27", 2018: "2018-02-15", 2019: "2019-02-04", 2020: "2020-01-24",
}

YIELD_CURVE_COLUMNS = ("S0", "M1", "M2", "M3", "M6", "M9", "Y1", "Y2", "Y3", "Y4", "Y5",
                       "Y6", "Y7", "Y8", "Y9", "Y10", "Y15", "Y20", "Y30", "Y40", "Y50")
_YIELD_CURVE_DAYS = (0, 30, 60, 90, 180, 270, 365, 730, 1095, 1460, 1825, 2190, 2555,
                     2920, 3285, 3650, 5475, 7300, 10950, 14600, 18250)

# Columns of each day-bar table, after `date`, with their stored types.
BAR_COLUMNS = {
    "stocks": [("open", "u4"), ("close", "u4"), ("high", "u4"), ("low", "u4"),
               ("limit_up", "u4"), ("limit_down", "u4"), ("volume", "u8"),
               ("total_turnover", "u8")],
    "indexes": [("open", "u4"), ("close", "u4"), ("high", "u4"), ("low", "u4"),
                ("volume", "u8"), ("total_turnover", "u8")],
    "futures": [("open", "u4"), ("close", "u4"), ("high", "u4"), ("low", "u4"),
                ("limit_up", "u4"), ("limit_down", "u4"), ("volume", "u8"),
                ("total_turnover", "u8"), ("settlement", "u4"), ("prev_settlement", "u4"),
                ("open_interest", "u8"), ("basis_spread", "i4")],
    "funds": [("open", "u4"), ("close", "u4"), ("high", "u4"), ("low", "u4"),
              ("limit_up", "u4"), ("limit_down", "u4"), ("volume", "u8"),
              ("total_turnover", "u8"), ("acc_net_value", "u4"), ("unit_net_value", "u4"),
              ("discount_rate", "i4")],
    "public_funds": [("open", "u4"), ("close", "u4"), ("high", "u4"), ("low", "u4"),
                     ("acc_net_value", "u4"), ("unit_net_value", "u4"),
                     ("limit_up", "u4"), ("limit_down", "u4")],
}
BAR_TABLE_OF_KIND = {"stock": "stocks", "index": "indexes", "future": "futures",
                     "fund": "funds", "public_fund": "public_funds"}
DIVIDEND_COLUMNS = [("announcement_date", "u4"), ("closure_date", "u4"), ("ex_date", "u4"),
                    ("payable_date", "u4"), ("cash_before_tax", "i8"), ("round_lot", "u4")]

# Stored types of the one-dimensional tables (any integer type is allowed;
# they differ on purpose, so readers meet more than one).
DAY_SET_TYPES = {"st_stock_days": "i8", "suspended_days": "u4",
                 "non_subscribable_days": "u4", "non_redeemable_days": "i4"}


# ------------------------------------------------------------ calendar

def trading_days(first, last):
    """Trading days from `first` to `last` (datetime.date, both included) as
    numpy datetime64[D]: weekdays, less the exchanges' holidays."""
    days = np.arange(np.datetime64(first, "D"), np.datetime64(last, "D") + 1)
    keep = np.is_busday(days)
    years = days.astype("datetime64[Y]").astype(int) + 1970
    month_day = (days - days.astype("datetime64[M]")).astype(int) + 1
    month = days.astype("datetime64[M]").astype(int) % 12 + 1
    keep &= ~((month == 1) & (month_day <= 3))
    keep &= ~((month == 5) & (month_day <= 3))
    keep &= ~((month == 10) & (month_day <= 7))
    for year in np.unique(years):
        eve = _SPRING_FESTIVAL.get(int(year))
        if eve:
            start = np.datetime64(eve, "D")
            keep &= ~((days >= start) & (days < start + 7))
    return days[keep]


def _ints(days):
    """datetime64[D] days as YYYYMMDD integers (int64)."""
    y = days.astype("datetime64[Y]").astype(np.int64) + 1970
    m = days.astype("datetime64[M]").astype(np.int64) % 12 + 1
    d = (days - days.astype("datetime64[M]")).astype(np.int64) + 1
    return y * 10000 + m * 100 + d


def _text(date_int):
    s = str(int(date_int))
    return f"{s[:4]}-{s[4:6]}-{s[6:]}"


def _date(text):
    return datetime.date.fromisoformat(text)


# ------------------------------------------------------- instrument profiles

@dataclass
class Event:
    """A dividend and/or bonus shares going ex on `ex_date` (a date text)."""
    ex_date: str
    cash: float = 0.0          # cash per share before tax
    split: float = 1.0         # shares after / shares before (1.2: 2 bonus shares per 10)
    round_lot: int = 10        # the dividend record gives cash per this many shares


@dataclass
class Profile:
    """One instrument: its record and what its rows are made of."""
    kind: str                  # stock, index, future, fund, public_fund
    record: dict
    price: float               # first close
    volatility: float = 0.02
    events: list = field(default_factory=list)
    suspended: list = field(default_factory=list)      # (first, last) date texts
    st: list = field(default_factory=list)             # (first, last) date texts
    non_subscribable: list = field(default_factory=list)
    non_redeemable: list = field(default_factory=list)
    underlying_index: str = None                       # futures on an index: its id
    price_decimals: int = 2
    tick: float = 0.01
    # Empty row ranges written on purpose: table names whose line_map holds
    # this instrument with start == end.
    empty_ranges: tuple = ()

    @property
    def order_book_id(self):
        return self.record["order_book_id"]


def _stock(oid, symbol, listed, price, *, abbrev=None, de_listed="0000-00-00",
           sector="Financials", industry="J66", industry_name="货币金融服务",
           board="MainBoard", special="Normal", **kw):
    exchange = oid.split(".")[1]
    record = {
        "order_book_id": oid, "symbol": symbol, "abbrev_symbol": abbrev or _abbrev(symbol),
        "round_lot": 100.0, "sector_code": sector, "sector_code_name": _SECTOR_CN[sector],
        "industry_code": industry, "industry_name": industry_name, "exchange": exchange,
        "board_type": board, "status": "Delisted" if de_listed != "0000-00-00" else "Active",
        "special_type": special, "listed_date": listed, "de_listed_date": de_listed,
        "type": "CS",
    }
    return Profile("stock", record, price, **kw)


def _index(oid, symbol, listed, price, abbrev=None):
    record = {"order_book_id": oid, "symbol": symbol, "abbrev_symbol": abbrev or _abbrev(symbol),
              "round_lot": 1.0, "exchange": oid.split(".")[1], "listed_date": listed,
              "de_listed_date": "0000-00-00", "special_type": "Normal", "status": "Active",
              "type": "INDX"}
    return Profile("index", record, price, volatility=0.013)


_FUTURE_TERMS = {
    # underlying: exchange, multiplier, margin rate, product, underlying id, tick, decimals
    "IF": ("CCFX", 300.0, 0.15, "Index", "000300.XSHG", 0.2, 1),
    "IH": ("CCFX", 300.0, 0.15, "Index", "000016.XSHG", 0.2, 1),
    "IC": ("CCFX", 200.0, 0.15, "Index", "000905.XSHG", 0.2, 1),
    "CU": ("XSGE", 5.0, 0.07, "Commodity", "null", 10.0, 0),
    "RB": ("XSGE", 10.0, 0.09, "Commodity", "null", 1.0, 0),
    "M": ("XDCE", 10.0, 0.07, "Commodity", "null", 1.0, 0),
}


def _future(oid, listed, maturity, price):
    underlying = oid.rstrip("0123456789")
    exchange, multiplier, margin, product, underlying_id, tick, decimals = \
        _FUTURE_TERMS[underlying]
    record = {
        "order_book_id": oid, "symbol": oid, "abbrev_symbol": "null", "round_lot": 1.0,
        "exchange": exchange, "listed_date": listed, "de_listed_date": maturity,
        "maturity_date": maturity, "type": "Future", "underlying_symbol": underlying,
        "underlying_order_book_id": underlying_id, "contract_multiplier": multiplier,
        "margin_rate": margin, "product": product,
    }
    index = underlying_id if product == "Index" else None
    return Profile("future", record, price, volatility=0.015, underlying_index=index,
                price_decimals=decimals, tick=tick)


def _fund(oid, symbol, kind, listed, price, abbrev=None, **kw):
    record = {"order_book_id": oid, "symbol": symbol, "abbrev_symbol": abbrev or _abbrev(symbol),
              "round_lot": 100.0, "exchange": oid.split(".")[1], "listed_date": listed,
              "de_listed_date": "0000-00-00", "special_type": "Normal", "status": "Active",
              "type": kind}
    return Profile("fund", record, price, volatility=0.015, price_decimals=3, tick=0.001, **kw)


def _public_fund(oid, symbol, fund_type, listed, price, abbrev=None, **kw):
    record = {"order_book_id": oid, "symbol": symbol, "abbrev_symbol": abbrev or _abbrev(symbol),
              "round_lot": 1.0, "listed_date": listed, "de_listed_date": "0000-00-00",
              "fund_type": fund_type, "status": "Active", "type": "PublicFund"}
    volatility = 0.0 if fund_type == "Money" else (0.002 if fund_type == "Bond" else 0.012)
    return Profile("public_fund", record, price, volatility=volatility, price_decimals=4,
                tick=0.0001, **kw)


_SECTOR_CN = {"Energy": "能源", "Materials": "原材料",
              "ConsumerDiscretionary": "非必需消费品", "ConsumerStaples": "必需消费品",
              "HealthCare": "医疗保健", "Financials": "金融",
              "InformationTechnology": "信息技术", "TelecommunicationServices": "电信服务",
              "Utilities": "公共服务", "Industrials": "工业"}


def _abbrev(symbol):
    return "".join(c for c in symbol if c.isascii() and c.isalnum()).upper() or "KV"


def small_profiles():
    """The hand-picked instruments of the test bundle (2015 and 2016)."""
    return [
        _stock("000001.XSHE", "平安银行", "1991-04-03", 15.6, abbrev="PAYH",
               events=[Event("2015-04-13", cash=0.174, split=1.2),
                       Event("2016-06-16", cash=0.153, split=1.2)],
               suspended=[("2015-03-02", "2015-03-04")]),
        _stock("000002.XSHE", "万科A", "1991-01-29", 13.9, abbrev="WKA",
               industry="K70", industry_name="房地产业",
               events=[Event("2015-07-21", cash=0.70), Event("2016-07-29", cash=0.72)],
               suspended=[("2015-12-18", "2016-07-01")]),
        _stock("600000.XSHG", "浦发银行", "1999-11-10", 15.7, abbrev="PFYH",
               events=[Event("2015-06-23", cash=0.757),
                       Event("2016-06-23", cash=0.515, split=1.1)],
               suspended=[("2016-03-17", "2016-03-17")]),
        _stock("600519.XSHG", "贵州茅台", "2001-08-27", 189.0, abbrev="GZMT",
               sector="ConsumerStaples", industry="C15", industry_name="酒、饮料和精制茶制造业",
               events=[Event("2015-07-17", cash=4.374, split=1.1),
                       Event("2016-07-01", cash=6.171)],
               empty_ranges=("suspended_days",)),
        # De-listed inside the period.
        _stock("000024.XSHE", "招商地产", "1993-06-07", 30.5, abbrev="ZSDC",
               de_listed="2015-12-30", industry="K70", industry_name="房地产业",
               suspended=[("2015-04-03", "2015-04-10")]),
        _stock("600401.XSHG", "*ST海润", "2003-10-09", 7.1, abbrev="*STHR",
               sector="InformationTechnology", industry="C38",
               industry_name="电气机械及器材制造业", special="StarST",
               st=[("2016-05-04", "2016-12-30")], empty_ranges=("original_dividends",)),
        # Listed inside the period, and after it (no rows at all).
        _stock("603999.XSHG", "读者传媒", "2015-12-10", 9.3, abbrev="DZCM",
               sector="ConsumerDiscretionary", industry="R85", industry_name="新闻和出版业"),
        _stock("603877.XSHG", "太平鸟", "2017-01-09", 24.0, abbrev="TPN",
               sector="ConsumerDiscretionary", industry="C18",
               industry_name="纺织服装、服饰业", empty_ranges=("stocks",)),
        _index("000001.XSHG", "上证指数", "1991-07-15", 3350.5, "SZZS"),
        _index("000300.XSHG", "沪深300", "2005-04-08", 3641.5, "HS300"),
        _index("000905.XSHG", "中证500", "2007-01-15", 5640.9, "ZZ500"),
        _future("IF1512", "2015-04-20", "2015-12-18", 4450.0),
        _future("IF1606", "2015-10-19", "2016-06-17", 3550.0),
        _future("IF1703", "2016-07-18", "2017-03-17", 3300.0),
        _future("IF88", "2010-04-16", "0000-00-00", 3600.0),
        _future("CU1605", "2015-05-18", "2016-05-16", 43000.0),
        _future("RB1705", "2016-05-17", "2017-05-15", 2400.0),
        _fund("510050.XSHG", "50ETF", "ETF", "2005-02-23", 2.45,
              events=[Event("2015-12-01", cash=0.05, round_lot=1),
                      Event("2016-11-29", cash=0.053, round_lot=1)]),
        _fund("159915.XSHE", "创业板", "ETF", "2011-12-09", 1.62, abbrev="CYB",
              empty_ranges=("ex_cum_factor",)),
        _fund("162411.XSHE", "华宝油气", "LOF", "2011-09-29", 0.62, abbrev="HBYQ",
              suspended=[("2016-01-05", "2016-01-06")]),
        _public_fund("110011", "易方达中小盘", "Hybrid", "2008-06-19", 2.91, abbrev="YFDZXP",
                     events=[Event("2016-01-14", cash=0.06, round_lot=1),
                             Event("2016-12-15", cash=0.05, round_lot=1)],
                     non_subscribable=[("2015-06-01", "2015-12-31")]),
        _public_fund("000198", "天弘余额宝", "Money", "2013-05-29", 1.0, abbrev="THYEB",
                     non_redeemable=[("2016-10-01", "2016-10-10")]),
        _public_fund("519066", "汇添富蓝筹稳健", "Bond", "2008-07-08", 1.45, abbrev="HTFLCWJ",
                     events=[Event("2015-03-20", cash=0.02, round_lot=1)],
                     non_subscribable=[("2016-02-01", "2016-02-05")],
                     non_redeemable=[("2016-02-01", "2016-02-03")]),
    ]


def large_profiles(rng, days):
    """A few thousand generated instruments over the whole calendar."""
    first, last = int(_ints(days[:1])[0]), int(_ints(days[-1:])[0])
    n_days = len(days)
    day_text = [_text(d) for d in _ints(days)]
    sectors = list(_SECTOR_CN)
    profiles = [_index("000001.XSHG", "上证指数", "1991-07-15", 2700.0),
             _index("000300.XSHG", "沪深300", "2005-04-08", 2000.0),
             _index("000905.XSHG", "中证500", "2007-01-15", 1000.0),
             _index("000016.XSHG", "上证50", "2004-01-02", 1000.0)]
    for i in range(16):
        profiles.append(_index(f"{399001 + i:06d}.XSHE", f"深证指数{i}", "2002-01-04",
                            float(rng.uniform(800, 12000))))

    def stretches(count, longest):
        out = []
        for _ in range(count):
            a = int(rng.integers(0, n_days))
            b = min(n_days - 1, a + int(rng.integers(0, longest)))
            out.append((day_text[a], day_text[b]))
        return sorted(out)

    for i in range(2500):
        oid = f"{600000 + i // 2:06d}.XSHG" if i % 2 else f"{1 + i // 2:06d}.XSHE"
        listed = ("1995-01-03" if rng.random() < 0.7 else day_text[int(rng.integers(0, n_days))])
        de_listed = "0000-00-00"
        if rng.random() < 0.03:
            de_listed = day_text[int(rng.integers(n_days // 2, n_days))]
            if de_listed <= listed:
                de_listed = "0000-00-00"
        events = []
        if rng.random() < 0.7:
            for year in range(first // 10000, last // 10000 + 1):
                day = f"{year}-{int(rng.integers(5, 8)):02d}-{int(rng.integers(1, 28)):02d}"
                pos = int(np.searchsorted(days, np.datetime64(day)))
                if pos < n_days:
                    split = 1.0 + 0.1 * int(rng.integers(1, 6)) if rng.random() < 0.15 else 1.0
                    events.append(Event(day_text[pos], cash=float(rng.uniform(0.02, 0.6)),
                                        split=split))
        st = stretches(1, 250) if rng.random() < 0.03 else []
        special = "ST" if st else "Normal"
        sector = sectors[int(rng.integers(0, len(sectors)))]
        profiles.append(_stock(oid, f"股票{i:04d}", listed, float(rng.uniform(3, 80)),
                            de_listed=de_listed, sector=sector, industry=f"C{13 + i % 31:02d}",
                            industry_name="制造业", special=special, events=events,
                            suspended=stretches(int(rng.integers(0, 4)), 20), st=st))
    start_year, end_year = first // 10000, last // 10000
    for underlying, price in (("IF", 3000.0), ("IH", 2200.0), ("IC", 5000.0),
                              ("CU", 45000.0), ("RB", 3000.0), ("M", 2800.0)):
        for year in range(start_year, end_year + 2):
            for month in range(1, 13):
                maturity = datetime.date(year, month, 15)
                listed = maturity - datetime.timedelta(days=240)
                if maturity < _date(_text(first)) or listed > _date(_text(last)):
                    continue
                oid = f"{underlying}{year % 100:02d}{month:02d}"
                profiles.append(_future(oid, listed.isoformat(), maturity.isoformat(),
                                     price * float(rng.uniform(0.9, 1.1))))
        profiles.append(_future(f"{underlying}88", "2005-01-04", "0000-00-00", price))
    for i in range(150):
        oid = f"{510000 + i:06d}.XSHG" if i % 3 else f"{159900 + i:06d}.XSHE"
        kind = "LOF" if i % 5 == 0 else "ETF"
        events = [Event(day_text[int(rng.integers(0, n_days))], cash=0.03, round_lot=1)] \
            if rng.random() < 0.3 else []
        profiles.append(_fund(oid, f"基金{i:03d}", kind, "2005-02-23", float(rng.uniform(0.5, 4)),
                           events=events))
    fund_types = ["Stock", "Hybrid", "Index", "Bond", "QDII", "FoF", "Money", "Other"]
    for i in range(300):
        fund_type = fund_types[i % len(fund_types)]
        events = [Event(day_text[int(rng.integers(1, n_days))], cash=0.02, round_lot=1)] \
            if fund_type != "Money" and rng.random() < 0.4 else []
        profiles.append(_public_fund(f"{100000 + i * 7:06d}", f"公募{i:03d}", fund_type,
                                  "2006-01-04", 1.0 if fund_type == "Money" else
                                  float(rng.uniform(0.8, 3.0)), events=events,
                                  non_subscribable=stretches(int(rng.integers(0, 2)), 30),
                                  non_redeemable=stretches(int(rng.integers(0, 2)), 10)))
    return profiles


# ------------------------------------------------------------- row making

@dataclass
class Rows:
    """What one instrument contributes to each table."""
    bars: dict = None                                  # column -> array (with "date")
    dividends: list = field(default_factory=list)      # tuples in DIVIDEND_COLUMNS order
    ex_cum: list = field(default_factory=list)         # (start_date, ex_cum_factor)
    splits: list = field(default_factory=list)         # (ex_date, split_factor)
    day_sets: dict = field(default_factory=dict)       # table -> list of YYYYMMDD


def _stored(prices):
    """Prices (already rounded to their decimals) in units of 0.0001."""
    return np.rint(np.asarray(prices) * SCALE).astype(np.int64)


def _round_to(values, tick, decimals):
    return np.round(np.round(np.asarray(values) / tick) * tick, decimals)


def _positions(days, stretches):
    """Positions of `days` (datetime64[D]) inside the (first, last) stretches."""
    mask = np.zeros(len(days), dtype=bool)
    for first, last in stretches:
        mask |= (days >= np.datetime64(first)) & (days <= np.datetime64(last))
    return mask


class Maker:
    def __init__(self, days, rng):
        self.days = days
        self.day_ints = _ints(days)
        self.rng = rng
        self.index_close = {}

    def span(self, profile):
        """Row positions [a, b) of the instrument inside the calendar."""
        record = profile.record
        listed = np.datetime64(record["listed_date"]) if record["listed_date"] != "0000-00-00" \
            else self.days[0]
        end = record["de_listed_date"]
        a = int(np.searchsorted(self.days, listed))
        b = len(self.days) if end == "0000-00-00" else \
            int(np.searchsorted(self.days, np.datetime64(end), side="right"))
        return a, max(a, b)

    def rows(self, profile):
        a, b = self.span(profile)
        out = Rows()
        days = self.days[a:b]
        n = b - a
        rng = self.rng
        suspended = _positions(days, profile.suspended)
        # A continuous (post-adjusted) close path; suspended days do not move.
        moves = rng.normal(0.0003, profile.volatility, n)
        if profile.kind in ("stock", "fund", "future"):
            limit = 0.045 if profile.st else 0.09
            moves = np.clip(moves, -limit, limit)
        moves[suspended] = 0.0
        if n:
            moves[0] = 0.0
        path = profile.price * np.exp(np.cumsum(moves))

        # Cumulative factor of each day, and the dividend and factor rows.
        factor = np.ones(n)
        cumulative = 1.0
        for event in sorted(profile.events, key=lambda e: e.ex_date):
            pos = int(np.searchsorted(days, np.datetime64(event.ex_date)))
            if pos <= 0 or pos >= n:
                continue
            prev_close = _round_to(path[pos - 1] / cumulative, profile.tick, profile.price_decimals)
            # A cash dividend never takes more than a fifth of the price.
            cash = min(event.cash, round(0.2 * float(prev_close), 3))
            reference = (prev_close - cash) / event.split
            cumulative *= prev_close / reference
            factor[pos:] = cumulative
            ex_date = int(self.day_ints[a + pos])
            out.ex_cum.append((ex_date * 1000000, cumulative))
            if event.split != 1.0:
                out.splits.append((ex_date * 1000000, event.split))
            if cash:
                announced = int(self.day_ints[max(0, a + pos - 25)])
                closure = int(self.day_ints[a + pos - 1])
                payable = int(self.day_ints[min(len(self.days) - 1, a + pos + 3)])
                stored = int(round(cash * event.round_lot * SCALE))
                out.dividends.append((announced, closure, ex_date, payable, stored,
                                      event.round_lot))
        close = _round_to(path / factor, profile.tick, profile.price_decimals)
        if n:
            close = np.maximum(close, profile.tick)
        # The previous close, on an ex day the ex-right reference price: the
        # base of the day's price limits.
        prev_factor = np.concatenate([factor[:1], factor[:-1]])
        prev_close = np.concatenate([close[:1], close[:-1]])
        prev_close = _round_to(prev_close * prev_factor / factor, profile.tick,
                               profile.price_decimals)

        date = self.day_ints[a:b].astype(np.uint32)
        bars = {"date": date}
        if profile.kind == "public_fund":
            nav = close
            paid = np.zeros(n)
            for event in profile.events:
                pos = int(np.searchsorted(days, np.datetime64(event.ex_date)))
                paid[pos:] += event.cash
            acc = np.round(nav + paid, 4)
            for col in ("open", "close", "high", "low", "unit_net_value"):
                bars[col] = _stored(nav)
            bars["acc_net_value"] = _stored(acc)
            bars["limit_up"] = np.zeros(n, dtype=np.int64)
            bars["limit_down"] = np.zeros(n, dtype=np.int64)
        else:
            spread = np.abs(rng.normal(0, profile.volatility / 2, (3, n)))
            open_ = _round_to(prev_close * (1 + rng.normal(0, profile.volatility / 3, n)),
                              profile.tick, profile.price_decimals)
            if profile.kind in ("stock", "fund"):
                share = 0.05 if profile.st else 0.1
                limit_up = _round_to(prev_close * (1 + share), profile.tick, profile.price_decimals)
                limit_down = _round_to(prev_close * (1 - share), profile.tick,
                                       profile.price_decimals)
                open_ = np.clip(open_, limit_down, limit_up)
                close = np.clip(close, limit_down, limit_up)
            high = _round_to(np.maximum(open_, close) * (1 + spread[0]), profile.tick,
                             profile.price_decimals)
            low = _round_to(np.minimum(open_, close) * (1 - spread[1]), profile.tick,
                            profile.price_decimals)
            if profile.kind in ("stock", "fund"):
                high = np.minimum(high, limit_up)
                low = np.maximum(low, limit_down)
            low = np.maximum(low, profile.tick)
            volume = np.rint(np.exp(rng.normal(15, 1, n))).astype(np.int64)
            if profile.kind == "future":
                volume //= 100
            volume[suspended] = 0
            for col, values in (("close", close), ("open", open_), ("high", high), ("low", low)):
                values = np.array(values)
                values[suspended] = prev_close[suspended]
                bars[col] = _stored(values)
            mean_price = (bars["high"] + bars["low"]) / (2 * SCALE)
            bars["volume"] = volume
            multiplier = profile.record.get("contract_multiplier", 1.0)
            bars["total_turnover"] = np.rint(volume * mean_price * multiplier).astype(np.int64)
            if profile.kind in ("stock", "fund"):
                bars["limit_up"] = _stored(limit_up)
                bars["limit_down"] = _stored(limit_down)
            if profile.kind == "future":
                settlement = _round_to((close + np.asarray(open_)) / 2, profile.tick,
                                       profile.price_decimals)
                prev_settlement = np.concatenate([[settlement[0] if n else 0.0],
                                                  settlement[:-1]])
                bars["limit_up"] = _stored(_round_to(prev_settlement * 1.1, profile.tick,
                                                     profile.price_decimals))
                bars["limit_down"] = _stored(_round_to(prev_settlement * 0.9, profile.tick,
                                                       profile.price_decimals))
                bars["settlement"] = _stored(settlement)
                bars["prev_settlement"] = _stored(prev_settlement)
                bars["open_interest"] = np.rint(volume * rng.uniform(0.5, 2.0, n)).astype(
                    np.int64)
                index = self.index_close.get(profile.underlying_index)
                if index is not None:
                    bars["basis_spread"] = _stored(close) - index[a:b]
                else:
                    bars["basis_spread"] = np.zeros(n, dtype=np.int64)
            if profile.kind == "fund":
                nav = np.round(close * (1 + rng.normal(0, 0.002, n)), 4)
                paid = np.zeros(n)
                for event in profile.events:
                    pos = int(np.searchsorted(days, np.datetime64(event.ex_date)))
                    paid[pos:] += event.cash
                bars["unit_net_value"] = _stored(nav)
                bars["acc_net_value"] = _stored(np.round(nav + paid, 4))
                bars["discount_rate"] = _stored(np.round((close - nav) / nav, 4))
            if profile.kind == "index":
                full = np.zeros(len(self.days), dtype=np.int64)
                full[a:b] = bars["close"]
                self.index_close[profile.order_book_id] = full
        out.bars = bars

        day_sets = {"suspended_days": profile.suspended, "st_stock_days": profile.st,
                    "non_subscribable_days": profile.non_subscribable,
                    "non_redeemable_days": profile.non_redeemable}
        for table, stretches in day_sets.items():
            if stretches:
                out.day_sets[table] = list(self.day_ints[a:b][_positions(days, stretches)])
        return out


# ------------------------------------------------------------- writing

class Table:
    """Rows of many instruments gathered per column, with their line_map."""

    def __init__(self, columns):
        self.columns = columns
        self.parts = {name: [] for name, _ in columns}
        self.line_map = {}
        self.rows = 0

    def add(self, order_book_id, values, count=None):
        """`values`: column -> sequence, all of one length."""
        count = len(next(iter(values.values()))) if count is None else count
        for name, _ in self.columns:
            self.parts[name].append(np.asarray(values[name]) if count else
                                    np.zeros(0))
        self.line_map[order_book_id] = [self.rows, self.rows + count]
        self.rows += count

    def arrays(self):
        out = []
        for name, dtype in self.columns:
            parts = [p for p in self.parts[name] if len(p)]
            data = np.concatenate(parts) if parts else np.zeros(0)
            out.append(np.asarray(data).astype(dtype))
        return out


def _write_ctable(path, columns, arrays, chunklen, line_map=None):
    names = [name for name, _ in columns]
    table = bcolz.ctable(columns=arrays, names=names, rootdir=path, mode="w",
                         chunklen=chunklen)
    if line_map is not None:
        table.attrs["line_map"] = line_map
    table.flush()


def _write_carray(path, values, dtype, chunklen, line_map=None):
    array = bcolz.carray(np.asarray(values).astype(dtype), rootdir=path, mode="w",
                         chunklen=chunklen)
    if line_map is not None:
        array.attrs["line_map"] = line_map
    array.flush()


def _yield_curve(days, rng, small):
    """One row per trading day; rates rise with the tenor and wander in time.
    Long tenors are not published at the start (NaN), and a few days miss
    single rates."""
    n = len(days)
    level = 0.025 + np.cumsum(rng.normal(0, 0.0004, n))
    level = np.clip(level, 0.005, 0.06)
    table = {"date": _ints(days).astype(np.uint32)}
    for column, tenor_days in zip(YIELD_CURVE_COLUMNS, _YIELD_CURVE_DAYS):
        term = 0.012 * np.log1p(tenor_days / 365.0) / np.log1p(50.0)
        rates = np.round(level + term + rng.normal(0, 0.0002, n), 6)
        table[column] = rates
    # Long tenors are missing for the first stretch: a rate asked on those
    # days has no stored value on or before them.
    missing_long = 30 if small else 250
    table["Y40"][:missing_long] = np.nan
    table["Y50"][:missing_long] = np.nan
    # Scattered gaps, never on the first row.
    for column in ("S0", "M3", "Y10"):
        gaps = rng.choice(np.arange(1, n), size=max(1, n // 60), replace=False)
        table[column][gaps] = np.nan
    return table


def make_bundle(path, size="small", seed=DEFAULT_SEED):
    """Write the bundle into the directory `path` (created when missing;
    tables already there are replaced) and return `path`."""
    if size not in SIZES:
        raise ValueError(f"unknown bundle size {size!r}: expected one of {', '.join(SIZES)}")
    small = size == "small"
    os.makedirs(path, exist_ok=True)
    rng = np.random.default_rng(seed)
    if small:
        days = trading_days(datetime.date(2015, 1, 5), datetime.date(2016, 12, 30))
        profiles = small_profiles()
    else:
        days = trading_days(datetime.date(2007, 1, 4), datetime.date(2016, 12, 30))
        profiles = large_profiles(rng, days)
    # Indexes first, so that index futures can take their basis from them.
    order = sorted(range(len(profiles)), key=lambda i: profiles[i].kind != "index")
    maker = Maker(days, rng)
    made = {}
    for i in order:
        made[i] = maker.rows(profiles[i])

    bar_tables = {name: Table([("date", "u4")] + cols) for name, cols in BAR_COLUMNS.items()}
    dividends = Table(DIVIDEND_COLUMNS)
    fund_dividends = Table(DIVIDEND_COLUMNS)
    ex_cum = Table([("start_date", "u8"), ("ex_cum_factor", "f8")])
    splits = Table([("ex_date", "u8"), ("split_factor", "f8")])
    day_sets = {name: Table([("day", dtype)]) for name, dtype in DAY_SET_TYPES.items()}

    def add_rows(table, table_name, profile, rows):
        if rows or table_name in profile.empty_ranges:
            columns = [name for name, _ in table.columns]
            table.add(profile.order_book_id, {c: [r[k] for r in rows] for k, c in
                                           enumerate(columns)}, len(rows))

    for i, profile in enumerate(profiles):
        rows = made[i]
        bar_name = BAR_TABLE_OF_KIND[profile.kind]
        if bar_name in profile.empty_ranges:
            bar_tables[bar_name].add(profile.order_book_id, {}, 0)
        elif len(rows.bars["date"]):
            bar_tables[bar_name].add(profile.order_book_id, rows.bars)
        target = fund_dividends if profile.kind == "public_fund" else dividends
        target_name = "public_fund_dividends" if profile.kind == "public_fund" else \
            "original_dividends"
        add_rows(target, target_name, profile, rows.dividends)
        add_rows(ex_cum, "ex_cum_factor", profile, rows.ex_cum)
        add_rows(splits, "split_factor", profile, rows.splits)
        for name, table in day_sets.items():
            add_rows(table, name, profile, [(d,) for d in rows.day_sets.get(name, [])])

    chunk = {"bars": 64, "rows": 2, "days": 3, "calendar": 32} if small else \
        {"bars": 65536, "rows": 4096, "days": 4096, "calendar": 4096}
    join = lambda name: os.path.join(path, name)
    for name, table in bar_tables.items():
        _write_ctable(join(f"{name}.bcolz"), table.columns, table.arrays(), chunk["bars"],
                      table.line_map)
    _write_ctable(join("original_dividends.bcolz"), DIVIDEND_COLUMNS, dividends.arrays(),
                  chunk["rows"], dividends.line_map)
    _write_ctable(join("public_fund_dividends.bcolz"), DIVIDEND_COLUMNS,
                  fund_dividends.arrays(), chunk["rows"], fund_dividends.line_map)
    _write_ctable(join("ex_cum_factor.bcolz"), ex_cum.columns, ex_cum.arrays(), chunk["rows"],
                  ex_cum.line_map)
    _write_ctable(join("split_factor.bcolz"), splits.columns, splits.arrays(), chunk["rows"],
                  splits.line_map)
    for name, table in day_sets.items():
        _write_carray(join(f"{name}.bcolz"), table.arrays()[0], DAY_SET_TYPES[name],
                      chunk["days"], table.line_map)
    _write_carray(join("trading_dates.bcolz"), _ints(days), "u4", chunk["calendar"])
    curve = _yield_curve(days, rng, small)
    _write_ctable(join("yield_curve.bcolz"),
                  [("date", "u4")] + [(c, "f8") for c in YIELD_CURVE_COLUMNS],
                  [curve["date"]] + [curve[c] for c in YIELD_CURVE_COLUMNS], chunk["calendar"])
    with open(join("instruments.pk"), "wb") as f:
        pickle.dump([dict(profile.record) for profile in profiles], f, protocol=2)
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", help="where to write the bundle")
    parser.add_argument("--size", choices=SIZES, default="small")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    args = parser.parse_args(argv)
    make_bundle(args.directory, args.size, args.seed)
    print(f"{args.size} bundle written to {os.path.abspath(args.directory)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
