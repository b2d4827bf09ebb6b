"""Reading five fields of a Tick against a plain-Python class doing the same reads.

Run against the installed or staged package:
    PYTHONPATH=build/<dir>/pkg python bench/bench_tick.py
"""
import timeit

import numpy as np

from korvat.model.tick import Tick

from timing import interleaved_best

NUMBER = 200_000
REPEAT = 7
TARGET = 0.50
STMT = "t.last; t.high; t.low; t.volume; t.b1"


class PlainTick:
    """The same view written in plain Python: properties reading the record by key."""

    def __init__(self, order_book_id, tick):
        self._order_book_id = order_book_id
        self._tick = tick

    @property
    def last(self):
        return self._tick["last"]

    @property
    def high(self):
        return self._tick["high"]

    @property
    def low(self):
        return self._tick["low"]

    @property
    def volume(self):
        return self._tick["volume"]

    @property
    def b1(self):
        return self._tick["b1"]


def records():
    fields = ["open", "last", "high", "low", "prev_close", "volume", "total_turnover",
              "open_interest", "prev_settlement"]
    fields += [f"{s}{i}{v}" for s in "ab" for v in ("", "_v") for i in range(1, 6)]
    fields += ["limit_up", "limit_down"]
    dtype = np.dtype([("date", "u4"), ("time", "u4")] +
                     [(f, "i8" if f.endswith("_v") or f == "volume" else "f8") for f in fields])
    rows = np.zeros(16, dtype=dtype)
    for i, f in enumerate(fields):
        rows[f] = np.arange(16) + i + 0.5 * (dtype[f].kind == "f")
    row = rows[3]
    return {"numpy row": row, "dictionary": {f: row[f].item() for f in fields}}


def best_ns(objs):
    timers = [timeit.Timer(STMT, globals={"t": obj}) for obj in objs]
    return [t * 1e9 for t in interleaved_best(timers, NUMBER, REPEAT)]


def main():
    for kind, rec in records().items():
        fast, plain = Tick("IF1701", rec), PlainTick("IF1701", rec)
        for name in ("last", "high", "low", "volume", "b1"):   # same answers, same types
            a, b = getattr(fast, name), getattr(plain, name)
            assert type(a) is type(b) and a == b, name
        k, p = best_ns([fast, plain])
        print(f"tick five-field read ({kind}): korvat {k:.1f} ns, plain python {p:.1f} ns, "
              f"ratio {k / p:.2f} (target <= {TARGET:.2f})")


if __name__ == "__main__":
    main()
