"""Cost of the published layers of the strategy API.

`history_bars` and `order` called as a strategy calls them (exception
classification, phase check, argument rules, body) against the same request
made on the data proxy or the portfolio directly, with the arguments the API
would pass. The data source cuts day bars from an in-memory structured array
with a binary search, as the day-bar store does; the account creates one
order per request.

    python bench/bench_api.py
"""
import datetime
import timeit

import numpy as np

from korvat.api.core_verbs import history_bars
from korvat.api.extra_verbs import order
from korvat.const import EXECUTION_PHASE
from korvat.data_proxy import DataProxy
from korvat.environment import Environment
from korvat.execution_context import ExecutionContext
from korvat.model.instrument import Instrument
from korvat.model.order import MarketOrder, Order
from korvat.model.portfolio import Portfolio

from timing import interleaved_best

TARGET = 1.3
FIELDS = ["datetime", "open", "high", "low", "close", "volume"]


class Queries:
    def __init__(self, instruments):
        self.by_id = {i.order_book_id: i for i in instruments}

    def instruments(self, key):
        return self.by_id.get(key)


class DaySource:
    """Day bars of one instrument, cut as the day-bar store cuts them."""

    def __init__(self, days=2500):
        dates = np.arange(days, dtype=np.uint64)
        self.bars = np.zeros(days, dtype=[(f, "<u8" if f == "datetime" else "<f8")
                                          for f in FIELDS])
        self.bars["datetime"] = (20100101 + dates) * 1000000
        self.bars["close"] = 10 + np.sin(dates / 10.0)
        self.bars["volume"] = 1000

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        end = (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000
        right = self.bars["datetime"].searchsorted(end, side="right")
        return self.bars[max(right - bar_count, 0):right][fields]


class Account:
    def order(self, order_book_id, quantity, style, target=False):
        return Order.__from_create__(order_book_id, quantity, None, style, None)


def best_ns(fns, number):
    return [t * 1e9 for t in interleaved_best([timeit.Timer(fn) for fn in fns], number)]


def report(what, api_ns, direct_ns):
    ratio = api_ns / direct_ns
    print("{:<14} API {:8.0f} ns/call   direct {:8.0f} ns/call   ratio {:.2f} (target {} or "
          "less)".format(what, api_ns, direct_ns, ratio, TARGET))


def main():
    env = Environment()
    stock = Instrument({"order_book_id": "000001.XSHE", "symbol": "PAYH", "type": "CS"})
    env.data_proxy = proxy = DataProxy(DaySource(), Queries([stock]))
    env.portfolio = portfolio = Portfolio(datetime.date(2017, 1, 3), 1.0, 1_000_000,
                                          {"STOCK": Account()}, register_event=False)
    env.calendar_dt = env.trading_dt = trading_dt = datetime.datetime(2014, 1, 9, 15)
    ExecutionContext.set_phase(EXECUTION_PHASE.ON_BAR)

    def api_bars():
        return history_bars("000001.XSHE", 20, "1d")

    def direct_bars():
        return proxy.history_bars("000001.XSHE", 20, "1d", FIELDS, trading_dt,
                                  skip_suspended=True, include_now=False, adjust_type="pre",
                                  adjust_orig=trading_dt)

    def api_order():
        return order("000001.XSHE", 100)

    def direct_order():
        return portfolio.order("000001.XSHE", 100, MarketOrder())

    assert (api_bars() == direct_bars()).all() and len(api_bars()) == 20
    assert api_order()[0].order_book_id == direct_order().order_book_id

    report("history_bars", *best_ns([api_bars, direct_bars], 20000))
    report("order", *best_ns([api_order, direct_order], 20000))


if __name__ == "__main__":
    main()
