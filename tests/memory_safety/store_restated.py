"""Run by test_shared_answers.py in a child interpreter under
PYTHONMALLOC=debug: `python store_restated.py BUNDLE WAY`.

What a store keeps and hands out by design (a memoised history, a factor or
dividend table) is the store itself: its dtype, restated in place in the
way WAY names, changes what the store answers. After such a change every
answer cut from it reads it as numpy now reads it (the new offsets, never
the ones the dtype stated before), or, where a field was moved past the end
of its record, is refused with an error: never a read outside the records.
Each kind of answer is asked for before the change, so that whatever was
remembered of the dtype then is there to be wrongly reused. Prints
"ok <answer>" per kind; an assertion names the first that failed."""
import datetime as dt
import pathlib
import sys

import numpy as np

from korvat.data.feed_hub import FeedHub

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "model"))
from dtype_restatements import own_fields, past_the_end, restated, swapped  # noqa: E402

DAY = dt.datetime(2016, 3, 1)
TIME = np.uint64(20160301000000)
ID = "000001.XSHE"          # with factors and dividends


def window(bars, count=5):
    end = int(np.searchsorted(bars["datetime"], TIME, side="right"))
    return bars[max(end - count, 0):end]


def rows_of(vault):
    start, end = vault._index[ID]
    return vault._table[start:end]


# Per store: what holds it, two fields of one size whose places a change
# swaps, and each kind of answer cut from it, with how numpy reads the same
# out of what the source keeps (the history of every day, the history of
# the days with a volume, the store's table).
STORES = {
    "day bars": (lambda hub, ins: hub._all_day_bars_of(ins), ("close", "open"), {
        "bar": (lambda hub, ins: hub.get_bar(ins, DAY, "1d"),
                lambda hub, ins: hub._all_day_bars_of(ins)[
                    int(np.searchsorted(hub._all_day_bars_of(ins)["datetime"], TIME))]),
        "window": (lambda hub, ins: hub.history_bars(ins, 5, "1d", None, DAY, adjust_type="none"),
                   lambda hub, ins: window(hub._filtered_day_bars(ins))),
        "window with suspended days": (
            lambda hub, ins: hub.history_bars(ins, 5, "1d", None, DAY, skip_suspended=False,
                                              adjust_type="none"),
            lambda hub, ins: window(hub._all_day_bars_of(ins))),
        "column": (lambda hub, ins: hub.history_bars(ins, 5, "1d", "close", DAY,
                                                     adjust_type="none"),
                   lambda hub, ins: window(hub._filtered_day_bars(ins))["close"]),
        "fields": (lambda hub, ins: hub.history_bars(ins, 5, "1d", ["close", "open"], DAY,
                                                     adjust_type="none"),
                   lambda hub, ins: window(hub._filtered_day_bars(ins))[["close", "open"]]),
    }),
    "ex-cum factors": (lambda hub, ins: hub._ex_cum_factor._table,
                       ("start_date", "ex_cum_factor"), {
        "ex-cum factors": (lambda hub, ins: hub.get_ex_cum_factor(ID),
                           lambda hub, ins: rows_of(hub._ex_cum_factor)),
    }),
    "dividends": (lambda hub, ins: hub._dividends._table,
                  ("announcement_date", "payable_date"), {
        "dividends": (lambda hub, ins: hub.get_dividend(ID),
                      lambda hub, ins: rows_of(hub._dividends)),
    }),
}
ANSWERS = [kind for _, _, kinds in STORES.values() for kind in kinds]


# way: (the change of a dtype and its two fields, whether the records still
# hold every field after it)
WAYS = {
    "setstate with its own names": (
        lambda d, a, b: restated(d, fields=swapped(d.fields, a, b)), True),
    "fields dictionary edited": (
        lambda d, a, b: own_fields(d).update(swapped(d.fields, a, b)), True),
    "setstate with equal names": (
        lambda d, a, b: restated(d, names=tuple(list(d.names)), fields=swapped(d.fields, a, b)),
        True),
    "field moved past the end by setstate": (
        lambda d, a, b: restated(d, fields=past_the_end(d.fields, a, d.itemsize)), False),
    "field moved past the end in the dictionary": (
        lambda d, a, b: own_fields(d).update(past_the_end(d.fields, a, d.itemsize)), False),
}


def main(bundle, way):
    hub = FeedHub(bundle)
    ins = {i.order_book_id: i for i in hub.get_all_instruments()}[ID]
    change, within = WAYS[way]
    for kept, (a, b), kinds in STORES.values():
        for ask, _ in kinds.values():
            for _ in range(2):
                ask(hub, ins)
        assert hub._filtered_day_bars(ins).dtype is hub._all_day_bars_of(ins).dtype
        change(kept(hub, ins).dtype, a, b)
        for kind, (ask, by_numpy) in kinds.items():
            if within:
                got, want = ask(hub, ins), by_numpy(hub, ins)
                assert got.dtype.names == want.dtype.names, kind
                assert got.tolist() == want.tolist(), f"{way}: {kind} read at other offsets"
            else:
                try:
                    ask(hub, ins)
                except (ValueError, RuntimeError):
                    pass
                else:
                    raise AssertionError(f"{way}: {kind} answered")
            print("ok", kind, flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
