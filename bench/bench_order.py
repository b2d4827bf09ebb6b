"""Order life-cycle speed: a limit order created and filled by two trades.

Compares korvat.model.order / korvat.model.trade with a small plain-Python
Order and Trade doing the same steps (same environment, same id generator).

    python bench/bench_order.py
"""
import datetime
import timeit

from korvat.const import ORDER_STATUS, ORDER_TYPE, SIDE
from korvat.environment import Environment
from korvat.model.order import LimitOrder, Order
from korvat.model.trade import Trade
from korvat.utils import id_gen

from timing import interleaved_best

TARGET = 0.5


class PyLimitOrder:
    def __init__(self, limit_price):
        self.limit_price = limit_price if type(limit_price) is float else float(limit_price)

    def get_limit_price(self):
        return self.limit_price


class PyOrder:
    def __init__(self):
        self._order_id = None
        self._secondary_order_id = None
        self._calendar_dt = None
        self._trading_dt = None
        self._quantity = None
        self._order_book_id = None
        self._side = None
        self._position_effect = None
        self._message = None
        self._filled_quantity = None
        self._status = None
        self._frozen_price = None
        self._type = None
        self._avg_price = None
        self._transaction_cost = None

    @classmethod
    def order_id_gen(cls):
        try:
            return next(cls._order_id_gen)
        except Exception:
            cls._order_id_gen = id_gen()
            return next(cls._order_id_gen)

    @classmethod
    def __from_create__(cls, order_book_id, quantity, side, style, position_effect):
        env = Environment.get_instance()
        order = cls()
        order._order_id = order.order_id_gen()
        order._calendar_dt = env.calendar_dt
        order._trading_dt = env.trading_dt
        order._quantity = quantity
        order._order_book_id = order_book_id
        order._side = side
        order._position_effect = position_effect
        order._message = ""
        order._filled_quantity = 0
        order._status = ORDER_STATUS.PENDING_NEW
        if isinstance(style, PyLimitOrder):
            order._frozen_price = style.get_limit_price()
            order._type = ORDER_TYPE.LIMIT
        else:
            order._frozen_price = 0.0
            order._type = ORDER_TYPE.MARKET
        order._avg_price = 0
        order._transaction_cost = 0
        return order

    @property
    def quantity(self):
        return self._quantity

    @property
    def filled_quantity(self):
        return self._filled_quantity

    @property
    def unfilled_quantity(self):
        return self._quantity - self._filled_quantity

    def fill(self, trade):
        quantity = trade.last_quantity
        if self.filled_quantity + quantity > self.quantity:
            raise AssertionError()
        price = trade.last_price
        costs = trade.commission + trade.tax
        new_quantity = self._filled_quantity + quantity
        avg_price = (self._avg_price * self._filled_quantity + price * quantity) / new_quantity
        self._avg_price = avg_price
        self._transaction_cost = self._transaction_cost + costs
        self._filled_quantity = new_quantity
        if self.unfilled_quantity == 0:
            self._status = ORDER_STATUS.FILLED


class PyTrade:
    def __init__(self):
        self._calendar_dt = None
        self._trading_dt = None
        self._price = None
        self._amount = None
        self._order_id = None
        self._commission = None
        self._tax = None
        self._trade_id = None
        self._close_today_amount = None
        self._side = None
        self._position_effect = None
        self._order_book_id = None
        self._frozen_price = None

    @classmethod
    def trade_id_gen(cls):
        try:
            return next(cls._trade_id_gen)
        except Exception:
            cls._trade_id_gen = id_gen()
            return next(cls._trade_id_gen)

    @classmethod
    def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id,
                        commission=0.0, tax=0.0, trade_id=None, close_today_amount=0,
                        frozen_price=0):
        env = Environment.get_instance()
        trade = cls()
        trade._calendar_dt = env.calendar_dt
        trade._trading_dt = env.trading_dt
        trade._price = price
        trade._amount = amount
        trade._order_id = order_id
        trade._commission = commission
        trade._tax = tax
        trade._trade_id = trade.trade_id_gen() if trade_id is None else trade_id
        trade._close_today_amount = close_today_amount
        trade._side = side
        trade._position_effect = position_effect
        trade._order_book_id = order_book_id
        trade._frozen_price = frozen_price
        return trade

    @property
    def last_price(self):
        return self._price

    @property
    def last_quantity(self):
        return self._amount

    @property
    def commission(self):
        return self._commission

    @property
    def tax(self):
        return self._tax


def life_cycle(order_cls, trade_cls, limit_cls):
    buy = SIDE.BUY   # looked up once, as a broker would
    create_order = order_cls.__from_create__
    create_trade = trade_cls.__from_create__

    def run():
        order = create_order("000001.XSHE", 1000, buy, limit_cls(10.5), None)
        oid = order._order_id
        order.fill(create_trade(oid, 10.5, 400, buy, None, "000001.XSHE",
                                commission=5.0, tax=0.0))
        order.fill(create_trade(oid, 10.4, 600, buy, None, "000001.XSHE",
                                commission=6.0, tax=1.0))
        return order
    return run


def best_ns(fns, number=20000):
    return [t * 1e9 for t in interleaved_best([timeit.Timer(fn) for fn in fns], number)]


def main():
    env = Environment()
    env.calendar_dt = datetime.datetime(2024, 1, 2, 9, 31)
    env.trading_dt = env.calendar_dt

    ours = life_cycle(Order, Trade, LimitOrder)
    plain = life_cycle(PyOrder, PyTrade, PyLimitOrder)
    for fn in (ours, plain):   # same outcome before timing
        order = fn()
        assert order._status is ORDER_STATUS.FILLED and abs(order._avg_price - 10.44) < 1e-9

    k, p = best_ns([ours, plain])
    ratio = k / p
    print("limit order created and filled by two trades: korvat {:.1f} ns, plain python {:.1f} ns, "
          "ratio {:.2f} (target <= {:.2f})".format(k, p, ratio, TARGET))


if __name__ == "__main__":
    main()
