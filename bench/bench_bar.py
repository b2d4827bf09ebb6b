"""Bar field reads: korvat's BarObject against a plain-Python class doing the
same read (``self._data['close']``) on the same numpy day-bar row."""
import timeit

import numpy as np

from korvat.model.bar import BarObject

from timing import interleaved_best

DAY_BAR = np.dtype([
    ("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
    ("low", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
    ("limit_up", "<f8"), ("limit_down", "<f8"),
])


class Instrument:
    order_book_id = "000001.XSHE"
    symbol = "PINGAN"
    type = "CS"


class PlainBar:
    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = data
        self._instrument = instrument

    @property
    def close(self):
        return self._data["close"]


def best_ns(stmts, namespace, number=200_000):
    timers = [timeit.Timer(stmt, globals=namespace) for stmt in stmts]
    return [t * 1e9 for t in interleaved_best(timers, number, overhead=timeit.Timer("pass"))]


def main():
    bars = np.zeros(250, dtype=DAY_BAR)
    bars["close"] = np.linspace(10.0, 12.0, 250)
    bars["datetime"] = 20170103000000
    row = bars[100]
    inst = Instrument()
    ns = {"fast": BarObject(inst, row), "plain": PlainBar(inst, row)}
    assert type(ns["fast"].close) is type(ns["plain"].close)
    assert ns["fast"].close == ns["plain"].close

    ours, theirs = best_ns(["fast.close", "plain.close"], ns)
    print("bar close read: korvat {:.1f} ns, plain python {:.1f} ns, ratio {:.2f} (target <= 0.30)"
          .format(ours, theirs, ours / theirs))


if __name__ == "__main__":
    main()
