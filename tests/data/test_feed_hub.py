"""The default data source over the generated test bundle.

Day bars are checked against the bundle's tables read back with bcolz and
converted here with numpy, independently of the stores."""
import datetime as dt
import os
import pathlib
import shutil
import sys

import bcolz
import numpy as np
import pandas as pd
import pytest

from korvat.const import MARGIN_TYPE
from korvat.data import feed_hub as feed_hub_module
from korvat.data.feed_hub import FeedHub
from korvat.data.mainland_specs import CN_FUTURE_INFO
from korvat.data.public_fund_commission import PUBLIC_FUND_COMMISSION
from korvat.data.ratio_vault import RatioVault
from korvat.interface import AbstractDataSource
from korvat.model.instrument import Instrument
from korvat.utils.compat_tools import clear_all_cached_functions

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from sealed import assert_nothing_writable, is_sealed_memory  # noqa: E402

DAY = dt.datetime(2016, 3, 1)


@pytest.fixture(scope="module")
def hub(bundle_path):
    return FeedHub(bundle_path)


@pytest.fixture(scope="module")
def by_id(hub):
    return {i.order_book_id: i for i in hub.get_all_instruments()}


# every test starts and ends with no memoised reads (tests/conftest.py)
pytestmark = pytest.mark.usefixtures("fresh_memo")


def stored(bundle_path, table, order_book_id):
    """The instrument's stored rows of a bundle table, as {column: array}."""
    t = bcolz.open(os.path.join(bundle_path, table), "r")
    s, e = t.attrs["line_map"][order_book_id]
    return {name: t.cols[name][s:e] for name in t.names}


def stored_closes(bundle_path, order_book_id, decimals=2, table="stocks.bcolz"):
    rows = stored(bundle_path, table, order_book_id)
    times = rows["date"].astype(np.uint64) * 1000000
    return times, np.round(rows["close"] * 0.0001, decimals), rows["volume"]


def factor_at(bundle_path, order_book_id, time):
    rows = stored(bundle_path, "ex_cum_factor.bcolz", order_book_id)
    at = np.searchsorted(rows["start_date"], time, side="right") - 1
    return np.where(at < 0, 1.0, rows["ex_cum_factor"][np.maximum(at, 0)])


# ------------------------------------------------------------ construction

def test_a_missing_bundle_names_its_absolute_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="bundle path {} not exist".format(
            tmp_path / "nowhere")):
        FeedHub("nowhere")


def test_a_plain_file_passes_the_check_and_fails_in_the_first_store(tmp_path):
    path = tmp_path / "bundle"
    path.write_text("not a bundle")
    with pytest.raises(Exception) as failure:
        FeedHub(str(path))
    assert "not exist" not in str(failure.value)


def test_the_public_fund_group_switches_on_with_its_day_bars(hub, bundle_path, tmp_path, by_id):
    assert len(hub._day_bars) == 5
    for name in ("_public_fund_dividends", "_non_subscribable_days", "_non_redeemable_days"):
        assert name in vars(hub)

    copy = tmp_path / "without"
    shutil.copytree(bundle_path, copy)
    shutil.rmtree(copy / "public_funds.bcolz")
    plain = FeedHub(str(copy))
    assert len(plain._day_bars) == 4
    assert not {"_public_fund_dividends", "_non_subscribable_days",
                "_non_redeemable_days"} & set(vars(plain))
    with pytest.raises(AttributeError):
        plain.non_subscribable("110011", [DAY])
    with pytest.raises(AttributeError):
        plain.get_dividend("110011", public_fund=True)
    with pytest.raises(IndexError):
        plain.get_bar(by_id["110011"], DAY, "1d")
    assert plain.get_dividend("000001.XSHE") is not None


def self_link(path):
    os.symlink(path.name, path)


def dangling_link(path):
    os.symlink(path.name + ".gone", path)


@pytest.mark.parametrize("make", [self_link, dangling_link], ids=["a link to itself", "a link to nothing"])
def test_a_public_fund_entry_that_cannot_be_opened_is_an_error_naming_it(bundle, make):
    # the name is there: the group is asked for, and its table cannot be read
    entry = bundle / "public_funds.bcolz"
    shutil.rmtree(entry)
    make(entry)
    clear_all_cached_functions()
    with pytest.raises(OSError) as failure:
        FeedHub(str(bundle))
    assert str(entry) in "\n".join([str(failure.value)] + getattr(failure.value, "__notes__", []))


def test_the_class_as_the_run_and_its_extensions_use_it(hub):
    assert FeedHub.__bases__ == (AbstractDataSource,)
    assert FeedHub.INSTRUMENT_TYPE_MAP == {"CS": 0, "INDX": 1, "Future": 2, "ETF": 3, "LOF": 3,
                                           "FenjiA": 3, "FenjiB": 3, "FenjiMu": 3,
                                           "PublicFund": 4}
    assert hash(hub) == object.__hash__(hub)
    with pytest.raises(NotImplementedError):
        hub.get_merge_ticks(["000001.XSHE"], DAY)

    class Source(FeedHub):
        def get_split(self, order_book_id):
            return "mine"

    assert Source.__mro__[1] is FeedHub


def test_subclasses_and_instance_attributes(bundle_path, by_id):
    class Source(FeedHub):
        def __init__(self, path):
            super().__init__(path)
            self.note = "kept"

        def get_split(self, order_book_id):
            return "own " + order_book_id

    source = Source(bundle_path)
    assert source.note == "kept"
    assert source.get_split("x") == "own x"
    # history reaches the day bars through the instance, overrides included
    source._all_day_bars_of = lambda instrument: None
    assert source.history_bars(by_id["000001.XSHE"], 5, "1d", "close", DAY) is None


def test_yield_curve_queries_are_the_stores_own_on_an_instance(hub):
    start, end = dt.date(2016, 1, 4), dt.date(2016, 1, 8)
    bound = vars(hub)["get_yield_curve"]
    assert bound.__self__ is hub._yield_curve and bound.__name__ == "get_yield_curve"
    assert vars(hub)["get_risk_free_rate"].__self__ is hub._yield_curve
    with pytest.raises(TypeError):
        hub.get_yield_curve(start, end)          # the store's tenor has no default
    frame = FeedHub.get_yield_curve(hub, start, end)
    assert list(frame.columns[:3]) == ["0S", "1M", "2M"]
    pd.testing.assert_frame_equal(frame, hub.get_yield_curve(start, end, None))
    assert FeedHub.get_risk_free_rate(hub, start, end) == hub.get_risk_free_rate(start, end)


def test_two_sources_share_no_store_and_one_clear_empties_both(bundle_path, by_id):
    a, b = FeedHub(bundle_path), FeedHub(bundle_path)
    assert a._day_bars[0] is not b._day_bars[0] and a._instruments is not b._instruments
    ins = by_id["000001.XSHE"]
    first_a, first_b = a._all_day_bars_of(ins), b._all_day_bars_of(ins)
    assert first_a is a._all_day_bars_of(ins) and first_a is not first_b
    clear_all_cached_functions()
    assert a._all_day_bars_of(ins) is not first_a
    assert b._all_day_bars_of(ins) is not first_b


# ------------------------------------------------------------ bars of a day

@pytest.mark.parametrize("when, found", [
    (dt.datetime(2016, 3, 1), True),
    (dt.datetime(2016, 3, 1, 14, 59, 59, 999999), True),
    (dt.date(2016, 3, 1), True),
    (pd.Timestamp("2016-03-01 09:31"), True),
    (dt.datetime(2016, 2, 27), False),          # a Saturday
    (dt.datetime(2014, 12, 31), False),         # before the first bar
    (dt.datetime(2017, 2, 1), False),           # after the last bar
    (dt.datetime(2016, 3, 17), True),           # suspended: a bar without volume
])
def test_get_bar_finds_the_bar_of_exactly_that_day(hub, bundle_path, by_id, when, found):
    bar = hub.get_bar(by_id["600000.XSHG"], when, "1d")
    if not found:
        assert bar is None
        return
    times, closes, _ = stored_closes(bundle_path, "600000.XSHG")
    day = (when.year * 10000 + when.month * 100 + when.day) * 1000000
    (at,) = np.nonzero(times == day)[0]
    assert bar["datetime"] == day and bar["close"] == closes[at]
    assert bar.dtype.names[0] == "datetime"


@pytest.fixture(scope="module")
def own_bars_hub(bundle_path):
    """A data source whose day bars are whatever the test sets on it."""
    return FeedHub(bundle_path)


@pytest.mark.parametrize("time_type", ["<i8", "<u8", "<f8"])
@pytest.mark.parametrize("volume_type", ["<i1", "<u2", "<i4", "<u8", "<f4", "<f8", "?", "<f2"])
def test_bars_of_any_stored_number_types(own_bars_hub, time_type, volume_type):
    # The raw reads of `datetime` and `volume` against numpy's own answers,
    # for every type they take (float16 and float times go through numpy).
    bars = np.zeros(12, dtype=[("datetime", time_type), ("close", "<f8"), ("volume", volume_type)])
    bars["datetime"] = (20160104 + np.arange(12)) * 1000000
    bars["close"] = np.arange(12) + 0.5
    bars["volume"] = [3, 0, 1, 1, 0, 0, 2, 1, 0, 1, 1, 0]
    if volume_type.startswith("<f"):
        bars["volume"][4] = np.nan
    bars.flags.writeable = False
    hub = own_bars_hub
    hub._all_day_bars_of = lambda instrument: bars
    try:
        ins = Instrument({"order_book_id": "X", "symbol": "X", "type": "CS"})
        traded = bars[bars["volume"] > 0]
        assert hub._filtered_day_bars(ins).tobytes() == traded.tobytes()
        assert hub.get_bar(ins, dt.date(2016, 1, 7), "1d").tobytes() == bars[3].tobytes()
        assert hub.get_bar(ins, dt.date(2016, 1, 3), "1d") is None
        window = hub.history_bars(ins, 3, "1d", "close", dt.date(2016, 1, 13), adjust_type="none")
        assert window.tolist() == traded["close"][traded["datetime"] <= 20160113000000][-3:].tolist()
    finally:
        del hub._all_day_bars_of


@pytest.mark.parametrize("days", [
    [20160104, 20160105, 20160105, 20160107, 20160111, 20160112, 20160115, 20160120],
    # not ascending: answered as numpy's search answers, whatever came before
    [20160111, 20160105, 20160120, 20160104, 20160107, 20160115, 20160105, 20160112],
], ids=["ascending", "unordered"])
def test_windows_of_one_history_in_any_order_of_days(own_bars_hub, days):
    # One sealed history asked for windows ending on days forward, backward,
    # before the first row and after the last: every answer is numpy's cut,
    # however the days before were asked.
    bars = np.zeros(len(days), dtype=[("datetime", "<u8"), ("close", "<f8")])
    bars["datetime"] = np.array(days, dtype=np.uint64) * 1000000
    bars["close"] = np.arange(len(days)) + 0.5
    bars = np.frombuffer(bars.tobytes(), dtype=bars.dtype)
    assert_nothing_writable(bars)
    hub = own_bars_hub
    hub._all_day_bars_of = lambda instrument: bars
    ins = Instrument({"order_book_id": "X", "symbol": "X", "type": "CS"})
    order = [5, 6, 0, 7, 1, 5, 4, 4, 8, 2, 3, 9, 0, 6, 1]
    try:
        for n in order:
            when = dt.date(2016, 1, 3) + dt.timedelta(days=2 * n)
            end = int(bars["datetime"].searchsorted(
                np.uint64((when.year * 10000 + when.month * 100 + when.day) * 1000000),
                side="right"))
            for count in (1, 3):
                window = hub.history_bars(ins, count, "1d", "close", when,
                                          skip_suspended=False, adjust_type="none")
                assert window.tolist() == bars["close"][max(end - count, 0):end].tolist(), when
    finally:
        del hub._all_day_bars_of


def test_unknown_frequency_fails_before_any_read(hub):
    odd = Instrument({"order_book_id": "X", "symbol": "X", "type": "Unknown"})
    for call in (lambda: hub.get_bar(odd, DAY, "1m"),
                 lambda: hub.history_bars(odd, 5, "tick", None, DAY)):
        with pytest.raises(NotImplementedError):
            call()
    with pytest.raises(KeyError):
        hub.get_bar(odd, DAY, "1d")


def test_an_instrument_without_rows_prints_its_notice_once(hub, by_id, capsys):
    ins = by_id["603877.XSHG"]          # listed after the bundle's period
    ghost = Instrument({"order_book_id": "999999.XSHG", "symbol": "G", "type": "CS"})
    assert hub.get_bar(ghost, DAY, "1d") is None
    assert hub.history_bars(ghost, 5, "1d", "close", DAY) is None
    assert capsys.readouterr().out.count("No data for 999999.XSHG") == 1
    clear_all_cached_functions()
    assert hub.get_bar(ghost, DAY, "1d") is None
    assert "No data for 999999.XSHG" in capsys.readouterr().out
    assert len(hub.history_bars(ins, 5, "1d", "close", DAY, adjust_orig=DAY)) == 0


def test_settlement_prices(hub, bundle_path, by_id):
    rows = stored(bundle_path, "futures.bcolz", "IF1606")
    at = np.nonzero(rows["date"] == 20160301)[0][0]
    assert hub.get_settle_price(by_id["IF1606"], DAY) == np.round(rows["settlement"][at] * 0.0001, 3)
    assert np.isnan(hub.get_settle_price(by_id["IF1606"], dt.datetime(2016, 2, 27)))
    assert np.isnan(hub.get_settle_price(by_id["IF1512"], DAY))     # expired: no bar
    with pytest.raises((KeyError, ValueError)):
        hub.get_settle_price(by_id["000001.XSHE"], DAY)             # stocks have no settlement


# ------------------------------------------------------------ history windows

@pytest.mark.parametrize("count, when, expected", [
    (5, DAY, "last 5 up to DAY"),
    (0, DAY, "none"),
    (-3, DAY, "none"),
    (5, dt.datetime(2014, 6, 1), "none"),                 # before the first bar
    (5, dt.datetime(2020, 1, 1), "last 5"),
    (10 ** 6, dt.datetime(2015, 1, 7), "all up to 2015-01-07"),
    (2 ** 70, DAY, "all up to DAY"),                      # beyond any index: no wrap
    (-2 ** 70, DAY, "none"),
    (np.int64(5), pd.Timestamp("2016-02-27 10:00"), "last 5 up to 2016-02-26"),
    (True, DAY, "last 1 up to DAY"),
])
def test_windows_against_the_stored_rows(hub, bundle_path, by_id, count, when, expected):
    times, closes, volume = stored_closes(bundle_path, "600519.XSHG")
    got = hub.history_bars(by_id["600519.XSHG"], count, "1d", "close", when,
                           adjust_type="none")
    words = expected.split()
    if words[0] == "none":
        assert got.shape == (0,)
        return
    end = {"DAY": DAY, "2015-01-07": dt.datetime(2015, 1, 7),
           "2016-02-26": dt.datetime(2016, 2, 26)}.get(words[-1], dt.datetime(2099, 1, 1))
    keep = times <= (end.year * 10000 + end.month * 100 + end.day) * 1000000
    want = closes[keep]
    if words[0] == "last":
        want = want[-int(words[1]):]
    np.testing.assert_array_equal(got, want)


def test_suspended_days_of_stocks_are_skipped_on_request(hub, bundle_path, by_id):
    ins = by_id["600000.XSHG"]                          # suspended on 2016-03-17
    when = dt.datetime(2016, 3, 18)
    times, closes, volume = stored_closes(bundle_path, "600000.XSHG")
    upto = times <= 20160318000000
    skipped = hub.history_bars(ins, 3, "1d", "datetime", when)
    kept = hub.history_bars(ins, 3, "1d", "datetime", when, skip_suspended=False)
    np.testing.assert_array_equal(skipped, times[upto & (volume > 0)][-3:])
    np.testing.assert_array_equal(kept, times[upto][-3:])
    assert 20160317000000 in kept and 20160317000000 not in skipped
    # a fund keeps its days without volume whatever is asked
    fund = hub.history_bars(by_id["162411.XSHE"], 3, "1d", "volume", dt.datetime(2016, 1, 6),
                            adjust_orig=DAY)
    assert list(fund[-2:]) == [0.0, 0.0]


def test_answers_are_read_only_views_of_the_memoised_history(hub, by_id):
    ins = by_id["000002.XSHE"]
    history = hub._all_day_bars_of(ins)
    window = hub.history_bars(ins, 10, "1d", None, DAY, skip_suspended=False,
                              adjust_type="none")
    column = hub.history_bars(ins, 10, "1d", "close", DAY, skip_suspended=False,
                              adjust_type="none")
    bar = hub.get_bar(ins, DAY, "1d")
    filtered = hub._filtered_day_bars(ins)
    adjusted = hub.history_bars(ins, 400, "1d", "close", DAY, adjust_type="post")
    for array in (history, window, column, filtered, adjusted):
        with pytest.raises(ValueError, match="read-only"):
            array[0] = array[-1]
    assert np.shares_memory(window, history) and np.shares_memory(column, history)
    with pytest.raises((ValueError, TypeError)):
        bar["close"] = 0.0
    assert len(filtered) < len(history)               # a long suspension


@pytest.mark.parametrize("answer", [
    lambda hub, i: hub.history_bars(i, 10, "1d", None, DAY, adjust_type="none"),
    lambda hub, i: hub.history_bars(i, 10, "1d", "close", DAY, adjust_orig=DAY),
    lambda hub, i: hub.history_bars(i, 10, "1d", ["close", "open"], DAY, adjust_orig=DAY),
    lambda hub, i: hub.history_bars(i, 10, "1d", None, DAY, skip_suspended=False,
                                    adjust_type="none"),
    lambda hub, i: hub.get_bar(i, DAY, "1d"),
    lambda hub, i: hub._all_day_bars_of(i),
    lambda hub, i: hub._filtered_day_bars(i),
    lambda hub, i: hub.get_ex_cum_factor(i.order_book_id),
    lambda hub, i: hub.get_split(i.order_book_id),
    lambda hub, i: hub.get_dividend(i.order_book_id),
    lambda hub, i: hub.get_trading_calendar().values,
    lambda hub, i: hub.get_trading_calendar().asi8,
], ids=["window", "column", "fields", "window with suspended days", "bar", "history", "traded days",
        "ex-cum factors", "split factors", "dividends", "calendar values", "calendar asi8"])
def test_nothing_reachable_from_an_answer_can_be_made_writable(hub, by_id, answer):
    ins = by_id["000001.XSHE"]        # with factors, splits and dividends
    assert_nothing_writable(answer(hub, ins))


@pytest.mark.parametrize("answer", [
    lambda hub, i: hub.history_bars(i, 10, "1d", ["close", "open"], DAY, adjust_type="none"),
    lambda hub, i: hub.history_bars(i, 10, "1d", ["close", "volume"], dt.datetime(2016, 8, 1),
                                    adjust_orig=dt.datetime(2016, 8, 1)),   # no factor changes it
    lambda hub, i: hub.history_bars(i, 10, "1d", None, DAY, adjust_type="none"),
    lambda hub, i: hub.get_bar(i, DAY, "1d"),
], ids=["fields", "fields the adjustment leaves as they are", "window", "bar"])
def test_answers_asked_for_again_and_again_keep_nothing(hub, by_id, answer):
    # Each answer has a dtype of its own; once it is gone, nothing made for
    # it is kept (a selection of fields takes the dtype numpy made for it
    # alone, a window or a bar one copy of its history's, taken again).
    import gc
    import tracemalloc

    ins = by_id["000001.XSHE"]
    first, second = answer(hub, ins), answer(hub, ins)
    assert first.dtype is not second.dtype and first.tolist() == second.tolist()
    del first, second
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            answer(hub, ins)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 300 * 64, f"{grown // 300} bytes kept per answer"


def test_an_answer_cannot_rewrite_what_later_queries_answer(hub, bundle_path, by_id):
    ins = by_id["000001.XSHE"]
    bars = hub.history_bars(ins, 5, "1d", None, DAY, adjust_type="none")
    factors = hub.get_ex_cum_factor("000001.XSHE")
    before = bars["close"].copy(), factors["ex_cum_factor"].copy()
    # an answer's base is the memory itself; the arrays the stores keep
    assert is_sealed_memory(bars.base) and is_sealed_memory(factors.base)
    for array, field in ((hub._filtered_day_bars(ins), "close"),
                         (hub._ex_cum_factor._table, "ex_cum_factor")):
        with pytest.raises(ValueError):
            array.flags.writeable = True
        with pytest.raises(ValueError, match="read-only"):
            array[field][:] = -1
    clear_all_cached_functions()
    np.testing.assert_array_equal(
        hub.history_bars(ins, 5, "1d", "close", DAY, adjust_type="none"), before[0])
    np.testing.assert_array_equal(hub.get_ex_cum_factor("000001.XSHE")["ex_cum_factor"], before[1])


def test_a_history_from_another_store_is_kept_sealed(bundle_path, by_id):
    # A store of a mod may answer an array it owns: the data source keeps a
    # sealed copy and leaves the store's array alone.
    hub = FeedHub(bundle_path)
    stores = hub._day_bars
    real = stores[0]

    class OwnArrays:
        def __init__(self):
            self.answers = []

        def get_bars(self, order_book_id, fields=None):
            self.answers.append(real.get_bars(order_book_id, fields=fields).copy())
            return self.answers[-1]

    stores[0] = OwnArrays()
    kept = hub._all_day_bars_of(by_id["000001.XSHE"])
    given = stores[0].answers[0]
    assert kept.tobytes() == given.tobytes() and kept.dtype == given.dtype
    assert not np.shares_memory(kept, given) and given.flags.writeable
    assert_nothing_writable(kept)


@pytest.mark.parametrize("when", [20160301, np.int64(20160301), np.uint64(20160301000000),
                                  20160301.0, 20160301150000], ids=repr)
def test_a_day_given_as_a_number_is_the_day_it_spells(hub, by_id, when):
    ins = by_id["000001.XSHE"]
    day = dt.datetime(2016, 3, 1)
    assert hub.get_bar(ins, when, "1d").tobytes() == hub.get_bar(ins, day, "1d").tobytes()
    np.testing.assert_array_equal(hub.history_bars(ins, 5, "1d", "close", when, adjust_orig=day),
                                  hub.history_bars(ins, 5, "1d", "close", day, adjust_orig=day))
    # the origin of a "pre" adjustment too: the ex-rights day of 2016-06-16 lies between
    after = dt.datetime(2016, 7, 1)
    np.testing.assert_array_equal(
        hub.history_bars(ins, 20, "1d", None, after, adjust_orig=when),
        hub.history_bars(ins, 20, "1d", None, after, adjust_orig=day))
    assert hub.get_settle_price(by_id["IF1606"], when) == hub.get_settle_price(by_id["IF1606"], day)


@pytest.mark.parametrize("when", [2016030, 20160230, 20160301.5, True], ids=repr)
def test_a_number_that_spells_no_day_is_refused(hub, by_id, when):
    ins = by_id["000001.XSHE"]
    for call in (lambda: hub.get_bar(ins, when, "1d"),
                 lambda: hub.history_bars(ins, 5, "1d", "close", when, adjust_orig=DAY),
                 lambda: hub.history_bars(ins, 20, "1d", None, dt.datetime(2016, 7, 1),
                                          adjust_orig=when)):
        with pytest.raises(TypeError, match="YYYYMMDD or YYYYMMDDHHMMSS"):
            call()


# ------------------------------------------------------------ adjustment

def test_pre_and_post_adjust_by_the_factors_over_the_origin(hub, bundle_path, by_id):
    ins = by_id["000001.XSHE"]                 # ex-rights on 2016-06-16
    when, origin = dt.datetime(2016, 6, 30), dt.datetime(2016, 7, 15)
    times, closes, volume = stored_closes(bundle_path, "000001.XSHE")
    keep = (times <= 20160630000000) & (volume > 0)
    raw_close, raw_volume, t = closes[keep][-20:], volume[keep][-20:], times[keep][-20:]
    factors = factor_at(bundle_path, "000001.XSHE", t)
    base = factor_at(bundle_path, "000001.XSHE", np.array([20160715000000], np.uint64))[0]

    pre = hub.history_bars(ins, 20, "1d", None, when, adjust_orig=origin)
    np.testing.assert_allclose(pre["close"], raw_close * factors / base, rtol=1e-12)
    np.testing.assert_allclose(pre["volume"], raw_volume / (factors / base), rtol=1e-12)
    np.testing.assert_array_equal(pre["datetime"], t)
    assert not np.allclose(pre["close"], raw_close)          # the event is in the window

    post = hub.history_bars(ins, 20, "1d", "close", when, adjust_type="post")
    np.testing.assert_allclose(post, raw_close * factors, rtol=1e-12)
    both = hub.history_bars(ins, 20, "1d", ["close", "datetime"], when, adjust_orig=origin)
    assert both.dtype.names == ("close", "datetime")
    np.testing.assert_allclose(both["close"], pre["close"], rtol=0)


def test_a_window_inside_one_factor_period_comes_back_as_it_is(hub, by_id):
    ins = by_id["000001.XSHE"]
    when = dt.datetime(2016, 3, 1)
    pre = hub.history_bars(ins, 20, "1d", "close", when, adjust_orig=when)
    raw = hub.history_bars(ins, 20, "1d", "close", when, adjust_type="none")
    np.testing.assert_array_equal(pre, raw)
    assert np.shares_memory(pre, hub._filtered_day_bars(ins))


@pytest.mark.parametrize("order_book_id, fields, when, count, adjust_type", [
    ("000001.XSHE", "close", DAY, 20, "pre"),                     # one factor period
    ("000001.XSHE", "close", dt.datetime(2016, 6, 30), 20, "pre"),   # ex-rights inside
    ("000001.XSHE", "volume", dt.datetime(2016, 6, 30), 20, "post"),
    ("000001.XSHE", None, dt.datetime(2015, 4, 1), 5, "post"),    # before the first factor
    ("000001.XSHE", "close", dt.datetime(2014, 1, 1), 5, "pre"),  # an empty window
    ("000001.XSHE", ["close", "open"], DAY, 20, "pre"),
    ("159915.XSHE", "close", DAY, 20, "pre"),                     # an empty factor range
    ("600401.XSHG", "close", DAY, 20, "pre"),                     # no factor rows
])
def test_the_factors_read_in_place_answer_as_the_instance_would(
        bundle_path, by_id, order_book_id, fields, when, count, adjust_type):
    ins = by_id[order_book_id]
    kw = dict(adjust_type=adjust_type, adjust_orig=dt.datetime(2016, 7, 15))
    own = FeedHub(bundle_path)
    asked = FeedHub(bundle_path)
    calls = []

    def through_the_instance(oid):
        calls.append(oid)
        return FeedHub.get_ex_cum_factor(asked, oid)

    asked.get_ex_cum_factor = through_the_instance
    got = own.history_bars(ins, count, "1d", fields, when, **kw)
    want = asked.history_bars(ins, count, "1d", fields, when, **kw)
    assert calls == [order_book_id]
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    assert not got.flags.writeable
    assert np.shares_memory(got, own._filtered_day_bars(ins)) == \
        np.shares_memory(want, asked._filtered_day_bars(ins))


def _doubling_factors(oid):
    """Factor rows that double the prices from 2016-02-15 on."""
    dtype = [("start_date", "<u8"), ("ex_cum_factor", "<f8")]
    return np.array([(20160215000000, 2.0)], dtype=dtype)


class _Vault(RatioVault):
    def get_factors(self, order_book_id):
        return _doubling_factors(order_book_id)


class _OwnFactors(FeedHub):
    def get_ex_cum_factor(self, order_book_id):
        return _doubling_factors(order_book_id)


class _Redirecting(FeedHub):
    def __getattribute__(self, name):
        if name == "get_ex_cum_factor":
            return _doubling_factors
        return super().__getattribute__(name)


def _with(hub, **attributes):
    for name, value in attributes.items():
        setattr(hub, name, value)
    return hub


def _store_with_its_own_method_shadowed(path):
    store = RatioVault(os.path.join(path, "ex_cum_factor.bcolz"))
    store.get_factors = _doubling_factors
    return _with(FeedHub(path), _ex_cum_factor=store)


@pytest.mark.parametrize("make", [
    lambda path: _OwnFactors(path),
    lambda path: _Redirecting(path),
    lambda path: _with(FeedHub(path), get_ex_cum_factor=_doubling_factors),
    lambda path: _with(FeedHub(path), _ex_cum_factor=_Vault(
        os.path.join(path, "ex_cum_factor.bcolz"))),
    lambda path: _with(FeedHub(path), _ex_cum_factor=type("Store", (), {
        "get_factors": staticmethod(_doubling_factors)})()),
    _store_with_its_own_method_shadowed,
], ids=["subclass method", "subclass attribute access", "instance attribute",
        "store subclass", "another store", "store instance attribute"])
def test_a_replaced_factor_look_up_is_honoured(bundle_path, by_id, make):
    hub = make(bundle_path)
    ins = by_id["000001.XSHE"]      # its own factors leave this window unchanged
    raw = hub.history_bars(ins, 20, "1d", None, DAY, adjust_type="none")
    got = hub.history_bars(ins, 20, "1d", "close", DAY, adjust_orig=DAY)
    halved = raw["datetime"] < 20160215000000
    assert halved.any() and not halved.all()
    np.testing.assert_array_equal(got, raw["close"] * np.where(halved, 0.5, 1.0))


@pytest.mark.parametrize("order_book_id, fields, adjust_type", [
    ("IF1606", "close", "pre"),                 # futures are never adjusted
    ("000300.XSHG", None, "pre"),               # nor indexes
    ("000001.XSHE", "close", "none"),
    ("000001.XSHE", "datetime", "pre"),         # a field the adjustment does not touch
    ("000001.XSHE", "total_turnover", "post"),
])
def test_answers_that_skip_the_adjustment(hub, by_id, order_book_id, fields, adjust_type):
    ins = by_id[order_book_id]
    when = dt.datetime(2016, 12, 30)
    got = hub.history_bars(ins, 300, "1d", fields, when, adjust_type=adjust_type)
    history = hub._all_day_bars_of(ins) if ins.type != "CS" else hub._filtered_day_bars(ins)
    want = history[-300:] if fields is None else history[-300:][fields]
    np.testing.assert_array_equal(got, want)
    assert np.shares_memory(got, history)


@pytest.mark.parametrize("order_book_id, fields", [
    ("000001.XSHE", "close"),          # with factors
    ("159915.XSHE", "close"),          # an empty factor range
    ("600401.XSHG", None),             # no factor rows at all
    ("000001.XSHE", ["datetime"]),     # a list always goes through the adjustment
])
def test_pre_without_an_origin_is_refused_whatever_the_data(hub, by_id, order_book_id, fields):
    with pytest.raises(ValueError, match="adjust_orig"):
        hub.history_bars(by_id[order_book_id], 5, "1d", fields, DAY)
    # answers the adjustment never sees need no origin
    assert len(hub.history_bars(by_id[order_book_id], 5, "1d", "datetime", DAY)) == 5
    assert len(hub.history_bars(by_id["IF1606"], 5, "1d", "close", DAY)) == 5


@pytest.mark.parametrize("fields", [None, "close", ["close", "open"]],
                         ids=["no field", "one name", "a list"])
@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_the_field_check_is_asked_of_the_instance(bundle_path, by_id, fields, where):
    asked = []

    def only_close(fields, valid_fields):
        asked.append((fields, valid_fields))
        return fields == "close"

    if where == "subclass":
        class Source(FeedHub):
            _are_fields_valid = staticmethod(only_close)
        source = Source(bundle_path)
    else:
        source = FeedHub(bundle_path)
        source._are_fields_valid = only_close
    ins = by_id["000001.XSHE"]
    got = source.history_bars(ins, 5, "1d", fields, DAY, adjust_orig=DAY)
    assert asked == [(fields, source._filtered_day_bars(ins).dtype.names)]
    if fields == "close":
        np.testing.assert_array_equal(got, source._filtered_day_bars(ins)["close"][
            source._filtered_day_bars(ins)["datetime"] <= 20160301000000][-5:])
    else:
        assert got is None


FIELD_ORDER = ["datetime", "open", "close", "high", "low", "limit_up", "limit_down",
               "total_turnover", "volume"]


@pytest.mark.parametrize("fields, names", [
    (lambda: ("close", "open"), ("close", "open")),                  # a tuple: in its order
    (lambda: {"volume", "close", "datetime"}, ("datetime", "close", "volume")),  # a set: the bars'
    (lambda: frozenset({"open", "datetime"}), ("datetime", "open")),
    (lambda: iter(["high", "low"]), ("high", "low")),                # a one-shot iterator
    (lambda: {"close": 1, "open": 2}.keys(), ("close", "open")),
], ids=["tuple", "set", "frozenset", "iterator", "keys"])
@pytest.mark.parametrize("adjust_type", ["none", "post"])
def test_field_names_in_other_iterables_answer_as_the_list_would(hub, by_id, fields, names,
                                                                 adjust_type):
    ins = by_id["000001.XSHE"]
    when = dt.datetime(2016, 6, 30)           # with an ex-rights day inside the window
    got = hub.history_bars(ins, 20, "1d", fields(), when, adjust_type=adjust_type)
    want = hub.history_bars(ins, 20, "1d", list(names), when, adjust_type=adjust_type)
    assert got.dtype.names == names and len(got) == 20
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("fields", [[], (), set(), iter([])], ids=["list", "tuple", "set", "iterator"])
@pytest.mark.parametrize("adjust_type", ["none", "post"])
def test_no_field_names_are_refused(hub, by_id, fields, adjust_type):
    # not zero bars of every field, nor an error from inside the adjustment
    with pytest.raises(ValueError, match="history_bars: no field names given"):
        hub.history_bars(by_id["000001.XSHE"], 20, "1d", fields, dt.datetime(2016, 6, 30),
                         adjust_type=adjust_type)


def test_a_set_with_a_field_the_bars_lack_answers_none(hub, by_id):
    assert hub.history_bars(by_id["000001.XSHE"], 5, "1d", {"close", "settlement"}, DAY,
                            adjust_orig=DAY) is None


@pytest.mark.parametrize("fields", [["close", "nope"], "nope", ["close", "settlement"]])
def test_unknown_fields_answer_none(hub, by_id, fields):
    assert hub.history_bars(by_id["000001.XSHE"], 5, "1d", fields, DAY, adjust_orig=DAY) is None


def test_include_now_changes_nothing_and_arguments_bind_by_name(hub, by_id):
    ins = by_id["600519.XSHG"]
    a = hub.history_bars(ins, 5, "1d", "close", DAY, True, False, "pre", DAY)
    b = hub.history_bars(instrument=ins, bar_count=5, frequency="1d", fields="close", dt=DAY,
                         include_now=True, adjust_orig=DAY)
    np.testing.assert_array_equal(a, b)
    with pytest.raises(TypeError, match="bar_count must be an integer"):
        hub.history_bars(ins, 5.0, "1d", "close", DAY, adjust_orig=DAY)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dt'"):
        hub.history_bars(ins, 5, "1d", "close")
    with pytest.raises(TypeError, match="unexpected keyword argument 'when'"):
        hub.history_bars(ins, 5, "1d", "close", DAY, when=DAY)


def test_a_rebound_conversion_is_honoured(hub, by_id, monkeypatch):
    seen = []

    def convert(d):
        seen.append(d)
        return 20160301000000

    monkeypatch.setattr(feed_hub_module, "convert_date_to_int", convert)
    ins = by_id["600519.XSHG"]
    assert hub.get_bar(ins, dt.datetime(2016, 1, 4), "1d")["datetime"] == 20160301000000
    got = hub.history_bars(ins, 2, "1d", "datetime", dt.datetime(2016, 1, 4))
    assert list(got) == [20160229000000, 20160301000000] and len(seen) == 2


# ------------------------------------------------------------ calendar, reference, terms

def test_calendar_and_instruments_are_the_stores_own(hub, bundle_path):
    calendar = hub.get_trading_calendar()
    assert calendar is hub.get_trading_calendar()
    stored_days = bcolz.open(os.path.join(bundle_path, "trading_dates.bcolz"), "r")[:]
    assert [d.strftime("%Y%m%d") for d in calendar] == [str(d) for d in stored_days]
    assert hub.get_all_instruments() is hub.get_all_instruments()


@pytest.mark.parametrize("query, order_book_id, dates, expected", [
    ("is_suspended", "600000.XSHG",
     [dt.date(2016, 3, 17), dt.datetime(2016, 3, 18), pd.Timestamp("2016-03-17 10:00"),
      np.int64(20160317), np.uint64(20160317150000)], [True, False, True, True, True]),
    ("is_suspended", "600000.XSHG", [], []),
    ("is_suspended", "NOPE.XSHG", [DAY, DAY, DAY], [False, False, False]),
    ("is_st_stock", "600401.XSHG", [dt.date(2016, 5, 3), dt.date(2016, 5, 4)], [False, True]),
    ("non_subscribable", "110011", [dt.date(2015, 6, 1), dt.date(2016, 6, 1)], [True, False]),
    ("non_redeemable", "000198", [dt.date(2016, 10, 10), dt.date(2016, 10, 11)], [True, False]),
])
def test_day_set_queries(hub, query, order_book_id, dates, expected):
    assert getattr(hub, query)(order_book_id, dates) == expected


def test_data_range_is_the_stored_range_of_the_composite_index(hub, bundle_path):
    rows = stored(bundle_path, "indexes.bcolz", "000001.XSHG")["date"]
    first, last = (dt.datetime.strptime(str(d), "%Y%m%d").date() for d in (rows[0], rows[-1]))
    assert hub.available_data_range("1d") == (first, last)
    assert hub.available_data_range("tick") == (first, last)
    with pytest.raises(NotImplementedError):
        hub.available_data_range("1m")


def test_commission_terms_are_the_tables_own_leaf(hub, by_id):
    future = by_id["IF1606"]
    leaf = hub.get_commission_info(future)
    saved = dict(leaf)
    try:
        leaf["close_commission_ratio"] = 77.0
        assert hub.get_commission_info(future)["close_commission_ratio"] == 77.0
        assert CN_FUTURE_INFO["IF"]["speculation"]["close_commission_ratio"] == 77.0
    finally:
        leaf.clear()
        leaf.update(saved)


def test_trading_terms(hub, by_id):
    future = by_id["IF1606"]
    margin = hub.get_margin_info(future)
    assert margin == {"margin_type": MARGIN_TYPE.BY_MONEY,
                      "long_margin_ratio": future.margin_rate,
                      "short_margin_ratio": future.margin_rate}
    assert hub.get_margin_info(future) is not margin
    assert hub.get_commission_info(future) is CN_FUTURE_INFO["IF"]["speculation"]
    fund = by_id["110011"]
    assert hub.public_fund_commission(fund, 1) == PUBLIC_FUND_COMMISSION["Hybrid"]["Buy"]
    for sell in (0, None):
        assert hub.public_fund_commission(fund, sell) == PUBLIC_FUND_COMMISSION["Hybrid"]["Sell"]
    with pytest.raises(AttributeError):
        hub.get_margin_info(by_id["000001.XSHE"])


def test_dividends_and_splits_come_from_their_tables(hub, bundle_path):
    stock = hub.get_dividend("000001.XSHE")
    assert len(stock) == len(stored(bundle_path, "original_dividends.bcolz", "000001.XSHE")["ex_date"])
    assert hub.get_dividend("110011") is None                      # not in the stock table
    assert len(hub.get_dividend("110011", public_fund=True)) == 2
    assert hub.get_split("NOPE") is None
    assert hub.get_split("000001.XSHE") is not None


def test_an_empty_factor_range_answers_no_rows_and_an_unlisted_id_none(hub, by_id):
    table = hub._ex_cum_factor._table
    rows = hub.get_ex_cum_factor("159915.XSHE")          # listed with an empty range
    assert isinstance(rows, np.ndarray) and len(rows) == 0 and rows.dtype == table.dtype
    assert_nothing_writable(rows)
    assert hub.get_ex_cum_factor("NOPE") is None
    # no factors, no adjustment: the window comes back as it is, either way
    ins = by_id["159915.XSHE"]
    got = hub.history_bars(ins, 5, "1d", "close", DAY, adjust_orig=DAY)
    np.testing.assert_array_equal(got, hub.history_bars(ins, 5, "1d", "close", DAY,
                                                        adjust_type="none"))


@pytest.mark.parametrize("call, message", [
    (lambda h: h.get_trading_minutes_for("000001.XSHE", DAY), None),
    (lambda h: h.current_snapshot(None, "1m", DAY), "^no snapshot is available over day bars"),
    (lambda h: h.get_ticks("000001.XSHE", DAY), None),
])
def test_operations_not_provided(hub, call, message):
    with pytest.raises(NotImplementedError, match=message):
        call(hub)
