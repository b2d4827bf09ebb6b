"""The values a bundle's tables store are checked once, when the data source
loads them: dates and date-times are real days in the unit of their table,
factors positive finite numbers, rates finite (or NaN, no rate published),
row ranges disjoint, the trading calendar one the data proxy can search,
and every instrument record's id and type texts. A refusal names the table
(or file), the column and the instrument (or record); what real data may
hold still loads.

Every damage is made on a copy of the generated small bundle."""
import datetime
import math
import os
import pathlib
import pickle
import subprocess
import sys

import bcolz
import numpy as np
import pytest

from korvat.data.calendar_vault import CalendarVault
from korvat.data.feed_hub import FeedHub
from korvat.data_proxy import DataProxy

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bcolz_tables import change_rows, rewrite_column, set_line_map, stored_column  # noqa: E402

DAY = datetime.datetime
LAST_DAY = DAY(2016, 12, 30)


# every test starts and ends with no memoised reads (tests/conftest.py)
pytestmark = pytest.mark.usefixtures("fresh_memo")


def instrument(hub, oid):
    return next(i for i in hub.get_all_instruments() if i.order_book_id == oid)


def closes(hub, adjust_type):
    """The closes of 000001.XSHE on 2015-06-29 and 06-30, adjusted to the
    last day of the bundle."""
    stock = instrument(hub, "000001.XSHE")
    return np.round(hub.history_bars(stock, 2, "1d", "close", DAY(2015, 6, 30), adjust_type=adjust_type,
                                     adjust_orig=LAST_DAY), 2).tolist()


def refusal(root, error=ValueError):
    """The text of the error building the data source over `root` raises."""
    with pytest.raises(error) as caught:
        FeedHub(str(root))
    return str(caught.value)


def set_row(row, value, dtype=None):
    def change(values):
        values = values.astype(dtype or values.dtype)
        values[row] = value
        return values
    return change


def test_the_answers_of_the_bundle_as_generated(bundle_path):
    # what the damaged bundles below answered before they were refused
    hub = FeedHub(bundle_path)
    assert closes(hub, "pre") == [9.12, 8.89]
    assert closes(hub, "post") == [13.46, 13.1]
    assert closes(hub, "none") == [11.08, 10.79]
    proxy = DataProxy(hub)
    assert proxy.get_next_trading_date(DAY(2016, 6, 15)).date() == datetime.date(2016, 6, 16)
    assert proxy.get_previous_trading_date(DAY(2016, 6, 15)).date() == datetime.date(2016, 6, 14)
    assert hub.available_data_range("1d") == (datetime.date(2015, 1, 5), LAST_DAY.date())
    assert proxy.get_bar("000001.XSHE", DAY(2016, 6, 15)).close == 12.93


# ------------------------------------------------------------ ex-cum factors


@pytest.mark.parametrize("factor", [0.0, -1.17574564, math.nan, math.inf, -math.inf])
def test_a_factor_that_is_no_positive_finite_number_is_refused(bundle, factor):
    # row 3: the second factor of 000002.XSHE
    values = stored_column(bundle, "ex_cum_factor.bcolz", "ex_cum_factor")
    rewrite_column(bundle, "ex_cum_factor.bcolz", "ex_cum_factor", set_row(3, factor)(values))
    text = refusal(bundle)
    for name in ["ex_cum_factor.bcolz", "column ex_cum_factor", "'000002.XSHE'", "row 3"]:
        assert name in text, text


# ------------------------------------------------------------ stored dates

def as_days(values):
    return values // 1000000


# (table, column (None: a table that is one column), change of its stored
# values, what the error names besides the table and the column)
DATE_CASES = {
    "factor starts stored as days": ("ex_cum_factor.bcolz", "start_date", as_days,
                                     ["'000001.XSHE'", "row 0", "20150413", "YYYYMMDDHHMMSS"]),
    "a factor start on 30 February": ("ex_cum_factor.bcolz", "start_date", set_row(2, 20150230000000),
                                      ["'000002.XSHE'", "row 2", "20150230000000"]),
    "a factor start at 24:00": ("ex_cum_factor.bcolz", "start_date", set_row(1, 20160616240000),
                                ["'000001.XSHE'", "row 1"]),
    "a bar dated 20161232": ("stocks.bcolz", "date", set_row(495, 20161232), ["'000001.XSHE'", "row 495"]),
    "a bar dated 0": ("stocks.bcolz", "date", set_row(5, 0), ["'000001.XSHE'", "row 5", "YYYYMMDD"]),
    "a bar dated 100000000": ("stocks.bcolz", "date", set_row(990, 100000000), ["'000002.XSHE'", "row 990"]),
    "an index bar on 29 February 2015": ("indexes.bcolz", "date", set_row(531, 20150229),   # for 03-02
                                         ["'000300.XSHG'", "row 531"]),
    "a fund bar dated 20151131": ("funds.bcolz", "date", set_row(222, 20151131), ["row 222"]),
    "an ex-dividend date of -1": ("original_dividends.bcolz", "ex_date", set_row(2, -1, "i8"),
                                  ["'000002.XSHE'", "row 2", "-1"]),
    "an ex-dividend date of 0": ("original_dividends.bcolz", "ex_date", set_row(0, 0), ["'000001.XSHE'"]),
    "an announcement on no day": ("original_dividends.bcolz", "announcement_date", set_row(1, 20160532),
                                  ["'000001.XSHE'", "row 1"]),
    "a payable date of -1": ("original_dividends.bcolz", "payable_date", set_row(3, -1, "i8"),
                             ["'000002.XSHE'", "row 3"]),
    "a book closure on no day": ("original_dividends.bcolz", "closure_date", set_row(4, 20150631),
                                 ["'600000.XSHG'", "row 4"]),
    "an ex-dividend date with a fraction": ("original_dividends.bcolz", "ex_date",
                                            set_row(5, 20160623.5, "f8"), ["row 5", "20160623.5"]),
    "a public-fund ex-dividend date of 0": ("public_fund_dividends.bcolz", "ex_date", set_row(0, 0),
                                            ["row 0"]),
    "a suspended day of 0": ("suspended_days.bcolz", None, set_row(3, 0), ["'000002.XSHE'", "row 3"]),
    "an ST day of 20161232": ("st_stock_days.bcolz", None, set_row(167, 20161232),
                              ["'600401.XSHG'", "row 167"]),
    "a non-subscribable day of -1": ("non_subscribable_days.bcolz", None, set_row(0, -1, "i8"), ["row 0"]),
    "a yield-curve date on no day": ("yield_curve.bcolz", "date", set_row(1, 20150132), ["row 1"]),
    "yield-curve dates as date-times": ("yield_curve.bcolz", "date", lambda v: v.astype("u8") * 1000000,
                                        ["row 0"]),
}


@pytest.mark.parametrize("case", DATE_CASES)
def test_a_stored_date_that_is_no_day_of_its_unit_is_refused(bundle, case):
    table, column, change, names = DATE_CASES[case]
    rewrite_column(bundle, table, column, change(stored_column(bundle, table, column)))
    text = refusal(bundle)
    for name in [table] + ([f"column {column}"] if column else []) + names:
        assert name in text, text


# ------------------------------------------------------------ what loads as stored


@pytest.mark.parametrize("unit", ["YYYYMMDD", "YYYYMMDDHHMMSS"])
def test_split_dates_load_in_either_unit_and_are_answered_as_stored(bundle, unit):
    # the split table's dates have no unit of their own: a table of days
    # (uint32, as real bundles store them) loads as one of date-times does
    times = stored_column(bundle, "split_factor.bcolz", "ex_date")
    dates = as_days(times).astype("u4") if unit == "YYYYMMDD" else times
    rewrite_column(bundle, "split_factor.bcolz", "ex_date", dates)
    rows = FeedHub(str(bundle)).get_split("000001.XSHE")
    assert rows.dtype["ex_date"] == dates.dtype
    assert rows["ex_date"].tolist() == dates[:2].tolist()
    assert rows["ex_date"].tolist()[0] == (20150413 if unit == "YYYYMMDD" else 20150413000000)
    assert rows["split_factor"].tolist() == [1.2, 1.2]


# The factors of 000001.XSHE start on 2015-04-13 (stored as 0 below: in
# force before every bar) and 2016-06-16. (bars up to, bar count, adjustment
# type, origin, whether the window is scaled)
FROM_THE_START_CASES = {
    "every bar, post": (LAST_DAY, 496, "post", None, True),
    "every bar, pre": (LAST_DAY, 496, "pre", LAST_DAY, True),
    "bars before the old first start, post": (DAY(2015, 3, 31), 20, "post", None, True),
    "bars before the old first start, pre": (DAY(2015, 3, 31), 20, "pre", LAST_DAY, True),
    "bars before the old first start, pre to their period": (DAY(2015, 3, 31), 20, "pre", DAY(2015, 6, 30),
                                                             False),
}


@pytest.mark.parametrize("case", FROM_THE_START_CASES)
def test_a_factor_start_of_0_is_in_force_from_the_first_bar(bundle, case):
    end, count, adjust_type, origin, scaled = FROM_THE_START_CASES[case]
    change_rows(bundle, "ex_cum_factor.bcolz", "start_date", {0: 0})
    hub = FeedHub(str(bundle))
    rows = hub.get_ex_cum_factor("000001.XSHE")
    assert rows["start_date"].tolist() == [0, 20160616000000]
    first, second = rows["ex_cum_factor"].tolist()
    stock = instrument(hub, "000001.XSHE")
    plain = hub.history_bars(stock, count, "1d", "close", end, adjust_type="none")
    times = hub.history_bars(stock, count, "1d", "datetime", end, adjust_type="none")
    adjusted = hub.history_bars(stock, count, "1d", "close", end, adjust_type=adjust_type, adjust_orig=origin)
    assert len(plain) > 10 and times[0] < 20150413000000   # bars before the old first start
    # each bar's factor over the base, as the adjustment divides it: the
    # first row's for every bar before the second start
    base = 1.0 if origin is None else first if origin < DAY(2016, 6, 16) else second
    factors = np.where(times < 20160616000000, first, second) / base
    assert adjusted.tobytes() == (plain * factors).tobytes()
    assert (adjusted != plain).any() == scaled


def test_what_real_dividends_may_hold_still_loads(bundle):
    # a payable date not known yet: NaN in a column of floats, 0 in one of
    # integers; the dividend row holds 0 for it
    change_rows(bundle, "original_dividends.bcolz", "payable_date", {1: math.nan}, dtype="f8")
    change_rows(bundle, "original_dividends.bcolz", "closure_date", {0: 0})
    rows = FeedHub(str(bundle)).get_dividend("000001.XSHE")
    assert rows["payable_date"].tolist() == [20150416, 0]
    assert rows["book_closure_date"].tolist() == [0, 20160615]
    assert rows["ex_dividend_date"].tolist() == [20150413, 20160616]


def test_what_real_bars_may_hold_still_loads(bundle):
    # a day without trade: NaN prices (in a column of floats) and no volume
    change_rows(bundle, "stocks.bcolz", "close", {10: math.nan}, dtype="f8")
    change_rows(bundle, "stocks.bcolz", "volume", {10: 0})
    hub = FeedHub(str(bundle))
    day = stored_column(bundle, "stocks.bcolz", "date")[10]
    bar = hub.get_bar(instrument(hub, "000001.XSHE"), DAY(day // 10000, day // 100 % 100, day % 100), "1d")
    assert math.isnan(bar["close"]) and bar["volume"] == 0


# ------------------------------------------------------------ row ranges


# (table, an instrument's damaged range, the instrument whose rows it shares)
OVERLAP_CASES = {
    "a stock given another's rows": ("stocks.bcolz", {"000002.XSHE": [0, 496]}, "000001.XSHE"),
    "an index range reaching into the next": ("indexes.bcolz", {"000001.XSHG": [0, 497]}, "000300.XSHG"),
    "factor rows shared": ("ex_cum_factor.bcolz", {"000002.XSHE": [1, 4]}, "000001.XSHE"),
    "split rows shared": ("split_factor.bcolz", {"600519.XSHG": [2, 4]}, "600000.XSHG"),
    "dividend rows shared": ("original_dividends.bcolz", {"000002.XSHE": [0, 2]}, "000001.XSHE"),
    "suspended days shared": ("suspended_days.bcolz", {"600000.XSHG": [130, 137]}, "000002.XSHE"),
}


@pytest.mark.parametrize("case", OVERLAP_CASES)
def test_row_ranges_that_share_rows_are_refused(bundle, case):
    table, ranges, other = OVERLAP_CASES[case]
    set_line_map(bundle, table, **ranges)
    text = refusal(bundle)
    for name in [table, "line_map", repr(next(iter(ranges))), repr(other), "overlap"]:
        assert name in text, text


# ------------------------------------------------------------ yield curve


@pytest.mark.parametrize("rate", [math.inf, -math.inf])
def test_an_infinite_rate_is_refused(bundle, rate):
    rewrite_column(bundle, "yield_curve.bcolz", "M3",
                   set_row(10, rate)(stored_column(bundle, "yield_curve.bcolz", "M3")))
    text = refusal(bundle)
    for name in ["yield_curve.bcolz", "column M3", "row 10"]:
        assert name in text, text


def test_a_missing_tenor_column_is_refused_at_load(bundle):
    curve = bcolz.open(str(bundle / "yield_curve.bcolz"), "a")
    curve.delcol("M3")
    curve.flush()
    text = refusal(bundle, KeyError)
    assert "yield_curve.bcolz" in text and "M3" in text and "3M" in text


def test_missing_rates_still_load(bundle_path):
    # rates not published (NaN) are what real curves hold: the rate of a
    # day without one is the latest earlier day's
    stored = stored_column(pathlib.Path(bundle_path), "yield_curve.bcolz", "Y50")
    assert np.isnan(stored).any()
    hub = FeedHub(bundle_path)
    assert not math.isnan(hub.get_risk_free_rate(datetime.date(2016, 6, 1), datetime.date(2016, 6, 15)))


# ------------------------------------------------------------ trading calendar


def swap_days(a, b):
    def change(values):
        values = values.copy()
        i, j = np.flatnonzero(values == a)[0], np.flatnonzero(values == b)[0]
        values[i], values[j] = values[j], values[i]
        return values
    return change


def repeat_day(a, b):
    def change(values):
        values = values.copy()
        values[np.flatnonzero(values == b)[0]] = a
        return values
    return change


# (table, column, change, what the error names)
CALENDAR_CASES = {
    "two days swapped": ("trading_dates.bcolz", None, swap_days(20160615, 20160616),
                         ["2016-06-15 after 2016-06-16"]),
    "a day twice": ("trading_dates.bcolz", None, repeat_day(20160615, 20160616),
                    ["2016-06-15 after 2016-06-15"]),
    "the first 100 days alone": ("trading_dates.bcolz", None, lambda v: v[:100],
                                 ["ends on 2015-06-01", "000001.XSHG", "20161230"]),
    "no day at all": ("trading_dates.bcolz", None, lambda v: v[:0], ["holds no day"]),
    "a last index bar in 9999": ("indexes.bcolz", "date", set_row(495, 99991231),
                                 ["ends on 2016-12-30", "000001.XSHG", "99991231"]),
}


@pytest.mark.parametrize("case", CALENDAR_CASES)
def test_a_calendar_the_data_proxy_would_misread_is_refused(bundle, case):
    table, column, change, names = CALENDAR_CASES[case]
    rewrite_column(bundle, table, column, change(stored_column(bundle, table, column)))
    text = refusal(bundle)
    for name in ["trading_dates.bcolz"] + names:
        assert name in text, text


def test_the_calendar_store_keeps_its_stored_order(bundle):
    change = swap_days(20160615, 20160616)
    rewrite_column(bundle, "trading_dates.bcolz", None, change(stored_column(bundle, "trading_dates.bcolz")))
    days = CalendarVault(str(bundle / "trading_dates.bcolz")).get_trading_calendar()
    at = list(days.strftime("%Y%m%d")).index("20160616")
    assert list(days[at:at + 2].strftime("%Y%m%d")) == ["20160616", "20160615"]


# ------------------------------------------------------------ instrument records


def rewrite_records(root, change):
    path = root / "instruments.pk"
    records = pickle.loads(path.read_bytes())
    change(records)
    path.write_bytes(pickle.dumps(records))
    return records


def set_key(position, key, value):
    def change(records):
        records[position][key] = value
    return change


def drop_key(position, key):
    def change(records):
        del records[position][key]
    return change


RECORD_CASES = {
    "an id that is an int": (set_key(2, "order_book_id", 600000), "order_book_id 600000 (int)"),
    "an id that is None": (set_key(2, "order_book_id", None), "order_book_id None"),
    "an id of bytes": (set_key(2, "order_book_id", b"600000.XSHG"), "order_book_id b'600000.XSHG'"),
    "no id": (drop_key(2, "order_book_id"), "has no order_book_id"),
    "no type": (drop_key(2, "type"), "has no type"),
    "a type that is an int": (set_key(2, "type", 1), "type 1 (int)"),
}


@pytest.mark.parametrize("case", RECORD_CASES)
def test_a_record_whose_id_or_type_is_no_text_is_refused(bundle, case):
    change, names = RECORD_CASES[case]
    rewrite_records(bundle, change)
    text = refusal(bundle)
    for name in ["instruments.pk", "record 2 ", names]:
        assert name in text, text


def test_an_id_that_cannot_be_encoded_has_no_bar(bundle, capsys):
    def add(records):
        records.append(dict(records[0], order_book_id="\ud800BAD", symbol="BAD"))
    rewrite_records(bundle, add)
    hub = FeedHub(str(bundle))
    odd = instrument(hub, "\ud800BAD")
    assert hub.get_bar(odd, DAY(2016, 6, 15), "1d") is None
    assert DataProxy(hub).get_bar("\ud800BAD", DAY(2016, 6, 15)) is None
    assert hub.history_bars(odd, 5, "1d", "close", DAY(2016, 6, 15)) is None
    assert "No data for \\ud800BAD" in capsys.readouterr().out


NOTICE = r"""
import datetime, sys
from korvat.data.feed_hub import FeedHub
hub = FeedHub(sys.argv[1])
odd = next(i for i in hub.get_all_instruments() if i.order_book_id == "\ud800BAD")
print("ANSWER", hub.get_bar(odd, datetime.datetime(2016, 6, 15), "1d"))
"""


def test_the_notice_of_an_id_that_cannot_be_encoded_reaches_the_console(bundle):
    rewrite_records(bundle, lambda records: records.append(dict(records[0], order_book_id="\ud800BAD")))
    done = subprocess.run([sys.executable, "-c", NOTICE, str(bundle)], capture_output=True, timeout=300,
                          env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stdout.splitlines()[-2:] == [b"No data for \\ud800BAD", b"ANSWER None"]


def test_a_duplicated_id_keeps_the_later_record(bundle):
    def add(records):
        records.append(dict(next(r for r in records if r["order_book_id"] == "000001.XSHE"), symbol="LATER"))
    rewrite_records(bundle, add)
    hub = FeedHub(str(bundle))
    twice = [i for i in hub.get_all_instruments() if i.order_book_id == "000001.XSHE"]
    assert [i.symbol for i in twice][1:] == ["LATER"] and len(twice) == 2
    assert DataProxy(hub).instruments("000001.XSHE").symbol == "LATER"


# ------------------------------------------------------------ day sets


def test_a_date_time_with_milliseconds_is_no_suspended_day(bundle_path):
    hub = FeedHub(bundle_path)
    assert hub.is_suspended("000001.XSHE", [20150302, 20150302093000, 20150302093000123]) == \
        [True, True, False]
