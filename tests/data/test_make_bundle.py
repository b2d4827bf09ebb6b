"""The bundle generator: every table it writes reads back with bcolz, holds
what the stores expect of it, and tells the same story across tables."""
import datetime
import os
import pickle
import subprocess
import sys

import bcolz
import numpy as np
import pytest

DAY_BAR_TABLES = {"stocks": "CS", "indexes": "INDX", "futures": "Future", "funds": None,
                  "public_funds": "PublicFund"}
PER_INSTRUMENT_TABLES = ["stocks", "indexes", "futures", "funds", "public_funds",
                         "original_dividends", "public_fund_dividends", "ex_cum_factor",
                         "split_factor", "st_stock_days", "suspended_days",
                         "non_subscribable_days", "non_redeemable_days"]
PRICE_COLUMNS = ["open", "close", "high", "low"]


def open_table(bundle, name):
    return bcolz.open(os.path.join(bundle, name + ".bcolz"), "r")


def rows_of(bundle, name, order_book_id):
    """The instrument's rows (none when the table does not list it)."""
    table = open_table(bundle, name)
    start, end = table.attrs["line_map"].get(order_book_id, (0, 0))
    return table[start:end]


@pytest.fixture(scope="module")
def instruments(bundle_path):
    with open(os.path.join(bundle_path, "instruments.pk"), "rb") as f:
        records = pickle.load(f)
    return {r["order_book_id"]: r for r in records}


@pytest.fixture(scope="module")
def calendar(bundle_path):
    return open_table(bundle_path, "trading_dates")[:]


def test_every_table_of_the_bundle_is_written(bundle_path):
    names = {"instruments.pk", "trading_dates.bcolz", "yield_curve.bcolz"}
    names |= {t + ".bcolz" for t in PER_INSTRUMENT_TABLES}
    assert set(os.listdir(bundle_path)) == names


@pytest.mark.parametrize("name", PER_INSTRUMENT_TABLES)
def test_row_ranges_tile_the_table_in_short_chunks(bundle_path, name):
    table = open_table(bundle_path, name)
    ranges = sorted(tuple(v) for v in table.attrs["line_map"].values())
    assert all(isinstance(v, int) for r in ranges for v in r)
    # One run of rows per instrument, the runs one after the other, every row owned.
    assert ranges[0][0] == 0 and ranges[-1][1] == len(table)
    assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    assert all(s <= e for s, e in ranges)
    chunklen = table.chunklen if hasattr(table, "chunklen") else table.cols[table.names[0]].chunklen
    # Short chunks, so that reads cross chunk borders.
    assert chunklen < len(table)
    if name in DAY_BAR_TABLES:
        assert all(s // chunklen != (e - 1) // chunklen for s, e in ranges if e - s > 1)


@pytest.mark.parametrize("name", ["stocks", "indexes", "futures", "funds", "public_funds",
                                  "original_dividends", "public_fund_dividends",
                                  "ex_cum_factor", "split_factor", "yield_curve"])
def test_column_tables_read_back_whole_and_by_slices_alike(bundle_path, name):
    table = open_table(bundle_path, name)
    whole = table[:]
    assert whole.dtype.names == tuple(table.names)
    pieces = np.concatenate([table[i:i + 5] for i in range(0, len(table), 5)]) \
        if len(table) else whole
    assert np.array_equal(whole, pieces, equal_nan=True) if whole.dtype.kind == "f" else \
        (whole.tobytes() == pieces.tobytes())


@pytest.mark.parametrize("table_name", DAY_BAR_TABLES)
def test_day_bars_follow_the_calendar_inside_the_listing(bundle_path, instruments, calendar,
                                                         table_name):
    table = open_table(bundle_path, table_name)
    assert table.names[0] == "date"
    assert table.cols["date"].dtype == np.uint32
    for oid, (start, end) in table.attrs["line_map"].items():
        record = instruments[oid]
        expected_type = DAY_BAR_TABLES[table_name]
        assert record["type"] == expected_type or (expected_type is None and
                                                   record["type"] in ("ETF", "LOF"))
        dates = table.cols["date"][start:end]
        assert np.all(np.diff(dates.astype(np.int64)) > 0)
        assert np.isin(dates, calendar).all()
        if end > start:
            listed = int(record["listed_date"].replace("-", ""))
            assert dates[0] >= listed
            if record["de_listed_date"] != "0000-00-00":
                assert dates[-1] <= int(record["de_listed_date"].replace("-", ""))
        rows = table[start:end]
        assert (rows["low"] <= rows["open"]).all() and (rows["low"] <= rows["close"]).all()
        assert (rows["high"] >= rows["open"]).all() and (rows["high"] >= rows["close"]).all()
        if table_name in ("stocks", "funds"):
            inside = (rows["close"] <= rows["limit_up"]) & (rows["close"] >= rows["limit_down"])
            assert inside.all()


def test_the_small_bundle_holds_the_awkward_cases(bundle_path, instruments, calendar):
    stocks = open_table(bundle_path, "stocks").attrs["line_map"]
    futures = open_table(bundle_path, "futures").attrs["line_map"]
    last_day = int(calendar[-1])
    # A de-listed stock whose rows stop at its de-listing day.
    delisted = [o for o, r in instruments.items()
                if r["type"] == "CS" and r["de_listed_date"] != "0000-00-00"]
    assert delisted
    for oid in delisted:
        dates = rows_of(bundle_path, "stocks", oid)["date"]
        assert dates[-1] == int(instruments[oid]["de_listed_date"].replace("-", ""))
        assert dates[-1] < last_day
    # An expired future, a live one and a continuous series without expiry.
    maturities = {o: r["maturity_date"] for o, r in instruments.items() if r["type"] == "Future"}
    expired = [o for o, m in maturities.items() if m != "0000-00-00" and
               int(m.replace("-", "")) < last_day]
    assert expired and any(o.endswith("88") for o in maturities)
    for oid in expired:
        assert rows_of(bundle_path, "futures", oid)["date"][-1] <= \
            int(maturities[oid].replace("-", ""))
    assert set(maturities) == set(futures)
    # A stock listed after the last day: an empty row range.
    assert any(s == e for s, e in stocks.values())
    # Empty ranges in the factor, dividend and day-set tables too.
    for name in ("ex_cum_factor", "original_dividends", "suspended_days"):
        assert any(s == e for s, e in open_table(bundle_path, name).attrs["line_map"].values())
    # Every instrument with bars has a record; the public-fund records carry a fund type.
    for table in DAY_BAR_TABLES:
        assert set(open_table(bundle_path, table).attrs["line_map"]) <= set(instruments)
    assert all("fund_type" in r for r in instruments.values() if r["type"] == "PublicFund")


def test_suspended_days_are_the_stock_days_without_volume(bundle_path):
    suspended = open_table(bundle_path, "suspended_days")
    days = suspended[:]
    stocks = open_table(bundle_path, "stocks")
    seen = 0
    for oid, (start, end) in stocks.attrs["line_map"].items():
        rows = stocks[start:end]
        s, e = suspended.attrs["line_map"].get(oid, (0, 0))
        assert sorted(rows["date"][rows["volume"] == 0]) == sorted(days[s:e])
        still = rows[rows["volume"] == 0]
        assert (still["open"] == still["close"]).all() and (still["high"] == still["low"]).all()
        seen += e - s
    assert seen > 0


def test_the_st_days_are_trading_days_of_a_listed_stock(bundle_path, instruments, calendar):
    table = open_table(bundle_path, "st_stock_days")
    assert table.attrs["line_map"]
    for oid, (start, end) in table.attrs["line_map"].items():
        assert instruments[oid]["type"] == "CS"
        assert np.isin(table[start:end], calendar).all()


def test_ex_cum_factors_tell_the_same_story_as_dividends_and_splits(bundle_path, instruments):
    factors = open_table(bundle_path, "ex_cum_factor")
    checked = 0
    for oid, (start, end) in factors.attrs["line_map"].items():
        rows = factors[start:end]
        assert np.all(np.diff(rows["start_date"].astype(np.int64)) > 0)
        assert (rows["start_date"] % 1000000 == 0).all()
        table = "public_funds" if instruments[oid]["type"] == "PublicFund" else \
            ("stocks" if instruments[oid]["type"] == "CS" else "funds")
        dividend_table = "public_fund_dividends" if table == "public_funds" else \
            "original_dividends"
        bars = rows_of(bundle_path, table, oid)
        cash = {int(r["ex_date"]): r["cash_before_tax"] / 10000 / r["round_lot"]
                for r in rows_of(bundle_path, dividend_table, oid)}
        split_rows = open_table(bundle_path, "split_factor").attrs["line_map"].get(oid)
        splits = {}
        if split_rows:
            for r in open_table(bundle_path, "split_factor")[split_rows[0]:split_rows[1]]:
                splits[int(r["ex_date"]) // 1000000] = r["split_factor"]
        previous = 1.0
        for row in rows:
            day = int(row["start_date"]) // 1000000
            pos = int(np.searchsorted(bars["date"], day))
            assert bars["date"][pos] == day, "an ex day is a trading day of the instrument"
            prev_close = bars["close"][pos - 1] / 10000
            reference = (prev_close - cash.get(day, 0.0)) / splits.get(day, 1.0)
            assert row["ex_cum_factor"] == pytest.approx(previous * prev_close / reference)
            previous = row["ex_cum_factor"]
            checked += 1
    assert checked >= 4


def test_yield_curve_has_every_tenor_and_gaps_at_the_start(bundle_path, calendar):
    curve = open_table(bundle_path, "yield_curve")
    tenors = ["S0", "M1", "M2", "M3", "M6", "M9"] + [f"Y{n}" for n in
                                                      (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20,
                                                       30, 40, 50)]
    assert curve.names == ["date"] + tenors
    rows = curve[:]
    assert np.array_equal(rows["date"], calendar)
    assert np.isnan(rows["Y50"][0]) and not np.isnan(rows["Y50"][-1])
    assert not np.isnan(rows["S0"][0])
    assert all(rows[t].dtype == np.float64 for t in tenors)


def test_trading_dates_are_weekdays_in_ascending_order(calendar):
    days = [datetime.date(d // 10000, d // 100 % 100, d % 100) for d in calendar.tolist()]
    assert days == sorted(set(days))
    assert all(d.weekday() < 5 for d in days)
    assert datetime.date(2016, 10, 3) not in days   # National Day holiday


def test_the_same_seed_writes_the_same_bundle_and_another_seed_another(bundle_generator,
                                                                        bundle_path, tmp_path):
    again = bundle_generator.make_bundle(str(tmp_path / "again"))
    other = bundle_generator.make_bundle(str(tmp_path / "other"), seed=7)
    for name in ("stocks", "futures", "yield_curve", "ex_cum_factor"):
        first = open_table(bundle_path, name)
        assert open_table(again, name)[:].tobytes() == first[:].tobytes()
        assert dict(open_table(again, name).attrs) == dict(first.attrs)
    assert open_table(other, "stocks")[:].tobytes() != \
        open_table(bundle_path, "stocks")[:].tobytes()
    with open(os.path.join(again, "instruments.pk"), "rb") as a, \
            open(os.path.join(bundle_path, "instruments.pk"), "rb") as b:
        assert a.read() == b.read()


def test_the_command_line_writes_a_bundle_and_refuses_an_unknown_size(bundle_generator,
                                                                       tmp_path):
    script = bundle_generator.__file__
    done = subprocess.run([sys.executable, script, str(tmp_path / "cli")], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert len(open_table(str(tmp_path / "cli"), "stocks")) > 0
    refused = subprocess.run([sys.executable, script, str(tmp_path / "x"), "--size", "huge"],
                             capture_output=True, text=True, timeout=120)
    assert refused.returncode != 0 and "huge" in refused.stderr
    with pytest.raises(ValueError, match="huge"):
        bundle_generator.make_bundle(str(tmp_path / "y"), size="huge")
