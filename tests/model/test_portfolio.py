import datetime as dt
import json
import math
import pathlib
import pickle
import sys
import warnings

import jsonpickle
import pytest

from korvat.events import EVENT, Event, EventBus
from korvat.interface import Persistable
from korvat.model.portfolio import MixedPositions, Portfolio

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from trading_models import FutureAccount, Market, StockAccount, hold  # noqa: E402

START = dt.date(2024, 1, 2)

# jsonpickle announces a future change of its default at every call.
pytestmark = pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")


@pytest.fixture
def market(env):
    m = Market(env)
    for oid in ("000001.XSHE", "600000.XSHG", "000002.XSHE"):
        m.add(oid)
    for oid in ("IF2401", "RB2405"):
        m.add(oid, type="Future")
    env.trading_dt = dt.datetime.combine(START, dt.time(9, 31))
    return m


class Figures:
    """An account that is not a LedgerCore, with fixed figures."""

    def __init__(self, total_value=0, **figures):
        self.total_value = total_value
        self.positions = {}
        for name in ("cash", "frozen_cash", "market_value", "transaction_cost"):
            setattr(self, name, figures.get(name, 0))
        if "dividend_receivable" in figures:
            self.dividend_receivable = figures["dividend_receivable"]


def make(accounts, units=1_000_000, static=1.0, start=START, register_event=False):
    return Portfolio(start, static, units, accounts, register_event=register_event)


# ------------------------------------------------------------------ figures

def test_figures_of_a_portfolio_up_ten_percent(env, market):
    portfolio = make({"STOCK": Figures(1_100_000)})
    assert portfolio.unit_net_value == 1.1
    assert portfolio.total_returns == pytest.approx(0.1)
    assert portfolio.pnl == pytest.approx(100_000)
    assert portfolio.daily_pnl == pytest.approx(100_000)
    assert portfolio.daily_returns == pytest.approx(0.1)
    assert portfolio.starting_cash == 1_000_000
    assert portfolio.portfolio_value == portfolio.total_value == 1_100_000

    assert portfolio.annualized_returns == 1.1 ** 365 - 1
    env.trading_dt = dt.datetime.combine(START + dt.timedelta(days=364), dt.time(15))
    assert portfolio.annualized_returns == portfolio.total_returns


def test_annualised_return_edge_days(env, market):
    portfolio = make({"STOCK": Figures(1_100_000)})
    env.trading_dt = dt.datetime.combine(START - dt.timedelta(days=1), dt.time(15))
    with pytest.raises(ZeroDivisionError):
        portfolio.annualized_returns
    env.trading_dt = dt.datetime.combine(START - dt.timedelta(days=3), dt.time(15))
    assert portfolio.annualized_returns == 1.1 ** (365 / -2.0) - 1


@pytest.mark.parametrize("day", [0, 4, 364])
def test_annualised_return_of_a_negative_unit_net_value_is_nan(env, market, day):
    portfolio = make({"STOCK": Figures(-50_000)})
    env.trading_dt = dt.datetime.combine(START + dt.timedelta(days=day), dt.time(15))
    result = portfolio.annualized_returns
    assert isinstance(result, float) and math.isnan(result)


def test_sums_walk_the_accounts_live(market):
    stock = Figures(10, cash=1, frozen_cash=2, market_value=3, transaction_cost=4,
                    dividend_receivable=5)
    future = Figures(20.5, cash=1.5, frozen_cash=2.5, market_value=3.5, transaction_cost=4.5,
                     dividend_receivable=7)
    portfolio = make({"STOCK": stock, "FUTURE": future})
    assert (portfolio.total_value, portfolio.cash, portfolio.frozen_cash,
            portfolio.market_value, portfolio.transaction_cost,
            portfolio.dividend_receivable) == (30.5, 2.5, 4.5, 6.5, 8.5, 12)
    future.cash = 100
    assert portfolio.cash == 101


def test_an_account_without_dividend_receivable_counts_zero(market):
    class Failing(Figures):
        @property
        def dividend_receivable(self):
            raise ValueError("broken")

    assert make({"STOCK": Figures(dividend_receivable=5), "FUTURE": Figures()}) \
        .dividend_receivable == 5
    with pytest.raises(ValueError):
        make({"STOCK": Failing()}).dividend_receivable


def test_no_accounts(market):
    portfolio = make({})
    for name in ("total_value", "cash", "frozen_cash", "market_value", "transaction_cost",
                 "dividend_receivable"):
        value = getattr(portfolio, name)
        assert value == 0 and type(value) is int, name
    assert portfolio.unit_net_value == 0.0
    assert portfolio.stock_account is None and portfolio.future_account is None
    with pytest.raises(KeyError):
        portfolio.order("000001.XSHE", 100, None)
    assert json.loads(portfolio.get_state())["accounts"] == {}


def test_zero_units_and_zero_static_value(market):
    portfolio = make({"STOCK": Figures(500)}, units=0, static=1.0)
    assert portfolio.daily_pnl == 500
    for name in ("unit_net_value", "total_returns", "pnl", "daily_returns"):
        with pytest.raises(ZeroDivisionError):
            getattr(portfolio, name)
    portfolio = make({"STOCK": Figures(500)}, units=100, static=0)
    assert portfolio.daily_returns == 0 and type(portfolio.daily_returns) is int
    assert portfolio.daily_pnl == 500


def test_model_accounts_are_summed_from_their_state_and_overrides(market):
    stock = StockAccount(1000)
    hold(stock, "000001.XSHE", 100, 10.0)
    stock._frozen_cash = 200
    stock._transaction_cost = 5

    class OwnCash(FutureAccount):
        @property
        def cash(self):
            return 1

        @property
        def market_value(self):
            return 2

    future = OwnCash(3000)
    hold(future, "IF2401", 1, 4000.0)
    portfolio = make({"STOCK": stock, "FUTURE": future})
    assert portfolio.cash == 800 + 1
    assert portfolio.market_value == 1000.0 + 2
    assert portfolio.frozen_cash == 200
    assert portfolio.transaction_cost == 5
    assert portfolio.total_value == 2000.0 + 3002   # the model's total uses its own market value

    stock.positions["000001.XSHE"]._quantity = 50
    stock._total_cash = 1500
    assert portfolio.market_value == 500.0 + 2
    assert portfolio.cash == 1300 + 1


def test_a_model_account_with_its_own_attribute_access_is_summed_through_it(market):
    figures = ("cash", "frozen_cash", "market_value", "transaction_cost")

    class Audited(StockAccount):
        def __getattribute__(self, name):
            value = super().__getattribute__(name)
            return 10 if name in figures else value

    portfolio = make({"STOCK": Audited(1000), "FUTURE": Audited(2000)})
    assert [getattr(portfolio, name) for name in figures] == [20, 20, 20, 20]


# ------------------------------------------------------------ day start

def test_pre_before_trading_renews_the_static_unit_net_value(env, market):
    account = Figures(1_100_000)
    portfolio = make({"STOCK": account}, register_event=True)
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert portfolio.static_unit_net_value == 1.1
    assert portfolio.daily_pnl == pytest.approx(0.0)
    assert portfolio.daily_returns == pytest.approx(0.0)
    account.total_value = 1_210_000
    assert portfolio.daily_returns == pytest.approx(0.1)


def test_listener_registration(env, market):
    order = []
    bus = env.event_bus
    bus.add_listener(EVENT.PRE_BEFORE_TRADING, lambda e: order.append("earlier"))

    class Recording(Portfolio):
        def __init__(self, name, register_event=True):
            self.name = name
            super().__init__(START, 1.0, 1, {}, register_event)

        def _pre_before_trading(self, event):
            order.append(self.name)

    Recording("silent", register_event=False)
    Recording("first")
    Recording("second")
    bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert order == ["second", "first", "earlier"]


def test_construction_stores_the_values_unchanged(market):
    accounts = {"STOCK": Figures()}
    portfolio = Portfolio(start_date=None, static_unit_net_value=2, units=3, accounts=accounts,
                          register_event=False)
    assert portfolio.accounts is accounts
    assert portfolio.stock_account is accounts["STOCK"]
    assert (portfolio.start_date, portfolio.static_unit_net_value, portfolio.units) == \
        (None, 2, 3)
    assert type(portfolio).__mro__ == (Portfolio, object)
    assert issubclass(Portfolio, Persistable)


# ------------------------------------------------------------------ orders

def test_order_goes_to_the_account_of_the_instrument_type(market):
    stock, future = StockAccount(0), FutureAccount(0)
    portfolio = make({"STOCK": stock, "FUTURE": future})
    style = object()
    assert portfolio.order("000001.XSHE", 100, style) == ["order of 000001.XSHE"]
    assert portfolio.order(order_book_id="IF2401", quantity=2, style=style, target=True) == \
        ["order of IF2401"]
    assert stock.orders == [("000001.XSHE", 100, style, False)]
    assert future.orders == [("IF2401", 2, style, True)]


def test_order_for_an_account_type_the_portfolio_lacks(market):
    stock = StockAccount(0)
    with pytest.raises(KeyError, match="IF2401 is traded in a FUTURE account, and the "
                                       "portfolio has none"):
        make({"STOCK": stock}).order("IF2401", 1, None)
    assert stock.orders == []


# ------------------------------------------------------------- persistence

def funded_portfolio():
    stock, future = StockAccount(1000), FutureAccount(5000)
    hold(stock, "000001.XSHE", 100, 10.0)
    hold(future, "IF2401", 1, 3500.0)
    return make({"STOCK": stock, "FUTURE": future}, units=9000, static=1.05)


def test_state_is_utf8_jsonpickle_text_with_the_four_entries(market):
    state = funded_portfolio().get_state()
    assert isinstance(state, bytes)
    raw = json.loads(state.decode("utf-8"))
    assert list(raw) == ["start_date", "static_unit_net_value", "units", "accounts"]
    assert list(raw["accounts"]) == ["STOCK", "FUTURE"]
    decoded = jsonpickle.decode(state.decode("utf-8"))
    assert decoded["start_date"] == START
    assert decoded["accounts"]["STOCK"] == {
        "total_cash": 1000, "positions": {"000001.XSHE": {"quantity": 100, "last_price": 10.0}}}


def test_state_round_trip_announces_nothing(market):
    portfolio = funded_portfolio()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        state = portfolio.get_state()
        portfolio.set_state(state)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert state == jsonpickle.encode(jsonpickle.decode(state.decode("utf-8"))).encode()


def test_state_round_trips_into_the_same_accounts(market):
    source = funded_portfolio()
    state = source.get_state()

    target = make({"STOCK": StockAccount(0), "FUTURE": FutureAccount(0)}, units=1, static=1.0,
                  start=dt.date(2000, 1, 1))
    accounts = target.accounts
    stock_account = target.stock_account
    view = target.positions
    assert target.set_state(state) is None
    assert (target.start_date, target.static_unit_net_value, target.units) == \
        (START, 1.05, 9000)
    assert target.accounts is accounts and target.stock_account is stock_account
    assert target.positions is view
    assert target.total_value == source.total_value == 10500.0
    assert list(target.positions) == ["000001.XSHE", "IF2401"]


def test_state_without_accounts_restores_the_three_fields_only(market):
    stock = StockAccount(77)
    portfolio = make({"STOCK": stock})
    state = jsonpickle.encode({"start_date": START, "static_unit_net_value": 2.0, "units": 5,
                               "accounts": {}}).encode("utf-8")
    portfolio.set_state(bytearray(state))
    assert (portfolio.static_unit_net_value, portfolio.units) == (2.0, 5)
    assert stock._total_cash == 77


def encoded_text(value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return jsonpickle.encode(value)


def encoded(value):
    return encoded_text(value).encode("utf-8")


GOOD = {"start_date": START, "static_unit_net_value": 2.0, "units": 5,
        "accounts": {"STOCK": {"total_cash": 1, "positions": {}}}}


@pytest.mark.parametrize("state, error", [
    (encoded({**GOOD, "accounts": {"STOCK": GOOD["accounts"]["STOCK"], "OPTION": {}}}),
     KeyError),
    (encoded({k: v for k, v in GOOD.items() if k != "units"}), KeyError),
    (encoded({k: v for k, v in GOOD.items() if k != "accounts"}), KeyError),
    (encoded({**GOOD, "accounts": [1]}), ValueError),
    (encoded([1, 2]), ValueError),
    (encoded_text(GOOD), TypeError),
    (b"\xff\xfe", UnicodeDecodeError),
    (b"{not json", ValueError),
], ids=["unknown-account", "no-units", "no-accounts", "accounts-not-object", "not-object",
        "text-not-bytes", "not-utf8", "not-json"])
def test_a_bad_state_raises_and_changes_nothing(market, state, error):
    stock = StockAccount(1000)
    hold(stock, "000001.XSHE", 100, 10.0)
    portfolio = make({"STOCK": stock}, units=9000, static=1.05)
    before = portfolio.get_state()
    with pytest.raises(error):
        portfolio.set_state(state)
    assert portfolio.get_state() == before
    assert (portfolio.start_date, portfolio.static_unit_net_value, portfolio.units) == \
        (START, 1.05, 9000)


class Interrupted(Exception):
    """Raised by an account's set_state once it changed part of itself."""


class HalfRestored(FutureAccount):
    """set_state changes the cash, then raises `error` (once, so that the
    account can be put back)."""
    error = Interrupted("midway")

    def set_state(self, state):
        self._total_cash = state["total_cash"]
        error, type(self).error = type(self).error, None
        if error is not None:
            raise error
        super().set_state(state)


class LiveState(FutureAccount):
    """get_state hands out the live positions dictionary, which set_state
    empties before it fails."""

    def get_state(self):
        return {"total_cash": self._total_cash, "positions": self._positions}

    def set_state(self, state):
        self._total_cash = state["total_cash"]
        self._positions.clear()
        self._positions.update(state["positions"])


def two_account_portfolio(future_class):
    stock, future = StockAccount(1000), future_class(5000)
    hold(stock, "000001.XSHE", 100, 10.0)
    hold(future, "IF2401", 2, 3500.0)
    return make({"STOCK": stock, "FUTURE": future}, units=9000, static=1.05), stock, future


STOCK_42 = {"total_cash": 42, "positions": {}}


@pytest.mark.parametrize("future_class, future_state, error", [
    (FutureAccount, {"total_cash": 7}, KeyError),                      # no "positions"
    (HalfRestored, {"total_cash": 7, "positions": {}}, Interrupted),
    (HalfRestored, {"total_cash": 7, "positions": {}}, KeyboardInterrupt),
    (LiveState, {"total_cash": 7, "positions": None}, TypeError),
], ids=["model-state-without-positions", "subclass-raises-midway", "interrupt-midway",
        "live-state-emptied"])
def test_an_account_that_refuses_its_state_leaves_everything_as_it_was(
        market, monkeypatch, future_class, future_state, error):
    if future_class is HalfRestored:
        monkeypatch.setattr(HalfRestored, "error", error("midway"))
    portfolio, stock, future = two_account_portfolio(future_class)
    before = portfolio.get_state()
    state = encoded({"start_date": dt.date(2000, 1, 1), "static_unit_net_value": 9.9, "units": 1,
                     "accounts": {"STOCK": STOCK_42, "FUTURE": future_state}})
    with pytest.raises(error):
        portfolio.set_state(state)
    assert (portfolio.start_date, portfolio.static_unit_net_value, portfolio.units) == \
        (START, 1.05, 9000)
    assert (stock._total_cash, future._total_cash) == (1000, 5000)
    assert list(stock.positions) == ["000001.XSHE"] and list(future.positions) == ["IF2401"]
    assert (future.positions["IF2401"]._quantity, future.positions["IF2401"].last_price) == \
        (2, 3500.0)
    assert portfolio.get_state() == before
    assert portfolio.total_value == 1000 + 1000.0 + 5000 + 7000.0


def test_an_account_that_cannot_be_put_back_is_named_on_the_restores_error(market):
    class Stubborn(FutureAccount):
        def set_state(self, state):
            self._total_cash = state["total_cash"]
            raise Interrupted("refused")

    portfolio, stock, future = two_account_portfolio(Stubborn)
    state = encoded({"start_date": START, "static_unit_net_value": 9.9, "units": 1,
                     "accounts": {"STOCK": STOCK_42, "FUTURE": STOCK_42}})
    with pytest.raises(Interrupted, match="refused") as info:
        portfolio.set_state(state)
    assert info.value.__notes__ == [
        "the account 'FUTURE' could not be put back as it was: Interrupted('refused')"]
    # the others are put back all the same
    assert (portfolio.units, portfolio.static_unit_net_value, stock._total_cash) == \
        (9000, 1.05, 1000)


def test_an_interrupt_while_putting_back_passes(market):
    class Interruptible(FutureAccount):
        calls = 0

        def set_state(self, state):
            type(self).calls += 1
            raise Interrupted("refused") if self.calls == 1 else KeyboardInterrupt

    portfolio, stock, future = two_account_portfolio(Interruptible)
    state = encoded({"start_date": START, "static_unit_net_value": 9.9, "units": 1,
                     "accounts": {"STOCK": STOCK_42, "FUTURE": STOCK_42}})
    with pytest.raises(KeyboardInterrupt) as info:
        portfolio.set_state(state)
    assert isinstance(info.value.__context__, Interrupted)
    assert Interruptible.calls == 2


def test_portfolio_pickles_with_its_accounts(market):
    source = funded_portfolio()
    clone = pickle.loads(pickle.dumps(source))
    assert clone.total_value == source.total_value
    assert clone.get_state() == source.get_state()


# --------------------------------------------------------------- text form

def test_text_form_lists_the_properties_and_creates_the_view(market):
    portfolio = funded_portfolio()
    assert portfolio._mixed_positions is None
    text = repr(portfolio)
    assert isinstance(portfolio._mixed_positions, MixedPositions)
    assert text.startswith("Portfolio({'accounts': {'STOCK': StockAccount({")
    assert "'positions': ['000001.XSHE', 'IF2401']" in text
    names = [n for n, v in vars(Portfolio).items() if isinstance(v, property)]
    assert names == [
        "accounts", "stock_account", "future_account", "start_date", "units", "unit_net_value",
        "static_unit_net_value", "daily_pnl", "daily_returns", "total_returns",
        "annualized_returns", "total_value", "portfolio_value", "positions", "cash",
        "dividend_receivable", "transaction_cost", "market_value", "pnl", "starting_cash",
        "frozen_cash"]
    assert str(portfolio) == text


# ----------------------------------------------------------- merged positions

@pytest.fixture
def two_accounts(market):
    stock, future = StockAccount(0), FutureAccount(0)
    portfolio = make({"STOCK": stock, "FUTURE": future})
    return portfolio, stock, future


def test_view_is_created_once_and_shares_the_accounts(two_accounts):
    portfolio, stock, future = two_accounts
    view = portfolio.positions
    assert portfolio.positions is view
    assert view._accounts is portfolio.accounts


def test_view_over_no_accounts(env, market):
    asked = []
    env.get_account_type = lambda oid: asked.append(oid) or "STOCK"
    view = make({}).positions
    assert (len(view), view.keys(), list(view), list(view.items()), view.values()) == \
        (0, [], [], [], [])
    assert repr(view) == str(view) == "[]"
    assert "000001.XSHE" not in view and not view
    assert view["000001.XSHE"] is None
    assert asked == ["000001.XSHE"]


def test_an_id_held_by_two_accounts(two_accounts):
    portfolio, stock, future = two_accounts
    in_stock = hold(stock, "IF2401", 1, 1.0)
    in_future = hold(future, "IF2401", 2, 1.0)
    hold(stock, "000001.XSHE", 1, 1.0)
    view = portfolio.positions
    assert view.keys() == ["000001.XSHE", "IF2401", "IF2401"]
    assert list(view) == view.keys() and len(view) == 3
    assert "IF2401" in view
    assert list(view.items()) == [("000001.XSHE", stock.positions["000001.XSHE"]),
                                  ("IF2401", in_future)]
    assert view["IF2401"] is in_future          # the account of the instrument's type
    assert view.get("IF2401") is in_future
    assert in_stock is not in_future


def test_ids_of_all_accounts_come_back_in_one_order(two_accounts):
    portfolio, stock, future = two_accounts
    for account, oid in ((stock, "600000.XSHG"), (future, "IF2401"), (stock, "000002.XSHE"),
                         (future, "RB2405"), (stock, "000001.XSHE")):
        hold(account, oid, 1, 1.0)
    view = portfolio.positions
    expected = ["000001.XSHE", "000002.XSHE", "600000.XSHG", "IF2401", "RB2405"]
    assert view.keys() == list(view) == [k for k, _ in view.items()] == expected
    assert view.values() == [view[k] for k in expected]
    assert repr(view) == repr(expected)


def test_item_access_for_an_id_no_account_holds(two_accounts):
    portfolio, stock, future = two_accounts
    view = portfolio.positions
    empty = view["000001.XSHE"]
    assert empty is stock.positions["000001.XSHE"]
    assert empty._quantity == 0
    assert "000001.XSHE" not in view and len(view) == 0
    assert view.get("000001.XSHE") is None
    assert view.get("000001.XSHE", "none") == "none"
    assert dict.__len__(view) == 0


def test_item_access_without_a_matching_account_gives_none(market):
    stock = StockAccount(0)
    hold(stock, "000001.XSHE", 1, 1.0)
    view = make({"STOCK": stock}).positions
    assert view["IF2401"] is None
    assert view.get("000001.XSHE") is stock.positions["000001.XSHE"]
    assert [] not in view


def test_view_follows_accounts_added_later_and_iterators_start_lazily(two_accounts):
    portfolio, stock, future = two_accounts
    view = portfolio.positions
    ids, items = iter(view), view.items()
    hold(stock, "000001.XSHE", 1, 1.0)
    late = StockAccount(0)
    hold(late, "600000.XSHG", 1, 1.0)
    portfolio.accounts["LATE"] = late
    assert list(ids) == ["000001.XSHE", "600000.XSHG"]
    assert [k for k, _ in items] == ["000001.XSHE", "600000.XSHG"]
    assert len(view) == 2

    running = iter(view)
    assert next(running) == "000001.XSHE"
    hold(future, "IF2401", 1, 1.0)
    assert list(running) == ["600000.XSHG"]


def test_view_errors_of_the_environment_propagate(env, two_accounts):
    portfolio, stock, future = two_accounts

    def failing(order_book_id):
        raise LookupError(order_book_id)

    env.get_account_type = failing
    with pytest.raises(LookupError):
        portfolio.positions["000001.XSHE"]


class Key(str):
    """An id whose hash raises the given error."""

    error = None

    def __hash__(self):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt, ValueError("broken hash")])
def test_view_membership_lets_errors_other_than_unhashable_through(two_accounts, error):
    portfolio, stock, future = two_accounts
    hold(stock, "000001.XSHE", 1, 1.0)
    key = Key("000001.XSHE")
    key.error = error
    with pytest.raises(type(error) if isinstance(error, BaseException) else error):
        key in portfolio.positions
    assert ["000001.XSHE"] not in portfolio.positions   # unhashable: simply absent


def test_view_length_refuses_to_wrap(market):
    class Huge(dict):
        def __len__(self):
            return sys.maxsize

    class Holding:
        def __init__(self, positions):
            self.positions = positions

    view = make({"A": Holding(Huge()), "B": Holding(Huge()), "C": Holding({"x": 1})}).positions
    with pytest.raises(OverflowError):
        len(view)
    assert len(make({"A": Holding(Huge())}).positions) == sys.maxsize


def test_mixed_positions_takes_exactly_the_accounts():
    with pytest.raises(TypeError):
        MixedPositions()
    assert isinstance(MixedPositions({}), dict)


def test_account_states_holding_position_objects_round_trip(env, market):
    class ObjectState(StockAccount):
        def get_state(self):
            return {"total_cash": self._total_cash, "positions": self._positions}

        def set_state(self, state):
            self._total_cash = state["total_cash"]
            self._positions.clear()
            self._positions.update(state["positions"])

    source = ObjectState(250)
    hold(source, "000001.XSHE", 10, 3.0)
    state = make({"STOCK": source}).get_state()

    target_account = ObjectState(0)
    make({"STOCK": target_account}).set_state(state)
    position = target_account.positions["000001.XSHE"]
    assert "000001.XSHE" in target_account.positions
    assert (position._quantity, position.last_price, position._env) == (10, 3.0, env)
    assert target_account.total_value == 280.0


@pytest.mark.parametrize("method", ["__iter__", "items"])
def test_an_iterator_kept_on_its_view_is_collected_with_it(market, method):
    import gc
    import weakref

    view = make({"STOCK": StockAccount(0)}).positions
    view.pending = getattr(view, method)()   # view -> iterator -> view
    alive = weakref.ref(view)
    del view
    gc.collect()
    assert alive() is None
