"""One instrument's 2,500 stored stock rows converted into day-bar records by
CandleVault.get_bars, against the same work written with numpy.

Two runs:
  * conversion: the stored columns are already in memory (the store's table
    library is replaced by one that hands out numpy columns), so both sides
    time only the work of turning stored rows into records (target <= 0.5);
  * from disk: both sides read the columns from a bcolz table first; the
    table library's decompression is the same on both sides (no target).

Run against the installed or staged package:
    python bench/bench_candle_vault.py
"""
import itertools
import tempfile
import timeit
import types

import bcolz
import numpy as np

from korvat.data import candle_vault
from korvat.data.candle_vault import CandleVault
from korvat.data.converter import StockBarConverter

from timing import interleaved_best

DAYS = 2500
INSTRUMENTS = 8
PRICES = ["open", "close", "high", "low", "limit_up", "limit_down"]


def stored_columns(rng):
    n = DAYS * INSTRUMENTS
    base = rng.integers(20000, 900000, n)
    days = np.datetime64("2010-01-04") + np.arange(DAYS)          # real days, as YYYYMMDD
    codes = np.char.replace(days.astype(str), "-", "").astype(np.uint32)
    columns = {"date": np.tile(codes, INSTRUMENTS)}
    for name in PRICES:
        columns[name] = (base + rng.integers(-5000, 5000, n)).astype(np.uint32)
    columns["volume"] = rng.integers(0, 10**9, n).astype(np.float64)
    columns["total_turnover"] = rng.integers(0, 10**12, n).astype(np.float64)
    return columns


LINE_MAP = {f"{i:06d}.XSHE": [i * DAYS, (i + 1) * DAYS] for i in range(INSTRUMENTS)}


class MemoryTable:
    """The stored columns in memory, read as a bcolz table is read."""

    def __init__(self, columns):
        self.names = list(columns)
        self.cols = dict(columns)
        self.attrs = {"line_map": LINE_MAP}

    def __len__(self):
        return len(self.cols["date"])


def numpy_get_bars(table, rules, s, e):
    """The store's work written with numpy: every column but the date,
    converted by the rules, under the bar time."""
    fields = table.names[1:]
    dtype = [("datetime", np.uint64)]
    dtype += [(f, rules[f].dtype if f in rules else table.cols[f].dtype) for f in fields]
    out = np.empty(e - s, dtype=dtype)
    for f in fields:
        col = table.cols[f][s:e]
        rule = rules.get(f)
        if rule is None:
            out[f] = col
        else:
            product = col * rule.multiplier
            out[f] = np.round(product, rule.round) if rule.round else product
    out["datetime"] = table.cols["date"][s:e]
    out["datetime"] *= 1000000
    return out


def compare(store, table, label, target, number):
    rules = StockBarConverter._rules
    ids = list(LINE_MAP)
    for oid in ids:
        s, e = LINE_MAP[oid]
        a, b = store.get_bars(oid), numpy_get_bars(table, rules, s, e)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()
    nxt_a = itertools.cycle(ids).__next__
    nxt_b = itertools.cycle([tuple(LINE_MAP[i]) for i in ids]).__next__
    ours, plain = interleaved_best(
        [timeit.Timer(lambda: store.get_bars(nxt_a())),
         timeit.Timer(lambda: numpy_get_bars(table, rules, *nxt_b()))], number=number)
    goal = f" (target <= {target:.2f})" if target else ""
    print(f"get_bars, {DAYS} stored rows, {label}: korvat {ours * 1e6:.1f} us, "
          f"numpy {plain * 1e6:.1f} us, ratio {ours / plain:.3f}{goal}")


def main():
    columns = stored_columns(np.random.default_rng(20240612))

    memory = MemoryTable(columns)
    real_bcolz = candle_vault.bcolz
    candle_vault.bcolz = types.SimpleNamespace(open=lambda path, mode: memory)
    try:
        store = CandleVault("in-memory", StockBarConverter)
    finally:
        candle_vault.bcolz = real_bcolz
    compare(store, memory, "conversion of stored columns", 0.5, 400)

    with tempfile.TemporaryDirectory() as root:
        path = f"{root}/stocks.bcolz"
        table = bcolz.ctable(columns=list(columns.values()), names=list(columns), rootdir=path,
                             mode="w", chunklen=4096)
        table.attrs["line_map"] = LINE_MAP
        table.flush()
        store = CandleVault(path, StockBarConverter)
        compare(store, bcolz.open(path, "r"), "read from a bcolz table", None, 50)


if __name__ == "__main__":
    main()
