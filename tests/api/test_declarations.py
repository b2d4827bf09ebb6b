"""The execution phases and argument rules each published function carries."""
import pytest

from korvat.api import core_verbs as cv
from korvat.api import extra_verbs as ev
from korvat.const import EXECUTION_PHASE
from korvat.execution_context import ExecutionContext, PhaseNotAllowed
from korvat.model.instrument import IndustryCode, SectorCode
from korvat.utils.exception import KVInvalidArgument

TRADING = {"BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK", "AFTER_TRADING", "SCHEDULED"}
INIT_AND_TRADING = TRADING | {"ON_INIT"}
EVERY = {m.name for m in EXECUTION_PHASE}

CALLS = [
    # (call with valid arguments, phases in which it is accepted)
    (lambda: cv.get_order(None), TRADING),
    (lambda: cv.get_open_orders(), TRADING),
    (lambda: cv.cancel_order("an order"), TRADING | {"GLOBAL"}),
    (lambda: cv.update_universe("000001.XSHE"), INIT_AND_TRADING),
    (lambda: cv.subscribe("000001.XSHE"), INIT_AND_TRADING),
    (lambda: cv.unsubscribe("000001.XSHE"), INIT_AND_TRADING),
    (lambda: cv.get_yield_curve(), INIT_AND_TRADING),
    (lambda: cv.history_bars("000001.XSHE", 5, "1d"), TRADING),
    (lambda: cv.all_instruments(), INIT_AND_TRADING),
    (lambda: cv.instruments("000001.XSHE"), INIT_AND_TRADING),
    (lambda: cv.sector("Financials"), INIT_AND_TRADING),
    (lambda: cv.industry("J66"), INIT_AND_TRADING),
    (lambda: cv.get_trading_dates("2017-01-03", "2017-01-06"), INIT_AND_TRADING),
    (lambda: cv.get_previous_trading_date("2017-01-06"), INIT_AND_TRADING),
    (lambda: cv.get_next_trading_date("2017-01-06"), INIT_AND_TRADING),
    (lambda: cv.get_dividend("000001.XSHE", "2017-01-01"), INIT_AND_TRADING),
    (lambda: cv.plot("line", 1.5), {"ON_BAR", "ON_TICK", "SCHEDULED"}),
    (lambda: cv.current_snapshot("000001.XSHE"), TRADING),
    (lambda: ev.order("000001.XSHE", 100), EVERY),
    (lambda: ev.order_to("000001.XSHE", 100), EVERY),
]


@pytest.mark.parametrize("call, allowed", CALLS)
def test_each_function_runs_in_its_phases_only(market, call, allowed):
    for member in EXECUTION_PHASE:
        ExecutionContext.set_phase(member)
        if member.name in allowed:
            call()
        else:
            with pytest.raises(PhaseNotAllowed):
                call()


RULE_CASES = [
    # (call, passes its rules)
    (lambda: cv.history_bars("000001.XSHE", 0, "1d"), False),
    (lambda: cv.history_bars("000001.XSHE", 5.0, "1d"), False),
    (lambda: cv.history_bars("000001.XSHE", True, "1d"), True),   # a bool is an int
    (lambda: cv.history_bars("000001.XSHE", 5, "1h"), False),
    (lambda: cv.history_bars("NOPE", 5, "1d"), False),
    (lambda: cv.history_bars("000001.XSHE", 5, "1d", fields=None, adjust_type="post"), True),
    (lambda: cv.history_bars("000001.XSHE", 5, "1d", fields=["close", "nope"]), False),
    (lambda: cv.history_bars("000001.XSHE", 5, "1d", adjust_type="forward"), False),
    (lambda: cv.history_bars("000001.XSHE", 5, "1d", skip_suspended=1), False),
    (lambda: cv.history_bars("000001.XSHE", 5, "1d", include_now="yes"), False),
    (lambda: cv.get_previous_trading_date("2017-01-06", 0), False),
    (lambda: cv.get_next_trading_date("2017-01-06", n=1.0), False),
    (lambda: cv.get_yield_curve(tenor="11Y"), False),
    (lambda: cv.get_yield_curve(date="not a date"), False),
    (lambda: cv.get_trading_dates(None, "2017-01-06"), False),
    (lambda: cv.all_instruments(type="Bonds"), False),
    (lambda: cv.all_instruments(type=["Stock", "ETF"], date="2017-01-05"), True),
    (lambda: cv.instruments(["000001.XSHE", "PFYH"]), True),
    (lambda: cv.instruments(5), False),
    (lambda: cv.sector(SectorCode.Financials), True),
    (lambda: cv.sector(IndustryCode.A01), False),
    (lambda: cv.industry(IndustryCode.A01), True),
    (lambda: cv.industry(SectorCode.Financials), False),
    (lambda: cv.update_universe(["000001.XSHE", "NOPE"]), False),
    (lambda: cv.get_dividend("000001.XSHE", "2017-01-01", 1, 2, adjust=True), True),
    (lambda: cv.get_dividend("000001.XSHE", None), False),
    (lambda: cv.plot(5, 1.0), False),
    (lambda: cv.plot("line", float("nan")), False),
    (lambda: cv.plot("line", "1.0"), False),
    (lambda: cv.current_snapshot(600000), False),
    (lambda: ev.order("000001.XSHE", float("inf")), False),
    (lambda: ev.order_to("000001.XSHE", "100"), False),
]


@pytest.mark.parametrize("call, passes", RULE_CASES)
def test_argument_rules(market, call, passes):
    if passes:
        call()
    else:
        with pytest.raises(KVInvalidArgument):
            call()


def test_get_dividend_ignores_further_arguments(market, proxy):
    assert (cv.get_dividend("000001.XSHE", "2017-01-01", 1, 2, adjust=True).tolist()
            == cv.get_dividend("000001.XSHE", "2017-01-01").tolist())


def test_rules_hold_the_name_containers_of_import_time(market, proxy, monkeypatch):
    from korvat.api import names
    monkeypatch.setattr(names, "VALID_TENORS", frozenset(["99Y"]))
    # The rule kept the container it was built with: a tenor of that one
    # passes and reaches the data proxy, one only the new container holds
    # is refused before it does.
    assert cv.get_yield_curve(tenor="10Y") == "curve"
    assert [kwargs["tenor"] for _, kwargs in proxy.named("get_yield_curve")] == ["10Y"]
    with pytest.raises(KVInvalidArgument, match="99Y"):
        cv.get_yield_curve(tenor="99Y")
    assert len(proxy.named("get_yield_curve")) == 1
