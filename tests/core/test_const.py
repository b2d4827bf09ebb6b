"""The shared vocabulary: enumerations, their text forms and the constants."""
import enum
import json
import pickle
import re

import pytest

from korvat import const
from korvat.const import (
    COMMISSION_TYPE, CURRENCY, DAYS_CNT, DEFAULT_ACCOUNT_TYPE, EXC_TYPE, EXECUTION_PHASE,
    EXIT_CODE, HEDGE_TYPE, INSTRUMENT_TYPE, MARGIN_TYPE, NIGHT_TRADING_NS, ORDER_STATUS,
    RUN_TYPE, SIDE, UNDERLYING_SYMBOL_PATTERN, CustomEnum,
)

ENUM_MEMBERS = {
    "EXECUTION_PHASE": ["GLOBAL", "ON_INIT", "BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR",
                        "ON_TICK", "AFTER_TRADING", "FINALIZED", "SCHEDULED"],
    "RUN_TYPE": ["BACKTEST", "PAPER_TRADING", "LIVE_TRADING"],
    "DEFAULT_ACCOUNT_TYPE": ["TOTAL", "BENCHMARK", "STOCK", "FUTURE", "OPTION"],
    "BAR_STATUS": ["LIMIT_UP", "LIMIT_DOWN", "NORMAL", "ERROR"],
    "MATCHING_TYPE": ["CURRENT_BAR_CLOSE", "NEXT_BAR_OPEN", "NEXT_TICK_LAST",
                      "NEXT_TICK_BEST_OWN", "NEXT_TICK_BEST_COUNTERPARTY"],
    "ORDER_TYPE": ["MARKET", "LIMIT"],
    "ORDER_STATUS": ["PENDING_NEW", "ACTIVE", "FILLED", "REJECTED", "PENDING_CANCEL",
                     "CANCELLED"],
    "SIDE": ["BUY", "SELL"],
    "POSITION_EFFECT": ["OPEN", "CLOSE", "CLOSE_TODAY"],
    "EXC_TYPE": ["USER_EXC", "SYSTEM_EXC", "NOTSET"],
    "INSTRUMENT_TYPE": ["CS", "FUTURE", "OPTION", "ETF", "LOF", "INDX", "FENJI_MU", "FENJI_A",
                        "FENJI_B", "PUBLIC_FUND"],
    "PERSIST_MODE": ["ON_CRASH", "REAL_TIME", "ON_NORMAL_EXIT"],
    "MARGIN_TYPE": ["BY_MONEY", "BY_VOLUME"],
    "COMMISSION_TYPE": ["BY_MONEY", "BY_VOLUME"],
    "EXIT_CODE": ["EXIT_SUCCESS", "EXIT_USER_ERROR", "EXIT_INTERNAL_ERROR"],
    "HEDGE_TYPE": ["HEDGE", "SPECULATION", "ARBITRAGE"],
    "CURRENCY": ["CNY", "USD", "EUR", "HKD", "GBP", "JPY", "KRW", "CAD", "AUD", "CHF", "SGD",
                 "MYR", "IDR", "NZD", "VND", "THB", "PHP"],
}

PHASE_LABELS = {
    "GLOBAL": "[全局]",
    "ON_INIT": "[程序初始化]",
    "BEFORE_TRADING": "[日内交易前]",
    "OPEN_AUCTION": "[集合竞价]",
    "ON_BAR": "[盘中 handle_bar 函数]",
    "ON_TICK": "[盘中 handle_tick 函数]",
    "AFTER_TRADING": "[日内交易后]",
    "FINALIZED": "[程序结束]",
    "SCHEDULED": "[scheduler函数内]",
}


@pytest.mark.parametrize("name, members", ENUM_MEMBERS.items())
def test_enumerations_have_their_members_in_source_order(name, members):
    cls = getattr(const, name)
    assert isinstance(cls, enum.EnumMeta)
    assert cls.__bases__ == (CustomEnum,)
    assert [m.name for m in cls] == members
    assert list(cls.__members__) == members
    # No member is an alias: every value is distinct.
    assert len({m.value for m in cls}) == len(members)
    assert cls.__module__ == "korvat.const" and cls.__qualname__ == name


def test_custom_enum_is_a_plain_enum_without_members():
    assert CustomEnum.__bases__ == (enum.Enum,)
    assert list(CustomEnum) == []
    assert "__repr__" in vars(CustomEnum)
    assert const.Enum is enum.Enum


def test_values_that_are_not_the_member_name():
    assert {m.name: m.value for m in EXECUTION_PHASE} == PHASE_LABELS
    assert [m.value for m in DEFAULT_ACCOUNT_TYPE] == [0, 1, 2, 3, 4]
    assert [m.value for m in HEDGE_TYPE] == ["hedge", "speculation", "arbitrage"]
    assert INSTRUMENT_TYPE.PUBLIC_FUND.value == "PublicFund"
    for name in ("RUN_TYPE", "ORDER_STATUS", "EXIT_CODE", "CURRENCY", "BAR_STATUS"):
        assert all(m.value == m.name for m in getattr(const, name))


@pytest.mark.parametrize("member, text", [
    (SIDE.BUY, "SIDE.BUY"),
    (ORDER_STATUS.FILLED, "ORDER_STATUS.FILLED"),
    (EXECUTION_PHASE.SCHEDULED, "EXECUTION_PHASE.SCHEDULED"),
    (DEFAULT_ACCOUNT_TYPE.STOCK, "DEFAULT_ACCOUNT_TYPE.STOCK"),
    (INSTRUMENT_TYPE.PUBLIC_FUND, "INSTRUMENT_TYPE.PUBLIC_FUND"),
])
def test_text_form_is_class_point_member_for_repr_and_str(member, text):
    assert repr(member) == text
    assert str(member) == text
    assert repr([member]) == "[" + text + "]"


def test_repr_of_a_phase_has_no_label_characters():
    text = repr(EXECUTION_PHASE.SCHEDULED)
    assert len(repr(SIDE.BUY)) == 8
    assert "[" not in text and not re.search(r"[^\x00-\x7f]", text)


def test_members_are_not_their_values():
    assert RUN_TYPE.BACKTEST != "BACKTEST"
    assert RUN_TYPE("BACKTEST") is RUN_TYPE.BACKTEST
    assert DEFAULT_ACCOUNT_TYPE.STOCK != 2
    assert not isinstance(RUN_TYPE.BACKTEST, str)
    # Equal values in two enumerations are still different members.
    assert MARGIN_TYPE.BY_MONEY.value == COMMISSION_TYPE.BY_MONEY.value
    assert MARGIN_TYPE.BY_MONEY != COMMISSION_TYPE.BY_MONEY


@pytest.mark.parametrize("cls, value, member", [
    (DEFAULT_ACCOUNT_TYPE, 2, DEFAULT_ACCOUNT_TYPE.STOCK),
    (INSTRUMENT_TYPE, "PublicFund", INSTRUMENT_TYPE.PUBLIC_FUND),
    (HEDGE_TYPE, "hedge", HEDGE_TYPE.HEDGE),
    (EXECUTION_PHASE, "[盘中 handle_bar 函数]", EXECUTION_PHASE.ON_BAR),
])
def test_lookup_by_value(cls, value, member):
    assert cls(value) is member


@pytest.mark.parametrize("cls, value", [
    (INSTRUMENT_TYPE, "PUBLIC_FUND"),
    (HEDGE_TYPE, "HEDGE"),
    (DEFAULT_ACCOUNT_TYPE, "STOCK"),
    (EXIT_CODE, 1),
])
def test_lookup_by_a_value_no_member_has_raises_value_error(cls, value):
    with pytest.raises(ValueError):
        cls(value)


def test_lookup_by_name():
    assert INSTRUMENT_TYPE["PUBLIC_FUND"].value == "PublicFund"
    assert ORDER_STATUS["FILLED"] is ORDER_STATUS.FILLED
    assert ORDER_STATUS.__members__["CANCELLED"] is ORDER_STATUS.CANCELLED
    assert DEFAULT_ACCOUNT_TYPE.STOCK.name == "STOCK"
    assert DEFAULT_ACCOUNT_TYPE.OPTION.value == 4
    assert EXIT_CODE.EXIT_USER_ERROR.value == "EXIT_USER_ERROR"
    with pytest.raises(KeyError):
        ORDER_STATUS["filled"]


def test_text_form_round_trips_through_the_module_by_name():
    # The JSON codec writes "CLASS.MEMBER" and finds it again in korvat.const.
    for name in ENUM_MEMBERS:
        for member in getattr(const, name):
            cls_name, member_name = str(member).split(".")
            assert getattr(getattr(const, cls_name), member_name) is member


def test_members_and_holder_pickle():
    for member in (SIDE.SELL, EXECUTION_PHASE.ON_TICK, CURRENCY.PHP, HEDGE_TYPE.ARBITRAGE):
        assert pickle.loads(pickle.dumps(member)) is member
    assert json.dumps(SIDE.BUY.value) == '"BUY"'


def test_only_the_account_type_carries_a_docstring():
    assert DEFAULT_ACCOUNT_TYPE.__doc__ and "STOCK" in DEFAULT_ACCOUNT_TYPE.__doc__
    for name in ENUM_MEMBERS:
        if name != "DEFAULT_ACCOUNT_TYPE":
            assert getattr(const, name).__doc__ is None, name
    assert CustomEnum.__doc__ is None and DAYS_CNT.__doc__ is None


def test_days_count_is_a_plain_holder():
    assert DAYS_CNT.__bases__ == (object,)
    assert type(DAYS_CNT) is type
    assert (DAYS_CNT.DAYS_A_YEAR, DAYS_CNT.TRADING_DAYS_A_YEAR) == (365, 252)
    assert type(DAYS_CNT.DAYS_A_YEAR) is int


def test_member_counts():
    assert (len(CURRENCY), len(EXECUTION_PHASE), len(INSTRUMENT_TYPE), len(EXC_TYPE)) == (
        17, 9, 10, 3)


def test_night_trading_symbols():
    assert type(NIGHT_TRADING_NS) is list
    assert len(NIGHT_TRADING_NS) == 29
    assert NIGHT_TRADING_NS[0] == "CU" and NIGHT_TRADING_NS[-1] == "TA"
    assert "Y" in NIGHT_TRADING_NS and "I" in NIGHT_TRADING_NS
    assert all(s == s.upper() for s in NIGHT_TRADING_NS)


@pytest.mark.parametrize("code, symbol", [
    ("RB1705", "RB"), ("rb1705", "rb"), ("IF88", "IF"), ("Y1709", "Y"), ("XX", None), ("1705", None),
])
def test_underlying_symbol_pattern(code, symbol):
    assert UNDERLYING_SYMBOL_PATTERN == "([a-zA-Z]+)\\d+"
    assert isinstance(UNDERLYING_SYMBOL_PATTERN, str)
    match = re.match(UNDERLYING_SYMBOL_PATTERN, code)
    assert (match.group(1) if match else None) == symbol


def test_module_definition_order():
    names = [n for n in vars(const) if not n.startswith("__")]
    expected = (["Enum", "CustomEnum"] + [n for n in ENUM_MEMBERS if n != "CURRENCY"]
                + ["DAYS_CNT", "CURRENCY", "UNDERLYING_SYMBOL_PATTERN", "NIGHT_TRADING_NS"])
    assert names == expected
