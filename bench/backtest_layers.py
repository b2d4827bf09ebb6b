"""Where the time of the strategy's per-stock calls goes, layer by layer.

bench_backtest.py compares each call of the crossover strategy through the
strategy API with the data source's own call. This script runs the same
back-test once, takes one trading day in the middle of it, and times every
layer between the two on that day's stocks (us per call, best of seven
interleaved repeats):

* history_bars(id, 21, "1d", "close"): the data source's own call; the data
  proxy's front (order_book_id text to instrument, then the same call); the
  API function's body alone (environment, clocks, phase and run frequency
  read, then the proxy); the phase and argument-rule wrapper over the body;
  the whole API call (with the exception classification around it);
* bar_dict[id]: the data source's get_bar; a BarObject made around a record;
  the data proxy's get_bar; the bar map's item access, first and cached;
* bar.isnan or bar.suspended: the data source's day set; the data proxy's
  is_suspended; isnan alone; both as the strategy reads them;
* the data source's window cut against the plain numpy cut of its memoised
  array and that cut's steps, on the windows without a factor step.

Each layer's cost is the difference to the line above it.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/backtest_layers.py BUNDLE
"""
import datetime
import sys
import timeit

import numpy as np

import bench_backtest as bb
from timing import interleaved_best, load_demo


def prepare(bundle):
    demo = load_demo()
    with bb.Watch(demo) as watch:
        demo.run(bundle, bb.START, bb.END, strategy=bb.STRATEGY)
    from korvat.api import core_verbs
    from korvat.environment import Environment
    from korvat.model.bar import BarMap, BarObject
    from korvat.utils import unwrapper
    from korvat.utils.datetime_func import convert_date_to_int

    # the run's environment, current again for the calls timed in it
    env = Environment._env = watch.env
    proxy, hub = env.data_proxy, env.data_source
    stocks = list(watch.context.stocks)
    calendar = proxy.get_trading_dates(bb.START, bb.END)
    day = calendar[len(calendar) // 2].date()
    close = datetime.datetime.combine(day, datetime.time(15))
    env.trading_dt = env.calendar_dt = close
    bar_map = BarMap(proxy, "1d")
    bar_map.update_dt(close)
    bars = [bar_map[s] for s in stocks]
    instruments = [proxy.instruments(s) for s in stocks]
    trading = [(s, i) for s, i, b in zip(stocks, instruments, bars)
               if not (b.isnan or b.suspended)]
    api = core_verbs.history_bars
    # the windows the plain cut reproduces: no factor step inside them
    cut = []
    key = np.uint64(convert_date_to_int(close))
    for _, instrument in trading:
        memo = hub._filtered_day_bars(instrument)
        n = int(memo["datetime"].searchsorted(key, side="right"))
        if np.array_equal(hub.history_bars(instrument, 20, "1d", "close", close,
                                           adjust_orig=close), memo[max(n - 20, 0):n]["close"]):
            cut.append((instrument, memo))
    return {
        "hub": hub, "proxy": proxy, "bar_map": bar_map, "bars": bars, "stocks": stocks,
        "instruments": instruments, "close": close, "np": np,
        "date": day.year * 10000 + day.month * 100 + day.day,
        "ids": [s for s, _ in trading], "trading": [i for _, i in trading],
        "history_bars": api, "rules": api.__wrapped__, "body": unwrapper(api),
        "BarObject": BarObject,
        "records": [(i, hub.get_bar(i, close, "1d")) for i in instruments],
        "cut": cut, "key": key,
        "convert_date_to_int": convert_date_to_int,
    }


GROUPS = {
    'history_bars(id, 21, "1d", "close")': ("ids", [
        ("data source's history_bars",
         "for i in trading: hub.history_bars(i, 21, '1d', 'close', close, skip_suspended=True,"
         " include_now=False, adjust_type='pre', adjust_orig=close)"),
        ("+ data proxy front",
         "for s in ids: proxy.history_bars(s, 21, '1d', 'close', close, skip_suspended=True,"
         " include_now=False, adjust_type='pre', adjust_orig=close)"),
        ("+ API body", "for s in ids: body(s, 21, '1d', 'close')"),
        ("+ phase and rule wrapper", "for s in ids: rules(s, 21, '1d', 'close')"),
        ("+ exception classification", "for s in ids: history_bars(s, 21, '1d', 'close')"),
    ]),
    "bar_dict[id]": ("stocks", [
        ("data source's get_bar", "for i in instruments: hub.get_bar(i, close, '1d')"),
        ("BarObject(instrument, record) alone", "for i, r in records: BarObject(i, r)"),
        ("data proxy's get_bar", "for s in stocks: proxy.get_bar(s, close, '1d')"),
        ("bar map: update_dt, then items", "bar_map.update_dt(close)\nfor s in stocks: bar_map[s]"),
        ("bar map: cached items", "for s in stocks: bar_map[s]"),
    ]),
    "bar.isnan or bar.suspended": ("stocks", [
        ("data source's is_suspended", "for s in stocks: hub.is_suspended(s, [date])"),
        ("data proxy's is_suspended", "for s in stocks: proxy.is_suspended(s, date)"),
        ("bar.isnan alone", "for b in bars: b.isnan"),
        ("bar.isnan or bar.suspended", "for b in bars: b.isnan or b.suspended"),
    ]),
    "window cut (20 closes, origin = end, no factor step)": ("cut", [
        ("data source's history_bars",
         "for i, m in cut: hub.history_bars(i, 20, '1d', 'close', close, adjust_orig=close)"),
        ("numpy: whole plain cut",
         "for i, m in cut:\n"
         "    n = m['datetime'].searchsorted(np.uint64(convert_date_to_int(close)), side='right')\n"
         "    m[n - 20 if n >= 20 else 0:n]['close']"),
        ("numpy: convert_date_to_int alone", "for i, m in cut: convert_date_to_int(close)"),
        ("numpy: m['datetime'] alone", "for i, m in cut: m['datetime']"),
        ("numpy: searchsorted of a known key",
         "for i, m in cut: m['datetime'].searchsorted(key, side='right')"),
        ("numpy: slice and field", "for i, m in cut: m[10:30]['close']"),
    ]),
}


def main():
    from korvat.const import EXECUTION_PHASE
    from korvat.execution_context import ExecutionContext

    ns = prepare(sys.argv[1])
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        for title, (over, rows) in GROUPS.items():
            timers = [timeit.Timer(statement, globals=ns) for _, statement in rows]
            best = interleaved_best(timers, 20, repeat=7, overhead=timeit.Timer("pass"))
            print("{} ({} calls per loop), us per call:".format(title, len(ns[over])))
            for (label, _), seconds in zip(rows, best):
                print("  {:<40} {:7.2f}".format(label, seconds * 1e6 / len(ns[over])))


if __name__ == "__main__":
    main()
