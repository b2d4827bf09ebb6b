"""The tick view: record fields by name, time, item access, text form, pickling."""
import datetime as dt
import pickle

import numpy as np
import pytest

from korvat.model import tick as tick_module
from korvat.model.tick import Tick

LEVELS = [f"{side}{i}{suffix}" for side in "ab" for suffix in ("", "_v") for i in range(1, 6)]
FIELDS = ["open", "last", "high", "low", "prev_close", "volume", "total_turnover",
          "open_interest", "prev_settlement", *LEVELS, "limit_up", "limit_down"]
# Every public name of a tick, in the order its text form lists them.
PUBLIC = sorted(FIELDS + ["datetime", "order_book_id"])


@pytest.fixture
def convert(monkeypatch):
    """Replace the host conversion with one that records its arguments."""
    calls = []

    def fake(date, time):
        calls.append((date, time))
        hh, rest = divmod(int(time), 10000000)
        mm, rest = divmod(rest, 100000)
        ss, ms = divmod(rest, 1000)
        d = int(date)
        return dt.datetime(d // 10000, d // 100 % 100, d % 100, hh, mm, ss, ms * 1000)

    monkeypatch.setattr(tick_module, "convert_date_time_ms_int_to_datetime", fake)
    return calls


def full_record():
    rec = {name: float(i) + 0.5 for i, name in enumerate(FIELDS)}
    rec.update(date=20170104, time=93001500, order_book_id="OTHER")
    return rec


TICK_DTYPE = np.dtype([("date", "u4"), ("time", "u4")] +
                      [(name, "i8" if name.endswith("_v") or name == "volume" else "f8")
                       for name in FIELDS])


def numpy_rows(n=2):
    rows = np.zeros(n, dtype=TICK_DTYPE)
    for i, name in enumerate(FIELDS):
        rows[name] = np.arange(n) + i
    rows["date"] = 20170104
    rows["time"] = 93001500
    return rows


# ------------------------------------------------------------ fields

def test_properties_answer_the_record_entries_unchanged():
    rec = full_record()
    marker = object()
    rec["b3_v"] = marker
    t = Tick("IF1701", rec)
    for name in FIELDS:
        assert getattr(t, name) is rec[name], name
    assert t.b3_v is marker
    # the constructor's id, not the record's
    assert t.order_book_id == "IF1701"


def test_record_is_kept_by_reference():
    rec = full_record()
    t = Tick(order_book_id="IF1701", tick=rec)
    rec["last"] = 42.0
    assert t.last == 42.0
    assert t["_tick"] is rec


def test_partial_record_answers_what_it_has():
    t = Tick("000001.XSHE", {"last": 10.0, "volume": 5})
    assert t.last == 10.0 and t.volume == 5
    with pytest.raises(KeyError) as err:
        t.a1
    assert err.value.args == ("a1",)
    with pytest.raises(KeyError, match="a1"):
        repr(t)


def test_properties_are_read_only():
    t = Tick("IF1701", full_record())
    for name in ("last", "datetime", "order_book_id"):
        with pytest.raises(AttributeError):
            setattr(t, name, 1)


def test_any_mapping_serves_as_record():
    class Feed:
        def __getitem__(self, key):
            return f"<{key}>"

    t = Tick("IF1701", Feed())
    assert t.a5_v == "<a5_v>"


# ------------------------------------------------------------ time

def test_datetime_converts_date_then_time(convert):
    t = Tick("IF1701", full_record())
    assert t.datetime == dt.datetime(2017, 1, 4, 9, 30, 1, 500000)
    assert t.datetime == t.datetime
    assert convert == [(20170104, 93001500)] * 3


def test_datetime_fails_on_date_first(convert):
    with pytest.raises(KeyError, match="date"):
        Tick("IF1701", {}).datetime
    assert convert == []


# ------------------------------------------------------------ item access

@pytest.mark.parametrize("key, error", [("close", AttributeError), (0, TypeError)])
def test_item_access_refuses_what_is_no_attribute(key, error):
    with pytest.raises(error):
        Tick("IF1701", full_record())[key]


def test_item_access_answers_attributes(convert):
    rec = full_record()
    t = Tick("IF1701", rec)
    assert t["last"] is rec["last"]
    assert t["datetime"] == dt.datetime(2017, 1, 4, 9, 30, 1, 500000)
    assert t["order_book_id"] == "IF1701"
    assert t["_order_book_id"] == "IF1701"
    assert t["__repr__"]() == repr(t)


# ------------------------------------------------------------ text form

def test_text_form_lists_every_public_attribute_sorted(convert):
    t = Tick("IF1701", full_record())
    text = repr(t)
    assert text.startswith("Tick(a1: ") and text.endswith(")")
    body = text[len("Tick("):-1]
    pairs = [piece.split(": ", 1) for piece in body.split(", ")]
    assert [name for name, _ in pairs] == PUBLIC
    shown = dict(pairs)
    assert shown["order_book_id"] == "IF1701"          # no quotes
    assert shown["datetime"] == "2017-01-04 09:30:01.500000"
    assert shown["volume"] == str(t.volume)
    assert str(t) == text


def test_text_form_includes_public_instance_attributes_only(convert):
    t = Tick("IF1701", full_record())
    t.note = "x"
    t._hidden = "y"
    names = [piece.split(": ")[0] for piece in repr(t)[5:-1].split(", ")]
    assert names == sorted(PUBLIC + ["note"])


# ------------------------------------------------------------ numpy rows

def test_numpy_row_is_read_on_every_access():
    rows = numpy_rows()
    t = Tick("IF1701", rows[0])
    rows[0]["last"] = 99.25
    assert t.last == 99.25
    assert t["_tick"]["last"] == 99.25


def test_numpy_row_missing_field_raises_numpys_error():
    rows = np.zeros(1, dtype=[("last", "f8")])
    t = Tick("IF1701", rows[0])
    with pytest.raises(ValueError):
        rows[0]["open"]
    with pytest.raises(ValueError):
        t.open


def test_numpy_row_time_goes_to_the_host_as_stored(convert):
    t = Tick("IF1701", numpy_rows()[0])
    assert t.datetime == dt.datetime(2017, 1, 4, 9, 30, 1, 500000)
    (date, time), = convert
    assert type(date) is np.uint32 and type(time) is np.uint32


def test_record_can_be_replaced():
    t = Tick("IF1701", {"last": 1.0})
    t._tick = numpy_rows()[1]
    assert t.last == numpy_rows()[1]["last"]
    t._tick = {"last": 2.0}
    assert t.last == 2.0


# ------------------------------------------------------------ pickling

@pytest.mark.parametrize("make", [full_record, lambda: numpy_rows()[1]])
def test_tick_pickles(make, convert):
    t = Tick("IF1701", make())
    t.note = "kept"
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is Tick
    assert back.order_book_id == "IF1701" and back.note == "kept"
    for name in FIELDS:
        assert getattr(back, name) == getattr(t, name)
    assert repr(back) == repr(t)


def test_subclass_must_initialise_the_tick(convert):
    class Forgetful(Tick):
        def __init__(self):
            pass

    class Proper(Tick):
        def __init__(self, rec):
            super().__init__("IF1701", rec)

    # a field of an uninitialised tick is a missing attribute that says why
    with pytest.raises(AttributeError, match=r"super\(\)\.__init__"):
        Forgetful().last
    assert not hasattr(Forgetful(), "datetime")
    assert getattr(Forgetful(), "_tick", "absent") == "absent"
    assert Proper({"last": 1.0}).last == 1.0
    assert repr(Proper(full_record())).startswith("Tick(a1: ")
