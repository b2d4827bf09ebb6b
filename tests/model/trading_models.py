"""A minimal account and position model on top of LedgerCore and HoldingCore,
the way an extension package writes one."""
from korvat.model.holding_core import HoldingCore, Positions
from korvat.model.ledger_core import LedgerCore


class StockPosition(HoldingCore):
    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0

    @property
    def type(self):
        return "STOCK"

    @property
    def market_value(self):
        return self._quantity * self.last_price

    @property
    def transaction_cost(self):
        return 0

    def get_state(self):
        return {"quantity": self._quantity, "last_price": self._last_price}

    def set_state(self, state):
        self._quantity = state["quantity"]
        self._last_price = state["last_price"]


class FuturePosition(StockPosition):
    @property
    def type(self):
        return "FUTURE"


class StockAccount(LedgerCore):
    position_class = StockPosition

    def __init__(self, total_cash, positions=None, backward_trade_set=set(), register_event=False):
        if positions is None:
            positions = Positions(self.position_class)
        self.registered = 0
        self.orders = []
        super().__init__(total_cash, positions, backward_trade_set, register_event)

    def register_event(self):
        self.registered += 1

    def order(self, order_book_id, quantity, style, target=False):
        self.orders.append((order_book_id, quantity, style, target))
        return ["order of {}".format(order_book_id)]

    @property
    def type(self):
        return "STOCK"

    @property
    def total_value(self):
        return self._total_cash + self.market_value

    def get_state(self):
        return {
            "total_cash": self._total_cash,
            "positions": {oid: p.get_state() for oid, p in self._positions.items()},
        }

    def set_state(self, state):
        self._total_cash = state["total_cash"]
        self._positions.clear()
        for oid, position_state in state["positions"].items():
            self._positions.get_or_create(oid).set_state(position_state)


class FutureAccount(StockAccount):
    position_class = FuturePosition

    @property
    def type(self):
        return "FUTURE"


def hold(account, order_book_id, quantity, price):
    """Put a position of `quantity` at `price` into the account."""
    position = account.positions.get_or_create(order_book_id)
    position._quantity = quantity
    position._last_price = price
    return position


class Market:
    """Instruments and prices a test installs into the environment in place
    of a data proxy and a price board; counts the price queries."""

    class Instrument:
        def __init__(self, order_book_id, de_listed_date=None, type="CS"):
            self.order_book_id = order_book_id
            self.de_listed_date = de_listed_date
            self.type = type

    def __init__(self, env):
        self.instruments = {}
        self.prices = {}
        self.price_queries = 0
        env.get_instrument = self.get_instrument
        env.get_last_price = self.get_last_price
        env.get_account_type = self.get_account_type

    def add(self, order_book_id, **fields):
        self.instruments[order_book_id] = self.Instrument(order_book_id, **fields)
        return self.instruments[order_book_id]

    def get_instrument(self, order_book_id):
        return self.instruments.get(order_book_id)

    def get_last_price(self, order_book_id):
        self.price_queries += 1
        return self.prices.get(order_book_id, float("nan"))

    def get_account_type(self, order_book_id):
        instrument = self.instruments[order_book_id]
        return "FUTURE" if instrument.type == "Future" else "STOCK"


class LogRecorder:
    """Stands in for a logger object and keeps what it was given."""

    def __init__(self):
        self.warnings = []

    def warn(self, *args):
        self.warnings.append(args)
