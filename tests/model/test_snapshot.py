"""The snapshot view: layouts, fields, time, text form, item access, pickling."""
import datetime as dt
import math
import pickle

import numpy as np
import pytest

from korvat.model import snapshot as snapshot_module
from korvat.model.instrument import Instrument
from korvat.model.snapshot import SnapshotObject
from korvat.model.tick import Tick

STOCK_NAMES = ["datetime", "open", "high", "low", "last", "volume", "total_turnover",
               "prev_close"]
FUTURE_NAMES = STOCK_NAMES + ["open_interest", "prev_settlement"]
DATA_PROPERTIES = ["open", "last", "low", "high", "prev_close", "volume", "total_turnover",
                   "prev_settlement", "open_interest"]


def _to_dt(value, digits):
    text = str(int(value))
    if len(text) != digits:
        return ("unconvertible", value)
    base = dt.datetime.strptime(text[:14], "%Y%m%d%H%M%S")
    return base.replace(microsecond=int(text[14:] or 0) * 1000)


@pytest.fixture
def convert(monkeypatch):
    """Host conversions replaced by ones that record (function, argument)."""
    calls = []

    def seconds(value):
        calls.append(("int", value))
        return _to_dt(value, 14)

    def millis(value):
        calls.append(("ms", value))
        return _to_dt(value, 17)

    monkeypatch.setattr(snapshot_module, "convert_int_to_datetime", seconds)
    monkeypatch.setattr(snapshot_module, "convert_ms_int_to_datetime", millis)
    return calls


def instrument(type_="CS", order_book_id="000001.XSHE"):
    return Instrument({"order_book_id": order_book_id, "type": type_})


def stock_row(time=20160104093300):
    rows = np.array([(time, 10.0, 10.025, 9.9667, 9.9917, 2050320, 20485195, 9.99)],
                    dtype=SnapshotObject._STOCK_FIELD_DTYPE)
    return rows[0]


# ------------------------------------------------------------ layouts

@pytest.mark.parametrize("type_, names, size", [
    ("Future", FUTURE_NAMES, 76),
    ("CS", STOCK_NAMES, 64),
    ("FUTURE", STOCK_NAMES, 64),
    ("future", STOCK_NAMES, 64),
    (None, STOCK_NAMES, 64),
])
def test_layout_for_an_instrument(type_, names, size):
    inst = instrument(type_)
    fields = SnapshotObject.fields_for_(inst)
    assert fields == names
    assert fields is (SnapshotObject._FUTURE_FIELD_NAMES if type_ == "Future"
                      else SnapshotObject._STOCK_FIELD_NAMES)
    dtype = SnapshotObject.dtype_for_(instrument=inst)
    assert list(dtype.names) == names and dtype.itemsize == size


def test_layouts():
    stock, future = SnapshotObject._STOCK_FIELDS, SnapshotObject._FUTURE_FIELDS
    assert [n for n, _ in stock] == STOCK_NAMES
    assert future[:8] == stock and all(a is b for a, b in zip(future, stock))
    assert future is not stock and len(stock) == 8
    dtype = SnapshotObject._FUTURE_FIELD_DTYPE
    assert [dtype.fields[n][1] for n in FUTURE_NAMES] == [0, 8, 16, 24, 32, 40, 48, 56, 64, 68]
    assert dtype["datetime"] == np.uint64 and dtype["volume"] == np.int64
    assert dtype["open_interest"] == np.int32


def test_day_volume_beyond_32_bits_survives():
    row = np.zeros(1, dtype=SnapshotObject._STOCK_FIELD_DTYPE)
    row["volume"] = 3_000_000_000
    snap = SnapshotObject(instrument(), row[0])
    assert snap.volume == 3_000_000_000 and type(snap.volume) is np.int64


# ------------------------------------------------------------ empty snapshot

@pytest.mark.parametrize("type_", ["CS", "Future"])
def test_snapshot_without_data(type_):
    snap = SnapshotObject(instrument(type_), None)
    assert snap["_data"] is SnapshotObject._NANDict
    assert list(SnapshotObject._NANDict) == FUTURE_NAMES
    for name in DATA_PROPERTIES:
        assert math.isnan(getattr(snap, name)), name
    assert snap.isnan == np.True_ and isinstance(snap.isnan, np.bool_)
    assert snap.datetime == dt.datetime.min
    assert repr(snap) == ("Snapshot(order_book_id: '000001.XSHE', "
                          "datetime: datetime.datetime(1, 1, 1, 0, 0), "
                          "error: 'DATA UNAVAILABLE' NaN SNAPSHOT)")


def test_given_time_wins_even_over_a_nan_record(convert):
    when = dt.datetime(2016, 1, 4, 9, 33)
    assert SnapshotObject(instrument(), None, when).datetime is when
    # never reads the record's time: this record has none
    snap = SnapshotObject(instrument(), {"last": 1.0}, dt=when)
    assert snap.datetime is when
    assert convert == []


# ------------------------------------------------------------ fields and time

def test_numpy_row_fields_are_the_rows_own_scalars():
    row = stock_row()
    snap = SnapshotObject(instrument(), row)
    for name in STOCK_NAMES[1:]:
        got, want = getattr(snap, name), row[name]
        assert type(got) is type(want) and got == want, name
    assert snap.isnan == np.False_
    row["last"] = np.nan
    assert snap.isnan == np.True_   # read again, not cached


@pytest.mark.parametrize("time, called", [
    (20160104093300, ("int", 20160104093300)),
    (20160104093300123, ("ms", 20160104093300123)),
    (10000000000000000, ("int", 10000000000000000)),
])
def test_time_form_is_chosen_by_size(convert, time, called):
    snap = SnapshotObject(instrument(), {"last": 1.0, "datetime": time})
    snap.datetime
    assert convert == [called]


def test_numpy_time_goes_to_the_host_as_stored(convert):
    SnapshotObject(instrument(), stock_row()).datetime
    [(kind, value)] = convert
    assert kind == "int" and type(value) is np.uint64


def test_nan_test_looks_at_last_alone(convert):
    snap = SnapshotObject(instrument(), {"last": 5.0, "datetime": 20160104093300})
    assert not snap.isnan
    assert SnapshotObject(instrument(), {"last": np.float32("nan")}).isnan


@pytest.mark.parametrize("record, error", [
    (stock_row(), ValueError),           # stock layout has no open interest
    ({"last": 1.0}, KeyError),
])
def test_missing_fields_raise_the_records_error(record, error):
    snap = SnapshotObject(instrument(), record)
    with pytest.raises(error):
        snap.open_interest


def test_instrument_properties_and_read_only():
    inst = instrument()
    snap = SnapshotObject(inst, {"last": 1.0})
    assert snap.instrument is inst and snap.order_book_id == "000001.XSHE"
    for name in ("last", "datetime", "instrument", "isnan"):
        with pytest.raises(AttributeError):
            setattr(snap, name, 1)


def test_data_properties_carry_documentation():
    for name in DATA_PROPERTIES + ["datetime", "order_book_id"]:
        doc = getattr(SnapshotObject, name).__doc__
        assert doc and "\n" not in doc, name
    assert SnapshotObject.isnan.__doc__ is None
    assert SnapshotObject.instrument.__doc__ is None


# ------------------------------------------------------------ item access

def test_item_access_reads_instance_attributes():
    rec = {"last": 1.0}
    inst = instrument()
    snap = SnapshotObject(inst, rec)
    assert snap["_data"] is rec and snap["_instrument"] is inst and snap["_dt"] is None
    snap.extra = 3
    assert snap["extra"] == 3
    with pytest.raises(KeyError):
        snap["last"]


# ------------------------------------------------------------ text form

def test_text_form_of_a_numpy_row(convert):
    snap = SnapshotObject(instrument(), stock_row())
    assert repr(snap) == (
        "Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33), "
        "open: 10.0, high: 10.025, low: 9.9667, last: 9.9917, volume: 2050320, "
        "total_turnover: 20485195, prev_close: 9.99)")


def test_text_form_of_a_dictionary(convert):
    rec = {"last": 9.5, "datetime": 20160104093300, "symbol": "AB", "open": 9.0}
    text = repr(SnapshotObject(instrument(), rec))
    assert text == ("Snapshot(order_book_id: '000001.XSHE', "
                    "datetime: datetime.datetime(2016, 1, 4, 9, 33), "
                    "last: 9.5, symbol: AB, open: 9.0)")


# ------------------------------------------------------------ snapshots of ticks

def tick_record():
    rec = {f"{side}{i}{suffix}": 1.0 for side in "ab" for suffix in ("", "_v")
           for i in range(1, 6)}
    rec.update(open=9.0, last=9.5, high=10.0, low=8.5, prev_close=9.1, volume=100,
               total_turnover=950, open_interest=0, prev_settlement=0.0, limit_up=10.01,
               limit_down=8.19, date=20170104, time=93001500)
    return rec


def test_snapshot_on_a_tick_reads_and_prints(monkeypatch):
    when = dt.datetime(2017, 1, 4, 9, 30, 1, 500000)
    from korvat.model import tick as tick_module
    monkeypatch.setattr(tick_module, "convert_date_time_ms_int_to_datetime", lambda d, t: when)
    tick = Tick("IF1701", tick_record())
    snap = SnapshotObject(instrument("Future", "IF1701"), tick)
    assert snap.last == 9.5 and snap.volume == 100
    # the tick's time is already a date-time: it is the snapshot's time
    assert snap.datetime == when
    text = repr(snap)
    assert text == repr(tick).replace("Tick", "Snapshot")
    assert text.startswith("Snapshot(a1: ") and "Tick" not in text


# ------------------------------------------------------------ pickling

@pytest.mark.parametrize("record", [stock_row(), {"last": 1.0, "datetime": 20160104093300},
                                    None])
def test_snapshot_pickles(record, convert):
    snap = SnapshotObject(instrument(), record, dt.datetime(2016, 1, 4))
    back = pickle.loads(pickle.dumps(snap))
    assert type(back) is SnapshotObject
    assert back.datetime == snap.datetime
    assert back.order_book_id == "000001.XSHE"
    assert repr(back) == repr(snap)
