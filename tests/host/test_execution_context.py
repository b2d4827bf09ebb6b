"""Execution phases and the phase check of strategy API functions."""
import types

import pytest

from korvat import const
from korvat.execution_context import ExecutionContext, PhaseNotAllowed
from korvat.utils import exception as exc_mod
from korvat.utils.exception import KVInvalidArgument as Invalid

P = const.EXECUTION_PHASE


@pytest.fixture(autouse=True)
def _restore_phase():
    saved = ExecutionContext._phase
    yield
    ExecutionContext._phase = saved


def test_phase_outside_a_run_is_global():
    ExecutionContext.reset()
    assert ExecutionContext.phase() is P.GLOBAL


def test_set_phase_and_context_manager_nest_and_restore():
    ExecutionContext.set_phase(P.ON_BAR)
    with ExecutionContext(P.BEFORE_TRADING):
        assert ExecutionContext.phase() is P.BEFORE_TRADING
        with pytest.raises(ZeroDivisionError):
            with ExecutionContext(P.AFTER_TRADING):
                assert ExecutionContext.phase() is P.AFTER_TRADING
                1 / 0
        assert ExecutionContext.phase() is P.BEFORE_TRADING
    assert ExecutionContext.phase() is P.ON_BAR


def history_bars(order_book_id, bar_count=1):
    """Body docstring."""
    return (order_book_id, bar_count)


checked = ExecutionContext.enforce_phase(P.ON_BAR, P.ON_TICK, P.SCHEDULED)(history_bars)


@pytest.mark.parametrize("phase, allowed", [
    (P.ON_BAR, True),
    (P.ON_TICK, True),
    (P.SCHEDULED, True),
    (P.ON_INIT, False),
    (P.FINALIZED, False),
    (P.GLOBAL, False),
])
def test_enforce_phase_allows_only_its_phases(phase, allowed):
    with ExecutionContext(phase):
        if allowed:
            assert checked("000001.XSHE", bar_count=3) == ("000001.XSHE", 3)
        else:
            with pytest.raises(PhaseNotAllowed) as info:
                checked("000001.XSHE")
            assert "history_bars" in str(info.value)
            assert str(phase) in str(info.value)


def test_refusal_is_tagged_as_a_user_error():
    with ExecutionContext(P.FINALIZED), pytest.raises(PhaseNotAllowed) as info:
        checked("000001.XSHE")
    assert getattr(info.value, exc_mod.EXC_EXT_NAME) == const.EXC_TYPE.USER_EXC


def test_wrapper_is_a_plain_function_leading_to_the_body():
    assert isinstance(checked, types.FunctionType)
    assert checked.__wrapped__ is history_bars
    assert checked.__name__ == "history_bars"
    assert checked.__doc__ == "Body docstring."


def test_refused_call_does_not_run_the_body():
    calls = []
    guarded = ExecutionContext.enforce_phase(P.ON_BAR)(lambda: calls.append(1))
    with ExecutionContext(P.ON_INIT), pytest.raises(PhaseNotAllowed):
        guarded()
    assert calls == []


def test_the_wrapper_keeps_the_signature_and_refuses_before_running_the_body():
    import inspect

    def body(a, /, b, *rest, c, d=4, **more):
        return a, b, rest, c, d, more

    guarded = ExecutionContext.enforce_phase(P.ON_BAR)(body)
    assert inspect.signature(guarded) == inspect.signature(body)
    with ExecutionContext(P.ON_BAR):
        assert guarded(1, 2, 3, c=5, e=6) == (1, 2, (3,), 5, 4, {"e": 6})
        with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'c'"):
            guarded(1, 2)


@pytest.mark.parametrize("name", ["_kv_context", "_kv_allowed", "_kv_refuse", "_kv_func"])
def test_parameter_names_never_clash_with_the_wrappers_own(name):
    scope = {}
    exec("def f({0}):\n    return {0}".format(name), scope)
    guarded = ExecutionContext.enforce_phase(P.ON_BAR)(scope["f"])
    with ExecutionContext(P.ON_BAR):
        assert guarded(7) == 7
    with ExecutionContext(P.ON_INIT), pytest.raises(PhaseNotAllowed):
        guarded(7)


def test_a_callable_without_a_signature_is_guarded_all_the_same():
    guarded = ExecutionContext.enforce_phase(P.ON_BAR)(max)
    with ExecutionContext(P.ON_BAR):
        assert guarded(1, 3, key=abs) == 3
    with ExecutionContext(P.ON_INIT), pytest.raises(PhaseNotAllowed, match="max"):
        guarded(1, 3)


def rules_under_phase_check(body):
    """body behind a rule on bar_count, behind a phase check (ON_BAR)."""
    from korvat.utils.arg_checker import apply_rules, verify_that
    rule = verify_that("bar_count").is_instance_of(int)
    ruled = apply_rules(rule)(body)
    return rule, ruled, ExecutionContext.enforce_phase(P.ON_BAR)(ruled)


@pytest.mark.parametrize("phase, bar_count, outcome", [
    (P.ON_BAR, 3, ("000001.XSHE", 3)),
    (P.ON_BAR, "3", Invalid),               # the rule refuses
    (P.ON_INIT, "3", PhaseNotAllowed),      # the phase is checked first
    (P.ON_INIT, 3, PhaseNotAllowed),
])
def test_a_phase_check_over_argument_rules_runs_both_in_order(phase, bar_count, outcome):
    calls = []

    def body(order_book_id, bar_count=1):
        calls.append(1)
        return (order_book_id, bar_count)

    _, ruled, guarded = rules_under_phase_check(body)
    assert guarded.__wrapped__ is ruled and ruled.__wrapped__ is body
    with ExecutionContext(phase):
        if isinstance(outcome, tuple):
            assert guarded("000001.XSHE", bar_count=bar_count) == outcome
            assert calls == [1]
        else:
            with pytest.raises(outcome):
                guarded("000001.XSHE", bar_count)
            assert calls == []
    # the rules wrapper still checks on its own, in any phase
    with ExecutionContext(P.ON_INIT), pytest.raises(Invalid):
        ruled("000001.XSHE", "3")


def test_a_phase_check_over_rules_keeps_the_rules_as_they_were_applied():
    rule, ruled, _ = rules_under_phase_check(lambda order_book_id, bar_count=1: bar_count)
    rule.is_greater_than(10)   # added after the rules were applied
    guarded = ExecutionContext.enforce_phase(P.ON_BAR)(ruled)
    with ExecutionContext(P.ON_BAR):
        assert ruled("x", 3) == guarded("x", 3) == 3


def test_a_phase_check_over_a_rules_wrapper_whose_code_was_replaced_calls_it():
    _, ruled, _ = rules_under_phase_check(lambda order_book_id, bar_count=1: bar_count)

    def replacement(order_book_id, bar_count=1):
        return "replaced"
    ruled.__code__ = replacement.__code__
    guarded = ExecutionContext.enforce_phase(P.ON_BAR)(ruled)
    with ExecutionContext(P.ON_BAR):
        assert guarded("x", "not checked") == "replaced"
