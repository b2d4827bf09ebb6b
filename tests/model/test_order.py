import copy
import datetime as dt
import decimal
import pickle
import subprocess
import sys
import weakref

import jsonpickle
import numpy as np
import pytest

import korvat.model.order as order_mod
from korvat.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from korvat.interface import Persistable
from korvat.model.order import LimitOrder, MarketOrder, Order, OrderStyle
from korvat.model.trade import Trade
from korvat.utils.exception import KVInvalidArgument

pytestmark = pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")

NOW = dt.datetime(2024, 1, 2, 21, 5)
TRADING_DAY = dt.datetime(2024, 1, 3, 21, 5)

PROPERTIES = [
    "order_id", "secondary_order_id", "trading_datetime", "datetime", "quantity",
    "unfilled_quantity", "order_book_id", "side", "position_effect", "message",
    "filled_quantity", "status", "price", "type", "avg_price", "transaction_cost",
    "frozen_price",
]
STATE_KEYS = [
    "order_id", "secondary_order_id", "calendar_dt", "trading_dt", "order_book_id",
    "quantity", "side", "position_effect", "message", "filled_quantity", "status",
    "frozen_price", "type", "transaction_cost", "avg_price",
]


@pytest.fixture
def clock(env):
    env.calendar_dt = NOW
    env.trading_dt = TRADING_DAY
    return env


class Warnings:
    """Stands in for the user logger and records what the order tells the user."""

    def __init__(self):
        self.messages = []

    def warn(self, *args):
        self.messages.append(args)


@pytest.fixture
def warnings_seen(monkeypatch):
    log = Warnings()
    monkeypatch.setattr(order_mod, "user_system_log", log)
    return log


class Fill:
    """Any object with the four values a fill reads."""

    def __init__(self, last_quantity, last_price, commission=0.0, tax=0.0):
        self.last_quantity = last_quantity
        self.last_price = last_price
        self.commission = commission
        self.tax = tax


def new_order(quantity=1000, style=None, side=SIDE.BUY, position_effect=None,
              order_book_id="000001.XSHE"):
    return Order.__from_create__(order_book_id, quantity, side, style or LimitOrder(10),
                                 position_effect)


def snapshot(order):
    return [getattr(order, "_" + name) for name in (
        "order_id", "secondary_order_id", "calendar_dt", "trading_dt", "quantity",
        "order_book_id", "side", "position_effect", "message", "filled_quantity", "status",
        "frozen_price", "type", "avg_price", "transaction_cost")]


# ------------------------------------------------------------------ order styles

@pytest.mark.parametrize("given, stored", [
    (10, 10.0), (10.25, 10.25), ("9.5", 9.5), (np.float64(1.25), 1.25), (np.int32(7), 7.0),
    (decimal.Decimal("2.5"), 2.5), (-3, -3.0), (0, 0.0), ("1e308", 1e308),
])
def test_limit_style_keeps_its_price_as_a_float(given, stored):
    style = LimitOrder(given)
    assert type(style.limit_price) is float and style.limit_price == stored
    assert style.get_limit_price() == stored


def test_limit_style_keeps_the_very_float_given_and_follows_reassignment(clock):
    price = 10.25
    style = LimitOrder(limit_price=price)
    assert style.get_limit_price() is price
    style.limit_price = 11.5
    assert style.get_limit_price() == 11.5
    assert new_order(style=style).frozen_price == 11.5


def test_a_new_order_asks_the_style_for_its_limit_price(clock):
    class Stepped(LimitOrder):
        def get_limit_price(self):
            return self.limit_price + 0.5

    class Audited(LimitOrder):
        def __getattribute__(self, name):
            if name == "get_limit_price":
                return lambda: 9.25
            return super().__getattribute__(name)

    style = LimitOrder(10)
    style.get_limit_price = lambda: 10.75          # replaced on the style itself
    assert new_order(style=style).frozen_price == 10.75
    assert new_order(style=Stepped(10)).frozen_price == 10.5
    assert new_order(style=Audited(10)).frozen_price == 9.25


NOT_FINITE = [
    (float("nan"), "nan"), (float("inf"), "inf"), (-float("inf"), "-inf"), ("nan", "nan"),
    ("-Infinity", "-inf"), ("1e400", "inf"), (np.float64("nan"), "nan"),
    (np.float32("inf"), "inf"), (decimal.Decimal("NaN"), "nan"),
]


@pytest.mark.parametrize("given, shown", NOT_FINITE)
def test_a_limit_price_that_is_not_a_finite_number_is_refused(given, shown):
    with pytest.raises(KVInvalidArgument) as info:
        LimitOrder(given)
    assert str(info.value) == ("LimitOrder: invalid value {} for argument 'limit_price': "
                               "expected a finite number".format(shown))


@pytest.mark.parametrize("price", [float("nan"), -float("inf"), np.float64("inf")])
def test_an_order_is_not_made_at_a_limit_price_reassigned_or_answered_out_of_reach(clock, price):
    class Answering(LimitOrder):
        def get_limit_price(self):
            return price

    reassigned = LimitOrder(10)
    reassigned.limit_price = price
    for style in (reassigned, Answering(10)):
        with pytest.raises(KVInvalidArgument,
                           match=r"^Order.__from_create__: invalid value .* for argument "
                                 r"'limit_price': expected a finite number$"):
            new_order(style=style)


def test_a_persisted_frozen_price_is_restored_as_stored(clock):
    state = new_order().get_state()
    state["frozen_price"] = float("inf")
    restored = Order()
    restored.set_state(state)
    assert restored.frozen_price == float("inf")


@pytest.mark.parametrize("build, error", [
    (lambda: LimitOrder(), TypeError),
    (lambda: LimitOrder(1, 2), TypeError),
    (lambda: LimitOrder(price=1), TypeError),
    (lambda: LimitOrder(1, limit_price=1), TypeError),
    (lambda: LimitOrder(None), TypeError),
    (lambda: LimitOrder("cheap"), ValueError),
    (lambda: MarketOrder(1), TypeError),
    (lambda: OrderStyle(1), TypeError),
])
def test_styles_refuse_bad_arguments(build, error):
    with pytest.raises(error):
        build()


def test_style_limit_prices_and_text_forms():
    with pytest.raises(NotImplementedError) as info:
        OrderStyle().get_limit_price()
    assert info.value.args == ()
    assert MarketOrder().get_limit_price() is None
    assert repr(MarketOrder()) == str(MarketOrder()) == "ORDER_TYPE.MARKET"
    assert repr(LimitOrder(9.9)) == str(LimitOrder(11)) == "ORDER_TYPE.LIMIT"
    assert repr(OrderStyle()).startswith("<korvat.model.order.OrderStyle object at ")


def test_style_classes_and_identity():
    assert OrderStyle.__bases__ == (object,)
    assert isinstance(MarketOrder(), OrderStyle) and isinstance(LimitOrder(1), OrderStyle)
    assert not isinstance(MarketOrder(), LimitOrder)
    assert MarketOrder() != MarketOrder()
    for cls in (OrderStyle, MarketOrder, LimitOrder):
        assert cls.__module__ == "korvat.model.order"


def test_styles_pickle():
    style = pickle.loads(pickle.dumps(LimitOrder(12.5)))
    assert type(style) is LimitOrder and style.limit_price == 12.5
    assert type(pickle.loads(pickle.dumps(MarketOrder()))) is MarketOrder


# ------------------------------------------------------------------ creation

@pytest.mark.parametrize("style, order_type, frozen, price", [
    (LimitOrder(10), ORDER_TYPE.LIMIT, 10.0, 10.0),
    (MarketOrder(), ORDER_TYPE.MARKET, 0.0, 0),
    (None, ORDER_TYPE.MARKET, 0.0, 0),
    (object(), ORDER_TYPE.MARKET, 0.0, 0),
    (OrderStyle(), ORDER_TYPE.MARKET, 0.0, 0),
])
def test_a_new_order_takes_type_and_frozen_price_from_its_style(clock, style, order_type,
                                                                 frozen, price):
    order = Order.__from_create__("000001.XSHE", 1000, SIDE.BUY, style, None)
    assert order.type is order_type
    assert type(order.frozen_price) is float and order.frozen_price == frozen
    assert type(order.price) is type(price) and order.price == price


def test_a_new_order_starts_pending_with_nothing_filled(clock):
    order = Order.__from_create__(order_book_id="IF2401", quantity=3, side=SIDE.SELL,
                                  style=MarketOrder(), position_effect=POSITION_EFFECT.OPEN)
    assert (order.order_book_id, order.quantity, order.side, order.position_effect) == (
        "IF2401", 3, SIDE.SELL, POSITION_EFFECT.OPEN)
    assert order.status is ORDER_STATUS.PENDING_NEW
    assert order.message == "" and order.secondary_order_id is None
    for value in (order.filled_quantity, order.avg_price, order.transaction_cost):
        assert type(value) is int and value == 0
    assert order.unfilled_quantity == 3
    assert order.datetime is NOW and order.trading_datetime is TRADING_DAY
    clock.calendar_dt = clock.trading_dt = dt.datetime(2030, 1, 1)
    assert order.datetime is NOW and order.trading_datetime is TRADING_DAY


def test_creation_stores_values_unchecked(clock):
    order = Order.__from_create__(None, -5, "sideways", None, "x")
    assert (order.order_book_id, order.quantity, order.side, order.position_effect) == (
        None, -5, "sideways", "x")


@pytest.mark.parametrize("call, field, value", [
    (lambda o: o.fill(trade=Fill(400, 10.0)), "filled_quantity", 400),
    (lambda o: o.mark_rejected(reject_reason="no cash"), "message", "no cash"),
    (lambda o: o.mark_cancelled(cancelled_reason="late", user_warn=False), "message", "late"),
    (lambda o: o.set_frozen_price(value=9.5), "frozen_price", 9.5),
    (lambda o: o.set_secondary_order_id(secondary_order_id=7), "secondary_order_id", "7"),
])
def test_operations_take_their_arguments_by_keyword(clock, warnings_seen, call, field, value):
    order = new_order(1000)
    call(order)
    assert getattr(order, field) == value


@pytest.mark.parametrize("call", [
    lambda o: o.fill(),
    lambda o: o.fill(Fill(1, 1.0), Fill(1, 1.0)),
    lambda o: o.fill(execution=Fill(1, 1.0)),
    lambda o: o.fill(Fill(1, 1.0), trade=Fill(1, 1.0)),
])
def test_fill_refuses_a_call_that_does_not_fit(clock, call):
    order = new_order(1000)
    before = snapshot(order)
    with pytest.raises(TypeError):
        call(order)
    assert snapshot(order) == before


def test_creation_refuses_a_call_that_does_not_fit(clock):
    for call in (lambda: Order.__from_create__("a", 1, SIDE.BUY, None),
                 lambda: Order.__from_create__("a", 1, SIDE.BUY, None, None, None),
                 lambda: Order.__from_create__("a", 1, SIDE.BUY, None, effect=None),
                 lambda: Order.__from_create__("a", 1, SIDE.BUY, None, None, side=None)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        Order(1)


def test_an_error_of_the_style_reaches_the_caller(clock):
    class Broken(LimitOrder):
        def get_limit_price(self):
            raise RuntimeError("no price")

    with pytest.raises(RuntimeError, match="no price"):
        new_order(style=Broken(1))


def test_a_subclass_creates_its_own_kind_and_draws_its_ids(clock):
    class HouseOrder(Order):
        @classmethod
        def order_id_gen(cls):
            return "house-1"

    class OwnIds(Order):
        def __init__(self):
            super().__init__()
            self.order_id_gen = lambda: "own-1"   # shadows the class method

    order = HouseOrder.__from_create__("000001.XSHE", 100, SIDE.BUY, None, None)
    assert type(order) is HouseOrder and order.order_id == "house-1"
    assert repr(order).startswith("HouseOrder({'order_id': 'house-1',")
    assert OwnIds.__from_create__("000001.XSHE", 100, SIDE.BUY, None, None).order_id == "own-1"


# ------------------------------------------------------------------ ids

def test_order_ids_follow_one_sequence_that_trades_do_not_touch(clock):
    first = new_order().order_id
    Trade.__from_create__(1, 10.0, 100, SIDE.BUY, None, "000001.XSHE")
    second = new_order().order_id
    assert second == first + 1


def test_a_fresh_id_iterator_replaces_a_broken_one(clock, monkeypatch):
    monkeypatch.setattr(order_mod, "id_gen", lambda: iter([500, 501]))
    for broken in (iter([]), 42):
        monkeypatch.setattr(Order, "_order_id_gen", broken)
        assert new_order().order_id == 500
        assert new_order().order_id == 501


def test_a_failure_of_the_fresh_iterator_and_interruptions_propagate(clock, monkeypatch):
    monkeypatch.setattr(Order, "_order_id_gen", iter([]))
    monkeypatch.setattr(order_mod, "id_gen", lambda: iter([]))
    with pytest.raises(StopIteration):
        Order.order_id_gen()

    def interrupted():
        raise KeyboardInterrupt
        yield

    monkeypatch.setattr(Order, "_order_id_gen", interrupted())
    with pytest.raises(KeyboardInterrupt):
        Order.order_id_gen()


# ------------------------------------------------------------------ fills

def test_two_fills_complete_an_order(clock):
    order = new_order(1000)
    order.fill(Fill(400, 10.0, commission=5.0, tax=0.0))
    assert (order.avg_price, order.transaction_cost, order.unfilled_quantity) == (10.0, 5.0, 600)
    assert order.status is ORDER_STATUS.PENDING_NEW
    order.fill(Fill(600, 10.5, commission=6.0, tax=1.0))
    assert order.avg_price == pytest.approx(10.3)
    assert (order.transaction_cost, order.unfilled_quantity) == (12.0, 0)
    assert order.status is ORDER_STATUS.FILLED


def test_a_fill_reads_a_trade_like_any_other_execution(clock):
    order = new_order(1000)
    trade = Trade.__from_create__(order.order_id, 10.0, 1000, SIDE.BUY, None, "000001.XSHE",
                                  commission=5, tax=1.5)
    order.fill(trade)
    assert (order.filled_quantity, order.avg_price, order.transaction_cost) == (1000, 10.0, 6.5)
    assert order.status is ORDER_STATUS.FILLED


def test_a_trade_subclass_is_read_through_its_properties(clock):
    class Adjusted(Trade):
        @property
        def last_price(self):
            return 99.0

    order = new_order(100)
    order.fill(Adjusted.__from_create__(1, 10.0, 100, SIDE.BUY, None, "000001.XSHE"))
    assert order.avg_price == 99.0


def reference_fill(avg, filled, cost, quantity, price, commission, tax):
    """The fill arithmetic written out in Python."""
    new_quantity = filled + quantity
    return ((avg * filled + price * quantity) / new_quantity, cost + (commission + tax),
            new_quantity)


@pytest.mark.parametrize("before, trade", [
    ((0, 0, 0), (400, 10.0, 5.0, 0.0)),
    ((0, 0, 0), (3, 7, 1, 2)),                                # all integers
    ((10.0, 400, 5.0), (600, 10.5, 6.0, 1.0)),
    ((10.1, 3, 0.3), (7, 10.7, 0.1, 0.2)),                    # rounding must match
    ((1 / 3, 3, 0), (1, 2 / 3, 1e-9, 1e9)),
    ((10.0, 2 ** 60, 0), (2 ** 60, 10.0, 0, 0)),              # beyond exact doubles
    ((10.0, 2 ** 53, 0), (1, 10.0, 0, 0)),
    ((0, 0, 0), (np.int64(5), np.float64(3.3), np.float32(0.1), 0)),
    ((0, 0, 0), (2, decimal.Decimal("1.5"), decimal.Decimal("0.1"), decimal.Decimal(0))),
    ((0, 0, 0), (True, 4.0, 0, 0)),
    ((float("nan"), 1, 0), (1, 1.0, 0, 0)),
])
def test_fill_arithmetic_matches_the_python_formula(clock, before, trade):
    avg, filled, cost = before
    order = new_order(quantity=2 ** 62)
    order._avg_price, order._filled_quantity, order._transaction_cost = avg, filled, cost
    order.fill(Fill(*trade))
    quantity, price, commission, tax = trade
    expected = reference_fill(avg, filled, cost, quantity, price, commission, tax)
    got = (order.avg_price, order.transaction_cost, order.filled_quantity)
    assert [type(v) for v in got] == [type(v) for v in expected]
    assert repr(got) == repr(expected)


def test_an_over_fill_is_refused_and_changes_nothing(clock):
    order = new_order(1000)
    order.fill(Fill(900, 10.0, commission=1.0))
    before = snapshot(order)
    with pytest.raises(AssertionError, match="above its quantity 1000"):
        order.fill(Fill(200, 11.0, commission=1.0))
    assert snapshot(order) == before
    order.fill(Fill(100, 11.0))
    assert order.status is ORDER_STATUS.FILLED


def test_the_over_fill_check_holds_with_assertions_disabled():
    script = (
        "import datetime\n"
        "from korvat.environment import Environment\n"
        "from korvat.const import SIDE\n"
        "from korvat.model.order import Order, MarketOrder\n"
        "class Fill: last_quantity, last_price, commission, tax = 20, 1.0, 0.0, 0.0\n"
        "Environment()\n"
        "order = Order.__from_create__('A', 10, SIDE.BUY, MarketOrder(), None)\n"
        "try:\n"
        "    order.fill(Fill())\n"
        "except AssertionError:\n"
        "    print('refused', order.filled_quantity)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True,
                         check=True)
    assert out.stdout.split() == ["refused", "0"]


def test_objects_made_before_a_second_import_keep_working():
    script = (
        "import datetime, sys\n"
        "from korvat.environment import Environment\n"
        "from korvat.const import SIDE, ORDER_STATUS\n"
        "import korvat.model.order as first_order, korvat.model.trade as first_trade\n"
        "env = Environment()\n"
        "env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2)\n"
        "order = first_order.Order.__from_create__('A', 10, SIDE.BUY, None, None)\n"
        "trade = first_trade.Trade.__from_create__(order.order_id, 2.0, 4, SIDE.BUY, None, 'A')\n"
        "for name in ('korvat.model.order', 'korvat.model.trade'):\n"
        "    del sys.modules[name]\n"
        "import korvat.model.order as order_mod, korvat.model.trade as trade_mod\n"
        "assert order_mod is not first_order and order_mod.Order is first_order.Order\n"
        "assert trade_mod.Trade is first_trade.Trade\n"
        "order.fill(trade)\n"
        "order.fill(trade_mod.Trade.__from_create__(1, 2.0, 6, SIDE.BUY, None, 'A'))\n"
        "again = order_mod.Order.__from_create__('B', 1, SIDE.BUY, order_mod.LimitOrder(3), None)\n"
        "print(order.status is ORDER_STATUS.FILLED, order.get_state()['filled_quantity'],\n"
        "      again.order_id == order.order_id + 1, again.price, repr(trade)[:6])\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "10", "True", "3.0", "Trade("]


class NoCosts:
    last_quantity = 100
    last_price = 10.0


@pytest.mark.parametrize("trade, error", [
    (NoCosts(), AttributeError),                  # commission and tax missing
    (Fill(100, None), TypeError),                 # price cannot be multiplied
    (Fill(100, 10.0, commission="x"), TypeError),
    (Fill(0, 10.0), ZeroDivisionError),           # nothing filled, nothing to average
    (object(), AttributeError),
])
def test_a_failing_fill_leaves_the_order_as_it_was(clock, trade, error):
    order = new_order(1000)
    before = snapshot(order)
    with pytest.raises(error):
        order.fill(trade)
    assert snapshot(order) == before


def test_a_zero_fill_on_a_partly_filled_order_only_adds_costs(clock):
    order = new_order(1000)
    order.fill(Fill(100, 10.0, commission=1.0))
    order.fill(Fill(0, 50.0, commission=2.0, tax=0.5))
    assert (order.filled_quantity, order.avg_price, order.transaction_cost) == (100, 10.0, 3.5)


# ------------------------------------------------------------------ life cycle

PENDING_NEW, ACTIVE, FILLED, REJECTED, PENDING_CANCEL, CANCELLED = (
    ORDER_STATUS.PENDING_NEW, ORDER_STATUS.ACTIVE, ORDER_STATUS.FILLED, ORDER_STATUS.REJECTED,
    ORDER_STATUS.PENDING_CANCEL, ORDER_STATUS.CANCELLED)
OPEN = (PENDING_NEW, ACTIVE, PENDING_CANCEL)
ALL = OPEN + (FILLED, REJECTED, CANCELLED, None)


@pytest.mark.parametrize("status", ALL)
def test_status_transitions(clock, warnings_seen, status):
    is_open = status in OPEN

    def order_in(s):
        order = new_order(1000)
        order._status = s
        return order

    order = order_in(status)
    assert order.is_final() is (not is_open)
    assert order.is_active() is (status is ACTIVE)

    order.active()
    assert order.status is ACTIVE

    order = order_in(status)
    order.set_pending_cancel()
    assert order.status is (PENDING_CANCEL if is_open else status)

    order = order_in(status)
    order.mark_rejected("no cash")
    assert order.status is (REJECTED if is_open else status)
    assert order.message == ("no cash" if is_open else "")

    order = order_in(status)
    order.mark_cancelled("by user", user_warn=False)
    assert order.status is (CANCELLED if is_open else status)

    assert warnings_seen.messages == ([("no cash",)] if is_open else [])


@pytest.mark.parametrize("user_warn, warned", [
    (True, True), (1, True), ("yes", True), (False, False), (0, False), ("", False), ([], False),
])
def test_cancellation_warns_the_user_when_asked(clock, warnings_seen, user_warn, warned):
    order = new_order()
    order.active()
    reason = object()
    order.mark_cancelled(reason, user_warn)
    assert order.message is reason and order.status is CANCELLED
    assert warnings_seen.messages == ([(reason,)] if warned else [])
    order.mark_cancelled("again")
    order.mark_rejected("again")
    assert order.message is reason and order.status is CANCELLED
    assert len(warnings_seen.messages) == int(warned)


def test_cancellation_warns_by_default(clock, warnings_seen):
    new_order().mark_cancelled("too late")
    assert warnings_seen.messages == [("too late",)]


def test_a_failing_warning_propagates_after_the_status_changed(clock, monkeypatch):
    class Failing:
        def warn(self, message):
            raise RuntimeError("log is down")

    monkeypatch.setattr(order_mod, "user_system_log", Failing())
    order = new_order()
    with pytest.raises(RuntimeError, match="log is down"):
        order.mark_rejected("no cash")
    assert order.status is REJECTED


def test_fills_ignore_the_status(clock):
    order = new_order(1000)
    order.mark_cancelled("gone", user_warn=False)
    order.fill(Fill(400, 10.0))
    assert order.status is CANCELLED
    order.fill(Fill(600, 10.0))
    assert order.status is FILLED


def test_frozen_price_and_exchange_id(clock):
    market = new_order(style=MarketOrder())
    market.set_frozen_price(12.5)
    assert (market.frozen_price, market.price) == (12.5, 0)
    limit = new_order(style=LimitOrder(10))
    limit.set_frozen_price(9.5)
    assert limit.price == 9.5
    limit.set_secondary_order_id(12345)
    assert limit.secondary_order_id == "12345"
    limit.mark_rejected("x")
    limit.set_frozen_price(1.0)
    assert limit.frozen_price == 1.0 and limit.status is REJECTED


def test_a_bare_order(clock):
    order = Order()
    assert snapshot(order) == [None] * 15
    assert order.is_final() is True and order.is_active() is False
    order.set_pending_cancel()
    order.mark_rejected("x")
    order.mark_cancelled("x")
    assert order.status is None
    order.active()
    assert order.status is ACTIVE
    with pytest.raises(TypeError):
        order.unfilled_quantity


# ------------------------------------------------------------------ persisted state

@pytest.mark.parametrize("position_effect, stored", [
    (None, None), (POSITION_EFFECT.CLOSE_TODAY, "CLOSE_TODAY"), (POSITION_EFFECT.OPEN, "OPEN"),
])
def test_state_keeps_enumerations_by_name(clock, position_effect, stored):
    order = new_order(position_effect=position_effect, side=SIDE.SELL)
    state = order.get_state()
    assert list(state) == STATE_KEYS
    assert state["position_effect"] == stored
    assert (state["side"], state["status"], state["type"]) == ("SELL", "PENDING_NEW", "LIMIT")
    assert state["calendar_dt"] is NOW and state["trading_dt"] is TRADING_DAY


def test_state_restores_every_field(clock):
    order = new_order(1000, position_effect=POSITION_EFFECT.CLOSE)
    order.set_secondary_order_id("EX-9")
    order.fill(Fill(300, 10.2, commission=3.0, tax=0.5))
    order.active()
    restored = Order()
    restored.set_state(order.get_state())
    assert snapshot(restored) == snapshot(order)
    assert restored.get_state() == order.get_state()


def test_state_without_an_exchange_id_keeps_the_one_held(clock):
    state = new_order().get_state()
    del state["secondary_order_id"]
    order = Order()
    order.set_state(state)
    assert order.secondary_order_id is None
    order.set_secondary_order_id("kept")
    order.set_state(state)
    assert order.secondary_order_id == "kept"


class StateView:
    """A mapping that is not a dict: item access and the `in` test only."""

    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __contains__(self, key):
        return key in self._data


def test_state_restores_from_any_mapping(clock):
    order = new_order()
    restored = Order()
    restored.set_state(StateView(order.get_state()))
    assert snapshot(restored) == snapshot(order)


@pytest.mark.parametrize("change, error_key", [
    (lambda s: s.update(status="DONE"), "DONE"),
    (lambda s: s.update(side="LONG"), "LONG"),
    (lambda s: s.update(position_effect="CLOSE_YESTERDAY"), "CLOSE_YESTERDAY"),
    (lambda s: s.update(type="STOP"), "STOP"),
    (lambda s: s.pop("quantity"), "quantity"),
    (lambda s: s.pop("avg_price"), "avg_price"),
])
def test_a_bad_state_raises_and_changes_nothing(clock, change, error_key):
    state = new_order(500).get_state()
    change(state)
    order = new_order(1000)
    order.fill(Fill(100, 10.0))
    before = snapshot(order)
    with pytest.raises(KeyError) as info:
        order.set_state(state)
    assert info.value.args == (error_key,)
    assert snapshot(order) == before


def test_state_of_a_bare_order_fails():
    with pytest.raises(AttributeError):
        Order().get_state()


def test_enumeration_helpers():
    assert Order._enum_to_str(SIDE.BUY) == "BUY"
    assert Order._str_to_enum(ORDER_STATUS, "CANCELLED") is CANCELLED
    with pytest.raises(KeyError):
        Order._str_to_enum(ORDER_STATUS, "GONE")


def test_orders_count_as_persistable():
    assert issubclass(Order, Persistable) and isinstance(Order(), Persistable)


@pytest.mark.parametrize("dumps, loads", [
    (pickle.dumps, pickle.loads),
    (lambda o: pickle.dumps(o, 0), pickle.loads),
    (copy.deepcopy, lambda o: o),
    (jsonpickle.encode, jsonpickle.decode),
])
def test_orders_pickle(clock, dumps, loads):
    order = new_order(1000, position_effect=POSITION_EFFECT.OPEN)
    order.fill(Fill(250, 10.0, commission=1.0))
    order.set_secondary_order_id("EX-1")
    order.note = "placed by the rebalancer"
    copy_ = loads(dumps(order))
    assert type(copy_) is Order and copy_ is not order
    assert snapshot(copy_) == snapshot(order)
    assert copy_.note == "placed by the rebalancer"
    copy_.fill(Fill(750, 10.0))
    assert copy_.status is FILLED and order.status is PENDING_NEW


class HouseOrder(Order):
    def __init__(self):
        super().__init__()
        self.desk = "A"


def test_subclasses_and_bare_orders_pickle(clock):
    order = HouseOrder.__from_create__("000001.XSHE", 10, SIDE.BUY, None, None)
    copy_ = pickle.loads(pickle.dumps(order))
    assert type(copy_) is HouseOrder and copy_.desk == "A"
    assert snapshot(copy_) == snapshot(order)
    assert snapshot(pickle.loads(pickle.dumps(Order()))) == [None] * 15


class SlottedOrder(Order):
    __slots__ = ("desk", "__book", "unset")


COPIES = [
    (copy.copy, "copy"), (copy.deepcopy, "deepcopy"),
    (lambda o: pickle.loads(pickle.dumps(o, 0)), "pickle 0"),
    (lambda o: pickle.loads(pickle.dumps(o, 2)), "pickle 2"),
    (lambda o: pickle.loads(pickle.dumps(o, pickle.HIGHEST_PROTOCOL)), "pickle highest"),
]


@pytest.mark.parametrize("copied", [c for c, _ in COPIES], ids=[i for _, i in COPIES])
def test_a_subclass_with_slots_keeps_them_in_copies_and_pickles(clock, copied):
    order = SlottedOrder.__from_create__("000001.XSHE", 10, SIDE.BUY, None, None)
    order.desk = "A"
    order._SlottedOrder__book = ["kept"]
    order.note = "in the dictionary"
    copy_ = copied(order)
    assert type(copy_) is SlottedOrder and copy_ is not order
    assert snapshot(copy_) == snapshot(order)
    assert copy_.desk == "A" and copy_._SlottedOrder__book == ["kept"]
    assert copy_.note == "in the dictionary"
    assert not hasattr(copy_, "unset")
    # a slot's value stays shared by a shallow copy only, as with Python objects
    assert (copy_._SlottedOrder__book is order._SlottedOrder__book) == (copied is copy.copy)


# ------------------------------------------------------------------ class and text form

def test_class_shape():
    assert Order.__bases__ == (object,)
    assert Order.__module__ == "korvat.model.order" and Order.__qualname__ == "Order"
    declared = [name for name, value in vars(Order).items() if isinstance(value, property)]
    assert declared == PROPERTIES
    assert Order.__repr__ is order_mod.property_repr


def test_properties_are_read_only_and_fields_are_private_attributes(clock):
    order = new_order()
    with pytest.raises(AttributeError):
        order.status = ACTIVE
    order._message = "set by a broker"
    assert order.message == "set by a broker"
    with pytest.raises(AttributeError):
        del order._message


def test_text_form_lists_the_properties_in_order(clock):
    order = new_order(1000, side=SIDE.BUY)
    text = repr(order)
    assert text == str(order)
    assert text.startswith("Order({'order_id': ")
    assert [k for k in order.__simple_object__()] == PROPERTIES
    assert text == "Order({!r})".format(order.__simple_object__())
    assert "'side': SIDE.BUY" in text and "'status': ORDER_STATUS.PENDING_NEW" in text
    assert "'_" not in text


def test_orders_compare_by_identity_and_are_collected(clock):
    a, b = new_order(), new_order()
    a_state = a.get_state()
    b.set_state(a_state)
    assert a != b and a == a
    ref = weakref.ref(a)
    a.self_reference = a
    del a
    import gc
    gc.collect()
    assert ref() is None
