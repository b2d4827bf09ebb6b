"""A back-test of the moving-average strategy in examples/strategy.py over a
data bundle, from the command line:

    python examples/demo.py BUNDLE [--start YYYY-MM-DD] [--end YYYY-MM-DD]

or from Python with `run(bundle_path, start_date, end_date)`, which answers
a BacktestResult that `summary` turns into the text the command prints.

This is the host side of a run: it builds the environment with its
configuration, installs the data side over the bundle, the stock account
and position models, the broker, the portfolio, the universe and the bar
map (backtest_models.py), loads the strategy into the strategy API's scope,
and drives the trading days of the bundle's calendar through the event bus,
each inside its execution phase.
"""
import argparse
import datetime
import math
import pathlib
import sys
import traceback
from dataclasses import dataclass

import numpy as np

from korvat.api import strategy_scope
from korvat.const import EXECUTION_PHASE, ORDER_STATUS, RUN_TYPE
from korvat.core.algo_intake import FileAlgoIntake
from korvat.core.algo_state import AlgoState
from korvat.core.algo_watchlist import AlgoWatchlist
from korvat.data_proxy import open_bundle
from korvat.environment import Environment, make_config
from korvat.events import EVENT, Event
from korvat.execution_context import ExecutionContext
from korvat.model.bar import BarMap
from korvat.utils.exception import CustomException, is_user_exc, patch_user_exc
from korvat.utils.risk import Risk

from backtest_models import (BarPriceBoard, CloseBroker, StockAccount, StockPosition,
                             TradingDayEvents)

STRATEGY = pathlib.Path(__file__).resolve().with_name("strategy.py")
STARTING_CASH = 1_000_000
BENCHMARK = "000300.XSHG"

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
    """The run cannot be made as asked (dates, benchmark)."""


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


def _calendar_span(data_proxy, start_date, end_date):
    """The first and last trading day from start_date to end_date (None:
    the ends of the bundle's calendar)."""
    calendar = data_proxy.get_trading_calendar()
    if len(calendar) == 0:
        raise RunRefused("the bundle's trading calendar is empty")
    first, last = calendar[0].date(), calendar[-1].date()
    start_date = first if start_date is None else start_date
    end_date = last if end_date is None else end_date
    if start_date > end_date:
        raise RunRefused("start date {} is after end date {}".format(start_date, end_date))
    days = data_proxy.get_trading_dates(start_date, end_date)
    if len(days) == 0:
        raise RunRefused("no trading day from {} to {}: the bundle covers {} to {}".format(
            start_date, end_date, first, last))
    return days[0].date(), days[-1].date()


def _call_strategy(function, *args):
    """Call one of the strategy's functions; what it raises is the
    strategy's error unless the engine already tagged it otherwise."""
    try:
        function(*args)
    except Exception as exc:
        raise patch_user_exc(exc)


def _strategy_listener(function, *args):
    """A listener that calls a strategy function and never stops the event,
    whatever the function returns."""
    def listener(event):
        _call_strategy(function, *args)
    return listener


class _Returns:
    """Records, at each settlement, the portfolio's return of the day and the
    benchmark's return from the previous close."""

    def __init__(self, portfolio, bar_map, benchmark):
        self._portfolio = portfolio
        self._bar_map = bar_map
        self._benchmark = benchmark
        self._last_close = None
        self.portfolio = []
        self.benchmark = []

    def on_settlement(self, event):
        self.portfolio.append(self._portfolio.daily_returns)
        bar = self._bar_map[self._benchmark]
        close = bar.close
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


def run(bundle_path, start_date=None, end_date=None, strategy=None):
    """Back-test the strategy file `strategy` (by default STRATEGY) over the
    bundle at `bundle_path`, on the trading days from `start_date` to
    `end_date` (datetime.date; by default the whole calendar of the
    bundle)."""
    env = Environment(make_config({
        "run_type": RUN_TYPE.BACKTEST,
        "frequency": "1d",
        "accounts": {"STOCK": STARTING_CASH},
        "benchmark": BENCHMARK,
    }))
    data_proxy = open_bundle(str(bundle_path), env)
    start_date, end_date = _calendar_span(data_proxy, start_date, end_date)
    env.config.base.start_date = start_date
    env.config.base.end_date = end_date
    if data_proxy.instruments(BENCHMARK) is None:
        raise RunRefused("the benchmark {} is not in the bundle".format(BENCHMARK))

    # The components a mod would install: prices, account and position
    # models, the broker with its portfolio, the universe, the event source.
    bus = env.event_bus
    bar_map = BarMap(data_proxy, env.config.base.frequency)
    env.price_board = BarPriceBoard(bar_map)
    env.set_account_model("STOCK", StockAccount)
    env.set_position_model("STOCK", StockPosition)
    broker = CloseBroker(start_date, STARTING_CASH)
    env.set_broker(broker)
    env.portfolio = broker.get_portfolio()
    env.universe = AlgoWatchlist()
    env.set_event_source(TradingDayEvents(data_proxy))

    # The strategy: loaded into the API's scope, initialised, and its
    # functions called on the day's events.
    intake = FileAlgoIntake(str(STRATEGY if strategy is None else strategy))
    scope = intake.load(strategy_scope(), False)
    context = AlgoState()
    # init sees the clocks at the start of the run's first day
    env.trading_dt = env.calendar_dt = datetime.datetime.combine(start_date, datetime.time())
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        if callable(scope.get("init")):
            _call_strategy(scope["init"], context)
    for name, event_type, args in (("before_trading", EVENT.BEFORE_TRADING, (context,)),
                                   ("handle_bar", EVENT.BAR, (context, bar_map)),
                                   ("after_trading", EVENT.AFTER_TRADING, (context,))):
        if callable(scope.get(name)):
            bus.add_listener(event_type, _strategy_listener(scope[name], *args))
    returns = _Returns(env.portfolio, bar_map, BENCHMARK)
    bus.add_listener(EVENT.SETTLEMENT, returns.on_settlement)

    # The run: each event of the source in its phase, with the events
    # before and after it.
    days = 0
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

    daily = np.array(returns.portfolio, dtype=float)
    benchmark_daily = np.array(returns.benchmark, dtype=float)
    span = (end_date - start_date).days + 1
    risk_free_rate = data_proxy.get_risk_free_rate(start_date, end_date)
    risk = Risk(daily, benchmark_daily, risk_free_rate, span).all()
    portfolio = env.portfolio
    return BacktestResult(
        start_date=start_date, end_date=end_date, days=days,
        orders=list(broker.orders), trades=list(broker.trades),
        starting_cash=STARTING_CASH, portfolio_value=portfolio.total_value,
        total_returns=portfolio.total_returns, annualized_returns=portfolio.annualized_returns,
        benchmark=BENCHMARK,
        daily_returns=daily, benchmark_daily_returns=benchmark_daily, risk=risk,
        plots=env.plot_store.get_plots() if env.plot_store is not None else {})


def summary(result):
    """The text of a back-test's result: what ran, what traded, the value it
    ended with and the risk figures."""
    filled = sum(order.status == ORDER_STATUS.FILLED for order in result.orders)
    rejected = sum(order.status == ORDER_STATUS.REJECTED for order in result.orders)
    lines = [
        "back-test from {} to {}: {} trading days".format(
            result.start_date, result.end_date, result.days),
        "orders: {} ({} filled, {} rejected), trades: {}".format(
            len(result.orders), filled, rejected, len(result.trades)),
        "final portfolio value: {:,.2f} (starting cash {:,.2f})".format(
            result.portfolio_value, result.starting_cash),
        "total return: {:.2%}, annualised: {:.2%}; benchmark {}: {:.2%}".format(
            result.total_returns, result.annualized_returns, result.benchmark,
            result.risk["benchmark_return"]),
        "risk figures against the benchmark:",
    ]
    lines += ["  {:<24} {: .4f}".format(name, value) for name, value in result.risk.items()]
    return "\n".join(lines)


def _date(text):
    try:
        return datetime.date.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            "{!r} is not a date of the form YYYY-MM-DD".format(text)) from None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bundle", help="the data bundle's directory")
    parser.add_argument("--start", type=_date, help="first day (default: the bundle's first)")
    parser.add_argument("--end", type=_date, help="last day (default: the bundle's last)")
    args = parser.parse_args(argv)
    if not pathlib.Path(args.bundle).is_dir():
        parser.error("no data bundle at {} (scripts/make_bundle.py writes one)".format(
            args.bundle))
    try:
        result = run(args.bundle, args.start, args.end)
    except RunRefused as exc:
        parser.error(str(exc))
    except Exception as exc:
        # A fault of the strategy is reported as such; any other error is
        # the engine's and keeps its traceback.
        if isinstance(exc, CustomException):
            detail = str(exc)
        elif is_user_exc(exc):
            detail = "".join(traceback.format_exception(exc))
        else:
            raise
        print("the strategy failed:\n" + detail, file=sys.stderr)
        return 1
    print(summary(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
