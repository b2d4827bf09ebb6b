"""A small market behind the environment for the strategy API tests: a data
proxy that records what it is asked, a broker and a portfolio whose account
records the order requests."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

from korvat.const import EXECUTION_PHASE
from korvat.execution_context import ExecutionContext
from korvat.model.instrument import Instrument
from korvat.model.portfolio import Portfolio

CALENDAR = pd.DatetimeIndex(["2017-01-03", "2017-01-04", "2017-01-05", "2017-01-06",
                             "2017-01-09", "2017-01-10"])

RECORDS = [
    {"order_book_id": "000001.XSHE", "symbol": "PAYH", "type": "CS", "sector_code": "Financials",
     "listed_date": "1991-04-03", "de_listed_date": "0000-00-00"},
    {"order_book_id": "600000.XSHG", "symbol": "PFYH", "type": "CS", "sector_code": "Financials",
     "listed_date": "1999-11-10", "de_listed_date": "0000-00-00"},
    {"order_book_id": "510050.XSHG", "symbol": "50ETF", "type": "ETF",
     "listed_date": "2005-02-23", "de_listed_date": "0000-00-00"},
    {"order_book_id": "IF1701", "symbol": "IF1701", "type": "Future",
     "listed_date": "2016-05-23", "de_listed_date": "2017-01-20"},
]

DIVIDENDS = np.array(
    [(20161230, 20170110, 20170111, 20170112, 0.1, 10),
     (20170105, 20170110, 20170111, 20170112, 0.2, 10),
     (20170108, 20170110, 20170111, 20170112, 0.3, 10),
     (20170109, 20170110, 20170111, 20170112, 0.4, 10)],
    dtype=[("announcement_date", "<u4"), ("book_closure_date", "<u4"),
           ("ex_dividend_date", "<u4"), ("payable_date", "<u4"),
           ("dividend_cash_before_tax", "<f8"), ("round_lot", "<u4")])


class RecordingProxy:
    """A data proxy that answers from a few instruments and a short calendar
    and records every call it gets as (name, args, kwargs)."""

    def __init__(self):
        self.by_id = {}
        self.by_symbol = {}
        for rec in RECORDS:
            ins = Instrument(dict(rec))
            self.by_id[ins.order_book_id] = ins
            self.by_symbol[ins.symbol] = ins
        self.suspended = set()
        self.dividends = {"000001.XSHE": DIVIDENDS}
        self.calls = []

    def named(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def instruments(self, id_or_symbols):
        self._record("instruments", id_or_symbols)
        if isinstance(id_or_symbols, str):
            return self.by_id.get(id_or_symbols) or self.by_symbol.get(id_or_symbols)
        found = (self.instruments(i) for i in id_or_symbols)
        return [i for i in found if i is not None]

    def all_instruments(self, types, dt):
        self._record("all_instruments", types, dt)
        return [i for i in self.by_id.values() if types is None or i.type in types]

    def is_suspended(self, order_book_id, dt):
        self._record("is_suspended", order_book_id, dt)
        return order_book_id in self.suspended

    def sector(self, code):
        self._record("sector", code)
        return ["sector of " + code]

    def industry(self, code):
        self._record("industry", code)
        return ["industry of " + code]

    def history_bars(self, *args, **kwargs):
        self._record("history_bars", *args, **kwargs)
        return "bars"

    def current_snapshot(self, *args, **kwargs):
        self._record("current_snapshot", *args, **kwargs)
        return "snapshot"

    def get_yield_curve(self, *args, **kwargs):
        self._record("get_yield_curve", *args, **kwargs)
        return "curve"

    def get_trading_dates(self, start_date, end_date):
        self._record("get_trading_dates", start_date, end_date)
        return CALENDAR[(CALENDAR >= pd.Timestamp(start_date)) & (CALENDAR <= pd.Timestamp(end_date))]

    def get_previous_trading_date(self, date, n=1):
        self._record("get_previous_trading_date", date, n)
        return CALENDAR[CALENDAR.searchsorted(pd.Timestamp(date)) - n]

    def get_next_trading_date(self, date, n=1):
        self._record("get_next_trading_date", date, n)
        return CALENDAR[CALENDAR.searchsorted(pd.Timestamp(date), side="right") + n - 1]

    def get_dividend(self, order_book_id):
        self._record("get_dividend", order_book_id)
        return self.dividends.get(order_book_id)


class Broker:
    def __init__(self):
        self.open_orders = []
        self.cancelled = []

    def get_open_orders(self, order_book_id=None):
        return self.open_orders

    def cancel_order(self, order):
        self.cancelled.append(order)


class RecordingAccount:
    """An account model that records each request and answers `result`."""

    def __init__(self):
        self.requests = []
        self.result = []

    def order(self, order_book_id, quantity, style, target=False):
        self.requests.append((order_book_id, quantity, style, target))
        return self.result


@pytest.fixture
def proxy():
    return RecordingProxy()


@pytest.fixture
def market(env, proxy):
    """The environment of a day run on 2017-01-09 (a Monday) during ON_BAR,
    with the recording data proxy, a broker and a stock account."""
    env.data_proxy = proxy
    env.broker = Broker()
    env.account = RecordingAccount()
    env.portfolio = Portfolio(dt.date(2017, 1, 3), 1.0, 1_000_000, {"STOCK": env.account},
                              register_event=False)
    env.calendar_dt = dt.datetime(2017, 1, 9, 15, 0)
    env.trading_dt = dt.datetime(2017, 1, 9, 15, 0)
    ExecutionContext.set_phase(EXECUTION_PHASE.ON_BAR)
    return env


@pytest.fixture
def phase():
    """Set the execution phase by member name for the test."""
    def set_phase(name):
        ExecutionContext.set_phase(getattr(EXECUTION_PHASE, name))
    return set_phase
