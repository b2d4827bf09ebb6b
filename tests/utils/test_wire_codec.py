"""JSON text of dictionaries holding date-times, dates and enumeration members."""
import datetime
import enum
import json as std_json

import pandas as pd
import pytest

from korvat import const
from korvat.utils import wire_codec
from korvat.utils.wire_codec import (convert_dict_to_json, convert_json_to_dict, custom_decode,
                                     custom_encode)


def test_round_trip_at_any_depth():
    state = {
        "created": datetime.datetime(2017, 3, 1, 9, 31, 2, 500),
        "day": datetime.date(2017, 3, 1),
        "side": const.SIDE.BUY,
        "orders": [{"status": const.ORDER_STATUS.FILLED,
                    "fills": [datetime.datetime(2017, 3, 1, 9, 31), const.HEDGE_TYPE.HEDGE]}],
        "plain": {"cash": 1000.5, "name": "账户", "flag": None},
    }
    text = convert_dict_to_json(state)
    assert std_json.loads(text)["orders"][0]["fills"] == [
        {"__datetime__": True, "as_str": "20170301T09:31:00.000000"},
        {"__enum__": True, "as_str": "HEDGE_TYPE.HEDGE"},
    ]
    back = convert_json_to_dict(text)
    assert back == state
    assert back["side"] is const.SIDE.BUY
    assert type(back["day"]) is datetime.date


def test_marker_objects_are_written_in_order_with_default_separators():
    text = convert_dict_to_json({"d": datetime.date(2020, 1, 2), "e": const.RUN_TYPE.BACKTEST})
    assert text == ('{"d": {"__date__": true, "as_str": "20200102"}, '
                    '"e": {"__enum__": true, "as_str": "RUN_TYPE.BACKTEST"}}')


@pytest.mark.parametrize("value, written, read", [
    (datetime.datetime(2020, 5, 6, 7, 8, 9), "20200506T07:08:09.000000",
     datetime.datetime(2020, 5, 6, 7, 8, 9)),
    (datetime.datetime(2020, 5, 6, 7, 8, 9, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
     "20200506T07:08:09.000000", datetime.datetime(2020, 5, 6, 7, 8, 9)),
    (pd.Timestamp("2020-05-06 07:08:09.123456789"), "20200506T07:08:09.123456",
     datetime.datetime(2020, 5, 6, 7, 8, 9, 123456)),
    # early years keep four digits, so they read back
    (datetime.datetime.min, "00010101T00:00:00.000000", datetime.datetime.min),
    (datetime.date(999, 12, 31), "09991231", datetime.date(999, 12, 31)),
])
def test_date_time_forms(value, written, read):
    text = convert_dict_to_json({"v": value})
    assert std_json.loads(text)["v"]["as_str"] == written
    back = convert_json_to_dict(text)["v"]
    assert back == read and type(back) is type(read)


def test_library_rules_for_tuples_and_number_keys():
    assert convert_json_to_dict(convert_dict_to_json({1: (1, 2)})) == {"1": [1, 2]}


@pytest.mark.parametrize("text, expected", [
    ('{"__date__": false, "as_str": "20200102"}', datetime.date(2020, 1, 2)),
    ('{"__datetime__": 0, "as_str": "20200102T01:02:03.000004", "x": 1}',
     datetime.datetime(2020, 1, 2, 1, 2, 3, 4)),
    ('{"__enum__": true, "as_str": "EXECUTION_PHASE.ON_BAR"}', const.EXECUTION_PHASE.ON_BAR),
    # several markers: the first test in datetime, date, enum order wins
    ('{"__enum__": true, "__date__": true, "as_str": "20200102"}', datetime.date(2020, 1, 2)),
])
def test_top_level_markers_read_as_values(text, expected):
    assert convert_json_to_dict(text) == expected


@pytest.mark.parametrize("text, error", [
    ('{"__date__": true}', KeyError),
    ('{"__date__": true, "as_str": "2020-01-02"}', ValueError),
    ('{"__datetime__": true, "as_str": "20200102T01:02:03"}', ValueError),
    ('{"__enum__": true, "as_str": "SIDE"}', ValueError),
    ('{"__enum__": true, "as_str": "SIDE.BUY.X"}', ValueError),
    ('{"__enum__": true, "as_str": "NO_SUCH_ENUM.BUY"}', AttributeError),
    ('{"__enum__": true, "as_str": "SIDE.HOLD"}', AttributeError),
])
def test_bad_marker_objects(text, error):
    with pytest.raises(error):
        convert_json_to_dict(text)


@pytest.mark.parametrize("as_str", [
    "SIDE.__class__",              # a dunder path below an enumeration
    "SIDE._member_map_",           # enumeration internals
    "SIDE.mro",                    # a method of the class
    "CustomEnum.__init__",
    "DAYS_CNT.DAYS_A_YEAR",        # a plain class of korvat.const
    "Enum.__subclasses__",         # the standard Enum that korvat.const exposes
    "__builtins__.open",
    "__spec__.loader",
    "UNDERLYING_SYMBOL_PATTERN.upper",
])
def test_enum_markers_yield_nothing_but_members(as_str):
    with pytest.raises(AttributeError):
        convert_json_to_dict(std_json.dumps({"__enum__": True, "as_str": as_str}))


class _Local(enum.Enum):
    A = 1


class _NotInConst(const.CustomEnum):
    B = "B"


@pytest.mark.parametrize("value", [{1, 2}, object(), _Local.A])
def test_unwritable_values(value):
    with pytest.raises(TypeError, match="^Unserializable object"):
        convert_dict_to_json({"v": value})


def test_missing_timestamp_is_refused_with_a_clear_error():
    # NaT is a date-time to isinstance but has no calendar fields to write.
    with pytest.raises(ValueError, match="NaT"):
        convert_dict_to_json({"v": pd.NaT})


def test_members_of_enumerations_outside_const_are_written_but_not_read():
    text = convert_dict_to_json({"v": _NotInConst.B})
    assert std_json.loads(text) == {"v": {"__enum__": True, "as_str": "_NotInConst.B"}}
    with pytest.raises(AttributeError):
        convert_json_to_dict(text)


def test_hooks():
    assert custom_encode(datetime.date(2021, 2, 3)) == {"__date__": True, "as_str": "20210203"}
    plain = {"a": 1}
    assert custom_decode(plain) is plain
    assert wire_codec.json.__name__ == "simplejson"
    assert wire_codec.const is const
