import copy
import datetime as dt
import pickle

import jsonpickle
import pytest

import korvat.model.trade as trade_mod
from korvat.const import POSITION_EFFECT, SIDE
from korvat.model.order import Order
from korvat.model.trade import Trade

pytestmark = pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")

NOW = dt.datetime(2024, 1, 2, 21, 5)
TRADING_DAY = dt.datetime(2024, 1, 3, 21, 5)

PROPERTIES = [
    "order_book_id", "trading_datetime", "datetime", "order_id", "last_price", "last_quantity",
    "commission", "tax", "transaction_cost", "side", "position_effect", "exec_id",
    "frozen_price", "close_today_amount",
]
FIELDS = [
    "_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax",
    "_trade_id", "_close_today_amount", "_side", "_position_effect", "_order_book_id",
    "_frozen_price",
]


@pytest.fixture
def clock(env):
    env.calendar_dt = NOW
    env.trading_dt = TRADING_DAY
    return env


def new_trade(cls=Trade, **kw):
    return cls.__from_create__(7, 10.5, 300, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401", **kw)


def fields(trade):
    return [getattr(trade, name) for name in FIELDS]


def test_defaults_are_exactly_these_objects(clock):
    trade = new_trade()
    assert type(trade.commission) is float and trade.commission == 0.0
    assert type(trade.tax) is float and trade.tax == 0.0
    assert type(trade.close_today_amount) is int and trade.close_today_amount == 0
    assert type(trade.frozen_price) is int and trade.frozen_price == 0
    assert type(trade.transaction_cost) is float and trade.transaction_cost == 0.0


def test_every_value_is_stored_as_given(clock):
    values = dict(order_id=object(), price=object(), amount=object(), side="sideways",
                  position_effect=None, order_book_id=object(), commission=object(),
                  tax=object(), trade_id=object(), close_today_amount=object(),
                  frozen_price=object())
    trade = Trade.__from_create__(**values)
    read = dict(order_id=trade.order_id, price=trade.last_price, amount=trade.last_quantity,
                side=trade.side, position_effect=trade.position_effect,
                order_book_id=trade.order_book_id, commission=trade.commission, tax=trade.tax,
                trade_id=trade.exec_id, close_today_amount=trade.close_today_amount,
                frozen_price=trade.frozen_price)
    assert all(read[k] is v for k, v in values.items())
    assert trade.datetime is NOW and trade.trading_datetime is TRADING_DAY
    clock.calendar_dt = clock.trading_dt = dt.datetime(2030, 1, 1)
    assert trade.datetime is NOW and trade.trading_datetime is TRADING_DAY


@pytest.mark.parametrize("call", [
    lambda: Trade.__from_create__(1, 10.0, 100, SIDE.BUY, None),
    lambda: Trade.__from_create__(*range(12)),
    lambda: Trade.__from_create__(1, 10.0, 100, SIDE.BUY, None, "A", fee=1),
    lambda: Trade.__from_create__(1, 10.0, 100, SIDE.BUY, None, "A", order_id=2),
    lambda: Trade(1),
])
def test_calls_that_do_not_fit_are_refused(clock, call):
    with pytest.raises(TypeError):
        call()


def test_transaction_cost_is_recomputed_at_every_read(clock):
    trade = new_trade(tax=1.5, commission=5)
    assert trade.transaction_cost == 6.5
    trade._tax = 2.5
    assert trade.transaction_cost == 7.5
    with pytest.raises(TypeError):
        Trade().transaction_cost


# ------------------------------------------------------------------ ids

@pytest.mark.parametrize("given", [0, "", "EX-77"])
def test_a_given_trade_id_is_kept_and_draws_nothing(clock, given):
    before = new_trade().exec_id
    assert new_trade(trade_id=given).exec_id == given
    assert new_trade().exec_id == before + 1


def test_trade_ids_follow_one_sequence_that_orders_do_not_touch(clock):
    first = new_trade().exec_id
    Order.__from_create__("000001.XSHE", 100, SIDE.BUY, None, None)
    assert new_trade().exec_id == first + 1
    assert Trade.trade_id_gen() == first + 2


def test_a_fresh_id_iterator_replaces_a_broken_one(clock, monkeypatch):
    monkeypatch.setattr(trade_mod, "id_gen", lambda: iter(["t1", "t2"]))
    for broken in (iter([]), None):
        monkeypatch.setattr(Trade, "_trade_id_gen", broken)
        assert new_trade().exec_id == "t1"
        assert new_trade().exec_id == "t2"
    monkeypatch.setattr(Trade, "_trade_id_gen", iter([]))
    monkeypatch.setattr(trade_mod, "id_gen", lambda: iter([]))
    with pytest.raises(StopIteration):
        new_trade()


def test_a_subclass_gets_its_own_kind_and_its_own_ids(clock):
    class Fill(Trade):
        @classmethod
        def trade_id_gen(cls):
            return "fill-1"

    class OwnIds(Trade):
        def __init__(self):
            super().__init__()
            self.trade_id_gen = lambda: "own-1"   # shadows the class method

    trade = new_trade(Fill)
    assert type(trade) is Fill and trade.exec_id == "fill-1"
    assert new_trade(OwnIds).exec_id == "own-1"
    assert repr(trade).startswith("Fill({'order_book_id': 'IF2401',")


# ------------------------------------------------------------------ class and text form

def test_class_shape_and_read_only_properties(clock):
    assert Trade.__bases__ == (object,)
    assert Trade.__module__ == "korvat.model.trade" and Trade.__qualname__ == "Trade"
    declared = [name for name, value in vars(Trade).items() if isinstance(value, property)]
    assert declared == PROPERTIES
    assert Trade.__repr__ is trade_mod.property_repr
    trade = new_trade()
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(trade, name, 1)


def test_text_form_lists_the_properties_in_order(clock):
    trade = new_trade(commission=5.0, tax=1.0, trade_id=42)
    assert list(trade.__simple_object__()) == PROPERTIES
    assert repr(trade) == str(trade) == "Trade({!r})".format(trade.__simple_object__())
    assert "'exec_id': 42" in repr(trade) and "'side': SIDE.BUY" in repr(trade)
    assert "'_" not in repr(trade)


def test_output_json_is_not_provided(clock):
    with pytest.raises(NotImplementedError) as info:
        new_trade().output_json()
    assert info.value.args == ()


def test_a_bare_trade_holds_none(clock):
    assert fields(Trade()) == [None] * 13


@pytest.mark.parametrize("dumps, loads", [
    (pickle.dumps, pickle.loads),
    (copy.deepcopy, lambda t: t),
    (jsonpickle.encode, jsonpickle.decode),
])
def test_trades_pickle(clock, dumps, loads):
    trade = new_trade(commission=5.0, tax=0.5, close_today_amount=100, frozen_price=10.4)
    trade.venue = "CFFEX"
    copy_ = loads(dumps(trade))
    assert type(copy_) is Trade and copy_ is not trade
    assert fields(copy_) == fields(trade)
    assert copy_.venue == "CFFEX"
    assert copy_.transaction_cost == 5.5


class SlottedTrade(Trade):
    __slots__ = ("venue_code", "unset")


@pytest.mark.parametrize("copied", [
    copy.copy, copy.deepcopy,
    lambda t: pickle.loads(pickle.dumps(t, 0)),
    lambda t: pickle.loads(pickle.dumps(t, pickle.HIGHEST_PROTOCOL)),
], ids=["copy", "deepcopy", "pickle 0", "pickle highest"])
def test_a_subclass_with_slots_keeps_them_in_copies_and_pickles(clock, copied):
    trade = new_trade(SlottedTrade, commission=5.0)
    trade.venue_code = "CFFEX"
    trade.note = "in the dictionary"
    copy_ = copied(trade)
    assert type(copy_) is SlottedTrade and copy_ is not trade
    assert fields(copy_) == fields(trade)
    assert copy_.venue_code == "CFFEX" and copy_.note == "in the dictionary"
    assert not hasattr(copy_, "unset")
