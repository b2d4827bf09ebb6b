"""The default data source over a generated bundle: korvat's FeedHub and
ContractQueries against plain Python/numpy formulations of the same work.

Timed with targets: a 20-bar close history of a memoised stock, the bar of
one day, and the first load of one stock's history (read, convert, memoise).
Reported without targets: building the data source over the large bundle
(about 4,000 instruments), the look-up of one instrument and the listing of
the stocks on a day over those instruments, and the memory held once every
stock's history is memoised.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_feed_hub.py
"""
import bisect
import datetime as dt
import functools
import gc
import os
import pathlib
import subprocess
import sys
import tempfile
import timeit

import bcolz
import numpy as np
import psutil
import six

from korvat.data.contract_queries import ContractQueries
from korvat.data.feed_hub import FeedHub
from korvat.utils.compat_tools import clear_all_cached_functions
from korvat.utils.datetime_func import convert_date_to_int

from timing import interleaved_best

ROOT = pathlib.Path(__file__).resolve().parent.parent
STOCKS = 300


# ------------------------------------------------------ plain formulations

# The stock converter's rules: (multiplier, decimals); volume unscaled.
STOCK_RULES = {name: (0.0001, 2) for name in
               ("open", "close", "high", "low", "limit_up", "limit_down")}
STOCK_RULES["volume"] = (1, 0)
PRICE_FIELDS = {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value",
                "unit_net_value"}
FIELDS_REQUIRE_ADJUSTMENT = PRICE_FIELDS | {"volume"}


def convert(name, data):
    rule = STOCK_RULES.get(name)
    if rule is None:
        return data
    out = data * rule[0]
    return np.round(out, rule[1]) if rule[1] else out


def factor_for_date(dates, factors, d):
    if d < dates[0]:
        return 1
    if d > dates[-1]:
        return factors[-1]
    return factors[bisect.bisect_right(dates, d) - 1]


def adjust_bars(bars, ex_factors, fields, adjust_type, adjust_orig):
    if ex_factors is None or len(bars) == 0:
        return bars if fields is None else bars[fields]
    dates = ex_factors["start_date"]
    factors = ex_factors["ex_cum_factor"]
    if adjust_type == "pre":
        base = factor_for_date(dates, factors, np.uint64(convert_date_to_int(adjust_orig)))
    else:
        base = 1.0
    if (factor_for_date(dates, factors, bars["datetime"][0]) == base
            and factor_for_date(dates, factors, bars["datetime"][-1]) == base):
        return bars if fields is None else bars[fields]
    idx = dates.searchsorted(bars["datetime"], side="right") - 1
    bar_factors = factors.take(idx)
    bar_factors[idx == -1] = 1
    bar_factors /= base
    if isinstance(fields, str):
        if fields in PRICE_FIELDS:
            return bars[fields] * bar_factors
        if fields == "volume":
            return bars[fields] * (1 / bar_factors)
        return bars[fields]
    result = np.copy(bars if fields is None else bars[fields])
    for f in result.dtype.names:
        if f in PRICE_FIELDS:
            result[f] *= bar_factors
        elif f == "volume":
            result[f] *= 1 / bar_factors
    return result


class PlainHub:
    """The stock side of the data source, written in Python over numpy."""

    def __init__(self, path):
        self._stocks = bcolz.open(os.path.join(path, "stocks.bcolz"), "r")
        self._line_map = self._stocks.attrs["line_map"]
        factors = bcolz.open(os.path.join(path, "ex_cum_factor.bcolz"), "r")
        self._factor_map = factors.attrs["line_map"]
        self._factors = factors[:]

    @functools.lru_cache(None)
    def _all_day_bars_of(self, instrument):
        try:
            s, e = self._line_map[instrument.order_book_id]
        except KeyError:
            return None
        fields = self._stocks.names[1:]
        dtype = np.dtype([("datetime", np.uint64)] + [
            (f, np.float64 if f in STOCK_RULES else self._stocks.cols[f].dtype) for f in fields])
        bars = np.empty(e - s, dtype=dtype)
        for f in fields:
            bars[f] = convert(f, self._stocks.cols[f][s:e])
        bars["datetime"][:] = self._stocks.cols["date"][s:e]
        bars["datetime"] *= 1000000
        return bars

    @functools.lru_cache(None)
    def _filtered_day_bars(self, instrument):
        bars = self._all_day_bars_of(instrument)
        if bars is None:
            return None
        return bars[bars["volume"] > 0]

    @staticmethod
    def _are_fields_valid(fields, valid_fields):
        if fields is None:
            return True
        if isinstance(fields, six.string_types):
            return fields in valid_fields
        for field in fields:
            if field not in valid_fields:
                return False
        return True

    def get_ex_cum_factor(self, order_book_id):
        try:
            s, e = self._factor_map[order_book_id]
        except KeyError:
            return None
        return self._factors[s:e]

    def get_bar(self, instrument, dt, frequency):
        if frequency != "1d":
            raise NotImplementedError
        bars = self._all_day_bars_of(instrument)
        if bars is None:
            return None
        dt = np.uint64(convert_date_to_int(dt))
        pos = bars["datetime"].searchsorted(dt)
        if pos >= len(bars) or bars["datetime"][pos] != dt:
            return None
        return bars[pos]

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        if frequency != "1d":
            raise NotImplementedError
        if skip_suspended and instrument.type == "CS":
            bars = self._filtered_day_bars(instrument)
        else:
            bars = self._all_day_bars_of(instrument)
        if bars is None:
            return None
        if not self._are_fields_valid(fields, bars.dtype.names):
            return None
        dt = np.uint64(convert_date_to_int(dt))
        i = bars["datetime"].searchsorted(dt, side="right")
        left = i - bar_count if i >= bar_count else 0
        bars = bars[left:i]
        if adjust_type == "none" or instrument.type in {"Future", "INDX"}:
            return bars if fields is None else bars[fields]
        if isinstance(fields, str) and fields not in FIELDS_REQUIRE_ADJUSTMENT:
            return bars[fields]
        return adjust_bars(bars, self.get_ex_cum_factor(instrument.order_book_id), fields,
                           adjust_type, adjust_orig)


class PlainQueries:
    """The instrument look-up and listing, written in Python."""

    def __init__(self, instruments):
        self._instruments = {i.order_book_id: i for i in instruments}
        self._sym_id_map = {i.symbol: oid for oid, i in self._instruments.items()
                            if not oid.endswith("INDX")}

    def _instrument(self, sym_or_id):
        try:
            return self._instruments[sym_or_id]
        except KeyError:
            try:
                return self._instruments[self._sym_id_map[sym_or_id]]
            except KeyError:
                return None

    def instruments(self, sym_or_ids):
        if isinstance(sym_or_ids, str):
            return self._instrument(sym_or_ids)
        return [i for i in map(self._instrument, sym_or_ids) if i is not None]

    def all_instruments(self, types, dt=None):
        return [i for i in self._instruments.values()
                if (dt is None or i.listed_date.date() <= dt.date() <= i.de_listed_date.date())
                and (types is None or i.type in types)]


# --------------------------------------------------------------- running

def best_us(stmts, namespace, number, setup="pass"):
    timers = [timeit.Timer(stmt, setup=setup, globals=namespace) for stmt in stmts]
    return [t * 1e6 for t in interleaved_best(timers, number, overhead=timeit.Timer("pass"))]


def report(what, ours, theirs, target=None):
    line = "{}: korvat {:.2f} us, plain {:.2f} us, ratio {:.2f}".format(
        what, ours, theirs, ours / theirs)
    print(line + (" (target <= {:.2f})".format(target) if target else ""))


def make_bundle(path):
    # in a process of its own, so the memory it used is not counted here
    subprocess.run([sys.executable, str(ROOT / "scripts" / "make_bundle.py"), path,
                    "--size", "large"], check=True, stdout=subprocess.DEVNULL)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        make_bundle(tmp)
        run(tmp)


def run(path):
    build = timeit.Timer(lambda: FeedHub(path))
    seconds = min(build.repeat(3, 1))
    hub = FeedHub(path)
    plain = PlainHub(path)
    everything = hub.get_all_instruments()
    print("FeedHub construction over {} instruments: {:.1f} ms".format(
        len(everything), seconds * 1e3))

    # memory first, while nothing else has been read
    gc.collect()
    process = psutil.Process()
    before = process.memory_info().rss
    all_stocks = [i for i in everything if i.type == "CS"]
    held = 0
    for s in all_stocks:
        bars = hub._all_day_bars_of(s)
        held += 0 if bars is None else bars.nbytes
    gc.collect()
    after = process.memory_info().rss
    print("memory held with every stock's history memoised ({} stocks): {:.1f} MiB of arrays, "
          "{:.1f} MiB more resident".format(len(all_stocks), held / 2**20,
                                            (after - before) / 2**20))
    clear_all_cached_functions()

    # stocks with the whole history (listed before the bundle's first day)
    first_day = dt.datetime.combine(hub.available_data_range("1d")[0], dt.time())
    stocks = [i for i in everything if i.type == "CS" and i.listed_date <= first_day
              and i.de_listed_date.year > 2900][:STOCKS]
    day = dt.datetime.combine(hub.available_data_range("1d")[1], dt.time()) - dt.timedelta(days=30)
    lengths = [len(hub._all_day_bars_of(s)) for s in stocks]
    print("{} stocks of {} to {} days".format(len(stocks), min(lengths), max(lengths)))

    ns = {"hub": hub, "plain": plain, "stocks": stocks, "day": day, "s": stocks[7]}
    for s in stocks:   # memoise both sides
        assert np.array_equal(hub.history_bars(s, 20, "1d", "close", day, adjust_orig=day),
                              plain.history_bars(s, 20, "1d", "close", day, adjust_orig=day))
        assert hub.get_bar(s, day, "1d") == plain.get_bar(s, day, "1d")

    ours, theirs = best_us([
        "for s in stocks: hub.history_bars(s, 20, '1d', 'close', day, adjust_orig=day)",
        "for s in stocks: plain.history_bars(s, 20, '1d', 'close', day, adjust_orig=day)",
    ], ns, number=20)
    report("history_bars(20, '1d', 'close') of a memoised stock", ours / len(stocks),
           theirs / len(stocks), 0.3)

    ours, theirs = best_us([
        "for s in stocks: hub.get_bar(s, day, '1d')",
        "for s in stocks: plain.get_bar(s, day, '1d')",
    ], ns, number=50)
    report("get_bar of a memoised stock", ours / len(stocks), theirs / len(stocks), 0.3)

    clear_all_cached_functions()
    PlainHub._all_day_bars_of.cache_clear()
    ours, theirs = best_us([
        "FeedHub._all_day_bars_of.cache_clear(); hub.get_bar(s, day, '1d')",
        "PlainHub._all_day_bars_of.cache_clear(); plain.get_bar(s, day, '1d')",
    ], dict(ns, FeedHub=FeedHub, PlainHub=PlainHub), number=50)
    report("first load of one stock's history (read, convert, memoise)", ours, theirs, 0.7)

    queries, plain_queries = ContractQueries(everything), PlainQueries(everything)
    ids = [i.order_book_id for i in everything]
    ns = {"q": queries, "p": plain_queries, "ids": ids, "day": day}
    ours, theirs = best_us(["for i in ids: q.instruments(i)", "for i in ids: p.instruments(i)"],
                           ns, number=20)
    report("instruments(id) over {} instruments".format(len(ids)), ours / len(ids),
           theirs / len(ids))
    assert queries.all_instruments("CS", day) == plain_queries.all_instruments("CS", day)
    ours, theirs = best_us(["q.all_instruments('CS', day)", "p.all_instruments('CS', day)"],
                           ns, number=20)
    report("all_instruments('CS', dt) over {} instruments".format(len(ids)), ours, theirs)



if __name__ == "__main__":
    main()
