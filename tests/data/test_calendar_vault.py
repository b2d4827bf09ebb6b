"""The trading calendar store: the trading dates as one DatetimeIndex."""
import os
import pathlib
import sys

import bcolz
import numpy as np
import pandas as pd
import pytest

from korvat.data.calendar_vault import CalendarVault

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from sealed import assert_nothing_writable  # noqa: E402


def write_dates(path, values, dtype="u4"):
    bcolz.carray(np.asarray(values, dtype=dtype), rootdir=str(path), mode="w",
                 chunklen=2).flush()
    return str(path)


def test_the_bundle_calendar(bundle_path):
    path = os.path.join(bundle_path, "trading_dates.bcolz")
    store = CalendarVault(path)
    calendar = store.get_trading_calendar()
    stored = bcolz.open(path, "r")[:]
    expected = pd.Index([pd.Timestamp(str(d)) for d in stored.tolist()])
    assert isinstance(calendar, pd.DatetimeIndex)
    assert calendar.equals(expected) and calendar.dtype == expected.dtype
    assert calendar.tz is None and (calendar == calendar.normalize()).all()
    assert store.get_trading_calendar() is calendar


def test_the_calendar_cannot_be_changed_through_its_arrays(bundle_path):
    calendar = CalendarVault(os.path.join(bundle_path, "trading_dates.bcolz")).get_trading_calendar()
    first = calendar[0]
    for array in (calendar.values, calendar.asi8, calendar.to_numpy(), pd.DatetimeIndex(calendar).values):
        assert_nothing_writable(array)
    assert calendar[0] == first


@pytest.mark.parametrize("dtype", ["u4", "i4", "i8", "u8"])
def test_table_order_and_repetitions_are_kept(tmp_path, dtype):
    values = [20160105, 20160104, 20160105, 10000101, 99991231, 20000229]
    calendar = CalendarVault(write_dates(tmp_path / "d.bcolz", values, dtype)) \
        .get_trading_calendar()
    assert [d.strftime("%Y%m%d") for d in calendar] == [str(v) for v in values]


def test_an_empty_table_is_an_empty_index(tmp_path):
    calendar = CalendarVault(write_dates(tmp_path / "d.bcolz", [])).get_trading_calendar()
    assert len(calendar) == 0 and isinstance(calendar, pd.DatetimeIndex)


@pytest.mark.parametrize("bad, dtype", [
    (20170230, "u4"), (2017013, "u4"), (20171301, "u4"), (0, "i4"), (-20170103, "i8"),
    (100000101, "i8"), (2 ** 64 - 1, "u8"), (20170100, "u4"), (20190229, "u4"),
])
def test_a_value_that_is_not_a_date_is_named(tmp_path, bad, dtype):
    path = write_dates(tmp_path / "d.bcolz", [20170103, bad], dtype)
    with pytest.raises(ValueError, match=f"row 1 holds {bad}") as caught:
        CalendarVault(path)
    assert "d.bcolz" in str(caught.value)


def test_tables_that_cannot_serve(tmp_path):
    with pytest.raises(TypeError, match="integers"):
        CalendarVault(write_dates(tmp_path / "f.bcolz", [20170103.0], "f8"))
    with pytest.raises(FileNotFoundError) as caught:
        CalendarVault(str(tmp_path / "missing.bcolz"))
    assert any("missing.bcolz" in note for note in caught.value.__notes__)
