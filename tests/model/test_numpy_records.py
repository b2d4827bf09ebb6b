"""numpy structured records as the record of a bar, a tick and a snapshot.

One table of record layouts for the three views: whatever the layout and the
kind of record, a property answers exactly what the record's own field access
answers (same type, same value), and keeps doing so when the record's values
or its dtype's field names change. In each layout "close" (the bar's) and
"last" (the tick's and the snapshot's) have one format, so every view reads
every format."""
import datetime
import pathlib
import sys

import numpy as np
import pytest

from korvat.model.bar import BarObject
from korvat.model.snapshot import SnapshotObject
from korvat.model.tick import Tick

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from dtype_restatements import own_fields, restated, swapped  # noqa: E402


def packed(*fields):
    """Fields one after the other behind a one-byte flag: none is aligned."""
    return np.dtype({"names": ["flag"] + [n for n, _ in fields],
                     "formats": ["u1"] + [f for _, f in fields]})


LAYOUTS = {
    "day bar": np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                         ("low", "<f8"), ("volume", "<f8"), ("last", "<f8")]),
    "packed floats": packed(("open", "<f2"), ("high", "<f4"), ("close", "<f8"), ("last", "<f8"),
                            ("low", "<f4"), ("volume", "<f8"), ("datetime", "<u8")),
    "packed signed": packed(("open", "<i1"), ("high", "<i2"), ("low", "<i4"), ("volume", "<i8"),
                            ("close", "<f2"), ("last", "<f2")),
    "packed unsigned": packed(("open", "<u4"), ("volume", "<u8"), ("high", "<u1"), ("low", "<u2"),
                              ("close", "<f4"), ("last", "<f4")),
    "big-endian": np.dtype([("close", ">f8"), ("last", ">f8"), ("volume", ">i8"), ("open", ">u4"),
                            ("high", ">i2"), ("low", ">f2"), ("datetime", ">u8")]),
    "gaps and fields out of offset order": np.dtype({
        "names": ["close", "last", "volume", "datetime"], "formats": ["<f8", "<f8", "<i4", "<u8"],
        "offsets": [24, 8, 40, 48], "itemsize": 64}),
    "aligned": np.dtype([("flag", "?"), ("close", "<f8"), ("volume", "<i2"), ("last", "<f8")],
                        align=True),
    "bool and text": np.dtype([("close", "<f8"), ("last", "<f8"), ("volume", "?"), ("open", "S4"),
                               ("high", "<U3")]),
    "datetime64 and timedelta64": np.dtype([("when", "M8[ms]"), ("close", "<f8"), ("last", "<f8"),
                                            ("volume", "<i8"), ("open", "M8[D]"),
                                            ("high", "m8[s]"), ("datetime", "<u8")]),
    "object fields": np.dtype([("close", "O"), ("last", "O"), ("volume", "<f8")]),
    "complex and long double": np.dtype([("close", "<c16"), ("last", "<c16"), ("open", "g"),
                                         ("volume", "<c8")]),
    "sub-array and nested record": np.dtype([("close", "<f8"), ("last", "<f8"),
                                             ("open", "<f8", (2,)),
                                             ("high", [("a", "<f4"), ("b", "<i2")]),
                                             ("volume", "<i4")]),
    "titled fields": np.dtype({"names": ["close", "last", "volume"],
                               "formats": ["<f8", "<f8", "<i8"],
                               "titles": ["closing price", None, "traded"]}),
}

TIME = 20170103150000


def value_for(dtype, position):
    """A value of the field's kind that differs from field to field."""
    if dtype.subdtype is not None:
        return [position + 1.5, position + 2.5]
    if dtype.names is not None:
        return (position + 1.5, position + 3)
    return {
        "f": position + 1.25, "c": complex(position + 1.5, -1), "i": position + 3,
        "u": position + 3, "b": True, "S": b"ab", "U": "xy", "O": position + 0.75,
        "M": np.datetime64("2017-01-03T15:00"), "m": np.timedelta64(position + 5, "s"),
    }[dtype.kind]


def filled(dtype, rows=2):
    a = np.zeros(rows, dtype=dtype)
    for position, name in enumerate(dtype.names):
        a[name] = TIME if name == "datetime" else value_for(dtype[name], position)
    return a


def zero_d(a):
    z = np.zeros((), dtype=a.dtype)
    z[()] = a[1]
    return z


RECORD_KINDS = {
    "array row": lambda a: a[1],
    "recarray row": lambda a: np.rec.array(a)[1],
    "standalone row": lambda a: a[1].copy(),
    "0-d array": zero_d,
}

VIEWS = {
    "bar": (lambda rec: BarObject(None, rec), ["open", "close", "high", "low", "volume"]),
    "tick": (lambda rec: Tick("IF1701", rec), ["open", "last", "high", "low", "volume"]),
    "snapshot": (lambda rec: SnapshotObject(None, rec), ["open", "last", "high", "low", "volume"]),
}


def assert_same(ours, theirs, what):
    assert type(ours) is type(theirs), what
    if isinstance(theirs, (np.ndarray, np.void)):
        assert ours.dtype == theirs.dtype and ours.tobytes() == theirs.tobytes(), what
    else:
        assert ours == theirs, what


def assert_reads_like_the_record(view, properties, record, what):
    for name in properties:
        if name in record.dtype.names:
            assert_same(getattr(view, name), record[name], (what, name))


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("view", list(VIEWS))
def test_every_layout_reads_like_the_records_own_access(view, layout):
    make, properties = VIEWS[view]
    for kind, record_of in RECORD_KINDS.items():
        record = record_of(filled(LAYOUTS[layout]))
        v = make(record)
        assert_reads_like_the_record(v, properties, record, kind)
        assert_reads_like_the_record(v, properties, record, kind + ", read again")
        if view == "bar" and "datetime" in record.dtype.names and kind != "0-d array":
            assert v.datetime == datetime.datetime(2017, 1, 3, 15, 0)


@pytest.mark.parametrize("kind", list(RECORD_KINDS))
@pytest.mark.parametrize("view", list(VIEWS))
def test_reads_follow_the_records_values_and_field_names(view, kind):
    make, properties = VIEWS[view]
    dtype = np.dtype([("close", "<f8"), ("last", "<f8"), ("open", "<f4"), ("volume", "<i8"),
                      ("high", "<f8"), ("low", "<u2")])
    record = RECORD_KINDS[kind](filled(dtype))
    before = make(record)
    assert_reads_like_the_record(before, properties, record, "first read")

    record["volume"] = 99
    record["open"] = 0.5
    record["close"] = record["last"] = 4.0
    assert_reads_like_the_record(before, properties, record, "values written")

    # Renamed in place: every column now goes by another field's name. A view
    # made before, a view made after and a view over an equal dtype that was
    # not renamed each read their own record's columns as they are named now.
    equal = RECORD_KINDS[kind](filled(np.dtype(dtype.descr)))
    untouched = make(equal)
    assert_reads_like_the_record(untouched, properties, equal, "equal dtype")
    names = record.dtype.names
    record.dtype.names = names[1:] + names[:1]
    assert_reads_like_the_record(before, properties, record, "renamed, view made before")
    assert_reads_like_the_record(make(record), properties, record, "renamed, view made after")
    assert_reads_like_the_record(untouched, properties, equal, "equal dtype not renamed")

    record.dtype.names = names
    assert_reads_like_the_record(before, properties, record, "renamed back")

    # A name that is gone: the record's own error.
    record.dtype.names = tuple(f"f{i}" for i in range(len(names)))
    for name in properties:
        with pytest.raises(ValueError):
            record[name]
        with pytest.raises(ValueError):
            getattr(before, name)


# ---------------------------------------------------- a dtype restated in place

# Each moves "close" where "open" was and back: the same names read other bytes.
RESTATEMENTS = {
    "setstate with its own names": lambda d: restated(d, fields=swapped(d.fields, "close", "open")),
    "fields dictionary edited": lambda d: own_fields(d).update(
        swapped(d.fields, "close", "open")),
    "setstate with an equal names tuple": lambda d: restated(
        d, names=tuple(list(d.names)), fields=swapped(d.fields, "close", "open")),
}

# What each reads of the bar `before` (bound to `row` by an earlier read) and
# what the row itself answers for it.
RESTATED_READERS = {
    "a field of a bar read before": (lambda before, row: before.close, lambda row: row["close"]),
    "last of a bar read before": (lambda before, row: before.last, lambda row: row["close"]),
    "isnan of a bar read before": (lambda before, row: before.isnan,
                                   lambda row: np.isnan(row["close"])),
    "a new bar over the row": (lambda before, row: BarObject(None, row).close,
                               lambda row: row["close"]),
    "suspended of a bar read before": (lambda before, row: before.suspended,
                                       lambda row: True if np.isnan(row["close"]) else "asked"),
}


class AskedProxy:
    def is_suspended(self, order_book_id, date):
        return "asked"


class Inst:
    order_book_id = "000001.XSHE"


def same_reading(got, want):
    return type(got) is type(want) and (got == want or (np.isnan(got) and np.isnan(want)))


@pytest.mark.parametrize("reader", list(RESTATED_READERS))
@pytest.mark.parametrize("restatement", list(RESTATEMENTS))
def test_reads_follow_a_dtype_restated_in_place(env, restatement, reader):
    """A row's dtype restated in place (its names, or names equal to them,
    and other offsets) reads as the row now reads, from a bar bound to it
    before and from a new one, never at the old offsets."""
    env.data_proxy = AskedProxy()
    dtype = np.dtype([("datetime", "<u8"), ("close", "<f8"), ("open", "<f8"), ("volume", "<f8")])
    rows = np.zeros(2, dtype)
    rows["datetime"], rows["close"], rows["open"] = 20170103150000, 9.99, np.nan
    row = rows[1]
    before = BarObject(Inst(), row)
    read, want = RESTATED_READERS[reader]
    assert before.close == 9.99 and same_reading(read(before, row), want(row))
    RESTATEMENTS[restatement](row.dtype)
    assert np.isnan(row["close"])
    assert same_reading(read(before, row), want(row))
