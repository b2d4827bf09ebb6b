"""The yield-curve store: curves over a window and the risk-free rate of a period."""
import datetime
import math
import os

import bcolz
import numpy as np
import pandas as pd
import pytest

from korvat.data.rate_vault import RateVault

D = datetime.date


@pytest.fixture(scope="module")
def path(bundle_path):
    return os.path.join(bundle_path, "yield_curve.bcolz")


@pytest.fixture(scope="module")
def store(path):
    return RateVault(path)


@pytest.fixture(scope="module")
def curve(path):
    """The whole table as a frame indexed by day, columns under their stored names."""
    rows = bcolz.open(path, "r")[:]
    frame = pd.DataFrame({n: rows[n] for n in rows.dtype.names if n != "date"})
    frame.index = pd.to_datetime(rows["date"].astype(str), format="%Y%m%d")
    return frame


TENORS = ["0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y",
          "9Y", "10Y", "15Y", "20Y", "30Y", "40Y", "50Y"]
STORED = [t[-1] + t[:-1] for t in TENORS]


@pytest.mark.parametrize("start, end, rows", [
    (D(2015, 1, 5), D(2015, 1, 5), 1),                     # one stored day
    (D(2015, 1, 5), D(2015, 1, 9), 5),
    (D(2015, 1, 10), D(2015, 1, 11), 0),                   # a weekend: no rows, not None
    (D(2016, 12, 1), D(2030, 1, 1), 22),                   # through the last stored row
    (D(2014, 1, 1), D(2015, 1, 6), 2),                     # from before the first
    (D(2017, 1, 3), D(2017, 6, 1), 0),                     # after the last
    (D(2015, 1, 11), D(2015, 1, 10), 0),                   # reversed, nothing between
    (datetime.datetime(2015, 1, 5, 15), pd.Timestamp("2015-01-06 09:00"), 2),
])
def test_curves_of_a_window(store, curve, start, end, rows):
    frame = store.get_yield_curve(start, end, None)
    assert list(frame.columns) == TENORS
    assert len(frame) == rows
    first, last = pd.Timestamp(start).normalize(), pd.Timestamp(end).normalize()
    expected = curve[(curve.index >= first) & (curve.index <= last)]
    assert np.array_equal(frame.to_numpy(), expected.to_numpy(), equal_nan=True)
    assert list(frame.index) == list(expected.index)
    assert isinstance(frame.index, pd.DatetimeIndex) and frame.index.name is None


def test_a_reversed_window_around_stored_days_is_none(store):
    assert store.get_yield_curve(D(2015, 1, 9), D(2015, 1, 5), None) is None
    assert store.get_yield_curve(start_date=D(2015, 1, 9), end_date=D(2015, 1, 5),
                                 tenor="3M") is None


def test_one_tenor(store, curve):
    series = store.get_yield_curve(D(2015, 1, 5), D(2015, 3, 31), "10Y")
    assert isinstance(series, pd.Series) and series.name == "10Y"
    expected = curve.loc["2015-01-05":"2015-03-31", "Y10"]
    assert np.array_equal(series.to_numpy(), expected.to_numpy(), equal_nan=True)
    with pytest.raises(KeyError):
        store.get_yield_curve(D(2015, 1, 5), D(2015, 3, 31), "11Y")
    with pytest.raises(TypeError):
        store.get_yield_curve(D(2015, 1, 5), D(2015, 3, 31))


def expected_rate(curve, start, column):
    """The latest rate of `column` stored on or before `start` (the first
    row's for a start before every stored date), NaN when there is none."""
    day = pd.Timestamp(start).normalize()
    earlier = curve[curve.index <= day]
    if earlier.empty:
        earlier = curve.iloc[:1]
    rates = earlier[column].dropna()
    return rates.iloc[-1] if len(rates) else math.nan


def gap_days(curve, column):
    return [d.date() for d in curve.index[curve[column].isna()]][:3]


@pytest.mark.parametrize("days, column", [
    (0, "S0"), (29, "S0"), (90, "M3"), (200, "M6"), (250, "M6"), (365, "Y1"), (3650, "Y10"),
    (14600, "Y40"), (18250, "Y50"), (30000, "Y50"),
])
def test_the_risk_free_rate_of_a_period(store, curve, days, column):
    starts = [D(2015, 1, 5), D(2015, 1, 10), D(2014, 6, 1), D(2016, 12, 30), D(2018, 1, 1),
              D(2015, 6, 30)] + gap_days(curve, column)
    for start in starts:
        rate = store.get_risk_free_rate(start, start + datetime.timedelta(days=days))
        expected = expected_rate(curve, start, column)
        if math.isnan(expected):
            assert math.isnan(rate), start
        else:
            assert rate == expected, start


def test_rates_on_days_without_one(store, curve):
    # A start on a day whose rate is missing takes the latest earlier rate.
    for day in gap_days(curve, "S0"):
        assert not math.isnan(store.get_risk_free_rate(day, day))
    # The long tenors are missing from the first row on: nothing to go back to.
    first = curve.index[0].date()
    assert math.isnan(store.get_risk_free_rate(first, first + datetime.timedelta(days=18250)))
    assert math.isnan(store.get_risk_free_rate(D(2010, 1, 1), D(2070, 1, 1)))


def write_curve(path, dates, columns=None, date_type="u4", every_tenor=True):
    """A yield-curve table: `columns` (name -> rates) and, with
    `every_tenor`, the other tenors' columns holding 0.01."""
    given = columns if columns is not None else {}
    columns = {n: [0.01] * len(dates) for n in STORED} if every_tenor else {}
    columns.update(given)
    names = ["date"] + list(columns)
    arrays = [np.asarray(dates, dtype=date_type)] + [np.asarray(v, "f8") for v in
                                                      columns.values()]
    bcolz.ctable(columns=arrays, names=names, rootdir=str(path), mode="w", chunklen=2).flush()
    return str(path)


def test_an_empty_table(tmp_path):
    store = RateVault(write_curve(tmp_path / "y.bcolz", []))
    assert math.isnan(store.get_risk_free_rate(D(2015, 1, 5), D(2015, 1, 6)))
    frame = store.get_yield_curve(D(2015, 1, 5), D(2015, 1, 6), None)
    assert len(frame) == 0 and list(frame.columns) == TENORS


def test_a_long_walk_back_over_missing_rates(tmp_path):
    n = 1000
    dates = pd.bdate_range("2010-01-04", periods=n).strftime("%Y%m%d").astype(int)
    rates = np.full(n, np.nan)
    rates[3] = 0.031
    store = RateVault(write_curve(tmp_path / "y.bcolz", dates, {"S0": rates}, "i8"))
    assert store.get_risk_free_rate(D(2014, 1, 1), D(2014, 1, 2)) == 0.031
    assert math.isnan(store.get_risk_free_rate(D(2010, 1, 5), D(2010, 1, 6)))


def test_tables_that_cannot_serve(tmp_path):
    with pytest.raises(ValueError, match="ascending") as caught:
        RateVault(write_curve(tmp_path / "a.bcolz", [20150106, 20150105]))
    assert "a.bcolz" in str(caught.value)
    with pytest.raises(KeyError, match="M1"):                   # no column but S0: refused at load
        RateVault(write_curve(tmp_path / "s0.bcolz", [20150105], {"S0": [0.01]}, every_tenor=False))
    store = RateVault(write_curve(tmp_path / "b.bcolz", [20150105, 20150106]))
    with pytest.raises(AttributeError, match="year"):
        store.get_yield_curve("2015-01-05", D(2015, 1, 6), None)
    with pytest.raises(TypeError):
        store.get_risk_free_rate("2015-01-05", D(2015, 1, 6))
    with pytest.raises(ValueError, match="20150132"):          # no day: refused at load
        RateVault(write_curve(tmp_path / "c.bcolz", [20150105, 20150132]))
    with pytest.raises(FileNotFoundError) as caught:
        RateVault(str(tmp_path / "missing.bcolz"))
    assert any("missing.bcolz" in note for note in caught.value.__notes__)


class NamedTable:
    """A table as the store reads it, whose directory is read through
    `rootdir`: absent (None), or raising the error given."""

    def __init__(self, table, rootdir_error):
        self._table, self._error = table, rootdir_error

    def __getitem__(self, rows):
        return self._table[rows]

    @property
    def cols(self):
        return self._table.cols

    @property
    def rootdir(self):
        if self._error is None:
            raise AttributeError("rootdir")
        raise self._error


def test_only_a_missing_table_directory_is_taken_for_a_generic_name(tmp_path):
    store = RateVault(write_curve(tmp_path / "y.bcolz", [20150105, 20150106]))
    table = store._table
    store._table = NamedTable(table, None)
    assert len(store.get_yield_curve(D(2015, 1, 5), D(2015, 1, 6), None)) == 2
    store._table = NamedTable(table, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        store.get_yield_curve(D(2015, 1, 5), D(2015, 1, 6), None)
