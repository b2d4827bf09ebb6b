"""Argument rules of the strategy API."""
import collections.abc
import datetime
import types

import numpy as np
import pandas as pd
import pytest

from korvat.api import names
from korvat.model import instrument as instrument_mod
from korvat.utils.arg_checker import apply_rules, verify_that

from korvat.utils.exception import KVInvalidArgument as Invalid


class FakeDataProxy:
    known = {"000001.XSHE", "PAYH", "IF1701"}

    def instruments(self, key):
        return object() if key in self.known else None


@pytest.fixture
def proxy_env(env):
    env.data_proxy = FakeDataProxy()
    return env


def check(rule, value):
    rule.verify("api_func", value)


RULE_CASES = [
    # (rule builder, passing values, failing values)
    (lambda: verify_that("x").is_instance_of(int), [0, 5, np.int64(3).item()], [1.5, "1", None]),
    (lambda: verify_that("x").is_instance_of((str, collections.abc.Iterable)),
     ["a", ["a"], ("a",)], [1, None]),
    (lambda: verify_that("x").is_instance_of(int).is_greater_than(0), [1, 100], [0, -1, 1.0]),
    (lambda: verify_that("x").is_instance_of(bool), [True, False],
     [1, 0, None, np.bool_(True), "True"]),
    (lambda: verify_that("x").is_greater_or_equal_than(1), [1, 2, 1.5], [0, "a", None]),
    (lambda: verify_that("x").is_valid_frequency(), ["1d", "1m", "5m", "tick"],
     ["", "0d", "1h", "d", 1, None]),
    (lambda: verify_that("x").are_valid_fields(names.VALID_HISTORY_FIELDS, ignore_none=True),
     [None, "close", ["open", "close"], ("volume",), {"close"}],
     ["foo", ["close", "foo"], 5, [1], [], (), set(), iter([])]),
    (lambda: verify_that("x").are_valid_fields(names.VALID_INSTRUMENT_TYPES, ignore_none=False),
     ["CS", "Stock", ["Fund", "Future"]], [None, "Stocks", []]),
    (lambda: verify_that("x").is_in({"pre", "none", "post"}), ["pre", "none", "post"],
     ["PRE", None, ["pre"]]),
    (lambda: verify_that("x").is_in(names.VALID_TENORS, ignore_none=True), [None, "0S", "10Y"],
     ["11Y", 10]),
    (lambda: verify_that("x").is_valid_date(ignore_none=True),
     [None, "2017-01-09", "20170109", datetime.date(2017, 1, 9),
      datetime.datetime(2017, 1, 9, 15), np.datetime64("2017-01-09").item()],
     ["not a date", 20170109, 3.5]),
    (lambda: verify_that("x").is_valid_date(ignore_none=False), ["2017-01-09"], [None]),
    (lambda: verify_that("x").is_number(), [1, 2.5, np.float64(1.0), np.int32(3), 10 ** 400],
     ["1", None, True, [1], float("nan"), float("inf"), -float("inf"), np.float64("nan")]),
]


@pytest.mark.parametrize("build, good, bad", RULE_CASES)
def test_rules_accept_and_refuse(build, good, bad):
    rule = build()
    for value in good:
        check(rule, value)
    for value in bad:
        with pytest.raises(Invalid):
            check(rule, value)


@pytest.mark.parametrize("build, good, bad", RULE_CASES)
def test_the_checking_wrapper_accepts_and_refuses_as_the_rule_does(build, good, bad):
    # the wrapper lets common values through without calling the check: it
    # must never let through a value the check refuses
    checked = apply_rules(build())(lambda x: x)
    for value in good:
        assert checked(value) is value
    for value in bad:
        with pytest.raises(Invalid):
            checked(value)


class OddText(str):
    """A text that equals every text."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


def verdict(run, value):
    try:
        run(value)
    except Invalid:
        return False
    return True


@pytest.mark.parametrize("build", [
    lambda: verify_that("x").is_in({"pre", "none", "post"}),
    lambda: verify_that("x").is_valid_frequency(),
    lambda: verify_that("x").are_valid_fields(names.VALID_HISTORY_FIELDS),
])
@pytest.mark.parametrize("text", ["pre", "1d", "close", "weekly"])
def test_a_text_of_another_type_gets_the_checks_own_verdict(build, text):
    rule = build()
    checked = apply_rules(rule)(lambda x: x)
    value = OddText(text)
    assert verdict(checked, value) == verdict(lambda v: check(rule, v), value)


def test_pandas_timestamp_is_a_valid_date_and_nat_is_not():
    rule = verify_that("date").is_valid_date()
    check(rule, pd.Timestamp("2017-01-09"))
    with pytest.raises(Invalid):
        check(rule, pd.NaT)


@pytest.mark.parametrize("value, ok", [
    ("000001.XSHE", True),
    ("PAYH", True),
    ("UNKNOWN", False),
    (1, False),
    (None, False),
])
@pytest.mark.parametrize("through", ["rule", "wrapper"])
def test_instrument_rule_asks_the_data_proxy(proxy_env, value, ok, through):
    rule = verify_that("order_book_id").is_valid_instrument()
    run = ((lambda v: check(rule, v)) if through == "rule"
           else apply_rules(rule)(lambda order_book_id: order_book_id))
    if ok:
        run(value)
    else:
        with pytest.raises(Invalid):
            run(value)


def test_instrument_rule_reads_the_environment_name_at_each_call(proxy_env, monkeypatch):
    # Rebinding the module's Environment reaches the rule already applied,
    # on its fast path as on its full check.
    from korvat.utils import arg_checker

    checked = apply_rules(verify_that("x").is_valid_instrument())(lambda x: x)
    checked("000001.XSHE")

    class NoProxyEnvironment:
        @staticmethod
        def get_instance():
            return None

    monkeypatch.setattr(arg_checker, "Environment", NoProxyEnvironment)
    with pytest.raises(RuntimeError, match="no data proxy"):
        checked("000001.XSHE")


@pytest.mark.parametrize("build", [
    lambda: verify_that("x").is_valid_instrument(),
    lambda: verify_that("x").are_valid_instruments(),
])
def test_an_instrument_text_without_a_data_proxy_is_a_clear_error(env, monkeypatch, build):
    checked = apply_rules(build())(lambda x: x)
    with pytest.raises(RuntimeError, match="no data proxy"):
        checked("000001.XSHE")
    monkeypatch.setattr(type(env), "_env", None)
    with pytest.raises(RuntimeError, match="no data proxy"):
        checked("000001.XSHE")


@pytest.mark.parametrize("value, ok", [
    ("000001.XSHE", True),
    (["000001.XSHE", "IF1701"], True),
    ({"PAYH"}, True),
    ([], True),
    (["000001.XSHE", "UNKNOWN"], False),
    ([1], False),
    (7, False),
    (b"000001.XSHE", False),
])
def test_instruments_rule_checks_each_item(proxy_env, value, ok):
    rule = verify_that("id_or_symbols").are_valid_instruments()
    if ok:
        check(rule, value)
        assert rule._are_valid_instruments("subscribe", value)
    else:
        with pytest.raises(Invalid):
            rule._are_valid_instruments("subscribe", value)


def test_instrument_objects_pass_without_the_data_proxy(env):
    ins = instrument_mod.Instrument({"order_book_id": "000001.XSHE", "symbol": "PAYH",
                                     "type": "CS"})
    verify_that("x").is_valid_instrument().verify("f", ins)
    verify_that("x").are_valid_instruments().verify("f", [ins])


def test_message_names_function_parameter_and_value():
    @apply_rules(verify_that("bar_count").is_instance_of(int).is_greater_than(0))
    def history_bars(order_book_id, bar_count):
        return bar_count

    with pytest.raises(Invalid) as info:
        history_bars("000001.XSHE", -7)
    text = str(info.value)
    assert "history_bars" in text and "bar_count" in text and "-7" in text


def test_chained_checks_run_in_order():
    rule = verify_that("n").is_instance_of(int).is_greater_than(0)
    with pytest.raises(Invalid, match="int"):
        check(rule, "5")  # the type check fails first, not the comparison


def get_previous_trading_date(date, n=1, adjust_type="pre"):
    return (date, n, adjust_type)


previous = apply_rules(
    verify_that("n").is_instance_of(int).is_greater_or_equal_than(1),
    verify_that("adjust_type").is_in({"pre", "none", "post"}))(get_previous_trading_date)


@pytest.mark.parametrize("args, kwargs, ok", [
    (("d",), {}, True),                       # defaults are checked and pass
    (("d", 2), {}, True),
    (("d",), {"n": 2, "adjust_type": "post"}, True),
    (("d", 0), {}, False),                    # positional
    (("d",), {"n": 0}, False),                # keyword
    (("d",), {"adjust_type": "forward"}, False),
])
def test_apply_rules_finds_arguments_by_position_keyword_or_default(args, kwargs, ok):
    if ok:
        assert previous(*args, **kwargs)[0] == "d"
    else:
        with pytest.raises(Invalid):
            previous(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),                       # missing required argument
    (("d", 1, "pre", 4), {}),       # too many
    (("d", 1), {"n": 1}),           # given twice
    (("d", 0), {"bogus": 1}),       # a failing rule, but the call does not fit
])
def test_misfit_calls_fail_with_the_interpreters_type_error(args, kwargs):
    with pytest.raises(TypeError):
        previous(*args, **kwargs)


def test_rule_wrapper_is_a_plain_function_leading_to_the_body():
    assert isinstance(previous, types.FunctionType)
    assert previous.__name__ == "get_previous_trading_date"
    assert previous.__wrapped__ is get_previous_trading_date


def test_rule_on_unknown_parameter_is_refused_when_declared():
    with pytest.raises(TypeError, match="nope"):
        apply_rules(verify_that("nope").is_number())(lambda x: x)


def test_rules_see_extra_arguments_of_variadic_functions(env):
    @apply_rules(verify_that("start_date").is_valid_date(ignore_none=False))
    def get_dividend(order_book_id, start_date, *args, **kwargs):
        return start_date

    assert get_dividend("x", "2017-01-01", 1, 2, adjust=True) == "2017-01-01"
    with pytest.raises(Invalid):
        get_dividend("x", None, 1)


def test_no_names_at_all_are_refused_by_name():
    with pytest.raises(Invalid, match="fields.*expected at least one name"):
        check(verify_that("fields").are_valid_fields(names.VALID_HISTORY_FIELDS), [])


def test_a_refused_number_says_it_must_be_finite():
    with pytest.raises(Invalid, match="quantity.*finite"):
        check(verify_that("quantity").is_number(), float("nan"))


@pytest.mark.parametrize("rule, items", [
    (lambda: verify_that("value").are_valid_instruments(), ["000001.XSHE", "PAYH"]),
    (lambda: verify_that("value").are_valid_fields(names.VALID_HISTORY_FIELDS),
     ["open", "close"]),
])
@pytest.mark.parametrize("by_keyword", [False, True])
def test_a_one_shot_iterator_is_checked_and_handed_on_whole(proxy_env, rule, items,
                                                              by_keyword):
    def body(value):
        return list(value)

    checked = apply_rules(rule())(body)
    given = (i for i in items)
    got = checked(**{"value": given}) if by_keyword else checked(given)
    assert got == items


def test_a_one_shot_iterator_with_a_bad_item_is_refused(proxy_env):
    checked = apply_rules(verify_that("ids").are_valid_instruments())(lambda ids: ids)
    with pytest.raises(Invalid, match="UNKNOWN"):
        checked(iter(["000001.XSHE", "UNKNOWN"]))


def test_the_rule_wrapper_keeps_every_kind_of_parameter():
    import inspect

    def f(a, /, b, *rest, c, d=4, **more):
        return a, b, rest, c, d, more

    checked = apply_rules(verify_that("a").is_number(), verify_that("d").is_number())(f)
    assert inspect.signature(checked) == inspect.signature(f)
    assert checked(1, 2, 3, c=5, e=6) == (1, 2, (3,), 5, 4, {"e": 6})
    with pytest.raises(Invalid):
        checked(1, 2, c=5, d="4")
    with pytest.raises(TypeError, match="missing 1 required positional argument: .a."):
        checked(a=1, b=2, c=3)


@pytest.mark.parametrize("name", ["_kv_func", "_kv_name", "f"])
def test_parameter_names_never_clash_with_the_wrappers_own(name):
    scope = {}
    exec("def f({0}, _kv_list=2):\n    return {0} + _kv_list".format(name), scope)
    checked = apply_rules(verify_that(name).is_number())(scope["f"])
    assert checked(1) == 3
    with pytest.raises(Invalid):
        checked(float("inf"))


class Counting(int):
    pass


@pytest.mark.parametrize("value, message", [
    (5, None), (Counting(3), None), (0, "greater than 0"), (Counting(0), "greater than 0"),
    ("5", "expected int"), (5.0, "expected int"),
])
def test_a_rule_whose_checks_all_have_guards_still_runs_them_in_order(value, message):
    calls = []

    @apply_rules(verify_that("n").is_instance_of(int).is_greater_than(0))
    def f(n):
        calls.append(n)
        return n

    if message is None:
        assert f(value) == value and calls == [value]
    else:
        with pytest.raises(Invalid, match=message):
            f(value)
        assert calls == []
