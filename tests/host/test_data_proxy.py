"""The data proxy: order_book_ids in front of a data source that takes
Instrument objects."""
import copy
import gc
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from korvat.data.feed_hub import FeedHub
from korvat.data_proxy import DataProxy
from korvat.model import bar as bar_mod
from korvat.model import instrument as instrument_mod


class Ins:
    def __init__(self, order_book_id, type_="CS", symbol=None):
        self.order_book_id = order_book_id
        self.type = type_
        self.symbol = symbol or order_book_id


class Queries:
    def __init__(self, *instruments):
        self.by_id = {i.order_book_id: i for i in instruments}
        self.by_symbol = {i.symbol: i for i in instruments}

    def instruments(self, key):
        if isinstance(key, str):
            return self.by_id.get(key) or self.by_symbol.get(key)
        return [i for i in map(self.instruments, key) if i is not None]

    def all_instruments(self, types, dt=None):
        return [i for i in self.by_id.values() if types is None or i.type in types]

    def sector(self, code):
        return ["sector:" + code]

    def industry(self, code):
        return ["industry:" + code]


CALENDAR = pd.DatetimeIndex(["2017-01-04", "2017-01-05", "2017-01-06", "2017-01-09",
                             "2017-01-10"])


class Source:
    """Records what the data proxy hands it."""

    def __init__(self):
        self.calls = []
        self.bars = {}
        self.suspended = set()

    def get_trading_calendar(self):
        self.calls.append("calendar")
        return CALENDAR

    def get_bar(self, instrument, dt, frequency):
        self.calls.append(("get_bar", instrument, dt, frequency))
        return self.bars.get((instrument.order_book_id, pd.Timestamp(dt)))

    def history_bars(self, instrument, bar_count, frequency, fields, dt, **kw):
        self.calls.append(("history_bars", instrument, bar_count, frequency, fields, dt, kw))
        closes = [b["close"] for (oid, day), b in sorted(self.bars.items())
                  if oid == instrument.order_book_id and day <= pd.Timestamp(dt)]
        return np.array(closes[-bar_count:], dtype=float)

    def is_suspended(self, order_book_id, dates):
        return [(order_book_id, pd.Timestamp(d)) in self.suspended for d in dates]

    def get_dividend(self, order_book_id, public_fund=False):
        return ("dividend", order_book_id, public_fund)

    def get_settle_price(self, instrument, date):
        return 3200.0 if pd.Timestamp(date) == pd.Timestamp("2017-01-06") else np.nan

    def get_yield_curve(self, start_date, end_date, tenor=None):
        return ("curve", start_date, end_date, tenor)

    def current_snapshot(self, instrument, frequency, dt):
        return ("snapshot", instrument, frequency, dt)

    def is_st_stock(self, order_book_id, dates):
        return [(order_book_id, "st", pd.Timestamp(d)) in self.suspended for d in dates]

    def non_subscribable(self, order_book_id, dates):
        return [(order_book_id, "no-sub", pd.Timestamp(d)) in self.suspended for d in dates]

    def non_redeemable(self, order_book_id, dates):
        return [(order_book_id, "no-red", pd.Timestamp(d)) in self.suspended for d in dates]

    def get_split(self, order_book_id):
        return ("split", order_book_id)

    def get_risk_free_rate(self, start_date, end_date):
        return ("rate", start_date, end_date)

    def available_data_range(self, frequency):
        return ("range", frequency)

    def get_margin_info(self, instrument):
        return ("margin", instrument)

    def get_commission_info(self, instrument):
        return ("commission", instrument)

    def public_fund_commission(self, instrument, buy):
        return ("fund fee", instrument, buy)


STOCK = Ins("000001.XSHE", "CS", "PAYH")
FUTURE = Ins("IF1701", "Future")
FUND = Ins("000002.OF", "PublicFund")


@pytest.fixture
def source():
    return Source()


@pytest.fixture
def proxy(source):
    return DataProxy(source, Queries(STOCK, FUTURE, FUND))


def test_instrument_queries_forward_to_the_contract_queries(proxy):
    assert proxy.instruments("PAYH") is STOCK
    assert proxy.instruments(["000001.XSHE", "nope", "IF1701"]) == [STOCK, FUTURE]
    assert proxy.instruments("nope") is None
    assert proxy.all_instruments({"Future"}, None) == [FUTURE]
    assert proxy.sector("Energy") == ["sector:Energy"]
    assert proxy.industry("A01") == ["industry:A01"]


def test_history_bars_hands_the_source_the_instrument(proxy, source):
    source.bars[("000001.XSHE", pd.Timestamp("2017-01-05"))] = {"close": 9.0}
    out = proxy.history_bars("PAYH", 5, "1d", "close", pd.Timestamp("2017-01-09"),
                             skip_suspended=False, include_now=True, adjust_type="none",
                             adjust_orig="orig")
    assert list(out) == [9.0]
    (call,) = [c for c in source.calls if c[0] == "history_bars"]
    assert call[1] is STOCK
    assert call[6] == {"skip_suspended": False, "include_now": True, "adjust_type": "none",
                       "adjust_orig": "orig"}


def test_unknown_instrument_is_a_clear_error(proxy):
    with pytest.raises(Exception, match="NOPE"):
        proxy.history_bars("NOPE", 1, "1d", None, pd.Timestamp("2017-01-09"))


@pytest.mark.parametrize("call, expected", [
    (lambda p: p.get_previous_trading_date(pd.Timestamp("2017-01-09")), "2017-01-06"),
    (lambda p: p.get_previous_trading_date("2017-01-07"), "2017-01-06"),
    (lambda p: p.get_previous_trading_date(pd.Timestamp("2017-01-09 21:00"), 2), "2017-01-05"),
    (lambda p: p.get_next_trading_date("2017-01-06"), "2017-01-09"),
    (lambda p: p.get_next_trading_date("2017-01-07", 2), "2017-01-10"),
    # a date given as a number is the date it spells
    (lambda p: p.get_previous_trading_date(20170109), "2017-01-06"),
    (lambda p: p.get_previous_trading_date(np.int64(20170109210000)), "2017-01-06"),
    (lambda p: p.get_next_trading_date(20170106.0), "2017-01-09"),
])
def test_calendar_steps(proxy, call, expected):
    assert call(proxy) == pd.Timestamp(expected)


def test_trading_dates_include_both_ends(proxy, source):
    dates = proxy.get_trading_dates("2017-01-05", "2017-01-09")
    assert list(dates) == list(pd.to_datetime(["2017-01-05", "2017-01-06", "2017-01-09"]))
    assert list(proxy.get_trading_dates(20170105, np.uint64(20170109000000))) == list(dates)
    proxy.get_trading_dates("2017-01-05", "2017-01-09")
    assert source.calls.count("calendar") == 1


@pytest.mark.parametrize("call", [
    lambda p: p.get_previous_trading_date("2017-01-04"),
    lambda p: p.get_next_trading_date("2017-01-10"),
])
def test_stepping_off_the_calendar_raises(proxy, call):
    with pytest.raises(ValueError, match="trading calendar"):
        call(proxy)


@pytest.mark.parametrize("step", ["get_previous_trading_date", "get_next_trading_date"])
def test_step_count_below_one_is_refused(proxy, step):
    with pytest.raises(ValueError, match="n must be at least 1"):
        getattr(proxy, step)("2017-01-06", 0)


@pytest.mark.parametrize("day", [20170105, np.int64(20170105), pd.Timestamp("2017-01-05"),
                                 20170105093000, 20170105.0])
def test_is_suspended_answers_one_truth_value(proxy, source, day):
    source.suspended.add(("000001.XSHE", pd.Timestamp("2017-01-05")))
    assert proxy.is_suspended("000001.XSHE", day) is True
    assert proxy.is_suspended("IF1701", day) is False


@pytest.mark.parametrize("call", [
    lambda p: p.get_previous_trading_date(2017010),
    lambda p: p.get_trading_dates(20170105, 20171305),
    lambda p: p.is_suspended("000001.XSHE", 20170105.5),
])
def test_a_number_that_spells_no_date_is_refused(proxy, call):
    with pytest.raises(TypeError, match="YYYYMMDD or YYYYMMDDHHMMSS"):
        call(proxy)


def test_get_bar_is_none_without_a_record(proxy):
    assert proxy.get_bar("000001.XSHE", pd.Timestamp("2017-01-05"), "1d") is None


def test_get_bar_wraps_the_record_with_its_instrument(env, source):
    ins = instrument_mod.Instrument({"order_book_id": "000001.XSHE", "symbol": "PAYH",
                                     "type": "CS"})
    proxy = DataProxy(source, Queries(ins))
    record = np.array([(20170105000000, 9.0)], dtype=[("datetime", "u8"), ("close", "f8")])[0]
    source.bars[("000001.XSHE", pd.Timestamp("2017-01-05"))] = record
    bar = proxy.get_bar("000001.XSHE", pd.Timestamp("2017-01-05"), "1d")
    assert isinstance(bar, bar_mod.BarObject)
    assert bar.close == 9.0


def test_prev_close_and_settlement(proxy, source):
    source.bars[("000001.XSHE", pd.Timestamp("2017-01-05"))] = {"close": 9.0}
    trading_dt = pd.Timestamp("2017-01-09")
    assert proxy.get_prev_close("000001.XSHE", trading_dt) == 9.0
    assert math.isnan(proxy.get_prev_close("IF1701", trading_dt))
    assert proxy.get_prev_settlement("IF1701", trading_dt) == 3200.0
    assert math.isnan(proxy.get_prev_settlement("IF1701", pd.Timestamp("2017-01-06")))
    call = [c for c in source.calls if c[0] == "history_bars"][0]
    assert call[6]["adjust_orig"] == trading_dt


@pytest.mark.parametrize("day", ["2017-01-04", "2017-01-02"])
def test_prev_close_and_settlement_before_the_calendar_are_nan(proxy, source, day):
    # the calendar's first day (and a day before it) has no previous day
    trading_dt = pd.Timestamp(day)
    assert math.isnan(proxy.get_prev_close("000001.XSHE", trading_dt))
    assert math.isnan(proxy.get_prev_settlement("IF1701", trading_dt))
    assert not [c for c in source.calls if c[0] in ("history_bars", "get_settle_price")]


def test_fast_history_includes_suspended_days(proxy, source):
    source.bars[("000001.XSHE", pd.Timestamp("2017-01-05"))] = {"close": 9.0}
    source.bars[("000001.XSHE", pd.Timestamp("2017-01-06"))] = {"close": 10.0}
    out = proxy.fast_history("000001.XSHE", 2, "1d", "close", pd.Timestamp("2017-01-06"))
    assert out.mean() == 9.5
    call = [c for c in source.calls if c[0] == "history_bars"][0]
    assert call[6]["skip_suspended"] is False


def test_dividends_of_public_funds_come_from_their_own_table(proxy):
    assert proxy.get_dividend("000001.XSHE") == ("dividend", "000001.XSHE", False)
    assert proxy.get_dividend("000002.OF") == ("dividend", "000002.OF", True)


def test_yield_curve_and_snapshot_forward(proxy):
    day = pd.Timestamp("2017-01-06")
    assert proxy.get_yield_curve(start_date=day, end_date=day, tenor="1Y") == \
        ("curve", day, day, "1Y")
    assert proxy.current_snapshot("IF1701", "1m", day) == ("snapshot", FUTURE, "1m", day)


def test_contract_queries_are_built_from_the_source_on_first_use(source):
    from korvat.data.contract_queries import ContractQueries
    source.get_all_instruments = lambda: []
    proxy = DataProxy(source)
    assert isinstance(proxy.contract_queries, ContractQueries)


def test_instruments_answered_by_queries_built_on_first_use(source):
    from korvat.model.instrument import Instrument
    stock = Instrument({"order_book_id": "000001.XSHE", "symbol": "PAYH", "type": "CS"})
    source.get_all_instruments = lambda: [stock]
    proxy = DataProxy(source)
    assert proxy.instruments("PAYH") is stock
    assert proxy.instruments(["nope", "000001.XSHE"]) == [stock]


def test_a_subclass_keeps_answering_instruments_its_own_way(source):
    class Renaming(DataProxy):
        def instruments(self, id_or_symbols):
            return super().instruments("PAYH" if id_or_symbols == "alias" else id_or_symbols)

    proxy = Renaming(source, Queries(STOCK))
    assert proxy.instruments("alias") is STOCK
    assert proxy.contract_queries.instruments("alias") is None



def test_instruments_follow_the_queries_object_as_it_changes(source):
    """The proxy's instruments run the queries' own look-up only while the
    queries object reads as a plain one: an entry of its instance, fields
    replaced or turned into properties are honoured at the next call."""
    from korvat.data.contract_queries import ContractQueries
    from korvat.model.instrument import Instrument
    a, b = (Instrument({"order_book_id": i, "symbol": s, "type": "CS"})
            for i, s in (("000001.XSHE", "PAYH"), ("000002.XSHE", "WK")))
    queries = ContractQueries([a])
    proxy = DataProxy(source, queries)
    for _ in range(2):   # the second time past what the first call found
        assert proxy.instruments("PAYH") is a and proxy.instruments("WK") is None
    queries.instruments = lambda key: ("own", key)
    assert proxy.instruments("PAYH") == ("own", "PAYH")
    del queries.instruments
    assert proxy.instruments("PAYH") is a
    queries._instruments = {"000002.XSHE": b}
    queries._sym_id_map = {"WK": "000002.XSHE"}
    assert proxy.instruments("WK") is b and proxy.instruments("PAYH") is None

    class Mapped(ContractQueries):
        @property
        def _sym_id_map(self):
            return {"ALIAS": "000001.XSHE"}

        @_sym_id_map.setter
        def _sym_id_map(self, value):
            pass

    proxy = DataProxy(source, Mapped([a]))
    assert proxy.instruments("ALIAS") is a and proxy.instruments("PAYH") is None

@pytest.mark.parametrize("query, tag", [
    ("is_st_stock", "st"), ("non_subscribable", "no-sub"), ("non_redeemable", "no-red"),
])
def test_day_set_queries_answer_one_truth_value(proxy, source, query, tag):
    source.suspended.add(("000002.OF", tag, pd.Timestamp("2017-01-05")))
    assert getattr(proxy, query)("000002.OF", 20170105) is True
    assert getattr(proxy, query)("000002.OF", pd.Timestamp("2017-01-06")) is False
    assert proxy.is_suspended("000002.OF", 20170105) is False


@pytest.mark.parametrize("call, expected", [
    (lambda p: p.get_split("PAYH"), ("split", "000001.XSHE")),
    (lambda p: p.get_risk_free_rate("2017-01-03", "2017-04-03"),
     ("rate", "2017-01-03", "2017-04-03")),
    (lambda p: p.available_data_range("1d"), ("range", "1d")),
    (lambda p: p.get_margin_info("IF1701"), ("margin", FUTURE)),
    (lambda p: p.get_commission_info("IF1701"), ("commission", FUTURE)),
    (lambda p: p.public_fund_commission("000002.OF", True), ("fund fee", FUND, True)),
    (lambda p: p.get_settle_price("IF1701", "2017-01-06"), 3200.0),
])
def test_reference_and_terms_queries_reach_the_source(proxy, call, expected):
    assert call(proxy) == expected


@pytest.mark.parametrize("call", [
    lambda p: p.get_margin_info("NOPE"),
    lambda p: p.get_settle_price("NOPE", "2017-01-06"),
    lambda p: p.public_fund_commission("NOPE", True),
])
def test_terms_of_an_unknown_instrument_are_a_clear_error(proxy, call):
    with pytest.raises(Exception, match="NOPE"):
        call(proxy)


def test_open_bundle_builds_the_data_side_of_a_run(env, bundle_path):
    from korvat.data.feed_hub import FeedHub
    from korvat.data_proxy import open_bundle
    from korvat.model.bar import BarObject

    proxy = open_bundle(bundle_path)
    assert env.data_proxy is proxy and isinstance(env.data_source, FeedHub)
    assert proxy.data_source is env.data_source
    assert env.get_instrument("000001.XSHE").symbol == "平安银行"
    day = pd.Timestamp("2016-03-01")
    bar = proxy.get_bar("000001.XSHE", day.to_pydatetime(), "1d")
    assert isinstance(bar, BarObject) and bar.close > 0
    closes = proxy.history_bars("000001.XSHE", 3, "1d", "close", day, adjust_orig=day)
    assert len(closes) == 3 and closes[-1] == bar.close
    assert proxy.is_suspended("600000.XSHG", 20160317) is True
    assert proxy.is_st_stock("600401.XSHG", day) is False
    assert proxy.available_data_range("1d")[0].year == 2015
    assert proxy.get_future_contracts("IF", day.to_pydatetime()) == ["IF1606"]
    assert proxy.get_trading_dates("2016-03-01", "2016-03-04").size == 4
    assert not math.isnan(proxy.get_settle_price("IF1606", day))


def test_open_bundle_without_an_environment_is_a_clear_error(monkeypatch, bundle_path):
    from korvat.data_proxy import open_bundle
    from korvat.environment import Environment
    monkeypatch.setattr(Environment, "_env", None)
    with pytest.raises(RuntimeError, match="needs an environment"):
        open_bundle(bundle_path)


def _suspension_answers(proxy, order_book_id, days):
    return [proxy.is_suspended(order_book_id, d) for d in days]


def test_suspension_of_an_integer_day_is_that_of_the_date(env, bundle_path):
    from korvat.data_proxy import open_bundle

    proxy = open_bundle(bundle_path)
    days = pd.date_range("2016-03-14", "2016-03-22")
    as_dates = _suspension_answers(proxy, "600000.XSHG", [d.to_pydatetime() for d in days])
    as_ints = [d.year * 10000 + d.month * 100 + d.day for d in days]
    assert True in as_dates and False in as_dates
    # asked twice: the second time the integers are known to be dates
    for _ in range(2):
        assert _suspension_answers(proxy, "600000.XSHG", as_ints) == as_dates


@pytest.mark.parametrize("day", [20160231, 2016031, 20161301, 201603170])
def test_an_integer_that_is_no_date_is_refused(env, bundle_path, day):
    from korvat.data_proxy import open_bundle

    proxy = open_bundle(bundle_path)
    assert proxy.is_suspended("600000.XSHG", 20160317) is True
    for _ in range(2):
        with pytest.raises(TypeError, match=str(day)):
            proxy.is_suspended("600000.XSHG", day)


def test_a_data_source_of_its_own_gets_dates_for_integers(env, bundle_path):
    from korvat.data.feed_hub import FeedHub
    from korvat.data_proxy import DataProxy

    class Recording(FeedHub):
        seen = []

        def is_suspended(self, order_book_id, dates):
            self.seen.extend(dates)
            return super().is_suspended(order_book_id, dates)

    proxy = DataProxy(Recording(bundle_path))
    assert [proxy.is_suspended("600000.XSHG", 20160317) for _ in range(2)] == [True, True]
    assert [type(d) for d in Recording.seen] == [type(pd.Timestamp("2016-03-17").to_pydatetime())] * 2


def test_get_bar_builds_the_bar_class_bound_at_the_time(env, source, monkeypatch):
    class Bar(bar_mod.BarObject):
        pass

    source.bars[("000001.XSHE", pd.Timestamp("2017-01-05"))] = {"close": 9.0}
    proxy = DataProxy(source, Queries(STOCK))
    day = pd.Timestamp("2017-01-05")
    assert type(proxy.get_bar("000001.XSHE", day, "1d")) is bar_mod.BarObject
    monkeypatch.setattr(bar_mod, "BarObject", Bar)
    assert type(proxy.get_bar("000001.XSHE", day, "1d")) is Bar


# --- over the default data source: the per-bar queries the proxy installs


@pytest.fixture
def hub_proxy(env, bundle_path):
    from korvat.data_proxy import open_bundle

    proxy = open_bundle(bundle_path)
    proxy.instruments("000001.XSHE")   # the contract queries are built on first use
    return proxy


DAY = pd.Timestamp("2016-03-17").to_pydatetime().replace(hour=15)


def _same(a, b):
    if isinstance(a, bar_mod.BarObject):
        return type(a) is type(b) and a.__dict__.keys() == b.__dict__.keys() and \
            a._instrument is b._instrument and a._data == b._data
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    return a == b and type(a) is type(b)


def _outcome(call):
    try:
        return "ok", call()
    except Exception as exc:  # the error is part of the answer
        return type(exc), str(exc)


@pytest.mark.parametrize("name, args, kwargs", [
    ("get_bar", ("000001.XSHE", DAY), {}),
    ("get_bar", ("000001.XSHE", DAY, "1d"), {}),
    ("get_bar", ("000001.XSHE",), {"dt": DAY, "frequency": "1d"}),
    ("get_bar", ("平安银行", DAY), {}),                # a symbol
    ("get_bar", ("000001.XSHE", pd.Timestamp("2016-03-19")), {}),  # no bar that day
    ("get_bar", ("NOPE", DAY), {}),
    ("get_bar", ("000001.XSHE", DAY, "1m"), {}),
    ("get_bar", ("000001.XSHE",), {}),
    ("get_bar", ("000001.XSHE", DAY), {"when": 1}),
    ("history_bars", ("000001.XSHE", 5, "1d", "close", DAY), {"adjust_orig": DAY}),
    ("history_bars", ("000001.XSHE", 5, "1d", ["close", "volume"], DAY),
     {"skip_suspended": False, "include_now": True, "adjust_type": "none"}),
    ("history_bars", ("600000.XSHG", 30, "1d", None, DAY, True, False, "post", None), {}),
    ("history_bars", ("NOPE", 5, "1d", "close", DAY), {}),
    ("history_bars", ("000001.XSHE", 5, "1d", "close"), {}),
    ("history_bars", ("000001.XSHE", 5, "1d", "close", DAY), {"adjust": "pre"}),
    ("is_suspended", ("600000.XSHG", 20160317), {}),
    ("is_suspended", ("600000.XSHG", 20160316), {}),
    ("is_suspended", ("NOPE", 20160317), {}),
    ("is_suspended", ("600000.XSHG", 20160231), {}),
    ("is_suspended", ("600000.XSHG", DAY), {}),
    ("is_suspended", ("600000.XSHG",), {"dt": 20160317}),
])
def test_installed_queries_answer_as_the_methods(hub_proxy, name, args, kwargs):
    from korvat.data_proxy import DataProxy

    installed = vars(hub_proxy)[name]
    method = getattr(DataProxy, name)
    for _ in range(2):   # the second time the day integers are known dates
        ours = _outcome(lambda: installed(*args, **kwargs))
        theirs = _outcome(lambda: method(hub_proxy, *args, **kwargs))
        assert ours[0] == theirs[0]
        assert _same(ours[1], theirs[1]) if ours[0] == "ok" else ours == theirs


def test_installed_queries_follow_a_replaced_source_and_overrides(hub_proxy, source, bundle_path,
                                                                  monkeypatch):
    from korvat.data.feed_hub import FeedHub

    hub = hub_proxy.data_source
    assert hub_proxy.is_suspended("600000.XSHG", 20160317) is True
    assert hub_proxy.is_suspended("600000.XSHG", 20160317) is True

    class Bar(bar_mod.BarObject):
        pass

    monkeypatch.setattr(bar_mod, "BarObject", Bar)
    assert type(hub_proxy.get_bar("000001.XSHE", DAY)) is Bar

    # the data source's own methods, overridden on the instance
    monkeypatch.setattr(hub, "get_bar", lambda instrument, dt, frequency: {"close": -1.0},
                        raising=False)
    monkeypatch.setattr(hub, "is_suspended", lambda order_book_id, dates: [False] * len(dates),
                        raising=False)
    monkeypatch.setattr(hub, "history_bars", lambda *a, **k: "history", raising=False)
    assert hub_proxy.get_bar("000001.XSHE", DAY).close == -1.0
    assert hub_proxy.is_suspended("600000.XSHG", 20160317) is False
    assert hub_proxy.history_bars("000001.XSHE", 5, "1d", "close", DAY) == "history"

    # another data source behind the proxy
    hub_proxy._data_source = source
    source.bars[("000001.XSHE", pd.Timestamp(DAY))] = {"close": 9.0}
    source.suspended.add(("000001.XSHE", pd.Timestamp("2016-03-17")))
    assert hub_proxy.get_bar("000001.XSHE", DAY).close == 9.0
    assert hub_proxy.is_suspended("000001.XSHE", 20160317) is True
    assert hub_proxy.history_bars("000001.XSHE", 1, "1d", "close", DAY).tolist() == [9.0]


def test_a_proxy_subclass_keeps_its_own_per_bar_queries(env, bundle_path):
    from korvat.data.feed_hub import FeedHub
    from korvat.data_proxy import DataProxy

    class Own(DataProxy):
        def get_bar(self, order_book_id, dt, frequency="1d"):
            return "own bar"

    proxy = Own(FeedHub(bundle_path))
    proxy.instruments("000001.XSHE")
    assert proxy.get_bar("000001.XSHE", DAY) == "own bar"
    assert "get_bar" not in vars(proxy) and "history_bars" in vars(proxy)


def test_a_day_set_store_of_its_own_answers_suspension(hub_proxy):
    from korvat.data.day_lookup import DayLookup

    class Never(DayLookup):
        def contains(self, order_book_id, dates):
            return [False] * len(dates)

    store = hub_proxy.data_source._suspend_days
    never = Never.__new__(Never)
    never.__dict__.update(vars(store))
    for _ in range(2):
        assert hub_proxy.is_suspended("600000.XSHG", 20160317) is True
    hub_proxy.data_source._suspend_days = never
    try:
        assert hub_proxy.is_suspended("600000.XSHG", 20160317) is False
    finally:
        hub_proxy.data_source._suspend_days = store


def test_a_proxy_with_installed_queries_is_freed_without_a_collection(env, bundle_path):
    import gc
    import weakref

    from korvat.data.feed_hub import FeedHub
    from korvat.data_proxy import DataProxy

    proxy = DataProxy(FeedHub(bundle_path))
    proxy.instruments("000001.XSHE")
    assert "get_bar" in vars(proxy)
    gone = weakref.ref(proxy)
    gc.disable()
    try:
        del proxy
        assert gone() is None
    finally:
        gc.enable()


# --- the functions a proxy keeps stand in for the class's methods only


# name: the arguments of a common call, and what is compared of the answer
PER_BAR_CALLS = {
    "get_bar": (("000001.XSHE", DAY), lambda bar: bar._data),
    "history_bars": (("000001.XSHE", 3, "1d", "close", DAY), lambda closes: list(closes)),
    "is_suspended": (("600000.XSHG", 20160317), lambda answer: answer),
    "instruments": (("000001.XSHE",), lambda instrument: instrument.order_book_id),
}


def _call(proxy, name, function=None):
    args, answer = PER_BAR_CALLS[name]
    kwargs = {"adjust_orig": DAY} if name == "history_bars" else {}
    return answer((function or getattr(proxy, name))(*args, **kwargs))


@pytest.mark.parametrize("where", [
    "on the class before the proxy is made", "on the class after",
    "on a subclass after the proxy is made",
    "on the instance before its queries are built", "on the instance after"])
@pytest.mark.parametrize("name", list(PER_BAR_CALLS))
def test_a_query_replaced_anywhere_is_called(env, bundle_path, monkeypatch, name, where):
    own = getattr(DataProxy, name)
    seen = []

    def wrapper(self, *args, **kwargs):   # as a mod wraps a host method
        seen.append(name)
        return own(self, *args, **kwargs)

    cls = type("Own", (DataProxy,), {}) if "subclass" in where else DataProxy

    def replace():
        if "instance" in where:
            monkeypatch.setattr(proxy, name, wrapper.__get__(proxy), raising=False)
        else:
            monkeypatch.setattr(cls, name, wrapper)

    if where.endswith("before the proxy is made"):
        replace()
    proxy = cls(FeedHub(bundle_path))
    if where.endswith("before its queries are built"):
        replace()
    proxy.contract_queries   # built on first use, with what answers for this proxy
    if where.endswith("after") or where.endswith("after the proxy is made"):
        replace()
    want = _call(proxy, name, own.__get__(proxy))
    for _ in range(2):   # the second time a day integer is a known date
        del seen[:]
        assert _call(proxy, name) == want
        assert seen == [name]
    monkeypatch.undo()   # the host's own method again: answered as before
    assert _call(proxy, name) == want and seen == [name]


PER_BAR = ("get_bar", "history_bars", "is_suspended")


@pytest.mark.parametrize("name", PER_BAR)
def test_functions_made_with_other_own_methods_stand_in_for_those_alone(env, bundle_path,
                                                                        monkeypatch, name):
    """Two sets of functions made for one proxy class, with different own
    methods: each serves only while the class answers the method it was made
    with, whichever of them ran first."""
    from korvat.data import feed_hub

    proxy = DataProxy(FeedHub(bundle_path))
    proxy.contract_queries
    host = tuple(getattr(DataProxy, n) for n in PER_BAR)
    own = getattr(DataProxy, name)
    seen = []

    def wrapper(self, *args, **kwargs):   # as a mod wraps a host method
        seen.append(name)
        return own(self, *args, **kwargs)

    want = _call(proxy, name, own.__get__(proxy))   # a day integer is a known date from here
    monkeypatch.setattr(DataProxy, name, wrapper)
    wrapped = tuple(wrapper if n == name else f for n, f in zip(PER_BAR, host))
    for_wrapper = feed_hub._proxy_queries(proxy, proxy._contract_queries, bar_mod, wrapped)[name]
    for_host = feed_hub._proxy_queries(proxy, proxy._contract_queries, bar_mod, host)[name]
    for _ in range(2):
        del seen[:]
        assert _call(proxy, name, for_wrapper) == want and seen == []   # in place of the wrapper
        assert _call(proxy, name, for_host) == want and seen == [name]  # the class's method


class PathHub(FeedHub):
    """A default data source that copies and pickles by its bundle path (the
    data source's stores do not copy)."""

    def __init__(self, path):
        super().__init__(path)
        self.path = path

    def __reduce__(self):
        return PathHub, (self.path,)


@pytest.mark.parametrize("make_copy", [
    copy.copy, copy.deepcopy, lambda proxy: pickle.loads(pickle.dumps(proxy))],
    ids=["shallow", "deep", "pickled"])
def test_a_copy_answers_from_its_own_state_and_outlives_the_original(env, bundle_path,
                                                                     make_copy):
    proxy = DataProxy(PathHub(bundle_path))
    want = {name: _call(proxy, name) for name in PER_BAR_CALLS}
    assert want == {name: _call(proxy, name) for name in PER_BAR_CALLS}   # day integers known
    assert want["is_suspended"] is True

    twin = make_copy(proxy)
    assert {name: _call(twin, name) for name in PER_BAR_CALLS} == want
    other = Source()
    other.bars[("000001.XSHE", pd.Timestamp(DAY))] = {"close": -1.0}
    twin._data_source = other
    assert twin.get_bar("000001.XSHE", DAY).close == -1.0
    assert twin.is_suspended("600000.XSHG", 20160317) is False
    assert twin.history_bars("000001.XSHE", 1, "1d", "close", DAY).tolist() == [-1.0]
    twin._contract_queries = Queries(STOCK)
    assert twin.instruments("000001.XSHE") is STOCK
    assert {name: _call(proxy, name) for name in PER_BAR_CALLS} == want   # unchanged

    twin = make_copy(proxy)
    del proxy
    gc.collect()
    assert {name: _call(twin, name) for name in PER_BAR_CALLS} == want
    env.data_proxy = twin
    assert twin.get_bar("600000.XSHG", DAY).suspended is True


# --- date values

@pytest.mark.parametrize("call, outcome", [
    (lambda p: p.get_previous_trading_date(None), (TypeError, "got None")),
    (lambda p: p.get_next_trading_date(None), (TypeError, "got None")),
    (lambda p: p.get_trading_dates(None, DAY), (TypeError, "got None")),
    (lambda p: p.get_prev_close("000001.XSHE", None), (TypeError, "got None")),
    (lambda p: p.is_suspended("600000.XSHG", None), (TypeError, "got None")),
    (lambda p: p.get_previous_trading_date(pd.NaT), (ValueError, "NaT")),
    (lambda p: p.get_previous_trading_date(np.datetime64("2016-03-17")),
     pd.Timestamp("2016-03-16")),
    # the installed function and the method alike take what get_bar takes
    (lambda p: p.is_suspended("600000.XSHG", np.datetime64("2016-03-17T15:00")), True),
    (lambda p: DataProxy.is_suspended(p, "600000.XSHG", np.datetime64("2016-03-17")), True),
    (lambda p: p.is_suspended("600000.XSHG", np.datetime64("2016-03-16")), False),
    (lambda p: p.is_suspended("600000.XSHG", "2016-03-17"), True),
    (lambda p: p.get_bar("000001.XSHE", np.datetime64("2016-03-17")).close, 10.74),
    # a float32 cannot hold 20160317 (it holds 20160316)
    (lambda p: p.get_bar("000001.XSHE", np.float32(20160317)), (TypeError, "float32")),
    (lambda p: p.is_suspended("600000.XSHG", np.float32(20160317)), (TypeError, "float32")),
    (lambda p: p.get_previous_trading_date(np.float32(20160317)), (TypeError, "float32")),
], ids=["previous day of None", "next day of None", "days from None", "previous close on None",
        "suspended on None", "previous day of NaT", "previous day of a datetime64",
        "suspended on a datetime64", "suspended on a datetime64, the method",
        "not suspended on a datetime64", "suspended on a text", "bar of a datetime64",
        "bar of a float32", "suspended on a float32", "previous day of a float32"])
def test_date_values_given_to_the_proxy(hub_proxy, call, outcome):
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0], match=outcome[1]):
            call(hub_proxy)
    else:
        assert call(hub_proxy) == outcome
