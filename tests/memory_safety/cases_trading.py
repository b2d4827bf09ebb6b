"""Hostile user code against the trading model: orders, trades, positions,
accounts and the portfolio. Each case asserts the sound answer or error."""
import datetime
import gc
import math

from korvat.const import ORDER_STATUS, SIDE
from korvat.environment import Environment
from korvat.model.holding_core import HoldingCore
from korvat.model.ledger_core import LedgerCore
from korvat.model.order import LimitOrder, MarketOrder, Order
from korvat.model.portfolio import Portfolio
from korvat.model.trade import Trade

env = Environment()
env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2, 9, 31)
env.get_instrument = lambda order_book_id: None
env.get_last_price = lambda order_book_id: math.nan


class Position(HoldingCore):
    def __init__(self, order_book_id, value=1.0):
        super().__init__(order_book_id)
        self.value = value

    @property
    def market_value(self):
        return self.value


class Account(LedgerCore):
    def order(self, order_book_id, quantity, style, target=False):
        return []

    @property
    def total_value(self):
        return self._total_cash + self.market_value


def new_order(quantity=100):
    return Order.__from_create__("000001.XSHE", quantity, SIDE.BUY, MarketOrder(), None)


def churn():
    """Allocate enough to reuse freed memory."""
    return [[i] * 8 for i in range(2000)]


# ------------------------------------------------------------------ positions

def case_last_price_whose_comparison_replaces_it():
    position = Position("000001.XSHE")

    class Price:
        def __eq__(self, other):
            position._last_price = 7.0   # releases this very object
            return True

    for _ in range(5):
        position._last_price = Price()
        churn()
        assert isinstance(position.last_price, Price)
        churn()
    assert position.last_price == 7.0


# ------------------------------------------------------------------ accounts

def swapping_account():
    """Eight positions worth 1 each; reading the first one's market value
    replaces the account's positions with eight worth 1000 each."""
    account = Account(0, {}, register_event=False)
    swapped = []

    class Swapping(Position):
        @property
        def market_value(self):
            if not swapped:
                swapped.append(True)
                account._positions = {str(i): Position(str(i), 1000.0) for i in range(8)}
                churn()
            return 1.0

    account._positions = {"0": Swapping("0")}
    account._positions.update({str(i): Position(str(i)) for i in range(1, 8)})
    return account, swapped


def case_market_value_of_positions_replaced_during_the_sum():
    account, _ = swapping_account()
    assert account.market_value == 8.0          # the positions the sum started on
    assert account.market_value == 8000.0       # the new ones, at the next read


def case_portfolio_sum_over_positions_replaced_during_the_sum():
    account, _ = swapping_account()
    portfolio = Portfolio(datetime.date(2024, 1, 2), 1.0, 1, {"STOCK": account},
                          register_event=False)
    assert portfolio.market_value == 8.0
    assert portfolio.market_value == 8000.0


def case_accounts_replaced_during_the_portfolio_sum():
    accounts = {}
    portfolio = Portfolio(datetime.date(2024, 1, 2), 1.0, 1, accounts, register_event=False)

    class Rebinding(Account):
        @property
        def total_value(self):
            portfolio._accounts = {}
            accounts.clear()
            churn()
            return 5

    accounts["STOCK"] = Rebinding(0, {}, register_event=False)
    accounts["FUTURE"] = Account(0, {}, register_event=False)
    try:
        portfolio.total_value
    except RuntimeError as exc:
        assert "changed size" in str(exc)
    else:
        raise AssertionError("a dictionary emptied during the sum went unnoticed")


def case_cash_whose_subtraction_reassigns_the_fields():
    account = Account(0, {}, register_event=False)

    class Cash:
        def __sub__(self, other):
            account._total_cash = 1.0
            account._frozen_cash = 2.0
            churn()
            return ("subtracted", other)

    account._total_cash = Cash()
    account._frozen_cash = [3]
    assert account.cash == ("subtracted", [3])
    assert account.cash == -1.0


def case_account_initialised_again_while_its_old_positions_are_released():
    seen = []

    class Noisy(dict):
        def __del__(self):
            seen.append(type(account._positions).__name__)

    account = Account(0, Noisy(), register_event=False)
    account.__init__(5, {}, register_event=False)
    assert seen == ["dict"] and account.cash == 5


# ------------------------------------------------------------------ orders

def case_fill_with_an_impostor_named_and_sized_like_a_trade():
    names = tuple("_f%d" % i for i in range(14)) + ("__dict__", "__weakref__")
    impostor = type("korvat.model.trade.Trade", (object,), {
        "__slots__": names,
        "last_quantity": 40, "last_price": 2.5, "commission": 1.0, "tax": 0.5,
    })
    assert impostor.__basicsize__ == Trade.__basicsize__
    order = new_order(100)
    order.fill(impostor())
    assert (order.filled_quantity, order.avg_price, order.transaction_cost) == (40, 2.5, 1.5)


def case_limit_style_whose_dictionary_is_replaced_while_searched():
    style = LimitOrder(7.5)

    class Twin:
        """Hashed like "get_limit_price": the search for an override of the
        method in the style's own dictionary compares the two."""
        armed = True

        def __hash__(self):
            return hash("get_limit_price")

        def __eq__(self, other):
            if Twin.armed:
                Twin.armed = False
                style.__dict__ = {"limit_price": 8.5}
                churn()
            return False

    style.__dict__[Twin()] = 0
    order = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, style, None)
    assert order.frozen_price == 8.5


def case_fill_whose_trade_reassigns_the_order():
    order = new_order(100)

    class Quantity(int):
        def __radd__(self, other):
            order._filled_quantity = None
            order._quantity = None
            order._avg_price = None
            churn()
            return int(self) + other

    class Execution:
        last_quantity = Quantity(40)

        @property
        def last_price(self):
            order._transaction_cost = "gone"
            churn()
            return 2.0

        commission = 0.0
        tax = 0.0

    order.fill(Execution())
    # Computed from the values the fill began with, then stored.
    assert (order.filled_quantity, order.avg_price, order.transaction_cost) == (40, 2.0, 0.0)


def case_order_values_whose_code_reassigns_the_order():
    order = new_order(100)

    class Status:
        name = "ACTIVE"

        def __eq__(self, other):
            order._status = ORDER_STATUS.ACTIVE
            order._message = None
            churn()
            return False

        __hash__ = object.__hash__

    order._status = Status()
    assert order.is_final()
    order._status = Status()
    order.mark_cancelled("stop", user_warn=False)   # final: nothing changes
    assert order.status is ORDER_STATUS.ACTIVE

    class Quantity:
        def __sub__(self, other):
            order._quantity = order._filled_quantity = 0
            churn()
            return "left"

    order._quantity = Quantity()
    assert order.unfilled_quantity == "left"

    class Side:
        @property
        def name(self):
            for field in ("_order_id", "_quantity", "_side", "_status", "_avg_price"):
                setattr(order, field, None)
            churn()
            return "BUY"

    order._side = Side()
    order._status = ORDER_STATUS.ACTIVE
    state = order.get_state()
    assert state["side"] == "BUY" and state["quantity"] == 0


def case_order_state_whose_old_value_adds_keys():
    for make in (Order, Trade):
        obj = make()
        state = {"_order_id": 1}

        class Old:
            def __del__(self):
                state["note"] = "added while restoring"
                state["more"] = 2
                churn()

        obj._order_id = Old()
        obj.__setstate__(state)
        assert obj._order_id == 1 and not hasattr(obj, "note")
        gc.collect()


def case_trade_cost_whose_addition_reassigns_the_fields():
    trade = Trade.__from_create__(1, 2.0, 10, SIDE.BUY, None, "000001.XSHE")

    class Tax:
        def __add__(self, other):
            trade._tax = trade._commission = None
            churn()
            return ("cost", other)

    trade._tax = Tax()
    assert trade.transaction_cost == ("cost", 0.0)


# ------------------------------------------------------------------ merged view

def case_merged_view_whose_accounts_change_while_it_reads_them():
    accounts = {}
    view = Portfolio(datetime.date(2024, 1, 2), 1.0, 1, accounts, register_event=False).positions

    class Shifting:
        @property
        def positions(self):
            accounts.pop("FUTURE", None)
            churn()
            return {"000001.XSHE": Position("000001.XSHE")}

    for name in ("STOCK", "FUTURE"):
        accounts[name] = Shifting()
    for read in (len, list, lambda v: v.keys(), lambda v: "000001.XSHE" in v):
        accounts["FUTURE"] = Shifting()
        try:
            read(view)
        except RuntimeError as exc:
            assert "changed size" in str(exc)
        else:
            raise AssertionError("accounts changed during the walk went unnoticed")


def case_portfolio_state_whose_account_lookup_changes_the_accounts():
    restored = []

    class Restoring(Account):
        def get_state(self):
            return {"cash": 1}

        def set_state(self, state):
            restored.append(state)

    class Accounts(dict):
        def __getitem__(self, key):
            self.clear()
            churn()
            return Restoring(0, {}, register_event=False)

    source = Portfolio(datetime.date(2024, 1, 2), 1.0, 1,
                       {"STOCK": Restoring(0, {}, register_event=False),
                        "FUTURE": Restoring(0, {}, register_event=False)}, register_event=False)
    target = Portfolio(datetime.date(2024, 1, 2), 1.0, 1, Accounts(STOCK=1, FUTURE=2),
                       register_event=False)
    target.set_state(source.get_state())
    assert restored == [{"cash": 1}, {"cash": 1}]
