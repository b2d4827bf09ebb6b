"""Reading a portfolio's total value: korvat's Portfolio over two accounts of
50 positions each, with minimal Python account and position models built on
LedgerCore and HoldingCore, against a plain-Python formulation of the same
classes doing the same work (the bases' last-price and market-value rules,
the models' total value, the portfolio's sum over accounts).

Run against the installed or staged package:
    PYTHONPATH=build/<dir>/pkg python bench/bench_portfolio.py
"""
import datetime as dt
import math
import timeit

from korvat.environment import Environment
from korvat.model.holding_core import HoldingCore, Positions
from korvat.model.ledger_core import LedgerCore
from korvat.model.portfolio import Portfolio

from timing import interleaved_best

NUMBER = 5_000
REPEAT = 25
TARGET = 0.70
POSITIONS_PER_ACCOUNT = 50


# ------------------------------------------------------------ korvat models

class KvPosition(HoldingCore):
    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0

    @property
    def market_value(self):
        return self._quantity * self.last_price


class KvAccount(LedgerCore):
    def order(self, order_book_id, quantity, style, target=False):
        return []

    @property
    def total_value(self):
        return self._total_cash + self.market_value


# ----------------------------------------------------- plain-Python formulation

class PlainHoldingCore:
    NaN = float("NaN")

    def __init__(self, order_book_id):
        self._env = Environment.get_instance()
        self._order_book_id = order_book_id
        self._instrument = self._env.get_instrument(order_book_id)
        self._last_price = self.NaN

    @property
    def last_price(self):
        if self._last_price == self._last_price:
            return self._last_price
        return Environment.get_instance().get_last_price(self._order_book_id)


class PlainPosition(PlainHoldingCore):
    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0

    @property
    def market_value(self):
        return self._quantity * self.last_price


class PlainLedgerCore:
    def __init__(self, total_cash, positions, backward_trade_set=set(), register_event=False):
        self._positions = positions
        self._frozen_cash = 0
        self._total_cash = total_cash
        self._backward_trade_set = backward_trade_set
        self._transaction_cost = 0

    @property
    def cash(self):
        return self._total_cash - self._frozen_cash

    @property
    def market_value(self):
        return sum(position.market_value for position in self._positions.values())


class PlainAccount(PlainLedgerCore):
    @property
    def total_value(self):
        return self._total_cash + self.market_value


class PlainPortfolio:
    def __init__(self, start_date, static_unit_net_value, units, accounts):
        self._start_date = start_date
        self._static_unit_net_value = static_unit_net_value
        self._units = units
        self._accounts = accounts

    @property
    def total_value(self):
        return sum(account.total_value for account in self._accounts.values())


# ------------------------------------------------------------------- setup

def build(position_cls, account_cls, portfolio_cls, positions_cls):
    accounts = {}
    for a, name in enumerate(("STOCK", "FUTURE")):
        positions = positions_cls(position_cls) if positions_cls else {}
        for i in range(POSITIONS_PER_ACCOUNT):
            oid = "{:06d}.{}".format(a * 1000 + i, name)
            position = position_cls(oid)
            position._quantity = 100 * (i + 1)
            position._last_price = 10.0 + i * 0.25
            positions[oid] = position
        accounts[name] = account_cls(1_000_000.0 + a, positions, register_event=False)
    if portfolio_cls is Portfolio:
        return Portfolio(dt.date(2024, 1, 2), 1.0, 2_000_000, accounts, register_event=False)
    return portfolio_cls(dt.date(2024, 1, 2), 1.0, 2_000_000, accounts)


def best_pair(stmts, namespace):
    """Best time per run of each statement in ns."""
    timers = [timeit.Timer(stmt, globals=namespace) for stmt in stmts]
    return [t * 1e9 for t in interleaved_best(timers, NUMBER, REPEAT,
                                              overhead=timeit.Timer("pass"))]


def main():
    env = Environment()
    env.get_instrument = lambda order_book_id: None
    env.get_last_price = lambda order_book_id: math.nan

    ours = build(KvPosition, KvAccount, Portfolio, Positions)
    theirs = build(PlainPosition, PlainAccount, PlainPortfolio, None)
    assert ours.total_value == theirs.total_value

    ns = {"ours": ours, "theirs": theirs}
    t_ours, t_theirs = best_pair(["ours.total_value", "theirs.total_value"], ns)
    print("portfolio total_value (2 accounts x {} positions): korvat {:.1f} ns, "
          "plain python {:.1f} ns, ratio {:.2f} (target <= {:.2f})".format(
              POSITIONS_PER_ACCOUNT, t_ours, t_theirs, t_ours / t_theirs, TARGET))


if __name__ == "__main__":
    main()
