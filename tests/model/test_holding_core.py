import abc
import copy
import datetime as dt
import decimal
import gc
import math
import pathlib
import pickle
import sys
import weakref

import pytest

from korvat.interface import AbstractPosition, Persistable
from korvat.model import holding_core
from korvat.model.holding_core import HoldingCore, Positions

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from trading_models import LogRecorder, Market, StockPosition


@pytest.fixture
def market(env):
    m = Market(env)
    for oid in ("000001.XSHE", "600000.XSHG"):
        m.add(oid)
    return m


@pytest.fixture
def log(monkeypatch):
    recorder = LogRecorder()
    monkeypatch.setattr(holding_core, "user_system_log", recorder)
    return recorder


# ---------------------------------------------------------------- class shape

def test_holding_core_is_a_concrete_persistable_position_base():
    assert type(HoldingCore) is abc.ABCMeta
    assert issubclass(HoldingCore, AbstractPosition)
    assert HoldingCore.__abstractmethods__ == frozenset()
    assert issubclass(HoldingCore, Persistable)
    assert HoldingCore.__abandon_properties__ == ["total_orders", "total_trades"]
    assert math.isnan(HoldingCore.NaN)
    for name in ("order_book_id", "market_value", "transaction_cost", "type", "last_price",
                 "total_orders", "total_trades"):
        assert isinstance(vars(HoldingCore)[name], property), name


@pytest.mark.parametrize("use", [
    lambda p: p.get_state(),
    lambda p: p.set_state({}),
    lambda p: p.apply_settlement(),
    lambda p: p.apply_trade(object()),
    lambda p: p.output_json(),
    lambda p: p.market_value,
    lambda p: p.transaction_cost,
    lambda p: p.type,
], ids=["get_state", "set_state", "apply_settlement", "apply_trade", "output_json",
        "market_value", "transaction_cost", "type"])
def test_members_left_to_the_models_raise_bare_not_implemented(market, use):
    position = HoldingCore("000001.XSHE")
    with pytest.raises(NotImplementedError) as info:
        use(position)
    assert info.value.args == ()


@pytest.mark.parametrize("call", [
    lambda: HoldingCore(),
    lambda: HoldingCore("a", "b"),
    lambda: HoldingCore(oid="a"),
], ids=["none", "two", "bad-keyword"])
def test_construction_takes_exactly_the_order_book_id(market, call):
    with pytest.raises(TypeError):
        call()


# ------------------------------------------------------------- construction

def test_construction_keeps_environment_id_and_instrument(env, market):
    position = StockPosition(order_book_id="000001.XSHE")
    assert position._env is env
    assert position._order_book_id == position.order_book_id == "000001.XSHE"
    assert position._instrument is market.instruments["000001.XSHE"]
    assert math.isnan(position._last_price)
    assert position._quantity == 0


def test_unknown_instrument_is_stored_unchecked(market):
    assert StockPosition("NOPE")._instrument is None


def test_a_model_that_redefines_nan_starts_from_it(market):
    class Zeroed(StockPosition):
        NaN = 0.0

    assert Zeroed("000001.XSHE")._last_price == 0.0


def test_construction_propagates_environment_errors(env):
    def broken(order_book_id):
        raise LookupError(order_book_id)

    env.get_instrument = broken
    with pytest.raises(LookupError):
        StockPosition("000001.XSHE")


def test_python_subclass_reads_and_assigns_the_fields(market):
    position = StockPosition("000001.XSHE")
    position._last_price = 7.25
    position._order_book_id = "600000.XSHG"
    position._instrument = "record"
    assert (position._last_price, position.order_book_id, position._instrument) == \
        (7.25, "600000.XSHG", "record")
    with pytest.raises(AttributeError):
        del position._last_price


def test_subclass_that_skips_the_base_initialiser_gets_a_clear_error(market):
    class Forgetful(StockPosition):
        def __init__(self, order_book_id):
            self._quantity = 1

    position = Forgetful("000001.XSHE")
    with pytest.raises(AttributeError, match=r"super\(\).__init__\(\)"):
        position.last_price
    # A missing attribute, so the ordinary probes answer instead of raising.
    assert not hasattr(position, "_last_price")
    assert getattr(position, "order_book_id", "absent") == "absent"


def test_fields_assigned_before_the_base_initialiser(market):
    class Early(StockPosition):
        def __init__(self, order_book_id):
            self._last_price = 4.0
            self.seen = self._last_price
            super().__init__(order_book_id)

    position = Early("000001.XSHE")
    assert position.seen == 4.0
    assert math.isnan(position._last_price)


# --------------------------------------------------------------- last price

def test_last_price_asks_the_environment_until_a_price_is_stored(market):
    position = StockPosition("000001.XSHE")
    assert math.isnan(position.last_price)
    market.prices["000001.XSHE"] = 9.0
    assert position.last_price == 9.0
    assert market.price_queries == 2
    assert math.isnan(position._last_price)

    position.update_last_price()
    assert position._last_price == 9.0
    market.prices["000001.XSHE"] = 11.0
    queries = market.price_queries
    assert position.last_price == 9.0
    assert market.price_queries == queries


@pytest.mark.parametrize("missing", [math.nan, float("nan"), decimal.Decimal("NaN")],
                         ids=["shared-nan-object", "fresh-nan", "decimal-nan"])
def test_update_last_price_ignores_values_not_equal_to_themselves(market, missing):
    position = StockPosition("000001.XSHE")
    market.prices["000001.XSHE"] = 10.5
    assert position.update_last_price() is None
    market.prices["000001.XSHE"] = missing
    position.update_last_price()
    assert position._last_price == 10.5


def test_a_stored_nan_like_value_still_defers_to_the_environment(market):
    position = StockPosition("000001.XSHE")
    position._last_price = decimal.Decimal("NaN")
    market.prices["000001.XSHE"] = 3.0
    assert position.last_price == 3.0


# --------------------------------------------------------------- de-listing

DE_LISTED = dt.datetime(2020, 6, 30)


@pytest.mark.parametrize("de_listed_date, trading_dt, expected", [
    (None, dt.datetime(2999, 1, 1), False),
    (DE_LISTED, DE_LISTED, True),
    (DE_LISTED, DE_LISTED - dt.timedelta(seconds=1), False),
    (DE_LISTED, DE_LISTED + dt.timedelta(days=1), True),
])
def test_is_de_listed_compares_the_trading_date_time(env, market, de_listed_date, trading_dt,
                                                     expected):
    market.add("000001.XSHE", de_listed_date=de_listed_date)
    position = StockPosition("000001.XSHE")
    env.trading_dt = trading_dt
    env.calendar_dt = dt.datetime(1990, 1, 1)
    assert position.is_de_listed() is expected


def test_is_de_listed_follows_a_changed_instrument_record(env, market):
    position = StockPosition("000001.XSHE")
    env.trading_dt = DE_LISTED
    assert position.is_de_listed() is False
    market.add("000001.XSHE", de_listed_date=DE_LISTED)
    assert position.is_de_listed() is True
    assert position._instrument.de_listed_date is None


def test_is_de_listed_needs_an_instrument(env, market):
    position = StockPosition("000001.XSHE")
    del market.instruments["000001.XSHE"]
    with pytest.raises(AttributeError):
        position.is_de_listed()


# ------------------------------------------------------ deprecated properties

@pytest.mark.parametrize("name", ["total_orders", "total_trades"])
def test_deprecated_properties_warn_at_every_read(market, log, monkeypatch, name):
    monkeypatch.setattr(holding_core, "_", lambda text: "<<" + text + ">>")
    position = StockPosition("000001.XSHE")
    assert getattr(position, name) == 0
    assert getattr(position, name) == 0
    expected = ("<<[abandon] position.{} is no longer valid.>>".format(name),)
    assert log.warnings == [expected, expected]


# -------------------------------------------------------------------- pickle

def test_position_pickles_with_its_fields_and_the_models_own(env, market):
    position = StockPosition("000001.XSHE")
    position._quantity = 300
    position._last_price = 12.5
    for clone in (pickle.loads(pickle.dumps(position)), copy.deepcopy(position)):
        assert type(clone) is StockPosition
        assert (clone.order_book_id, clone._last_price, clone._quantity) == \
            ("000001.XSHE", 12.5, 300)
        assert clone._instrument.order_book_id == "000001.XSHE"
        assert clone._env is env
        assert clone.market_value == 3750.0


def test_model_with_its_own_pickle_state_keeps_the_base_fields(market):
    class Slim(StockPosition):
        def __getstate__(self):
            return {"_quantity": self._quantity * 10}

        def __setstate__(self, state):
            self._quantity = state["_quantity"] + 1

    position = Slim("000001.XSHE")
    position._quantity = 2
    position._last_price = 1.5
    clone = copy.deepcopy(position)   # the same reduction pickle uses
    assert (clone._quantity, clone._last_price, clone.order_book_id) == (21, 1.5, "000001.XSHE")


def test_positions_dictionary_pickles_with_entries_and_class(market):
    positions = Positions(StockPosition)
    positions.get_or_create("000001.XSHE")._quantity = 5
    clone = pickle.loads(pickle.dumps(positions))
    assert type(clone) is Positions
    assert clone._position_cls is StockPosition
    assert list(clone) == ["000001.XSHE"]
    assert clone["000001.XSHE"]._quantity == 5
    assert isinstance(clone["600000.XSHG"], StockPosition)
    assert "600000.XSHG" not in clone


def test_a_position_in_a_reference_cycle_is_collected(env, market):
    position = StockPosition("000001.XSHE")
    position._instrument = [position]
    ref = weakref.ref(position)
    del position
    gc.collect()
    assert ref() is None


# ----------------------------------------------------------------- Positions

def test_lookup_of_an_absent_id_hands_out_one_cached_position(market):
    positions = Positions(position_cls=StockPosition)
    first = positions["000001.XSHE"]
    assert isinstance(first, StockPosition)
    assert first.order_book_id == "000001.XSHE"
    assert positions["000001.XSHE"] is first
    assert len(positions) == 0
    assert "000001.XSHE" not in positions
    assert positions.get("000001.XSHE") is None
    assert positions._cached_positions == {"000001.XSHE": first}


def test_get_or_create_inserts_a_new_position_and_keeps_entries(market):
    calls = []

    def make(order_book_id):
        calls.append(order_book_id)
        return StockPosition(order_book_id)

    positions = Positions(make)
    handed_out = positions["000001.XSHE"]
    inserted = positions.get_or_create(key="000001.XSHE")
    assert inserted is not handed_out
    assert positions["000001.XSHE"] is inserted
    assert positions.get_or_create("000001.XSHE") is inserted
    assert calls == ["000001.XSHE", "000001.XSHE"]
    assert dict(positions) == {"000001.XSHE": inserted}


def test_each_positions_dictionary_has_its_own_cache(market):
    a, b = Positions(StockPosition), Positions(StockPosition)
    assert a["000001.XSHE"] is not b["000001.XSHE"]
    assert a._cached_positions is not b._cached_positions


def test_a_failing_position_class_stores_nothing(market):
    def failing(order_book_id):
        raise ValueError(order_book_id)

    positions = Positions(failing)
    with pytest.raises(ValueError):
        positions["x"]
    with pytest.raises(ValueError):
        positions.get_or_create("x")
    assert positions._cached_positions == {} and len(positions) == 0


def test_positions_is_a_plain_dictionary_otherwise(market):
    positions = Positions(StockPosition)
    assert isinstance(positions, dict)
    position = StockPosition("000001.XSHE")
    positions["000001.XSHE"] = position
    assert list(positions.items()) == [("000001.XSHE", position)]
    del positions["000001.XSHE"]
    assert positions == {}
    with pytest.raises(TypeError):
        Positions()


def test_get_or_create_asks_a_subclass_its_own_membership(market):
    class CaseBlind(Positions):
        """Ids are held in upper case; membership and look-up ignore case."""

        def __contains__(self, key):
            return dict.__contains__(self, key.upper())

        def __getitem__(self, key):
            return dict.__getitem__(self, key.upper())

    positions = CaseBlind(StockPosition)
    held = positions.get_or_create("IF2401")
    assert positions.get_or_create("if2401") is held
    assert list(positions) == ["IF2401"]
