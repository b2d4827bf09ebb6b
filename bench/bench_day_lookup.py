"""DayLookup.contains over 250 dates against a plain-Python day set doing the
same work: the instrument's memoised set of days, each date turned into its
day (YYYYMMDD integers, date-times YYYYMMDDHHMMSS, dates) and looked up in it.

Run against the installed or staged package:
    PYTHONPATH=build/<dir>/pkg python bench/bench_day_lookup.py
"""
import datetime
import functools
import importlib.util
import os
import pathlib
import tempfile
import timeit

import bcolz
import numpy as np

from korvat.data.day_lookup import DayLookup

from timing import interleaved_best

NUMBER = 2_000
REPEAT = 7
TARGET = 0.50
DATES = 250
ORDER_BOOK_ID = "000002.XSHE"   # the long suspension of the small bundle


class PlainDayLookup:
    """The same store in plain Python."""

    def __init__(self, f):
        table = bcolz.open(f, "r")
        self._index = table.attrs["line_map"]
        self._dates = table[:]

    @functools.lru_cache(None)
    def _get_set(self, s, e):
        return set(self._dates[s:e].tolist())

    def contains(self, order_book_id, dates):
        try:
            s, e = self._index[order_book_id]
        except KeyError:
            return [False] * len(dates)

        def day(d):
            if isinstance(d, (int, np.integer)):
                if d > 10 ** 16:
                    return int(d // 1000000000)
                return int(d // 1000000) if d > 100000000 else int(d)
            return d.year * 10000 + d.month * 100 + d.day

        days = self._get_set(s, e)
        return [day(d) in days for d in dates]


def write_bundle(directory):
    path = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "make_bundle.py"
    found = importlib.util.spec_from_file_location("make_bundle", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.make_bundle(directory)


def inputs(calendar):
    days = calendar[-DATES:].tolist()
    as_dates = [datetime.date(d // 10000, d // 100 % 100, d % 100) for d in days]
    return {
        "YYYYMMDD integers": days,
        "YYYYMMDDHHMMSS integers": [d * 1000000 for d in days],
        "dates": as_dates,
        "date-times": [datetime.datetime(d.year, d.month, d.day, 15) for d in as_dates],
    }


def main():
    with tempfile.TemporaryDirectory() as directory:
        bundle = write_bundle(directory)
        table = os.path.join(bundle, "suspended_days.bcolz")
        fast, plain = DayLookup(table), PlainDayLookup(table)
        calendar = bcolz.open(os.path.join(bundle, "trading_dates.bcolz"), "r")[:]
        for kind, dates in inputs(calendar).items():
            answer = fast.contains(ORDER_BOOK_ID, dates)
            assert answer == plain.contains(ORDER_BOOK_ID, dates) and any(answer), kind
            timers = [timeit.Timer("s.contains(i, d)",
                                   globals={"s": store, "i": ORDER_BOOK_ID, "d": dates})
                      for store in (fast, plain)]
            k, p = (t * 1e6 for t in interleaved_best(timers, NUMBER, REPEAT))
            print(f"DayLookup.contains, {DATES} {kind}: korvat {k:.2f} us, plain python "
                  f"{p:.2f} us, ratio {k / p:.2f} (target <= {TARGET:.2f})")
        # For reference: the membership tests alone, on days converted beforehand.
        days = inputs(calendar)["YYYYMMDD integers"]
        day_set = fast.get_days(ORDER_BOOK_ID)
        bare = timeit.Timer("[d in s for d in days]", globals={"s": day_set, "days": days})
        (b,) = (t * 1e6 for t in interleaved_best([bare], NUMBER, REPEAT))
        print(f"(reference: {DATES} bare set look-ups of days converted beforehand: {b:.2f} us)")


if __name__ == "__main__":
    main()
