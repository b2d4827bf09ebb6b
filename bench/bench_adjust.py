"""adjust_bars over 2,500 stock day bars with 20 ex-cum factor rows, against
the same steps written with numpy.

Run against the installed or staged package:
    python bench/bench_adjust.py
"""
import bisect
import datetime as dt
import itertools
import timeit

import numpy as np
import pandas as pd

from korvat.data.adjust import adjust_bars
from korvat.utils.datetime_func import convert_date_to_int

from timing import interleaved_best

PRICES = {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value", "unit_net_value"}
BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                ("low", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8"), ("volume", "<f8"),
                ("total_turnover", "<f8")])
FACTOR_ROW = np.dtype([("start_date", "<u8"), ("ex_cum_factor", "<f8")])


def numpy_adjust(bars, ex_factors, fields, adjust_type, adjust_orig):
    """The adjustment written with numpy and bisect, step by step."""
    if ex_factors is None or len(bars) == 0:
        return bars if fields is None else bars[fields]
    dates, factors = ex_factors["start_date"], ex_factors["ex_cum_factor"]

    def factor_for(d):
        if d < dates[0]:
            return 1
        if d > dates[-1]:
            return factors[-1]
        return factors[bisect.bisect_right(dates, d) - 1]

    base = factor_for(np.uint64(convert_date_to_int(adjust_orig))) if adjust_type == "pre" else 1.0
    if factor_for(bars["datetime"][0]) == base and factor_for(bars["datetime"][-1]) == base:
        return bars if fields is None else bars[fields]
    idx = np.searchsorted(dates, bars["datetime"], side="right") - 1
    f = np.take(factors, idx)
    f[idx == -1] = 1
    f /= base
    if isinstance(fields, str):
        if fields in PRICES:
            return bars[fields] * f
        if fields == "volume":
            return bars[fields] * (1 / f)
        return bars[fields]
    out = (bars if fields is None else bars[fields]).copy()
    for name in out.dtype.names:
        if name in PRICES:
            out[name] *= f
        elif name == "volume":
            out[name] *= 1 / f
    return out


def make_case(rng, n=2500, k=20):
    days = pd.bdate_range("2010-01-04", periods=n)
    bars = np.empty(n, dtype=BAR)
    bars["datetime"] = [int(d.strftime("%Y%m%d")) * 1000000 for d in days]
    for name in BAR.names[1:]:
        bars[name] = np.round(rng.uniform(1, 100, n), 2)
    bars.flags.writeable = False          # as the data source hands its windows out
    starts = np.sort(rng.choice(bars["datetime"][1:], size=k - 1, replace=False))
    rows = np.empty(k, dtype=FACTOR_ROW)
    rows["start_date"] = np.concatenate([[np.uint64(20000104000000)], starts])
    rows["ex_cum_factor"] = np.cumprod(rng.uniform(1.0, 1.3, k))
    return bars, rows


SERIES = 8


def main():
    rng = np.random.default_rng(20240611)
    cases = [make_case(rng) for _ in range(SERIES)]
    origin = dt.datetime(2020, 6, 1, 15, 0)
    for fields in (None, "close", ["close", "volume"]):
        for bars, rows in cases:
            a = adjust_bars(bars, rows, fields, "pre", origin)
            b = numpy_adjust(bars, rows, fields, "pre", origin)
            names = a.dtype.names or [None]
            assert all((a if n is None else a[n]).tobytes() == (b if n is None else b[n]).tobytes()
                       for n in names)
        nxt_a = itertools.cycle(cases).__next__
        nxt_b = itertools.cycle(cases).__next__
        ours, plain = interleaved_best(
            [timeit.Timer(lambda: adjust_bars(*nxt_a(), fields, "pre", origin)),
             timeit.Timer(lambda: numpy_adjust(*nxt_b(), fields, "pre", origin))], number=400)
        goal = " (target <= 0.30)" if fields is None else ""
        print(f"adjust_bars, 2500 bars, 20 factors, fields={fields!r}: korvat {ours * 1e6:.1f} us, "
              f"numpy {plain * 1e6:.1f} us, ratio {ours / plain:.3f}{goal}")


if __name__ == "__main__":
    main()
