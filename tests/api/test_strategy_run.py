"""A strategy loaded from source text into the strategy scope runs its
functions against the data of a generated bundle: subscriptions reach the
universe, history_bars the stored day bars, and orders an account model
through the portfolio."""
import datetime as dt
import os
import pathlib
import sys

import bcolz
import numpy as np
import pandas as pd
import pytest

from korvat.api import strategy_scope
from korvat.const import EXECUTION_PHASE, SIDE
from korvat.core.algo_intake import SourceCodeAlgoIntake
from korvat.core.algo_state import AlgoState
from korvat.data_proxy import open_bundle
from korvat.execution_context import ExecutionContext
from korvat.model.order import LimitOrder, MarketOrder, Order
from korvat.model.portfolio import Portfolio
from korvat.utils.exception import KVInvalidArgument, is_user_exc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "model"))
from trading_models import StockAccount  # noqa: E402

# A strategy as an author writes it: ids, a symbol and an Instrument mixed.
STRATEGY = """\
def init(context):
    context.stock = "000001.XSHE"
    subscribe([context.stock, "浦发银行"])
    subscribe(instruments("600519.XSHG"))
    unsubscribe("600519.XSHG")

def handle_bar(context, bar_dict):
    context.closes = history_bars(context.stock, 5, "1d", "close")
    context.bars = history_bars("浦发银行", 3, "1d", ["datetime", "close"])
    context.orders = order(context.stock, 100)
    context.orders += order_to("浦发银行", 300, 10.5)
    context.orders += order(instruments("600519.XSHG"), -200, style=MarketOrder())
"""

DAY = dt.datetime(2016, 3, 1, 15, 0)   # a Tuesday of the bundle's second year


class OrderingAccount(StockAccount):
    """Makes one order per request, as an account model of a mod does."""

    def order(self, order_book_id, quantity, style, target=False):
        self.orders.append((order_book_id, quantity, style, target))
        side = SIDE.BUY if quantity > 0 else SIDE.SELL
        return Order.__from_create__(order_book_id, abs(quantity), side, style, None)


def stored_closes(bundle_path, order_book_id, last_day, count):
    """The last `count` closes stored on or before `last_day` (YYYYMMDD),
    in yuan, read straight from the day-bar table."""
    table = bcolz.open(os.path.join(bundle_path, "stocks.bcolz"), "r")
    start, end = table.attrs["line_map"][order_book_id]
    rows = table[start:end]
    rows = rows[rows["date"] <= last_day][-count:]
    return rows["date"], np.round(rows["close"] / 10000.0, 2)


@pytest.fixture
def run(env, bundle_path):
    """A day run on DAY over the generated bundle, with a stock account."""
    open_bundle(bundle_path)
    env.account = OrderingAccount(1_000_000)
    env.portfolio = Portfolio(DAY.date(), 1.0, 1_000_000, {"STOCK": env.account},
                              register_event=False)
    env.calendar_dt = env.trading_dt = DAY
    return env


@pytest.fixture
def strategy():
    return SourceCodeAlgoIntake(STRATEGY).load(strategy_scope(), safe_mode=True)


def test_a_loaded_strategy_subscribes_reads_bars_and_orders(run, bundle_path, strategy):
    context = AlgoState()

    ExecutionContext.set_phase(EXECUTION_PHASE.ON_INIT)
    strategy["init"](context)
    assert run.get_universe() == {"000001.XSHE", "600000.XSHG"}

    ExecutionContext.set_phase(EXECUTION_PHASE.ON_BAR)
    strategy["handle_bar"](context, None)

    # Day bars up to the current day, nothing later; no event falls between
    # these bars and the day they are adjusted to, so they are the stored ones.
    days, closes = stored_closes(bundle_path, "000001.XSHE", 20160301, 5)
    assert days[-1] == 20160301
    np.testing.assert_array_equal(context.closes, closes)
    days, closes = stored_closes(bundle_path, "600000.XSHG", 20160301, 3)
    assert context.bars.dtype.names == ("datetime", "close")
    np.testing.assert_array_equal(context.bars["datetime"], days.astype(np.uint64) * 1000000)
    np.testing.assert_array_equal(context.bars["close"], closes)

    # The account sees order_book_ids, whatever the strategy named.
    requests = run.account.orders
    assert [(oid, qty, target) for oid, qty, _, target in requests] == [
        ("000001.XSHE", 100, False), ("600000.XSHG", 300, True), ("600519.XSHG", -200, False)]
    styles = [style for _, _, style, _ in requests]
    assert isinstance(styles[0], MarketOrder) and isinstance(styles[2], MarketOrder)
    assert isinstance(styles[1], LimitOrder) and styles[1].get_limit_price() == 10.5
    assert [(o.order_book_id, o.side, o.quantity) for o in context.orders] == [
        ("000001.XSHE", SIDE.BUY, 100), ("600000.XSHG", SIDE.BUY, 300),
        ("600519.XSHG", SIDE.SELL, 200)]


@pytest.mark.parametrize("fields, names", [
    ("('close', 'datetime')", ("close", "datetime")),       # a tuple: in its order
    ("{'close', 'volume', 'datetime'}", ("datetime", "close", "volume")),   # a set: the bars'
    ("(f for f in ['open', 'close'])", ("open", "close")),
])
def test_field_names_in_other_iterables_reach_the_bars_as_a_list(run, fields, names):
    scope = SourceCodeAlgoIntake(
        "def handle_bar(context, bar_dict):\n"
        "    context.got = history_bars('000001.XSHE', 5, '1d', " + fields + ")\n"
        "    context.want = history_bars('000001.XSHE', 5, '1d', " + repr(list(names)) + ")\n"
    ).load(strategy_scope())
    ExecutionContext.set_phase(EXECUTION_PHASE.ON_BAR)
    context = AlgoState()
    scope["handle_bar"](context, None)
    assert context.got.dtype.names == names and len(context.got) == 5
    np.testing.assert_array_equal(context.got, context.want)


@pytest.mark.parametrize("call, error", [
    # minute bars in a day run
    ("history_bars('000001.XSHE', 5, '1m')", KVInvalidArgument),
    # an instrument the bundle does not hold
    ("history_bars('NOPE.XSHE', 5, '1d')", KVInvalidArgument),
    # no field names at all
    ("history_bars('000001.XSHE', 5, '1d', [])", KVInvalidArgument),
    ("history_bars('000001.XSHE', 5, '1d', set())", KVInvalidArgument),
    ("order('NOPE.XSHE', 100)", KVInvalidArgument),
    ("subscribe(['000001.XSHE', 'NOPE.XSHE'])", KVInvalidArgument),
    # a call that does not fit the function
    ("history_bars('000001.XSHE')", TypeError),
])
def test_a_strategy_mistake_reaches_the_host_as_a_user_error(run, call, error):
    scope = SourceCodeAlgoIntake("def handle_bar(context, bar_dict):\n    " + call + "\n") \
        .load(strategy_scope())
    ExecutionContext.set_phase(EXECUTION_PHASE.ON_BAR)
    with pytest.raises(error) as caught:
        scope["handle_bar"](AlgoState(), None)
    assert is_user_exc(caught.value)
    assert run.get_universe() == set() and run.account.orders == []


# ------------------------------------------------ the calendar's first morning

FIRST_MORNING = """\
def before_trading(context):
    context.one = history_bars("000001.XSHE", 5, "1d", "close")
    context.several = history_bars("000001.XSHE", 5, "1d", ["datetime", "close"])
    context.defaults = history_bars("000001.XSHE", 5, "1d")
    context.post = history_bars("000001.XSHE", 5, "1d", "close", adjust_type="post")
    context.none = history_bars("000001.XSHE", 5, "1d", "open", adjust_type="none")
    context.curve = get_yield_curve()
    context.tenor = get_yield_curve(tenor="1Y")
"""


def morning(env, day, source=FIRST_MORNING):
    """Runs the strategy's before_trading at 09:00 of `day`; its context."""
    env.calendar_dt = env.trading_dt = dt.datetime.combine(day, dt.time(9, 0))
    scope = SourceCodeAlgoIntake(source).load(strategy_scope())
    ExecutionContext.set_phase(EXECUTION_PHASE.BEFORE_TRADING)
    context = AlgoState()
    scope["before_trading"](context)
    return context


def test_the_first_morning_reads_histories_with_no_bars_and_no_yield_curve(run, bundle_path):
    proxy = run.data_proxy
    first, second = (d.date() for d in proxy.get_trading_calendar()[:2])
    context = morning(run, first)
    # What the data source answers for a window with no bars, as for a stock
    # before its listing: an empty column or records of the fields asked.
    source, stock = proxy.data_source, proxy.instruments("000001.XSHE")
    for got, fields, adjust in [(context.one, "close", "pre"),
                                (context.several, ["datetime", "close"], "pre"),
                                (context.defaults, ["datetime", "open", "high", "low", "close",
                                                    "volume"], "pre"),
                                (context.post, "close", "post"),
                                (context.none, "open", "none")]:
        empty = source.history_bars(stock, 5, "1d", fields, dt.datetime(2000, 1, 1),
                                    adjust_type=adjust, adjust_orig=run.trading_dt)
        assert got.shape == (0,) and got.dtype == empty.dtype, fields
    assert context.curve.shape == (0, 21) and list(context.curve.columns[:2]) == ["0S", "1M"]
    assert context.tenor.name == "1Y" and len(context.tenor) == 0

    # A date of the calendar is still after "now" that morning; the day before
    # it has no trading date before it.
    with pytest.raises(KVInvalidArgument, match=r"^get_yield_curve: 2015-01-05 00:00:00 >= "
                                                r"now\(2015-01-04 00:00:00\)$"):
        morning(run, first, "def before_trading(context):\n    get_yield_curve('2015-01-05')\n")
    with pytest.raises(ValueError, match="no trading date 1 before 2015-01-05"):
        morning(run, first, "def before_trading(context):\n"
                            "    get_previous_trading_date('2015-01-05')\n")

    # The next morning reads the first day's bar and curve.
    context = morning(run, second)
    days, closes = stored_closes(bundle_path, "000001.XSHE", 20150105, 5)
    assert days.tolist() == [20150105]
    np.testing.assert_array_equal(context.one, closes)
    assert context.curve.index.tolist() == [pd.Timestamp(first)]


def test_a_bars_short_histories_on_the_first_morning_hold_no_bars(run):
    proxy = run.data_proxy
    first = proxy.get_trading_calendar()[0].date()
    bar = proxy.get_bar("000001.XSHE", first)
    run.calendar_dt = run.trading_dt = dt.datetime.combine(first, dt.time(9, 0))
    ExecutionContext.set_phase(EXECUTION_PHASE.BEFORE_TRADING)
    with np.errstate(all="ignore"), pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        assert np.isnan(bar.mavg(5))
    assert bar.vwap(5) == 0
