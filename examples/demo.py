"""The driver of a back-test: it runs a strategy file over a data bundle and
reports what the strategy did.

`scripts/run` starts it from the command line (`scripts/run --help` lists
the options). From Python, with this folder on the module path
(`PYTHONPATH=examples`), a script can drive as many runs as it likes:

    import demo
    result = demo.run("build/bundle-large", strategy="my_strategy.py",
                      cash=500_000, out="build/my-run")
    print(demo.summary(result))

This is the host side of a run: it builds the environment with its
configuration, installs the data side over the bundle, the stock account
and position models, the broker, the portfolio, the universe and the bar
map (backtest_models.py), loads the strategy into the strategy API's scope,
and drives the trading days of the bundle's calendar through the event bus,
each inside its execution phase.

What the strategy gets from the bundle passes through the bar map and the
strategy API, which make errors of their own of a failed read, and the
strategy may catch those and go on (a common `try: bar_dict[id] except
KeyError: continue` skips a stock whose bars cannot be read). So the driver
watches the data source's reads itself (_ReadWatch): a run during which
the data source met damage in the bundle, or an interrupt, fails as such
once the event it happened in is over, whatever the strategy made of it.
Ctrl-C is taken as interrupts.py says.
"""
import argparse
import ast
import csv
import datetime
import importlib.util
import itertools
import math
import numbers
import os
import pathlib
import sys
import traceback
import types
from dataclasses import dataclass

import numpy as np

from korvat.api import strategy_scope
from korvat.const import EXECUTION_PHASE, ORDER_STATUS, RUN_TYPE
from korvat.core.algo_intake import FileAlgoIntake
from korvat.core.algo_state import AlgoState
from korvat.core.algo_watchlist import AlgoWatchlist
from korvat.data.feed_hub import FeedHub
from korvat.data_proxy import open_bundle
from korvat.environment import Environment, make_config
from korvat.events import EVENT, Event
from korvat.execution_context import ExecutionContext
from korvat.model.bar import BarMap
from korvat.utils.compat_tools import clear_all_cached_functions
from korvat.utils.exception import (CustomException, is_system_exc, is_user_exc,
                                    patch_user_exc)
from korvat.utils.logger import user_system_log
from korvat.utils.risk import Risk

# What a run would otherwise import on its first use (the bundle reader and
# the data source, pandas, the strategy API, the plot store): imported here,
# so that Ctrl-C never lands inside an import during a run, which can leave
# an extension module half-initialised for the rest of the process.
import bcolz  # noqa: F401
import pandas  # noqa: F401
import korvat.api.core_verbs  # noqa: F401
import korvat.api.extra_verbs  # noqa: F401
import korvat.utils.chart_vault  # noqa: F401

import interrupts
from backtest_models import (BarPriceBoard, CloseBroker, StockAccount, StockPosition,
                             TradingDayEvents)
from interrupts import EXIT_INTERRUPTED, exit_process
from output_folder import OutputFolder, OutputRefused

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
STRATEGY = HERE / "strategy.py"
STARTING_CASH = 1_000_000
BENCHMARK = "000300.XSHG"
# What the command line uses when no --bundle or --out is given.
DEFAULT_BUNDLE = ROOT / "build" / "bundle-large"
DEFAULT_OUT = ROOT / "build" / "run-output"

# The entries of a data bundle's folder: the tables every bundle holds and
# the public-fund group, which a bundle holds whole or not at all.
BUNDLE_TABLES = ("stocks.bcolz", "indexes.bcolz", "futures.bcolz", "funds.bcolz",
                 "instruments.pk", "original_dividends.bcolz", "trading_dates.bcolz",
                 "yield_curve.bcolz", "split_factor.bcolz", "ex_cum_factor.bcolz",
                 "st_stock_days.bcolz", "suspended_days.bcolz")
PUBLIC_FUND_TABLES = ("public_funds.bcolz", "public_fund_dividends.bcolz",
                      "non_subscribable_days.bcolz", "non_redeemable_days.bcolz")

# For each event of the event source: the execution phase it runs in and
# the events published for it, in order.
DAY_STEPS = {
    EVENT.BEFORE_TRADING: (EXECUTION_PHASE.BEFORE_TRADING, (
        EVENT.PRE_BEFORE_TRADING, EVENT.BEFORE_TRADING, EVENT.POST_BEFORE_TRADING)),
    EVENT.BAR: (EXECUTION_PHASE.ON_BAR, (EVENT.PRE_BAR, EVENT.BAR, EVENT.POST_BAR)),
    EVENT.AFTER_TRADING: (EXECUTION_PHASE.AFTER_TRADING, (
        EVENT.PRE_AFTER_TRADING, EVENT.AFTER_TRADING, EVENT.POST_AFTER_TRADING)),
    EVENT.SETTLEMENT: (EXECUTION_PHASE.GLOBAL, (
        EVENT.PRE_SETTLEMENT, EVENT.SETTLEMENT, EVENT.POST_SETTLEMENT)),
}


class RunRefused(ValueError):
    """The run cannot be made as asked (bundle, dates, cash, benchmark,
    strategy file, output folder)."""


class RunInterrupted(KeyboardInterrupt):
    """The run was interrupted (Ctrl-C): the message says on which day of
    the run, and what became of its output folder."""


@dataclass
class BacktestResult:
    start_date: datetime.date
    end_date: datetime.date
    days: int
    orders: list
    trades: list
    starting_cash: float
    portfolio_value: float
    total_returns: float
    annualized_returns: float
    benchmark: str
    daily_returns: np.ndarray
    benchmark_daily_returns: np.ndarray
    risk: dict
    plots: dict
    # the strategy file run
    strategy: str = None
    # per trading day: the date, the portfolio's value and the benchmark's
    # close after the day (NaN where the benchmark has no bar)
    dates: list = None
    portfolio_values: np.ndarray = None
    benchmark_closes: np.ndarray = None
    # the folder the CSV files were written to, or None
    out: pathlib.Path = None


def check_bundle(bundle_path):
    """Refuse a folder that is not a complete data bundle, naming what is
    missing (before the data source opens a table of it)."""
    folder = pathlib.Path(bundle_path)
    if not folder.is_dir():
        why = "it is not a folder" if os.path.lexists(folder) else "the folder does not exist"
        raise RunRefused("no data bundle at {}: {} (scripts/make_bundle.py writes "
                         "one)".format(bundle_path, why))
    try:
        entries = set(os.listdir(folder))
    except OSError as exc:
        raise RunRefused("the data bundle at {} cannot be read: {}".format(
            bundle_path, exc.strerror or exc)) from None
    expected = list(BUNDLE_TABLES)
    if PUBLIC_FUND_TABLES[0] in entries:
        expected += PUBLIC_FUND_TABLES[1:]
    missing = [name for name in expected if name not in entries]
    if missing:
        what = "it is empty" if not entries else "it lacks " + ", ".join(missing)
        raise RunRefused("{} is not a data bundle: {} (scripts/make_bundle.py writes "
                         "one)".format(bundle_path, what))


def _calendar_span(data_proxy, start_date, end_date):
    """The first and last trading day from start_date to end_date (None:
    the ends of the bundle's calendar). Dates beyond the bundle's calendar
    are moved to its ends, with a warning."""
    calendar = data_proxy.get_trading_calendar()
    if len(calendar) == 0:
        raise RunRefused("the bundle's trading calendar is empty")
    first, last = calendar[0].date(), calendar[-1].date()
    if start_date is not None and end_date is not None and start_date > end_date:
        raise RunRefused("start date {} is after end date {}".format(start_date, end_date))
    if end_date is None and start_date is not None and start_date > last:
        raise RunRefused("start date {} is after the bundle's last day: the bundle ends "
                         "on {}".format(start_date, last))
    if start_date is None and end_date is not None and end_date < first:
        raise RunRefused("end date {} is before the bundle's first day: the bundle starts "
                         "on {}".format(end_date, first))
    days = data_proxy.get_trading_dates(first if start_date is None else start_date,
                                        last if end_date is None else end_date)
    if len(days) == 0:
        raise RunRefused("no trading day from {} to {}: the bundle covers {} to {}".format(
            start_date or first, end_date or last, first, last))
    if start_date is not None and start_date < first:
        user_system_log.warn("start date {} is before the bundle's first day: the run "
                             "starts on {}", start_date, first)
    if end_date is not None and end_date > last:
        user_system_log.warn("end date {} is after the bundle's last day: the run ends "
                             "on {}", end_date, last)
    return days[0].date(), days[-1].date()


def _call_strategy(function, *args):
    """Call one of the strategy's functions; what it raises is the
    strategy's error unless the engine already tagged it otherwise, and
    carries a note of the function and the run's time it failed at."""
    try:
        function(*args)
    except Exception as exc:
        now = Environment.get_instance().calendar_dt
        exc.add_note("the strategy failed in {} on {:%Y-%m-%d} at {:%H:%M:%S} of the "
                     "run".format(getattr(function, "__name__", function), now, now))
        raise patch_user_exc(exc)


def _strategy_listener(function, *args):
    """A listener that calls a strategy function and never stops the event,
    whatever the function returns."""
    def listener(event):
        _call_strategy(function, *args)
    return listener


class _Returns:
    """Records, at each settlement, the day, the portfolio's value and
    return of the day, and the benchmark's close and return from the
    previous close."""

    def __init__(self, portfolio, bar_map, benchmark):
        self._portfolio = portfolio
        self._bar_map = bar_map
        self._benchmark = benchmark
        self._last_close = None
        self.dates = []
        self.values = []
        self.portfolio = []
        self.benchmark_closes = []
        self.benchmark = []

    def on_settlement(self, event):
        self.dates.append(event.trading_dt.date())
        self.values.append(self._portfolio.total_value)
        self.portfolio.append(self._portfolio.daily_returns)
        bar = self._bar_map[self._benchmark]
        close = bar.close
        self.benchmark_closes.append(close)
        previous = self._last_close
        if previous is None:
            previous = bar.prev_close
            if math.isnan(previous):
                previous = bar.open
        if math.isnan(close) or math.isnan(previous):
            self.benchmark.append(0.0)
        else:
            self.benchmark.append(close / previous - 1)
            self._last_close = close


def _error_text(exc):
    """An error as one line: its message (its type where it has none) and
    its notes in brackets."""
    if isinstance(exc, KeyError) and len(exc.args) == 1:
        text = str(exc.args[0])
    else:
        text = str(exc)
    text = text or type(exc).__name__
    notes = [note for note in getattr(exc, "__notes__", ()) if isinstance(note, str)]
    if notes:
        text += " ({})".format("; ".join(notes))
    return " ".join(text.split())


def _open_data(bundle_path, env):
    """The data proxy over the bundle, installed in `env`. A bundle that
    cannot be read refuses the run, with what is wrong and where."""
    try:
        data_proxy = open_bundle(str(bundle_path), env)
        data_proxy.get_trading_calendar()
    except MemoryError:
        raise
    except Exception as exc:
        if interrupts.caused_by_interrupt(exc):
            raise
        raise RunRefused("the data bundle at {} cannot be read: {}".format(
            bundle_path, _error_text(exc))) from exc
    return data_proxy


def _output_folder(out):
    """The output folder, prepared now (OutputFolder): a folder that cannot
    be written fails the run before it starts rather than after."""
    try:
        return OutputFolder(out, OUTPUT_FILES)
    except OutputRefused as exc:
        raise RunRefused(str(exc)) from None


_KEPT = object()  # (the data source's own, no attribute of the instance)


class _ReadWatch:
    """Notes what the data source of a run meets while the run reads it,
    whatever the reader makes of the error: the first damage in the bundle's
    files (`damage`, as one line) and interrupts (`interrupted`).

    Damage is an error of the kinds the bundle readers raise for it, a
    ValueError (a file that holds what its format does not allow) or an
    OSError (one that cannot be read), naming a file of the bundle. The
    reads are watched where the instance of the data source answers them,
    in front of its class's methods, until release(); the data source's
    day-set queries (is_suspended, is_st_stock, non_subscribable,
    non_redeemable) are not watched, as they answer from tables the data
    source reads whole, and checks, when it opens the bundle, and are asked
    for every bar.

    The reads of every bar (get_bar, history_bars) of a FeedHub whose class
    keeps them as FeedHub's own C methods meet the bundle only where its memoised
    readers load an instrument's day bars from a day-bar store (get_bars,
    once an instrument): those are watched instead, so that the reads of
    every bar keep their cost."""

    READS = ("get_all_instruments", "get_trading_calendar", "get_bar", "history_bars",
             "get_settle_price", "current_snapshot", "get_dividend", "get_split",
             "get_yield_curve", "get_risk_free_rate",
             "available_data_range", "get_margin_info", "get_commission_info",
             "public_fund_commission", "get_trading_minutes_for", "get_merge_ticks",
             "get_ticks")
    PER_BAR = ("get_bar", "history_bars")

    def __init__(self, source, bundle_path):
        self.damage = None
        self.interrupted = False
        self._folder = os.path.join(os.fspath(bundle_path), "")
        self._replaced = []  # (instance dictionary, name, what it held or _KEPT)
        fields = getattr(source, "__dict__", None)
        if fields is None:
            return
        stores_watched = self._watch_day_bar_stores(source)
        for name in self.READS:
            method = getattr(source, name, None)
            if not callable(method):
                continue
            if stores_watched and name in self.PER_BAR and name not in fields \
                    and self._feed_hub_own(type(source), name):
                continue
            self._replace(fields, name, self._watched(name, method))

    def _watch_day_bar_stores(self, source):
        """Whether the day-bar stores of `source`, a FeedHub, have their
        get_bars watched (every one that has)."""
        if not isinstance(source, FeedHub):
            return False
        stores = vars(source).get("_day_bars")
        if type(stores) is not list:
            return False
        watched = []
        for store in stores:
            fields = getattr(store, "__dict__", None)
            get_bars = getattr(store, "get_bars", None)
            if fields is None or not callable(get_bars):
                return False
            watched.append((fields, get_bars))
        for fields, get_bars in watched:
            self._replace(fields, "get_bars", self._watched("get_bars", get_bars))
        return True

    @staticmethod
    def _feed_hub_own(cls, name):
        """Whether `cls` answers `name` with FeedHub's own C method (not one
        put in its place, on FeedHub itself or a subclass)."""
        method = getattr(cls, name, None)
        return isinstance(method, types.MethodDescriptorType) \
            and getattr(method, "__objclass__", None) is FeedHub

    def _replace(self, fields, name, value):
        self._replaced.append((fields, name, fields.get(name, _KEPT)))
        fields[name] = value

    def release(self):
        """The data source and its stores as they were."""
        for fields, name, kept in reversed(self._replaced):
            if kept is _KEPT:
                fields.pop(name, None)
            else:
                fields[name] = kept
        self._replaced = []

    def _note(self, exc):
        if interrupts.caused_by_interrupt(exc):
            self.interrupted = True
        elif self.damage is None and isinstance(exc, (ValueError, OSError)) \
                and self._names_a_bundle_file(exc):
            self.damage = _error_text(exc)

    def _names_a_bundle_file(self, exc):
        texts = [str(exc), str(getattr(exc, "filename", None))]
        texts += [note for note in getattr(exc, "__notes__", ()) if isinstance(note, str)]
        return any(self._folder in text for text in texts)

    def _watched(self, name, method):
        """`method` of the data source, its failures noted. The two reads of
        every bar take their arguments as the data source's interface
        declares them (a call through *args costs them more)."""
        note = self._note
        if name == "get_bar":
            def get_bar(instrument, dt, frequency):
                try:
                    return method(instrument, dt, frequency)
                except BaseException as exc:
                    note(exc)
                    raise
            return get_bar
        if name == "history_bars":
            def history_bars(instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                             include_now=False, adjust_type="pre", adjust_orig=None):
                try:
                    return method(instrument, bar_count, frequency, fields, dt, skip_suspended,
                                  include_now, adjust_type, adjust_orig)
                except BaseException as exc:
                    note(exc)
                    raise
            return history_bars

        def read(*args, **kwargs):
            try:
                return method(*args, **kwargs)
            except BaseException as exc:
                note(exc)
                raise
        read.__name__ = name
        return read


class _DamageMet(Exception):
    """Stops a run whose data source met damage (its _ReadWatch says what)."""


class _RunState:
    """What is known of a run while it goes: for the word on where it was
    when it was interrupted, and whether it must stop."""

    def __init__(self, bundle_path):
        self.bundle_path = bundle_path
        self.env = None
        self.days = None  # the trading days of the run, once known
        self.started = self.finished = False
        self.output = None  # the OutputFolder, once prepared
        self.watch = None  # the _ReadWatch over the data source, once open
        self.sigints = interrupts.received()

    def check(self):
        """Stop the run once a SIGINT came or a read met an interrupt
        (KeyboardInterrupt) or damage (_DamageMet), whatever became of the
        error the reader got."""
        watch = self.watch
        if interrupts.received() != self.sigints or (watch is not None and watch.interrupted):
            raise KeyboardInterrupt
        if watch is not None and watch.damage is not None:
            raise _DamageMet(watch.damage)

    def interrupted(self, exc):
        """Whether the run ended by `exc` was interrupted."""
        return interrupts.caused_by_interrupt(exc, self.sigints) or (
            self.watch is not None and self.watch.interrupted)

    def damage(self):
        """The refusal of a run whose data source met damage, or None."""
        if self.watch is None or self.watch.damage is None:
            return None
        return RunRefused("the data bundle at {} cannot be read: {}; the run stopped {}".format(
            self.bundle_path, self.watch.damage, self.where()))

    def where(self):
        """Where the run was: on which of its days, and what became of the
        output folder."""
        days = self.days
        if days is None or len(days) == 0:
            text = "before the run started"
        elif not self.started:
            text = "before the run's first day, {}".format(days[0].date())
        elif self.finished:
            text = "after the run's last day, {}".format(days[-1].date())
        else:
            day = self.env.trading_dt.date()
            text = "on {}, day {} of {} of the run".format(
                day, days.searchsorted(day.isoformat(), side="right"), len(days))
        if self.output is None:
            return text
        if self.output.committed:
            return text + ": its tables were written to {}".format(self.output.path)
        return text + ": nothing written to {}".format(self.output.path)


def _iso_date(text):
    """The date of a text YYYY-MM-DD; ValueError saying so otherwise."""
    try:
        return datetime.date.fromisoformat(text)
    except ValueError:
        raise ValueError("{!r} is not a date of the form YYYY-MM-DD".format(text)) from None


def _run_day(value, which):
    """The day a run is given as its `which` ("start" or "end") date: a
    date, the day of a date-time, or a text YYYY-MM-DD (None: not given)."""
    if value is None or type(value) is datetime.date:
        return value
    if isinstance(value, datetime.date):  # a date-time (a pandas Timestamp, ...)
        return datetime.date(value.year, value.month, value.day)
    if isinstance(value, str):
        try:
            return _iso_date(value)
        except ValueError as exc:
            raise RunRefused("{} date: {}".format(which, exc)) from None
    raise RunRefused("the {} date must be a date or a text of the form YYYY-MM-DD, got "
                     "{!r}".format(which, value))


def run(bundle_path, start_date=None, end_date=None, strategy=None, *, cash=None,
        benchmark=None, out=None):
    """Back-test the strategy file `strategy` (by default STRATEGY, the
    demo's) over the data bundle at `bundle_path`, on the trading days from
    `start_date` to `end_date` (dates, date-times by their day or texts
    YYYY-MM-DD; by default the whole calendar of the bundle), with `cash` in the stock account (default
    STARTING_CASH), measured against the instrument `benchmark` (default
    BENCHMARK). With `out`, a folder, the orders, trades, daily values and
    plotted points are written there as CSV files (write_tables), all of
    them in place at once when the run has finished; a run that fails
    leaves the folder as it was (output_folder.py). Answers the
    BacktestResult; raises RunRefused when the run cannot be made as
    asked (also when the data source met damage in the bundle during the
    run, whatever the strategy made of the error it got), what the strategy
    raises, noted with where it failed, and RunInterrupted (a
    KeyboardInterrupt) on Ctrl-C, or an error it caused, saying where the
    run was.

    A run keeps nothing once it has ended, however it ended: the
    environment it made is no longer the current one (the one current
    before it is again), and the data source's memoised reads are dropped
    (clear_all_cached_functions), so that a script can run as many as it
    likes in one process."""
    start_date, end_date = _run_day(start_date, "start"), _run_day(end_date, "end")
    strategy = str(STRATEGY if strategy is None else strategy)
    cash = STARTING_CASH if cash is None else cash
    benchmark = BENCHMARK if benchmark is None else benchmark
    if isinstance(cash, bool) or not isinstance(cash, numbers.Real) \
            or not math.isfinite(cash) or cash <= 0:
        raise RunRefused("the starting cash must be a positive amount, got {!r}".format(cash))
    if not pathlib.Path(strategy).is_file():
        raise RunRefused("no strategy file at {}".format(strategy))
    check_bundle(bundle_path)
    previous = Environment.get_instance()
    state = _RunState(bundle_path)
    try:
        with interrupts.sigint_counted():
            state.sigints = interrupts.received()
            return _backtest(bundle_path, start_date, end_date, strategy, cash, benchmark, out,
                             state)
    except BaseException as exc:
        # Ctrl-C first, whatever error it became; then damage of the
        # bundle, whatever error the strategy made of it.
        if state.interrupted(exc):
            interrupted = RunInterrupted("interrupted " + state.where())
            raise interrupted.with_traceback(exc.__traceback__) from None
        refused = state.damage()
        if refused is not None:
            raise refused from None
        raise
    finally:
        if state.output is not None:
            state.output.discard()
        if state.watch is not None:
            state.watch.release()
        state.env = None
        # The environment holds every component of the run, and the
        # memoised readers of the data source hold it and its bars.
        Environment._env = previous
        clear_all_cached_functions()


def _backtest(bundle_path, start_date, end_date, strategy, cash, benchmark, out, state):
    env = state.env = Environment(make_config({
        "run_type": RUN_TYPE.BACKTEST,
        "frequency": "1d",
        "accounts": {"STOCK": cash},
        "benchmark": benchmark,
    }))
    data_proxy = _open_data(bundle_path, env)
    state.watch = _ReadWatch(data_proxy.data_source, bundle_path)
    state.check()
    if data_proxy.instruments(benchmark) is None:
        raise RunRefused("the benchmark {} is not in the bundle".format(benchmark))
    start_date, end_date = _calendar_span(data_proxy, start_date, end_date)
    state.days = data_proxy.get_trading_dates(start_date, end_date)
    env.config.base.start_date = start_date
    env.config.base.end_date = end_date
    if out is not None:
        state.output = _output_folder(out)

    # The components a mod would install: prices, account and position
    # models, the broker with its portfolio, the universe, the event source.
    bus = env.event_bus
    bar_map = BarMap(data_proxy, env.config.base.frequency)
    env.price_board = BarPriceBoard(bar_map)
    env.set_account_model("STOCK", StockAccount)
    env.set_position_model("STOCK", StockPosition)
    broker = CloseBroker(start_date, cash)
    env.set_broker(broker)
    env.portfolio = broker.get_portfolio()
    env.universe = AlgoWatchlist()
    env.set_event_source(TradingDayEvents(data_proxy))

    # The strategy: loaded into the API's scope, initialised, and its
    # functions called on the day's events.
    intake = FileAlgoIntake(strategy)
    scope = intake.load(strategy_scope(), False)
    context = AlgoState()
    # init sees the clocks at the start of the run's first day
    env.trading_dt = env.calendar_dt = datetime.datetime.combine(start_date, datetime.time())
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        if callable(scope.get("init")):
            _call_strategy(scope["init"], context)
    state.check()
    for name, event_type, args in (("before_trading", EVENT.BEFORE_TRADING, (context,)),
                                   ("handle_bar", EVENT.BAR, (context, bar_map)),
                                   ("after_trading", EVENT.AFTER_TRADING, (context,))):
        if callable(scope.get(name)):
            bus.add_listener(event_type, _strategy_listener(scope[name], *args))
    returns = _Returns(env.portfolio, bar_map, benchmark)
    bus.add_listener(EVENT.SETTLEMENT, returns.on_settlement)

    # The run: each event of the source in its phase, with the events
    # before and after it.
    days = 0
    state.started = True
    for trading_dt, calendar_dt, event_type in env.event_source.events(
            start_date, end_date, env.config.base.frequency):
        env.trading_dt, env.calendar_dt = trading_dt, calendar_dt
        phase, published = DAY_STEPS[event_type]
        if event_type == EVENT.BAR:
            bar_map.update_dt(calendar_dt)
            days += 1
        with ExecutionContext(phase):
            for published_type in published:
                bus.publish_event(Event(published_type, calendar_dt=calendar_dt,
                                        trading_dt=trading_dt))
        state.check()
    state.finished = True

    daily = np.array(returns.portfolio, dtype=float)
    benchmark_daily = np.array(returns.benchmark, dtype=float)
    span = (end_date - start_date).days + 1
    risk_free_rate = data_proxy.get_risk_free_rate(start_date, end_date)
    risk = Risk(daily, benchmark_daily, risk_free_rate, span).all()
    portfolio = env.portfolio
    result = BacktestResult(
        start_date=start_date, end_date=end_date, days=days,
        orders=list(broker.orders), trades=list(broker.trades),
        starting_cash=cash, portfolio_value=portfolio.total_value,
        total_returns=portfolio.total_returns, annualized_returns=portfolio.annualized_returns,
        benchmark=benchmark,
        daily_returns=daily, benchmark_daily_returns=benchmark_daily, risk=risk,
        plots=env.plot_store.get_plots() if env.plot_store is not None else {},
        strategy=strategy, dates=returns.dates,
        portfolio_values=np.array(returns.values, dtype=float),
        benchmark_closes=np.array(returns.benchmark_closes, dtype=float))
    state.check()
    if state.output is not None:
        write_tables(result, state.output.staging)
        state.check()
        try:
            state.output.commit()
        except OutputRefused as exc:
            raise RunRefused(str(exc)) from None
        result.out = state.output.path
    return result


# --- what a run leaves behind ------------------------------------------------

OUTPUT_FILES = ("orders.csv", "trades.csv", "daily.csv", "plots.csv")
_ORDER_COLUMNS = ("order_id", "datetime", "order_book_id", "side", "type", "quantity",
                  "filled_quantity", "price", "avg_price", "transaction_cost", "status",
                  "message")
_TRADE_COLUMNS = ("exec_id", "order_id", "datetime", "order_book_id", "side", "last_price",
                  "last_quantity", "commission", "tax", "transaction_cost")


def _cell(value):
    """A value as a CSV cell: enumeration members by name, missing values
    empty, numbers and date-times as their plain text."""
    if value is None:
        return ""
    if isinstance(value, numbers.Real) and not isinstance(value, numbers.Integral):
        value = float(value)
        return "" if math.isnan(value) else repr(value)
    name = getattr(type(value), "__members__", None) and getattr(value, "name", None)
    return name if isinstance(name, str) else str(value)


def _cells(row):
    return [_cell(value) for value in row]


def _value_cells(values):
    """The cells of a sequence of values, as _cell makes them: a run of
    floats (any float type) at once, each as its repr, NaN as empty."""
    if all(map(isinstance, values, itertools.repeat(float))):
        cells = list(map(float.__repr__, values))
        if "nan" in cells:
            cells = ["" if cell == "nan" else cell for cell in cells]
        return cells
    return list(map(_cell, values))


def _plot_rows(plots):
    """The rows of plots.csv, series by series, as cells: one iterator of
    rows per series. A date-time's cell is made once for all the series
    that share the object (the run's clock of the day is one object for
    every point plotted that day)."""
    times = {}  # id of a date-time -> its cell, while `plots` holds them all
    for series, points in plots.items():
        keys = list(points)
        time_cells = list(map(times.get, map(id, keys)))
        if None in time_cells:
            for i, key in enumerate(keys):
                if time_cells[i] is None:
                    cell = times.get(id(key))
                    if cell is None:
                        cell = times[id(key)] = _cell(key)
                    time_cells[i] = cell
        yield zip(itertools.repeat(_cell(series)), time_cells,
                  _value_cells(list(points.values())))


def _write_csv(path, header, rows):
    """A CSV file of `header` and `rows`, the cells of each row as texts."""
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        writer.writerows(rows)


def write_tables(result, folder):
    """Write a run's tables into `folder`, one CSV file each (replacing the
    files of an earlier run): orders.csv and trades.csv (one row per order
    and per trade), daily.csv (per trading day the portfolio's value and
    return and the benchmark's close and return) and plots.csv (the points
    the strategy recorded with plot, one row per point)."""
    folder = pathlib.Path(folder)
    _write_csv(folder / "orders.csv", _ORDER_COLUMNS,
               (_cells(getattr(order, name) for name in _ORDER_COLUMNS)
                for order in result.orders))
    _write_csv(folder / "trades.csv", _TRADE_COLUMNS,
               (_cells(getattr(trade, name) for name in _TRADE_COLUMNS)
                for trade in result.trades))
    _write_csv(folder / "daily.csv",
               ("date", "portfolio_value", "portfolio_return", "benchmark_close",
                "benchmark_return"),
               map(_cells, zip(result.dates, result.portfolio_values, result.daily_returns,
                               result.benchmark_closes, result.benchmark_daily_returns)))
    _write_csv(folder / "plots.csv", ("series", "datetime", "value"),
               itertools.chain.from_iterable(_plot_rows(result.plots)))


# --- the summary -------------------------------------------------------------

# The risk figures the summary shows, in order, with their labels and forms;
# the returns are on the lines above the table, annualised over a year of
# 365 calendar days. "annual" figures are scaled to a year of 244 trading
# days, "daily" ones are per day; the Calmar ratio is the annualised return
# above over the maximum drawdown; the downside risk and the tracking error
# are of the return over the benchmark's.
_RISK_ROWS = (
    ("alpha", "alpha (annual)", "{:.2%}"),
    ("beta", "beta", "{:.2f}"),
    ("sharpe", "Sharpe ratio (annual)", "{:.2f}"),
    ("sortino", "Sortino ratio (annual)", "{:.2f}"),
    ("information_ratio", "information ratio (annual)", "{:.2f}"),
    ("calmar", "Calmar ratio (365-day year)", "{:.2f}"),
    ("volatility", "volatility (daily)", "{:.2%}"),
    ("annual_volatility", "volatility (annual)", "{:.2%}"),
    ("downside_risk", "downside risk vs benchmark (daily)", "{:.2%}"),
    ("tracking_error", "tracking error (daily)", "{:.2%}"),
    ("max_drawdown", "maximum drawdown", "{:.2%}"),
)
_LABEL_WIDTH = max(len(label) for _, label, _ in _RISK_ROWS)


def _shown_path(path):
    """A path as the user is best shown it: relative to the working folder
    when it lies inside it."""
    path = pathlib.Path(path)
    try:
        return str(path.resolve().relative_to(pathlib.Path.cwd().resolve()))
    except ValueError:
        return str(path)


def summary(result):
    """The text of a back-test's result: what ran, what traded, the value it
    ended with, the risk figures and where its tables were written."""
    filled = sum(order.status == ORDER_STATUS.FILLED for order in result.orders)
    rejected = sum(order.status == ORDER_STATUS.REJECTED for order in result.orders)
    risk = result.risk
    lines = [
        "back-test from {} to {}: {} trading days{}".format(
            result.start_date, result.end_date, result.days,
            "" if result.strategy is None else " of " + _shown_path(result.strategy)),
        "orders: {} ({} filled, {} rejected), trades: {}".format(
            len(result.orders), filled, rejected, len(result.trades)),
        "final portfolio value: {:,.2f} (starting cash {:,.2f})".format(
            result.portfolio_value, result.starting_cash),
        "total return: {:.2%}, annualised over 365 calendar days: {:.2%}".format(
            result.total_returns, result.annualized_returns),
        "benchmark {}: total return {:.2%}, annualised over 365 calendar days: {:.2%}".format(
            result.benchmark, risk["benchmark_return"], risk["benchmark_annual_return"]),
        "risk figures against the benchmark (annual: over a year of 244 trading days):",
    ]
    for key, label, form in _RISK_ROWS:
        value = float(risk[key])
        lines.append("  {:<{}}{:>9}".format(label, _LABEL_WIDTH, "n/a" if math.isnan(value)
                                              else form.format(value)))
    if result.out is not None:
        lines.append("tables written to {}: {}".format(
            _shown_path(result.out), ", ".join(OUTPUT_FILES)))
    return "\n".join(lines)


# --- a strategy's failure ----------------------------------------------------

def _is_ours(filename):
    """Whether a frame's file is the driver's or the engine's, not the
    strategy's."""
    if filename.startswith("<") and filename.endswith(">"):
        return True  # code the engine generated (the API's wrappers)
    import korvat
    path = os.path.abspath(filename)
    folders = [str(HERE)] + [os.path.abspath(p) for p in korvat.__path__]
    return any(path.startswith(folder + os.sep) for folder in folders)


def _failed_by_strategy(exc, strategy):
    """Whether `exc`, which ended a run of the strategy file `strategy`, is
    the strategy's failure: an error of its own, one of loading it, or what
    the engine refused of a call the strategy made. What leaves a function
    of the strategy API is tagged as the engine's error (decorate_api_exc)
    and is the strategy's when the traceback passes through a frame of the
    strategy file: the strategy made the call it was raised under. An error
    of the engine under no frame of the strategy is the engine's."""
    if isinstance(exc, CustomException) or is_user_exc(exc):
        return True
    return is_system_exc(exc) and any(
        frame.f_code.co_filename == strategy
        for frame, _ in traceback.walk_tb(exc.__traceback__))


def failure_text(exc, strategy):
    """The report of a strategy that failed: the strategy's own frames (not
    the driver's or the engine's) and the error, or for a syntax error the
    file, line and offending text, then where it failed."""
    tail = []
    if isinstance(exc, CustomException):
        # failed while loading: compiling or running its top-level code
        cause = exc.error.exc_val
        tail.append("the strategy {} could not be loaded\n".format(strategy))
    else:
        cause = exc
    if isinstance(cause, SyntaxError):
        lines = traceback.format_exception_only(cause)
    else:
        frames = traceback.extract_tb(cause.__traceback__)
        first = next((i for i, frame in enumerate(frames) if frame.filename == strategy), 0)
        frames = [frame for frame in frames[first:] if not _is_ours(frame.filename)]
        lines = ["Traceback (most recent call last):\n"] if frames else []
        lines += traceback.format_list(frames) + traceback.format_exception_only(cause)
    return "".join(lines + tail).rstrip("\n")


# --- the command line --------------------------------------------------------

def _date(text):
    try:
        return _iso_date(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _cash(text):
    try:
        amount = float(text)
    except ValueError:
        amount = math.nan
    if not (math.isfinite(amount) and amount > 0):
        raise argparse.ArgumentTypeError(
            "{!r} is not an amount of cash: give a positive number, such as 500000".format(text))
    return amount


def _demo_stocks():
    """The stocks the demo strategy trades, as its file lists them (None
    when it lists none)."""
    try:
        tree = ast.parse(STRATEGY.read_text(encoding="utf-8"))
        for node in tree.body:
            if isinstance(node, ast.Assign) and any(
                    getattr(t, "id", None) == "STOCKS" for t in node.targets):
                return list(ast.literal_eval(node.value))
    except (OSError, SyntaxError, ValueError):
        pass
    return None


def _parser(prog=None):
    stocks = _demo_stocks()
    demo = "examples/strategy.py, the demo's moving-average crossover"
    if stocks:
        demo += " over " + ", ".join(stocks)
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Back-test a strategy over a data bundle and print what it did: the "
                    "days run, the orders and trades, the final portfolio value and the "
                    "risk figures against a benchmark. The orders, trades, daily values "
                    "and plotted points are written as CSV files into the output folder.",
        epilog="A strategy file defines init(context) and handle_bar(context, bar_dict); "
               "before_trading(context) and after_trading(context) are optional. README.md "
               "shows how to write one.")
    parser.add_argument("--strategy", metavar="FILE",
                        help="the strategy file to back-test (default: {})".format(demo))
    parser.add_argument("--bundle", metavar="DIR",
                        help="the data bundle's folder (default: build/bundle-large, the "
                             "large synthetic bundle, written there on first use)")
    parser.add_argument("--start", metavar="YYYY-MM-DD", type=_date,
                        help="first day of the run (default: the bundle's first day)")
    parser.add_argument("--end", metavar="YYYY-MM-DD", type=_date,
                        help="last day of the run (default: the bundle's last day; a later "
                             "date is moved to it)")
    parser.add_argument("--cash", metavar="AMOUNT", type=_cash,
                        help="starting cash of the stock account (default: {:,})".format(
                            STARTING_CASH))
    parser.add_argument("--benchmark", metavar="ID",
                        help="order_book_id of the instrument to measure the strategy "
                             "against (default: {})".format(BENCHMARK))
    parser.add_argument("--out", metavar="DIR",
                        help="folder of its own for the CSV files, replaced whole when the "
                             "run finishes and left as it was when it fails (default: "
                             "build/run-output)")
    return parser


def _default_bundle():
    """The large synthetic bundle under build/, written when it is not there
    yet (instruments.pk is written last: without it the bundle is missing
    or was cut short)."""
    if not (DEFAULT_BUNDLE / "instruments.pk").exists():
        print("writing the large synthetic data bundle into {} (once, a few "
              "seconds)".format(_shown_path(DEFAULT_BUNDLE)), flush=True)
        path = ROOT / "scripts" / "make_bundle.py"
        found = importlib.util.spec_from_file_location("make_bundle", path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        module.make_bundle(str(DEFAULT_BUNDLE), "large")
    return DEFAULT_BUNDLE


def main(argv=None, prog=None):
    """The command line: answers the exit status (0, 1 when the strategy
    failed, EXIT_INTERRUPTED on Ctrl-C or an error it caused); exits with
    status 2 on arguments that parse but with which the run cannot be made,
    and on a data bundle that cannot be read. exit_process leaves the
    process with the status; interrupts.run_command runs both with Ctrl-C
    taken before this module is imported."""
    since = interrupts.received()
    parser = _parser(prog)
    args = parser.parse_args(argv)

    def refuse(message):
        # one line: the arguments parse, but the run cannot be made with them
        parser.exit(2, "{}: error: {}\n".format(parser.prog, message))

    strategy = STRATEGY if args.strategy is None else args.strategy
    if not pathlib.Path(strategy).is_file():
        refuse("no strategy file at {}".format(strategy))
    out = DEFAULT_OUT if args.out is None else args.out
    result = None
    try:
        bundle = _default_bundle() if args.bundle is None else args.bundle
        if interrupts.received() != since:
            raise KeyboardInterrupt   # one that writing the bundle swallowed
        result = run(bundle, args.start, args.end, strategy, cash=args.cash,
                     benchmark=args.benchmark, out=out)
        print(summary(result))
    except BaseException as exc:
        if isinstance(exc, RunInterrupted) or interrupts.caused_by_interrupt(exc, since):
            # one line on where the run was, not the driver's traceback
            if isinstance(exc, RunInterrupted):
                text = str(exc)
            elif result is None:
                text = "interrupted before the run started"
            else:
                text = "interrupted after the run" + (
                    "" if result.out is None
                    else ": its tables were written to {}".format(result.out))
            print("{}: {}".format(parser.prog, text), file=sys.stderr)
            return EXIT_INTERRUPTED
        if isinstance(exc, RunRefused):
            refuse(exc)
        # A fault of the strategy, or a call of it that the engine refused,
        # is reported as the strategy's failure; any other error is the
        # engine's and keeps its traceback.
        if not _failed_by_strategy(exc, str(strategy)):
            raise
        print(failure_text(exc, str(strategy)), file=sys.stderr)
        print("{}: the run failed: nothing written to {}".format(parser.prog, out),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    interrupts.take_sigint()
    exit_process(main())
