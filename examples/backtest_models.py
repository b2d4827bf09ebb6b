"""The components the demo's back-test installs in the environment, written
the way an extension package writes them: a stock position and a stock
account on HoldingCore and LedgerCore, a broker that fills market orders at
the close of the day bar, a price board over the bar map and an event
source that walks the trading calendar day by day.

They are deliberately small: no commission or tax, no limit orders, no
short selling. Cash dividends and bonus shares are applied on their ex-date
so that holding a stock through one does not show as a loss.
"""
import datetime
import math

from korvat.const import EXECUTION_PHASE, ORDER_TYPE, SIDE
from korvat.environment import Environment
from korvat.events import EVENT, Event
from korvat.execution_context import ExecutionContext
from korvat.interface import AbstractBroker, AbstractEventSource, AbstractPriceBoard
from korvat.model.holding_core import HoldingCore, Positions
from korvat.model.ledger_core import LedgerCore
from korvat.model.order import Order
from korvat.model.portfolio import Portfolio
from korvat.model.trade import Trade
from korvat.utils.datetime_func import convert_date_to_int
from korvat.utils.exception import KVInvalidArgument
from korvat.utils.logger import user_system_log

# Times of day of the events of one trading day.
OPEN_TIME = datetime.time(9, 0)
CLOSE_TIME = datetime.time(15, 0)


def _date_int(dt):
    return dt.year * 10000 + dt.month * 100 + dt.day


class StockPosition(HoldingCore):
    """Shares of one stock held by a StockAccount."""

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0.0

    @property
    def type(self):
        return "STOCK"

    @property
    def quantity(self):
        return self._quantity

    @property
    def avg_price(self):
        """The average price paid for the shares held."""
        return self._avg_price

    @property
    def market_value(self):
        return self._quantity * self.last_price if self._quantity else 0.0

    @property
    def transaction_cost(self):
        return 0.0

    def apply_trade(self, trade):
        quantity = trade.last_quantity
        if trade.side == SIDE.BUY:
            paid = self._avg_price * self._quantity + trade.last_price * quantity
            self._quantity += quantity
            self._avg_price = paid / self._quantity
        else:
            self._quantity -= quantity
            if self._quantity == 0:
                self._avg_price = 0.0
        self.update_last_price()

    def apply_split(self, ratio):
        """Bonus shares: `ratio` shares after for each share before (fractions
        of a share are dropped)."""
        self._quantity = int(round(self._quantity * ratio, 6))
        self._avg_price /= ratio
        self._last_price = self._last_price / ratio

    def get_state(self):
        return {"quantity": self._quantity, "avg_price": self._avg_price,
                "last_price": self._last_price}

    def set_state(self, state):
        self._quantity = state["quantity"]
        self._avg_price = state["avg_price"]
        self._last_price = state["last_price"]


def _ex_rights_by_day(dividends, splits):
    """An instrument's ex-rights events by ex-date: {YYYYMMDD: (cash
    dividends as [(payable date YYYYMMDD, cash per share)], bonus-share
    ratios)}, in the order of their tables' rows."""
    days = {}
    if dividends is not None and len(dividends):
        for ex_date, payable, cash, lot in zip(dividends["ex_dividend_date"].tolist(),
                                               dividends["payable_date"].tolist(),
                                               dividends["dividend_cash_before_tax"].tolist(),
                                               dividends["round_lot"].tolist()):
            days.setdefault(int(ex_date), ([], []))[0].append(
                (int(payable), float(cash) / int(lot)))
    if splits is not None and len(splits):
        # split ex-dates come as days or as bar times: the day of either
        for ex_date, ratio in zip(splits["ex_date"].tolist(), splits["split_factor"].tolist()):
            days.setdefault(convert_date_to_int(ex_date) // 1000000, ([], []))[1].append(float(ratio))
    return days


class StockAccount(LedgerCore):
    """Cash and stock positions. Trades reach it as TRADE events; at the
    start of each day it applies the ex-rights events of what it holds, and
    at the day's bar it takes the new prices."""

    def __init__(self, total_cash, positions=None, backward_trade_set=None,
                 register_event=True):
        # Dividends already gone ex but not yet paid: order_book_id ->
        # list of (payable date YYYYMMDD, amount).
        self._receivable = {}
        # The ex-rights events of each instrument held, read once (see
        # _ex_rights_by_day).
        self._ex_rights = {}
        if positions is None:
            env = Environment.get_instance()
            positions = Positions(env.get_position_model("STOCK"))
        super().__init__(total_cash, positions,
                         set() if backward_trade_set is None else backward_trade_set,
                         register_event)

    def register_event(self):
        bus = Environment.get_instance().event_bus
        bus.add_listener(EVENT.BEFORE_TRADING, self._on_before_trading)
        bus.add_listener(EVENT.BAR, self._on_bar)
        bus.add_listener(EVENT.TRADE, self._on_trade)

    @property
    def type(self):
        return "STOCK"

    @property
    def dividend_receivable(self):
        return sum(amount for payments in self._receivable.values()
                   for _, amount in payments)

    @property
    def total_value(self):
        return self._total_cash + self.market_value + self.dividend_receivable

    def order(self, order_book_id, quantity, style, target=False):
        """Orders for `quantity` shares more (or, with `target`, for a holding
        of `quantity` shares), in whole lots; a sale of the whole holding may
        be an odd lot. Answers the list of orders submitted.

        A change of less than a lot orders nothing: asked for with `order`,
        it is warned of with the quantity asked; with `target`, the holding
        is already at its target as near as whole lots allow, which is no
        cause for a warning."""
        env = Environment.get_instance()
        instrument = env.get_instrument(getattr(order_book_id, "order_book_id", order_book_id))
        order_book_id = instrument.order_book_id
        if not math.isfinite(quantity):
            raise KVInvalidArgument(
                "order quantity must be a finite number, got {!r}".format(quantity))
        held = self._positions[order_book_id].quantity
        change = quantity - held if target else quantity
        if change == 0:
            return []
        if not (change < 0 and -change == held):
            lot = int(instrument.round_lot) or 1
            change = int(change / lot) * lot
            if change == 0:
                if target:
                    return []
                user_system_log.warn(
                    "order of {} for {} shares is less than one lot: nothing ordered",
                    order_book_id, quantity)
                return []
        side = SIDE.BUY if change > 0 else SIDE.SELL
        order = Order.__from_create__(order_book_id, abs(change), side, style, None)
        env.broker.submit_order(order)
        return [order]

    def fast_forward(self, orders, trades=None):
        # Orders fill at once; the account never falls behind the broker.
        pass

    def _on_trade(self, event):
        if event.account is not self:
            return
        trade = event.trade
        position = self._positions.get_or_create(trade.order_book_id)
        position.apply_trade(trade)
        amount = trade.last_price * trade.last_quantity
        self._total_cash += -amount if trade.side == SIDE.BUY else amount
        self._total_cash -= trade.transaction_cost
        self._transaction_cost += trade.transaction_cost
        if position.quantity == 0:
            del self._positions[trade.order_book_id]

    def _on_bar(self, event):
        for position in list(self._positions.values()):
            position.update_last_price()

    def _on_before_trading(self, event):
        env = Environment.get_instance()
        today = _date_int(env.trading_dt)
        ex_rights = self._ex_rights
        for order_book_id, position in list(self._positions.items()):
            days = ex_rights.get(order_book_id)
            if days is None:
                days = ex_rights[order_book_id] = _ex_rights_by_day(
                    env.data_proxy.get_dividend(order_book_id),
                    env.data_proxy.get_split(order_book_id))
            events = days.get(today)
            if events is None:
                continue
            cash, ratios = events
            for payable, per_share in cash:
                self._receivable.setdefault(order_book_id, []).append(
                    (payable, position.quantity * per_share))
            for ratio in ratios:
                position.apply_split(ratio)
        for order_book_id, payments in list(self._receivable.items()):
            due = [amount for payable, amount in payments if payable <= today]
            if due:
                self._total_cash += sum(due)
                payments[:] = [p for p in payments if p[0] > today]
            if not payments:
                del self._receivable[order_book_id]

    def get_state(self):
        return {"total_cash": self._total_cash,
                "transaction_cost": self._transaction_cost,
                "receivable": {k: [list(p) for p in v] for k, v in self._receivable.items()},
                "positions": {k: p.get_state() for k, p in self._positions.items()}}

    def set_state(self, state):
        self._total_cash = state["total_cash"]
        self._transaction_cost = state["transaction_cost"]
        self._receivable = {k: [tuple(p) for p in v] for k, v in state["receivable"].items()}
        self._positions.clear()
        for order_book_id, position_state in state["positions"].items():
            self._positions.get_or_create(order_book_id).set_state(position_state)


class BarPriceBoard(AbstractPriceBoard):
    """Prices from the bars of the bar map's current time."""

    def __init__(self, bar_map):
        self._bar_map = bar_map

    def get_last_price(self, order_book_id):
        return self._bar_map[order_book_id].close

    def get_limit_up(self, order_book_id):
        return self._bar_map[order_book_id].limit_up

    def get_limit_down(self, order_book_id):
        return self._bar_map[order_book_id].limit_down


class CloseBroker(AbstractBroker):
    """Fills every market order placed at the day bar in full, at once, at
    the bar's close; refuses orders placed at another time, limit orders,
    orders for a stock that does not trade that day, buys beyond the cash
    and sales beyond the holding.

    Its portfolio holds one stock account with the starting cash, counted in
    units of 1 so that the unit net value starts at 1.
    """

    def __init__(self, start_date, starting_cash):
        self._start_date = start_date
        self._starting_cash = starting_cash
        self._portfolio = None
        self.orders = []
        self.trades = []

    def get_portfolio(self):
        if self._portfolio is None:
            account_model = Environment.get_instance().get_account_model("STOCK")
            accounts = {"STOCK": account_model(self._starting_cash)}
            self._portfolio = Portfolio(self._start_date, 1.0, self._starting_cash, accounts)
        return self._portfolio

    def submit_order(self, order):
        env = Environment.get_instance()
        account = env.portfolio.accounts[env.get_account_type(order.order_book_id)]
        bus = env.event_bus
        self.orders.append(order)
        bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, account=account, order=order))
        price, reason = self._price_or_refusal(env, account, order)
        if reason is not None:
            order.mark_rejected(reason)
            bus.publish_event(Event(EVENT.ORDER_CREATION_REJECT, account=account, order=order))
            return
        order.active()
        bus.publish_event(Event(EVENT.ORDER_CREATION_PASS, account=account, order=order))
        trade = Trade.__from_create__(order.order_id, price, order.quantity, order.side,
                                      order.position_effect, order.order_book_id,
                                      frozen_price=order.frozen_price)
        order.fill(trade)
        self.trades.append(trade)
        bus.publish_event(Event(EVENT.TRADE, account=account, trade=trade, order=order))

    @staticmethod
    def _price_or_refusal(env, account, order):
        """The price the order fills at and None, or None and why the order
        cannot be filled."""
        oid = order.order_book_id
        if ExecutionContext.phase() != EXECUTION_PHASE.ON_BAR:
            return None, "order of {} refused: orders are filled at the close of the day " \
                         "bar, so they are placed in handle_bar".format(oid)
        if order.type != ORDER_TYPE.MARKET:
            return None, "order of {} refused: only market orders are filled".format(oid)
        price = env.get_last_price(oid)
        day = env.trading_dt.date()
        if math.isnan(price) or env.data_proxy.is_suspended(oid, day):
            return None, "order of {} refused: it does not trade on {}".format(oid, day)
        if order.side == SIDE.BUY:
            cost = price * order.quantity
            if cost > account.cash:
                return None, "order of {} refused: {:.2f} needed, {:.2f} cash available".format(
                    oid, cost, account.cash)
        else:
            held = account.positions[oid].quantity
            if order.quantity > held:
                return None, "order of {} refused: selling {} shares, {} held".format(
                    oid, order.quantity, held)
        # The bar's close is a numpy scalar; the trade and the order's average
        # price keep the price as given, and read as plain numbers.
        return float(price), None

    def cancel_order(self, order):
        # Every order is filled or refused before submit_order returns, so
        # none is left to cancel.
        pass

    def get_open_orders(self, order_book_id=None):
        return []


class TradingDayEvents(AbstractEventSource):
    """The events of a day run: for each trading day of the calendar from
    the start to the end date, BEFORE_TRADING at the open and BAR,
    AFTER_TRADING and SETTLEMENT at the close, as (trading date-time,
    calendar date-time, event type)."""

    def __init__(self, data_proxy):
        self._data_proxy = data_proxy

    def events(self, start_date, end_date, frequency):
        if frequency != "1d":
            raise NotImplementedError(
                "this event source drives day runs (frequency '1d'), not {!r}".format(frequency))
        for day in self._data_proxy.get_trading_dates(start_date, end_date):
            day = day.date()
            opening = datetime.datetime.combine(day, OPEN_TIME)
            closing = datetime.datetime.combine(day, CLOSE_TIME)
            yield opening, opening, EVENT.BEFORE_TRADING
            for event_type in (EVENT.BAR, EVENT.AFTER_TRADING, EVENT.SETTLEMENT):
                yield closing, closing, event_type
