"""A back-test end to end: the moving-average crossover of
crossover_strategy.py over 300 stocks and three years of the large generated
bundle, run by examples/demo.py's run() (opening the bundle included).

Prints the stock-days per second, and where the time of one stock-day goes:
the strategy's calls (`bar_dict[id]`, `bar.isnan or bar.suspended`,
`history_bars(id, 21, "1d", "close")`, `order_to`), the rest of handle_bar
(the strategy's own arithmetic) and everything outside it (opening the
bundle, the driver, the account, the broker, the settlement). The calls are timed again
after the run on a sample of its days, through the strategy API and as the
data source's own call, and their ratios are printed; so is the data
source's window cut against the plain numpy cut of its memoised array.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_backtest.py [BUNDLE]

BUNDLE is a large bundle written by scripts/make_bundle.py (--size large);
without it one is written into a temporary directory first.
"""
import datetime
import pathlib
import subprocess
import sys
import tempfile
import time
import timeit

import numpy as np

from timing import interleaved_best, load_demo

from korvat.environment import Environment

ROOT = pathlib.Path(__file__).resolve().parent.parent
STRATEGY = pathlib.Path(__file__).resolve().with_name("crossover_strategy.py")
START, END = datetime.date(2014, 1, 1), datetime.date(2016, 12, 30)
RUNS = 2
SAMPLE_DAYS = 12
GOAL_RATE = 40_000
GOALS = {"bar_dict[id]": 1.5, "bar.isnan or bar.suspended": 2.0, "history_bars": 1.5}
WINDOW_GOAL = 0.3


class Watch:
    """Times handle_bar through the driver's call of the strategy's
    functions and keeps the strategy's context. With `calls`, also times the
    strategy's calls inside the run: bar_dict is handed over behind a proxy
    that times item access and gives bars behind a proxy that times `isnan`,
    `suspended` and `close`, and the strategy's history_bars and order_to are
    timed; the proxies' own cost, measured on empty calls, is taken off.
    Keeps the run's environment, which the driver lets go when the run
    ends, for the calls timed after it."""

    def __init__(self, demo, calls=False):
        self.demo = demo
        self.call = demo._call_strategy
        self.timed_calls = calls
        self.handle_bar = 0.0
        self.times = {name: [0.0, 0] for name in CALLS}
        self.context = None
        self.env = None

    def __enter__(self):
        self.demo._call_strategy = self._call
        return self

    def __exit__(self, *exc):
        self.demo._call_strategy = self.call

    def _call(self, function, *args):
        if function.__name__ != "handle_bar":
            return self.call(function, *args)
        self.context = args[0]
        self.env = Environment.get_instance()
        if self.timed_calls:
            scope = function.__globals__
            for name in ("history_bars", "order_to"):
                if not hasattr(scope[name], "_watched"):
                    scope[name] = self._timed(scope[name], self.times[TIMED_AS[name]])
            args = (args[0], TimedMap(args[1], self.times))
        start = time.perf_counter()
        try:
            return self.call(function, *args)
        finally:
            self.handle_bar += time.perf_counter() - start

    @staticmethod
    def _timed(function, acc):
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                acc[0] += time.perf_counter() - start
                acc[1] += 1
        timed._watched = True
        return timed

    def corrected(self):
        """{call: (seconds, count)}, each less the proxies' own cost, and
        the seconds of handle_bar outside those calls, less the proxies'."""
        inner, outside, call = proxy_overhead()
        shares = {name: (t - n * inner[name], n) for name, (t, n) in self.times.items()}
        rest = self.handle_bar - sum(t for t, _ in self.times.values()) \
            - self.times["bar_dict[id]"][1] * outside \
            - (self.times["history_bars"][1] + self.times["order_to"][1]) * call
        return shares, rest


CALLS = ("bar_dict[id]", "bar.isnan or bar.suspended", "history_bars", "order_to")
TIMED_AS = {"history_bars": "history_bars", "order_to": "order_to"}


class TimedMap:
    def __init__(self, bar_map, times):
        self._map, self._times = bar_map, times

    def __getitem__(self, key):
        acc = self._times["bar_dict[id]"]
        start = time.perf_counter()
        try:
            bar = self._map[key]
        finally:
            acc[0] += time.perf_counter() - start
            acc[1] += 1
        return TimedBar(bar, self._times["bar.isnan or bar.suspended"])


class TimedBar:
    def __init__(self, bar, acc):
        self._bar, self._acc = bar, acc

    @property
    def isnan(self):
        acc = self._acc
        start = time.perf_counter()
        try:
            return self._bar.isnan
        finally:
            acc[0] += time.perf_counter() - start
            acc[1] += 1

    @property
    def suspended(self):
        acc = self._acc
        start = time.perf_counter()
        try:
            return self._bar.suspended
        finally:
            acc[0] += time.perf_counter() - start

    @property
    def close(self):
        return self._bar.close


class _Empty:
    isnan = suspended = False
    close = 1.0

    def __getitem__(self, key):
        return self


def proxy_overhead(number=200_000):
    """The proxies' own cost with nothing behind them, in seconds: per
    timed call of each kind, inside the timed interval ({call: seconds}),
    and per stock-day outside the timed intervals (the proxies made and
    called, the close read through them)."""
    times = {name: [0.0, 0] for name in CALLS}
    bars, empty = TimedMap(_Empty(), times), _Empty()
    plain = _Empty()
    start = time.perf_counter()
    for _ in range(number):
        bar = plain["x"]
        bar.isnan or bar.suspended
        bar.close
    bare = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(number):
        bar = bars["x"]
        bar.isnan or bar.suspended
        bar.close
    wrapped = time.perf_counter() - start
    inner = {name: t / number for name, (t, n) in times.items()}
    outside = (wrapped - bare) / number - sum(inner.values())
    timed = Watch._timed(lambda *a: None, times["history_bars"])
    start = time.perf_counter()
    for _ in range(number):
        timed("x", 21, "1d", "close")
    call = (time.perf_counter() - start) / number
    inner["history_bars"] = inner["order_to"] = times["history_bars"][0] / number
    return inner, outside, call - inner["history_bars"]


def backtest(demo, bundle):
    """The best of RUNS runs: (seconds, watch, result)."""
    best = None
    for _ in range(RUNS):
        with Watch(demo) as watch:
            start = time.perf_counter()
            result = demo.run(bundle, START, END, strategy=STRATEGY)
            seconds = time.perf_counter() - start
        if best is None or seconds < best[0]:
            best = (seconds, watch, result)
    return best


def calls_in_run(demo, bundle):
    """One more run with the strategy's calls timed: (watch, result)."""
    with Watch(demo, calls=True) as watch:
        result = demo.run(bundle, START, END, strategy=STRATEGY)
    return watch, result


def per_call_us(statements, namespace, number):
    timers = [timeit.Timer(s, globals=namespace) for s in statements]
    return [t * 1e6 for t in interleaved_best(timers, number, repeat=5,
                                               overhead=timeit.Timer("pass"))]


def sampled_calls(env, stocks, days):
    """Per call (us), through the API and as the data source's own call, on
    the sample days of the run: {call: (api, own)}."""
    from korvat.api.core_verbs import history_bars
    from korvat.const import EXECUTION_PHASE
    from korvat.execution_context import ExecutionContext
    from korvat.model.bar import BarMap

    proxy, hub = env.data_proxy, env.data_source
    instruments = [proxy.instruments(s) for s in stocks]
    totals = {name: [0.0, 0.0] for name in GOALS}
    saved = env.trading_dt, env.calendar_dt
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        for day in days:
            close = datetime.datetime.combine(day, datetime.time(15))
            env.trading_dt = env.calendar_dt = close
            date = day.year * 10000 + day.month * 100 + day.day
            bar_map = BarMap(proxy, "1d")
            bar_map.update_dt(close)
            bars = [bar_map[s] for s in stocks]
            trading = [(s, i) for s, i, b in zip(stocks, instruments, bars)
                       if not (b.isnan or b.suspended)]
            ns = {"bar_map": bar_map, "stocks": stocks, "instruments": instruments, "hub": hub,
                  "bars": bars, "close": close, "date": date, "history_bars": history_bars,
                  "ids": [s for s, _ in trading], "trading": [i for _, i in trading]}
            assert all(np.array_equal(history_bars(s, 21, "1d", "close"),
                                      hub.history_bars(i, 21, "1d", "close", close,
                                                       adjust_orig=close))
                       for s, i in trading)
            api, own = per_call_us([
                "bar_map.update_dt(close)\nfor s in stocks: bar_map[s]",
                "for i in instruments: hub.get_bar(i, close, '1d')"], ns, 5)
            totals["bar_dict[id]"][0] += api / len(stocks)
            totals["bar_dict[id]"][1] += own / len(stocks)
            api, own = per_call_us([
                "for b in bars: b.isnan or b.suspended",
                "for s in stocks: hub.is_suspended(s, [date])"], ns, 5)
            totals["bar.isnan or bar.suspended"][0] += api / len(stocks)
            totals["bar.isnan or bar.suspended"][1] += own / len(stocks)
            api, own = per_call_us([
                "for s in ids: history_bars(s, 21, '1d', 'close')",
                "for i in trading: hub.history_bars(i, 21, '1d', 'close', close,"
                " skip_suspended=True, include_now=False, adjust_type='pre', adjust_orig=close)"],
                ns, 5)
            totals["history_bars"][0] += api / len(trading)
            totals["history_bars"][1] += own / len(trading)
    env.trading_dt, env.calendar_dt = saved
    return {name: (api / len(days), own / len(days)) for name, (api, own) in totals.items()}


def window_cut(env, stocks, days):
    """The data source's window cut ("pre" with an origin, windows without a
    factor step) against the plain numpy cut of the memoised array, per call
    (us). The plain cut does what the data source does with the end of the
    window: turns it into a bar time with the host's convert_date_to_int and
    numpy's uint64, finds it in the datetime column, slices and takes the
    field."""
    from korvat.utils.datetime_func import convert_date_to_int

    hub = env.data_source
    cases = []
    for day in days:
        close = datetime.datetime.combine(day, datetime.time(15))
        key = np.uint64((day.year * 10000 + day.month * 100 + day.day) * 1000000)
        for s in stocks:
            instrument = env.data_proxy.instruments(s)
            memo = hub._filtered_day_bars(instrument)
            i = int(memo["datetime"].searchsorted(key, side="right"))
            plain = memo[max(i - 20, 0):i]["close"]
            if np.array_equal(hub.history_bars(instrument, 20, "1d", "close", close,
                                               adjust_orig=close), plain):
                cases.append((instrument, close, memo))
    ns = {"hub": hub, "cases": cases, "np": np, "convert_date_to_int": convert_date_to_int}
    ours, plain = per_call_us([
        "for i, dt, memo in cases: hub.history_bars(i, 20, '1d', 'close', dt, adjust_orig=dt)",
        "for i, dt, memo in cases:\n"
        "    n = memo['datetime'].searchsorted(np.uint64(convert_date_to_int(dt)), side='right')\n"
        "    memo[n - 20 if n >= 20 else 0:n]['close']"], ns, 3)
    return ours / len(cases), plain / len(cases), len(cases)


def main():
    if len(sys.argv) > 1:
        report(sys.argv[1])
        return
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, str(ROOT / "scripts" / "make_bundle.py"), tmp,
                        "--size", "large"], check=True, stdout=subprocess.DEVNULL)
        report(tmp)


def report(bundle):
    demo = load_demo()
    seconds, watch, result = backtest(demo, bundle)
    stocks = list(watch.context.stocks)
    stock_days = result.days * len(stocks)
    filled = sum(o.status.name == "FILLED" for o in result.orders)
    print("back-test of {} stocks from {} to {} ({} days, {} orders, {} filled): {:,} "
          "stock-days in {:.2f} s, bundle opening included".format(
              len(stocks), result.start_date, result.end_date, result.days, len(result.orders),
              filled, stock_days, seconds))
    print("  {:,.0f} stock-days per second (goal {:,} or more); final value {:,.2f}".format(
        stock_days / seconds, GOAL_RATE, result.portfolio_value))

    timed, timed_result = calls_in_run(demo, bundle)
    assert len(timed_result.orders) == len(result.orders)
    # the run's environment, current again for the calls timed in it
    env = Environment._env = timed.env
    calendar = env.data_proxy.get_trading_dates(START, END)
    step = max(1, len(calendar) // SAMPLE_DAYS)
    days = [d.date() for d in calendar[step // 2::step]][:SAMPLE_DAYS]
    replayed = sampled_calls(env, stocks, days)

    us = 1e6 / stock_days
    total = seconds * us
    # handle_bar's time in the clean run, split in the proportions of the
    # run with its calls timed (timing them slows each a little)
    shares, rest = timed.corrected()
    scale = watch.handle_bar / (sum(t for t, _ in shares.values()) + rest)
    print("  where one stock-day's {:.1f} us go (handle_bar split as in one more run with its "
          "calls timed; the API and the data source's calls timed again on {} days of the "
          "run):".format(total, len(days)))
    print("    {:<40} {:>8} {:>13} {:>15} {:>14}".format(
        "what", "us/day", "API us/call", "source us/call", "ratio (goal)"))
    for name in CALLS:
        seconds_in_run, count = shares[name]
        share = seconds_in_run * scale * us
        label = name if name != "history_bars" else 'history_bars(id, 21, "1d", "close")'
        if name in replayed:
            api, own = replayed[name]
            print("    {:<40} {:8.2f} {:13.2f} {:15.2f} {:>14}".format(
                label, share, api, own, "{:.2f} ({})".format(api / own, GOALS[name])))
        else:
            print("    {:<40} {:8.2f} {:>13}".format(
                "{} ({} calls)".format(label, count), share,
                "{:.1f}".format(seconds_in_run * scale * 1e6 / max(count, 1))))
    print("    {:<40} {:8.2f}".format("the rest of handle_bar", rest * scale * us))
    print("    {:<40} {:8.2f}".format("everything outside handle_bar",
                                      total - watch.handle_bar * us))

    ours, plain, count = window_cut(env, stocks[:50], days[:4])
    print("  the data source's window cut (history_bars(stock, 20, '1d', 'close', dt, "
          "adjust_orig=dt), {} windows without a factor step): korvat {:.2f} us, numpy cut "
          "{:.2f} us, ratio {:.2f} (goal {} or less)".format(count, ours, plain, ours / plain,
                                                            WINDOW_GOAL))


if __name__ == "__main__":
    main()
