"""Integer date and time forms <-> datetime."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

from korvat.utils.datetime_func import (
    TimeRange, convert_date_time_ms_int_to_datetime, convert_date_to_int,
    convert_int_to_date, convert_int_to_datetime, convert_ms_int_to_datetime)


@pytest.mark.parametrize("func, args, expected", [
    (convert_int_to_datetime, (20170109093000,), dt.datetime(2017, 1, 9, 9, 30)),
    (convert_int_to_datetime, (np.uint64(20170109000000),), dt.datetime(2017, 1, 9)),
    (convert_int_to_datetime, (np.int64(20161230235959),), dt.datetime(2016, 12, 30, 23, 59, 59)),
    (convert_int_to_datetime, (20170109150000.0,), dt.datetime(2017, 1, 9, 15)),
    (convert_ms_int_to_datetime, (20170109093000500,), dt.datetime(2017, 1, 9, 9, 30, 0, 500000)),
    (convert_ms_int_to_datetime, (np.uint64(20170109210001007),),
     dt.datetime(2017, 1, 9, 21, 0, 1, 7000)),
    (convert_date_time_ms_int_to_datetime, (20170109, 93000500),
     dt.datetime(2017, 1, 9, 9, 30, 0, 500000)),
    (convert_date_time_ms_int_to_datetime, (np.int32(20170109), np.int32(0)),
     dt.datetime(2017, 1, 9)),
    (convert_int_to_date, (20170109,), dt.datetime(2017, 1, 9)),
    (convert_int_to_date, (np.uint32(20000229),), dt.datetime(2000, 2, 29)),
    (convert_date_to_int, (dt.date(2017, 1, 9),), 20170109000000),
    (convert_date_to_int, (dt.datetime(2017, 1, 9, 14, 59),), 20170109000000),
    (convert_date_to_int, (np.datetime64("2017-01-09T10:00"),), 20170109000000),
])
def test_conversions(func, args, expected):
    result = func(*args)
    assert result == expected
    assert type(result) is type(expected)


def test_pandas_timestamp_converts_by_its_day():
    assert convert_date_to_int(pd.Timestamp("2017-01-09 21:00")) == 20170109000000


def test_round_trip_of_a_day():
    day = convert_int_to_date(20170109)
    assert convert_date_to_int(day) == 20170109 * 1000000


@pytest.mark.parametrize("func, args", [
    (convert_int_to_datetime, (float("nan"),)),
    (convert_int_to_datetime, (np.float64("nan"),)),
    (convert_ms_int_to_datetime, (float("nan"),)),
    (convert_int_to_date, (float("nan"),)),
    (convert_date_time_ms_int_to_datetime, (float("nan"), 93000000)),
])
def test_nan_time_converts_to_none(func, args):
    assert func(*args) is None


@pytest.mark.parametrize("func, value, error", [
    (convert_int_to_datetime, 20171309000000, ValueError),   # month 13
    (convert_int_to_datetime, 20170109250000, ValueError),   # hour 25
    (convert_int_to_datetime, 20170109093000.5, ValueError),
    (convert_int_to_datetime, "20170109093000", TypeError),
    (convert_int_to_date, 20170230, ValueError),
    (convert_int_to_date, None, TypeError),
    (convert_int_to_datetime, float("inf"), ValueError),
    (convert_date_to_int, "not a date", TypeError),
    (convert_date_to_int, None, ValueError),
    # a float32 holds every whole number only up to 2**24: not 20170109
    (convert_int_to_date, np.float32(20170109), TypeError),
    (convert_int_to_datetime, np.float32(20170109093000), TypeError),
])
def test_malformed_values_raise(func, value, error):
    with pytest.raises(error):
        func(value)


@pytest.mark.parametrize("value", [
    20170109, np.int64(20170109), np.uint32(20170109), 20170109.0, np.float64(20170109),
    20170109000000, np.uint64(20170109150000), 20170109235959.0,
    np.longdouble(20170109235959),
], ids=repr)
def test_a_date_given_as_a_number_is_the_date_it_spells(value):
    # never nanoseconds since 1970, as pandas would read it
    assert convert_date_to_int(value) == 20170109000000


@pytest.mark.parametrize("value, why", [
    (True, "truth value"),
    (20170109.5, "not a whole number"),
    (float("nan"), "not a finite number"),
    (float("inf"), "not a finite number"),
    (1j, "neither an integer nor a float"),
    (2017019, "neither 8 nor 14 digits"),          # 7 digits
    (201701090, "neither 8 nor 14 digits"),        # 9 digits
    (201701091500000, "neither 8 nor 14 digits"),  # 15 digits
    (-20170109, "neither 8 nor 14 digits"),
    (20171309, "20171309 spells no valid date"),   # month 13
    (20170230, "spells no valid date"),
    (20170109250000, "spells no valid date and time"),   # hour 25
    (20170109096000, "spells no valid date and time"),   # minute 60
    # a float that may stand for a neighbouring number (20150105 is 20150104
    # in a float32)
    (np.float32(20150105), r"float32 holds every whole number only up to 2\*\*24"),
    (np.float32(20170109150000), r"float32 holds every whole number only up to 2\*\*24"),
    (np.float16(2017), "neither 8 nor 14 digits"),
], ids=repr)
def test_a_number_that_spells_no_date_is_refused_saying_why(value, why):
    with pytest.raises(TypeError, match=why) as refused:
        convert_date_to_int(value)
    assert "YYYYMMDD or YYYYMMDDHHMMSS" in str(refused.value)


def test_nat_is_refused():
    with pytest.raises(ValueError, match="NaT"):
        convert_date_to_int(pd.NaT)


def test_time_range_takes_keywords_and_keeps_both_times():
    period = TimeRange(start=dt.time(9, 31), end=dt.time(11, 30))
    assert (period.start, period.end) == (dt.time(9, 31), dt.time(11, 30))
    assert period == TimeRange(dt.time(9, 31), dt.time(11, 30))
