"""Universe, market-data, instrument, calendar, dividend and plot functions
against the recording data proxy of conftest.py."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

from korvat.api import core_verbs as cv
from korvat.core.algo_watchlist import AlgoWatchlist
from korvat.events import EVENT
from korvat.model.instrument import IndustryCode, SectorCode
from korvat.utils import unwrapper
from korvat.utils.exception import KVInvalidArgument

FIVE_COLUMNS = ["order_book_id", "symbol", "type", "listed_date", "de_listed_date"]


# ------------------------------------------------------------- universe

@pytest.fixture
def universe(market):
    """The environment's universe as an AlgoWatchlist; `changes` lists each
    set it announced."""
    watchlist = AlgoWatchlist()
    market.universe = watchlist
    changes = []
    market.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED,
                                  lambda e: changes.append(set(e.universe)))
    watchlist.update({"000001.XSHE", "600000.XSHG"})
    changes.clear()
    market.changes = changes
    return market


@pytest.mark.parametrize("given, installed", [
    (["600000.XSHG", "PAYH", "000001.XSHE", "600000.XSHG"], None),   # the same set: no change
    ([], set()),
    ("IF1701", {"IF1701"}),
    ("instrument", {"510050.XSHG"}),
    (("PFYH", "50ETF"), {"600000.XSHG", "510050.XSHG"}),
    (iter(["50ETF"]), {"510050.XSHG"}),
])
def test_update_universe_replaces_the_set_only_when_it_differs(universe, proxy, given,
                                                               installed):
    if given == "instrument":
        given = proxy.by_id["510050.XSHG"]
    assert cv.update_universe(given) is None
    assert universe.changes == ([] if installed is None else [installed])
    if installed is not None:
        assert universe.get_universe() == installed


@pytest.mark.parametrize("given, after", [
    ("000001.XSHE", {"000001.XSHE", "600000.XSHG"}),    # already there: handed back unchanged
    ("50ETF", {"000001.XSHE", "600000.XSHG", "510050.XSHG"}),
    (["IF1701", "50ETF"], {"000001.XSHE", "600000.XSHG", "IF1701", "510050.XSHG"}),
    ((i for i in ["IF1701", "50ETF"]), {"000001.XSHE", "600000.XSHG", "IF1701", "510050.XSHG"}),
])
def test_subscribe_adds_and_always_hands_the_set_back(universe, monkeypatch, given, after):
    handed = []
    real = universe.update_universe
    monkeypatch.setattr(universe, "update_universe", lambda s: handed.append(set(s)) or real(s))
    cv.subscribe(given)
    assert handed == [after] and universe.get_universe() == after


@pytest.mark.parametrize("given, after", [
    ("PAYH", {"600000.XSHG"}),
    (["000001.XSHE", "600000.XSHG"], set()),
    ({"IF1701"}, {"000001.XSHE", "600000.XSHG"}),      # not subscribed: ignored
    (iter(["PFYH"]), {"000001.XSHE"}),
])
def test_unsubscribe_removes_and_always_hands_the_set_back(universe, monkeypatch, given, after):
    handed = []
    monkeypatch.setattr(universe, "update_universe", lambda s: handed.append(set(s)))
    cv.unsubscribe(given)
    assert handed == [after]


def test_subscribe_looks_a_lone_text_up_with_the_published_instruments(universe, monkeypatch):
    looked_up = []
    published = cv.instruments
    monkeypatch.setattr(cv, "instruments", lambda x: looked_up.append(x) or published(x))
    cv.subscribe("50ETF")
    cv.subscribe(["IF1701"])
    assert looked_up == ["50ETF"]
    assert {"510050.XSHG", "IF1701"} <= universe.get_universe()


@pytest.mark.parametrize("function", [cv.subscribe, cv.unsubscribe])
def test_a_value_that_is_no_instrument_leaves_the_universe_alone(universe, function):
    body = unwrapper(function)
    with pytest.raises(KVInvalidArgument, match="^unsupported order_book_id type$"):
        body(5)
    with pytest.raises(KVInvalidArgument):
        function(["50ETF", "NOPE"])     # the rule refuses before the body runs
    assert universe.changes == [] and universe.get_universe() == {"000001.XSHE", "600000.XSHG"}


# ---------------------------------------------------------- history_bars

PREVIOUS = pd.Timestamp("2017-01-06")
NOW = dt.datetime(2017, 1, 9, 14, 30)


@pytest.mark.parametrize("run, include_now, phase_name, frequency, end, passed", [
    ("1d", True, "BEFORE_TRADING", "1d", PREVIOUS, False),
    ("1d", True, "ON_BAR", "1d", NOW, False),
    ("1m", False, "ON_BAR", "1d", PREVIOUS, False),
    ("tick", False, "AFTER_TRADING", "1d", PREVIOUS, False),
    ("1m", True, "BEFORE_TRADING", "1d", PREVIOUS, False),
    ("1m", True, "ON_BAR", "1d", NOW, True),
    ("1m", False, "BEFORE_TRADING", "1m", NOW, False),
    ("1m", True, "ON_BAR", "5m", NOW, True),
    ("1d", True, "BEFORE_TRADING", "tick", NOW, True),
])
def test_history_bars_end_time_and_include_now(market, proxy, phase, run, include_now,
                                               phase_name, frequency, end, passed):
    market.config.base.frequency = run
    market.calendar_dt = NOW
    market.trading_dt = dt.datetime(2017, 1, 9, 21, 0)
    phase(phase_name)
    assert cv.history_bars("PAYH", 3, frequency, "close", include_now=include_now) == "bars"
    (args, kwargs), = proxy.named("history_bars")
    assert args == ("000001.XSHE", 3, frequency, "close", end)
    assert kwargs == {"skip_suspended": True, "include_now": passed, "adjust_type": "pre",
                      "adjust_orig": market.trading_dt}


def test_history_bars_defaults_the_fields_and_passes_the_others_as_given(market, proxy):
    ins = proxy.by_id["510050.XSHG"]
    cv.history_bars(ins, 2, "1d", skip_suspended=False, adjust_type="none")
    cv.history_bars(ins, 2, "1d", fields=("open", "close"))
    (first, kw1), (second, _) = proxy.named("history_bars")
    assert first[0] == "510050.XSHG" and kw1["skip_suspended"] is False
    assert first[3] == ["datetime", "open", "high", "low", "close", "volume"]
    assert kw1["adjust_type"] == "none"
    assert second[3] == ("open", "close")


@pytest.mark.parametrize("frequency, adjust_type, error, message", [
    ("1m", "pre", KVInvalidArgument, "^can not get minute history in day back test$"),
    ("15m", "bogus", KVInvalidArgument, "minute history"),   # checked before adjust_type
    ("1d", "bogus", RuntimeError, "^invalid adjust_type$"),
])
def test_history_bars_body_refuses_before_asking_for_data(market, proxy, frequency,
                                                          adjust_type, error, message):
    body = unwrapper(cv.history_bars)
    with pytest.raises(error, match=message):
        body("000001.XSHE", 5, frequency, None, True, False, adjust_type)
    assert proxy.named("history_bars") == []


def test_current_snapshot_passes_the_run_frequency_and_the_natural_clock(market, proxy):
    market.config.base.frequency = "tick"
    market.calendar_dt = dt.datetime(2017, 1, 10, 0, 30)
    market.trading_dt = dt.datetime(2017, 1, 10, 21, 0)
    assert cv.current_snapshot("PFYH") == "snapshot"
    assert proxy.named("current_snapshot") == [(("600000.XSHG", "tick", market.calendar_dt), {})]


@pytest.mark.parametrize("date, asked", [
    (None, PREVIOUS),
    ("2017-01-06", PREVIOUS),
    (dt.date(2017, 1, 4), pd.Timestamp("2017-01-04")),
])
def test_get_yield_curve_asks_for_one_day_by_keywords(market, proxy, date, asked):
    assert cv.get_yield_curve(date, tenor="1Y") == "curve"
    assert proxy.named("get_yield_curve") == [
        ((), {"start_date": asked, "end_date": asked, "tenor": "1Y"})]


def test_get_yield_curve_refuses_a_day_after_the_previous_trading_date(market, proxy):
    with pytest.raises(KVInvalidArgument,
                       match=r"^get_yield_curve: 2017-01-07 00:00:00 >= now\(2017-01-06 00:00:00\)$"):
        cv.get_yield_curve("2017-01-07")
    assert proxy.named("get_yield_curve") == []


# ---------------------------------------------------------- instruments

@pytest.mark.parametrize("type_, asked, full_records", [
    (None, None, False),
    ("Stock", {"CS"}, True),
    (["CS", "Stock"], {"CS"}, True),
    ("Fund", {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"}, False),
    (["Future"], {"Future"}, True),
    (["Stock", "Future"], {"CS", "Future"}, False),
])
def test_all_instruments_types_and_table_shape(market, proxy, type_, asked, full_records):
    table = cv.all_instruments(type_)
    (args, _), = proxy.named("all_instruments")
    assert args == (asked, market.trading_dt)
    kept = [i for i in proxy.by_id.values() if asked is None or i.type in asked]
    assert list(table["order_book_id"]) == [i.order_book_id for i in kept]
    if full_records:
        assert set(table.columns) == set().union(*(vars(i) for i in kept))
    else:
        assert list(table.columns) == FIVE_COLUMNS
        assert table.iloc[0].tolist() == [getattr(kept[0], c) for c in FIVE_COLUMNS]


def test_all_instruments_leaves_out_stocks_suspended_at_the_date(market, proxy):
    proxy.suspended = {"000001.XSHE", "510050.XSHG"}
    table = cv.all_instruments(date="2017-01-05")
    assert list(table["order_book_id"]) == ["600000.XSHG", "510050.XSHG", "IF1701"]
    day = dt.datetime(2017, 1, 5)
    assert [c[0] for c in proxy.named("is_suspended")] == [("000001.XSHE", day),
                                                           ("600000.XSHG", day)]


def test_all_instruments_clamps_a_future_date_to_the_trading_clock(market, proxy):
    cv.all_instruments(date="2030-01-01")
    (args, _), = proxy.named("all_instruments")
    assert args[1] == market.trading_dt


@pytest.mark.parametrize("type_, columns", [(None, FIVE_COLUMNS), ("PublicFund", [])])
def test_all_instruments_of_nothing_is_an_empty_table(market, proxy, type_, columns):
    proxy.by_id = {}
    table = cv.all_instruments(type_)
    assert isinstance(table, pd.DataFrame) and table.empty
    assert list(table.columns) == columns


def test_instruments_passes_the_argument_on(market, proxy):
    assert cv.instruments(["PAYH", "IF1701"]) == [proxy.by_id["000001.XSHE"],
                                                 proxy.by_id["IF1701"]]
    assert proxy.named("instruments")[0] == ((["PAYH", "IF1701"],), {})


@pytest.mark.parametrize("call, asked", [
    (lambda: cv.sector(SectorCode.Financials), ("sector", "Financials")),
    (lambda: cv.sector("financials"), ("sector", "Financials")),
    (lambda: cv.industry(IndustryCode.A01), ("industry", "A01")),
    (lambda: cv.industry("a01"), ("industry", "A01")),
])
def test_sector_and_industry_translate_the_code(market, proxy, call, asked):
    assert call() == [asked[0] + " of " + asked[1]]
    assert proxy.named(asked[0]) == [((asked[1],), {})]


def test_an_item_is_passed_by_its_own_name_not_through_the_translation(market, proxy,
                                                                       monkeypatch):
    monkeypatch.setattr(cv, "to_sector_name", lambda s: pytest.fail("translated"))
    cv.sector(SectorCode.Energy)
    assert proxy.named("sector") == [(("Energy",), {})]


# ------------------------------------------------------------- calendar

def test_calendar_queries_pass_their_arguments_unchanged(market, proxy):
    start, end = dt.date(2017, 1, 4), "2017-01-06"
    assert list(cv.get_trading_dates(start, end)) == list(pd.DatetimeIndex(
        ["2017-01-04", "2017-01-05", "2017-01-06"]))
    assert cv.get_previous_trading_date(end) == pd.Timestamp("2017-01-05")
    assert cv.get_next_trading_date(start, n=2) == pd.Timestamp("2017-01-06")
    assert [(n, a) for n, a, _ in proxy.calls] == [
        ("get_trading_dates", (start, end)), ("get_previous_trading_date", (end, 1)),
        ("get_next_trading_date", (start, 2))]


@pytest.mark.parametrize("value, expected", [
    ("2017-01-05", dt.date(2017, 1, 5)),
    ("20170105", dt.date(2017, 1, 5)),
    (dt.datetime(2017, 1, 5, 23, 59), dt.date(2017, 1, 5)),
    (pd.Timestamp("2017-01-05 10:00"), dt.date(2017, 1, 5)),
])
def test_to_date(value, expected):
    result = cv.to_date(value)
    assert result == expected and type(result) is dt.date


def test_to_date_of_a_date_is_the_date_itself():
    day = dt.date(2017, 1, 5)
    assert cv.to_date(day) is day


@pytest.mark.parametrize("value", [20170105, None, 3.5])
def test_to_date_refuses_other_values(value):
    with pytest.raises(KVInvalidArgument, match="^unknown date value: {}$".format(value)):
        cv.to_date(value)


# -------------------------------------------------------------- dividends

@pytest.mark.parametrize("start, announced", [
    ("2017-01-01", [20170105, 20170108]),
    (dt.date(2016, 12, 30), [20161230, 20170105, 20170108]),
    (dt.datetime(2017, 1, 8, 18, 0), [20170108]),
    (pd.Timestamp("2017-01-08"), [20170108]),
])
def test_get_dividend_window_ends_the_natural_day_before_the_trading_date(market, start,
                                                                          announced):
    # trading_dt is Monday 2017-01-09: the window ends on Sunday 2017-01-08
    records = cv.get_dividend("PAYH", start)
    assert records["announcement_date"].tolist() == announced
    assert records.dtype.names[0] == "announcement_date"


def test_get_dividend_refuses_a_start_after_the_window_without_asking(market, proxy):
    with pytest.raises(KVInvalidArgument,
                       match="^in get_dividend, start_date 2017-01-09 is later than the "
                             "previous test day 2017-01-08$"):
        cv.get_dividend("000001.XSHE", "2017-01-09")
    assert proxy.named("get_dividend") == []


def test_get_dividend_of_an_instrument_without_dividends_is_none(market, proxy):
    assert cv.get_dividend(proxy.by_id["IF1701"], "2017-01-01") is None
    assert proxy.named("get_dividend") == [(("IF1701",), {})]


def test_get_dividend_of_no_record_in_the_window_is_an_empty_array(market, proxy):
    proxy.dividends["000001.XSHE"] = proxy.dividends["000001.XSHE"][-1:]
    result = cv.get_dividend("000001.XSHE", "2017-01-01")
    assert isinstance(result, np.ndarray) and len(result) == 0


# ------------------------------------------------------------------ plot

def test_plot_records_a_point_at_the_current_time(market):
    assert cv.plot("spread", 2.5) is None
    cv.plot("spread", 3)
    assert market.plot_store.get_plots()["spread"] == {market.calendar_dt: 3}
