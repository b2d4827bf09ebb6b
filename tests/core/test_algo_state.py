"""The strategy context (its own attributes, text form, persisted state and
views of the run) and the run information."""
import datetime as dt
import pickle
import sys
import types

import pytest

from korvat.core import algo_state
from korvat.core.algo_state import AlgoState, RunInfo
from korvat.environment import make_config


class LogRecorder:
    """Stands in for a logger and keeps each call's arguments."""

    def __init__(self):
        self.calls = []

    def warn(self, *args):
        self.calls.append(("warn",) + args)

    def debug(self, *args):
        self.calls.append(("debug",) + args)

    def of(self, level):
        return [c[1:] for c in self.calls if c[0] == level]


@pytest.fixture
def logs(monkeypatch):
    """The module's loggers, replaced by recorders: (user_system_log, system_log)."""
    user, system = LogRecorder(), LogRecorder()
    monkeypatch.setattr(algo_state, "user_system_log", user)
    monkeypatch.setattr(algo_state, "system_log", system)
    return user, system


class Gone:
    """A class that a test removes from the module, as after a code change."""


class Account:
    def __init__(self, name):
        self.name = name


class Portfolio:
    def __init__(self, **accounts):
        self.accounts = accounts


# --------------------------------------------------------------- text form

@pytest.mark.parametrize("attributes, text", [
    ({}, "Context({})"),
    ({"s1": "000001.XSHE", "count": 3}, "Context({s1 = '000001.XSHE', count = 3})"),
    # private names and callable values are left out
    ({"_cache": {1: 2}, "fn": len, "cls": dict, "ratio": 0.5}, "Context({ratio = 0.5})"),
    ({"obj": types.SimpleNamespace(a=1)}, "Context({obj = namespace(a=1)})"),
])
def test_text_form(attributes, text):
    context = AlgoState()
    for name, value in attributes.items():
        setattr(context, name, value)
    assert repr(context) == text


def test_text_form_keeps_the_order_of_first_assignment():
    context = AlgoState()
    context.b, context.a = 1, 2
    context.b = 3
    assert repr(context) == "Context({b = 3, a = 2})"


# --------------------------------------------------------- persisted state

def test_state_pickles_each_public_attribute_in_order(logs):
    context = AlgoState()
    context.s1 = "000001.XSHE"
    context.counts = {"buy": 2}
    context._cache = [1, 2]
    context.fn = len   # callable values are persisted (when they pickle)
    entries = pickle.loads(context.get_state())
    assert list(entries) == ["s1", "counts", "fn"]
    assert {k: pickle.loads(v) for k, v in entries.items()} == {
        "s1": "000001.XSHE", "counts": {"buy": 2}, "fn": len}
    assert logs[0].calls == []


def test_fresh_context_state_is_an_empty_dict_and_restores_nothing(logs):
    state = AlgoState().get_state()
    assert pickle.loads(state) == {}
    context = AlgoState()
    context.kept = 1
    context.set_state(state)
    assert vars(context) == {"_config": None, "kept": 1}


def test_restore_rebuilds_values_and_keeps_attributes_the_state_does_not_name(logs):
    source = AlgoState()
    source.positions = {"000001.XSHE": [100, 10.5]}
    source.day = dt.date(2024, 1, 2)
    target = AlgoState()
    target.positions = "old"
    target.other = "survives"
    target.set_state(source.get_state())
    assert target.positions == source.positions
    assert target.positions is not source.positions
    assert target.day == dt.date(2024, 1, 2)
    assert target.other == "survives"
    assert logs[1].of("debug") == [("restore context.{} {}", "positions", dict),
                                   ("restore context.{} {}", "day", dt.date)]


def test_a_value_that_cannot_be_pickled_costs_only_its_own_entry(logs):
    context = AlgoState()
    context.before = 1
    context.handler = lambda bar: bar
    context.after = 2
    entries = pickle.loads(context.get_state())
    assert list(entries) == ["before", "after"]
    assert logs[0].of("warn") == [("context.{} can not pickle", "handler")]


@pytest.mark.parametrize("damaged", [
    b"not a pickle",
    pickle.dumps(Gone()),   # its class is removed below
    12,                     # not bytes at all
])
def test_an_entry_that_no_longer_restores_costs_only_that_entry(logs, monkeypatch, damaged):
    state = pickle.dumps({"a": pickle.dumps(1), "broken": damaged, "z": pickle.dumps("z")})
    monkeypatch.delattr(sys.modules[__name__], "Gone")
    context = AlgoState()
    context.set_state(state)
    assert (context.a, context.z) == (1, "z")
    assert not hasattr(context, "broken")
    assert logs[0].of("warn") == [("context.{} can not restore", "broken")]


@pytest.mark.parametrize("name", [5, None, b"bytes", ("a", "b"), 1.5])
def test_an_entry_whose_name_is_no_text_is_skipped(logs, name):
    context = AlgoState()
    context.set_state(pickle.dumps({"a": pickle.dumps(1), name: pickle.dumps(2),
                                    "z": pickle.dumps("z")}))
    assert vars(context) == {"_config": None, "a": 1, "z": "z"}
    assert logs[0].of("warn") == [("context.{} can not restore", name)]
    # the context still shows and persists itself
    assert repr(context) == "Context({a = 1, z = 'z'})"
    assert list(pickle.loads(context.get_state())) == ["a", "z"]


class Name(str):
    pass


def test_a_name_of_a_str_subclass_is_restored_as_its_text(logs):
    context = AlgoState()
    context.set_state(pickle.dumps({Name("count"): pickle.dumps(3)}))
    assert context.count == 3
    assert [type(k) for k in vars(context)] == [str, str]


def test_restore_writes_names_that_get_state_would_leave_out(logs):
    context = AlgoState()
    context.set_state(pickle.dumps({"_private": pickle.dumps(5)}))
    assert context._private == 5


@pytest.mark.parametrize("state, error", [
    (b"garbage", pickle.UnpicklingError),
    (pickle.dumps([("a", pickle.dumps(1))]), TypeError),
    ("a text", TypeError),
])
def test_a_damaged_state_fails_before_anything_is_restored(logs, state, error):
    context = AlgoState()
    context.a = "unchanged"
    with pytest.raises(error):
        context.set_state(state)
    assert context.a == "unchanged"
    assert logs[0].calls == logs[1].calls == []


# --------------------------------------------------------- views of the run

def test_views_answer_from_the_environment_of_the_moment(env):
    context = AlgoState()
    env.calendar_dt = dt.datetime(2024, 1, 2, 9, 31)
    env.update_universe(["000001.XSHE"])
    env.portfolio = portfolio = Portfolio(STOCK=Account("stock"))
    assert context.now == dt.datetime(2024, 1, 2, 9, 31)
    assert context.universe == {"000001.XSHE"}
    assert context.portfolio is portfolio
    assert context.config is env.config
    assert context.stock_account is portfolio.accounts["STOCK"]

    # a component replaced later (a mod's) is the one seen at the next read
    env.calendar_dt = dt.datetime(2024, 1, 2, 9, 32)
    env.portfolio = Portfolio(STOCK=Account("replaced"))
    assert context.now == dt.datetime(2024, 1, 2, 9, 32)
    assert context.stock_account.name == "replaced"
    assert "_portfolio" not in vars(context) and list(vars(context)) == ["_config"]


def test_missing_account_raises_key_error(env):
    env.portfolio = Portfolio(STOCK=Account("stock"))
    context = AlgoState()
    with pytest.raises(KeyError, match="FUTURE"):
        context.future_account
    env.portfolio = Portfolio(FUTURE=Account("future"))
    assert context.future_account.name == "future"
    with pytest.raises(KeyError, match="STOCK"):
        context.stock_account


@pytest.mark.parametrize("name, successor", [("stock_portfolio", "STOCK"),
                                             ("future_portfolio", "FUTURE")])
def test_deprecated_portfolios_warn_on_every_read(env, logs, name, successor):
    env.portfolio = Portfolio(STOCK=Account("stock"), FUTURE=Account("future"))
    context = AlgoState()
    assert getattr(context, name) is env.portfolio.accounts[successor]
    assert getattr(context, name) is env.portfolio.accounts[successor]
    text = "[abandon] context.{} is no longer used.".format(name)
    assert logs[0].of("warn") == [(text,), (text,)]


@pytest.mark.parametrize("name", ["slippage", "benchmark", "margin_rate", "commission"])
def test_refused_views_raise_bare_not_implemented(env, name):
    with pytest.raises(NotImplementedError) as info:
        getattr(AlgoState(), name)
    assert info.value.args == ()


@pytest.mark.parametrize("name", ["universe", "now", "run_info", "portfolio", "stock_account",
                                  "future_account", "config", "slippage", "stock_portfolio"])
def test_views_are_read_only(name):
    context = AlgoState()
    with pytest.raises(AttributeError):
        setattr(context, name, 1)
    assert name not in vars(context)


def test_run_info_is_new_at_every_read_and_follows_the_configuration(env):
    context = AlgoState()
    first, second = context.run_info, context.run_info
    assert first is not second and repr(first) == repr(second)
    env.config.base.frequency = "1m"
    assert first.frequency == "1d"
    assert context.run_info.frequency == "1m"


# ----------------------------------------------------------------- RunInfo

BASE = {"start_date": dt.date(2024, 1, 2), "end_date": dt.date(2024, 6, 28),
        "frequency": "1m", "benchmark": "000300.XSHG", "margin_multiplier": 1.5,
        "run_type": "PAPER_TRADING"}


@pytest.mark.parametrize("accounts, stock, future", [
    ({"STOCK": 100000}, 100000, 0),
    ({"FUTURE": 50000.5}, 0, 50000.5),
    ({"STOCK": 1, "FUTURE": 2, "OPTION": 3}, 1, 2),
    ({}, 0, 0),
])
def test_run_info_starting_cash(accounts, stock, future):
    info = RunInfo(make_config(dict(BASE, accounts=accounts)))
    assert (info.stock_starting_cash, info.future_starting_cash) == (stock, future)
    assert type(info.future_starting_cash) is type(future)


def test_run_info_copies_the_configuration_once():
    config = make_config(dict(BASE, accounts={"STOCK": 100000}))
    info = RunInfo(config)
    for name in ("start_date", "end_date", "frequency", "benchmark", "margin_multiplier",
                 "run_type"):
        assert getattr(info, name) is getattr(config.base, name)
    config.base.frequency = "1d"
    config.base.accounts["STOCK"] = 1
    assert info.frequency == "1m" and info.stock_starting_cash == 100000
    with pytest.raises(AttributeError):
        info.frequency = "tick"


def test_run_info_text_form_names_the_eight_properties_in_order():
    info = RunInfo(make_config(dict(BASE, accounts={"STOCK": 100000})))
    assert repr(info) == (
        "RunInfo({'start_date': datetime.date(2024, 1, 2), "
        "'end_date': datetime.date(2024, 6, 28), 'frequency': '1m', "
        "'stock_starting_cash': 100000, 'future_starting_cash': 0, "
        "'benchmark': '000300.XSHG', 'margin_multiplier': 1.5, 'run_type': 'PAPER_TRADING'})")


@pytest.mark.parametrize("config", [
    types.SimpleNamespace(base=types.SimpleNamespace(start_date=1)),   # keys missing
    types.SimpleNamespace(base=types.SimpleNamespace(**BASE, accounts=[1])),   # no get()
])
def test_run_info_of_an_incomplete_configuration_fails(config):
    with pytest.raises(AttributeError):
        RunInfo(config)
