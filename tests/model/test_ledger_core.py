import abc
import copy
import decimal
import gc
import pathlib
import pickle
import sys
import weakref

import pytest

from korvat.interface import AbstractAccount, Persistable
from korvat.model import ledger_core
from korvat.model.holding_core import Positions
from korvat.model.ledger_core import LedgerCore
from korvat.model.portfolio import Portfolio

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from trading_models import LogRecorder, Market, StockAccount, StockPosition, hold  # noqa: E402


class Bare(LedgerCore):
    """Defines only what makes the class instantiable."""

    def order(self, order_book_id, quantity, style, target=False):
        return None


@pytest.fixture
def market(env):
    m = Market(env)
    for oid in ("000001.XSHE", "600000.XSHG", "000002.XSHE"):
        m.add(oid)
    return m


@pytest.fixture
def log(monkeypatch):
    recorder = LogRecorder()
    monkeypatch.setattr(ledger_core, "user_system_log", recorder)
    return recorder


# ---------------------------------------------------------------- class shape

def test_ledger_core_stays_abstract_in_order_only():
    assert type(LedgerCore) is abc.ABCMeta
    assert issubclass(LedgerCore, AbstractAccount)
    assert issubclass(LedgerCore, Persistable)
    assert LedgerCore.__abstractmethods__ == frozenset({"order"})
    assert LedgerCore.__abandon_properties__ == [
        "portfolio_value", "starting_cash", "daily_returns", "total_returns", "pnl"]
    assert LedgerCore.AGGRESSIVE_UPDATE_LAST_PRICE is False
    with pytest.raises(TypeError, match="abstract"):
        LedgerCore(100, {}, register_event=False)

    class NoOrder(LedgerCore):
        pass

    with pytest.raises(TypeError, match="abstract"):
        NoOrder(100, {}, register_event=False)


@pytest.mark.parametrize("use", [
    lambda a: a.fast_forward([]),
    lambda a: a.fast_forward([], []),
    lambda a: a.get_state(),
    lambda a: a.set_state({}),
    lambda a: a.register_event(),
    lambda a: a.type,
    lambda a: a.total_value,
], ids=["fast_forward-1", "fast_forward-2", "get_state", "set_state", "register_event",
        "type", "total_value"])
def test_members_left_to_the_models_raise_bare_not_implemented(use):
    account = Bare(100, {}, register_event=False)
    with pytest.raises(NotImplementedError) as info:
        use(account)
    assert info.value.args == ()


def test_register_event_left_to_the_model_fails_construction():
    with pytest.raises(NotImplementedError):
        Bare(100, {})


@pytest.mark.parametrize("call", [
    lambda: Bare(100),
    lambda: Bare(100, {}, set(), False, "extra"),
    lambda: Bare(100, {}, register_events=False),
], ids=["too-few", "too-many", "bad-keyword"])
def test_construction_arguments_are_checked(call):
    with pytest.raises(TypeError):
        call()


# ------------------------------------------------------------- fields & cash

def test_new_account_fields_and_derived_values():
    positions = {}
    account = Bare(total_cash=800, positions=positions, register_event=False)
    assert account.positions is positions and account._positions is positions
    assert (account.cash, account.frozen_cash, account.transaction_cost) == (800, 0, 0)
    assert account._total_cash == 800
    assert account.market_value == 0 and type(account.market_value) is int

    account._frozen_cash = 250
    assert account.cash == 550
    account._total_cash = 1000.5
    account._transaction_cost = 3.5
    assert (account.cash, account.transaction_cost) == (750.5, 3.5)


def test_cash_keeps_the_number_types_of_the_fields():
    account = Bare(decimal.Decimal("100.10"), {}, register_event=False)
    account._frozen_cash = decimal.Decimal("0.05")
    assert account.cash == decimal.Decimal("100.05")
    with pytest.raises(TypeError):
        Bare("100", {}, register_event=False).cash


def test_default_backward_trade_set_is_one_shared_set():
    a = Bare(1, {}, register_event=False)
    b = Bare(2, {}, register_event=False)
    own = {"t1"}
    c = Bare(3, {}, own, register_event=False)
    assert a._backward_trade_set is b._backward_trade_set == set()
    assert c._backward_trade_set is own


@pytest.mark.parametrize("flag, calls", [(True, 1), (1, 1), (False, 0), (0, 0), (None, 0),
                                         ([], 0)])
def test_register_event_runs_once_after_the_fields_when_asked(flag, calls):
    seen = []

    class Registering(Bare):
        def register_event(self):
            seen.append((self._total_cash, self._frozen_cash, self._transaction_cost))

    Registering(500, {}, register_event=flag)
    assert seen == [(500, 0, 0)] * calls


def test_subclass_that_skips_the_base_initialiser_gets_a_clear_error():
    class Forgetful(Bare):
        def __init__(self):
            pass

    account = Forgetful()
    with pytest.raises(AttributeError, match=r"LedgerCore.*super\(\).__init__\(\)|super\(\).__init__\(\).*LedgerCore"):
        account.cash
    # A missing attribute, so the ordinary probes answer instead of raising.
    assert not hasattr(account, "_positions")
    assert getattr(account, "cash", None) is None


def test_fields_assigned_before_the_base_initialiser(market):
    class Early(Bare):
        def __init__(self, total_cash, positions):
            self._transaction_cost = 9
            self.seen = self._transaction_cost
            super().__init__(total_cash, positions, register_event=False)

    account = Early(10, {})
    assert account.seen == 9
    assert (account._transaction_cost, account.cash) == (0, 10)

    class NeverInitialised(Bare):
        def __init__(self):
            self._total_cash = 5

    half = NeverInitialised()
    assert half._total_cash == 5
    with pytest.raises(AttributeError, match="_frozen_cash"):
        half._frozen_cash


# -------------------------------------------------------------- market value

def test_market_value_sums_the_entries_only(market):
    account = StockAccount(0)
    hold(account, "000001.XSHE", 1, 100.5)
    hold(account, "600000.XSHG", 2, 100)
    account.positions["000002.XSHE"]._quantity = 1000   # handed out, not an entry
    assert account.market_value == 300.5


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 3], 6),
    ([1, 2.5], 3.5),
    ([2.5, 1, 10**30], 2.5 + 1 + 1e30),
    ([decimal.Decimal("1.1"), decimal.Decimal("2.2")], decimal.Decimal("3.3")),
    ([-0.0], 0.0),
])
def test_market_value_adds_like_python_from_integer_zero(values, expected):
    class Fixed:
        def __init__(self, value):
            self.market_value = value

    account = Bare(0, {str(i): Fixed(v) for i, v in enumerate(values)}, register_event=False)
    result = account.market_value
    assert result == expected and type(result) is type(expected)
    assert str(result) == str(sum(values))


class HidingClosed(dict):
    """A positions dictionary whose values() leaves out closed positions."""

    def values(self):
        return [p for p in super().values() if p.market_value != 5000]


class Fixed:
    def __init__(self, value):
        self.market_value = value


@pytest.mark.parametrize("total", [
    lambda account: account.market_value,
    lambda account: Portfolio(None, 1, 1, {"STOCK": account}, register_event=False).market_value,
], ids=["account", "portfolio"])
def test_market_value_asks_a_dictionary_subclass_for_its_values(total):
    positions = HidingClosed(open=Fixed(100.0), closed=Fixed(5000))
    account = Bare(0, positions, register_event=False)
    assert total(account) == 100.0


class Doubled:
    """Its own attribute access doubles what the property answers."""

    @property
    def market_value(self):
        return 10.0

    def __getattribute__(self, name):
        value = object.__getattribute__(self, name)
        return value * 2 if name == "market_value" else value


class Unpriced:
    """Its property fails with AttributeError, so Python asks __getattr__."""

    @property
    def market_value(self):
        raise AttributeError("no price yet")

    def __getattr__(self, name):
        return 1.5


@pytest.mark.parametrize("total", [
    lambda account: account.market_value,
    lambda account: Portfolio(None, 1, 1, {"STOCK": account}, register_event=False).market_value,
], ids=["account", "portfolio"])
def test_market_value_reads_each_position_as_python_does(total):
    account = Bare(0, {"a": Doubled(), "b": Unpriced(), "c": Doubled()}, register_event=False)
    assert total(account) == 41.5


def test_market_value_propagates_a_position_error(market):
    positions = Positions(StockPosition)
    positions["x"] = object()
    account = Bare(0, positions, register_event=False)
    with pytest.raises(AttributeError):
        account.market_value


# --------------------------------------------------- deprecated & text form

@pytest.mark.parametrize("name", ["starting_cash", "daily_returns", "total_returns", "pnl"])
def test_deprecated_properties_warn_at_every_read_and_give_zero(log, monkeypatch, name):
    monkeypatch.setattr(ledger_core, "_", lambda text: "<<" + text + ">>")
    account = Bare(1, {}, register_event=False)
    assert getattr(account, name) == 0
    assert getattr(account, name) == 0
    expected = ("<<[abandon] account.{} is no longer used.>>".format(name),)
    assert log.warnings == [expected, expected]


def test_portfolio_value_warns_then_forwards_to_total_value(log, market):
    account = StockAccount(100)
    hold(account, "000001.XSHE", 10, 2.0)
    assert account.portfolio_value == account.total_value == 120.0
    assert log.warnings == [("[abandon] account.portfolio_value is no longer used.",)]


def test_text_form_lists_position_ids_and_no_deprecated_property(log, market):
    account = StockAccount(100)
    hold(account, "600000.XSHG", 1, 5.0)
    hold(account, "000001.XSHE", 1, 5.0)
    assert repr(account) == (
        "StockAccount({'type': 'STOCK', 'total_value': 110.0, "
        "'positions': ['600000.XSHG', '000001.XSHE'], 'frozen_cash': 0, 'cash': 100, "
        "'market_value': 10.0, 'transaction_cost': 0})")
    assert str(account) == repr(account)
    assert log.warnings == []


def test_text_form_needs_type_and_total_value():
    with pytest.raises(NotImplementedError):
        repr(Bare(1, {}, register_event=False))


# ------------------------------------------------------------------- pickle

def test_account_pickles_with_its_fields_positions_and_own_attributes(market):
    account = StockAccount(1000)
    account._frozen_cash = 30
    account._transaction_cost = 1.25
    hold(account, "000001.XSHE", 100, 9.5)
    clone = pickle.loads(pickle.dumps(account))
    assert type(clone) is StockAccount
    assert (clone.cash, clone.frozen_cash, clone.transaction_cost, clone.market_value) == \
        (970, 30, 1.25, 950.0)
    assert type(clone.positions) is Positions
    assert clone.positions["000001.XSHE"]._quantity == 100
    assert clone.registered == 0 and clone.orders == []
    assert copy.copy(account).positions is account.positions


@pytest.mark.parametrize("clone", [
    copy.deepcopy,
    lambda account: pickle.loads(pickle.dumps(account)),
], ids=["deepcopy", "pickle"])
def test_a_copied_account_keeps_the_way_back_from_its_positions(market, clone):
    account = StockAccount(1000)
    account._frozen_cash = 30
    hold(account, "000001.XSHE", 100, 9.5).account = account
    copied = clone(account)
    assert copied is not account
    assert copied.positions["000001.XSHE"].account is copied
    assert (copied.cash, copied.market_value, copied.registered) == (970, 950.0, 0)


def test_a_model_restoring_its_own_pickle_state_keeps_the_base_fields(market):
    class Slim(StockAccount):
        def __getstate__(self):
            return {"orders": ["kept"]}

        def __setstate__(self, state):
            self.orders = state["orders"] + ["restored"]

    account = Slim(1000)
    account._transaction_cost = 2.5
    hold(account, "000001.XSHE", 10, 1.0)
    copied = copy.deepcopy(account)
    assert copied.orders == ["kept", "restored"]
    assert (copied.cash, copied.transaction_cost, copied.market_value) == (1000, 2.5, 10.0)


def test_an_account_in_a_reference_cycle_is_collected():
    account = Bare(1, {}, register_event=False)
    account._positions = {"self": account}
    ref = weakref.ref(account)
    del account
    gc.collect()
    assert ref() is None
