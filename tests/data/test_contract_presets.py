"""The preset trading hours of stocks and futures underlyings."""
from datetime import time

import pytest

from korvat.const import NIGHT_TRADING_NS
from korvat.data.mainland_specs import CN_FUTURE_INFO
from korvat.utils import contract_presets as presets
from korvat.utils.contract_presets import STOCK_TRADING_PERIOD, TRADING_PERIOD_DICT
from korvat.utils.datetime_func import TimeRange

LISTS = ["STOCK_TRADING_PERIOD"] + [f"time_period{i}" for i in range(1, 8)]


def spans(periods):
    return [(r.start.strftime("%H:%M"), r.end.strftime("%H:%M")) for r in periods]


DAY = [("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00")]


@pytest.mark.parametrize("symbol, expected", [
    ("CU", [("21:01", "23:59"), ("00:00", "01:00")] + DAY),
    ("AU", [("21:01", "23:59"), ("00:00", "02:30")] + DAY),
    ("SC", [("21:01", "23:59"), ("00:00", "02:30")] + DAY),
    ("RB", [("21:01", "23:00")] + DAY),
    ("Y", [("21:01", "23:30")] + DAY),
    ("AP", DAY),
    ("WR", DAY),
    ("T", [("09:16", "11:30"), ("13:01", "15:15")]),
    ("IF", [("09:31", "11:30"), ("13:01", "15:00")]),
])
def test_periods_of_a_symbol(symbol, expected):
    assert spans(TRADING_PERIOD_DICT[symbol]) == expected


def test_stock_periods_equal_index_futures_but_are_their_own():
    assert spans(STOCK_TRADING_PERIOD) == [("09:31", "11:30"), ("13:01", "15:00")]
    assert STOCK_TRADING_PERIOD == TRADING_PERIOD_DICT["IF"]
    assert STOCK_TRADING_PERIOD is not presets.time_period6
    assert not {id(r) for r in STOCK_TRADING_PERIOD} & {id(r) for r in presets.time_period6}


def test_symbols_in_order_sharing_their_presets_list():
    symbols = list(TRADING_PERIOD_DICT)
    assert len(symbols) == len(set(symbols)) == 53
    assert symbols[:4] == ["WR", "FU", "CS", "C"] and symbols[-4:] == ["IH", "IC", "T", "TF"]
    for symbol in ["Y", "M", "A", "B", "P", "J", "JM", "I", "CF", "SR", "OI", "TA", "MA", "ZC", "FG", "RM"]:
        assert TRADING_PERIOD_DICT[symbol] is presets.time_period2
    assert TRADING_PERIOD_DICT["AP"] is presets.time_period1
    assert TRADING_PERIOD_DICT["SC"] is presets.time_period5


def test_every_range_is_its_own_host_time_range():
    ranges = [r for name in LISTS for r in getattr(presets, name)]
    assert len(ranges) == 27 and len({id(r) for r in ranges}) == 27
    for r in ranges:
        assert isinstance(r, TimeRange)
        for t in (r.start, r.end):
            assert type(t) is time and t.second == 0 and t.microsecond == 0 and t.tzinfo is None
        assert r.start != time(0, 1)
        assert r.start.minute in (1, 16, 31) or r.start == time(0, 0)
        assert r.end.minute % 15 == 0 or r.end == time(23, 59)


def test_night_sessions_against_the_other_tables():
    night = {s for s, periods in TRADING_PERIOD_DICT.items() if periods[0].start.hour >= 21}
    assert len(night) == 29
    assert night ^ set(NIGHT_TRADING_NS) == {"SC", "CY"}
    assert set(TRADING_PERIOD_DICT) - set(CN_FUTURE_INFO) == {"AP"}
    assert set(CN_FUTURE_INFO) - set(TRADING_PERIOD_DICT) == {"ER", "ME", "RO", "TC", "WS"}


def test_module_names():
    names = {n for n in vars(presets) if not n.startswith("__")}
    assert names == {"time", "TimeRange", "TRADING_PERIOD_DICT"} | set(LISTS)
    with pytest.raises(KeyError):
        TRADING_PERIOD_DICT["ER"]
