"""The environment of a run: the hub through which the engine's modules
reach the running components.

``Environment(config)`` creates the environment and installs it as the one
that ``Environment.get_instance()`` returns (the latest created wins).
Components are plain attributes; extension packages install theirs through
the ``set_*`` methods during start-up.
"""
import functools
import math
from collections.abc import Mapping
from types import SimpleNamespace

__all__ = ["Environment", "make_config"]

_DEFAULT_BASE = {
    "run_type": None,  # RUN_TYPE.BACKTEST, filled in when korvat.const is there
    "frequency": "1d",
    "start_date": None,
    "end_date": None,
    "accounts": {},
    "benchmark": None,
    "margin_multiplier": 1,
}


def _to_namespace(value):
    if isinstance(value, Mapping) and all(isinstance(k, str) for k in value):
        return SimpleNamespace(**{k: _to_namespace(v) for k, v in value.items()})
    return value


def make_config(base=None, **sections):
    """A run configuration read through attributes (``config.base.frequency``).

    ``base`` is a mapping of the settings of ``config.base``; settings not
    given take their defaults ("1d" day bars, a back-test, no accounts,
    margin multiplier 1). Further sections are given as keywords.
    """
    merged = dict(_DEFAULT_BASE)
    merged["accounts"] = {}
    if base:
        merged.update(base)
    if merged["run_type"] is None:
        from korvat.const import RUN_TYPE
        merged["run_type"] = RUN_TYPE.BACKTEST
    config = SimpleNamespace(**{k: _to_namespace(v) for k, v in sections.items()})
    # accounts stays a plain dict: callers use accounts.get(name, 0)
    accounts = merged.pop("accounts")
    config.base = SimpleNamespace(**{k: _to_namespace(v) for k, v in merged.items()})
    config.base.accounts = dict(accounts) if accounts is not None else {}
    return config


def _account_type_key(account_type):
    """Account models are kept under the member name ("STOCK"), so that a
    DEFAULT_ACCOUNT_TYPE member and its name find the same model."""
    if isinstance(account_type, str):
        return account_type
    name = getattr(account_type, "name", None)
    return name if isinstance(name, str) else account_type


class Environment:
    _env = None

    def __init__(self, config=None):
        if config is None:
            config = make_config()
        elif isinstance(config, Mapping):
            sections = dict(config)
            config = make_config(sections.pop("base", None), **sections)
        self.config = config

        self.data_source = None
        self.data_proxy = None
        self.broker = None
        self.event_source = None
        self.persist_provider = None
        self.algo_intake = None
        self.portfolio = None
        self.price_board = None
        self.universe = None
        self.plot_store = None

        self.calendar_dt = None
        self.trading_dt = None

        self._event_bus = None
        self._universe_ids = set()
        self._frontend_validators = []
        self._account_models = {}
        self._position_models = {}

        Environment._env = self

    # get_instance() -> the environment of the run: the one created last.
    # Every call of the strategy API asks for it, so it is a built-in getter
    # of the class attribute (no Python frame); set after the class below.

    # --- event bus ----------------------------------------------------------

    @property
    def event_bus(self):
        """The run's EventBus, created on first access when none was set."""
        if self._event_bus is None:
            from korvat.events import EventBus
            self._event_bus = EventBus()
        return self._event_bus

    @event_bus.setter
    def event_bus(self, bus):
        self._event_bus = bus

    # --- component setters --------------------------------------------------

    def set_data_source(self, data_source):
        self.data_source = data_source

    def set_broker(self, broker):
        self.broker = broker

    def set_event_source(self, event_source):
        self.event_source = event_source

    def set_persist_provider(self, provider):
        self.persist_provider = provider

    def set_algo_intake(self, algo_intake):
        self.algo_intake = algo_intake

    def set_account_model(self, account_type, account_model):
        self._account_models[_account_type_key(account_type)] = account_model

    def get_account_model(self, account_type):
        try:
            return self._account_models[_account_type_key(account_type)]
        except KeyError:
            raise KeyError("no account model installed for account type {}".format(
                account_type)) from None

    def set_position_model(self, account_type, position_model):
        self._position_models[_account_type_key(account_type)] = position_model

    def get_position_model(self, account_type):
        try:
            return self._position_models[_account_type_key(account_type)]
        except KeyError:
            raise KeyError("no position model installed for account type {}".format(
                account_type)) from None

    def add_frontend_validator(self, validator):
        """Add a front-end validator (``can_submit_order(account, order)``,
        ``can_cancel_order(account, order)``)."""
        self._frontend_validators.append(validator)

    # --- universe -----------------------------------------------------------

    def get_universe(self):
        """A copy of the strategy universe (a set of order_book_ids) that the
        caller may change."""
        if self.universe is not None:
            return self.universe.get()
        return set(self._universe_ids)

    def update_universe(self, order_book_ids):
        """Install ``order_book_ids`` as the new universe."""
        if self.universe is not None:
            self.universe.update(order_book_ids)
        elif isinstance(order_book_ids, str):
            self._universe_ids = {order_book_ids}
        else:
            self._universe_ids = set(order_book_ids)

    # --- instruments and prices ---------------------------------------------

    def _require_data_proxy(self):
        if self.data_proxy is None:
            raise RuntimeError("the environment has no data proxy")
        return self.data_proxy

    def get_instrument(self, order_book_id):
        """The Instrument of ``order_book_id`` (or symbol), or None."""
        return self._require_data_proxy().instruments(order_book_id)

    def get_last_price(self, order_book_id):
        """The latest price from the price board; NaN when there is no price
        board."""
        if self.price_board is None:
            return math.nan
        return self.price_board.get_last_price(order_book_id)

    def get_account_type(self, order_book_id):
        """The name of the account type that trades the instrument:
        "FUTURE" for futures, "STOCK" for everything else."""
        instrument = self.get_instrument(order_book_id)
        if instrument is None:
            raise _invalid_argument(
                "unknown order_book_id {!r}: no such instrument".format(order_book_id))
        return "FUTURE" if instrument.type == "Future" else "STOCK"

    # --- orders -------------------------------------------------------------

    def _account_of(self, order):
        portfolio = self.portfolio
        if portfolio is None:
            return None
        account_type = self.get_account_type(order.order_book_id)
        return portfolio.accounts.get(account_type)

    def can_cancel_order(self, order):
        """Whether every front-end validator lets the order be cancelled."""
        if not self._frontend_validators:
            return True
        account = self._account_of(order)
        return all(v.can_cancel_order(account, order) for v in self._frontend_validators)

    # --- plots --------------------------------------------------------------

    def add_plot(self, series_name, value):
        """Record ``value`` as the point of the series at ``calendar_dt``.
        A ChartVault is created as the plot store when none was set."""
        if self.plot_store is None:
            from korvat.utils.chart_vault import ChartVault
            self.plot_store = ChartVault()
        self.plot_store.add_plot(self.calendar_dt, series_name, value)


Environment.get_instance = staticmethod(functools.partial(getattr, Environment, "_env"))


def _invalid_argument(message):
    from korvat.utils.exception import KVInvalidArgument
    return KVInvalidArgument(message)
