"""The query front over the data source of a run.

The data source takes Instrument objects; the data proxy takes order_book_ids
(or symbols) and looks the instruments up itself. Instrument queries are
answered by a ContractQueries over the data source's instrument list, built
on first use unless one is given.

``instruments``, asked on nearly every call of the strategy API and for
every ``bar_dict[id]``, is a C method of the class, made by the contract
queries' module. Over the default data source the per-bar queries (get_bar,
history_bars, is_suspended) are answered by functions that the data
source's module makes for each proxy and that the proxy keeps in its
instance dictionary: they do what the methods do without the methods'
Python frames, only while the method the proxy's class answers is still the
one defined here (a method replaced on the class or on a subclass, even
after the proxy was made, runs instead), and leave every call they do not
serve to the class's method. They belong to the proxy they were made for: a
copy or a pickle of a proxy leaves them out and makes its own.

``open_bundle(path)`` builds a run's data side from a data bundle: the
default data source over it, installed in the environment together with its
data proxy.
"""
import datetime
import math
import numbers
import sys

from korvat.data.contract_queries import ContractQueries, _proxy_instruments_method

__all__ = ["DataProxy", "NoTradingDate", "open_bundle"]

# korvat.model.bar once imported: the data proxy builds its bars with the
# BarObject that module binds at the time of the call.
_bar_module = None


def _bar_object():
    global _bar_module
    if _bar_module is None:
        from korvat.model import bar
        _bar_module = bar
    return _bar_module.BarObject


def _takes_integer_days(source, query):
    """Whether the day-set query ``query`` of ``source`` is the default data
    source's own, whose day sets take YYYYMMDD integers as they are."""
    feed_hub = sys.modules.get("korvat.data.feed_hub")
    cls = getattr(feed_hub, "FeedHub", None)
    return (cls is not None and isinstance(source, cls)
            and getattr(type(source), query, None) is getattr(cls, query)
            and query not in getattr(source, "__dict__", ()))


def _unknown_instrument(order_book_id):
    message = "unknown instrument {!r}".format(order_book_id)
    from korvat.utils.exception import KVInvalidArgument
    return KVInvalidArgument(message)


def _date_of(value):
    """The day of a date value, as a datetime at midnight, through the host's
    conversion: a date or date-time, a number YYYYMMDD or YYYYMMDDHHMMSS, a
    numpy datetime64, a text pandas reads as a date. TypeError for None and
    for anything that is no date (a number that spells none included),
    ValueError for a missing date (NaT)."""
    if value is None:
        raise TypeError("expected a date or datetime, got None")
    from korvat.utils.datetime_func import convert_date_to_int, convert_int_to_date
    return convert_int_to_date(convert_date_to_int(value) // 1000000)


class NoTradingDate(ValueError):
    """The trading calendar holds no trading date the given number of days
    before (or after) a date: before its first day (or after its last)."""


class DataProxy:
    def __init__(self, data_source, contract_queries=None):
        self._data_source = data_source
        self._contract_queries = None
        self._calendar = None
        # The data source whose suspension days take YYYYMMDD integers as
        # they are, and the integers already found to be dates.
        self._integer_days_source = None
        self._checked_days = set()
        if contract_queries is not None:
            self._use_queries(contract_queries)

    @property
    def data_source(self):
        return self._data_source

    # --- instruments ----------------------------------------------------------

    @property
    def contract_queries(self):
        if self._contract_queries is None:
            self._use_queries(ContractQueries(self._data_source.get_all_instruments()))
        return self._contract_queries

    def _use_queries(self, queries):
        self._contract_queries = queries
        self._use_source_queries(queries)

    # Asked for every instrument of every bar: over the default data source
    # these are answered by functions of the data source's module, made for
    # this proxy (see the top of this module), in front of the class's own
    # methods.
    _PER_BAR = ("get_bar", "history_bars", "is_suspended")

    def _use_source_queries(self, queries):
        """Put the functions made for this proxy into its instance
        dictionary: each where the class still answers the host's own method
        (a class that answers its own way keeps doing so without one in
        between) and the instance holds no attribute of that name of its
        own."""
        feed_hub = sys.modules.get("korvat.data.feed_hub")
        make = getattr(feed_hub, "_proxy_queries", None)
        if make is None or not isinstance(self._data_source, feed_hub.FeedHub):
            return
        _bar_object()
        made = make(self, queries, _bar_module, tuple(_OWN[name] for name in self._PER_BAR))
        installed = self.__dict__.get("_installed_queries") or {}
        for name, function in made.items():
            if name in self.__dict__ and self.__dict__[name] is not installed.get(name):
                continue   # the instance's own
            if getattr(type(self), name, None) is not _OWN[name]:
                continue
            setattr(self, name, function)
            installed[name] = function
        self._installed_queries = installed

    # --- copies ---------------------------------------------------------------

    def __getstate__(self):
        """The proxy's state without the functions made for it, which answer
        for this proxy alone."""
        state = super().__getstate__()
        fields, slots = state if isinstance(state, tuple) else (state, None)
        if fields:
            installed = fields.get("_installed_queries") or {}
            fields = {name: value for name, value in fields.items()
                      if name != "_installed_queries"
                      and (name not in installed or installed[name] is not value)}
        return (fields, slots) if slots is not None else fields

    def __setstate__(self, state):
        """The state of another proxy, with functions made for this one."""
        fields, slots = state if isinstance(state, tuple) else (state, None)
        if fields:
            self.__dict__.update(fields)
        for name, value in (slots or {}).items():
            setattr(self, name, value)
        queries = self.__dict__.get("_contract_queries")
        if queries is not None:
            self._use_queries(queries)

    def _instrument(self, order_book_id):
        if not isinstance(order_book_id, str) and hasattr(order_book_id, "order_book_id"):
            return order_book_id  # already an Instrument
        instrument = self.contract_queries.instruments(order_book_id)
        if instrument is None:
            raise _unknown_instrument(order_book_id)
        return instrument

    def all_instruments(self, types, dt=None):
        return self.contract_queries.all_instruments(types, dt)

    def sector(self, code):
        return self.contract_queries.sector(code)

    def industry(self, code):
        return self.contract_queries.industry(code)

    def get_future_contracts(self, underlying, date):
        return self.contract_queries.get_future_contracts(underlying, date)

    # --- trading calendar -----------------------------------------------------

    def get_trading_calendar(self):
        """The trading days, a pandas DatetimeIndex (read once)."""
        if self._calendar is None:
            import pandas as pd
            self._calendar = pd.DatetimeIndex(self._data_source.get_trading_calendar())
        return self._calendar

    @staticmethod
    def _day(date):
        """The day of ``date`` as a pandas Timestamp at midnight: a date or a
        date-time as it is, anything else through the host's conversion (a
        number is the date it spells, never nanoseconds since 1970 as pandas
        would read it; None is a TypeError)."""
        import pandas as pd
        if not isinstance(date, datetime.date):
            date = _date_of(date)
        day = pd.Timestamp(date)
        if day is pd.NaT:
            raise ValueError("cannot take the day of a missing date (NaT)")
        return day.normalize()

    def get_trading_dates(self, start_date, end_date):
        """The trading days from ``start_date`` to ``end_date``, both
        included."""
        calendar = self.get_trading_calendar()
        left = calendar.searchsorted(self._day(start_date), side="left")
        right = calendar.searchsorted(self._day(end_date), side="right")
        return calendar[left:right]

    def get_previous_trading_date(self, date, n=1):
        """The n-th trading day before ``date`` (a pandas Timestamp);
        NoTradingDate when the calendar holds fewer than n days before it."""
        if n < 1:
            raise ValueError("n must be at least 1, got {!r}".format(n))
        calendar = self.get_trading_calendar()
        pos = calendar.searchsorted(self._day(date), side="left") - n
        if pos < 0:
            raise NoTradingDate("no trading date {} before {} in the trading calendar".format(
                n, date))
        return calendar[pos]

    def _previous_day_or_none(self, date):
        """The trading day before ``date``, or None on the calendar's first
        day (or before it)."""
        calendar = self.get_trading_calendar()
        pos = calendar.searchsorted(self._day(date), side="left") - 1
        return calendar[pos] if pos >= 0 else None

    def get_next_trading_date(self, date, n=1):
        """The n-th trading day after ``date`` (a pandas Timestamp);
        NoTradingDate when the calendar holds fewer than n days after it."""
        if n < 1:
            raise ValueError("n must be at least 1, got {!r}".format(n))
        calendar = self.get_trading_calendar()
        pos = calendar.searchsorted(self._day(date), side="right") + n - 1
        if pos >= len(calendar):
            raise NoTradingDate("no trading date {} after {} in the trading calendar".format(
                n, date))
        return calendar[pos]

    # --- day sets, dividends, yield curve -------------------------------------

    def _on_day(self, query, order_book_id, dt):
        """One truth value of the data source's day-set query ``query``,
        which takes and answers lists. A date or a date-time goes as it is; a
        number is the date it spells (YYYYMMDD or YYYYMMDDHHMMSS; one that
        spells no date is refused): the default data source's day sets take
        a YYYYMMDD integer as it is, any other data source gets the date;
        anything else (a numpy datetime64, a text) is the date the host's
        conversion reads in it, as get_bar takes it."""
        source = self._data_source
        day_set = getattr(source, query)
        if isinstance(dt, numbers.Number):
            day = _date_of(dt)
            if type(dt) is int and dt < 100000000 and _takes_integer_days(source, query):
                if query == "is_suspended":
                    self._integer_days_source = source
                    self._checked_days.add(dt)
            else:
                dt = day
        elif not isinstance(dt, datetime.date):
            dt = _date_of(dt)
        return bool(day_set(order_book_id, [dt])[0])

    def is_suspended(self, order_book_id, dt):
        """Whether the instrument is suspended on one day (a date, a
        date-time or a number YYYYMMDD or YYYYMMDDHHMMSS)."""
        # Every bar asks this: a date integer already checked goes straight
        # to the default data source's suspension days.
        source = self._data_source
        if type(dt) is int and source is self._integer_days_source and dt in self._checked_days:
            return bool(source.is_suspended(order_book_id, [dt])[0])
        return self._on_day("is_suspended", order_book_id, dt)

    def is_st_stock(self, order_book_id, dt):
        """Whether the stock is under special treatment on one day."""
        return self._on_day("is_st_stock", order_book_id, dt)

    def non_subscribable(self, order_book_id, dt):
        """Whether the public fund takes no subscriptions on one day."""
        return self._on_day("non_subscribable", order_book_id, dt)

    def non_redeemable(self, order_book_id, dt):
        """Whether the public fund takes no redemptions on one day."""
        return self._on_day("non_redeemable", order_book_id, dt)

    def get_dividend(self, order_book_id):
        instrument = self._instrument(order_book_id)
        if getattr(instrument, "type", None) == "PublicFund":
            return self._data_source.get_dividend(instrument.order_book_id, public_fund=True)
        return self._data_source.get_dividend(instrument.order_book_id)

    def get_split(self, order_book_id):
        """The split factor rows of the instrument, or None."""
        return self._data_source.get_split(self._instrument(order_book_id).order_book_id)

    def get_yield_curve(self, start_date=None, end_date=None, tenor=None):
        return self._data_source.get_yield_curve(start_date, end_date, tenor)

    def get_risk_free_rate(self, start_date, end_date):
        """The risk-free rate of a holding period from ``start_date`` to
        ``end_date``."""
        return self._data_source.get_risk_free_rate(start_date, end_date)

    def available_data_range(self, frequency):
        """The first and last day the data source has data for at
        ``frequency``."""
        return self._data_source.available_data_range(frequency)

    # --- trading terms --------------------------------------------------------

    def get_margin_info(self, order_book_id):
        return self._data_source.get_margin_info(self._instrument(order_book_id))

    def get_commission_info(self, order_book_id):
        return self._data_source.get_commission_info(self._instrument(order_book_id))

    def public_fund_commission(self, order_book_id, buy):
        """The subscription (``buy`` true) or redemption fee terms of a
        public fund."""
        return self._data_source.public_fund_commission(self._instrument(order_book_id), buy)

    # --- bars and snapshots ---------------------------------------------------

    # get_bar and history_bars serve every bar of a run: an order_book_id
    # text is looked up in the contract queries right here.

    def get_bar(self, order_book_id, dt, frequency="1d"):
        """The BarObject of the instrument at ``dt``, or None when there is
        no bar."""
        queries = self._contract_queries
        if queries is None or type(order_book_id) is not str:
            instrument = self._instrument(order_book_id)
        elif (instrument := queries.instruments(order_book_id)) is None:
            raise _unknown_instrument(order_book_id)
        record = self._data_source.get_bar(instrument, dt, frequency)
        if record is None:
            return None
        return (_bar_module.BarObject if _bar_module is not None else _bar_object())(
            instrument, record)

    def history_bars(self, order_book_id, bar_count, frequency, fields, dt,
                     skip_suspended=True, include_now=False, adjust_type="pre",
                     adjust_orig=None):
        queries = self._contract_queries
        if queries is None or type(order_book_id) is not str:
            instrument = self._instrument(order_book_id)
        elif (instrument := queries.instruments(order_book_id)) is None:
            raise _unknown_instrument(order_book_id)
        return self._data_source.history_bars(
            instrument, bar_count, frequency, fields, dt, skip_suspended=skip_suspended,
            include_now=include_now, adjust_type=adjust_type, adjust_orig=adjust_orig)

    def fast_history(self, order_book_id, bar_count, frequency, fields, dt):
        """The last ``bar_count`` bars up to ``dt``, suspended days included,
        adjusted relative to ``dt``."""
        return self.history_bars(order_book_id, bar_count, frequency, fields, dt,
                                 skip_suspended=False, include_now=False,
                                 adjust_type="pre", adjust_orig=dt)

    def current_snapshot(self, order_book_id, frequency, dt):
        instrument = self._instrument(order_book_id)
        return self._data_source.current_snapshot(instrument, frequency, dt)

    def get_prev_close(self, order_book_id, trading_dt):
        """The close of the last trading day before ``trading_dt``, in the
        prices of ``trading_dt``; NaN when there is none."""
        prev_date = self._previous_day_or_none(trading_dt)
        if prev_date is None:
            return math.nan
        closes = self.history_bars(order_book_id, 1, "1d", "close", prev_date,
                                   skip_suspended=False, include_now=False,
                                   adjust_type="pre", adjust_orig=trading_dt)
        if closes is None or len(closes) == 0:
            return math.nan
        return float(closes[-1])

    def get_settle_price(self, order_book_id, date):
        """The settlement price of a futures contract on ``date``; NaN when
        there is none."""
        return self._data_source.get_settle_price(self._instrument(order_book_id), date)

    def get_prev_settlement(self, order_book_id, trading_dt):
        """The settlement price of the trading day before ``trading_dt``;
        NaN when there is none."""
        instrument = self._instrument(order_book_id)
        prev_date = self._previous_day_or_none(trading_dt)
        if prev_date is None:
            return math.nan
        return self._data_source.get_settle_price(instrument, prev_date)


# instruments(id_or_symbols): for a text the Instrument (or None), for a list
# the instruments found; `self.contract_queries.instruments(id_or_symbols)`,
# as a C method of the class (see the top of this module).
DataProxy.instruments = _proxy_instruments_method(DataProxy, vars(DataProxy)["contract_queries"])

# The host's own methods that the functions made for a proxy stand in for,
# as the class was defined: a replacement put on the class later is not one
# of them.
_OWN = {name: vars(DataProxy)[name] for name in DataProxy._PER_BAR}


def open_bundle(path, env=None):
    """Build a run's data side over the data bundle at ``path``: the default
    data source (FeedHub), installed as the environment's data source, and
    the DataProxy in front of it as its ``data_proxy``, which is returned.

    ``env`` defaults to the current environment.
    """
    from korvat.data.feed_hub import FeedHub
    if env is None:
        from korvat.environment import Environment
        env = Environment.get_instance()
        if env is None:
            raise RuntimeError("open_bundle needs an environment: create one first")
    source = FeedHub(path)
    env.set_data_source(source)
    env.data_proxy = DataProxy(source)
    return env.data_proxy
