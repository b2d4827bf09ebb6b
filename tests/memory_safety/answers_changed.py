"""Run by test_shared_answers.py in a child interpreter under
PYTHONMALLOC=debug: `python answers_changed.py BUNDLE WAY`.

For every kind of answer a store hands out of what it keeps (a window of a
memoised history, a column, fields, a bar, factor and dividend rows), one
fresh answer is changed in place in the way WAY names, through everything
reachable from it (the answer, every array on its chain of `.base`, their
dtypes). numpy may refuse a change (that is a sound outcome); what it lets
through must reach that answer alone: every later answer of every kind, and
the answers handed out before, still read the numbers they read at first.
Prints "ok <answer>" per kind; an assertion names the first that failed."""
import datetime as dt
import gc
import sys
import warnings

import numpy as np

from korvat.data.feed_hub import FeedHub

DAY = dt.datetime(2016, 3, 1)
ID = "000001.XSHE"          # with factors, splits and dividends

# How each kind of answer is asked for, of a data source and the instrument.
ANSWERS = {
    "window": lambda hub, ins: hub.history_bars(ins, 5, "1d", None, DAY, adjust_type="none"),
    "window with suspended days": lambda hub, ins: hub.history_bars(
        ins, 5, "1d", None, DAY, skip_suspended=False, adjust_type="none"),
    "column": lambda hub, ins: hub.history_bars(ins, 5, "1d", "close", DAY, adjust_type="none"),
    "fields": lambda hub, ins: hub.history_bars(ins, 5, "1d", ["close", "open"], DAY,
                                                adjust_type="none"),
    "adjusted fields": lambda hub, ins: hub.history_bars(ins, 5, "1d", ["close", "open"], DAY,
                                                         adjust_orig=DAY),
    "bar": lambda hub, ins: hub.get_bar(ins, DAY, "1d"),
    "ex-cum factors": lambda hub, ins: hub.get_ex_cum_factor(ID),
    "dividends": lambda hub, ins: hub.get_dividend(ID),
}


def reading(answer, names):
    """The numbers `answer` reads, field by field under `names` (None: a
    column), as plain values."""
    if names is None:
        return np.asarray(answer).tolist()
    return {name: np.asarray(answer[name]).tolist() for name in names}


def names_of(answer):
    return list(answer.dtype.names) if answer.dtype.names else None


def reached(answer):
    """The answer and every array behind it."""
    found, obj = [], answer
    while isinstance(obj, (np.ndarray, np.void)):
        found.append(obj)
        obj = obj.base
    return found


def arrays(answer):
    return [x for x in reached(answer) if isinstance(x, np.ndarray)]


def structured_dtypes(answer):
    """Each structured dtype reachable from the answer, once."""
    found = {}
    for x in reached(answer):
        if x.dtype.names:
            found.setdefault(id(x.dtype), x.dtype)
    return list(found.values())


def reversed_names(dtype):
    return {"names": list(dtype.names)[::-1],
            "formats": [dtype.fields[n][0] for n in dtype.names],
            "offsets": [dtype.fields[n][1] for n in dtype.names],
            "itemsize": dtype.itemsize}


def refused(change):
    """Run one change; numpy's refusal is a sound outcome."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            change()
        return False
    except (ValueError, TypeError, AttributeError, BufferError):
        return True


def scribble(x):
    """Write over everything `x` reads, where it can be written."""
    refused(lambda: x.view(np.uint8).__setitem__(Ellipsis, 0xAB))


def restate(x):
    x.__setstate__(x.copy().__reduce__()[2])
    scribble(x)


def retype(x):
    x.dtype = np.dtype(reversed_names(x.dtype)) if x.dtype.names else np.dtype(
        "i%d" % x.dtype.itemsize)


def rename(dtype):
    dtype.names = list(dtype.names)[::-1]


def grow(dtype):
    """The dtype restated in place: every field moved, the item size grown
    (an array holding it would read past its memory)."""
    bigger = np.dtype({"names": list(dtype.names),
                       "formats": [dtype.fields[n][0] for n in dtype.names],
                       "offsets": [dtype.fields[n][1] + 8 for n in dtype.names],
                       "itemsize": dtype.itemsize + 64})
    dtype.__setstate__(bigger.__reduce__()[2])


def fields_of(dtype):
    """The dictionary a structured dtype reads its fields from, itself."""
    return dtype.__reduce__()[2][4]


def move_fields(dtype):
    """Every field moved far past the record's end, in the dictionary."""
    fields = fields_of(dtype)
    for name in list(dtype.names):
        entry = fields[name]
        fields[name] = (entry[0], entry[1] + (1 << 26)) + tuple(entry[2:])


def add_field(dtype):
    fields_of(dtype)["far"] = (np.dtype("f8"), 1 << 26)


def make_writable(x):
    x.setflags(write=True)
    scribble(x)


def resize(x):
    x.resize(len(x) * 4, refcheck=False)
    scribble(x)


def through_buffer(x):
    memoryview(x).cast("B")[0] = 0xAB


def reshape(x):
    x.shape = x.shape + (1,)


def restride(x):
    x.strides = (x.strides[0] * 2,) + x.strides[1:]


WAYS = {
    "array __setstate__": lambda a: [refused(lambda x=x: restate(x)) for x in arrays(a)],
    "dtype assigned": lambda a: [refused(lambda x=x: retype(x)) for x in arrays(a)],
    "dtype names": lambda a: [refused(lambda d=d: rename(d)) for d in structured_dtypes(a)],
    "dtype __setstate__": lambda a: [refused(lambda d=d: grow(d)) for d in structured_dtypes(a)],
    "dtype fields moved": lambda a: [refused(lambda d=d: move_fields(d)) for d in structured_dtypes(a)],
    "dtype field added": lambda a: [refused(lambda d=d: add_field(d)) for d in structured_dtypes(a)],
    "setflags write": lambda a: [refused(lambda x=x: make_writable(x)) for x in arrays(a)],
    "resize": lambda a: [refused(lambda x=x: resize(x)) for x in arrays(a)],
    "buffer": lambda a: [refused(lambda x=x: through_buffer(x)) for x in arrays(a)],
    "shape": lambda a: [refused(lambda x=x: reshape(x)) for x in arrays(a)],
    "strides": lambda a: [refused(lambda x=x: restride(x)) for x in arrays(a)],
}


def main(bundle, way):
    hub = FeedHub(bundle)
    ins = {i.order_book_id: i for i in hub.get_all_instruments()}[ID]
    asked = {kind: (lambda ask=ask: ask(hub, ins)) for kind, ask in ANSWERS.items()}
    change = WAYS[way]
    first = {kind: make() for kind, make in asked.items()}
    names = {kind: names_of(answer) for kind, answer in first.items()}
    expected = {kind: reading(first[kind], names[kind]) for kind in ANSWERS}
    for kind, make in asked.items():
        earlier = {k: m() for k, m in asked.items()}
        change(make())
        gc.collect()
        for k, m in asked.items():
            assert reading(m(), names[k]) == expected[k], (
                f"after {way} of a {kind}: a later {k} reads other numbers")
            assert reading(earlier[k], names[k]) == expected[k], (
                f"after {way} of a {kind}: a {k} handed out before reads other numbers")
        print("ok", kind, flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
