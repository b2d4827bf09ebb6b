"""The run environment: singleton, components, universe, account types, plots."""
import math

import pytest

from korvat import const, events
from korvat.environment import Environment


class FakeInstrument:
    def __init__(self, order_book_id, type_):
        self.order_book_id = order_book_id
        self.type = type_


class FakeDataProxy:
    def __init__(self, *instruments):
        self._by_id = {i.order_book_id: i for i in instruments}

    def instruments(self, key):
        return self._by_id.get(key)


class RecordingUniverse:
    def __init__(self):
        self.members = set()
        self.updates = []

    def get(self):
        return set(self.members)

    def update(self, ids):
        self.updates.append(ids)
        self.members = set(ids)


def test_latest_environment_is_the_instance():
    first = Environment()
    second = Environment()
    assert Environment.get_instance() is second
    assert first is not second


def test_fixture_environment_is_installed(env):
    assert Environment.get_instance() is env


def test_default_config_reads_through_attributes(env):
    base = env.config.base
    assert base.frequency == "1d"
    assert base.accounts.get("STOCK", 0) == 0
    assert base.margin_multiplier == 1
    assert base.run_type is const.RUN_TYPE.BACKTEST


def test_config_given_as_mapping_keeps_defaults_for_missing_keys():
    env = Environment({"base": {"frequency": "1m", "accounts": {"STOCK": 100000}}})
    assert env.config.base.frequency == "1m"
    assert env.config.base.accounts == {"STOCK": 100000}
    assert env.config.base.accounts.get("FUTURE", 0) == 0
    assert env.config.base.benchmark is None


def test_setters_install_components(env):
    broker, source, events, provider, intake = (object() for _ in range(5))
    env.set_broker(broker)
    env.set_data_source(source)
    env.set_event_source(events)
    env.set_persist_provider(provider)
    env.set_algo_intake(intake)
    assert (env.broker, env.data_source, env.event_source, env.persist_provider,
            env.algo_intake) == (broker, source, events, provider, intake)


def test_account_and_position_models_by_member_or_name(env):
    stock_account, stock_position = object(), object()
    env.set_account_model(const.DEFAULT_ACCOUNT_TYPE.STOCK, stock_account)
    env.set_position_model("STOCK", stock_position)
    assert env.get_account_model("STOCK") is stock_account
    assert env.get_position_model(const.DEFAULT_ACCOUNT_TYPE.STOCK) is stock_position
    with pytest.raises(KeyError, match="FUTURE"):
        env.get_account_model("FUTURE")


def test_components_and_methods_may_be_replaced(env):
    env.get_last_price = lambda order_book_id: 10.0
    env.calendar_dt = "now"
    assert env.get_last_price("000001.XSHE") == 10.0
    assert Environment.get_instance().calendar_dt == "now"


def test_event_bus_is_created_once_on_first_access(env):
    bus = env.event_bus
    assert isinstance(bus, events.EventBus)
    assert env.event_bus is bus
    replacement = object()
    env.event_bus = replacement
    assert env.event_bus is replacement


@pytest.mark.parametrize("with_universe_object", [False, True])
def test_universe_is_handed_out_as_a_copy(env, with_universe_object):
    if with_universe_object:
        env.universe = RecordingUniverse()
    env.update_universe(["000001.XSHE", "600000.XSHG"])
    got = env.get_universe()
    got.add("IF1701")
    assert env.get_universe() == {"000001.XSHE", "600000.XSHG"}
    assert env.get_universe() is not env.get_universe()


def test_universe_updates_go_to_the_installed_universe(env):
    universe = env.universe = RecordingUniverse()
    env.update_universe({"000001.XSHE"})
    assert universe.updates == [{"000001.XSHE"}]


def test_plain_universe_takes_a_single_id_whole(env):
    env.update_universe("000001.XSHE")
    assert env.get_universe() == {"000001.XSHE"}


@pytest.mark.parametrize("type_, expected", [
    ("Future", "FUTURE"),
    ("CS", "STOCK"),
    ("ETF", "STOCK"),
    ("LOF", "STOCK"),
    ("FenjiA", "STOCK"),
    ("PublicFund", "STOCK"),
    ("INDX", "STOCK"),
])
def test_account_type_follows_the_instrument_type(env, type_, expected):
    env.data_proxy = FakeDataProxy(FakeInstrument("X", type_))
    assert env.get_account_type("X") == expected


def test_account_type_names_are_default_account_type_names(env):
    env.data_proxy = FakeDataProxy(FakeInstrument("IF1701", "Future"))
    assert const.DEFAULT_ACCOUNT_TYPE[env.get_account_type("IF1701")] \
        is const.DEFAULT_ACCOUNT_TYPE.FUTURE


def test_account_type_of_unknown_instrument_is_a_clear_error(env):
    env.data_proxy = FakeDataProxy()
    with pytest.raises(Exception, match="NOPE"):
        env.get_account_type("NOPE")


def test_get_instrument_asks_the_data_proxy(env):
    ins = FakeInstrument("000001.XSHE", "CS")
    env.data_proxy = FakeDataProxy(ins)
    assert env.get_instrument("000001.XSHE") is ins
    assert env.get_instrument("unknown") is None


def test_last_price_is_nan_without_price_board(env):
    assert math.isnan(env.get_last_price("000001.XSHE"))

    class Board:
        def get_last_price(self, order_book_id):
            return 12.5

    env.price_board = Board()
    assert env.get_last_price("000001.XSHE") == 12.5


def test_can_cancel_order_asks_every_validator(env):
    order = type("O", (), {"order_book_id": "000001.XSHE"})()
    assert env.can_cancel_order(order) is True
    seen = []

    class Validator:
        def __init__(self, answer):
            self.answer = answer

        def can_cancel_order(self, account, o):
            seen.append((account, o))
            return self.answer

    env.add_frontend_validator(Validator(True))
    assert env.can_cancel_order(order) is True
    env.add_frontend_validator(Validator(False))
    assert env.can_cancel_order(order) is False
    assert seen[0] == (None, order)


def test_can_cancel_order_hands_validators_the_account_of_the_order(env):
    env.data_proxy = FakeDataProxy(FakeInstrument("IF1701", "Future"))
    future_account = object()
    env.portfolio = type("P", (), {"accounts": {"FUTURE": future_account}})()
    seen = []
    validator = type("V", (), {"can_cancel_order": lambda self, a, o: seen.append(a) or True})()
    env.add_frontend_validator(validator)
    env.can_cancel_order(type("O", (), {"order_book_id": "IF1701"})())
    assert seen == [future_account]


def test_add_plot_records_at_calendar_dt(env):
    points = []
    env.plot_store = type("S", (), {"add_plot": lambda self, *a: points.append(a)})()
    env.calendar_dt = "2017-01-09 15:00"
    env.add_plot("ma5", 10.2)
    assert points == [("2017-01-09 15:00", "ma5", 10.2)]
