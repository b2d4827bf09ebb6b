"""The tenor table of the yield curve."""
import datetime

import pandas as pd
import pytest

from korvat.data import tenor_tools
from korvat.data.tenor_tools import YIELD_CURVE_DURATION, YIELD_CURVE_TENORS, get_tenor_for

START = datetime.date(2017, 1, 3)


def test_the_tables():
    assert list(YIELD_CURVE_TENORS.items())[:7] == [
        (0, "0S"), (30, "1M"), (60, "2M"), (90, "3M"), (180, "6M"), (270, "9M"), (365, "1Y")]
    assert len(YIELD_CURVE_TENORS) == 21
    years = {d: t for d, t in YIELD_CURVE_TENORS.items() if t.endswith("Y")}
    assert all(d == 365 * int(t[:-1]) for d, t in years.items())
    assert YIELD_CURVE_DURATION == sorted(YIELD_CURVE_TENORS)
    import korvat.data
    assert korvat.data.tenor_tools is tenor_tools


@pytest.mark.parametrize("days, tenor", [
    (0, "0S"), (29, "0S"), (30, "1M"), (59, "1M"), (89, "2M"), (90, "3M"), (364, "9M"),
    (365, "1Y"), (366, "1Y"), (729, "1Y"), (3650, "10Y"), (5474, "10Y"), (5475, "15Y"),
    (18249, "40Y"), (18250, "50Y"), (20000, "50Y"), (-1, "0S"), (-400, "0S"),
])
def test_the_tenor_of_a_period(days, tenor):
    end = START + datetime.timedelta(days=days)
    assert get_tenor_for(START, end) == tenor
    assert get_tenor_for(pd.Timestamp(START), pd.Timestamp(end)) == tenor
    assert get_tenor_for(start_date=START, end_date=end) == tenor


def test_whole_days_round_down():
    start = datetime.datetime(2017, 1, 3, 15)
    assert get_tenor_for(start, start + datetime.timedelta(days=30, hours=-1)) == "0S"
    assert get_tenor_for(start, start + datetime.timedelta(days=30)) == "1M"


def test_arguments_without_a_day_difference():
    with pytest.raises(TypeError):
        get_tenor_for(START, "2017-02-03")
    with pytest.raises(AttributeError):
        get_tenor_for(3, 40)
    with pytest.raises(TypeError):
        get_tenor_for(START)
