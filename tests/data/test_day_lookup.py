"""Day sets: which dates are among an instrument's stored days."""
import datetime
import os
import types

import bcolz
import numpy as np
import pandas as pd
import pytest

from korvat.data.day_lookup import DayLookup
from korvat.utils import compat_tools


def write_days(path, values, dtype="u4", line_map=None):
    array = bcolz.carray(np.asarray(values, dtype=dtype), rootdir=str(path), mode="w",
                         chunklen=2)
    if line_map is not None:
        array.attrs["line_map"] = line_map
    array.flush()
    return str(path)


@pytest.fixture(scope="module")
def suspended(bundle_path):
    return DayLookup(os.path.join(bundle_path, "suspended_days.bcolz"))


@pytest.fixture(scope="module")
def stored(bundle_path):
    """order_book_id -> its suspended days, read straight from the table."""
    table = bcolz.open(os.path.join(bundle_path, "suspended_days.bcolz"), "r")
    return {oid: set(table[s:e].tolist()) for oid, (s, e) in table.attrs["line_map"].items()}


@pytest.fixture(scope="module")
def calendar(bundle_path):
    return bcolz.open(os.path.join(bundle_path, "trading_dates.bcolz"), "r")[:].tolist()


class LaterDate(datetime.date):
    """A date of a class of its own: read by its attributes."""


DATE_FORMS = {
    "int YYYYMMDD": lambda d: d,
    "int YYYYMMDDHHMMSS": lambda d: d * 1000000 + 93000,
    "numpy int64": np.int64,
    "numpy uint64": np.uint64,
    "numpy int32": np.int32,
    "numpy uint32": np.uint32,
    "numpy uint64 date-time": lambda d: np.uint64(d * 1000000),
    "date": lambda d: datetime.date(d // 10000, d // 100 % 100, d % 100),
    "date-time": lambda d: datetime.datetime(d // 10000, d // 100 % 100, d % 100, 14, 59),
    "Timestamp": lambda d: pd.Timestamp(str(d)) + pd.Timedelta(hours=9),
    "date subclass": lambda d: LaterDate(d // 10000, d // 100 % 100, d % 100),
    "numpy parts": lambda d: types.SimpleNamespace(year=np.int64(d // 10000), month=np.int16(d // 100 % 100),
                                                   day=np.uint8(d % 100)),
}


@pytest.mark.parametrize("form", DATE_FORMS)
def test_every_date_form_finds_the_stored_days(suspended, stored, calendar, form):
    convert = DATE_FORMS[form]
    for oid, days in stored.items():
        answer = suspended.contains(oid, [convert(d) for d in calendar])
        assert answer == [d in days for d in calendar], oid
        assert all(type(a) is bool for a in answer)
    assert any(stored.values())


# With milliseconds, YYYYMMDDHHMMSSmmm, divided by 1000000 as any number above
# 100000000 is, leaves eleven digits: no day.
MILLISECOND_FORMS = {
    "int with milliseconds": lambda d: d * 1000000000 + 145959500,
    "int with milliseconds at midnight": lambda d: d * 1000000000,
    "numpy int64 with milliseconds": lambda d: np.int64(d * 1000000000 + 1),
    "numpy uint64 with milliseconds": lambda d: np.uint64(d * 1000000000),
}


@pytest.mark.parametrize("form", MILLISECOND_FORMS)
def test_a_date_time_with_milliseconds_matches_no_day(suspended, stored, calendar, form):
    convert = MILLISECOND_FORMS[form]
    for oid, days in stored.items():
        assert suspended.contains(oid, [convert(d) for d in calendar]) == [False] * len(calendar), oid
    assert any(stored.values())


@pytest.mark.parametrize("value, found", [
    (100000000, False),              # the bound itself is taken as it stands: no day
    (100000001, False),              # above it: a date-time, divided by 1000000
    (20150302, True),
    (20150302000000, True),
    (20150302235959, True),
    (10 ** 16, False),
    (20150302093000123, False),      # milliseconds: divided by 1000000 as well
    (True, False),                   # a truth value is the integer 1
    (False, False),
    (-20150302, False),
    (10 ** 40, False),
    (-(10 ** 40), False),
    (np.uint64(2 ** 64 - 1), False),
    (np.int8(1), False),
    (np.uint16(1), False),
    (np.int32(20150302), True),
])
def test_the_integer_rule(tmp_path, value, found):
    path = write_days(tmp_path / "days.bcolz", [20150301, 20150302, 20150303], "i8", {"X": [1, 2]})
    assert DayLookup(path).contains("X", [value]) == [found]


def test_an_instrument_without_days(suspended):
    assert suspended.contains("999999.XSHE", [20150302, datetime.date(2015, 3, 2), "x"]) == \
        [False, False, False]
    assert suspended.contains("999999.XSHE", []) == []
    assert suspended.contains("999999.XSHE", np.array([1, 2])) == [False, False]
    with pytest.raises(TypeError):
        suspended.contains("999999.XSHE", iter([20150302]))
    assert suspended.get_days("999999.XSHE") == [] and type(suspended.get_days("x")) is list


def test_an_empty_row_range_is_an_empty_day_set(suspended, bundle_path):
    table = bcolz.open(os.path.join(bundle_path, "suspended_days.bcolz"), "r")
    empty = [oid for oid, (s, e) in table.attrs["line_map"].items() if s == e]
    assert empty
    for oid in empty:
        assert suspended.get_days(oid) == set()
        assert suspended.contains(oid, [d for d in table[:].tolist()]) == [False] * len(table)


def test_sequences_of_dates(suspended, stored):
    oid, days = next((o, d) for o, d in stored.items() if d)
    day = min(days)
    assert suspended.contains(oid, (day, 19000101)) == [True, False]
    assert suspended.contains(oid, np.array([day, 19000101], dtype=np.int64)) == [True, False]
    assert suspended.contains(oid, []) == []
    assert suspended.contains(order_book_id=oid, dates=[day]) == [True]


def test_day_sets_are_built_once_and_shared_until_the_registry_is_cleared(tmp_path):
    path = write_days(tmp_path / "days.bcolz", [20150302, 20150303], line_map={"X": [0, 2]})
    lookup = DayLookup(path)
    first = lookup.get_days("X")
    assert first == {20150302, 20150303} and all(type(d) is int for d in first)
    assert lookup.get_days("X") is first
    compat_tools.clear_all_cached_functions()
    again = lookup.get_days("X")
    assert again == first and again is not first
    # Two stores over different tables never share a set, even for equal rows.
    other = DayLookup(write_days(tmp_path / "other.bcolz", [20160104, 20160105],
                                 line_map={"X": [0, 2]}))
    assert other.get_days("X") == {20160104, 20160105}
    assert lookup.contains("X", [20150302, 20160104]) == [True, False]


def test_the_memoised_reader_enters_the_registry_once(tmp_path):
    reader = DayLookup.__dict__["_get_set"]
    count = len(compat_tools.cached_functions)
    DayLookup(write_days(tmp_path / "days.bcolz", [20150302], line_map={"X": [0, 1]}))
    assert len(compat_tools.cached_functions) == count
    assert sum(f is reader for f in compat_tools.cached_functions) == 1


@pytest.mark.parametrize("date", ["20150302", 20150302.0, np.float64(20150302), None, b"x"])
def test_a_date_that_is_neither_an_integer_nor_date_like(suspended, stored, date):
    oid = next(o for o, d in stored.items() if d)
    with pytest.raises(AttributeError, match="year"):
        suspended.contains(oid, [min(stored[oid]), date])


@pytest.mark.parametrize("line_map, message", [
    ({"X": [0, 4]}, "'X'"),                 # beyond the last row
    ({"X": [2, 1]}, "'X'"),                 # start after end
    ({"X": [-1, 2]}, "'X'"),
    ({"X": [0, 1, 2]}, "'X'"),
    ({"X": [0]}, "'X'"),
    ({"X": ["0", "2"]}, "'X'"),
    ({"X": [0.0, 2.0]}, "'X'"),
    ({"X": [False, True]}, "'X'"),
    ({"Y": [0, 1], "X": 3}, "'X'"),
])
def test_row_maps_are_checked_when_the_table_is_read(tmp_path, line_map, message):
    path = write_days(tmp_path / "days.bcolz", [20150302, 20150303, 20150304], line_map=line_map)
    with pytest.raises(ValueError, match=message) as caught:
        DayLookup(path)
    assert "days.bcolz" in str(caught.value) and "<= 3" in str(caught.value)


def test_tables_that_cannot_serve(tmp_path):
    no_map = write_days(tmp_path / "no_map.bcolz", [20150302])
    with pytest.raises(KeyError, match="line_map"):
        DayLookup(no_map)
    floats = write_days(tmp_path / "floats.bcolz", [20150302.0], "f8", {"X": [0, 1]})
    with pytest.raises(TypeError, match="floats.bcolz"):
        DayLookup(floats)
    with pytest.raises(FileNotFoundError) as caught:
        DayLookup(str(tmp_path / "missing.bcolz"))
    assert any("missing.bcolz" in note for note in caught.value.__notes__)


@pytest.mark.parametrize("dtype", ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8"])
def test_tables_of_any_integer_type(tmp_path, dtype):
    if np.iinfo(dtype).max < 20150304:
        # too narrow to hold a day: an instrument's values are refused
        path = write_days(tmp_path / "narrow.bcolz", [1, 2, 100], dtype, {"X": [1, 3], "Y": [0, 0]})
        with pytest.raises(ValueError, match="row 1 of 'X' holds 2, not a day YYYYMMDD"):
            DayLookup(path)
        return
    values = [20150302, 20150303, 20150304]
    path = write_days(tmp_path / "days.bcolz", values, dtype, {"X": [1, 3]})
    lookup = DayLookup(path)
    assert lookup.get_days("X") == set(values[1:])
    assert lookup.contains("X", values) == [False, True, True]
