"""The back-test that scripts/run starts (examples/demo.py), run on the small
bundle: it trades and gives finite figures, its accounts follow the trades,
dividends and bonus shares, its broker refuses what it cannot fill, a faulty
strategy is reported as the strategy's error with its own frames and the
run's time, its settings come as options and keywords, a bundle it cannot
use or Ctrl-C is one line, it leaves its tables behind as CSV files, all at
once or not at all, and a run keeps nothing once it has ended."""
import csv
import datetime
import importlib
import json
import logging
import math
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest

from korvat.const import ORDER_STATUS, SIDE
from korvat.data.feed_hub import FeedHub
from korvat.utils.exception import CustomException, is_user_exc

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
D = datetime.date


@pytest.fixture(scope="module")
def demo():
    sys.path.insert(0, str(EXAMPLES))
    try:
        return importlib.import_module("demo")
    finally:
        sys.path.remove(str(EXAMPLES))


@pytest.fixture
def run(demo, env, bundle_path, tmp_path):
    """Run the demo on the small bundle, with the demo strategy or with the
    strategy source given. (`env` restores the environment and the phase
    that the run replaces.)"""
    def run_demo(start=None, end=None, source=None):
        strategy = None
        if source is not None:
            strategy = tmp_path / "strategy.py"
            strategy.write_text(textwrap.dedent(source))
        return demo.run(bundle_path, start, end, strategy)
    return run_demo


def close_of(bundle_path, order_book_id, day):
    source = FeedHub(bundle_path)
    (instrument,) = [i for i in source.get_all_instruments()
                     if i.order_book_id == order_book_id]
    return float(source.get_bar(instrument, datetime.datetime.combine(day, datetime.time(15)),
                                "1d")["close"])


def test_the_demo_strategy_trades_over_the_whole_bundle(run, bundle_path):
    result = run()
    calendar = FeedHub(bundle_path).get_trading_calendar()
    assert (result.start_date, result.end_date) == (calendar[0].date(), calendar[-1].date())
    assert result.days == len(calendar)
    assert {trade.side for trade in result.trades} == {SIDE.BUY, SIDE.SELL}
    assert all(order.status == ORDER_STATUS.FILLED for order in result.orders)
    assert len(result.daily_returns) == len(result.benchmark_daily_returns) == result.days
    figures = [result.portfolio_value, result.total_returns, result.annualized_returns,
               *result.risk.values()]
    assert len(result.risk) == 15 and all(math.isfinite(x) for x in figures)
    assert np.isfinite(result.daily_returns).all()
    assert np.isfinite(result.benchmark_daily_returns).all()
    # the portfolio's daily returns compound to its total return
    assert np.prod(1 + result.daily_returns) - 1 == pytest.approx(result.total_returns)
    assert len(result.plots["cash share"]) == result.days


def test_command_line_prints_the_summary(demo, env, bundle_path, tmp_path, capsys):
    calendar = FeedHub(bundle_path).get_trading_calendar()
    days = ((calendar >= "2016-01-04") & (calendar <= "2016-06-30")).sum()
    assert demo.main(["--bundle", bundle_path, "--start", "2016-01-04", "--end", "2016-06-30",
                      "--out", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert "back-test from 2016-01-04 to 2016-06-30: {} trading days".format(days) in out
    assert "final portfolio value" in out and "Sharpe ratio" in out


def test_holding_through_bonus_shares_and_dividends(run, bundle_path):
    # 000001.XSHE goes ex on 2015-04-13 (0.174 a share and 2 bonus shares for
    # 10) and on 2016-06-16 (0.153 a share and 2 for 10); both are paid
    # before the last day, when the whole holding, an odd lot, is sold.
    result = run(D(2015, 4, 1), D(2016, 7, 29), """
        import datetime

        def handle_bar(context, bar_dict):
            if context.now.date() == datetime.date(2015, 4, 1):
                order("000001.XSHE", 1000)
            elif context.now.date() == datetime.date(2016, 7, 29):
                order_to("000001.XSHE", 0)
        """)
    buy, sell = result.trades
    assert (buy.side, buy.last_quantity) == (SIDE.BUY, 1000)
    assert (sell.side, sell.last_quantity) == (SIDE.SELL, 1440)
    first = close_of(bundle_path, "000001.XSHE", D(2015, 4, 1))
    last = close_of(bundle_path, "000001.XSHE", D(2016, 7, 29))
    assert (buy.last_price, sell.last_price) == (first, last)
    expected = 1_000_000 - 1000 * first + 1000 * 0.174 + 1200 * 0.153 + 1440 * last
    assert result.portfolio_value == pytest.approx(expected, rel=1e-12)
    # in between, the holding is valued at each day's close
    calendar = FeedHub(bundle_path).get_trading_calendar()
    days = calendar[(calendar >= "2015-04-01") & (calendar <= "2016-07-29")]
    k = days.get_loc(pd.Timestamp("2015-12-31"))
    value = 1_000_000 * np.prod(1 + result.daily_returns[:k + 1])
    expected = 1_000_000 - 1000 * first + 1000 * 0.174 + 1200 * close_of(
        bundle_path, "000001.XSHE", D(2015, 12, 31))
    assert value == pytest.approx(expected, rel=1e-12)
    # no jump on the ex-dates: the day's return never exceeds the stock's limit
    assert np.abs(result.daily_returns).max() < 0.1


@pytest.mark.parametrize("start, end, column", [
    (D(2016, 1, 4), D(2016, 1, 29), "S0"),     # 25 days: the overnight rate
    (D(2016, 1, 4), D(2016, 6, 30), "M3"),     # 178 days
    (D(2015, 1, 5), D(2016, 1, 5), "Y1"),      # 365 days
])
def test_the_risk_free_rate_is_the_runs_tenor_on_its_first_day(run, bundle_path, start, end,
                                                               column):
    from korvat.utils.risk import Risk
    import bcolz

    result = run(start, end)
    curve = bcolz.open(os.path.join(bundle_path, "yield_curve.bcolz"), "r")[:]
    (row,) = np.nonzero(curve["date"] == start.year * 10000 + start.month * 100 + start.day)[0]
    rate = float(curve[column][row])
    assert not math.isnan(rate) and rate > 0
    span = (end - start).days + 1
    figures = Risk(result.daily_returns, result.benchmark_daily_returns, rate, span).all()
    for name in ("sharpe", "sortino", "alpha"):
        assert result.risk[name] == pytest.approx(figures[name], rel=1e-12), name
    riskless = Risk(result.daily_returns, result.benchmark_daily_returns, 0.0, span).all()
    assert result.risk["sharpe"] != pytest.approx(riskless["sharpe"], rel=1e-6)


NO_FUTURES_ACCOUNT = "IF1606 is traded in a FUTURE account, and the portfolio has none"
NO_SNAPSHOT = "no snapshot is available over day bars, the only bars this data source serves"


@pytest.mark.parametrize("call, error, message", [
    ('order("IF1606", 1)', KeyError, NO_FUTURES_ACCOUNT),    # the only account holds stocks
    ('current_snapshot("600000.XSHG")', NotImplementedError, NO_SNAPSHOT),
])
def test_what_the_demo_does_not_do_fails_the_run(run, call, error, message):
    with pytest.raises(error, match=message):
        run(D(2016, 3, 1), D(2016, 3, 2), """
            def handle_bar(context, bar_dict):
                {}
            """.format(call))


def test_bonus_shares_of_a_split_table_stored_in_days(demo, env, bundle):
    # the split table's ex-dates as days YYYYMMDD (uint32) instead of bar
    # times: the same bonus shares reach the holding
    import bcolz

    where = str(bundle / "split_factor.bcolz" / "ex_date")
    times = bcolz.open(where, "r")
    days = (times[:] // 1000000).astype("u4")
    bcolz.carray(days, rootdir=where, mode="w", chunklen=times.chunklen).flush()
    strategy = bundle.parent / "strategy.py"
    strategy.write_text(textwrap.dedent("""
        import datetime

        def handle_bar(context, bar_dict):
            if context.now.date() == datetime.date(2015, 4, 1):
                order("000001.XSHE", 1000)
            elif context.now.date() == datetime.date(2016, 7, 29):
                order_to("000001.XSHE", 0)
        """))
    result = demo.run(str(bundle), D(2015, 4, 1), D(2016, 7, 29), strategy)
    buy, sell = result.trades
    assert (buy.last_quantity, sell.last_quantity) == (1000, 1440)


BAR = "handle_bar"


@pytest.mark.parametrize("where, call, quantity, status, message", [
    (BAR, 'order("600000.XSHG", 150)', 100, ORDER_STATUS.FILLED, ""),
    (BAR, 'order("600000.XSHG", 50)', None, None, None),  # less than a lot: no order
    (BAR, 'order("000001.XSHE", 100)', 100, ORDER_STATUS.REJECTED, "does not trade on 2015-03-03"),
    (BAR, 'order("600000.XSHG", 100, 10.0)', 100, ORDER_STATUS.REJECTED, "only market orders"),
    (BAR, 'order("600000.XSHG", -100)', 100, ORDER_STATUS.REJECTED, "selling 100 shares, 0 held"),
    (BAR, 'order("600519.XSHG", 100000)', 100000, ORDER_STATUS.REJECTED, "cash available"),
    # before the day's bar the only price is the previous close
    ("before_trading", 'order("600000.XSHG", 100)', 100, ORDER_STATUS.REJECTED,
     "placed in handle_bar"),
])
def test_broker_fills_at_the_close_or_refuses(run, bundle_path, where, call, quantity, status,
                                              message):
    # 000001.XSHE is suspended on 2015-03-03
    day = D(2015, 3, 3)
    result = run(day, day, """
        def {}(context, *args):
            {}
        """.format(where, call))
    if status is None:
        assert result.orders == []
        return
    (order,) = result.orders
    assert (order.quantity, order.status) == (quantity, status)
    assert message in order.message
    if status == ORDER_STATUS.FILLED:
        assert order.avg_price == close_of(bundle_path, order.order_book_id, day)
    assert result.portfolio_value == pytest.approx(1_000_000)


def test_init_runs_on_the_first_day(run):
    # the instrument queries read the current trading day, also in init
    result = run(D(2016, 1, 4), D(2016, 1, 8), """
        import datetime

        def init(context):
            assert len(all_instruments("CS")) > 0
            days = get_trading_dates("2016-01-01", "2016-01-05")
            assert list(days.date) == [datetime.date(2016, 1, 4), datetime.date(2016, 1, 5)]
        """)
    assert result.days == 5


@pytest.mark.parametrize("source, kind", [
    ("def handle_bar(context, bar_dict):\n    1 / 0\n", ZeroDivisionError),
    ("def init(context):\n    history_bars('000001.XSHE', 5, '1d', 'close')\n", Exception),
    ("def init(context):\n    x = = 1\n", CustomException),
])
def test_a_faulty_strategy_is_the_strategy_error(run, source, kind):
    with pytest.raises(kind) as caught:
        run(D(2016, 1, 4), D(2016, 1, 8), source)
    assert isinstance(caught.value, CustomException) or is_user_exc(caught.value)


def test_command_line_reports_a_faulty_strategy(demo, env, bundle_path, tmp_path, capsys,
                                                monkeypatch):
    strategy = tmp_path / "strategy.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    1 / 0\n")
    monkeypatch.setattr(demo, "STRATEGY", strategy)
    assert demo.main(["--bundle", bundle_path, "--start", "2016-01-04", "--end", "2016-01-08",
                      "--out", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert "the strategy failed" in err and str(strategy) in err and "ZeroDivisionError" in err


def test_an_engine_error_under_no_strategy_frame_keeps_its_traceback(demo, env, bundle_path,
                                                                     tmp_path, capsys,
                                                                     monkeypatch):
    # the settlement, not the strategy, calls a function of the strategy API
    # that the engine refuses: the engine's error, raised out of main
    from korvat.api import core_verbs
    from korvat.const import EXECUTION_PHASE
    from korvat.execution_context import ExecutionContext

    def on_settlement(self, event):
        with ExecutionContext(EXECUTION_PHASE.AFTER_TRADING):
            core_verbs.get_previous_trading_date("2015-01-05")

    monkeypatch.setattr(demo._Returns, "on_settlement", on_settlement)
    strategy = tmp_path / "strategy.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    pass\n")
    with pytest.raises(Exception, match="no trading date 1 before 2015-01-05"):
        demo.main(["--strategy", str(strategy), "--bundle", bundle_path,
                   "--start", "2016-01-04", "--end", "2016-01-08", "--out", str(tmp_path / "out")])
    assert "the run failed" not in capsys.readouterr().err


@pytest.mark.parametrize("bundle, start, end, message", [
    (None, D(2016, 2, 1), D(2016, 1, 1), "start date 2016-02-01 is after end date 2016-01-01"),
    (None, D(2018, 1, 1), D(2018, 2, 1), "no trading day from 2018-01-01 to 2018-02-01"),
    ("missing", None, None, "not exist"),
    # a date beyond the bundle and no other: the message names the bundle's end
    (None, D(2019, 1, 1), None,
     "start date 2019-01-01 is after the bundle's last day: the bundle ends on 2016-12-30"),
    (None, None, D(2001, 1, 1),
     "end date 2001-01-01 is before the bundle's first day: the bundle starts on 2015-01-05"),
    # dates come as dates, date-times or texts YYYY-MM-DD
    (None, "2016-02-30", None, "start date: '2016-02-30' is not a date of the form YYYY-MM-DD"),
    (None, None, 20161230,
     "the end date must be a date or a text of the form YYYY-MM-DD, got 20161230"),
    (None, np.datetime64("2016-01-04"), None,
     "the start date must be a date or a text of the form YYYY-MM-DD, got "
     "np.datetime64('2016-01-04')"),
])
def test_bad_runs_are_refused_clearly(demo, env, bundle_path, tmp_path, bundle, start, end,
                                      message):
    path = bundle_path if bundle is None else tmp_path / bundle
    with pytest.raises(demo.RunRefused, match=re.escape(message)):
        demo.run(path, start, end)


def test_run_takes_its_dates_as_dates_date_times_or_texts(run):
    for start, end in (("2016-03-01", "2016-03-04"),
                       (datetime.datetime(2016, 3, 1, 9, 30), pd.Timestamp("2016-03-04 15:00"))):
        result = run(start, end, "")
        assert (result.start_date, result.end_date, result.days) == (D(2016, 3, 1), D(2016, 3, 4), 4)


@pytest.mark.parametrize("args, message", [
    (["--bundle", "{missing}"], "no data bundle at"),
    (["--bundle", "{bundle}", "--start", "2019-01-01"],
     "start date 2019-01-01 is after the bundle's last day: the bundle ends on 2016-12-30"),
    (["--bundle", "{bundle}", "--end", "2016-02-30"],
     "'2016-02-30' is not a date of the form YYYY-MM-DD"),
    (["--bundle", "{bundle}", "--start", "2016-02-01", "--end", "2016-01-01"],
     "start date 2016-02-01 is after end date 2016-01-01"),
    (["--bundle", "{bundle}", "--cash", "0"], "'0' is not an amount of cash"),
    (["--bundle", "{bundle}", "--cash", "lots"], "'lots' is not an amount of cash"),
    (["--bundle", "{bundle}", "--benchmark", "399999.XSHE"],
     "the benchmark 399999.XSHE is not in the bundle"),
    (["--bundle", "{bundle}", "--strategy", "{missing}"], "no strategy file at"),
    (["--bundle", "{bundle}", "--out", "{file}"],
     "cannot write the output to {file}: it is a file, not a folder"),
    # a folder that holds more than a run's tables is not replaced by them
    (["--bundle", "{bundle}", "--out", "{mine}"],
     "cannot write the output to {mine}: it holds more than a run's tables (notes.txt, "
     "orders.csv), which replacing it would throw away: give a folder of its own"),
])
def test_command_line_refuses_bad_arguments(demo, env, bundle_path, tmp_path, capsys, args,
                                            message):
    names = {"bundle": bundle_path, "missing": tmp_path / "missing", "file": tmp_path / "file",
             "mine": tmp_path / "mine"}
    names["file"].write_text("mine")
    (names["mine"] / "orders.csv").mkdir(parents=True)
    (names["mine"] / "notes.txt").write_text("mine")
    (names["mine"] / "trades.csv").write_text("mine")
    argv = [a.format(**names) for a in args]
    with pytest.raises(SystemExit) as caught:
        demo.main(argv)
    assert caught.value.code == 2
    assert message.format(**names) in capsys.readouterr().err
    assert names["file"].read_text() == "mine"
    assert sorted(p.name for p in names["mine"].iterdir()) == [
        "notes.txt", "orders.csv", "trades.csv"]


def test_a_bad_starting_cash_is_refused(demo, env, bundle_path):
    for cash in (0, -1000, math.nan, math.inf, "100000", True):
        with pytest.raises(demo.RunRefused, match="starting cash must be a positive amount"):
            demo.run(bundle_path, cash=cash)


@pytest.mark.parametrize("start, end, span, warning", [
    (None, D(2018, 1, 1), (D(2016, 1, 4), D(2016, 12, 30)),
     "end date 2018-01-01 is after the bundle's last day: the run ends on 2016-12-30"),
    (D(2014, 6, 1), D(2015, 1, 9), (D(2015, 1, 5), D(2015, 1, 9)),
     "start date 2014-06-01 is before the bundle's first day: the run starts on 2015-01-05"),
])
def test_dates_beyond_the_bundle_are_moved_to_its_ends_with_a_warning(run, caplog, start, end,
                                                                      span, warning):
    caplog.set_level(logging.WARNING, logger="korvat")
    result = run(start or span[0], end, "")
    assert (result.start_date, result.end_date) == span
    assert warning in caplog.text


def removed(*names):
    def damage(folder):
        for name in names:
            path = folder / name
            shutil.rmtree(path) if path.is_dir() else path.unlink()
    return damage


def deleted(folder):
    shutil.rmtree(folder)


def emptied(folder):
    shutil.rmtree(folder)
    folder.mkdir()


def made_a_file(folder):
    shutil.rmtree(folder)
    folder.write_text("")


def garbage_instruments(folder):
    (folder / "instruments.pk").write_bytes(b"\x80\x04\x95garbage" * 7)


def cut_chunk(folder):
    # the chunk of the column's last rows, which is read when the table opens
    column = folder / "stocks.bcolz" / "close"
    rows = json.loads((column / "meta" / "sizes").read_text())["shape"][0]
    chunklen = json.loads((column / "meta" / "storage").read_text())["chunklen"]
    assert rows % chunklen
    chunk = column / "data" / "__{}.blp".format(rows // chunklen)
    chunk.write_bytes(chunk.read_bytes()[:40])


@pytest.mark.parametrize("damage, message", [
    (emptied, ["{folder} is not a data bundle: it is empty"]),
    (removed("trading_dates.bcolz", "instruments.pk"),
     ["{folder} is not a data bundle: it lacks instruments.pk, trading_dates.bcolz"]),
    # the public-fund group is optional, but whole when it is there
    (removed("non_redeemable_days.bcolz"),
     ["{folder} is not a data bundle: it lacks non_redeemable_days.bcolz"]),
    (made_a_file, ["no data bundle at {folder}: it is not a folder"]),
    (deleted, ["no data bundle at {folder}: the folder does not exist"]),
    # what the data source finds wrong when it opens the bundle
    (garbage_instruments, ["the data bundle at {folder} cannot be read: ",
                           "(while reading the instruments file {folder}/instruments.pk)"]),
    (cut_chunk, ["the data bundle at {folder} cannot be read: {folder}/stocks.bcolz, column "
                 "close: the chunk file {folder}/stocks.bcolz/close/data/__", " is damaged: "]),
], ids=["empty", "lacks tables", "lacks a public-fund table", "a file", "missing",
        "garbage instruments", "damaged chunk"])
def test_a_folder_that_is_not_a_bundle_is_one_line(demo, env, bundle_path, tmp_path, capsys,
                                                   damage, message):
    folder = tmp_path / "bundle"
    shutil.copytree(bundle_path, folder)
    damage(folder)
    out = tmp_path / "out"
    with pytest.raises(SystemExit) as caught:
        demo.main(["--bundle", str(folder), "--out", str(out)], prog="scripts/run")
    assert caught.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("scripts/run: error: ") and err.count("\n") == 1
    assert all(part.format(folder=folder) in err for part in message)
    assert not out.exists()


DAMAGED_STOCK = "000001.XSHE"


class DamagedStock(FeedHub):
    """The data source over a bundle in which the day bars of DAMAGED_STOCK
    cannot be read: every read of them raises what the bundle readers raise
    for a chunk whose frame does not decode."""

    def _check(self, instrument):
        if instrument.order_book_id == DAMAGED_STOCK:
            chunk = os.path.join(self.path, "stocks.bcolz", "close", "data", "__3.blp")
            raise ValueError("{}: the chunk file {} is damaged: the frame decompresses to 24 "
                             "bytes, not 512".format(
                                 os.path.join(self.path, "stocks.bcolz") + ", column close",
                                 chunk))

    def get_bar(self, instrument, dt, frequency):
        self._check(instrument)
        return super().get_bar(instrument, dt, frequency)

    def history_bars(self, instrument, *args, **kwargs):
        self._check(instrument)
        return super().history_bars(instrument, *args, **kwargs)


class SwallowsAnInterrupt(FeedHub):
    """A data source that swallows Ctrl-C coming while it reads a bar of
    the run's second day."""

    def get_bar(self, instrument, dt, frequency):
        if dt.day == 2 and not getattr(self, "swallowed", False):
            self.swallowed = True
            try:
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(1000):
                    pass
            except KeyboardInterrupt:
                pass
        return super().get_bar(instrument, dt, frequency)


def opening(source_class):
    """demo.open_bundle with a data source of `source_class`."""
    def open_bundle(path, env):
        from korvat.data_proxy import DataProxy

        source = source_class(path)
        source.path = path
        env.set_data_source(source)
        env.data_proxy = DataProxy(source)
        return env.data_proxy
    return open_bundle


def garble_a_chunk_of_its_closes(folder):
    # rows 192 to 255 of the closes, DAMAGED_STOCK's: the chunk's headers
    # stay sound, so that its streams are found not to decode only when
    # they are read
    chunk = folder / "stocks.bcolz" / "close" / "data" / "__3.blp"
    data = chunk.read_bytes()
    chunk.write_bytes(data[:40] + b"\xff" * (len(data) - 40))
    return chunk


# The strategy reads the damaged stock's bars on each day, the common way
# that goes on past a stock it cannot read, or not at all.
READS_THE_DAMAGED_STOCK = {
    "bar_dict[id], KeyError passed over": """
        def handle_bar(context, bar_dict):
            for stock in ("{}", "600000.XSHG"):
                try:
                    bar = bar_dict[stock]
                except KeyError:
                    continue
                plot(stock, bar.close)
        """,
    "history_bars, ValueError passed over": """
        def before_trading(context):
            for stock in ("{}", "600000.XSHG"):
                try:
                    history_bars(stock, 5, "1d", "close")
                except ValueError:
                    continue
        """,
    "bar_dict[id], the error not caught": """
        def handle_bar(context, bar_dict):
            bar_dict["{}"]
        """,
}


@pytest.mark.parametrize("reads", READS_THE_DAMAGED_STOCK)
@pytest.mark.parametrize("damage", ["a chunk whose streams do not decode", "the data source's error"])
def test_damage_met_during_a_run_fails_it_whatever_the_strategy_did(
        demo, env, bundle, tmp_path, capsys, monkeypatch, damage, reads):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(textwrap.dedent(READS_THE_DAMAGED_STOCK[reads].format(DAMAGED_STOCK)))
    if damage == "a chunk whose streams do not decode":
        chunk = garble_a_chunk_of_its_closes(bundle)
    else:
        monkeypatch.setattr(demo, "open_bundle", opening(DamagedStock))
        chunk = bundle / "stocks.bcolz" / "close" / "data" / "__3.blp"
    out = tmp_path / "out"
    old_tables(out)
    before = folder_state(tmp_path)
    with pytest.raises(SystemExit) as caught:
        demo.main(["--strategy", str(strategy), "--bundle", str(bundle), "--start", "2016-03-01",
                   "--end", "2016-03-04", "--out", str(out)], prog="scripts/run")
    assert caught.value.code == 2
    (line,) = [line for line in capsys.readouterr().err.splitlines()
               if line.startswith("scripts/run")]
    assert line.startswith("scripts/run: error: the data bundle at {} cannot be read: {}"
                           .format(bundle, bundle / "stocks.bcolz"))
    assert " the chunk file {} ".format(chunk) in line
    says = ("a stream of block 0 does not decode to its 256 bytes"
            if damage == "a chunk whose streams do not decode"
            else "the frame decompresses to 24 bytes, not 512")
    assert line.endswith("is damaged: {}; the run stopped on 2016-03-01, day 1 of 4 of the run: "
                         "nothing written to {}".format(says, out))
    assert folder_state(tmp_path) == before


def test_an_interrupt_a_read_swallowed_ends_the_run_as_one(demo, env, bundle_path, tmp_path,
                                                           monkeypatch):
    monkeypatch.setattr(demo, "open_bundle", opening(SwallowsAnInterrupt))
    out = tmp_path / "out"
    old_tables(out)
    before = folder_state(tmp_path)
    with pytest.raises(demo.RunInterrupted, match=re.escape(
            "interrupted on 2016-03-02, day 2 of 4 of the run: nothing written to {}".format(
                out))):
        demo.run(bundle_path, D(2016, 3, 1), D(2016, 3, 4), out=out)
    assert folder_state(tmp_path) == before
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_a_run_imports_nothing_the_driver_has_not(bundle_path, tmp_path):
    # Ctrl-C inside an import can leave a module half-imported for the rest
    # of the process, so a run makes none
    strategy = tmp_path / "strategy.py"
    strategy.write_text(textwrap.dedent(TRADES_AND_PLOTS) + textwrap.dedent("""
        def before_trading(context):
            history_bars("600000.XSHG", 5, "1d", ["close", "volume"])
            get_dividend("000001.XSHE", "2015-01-01")
        """))
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import demo; before = set(sys.modules)"
            "\ndemo.run(sys.argv[2], '2016-03-01', '2016-03-04', strategy=sys.argv[3], "
            "out=sys.argv[4])\nprint(sorted(set(sys.modules) - before))")
    done = subprocess.run([sys.executable, "-c", code, str(EXAMPLES), bundle_path, str(strategy),
                           str(tmp_path / "out")], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr


def test_help_describes_the_command_and_its_defaults(demo, capsys):
    found = importlib.util.spec_from_file_location("demo_strategy", EXAMPLES / "strategy.py")
    strategy = importlib.util.module_from_spec(found)
    found.loader.exec_module(strategy)
    with pytest.raises(SystemExit) as caught:
        demo.main(["--help"], prog="scripts/run")
    assert caught.value.code == 0
    text = capsys.readouterr().out
    assert text.startswith("usage: scripts/run [-h] [--strategy FILE] [--bundle DIR]")
    flat = " ".join(text.split())
    for default in ("examples/strategy.py", ", ".join(strategy.STOCKS), "build/bundle-large",
                    "the bundle's first day", "the bundle's last day", "1,000,000",
                    "000300.XSHG", "build/run-output"):
        assert default in flat
    assert flat.endswith(".")


TRADES_AND_PLOTS = """
    def init(context):
        context.days = 0

    def handle_bar(context, bar_dict):
        context.days += 1
        if context.days == 1:
            order("600000.XSHG", 1000)
        elif context.days == 3:
            order_to("600000.XSHG", 0)
        plot("days", context.days)
    """


def test_own_strategy_file_with_every_option(demo, env, bundle_path, tmp_path, capsys):
    strategy = tmp_path / "mine.py"
    strategy.write_text(textwrap.dedent(TRADES_AND_PLOTS))
    out = tmp_path / "out"
    assert demo.main(["--strategy", str(strategy), "--bundle", bundle_path,
                      "--start", "2016-03-01", "--end", "2016-03-31", "--cash", "250000",
                      "--benchmark", "000001.XSHG", "--out", str(out)]) == 0
    text = capsys.readouterr().out
    assert "trading days of {}\n".format(strategy) in text
    assert "orders: 2 (2 filled, 0 rejected), trades: 2\n" in text
    assert "(starting cash 250,000.00)" in text
    assert "benchmark 000001.XSHG: total return" in text
    assert "tables written to {}: orders.csv, trades.csv, daily.csv, plots.csv".format(out) in text
    assert sorted(path.name for path in out.iterdir()) == sorted(demo.OUTPUT_FILES)


def test_the_default_bundle_is_the_generated_one(demo, env, bundle_path, tmp_path, capsys,
                                                 monkeypatch):
    monkeypatch.setattr(demo, "DEFAULT_BUNDLE", pathlib.Path(bundle_path))
    assert demo.main(["--start", "2016-12-01", "--out", str(tmp_path)]) == 0
    assert "back-test from 2016-12-01 to 2016-12-30" in capsys.readouterr().out


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def test_run_takes_its_settings_as_keywords_and_writes_its_tables(demo, env, bundle_path,
                                                                  tmp_path):
    strategy = tmp_path / "mine.py"
    strategy.write_text(textwrap.dedent(TRADES_AND_PLOTS))
    out = tmp_path / "out"
    result = demo.run(bundle_path, D(2016, 3, 1), D(2016, 3, 31), strategy=strategy,
                      cash=250_000, benchmark="000001.XSHG", out=out)
    assert (result.starting_cash, result.benchmark, result.out) == (250_000, "000001.XSHG", out)
    buy, sell = result.trades
    assert result.portfolio_value == pytest.approx(
        250_000 + 1000 * (sell.last_price - buy.last_price), rel=1e-12)

    orders = read_csv(out / "orders.csv")
    assert [(int(row["order_id"]), row["datetime"], row["side"], int(row["quantity"]),
             float(row["avg_price"]), row["status"]) for row in orders] == [
        (order.order_id, str(order.datetime), order.side.name, order.quantity,
         order.avg_price, order.status.name) for order in result.orders]
    trades = read_csv(out / "trades.csv")
    assert [(int(row["order_id"]), row["order_book_id"], float(row["last_price"]),
             int(row["last_quantity"])) for row in trades] == [
        (trade.order_id, "600000.XSHG", trade.last_price, trade.last_quantity)
        for trade in result.trades]

    daily = read_csv(out / "daily.csv")
    days = FeedHub(bundle_path).get_trading_calendar()
    days = [d.date() for d in days if D(2016, 3, 1) <= d.date() <= D(2016, 3, 31)]
    assert [row["date"] for row in daily] == [d.isoformat() for d in days]
    column = lambda name: np.array([float(row[name]) for row in daily])
    # written in full precision: the day's returns compound to the last value
    assert (column("portfolio_return") == result.daily_returns).all()
    assert column("portfolio_value")[-1] == result.portfolio_value
    assert 250_000 * np.prod(1 + column("portfolio_return")) == pytest.approx(
        result.portfolio_value, rel=1e-12)
    closes = column("benchmark_close")
    assert list(closes) == [close_of(bundle_path, "000001.XSHG", d) for d in days]
    assert column("benchmark_return")[1:] == pytest.approx(closes[1:] / closes[:-1] - 1)

    plots = read_csv(out / "plots.csv")
    assert [tuple(row.values()) for row in plots] == [
        ("days", "{} 15:00:00".format(d), str(i + 1)) for i, d in enumerate(days)]

    # a later run into the same folder replaces every table
    quiet = tmp_path / "quiet.py"
    quiet.write_text("def handle_bar(context, bar_dict):\n    pass\n")
    demo.run(bundle_path, D(2016, 3, 1), D(2016, 3, 2), strategy=quiet, out=out)
    assert len(read_csv(out / "daily.csv")) == 2
    assert read_csv(out / "orders.csv") == read_csv(out / "trades.csv") == []
    assert read_csv(out / "plots.csv") == []


def test_an_output_folder_that_cannot_be_made_fails_before_the_run(demo, env, bundle_path,
                                                                   tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(demo.RunRefused, match="cannot write the output to"):
        demo.run(bundle_path, out=blocker / "out")


def test_plots_csv_holds_each_point_as_csv_writes_its_text(demo, tmp_path):
    # each value as the driver's _cell makes it a text (floats of any type,
    # NaN empty, other numbers, members by name), and its date-time as its
    # own text, whether the series share the object or not: an instant of
    # another zone compares equal but is written as it is
    day, other = datetime.datetime(2016, 3, 1, 15), datetime.datetime(2016, 3, 2, 15)
    utc = datetime.datetime(2016, 3, 1, 7, tzinfo=datetime.timezone.utc)
    beijing = utc.astimezone(datetime.timezone(datetime.timedelta(hours=8)))
    quoted = 'name, with "quotes"\nand a line'
    plots = {
        "floats": {day: 0.1, other: math.nan, utc: -0.0},
        "numpy": {day: np.float64(1 / 3), other: np.float32(0.5), beijing: np.float64("inf")},
        "mixed": {day: 2, other: True, utc: None},
        quoted: {datetime.datetime(2016, 3, 1, 15): 1e-300, other: 12345678901234567890.0},
        "members": {day: SIDE.BUY, other: np.int64(7)},
        "none": {},
    }
    result = types.SimpleNamespace(orders=[], trades=[], dates=[], portfolio_values=[],
                                   daily_returns=[], benchmark_closes=[],
                                   benchmark_daily_returns=[], plots=plots)
    demo.write_tables(result, tmp_path)
    with open(tmp_path / "plots.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows == [["series", "datetime", "value"]] + [
        [series, str(dt), text] for series, dt, text in [
            ("floats", day, "0.1"), ("floats", other, ""), ("floats", utc, "-0.0"),
            ("numpy", day, repr(1 / 3)), ("numpy", other, "0.5"), ("numpy", beijing, "inf"),
            ("mixed", day, "2"), ("mixed", other, "True"), ("mixed", utc, ""),
            (quoted, day, "1e-300"), (quoted, other, "1.2345678901234567e+19"),
            ("members", day, "BUY"), ("members", other, "7")]]
    assert rows[6][1] == "2016-03-01 15:00:00+08:00"


def test_order_and_trade_text_forms_show_plain_numbers(run, bundle_path):
    day = D(2016, 3, 1)
    result = run(day, day, 'def handle_bar(context, bar_dict):\n    order("600000.XSHG", 1000)\n')
    (order,), (trade,) = result.orders, result.trades
    price = close_of(bundle_path, "600000.XSHG", day)
    assert "'last_price': {!r},".format(price) in repr(trade)
    assert "'avg_price': {!r},".format(price) in repr(order)
    assert "np." not in repr(order) + repr(trade)


def summary_rows(text):
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("risk figures")) + 1
    rows = [line.rsplit(None, 1) for line in lines[start:] if line.startswith("  ")]
    return {label.strip(): value for label, value in rows}


def test_summary_risk_table_says_daily_or_annual_and_repeats_nothing(demo, run):
    result = run(D(2016, 1, 4), D(2016, 6, 30))
    text = demo.summary(result)
    risk = result.risk
    assert "total return: {:.2%}, annualised over 365 calendar days: {:.2%}\n".format(
        result.total_returns, result.annualized_returns) in text
    assert ("benchmark 000300.XSHG: total return {:.2%}, annualised over 365 calendar days: "
            "{:.2%}\n").format(risk["benchmark_return"], risk["benchmark_annual_return"]) in text
    assert "(annual: over a year of 244 trading days)" in text
    rows = summary_rows(text)
    # the returns are on the lines above, not again in the table
    assert not any("return" in label for label in rows)
    assert all(label.endswith(("(daily)", "(annual)")) for label in rows
               if label not in ("beta", "maximum drawdown", "Calmar ratio (365-day year)"))
    # the values in their columns
    assert len({len(line) for line in text.splitlines() if line.startswith("  ")}) == 1
    # returns and their spreads in percent, like the lines above; ratios plain
    assert rows["alpha (annual)"] == "{:.2%}".format(risk["alpha"])
    assert rows["volatility (daily)"] == "{:.2%}".format(risk["volatility"])
    assert rows["volatility (annual)"] == "{:.2%}".format(risk["annual_volatility"])
    assert rows["tracking error (daily)"] == "{:.2%}".format(risk["tracking_error"])
    assert rows["downside risk vs benchmark (daily)"] == "{:.2%}".format(risk["downside_risk"])
    assert rows["maximum drawdown"] == "{:.2%}".format(risk["max_drawdown"])
    assert rows["Sharpe ratio (annual)"] == "{:.2f}".format(risk["sharpe"])
    assert rows["Calmar ratio (365-day year)"] == "{:.2f}".format(risk["calmar"])
    assert rows["beta"] == "{:.2f}".format(risk["beta"])
    # a figure that one day cannot give is shown as such
    one_day = run(D(2016, 1, 4), D(2016, 1, 4))
    assert summary_rows(demo.summary(one_day))["Sharpe ratio (annual)"] == "n/a"


def test_summary_figures_are_what_their_labels_say(run):
    result = run(D(2016, 1, 4), D(2016, 6, 30))
    risk, days = result.risk, (result.end_date - result.start_date).days + 1
    portfolio, benchmark = result.daily_returns, result.benchmark_daily_returns
    # the returns annualised over a year of 365 calendar days
    assert result.annualized_returns == pytest.approx(
        (1 + result.total_returns) ** (365 / days) - 1, rel=1e-9)
    assert risk["benchmark_annual_return"] == pytest.approx(
        (1 + risk["benchmark_return"]) ** (365 / days) - 1, rel=1e-9)
    # the downside risk is of the return over the benchmark's, not of the
    # portfolio's alone
    shortfall = np.minimum(portfolio - benchmark, 0)
    assert risk["downside_risk"] == pytest.approx(
        np.sqrt((shortfall ** 2).sum() / (len(shortfall) - 1)), rel=1e-9)
    alone = np.minimum(portfolio, 0)
    assert risk["downside_risk"] != pytest.approx(
        np.sqrt((alone ** 2).sum() / (len(alone) - 1)), rel=1e-3)
    # the Calmar ratio takes that annual return
    assert risk["calmar"] == pytest.approx(risk["annual_return"] / risk["max_drawdown"], rel=1e-9)


def test_strategy_log_lines_carry_the_run_time(run, caplog):
    caplog.set_level(logging.INFO, logger="korvat")
    run(D(2016, 1, 4), D(2016, 1, 5), """
        def init(context):
            logger.info("init")

        def handle_bar(context, bar_dict):
            logger.info("bar of {}", context.now.date())
        """)
    records = [r for r in caplog.records if r.name == "korvat.user"]
    assert [(r.getMessage(), r.run_dt) for r in records] == [
        ("init", datetime.datetime(2016, 1, 4)),
        ("bar of 2016-01-04", datetime.datetime(2016, 1, 4, 15)),
        ("bar of 2016-01-05", datetime.datetime(2016, 1, 5, 15))]


def assert_in_order(lines, expected):
    """The expected lines appear among `lines`, in this order."""
    rest = iter(lines)
    for line in expected:
        assert any(candidate == line for candidate in rest), (line, lines)


@pytest.mark.parametrize("source, expected", [
    # an error in a function that handle_bar calls, on the run's second day
    ("def handle_bar(context, bar_dict):\n"
     "    if context.now.day == 5:\n"
     "        helper()\n"
     "\n"
     "def helper():\n"
     "    return 1 / 0\n",
     ["Traceback (most recent call last):",
      '  File "{path}", line 3, in handle_bar', "    helper()",
      '  File "{path}", line 6, in helper', "    return 1 / 0",
      "ZeroDivisionError: division by zero",
      "the strategy failed in handle_bar on 2016-01-05 at 15:00:00 of the run"]),
    # an API function the engine refuses: the strategy's line, not the engine's frames
    ("def init(context):\n    history_bars('000001.XSHE', 5, '1d', 'close')\n",
     ['  File "{path}", line 2, in init', "    history_bars('000001.XSHE', 5, '1d', 'close')",
      "the strategy failed in init on 2016-01-04 at 00:00:00 of the run"]),
    # calls the engine refuses, made on the run's second day through a
    # function of the strategy: the strategy's lines down to the call, the
    # engine's error and the day, not the driver's or the data proxy's frames
    ("def before_trading(context):\n"
     "    if context.now.day == 5:\n"
     "        previous()\n"
     "\n"
     "def previous():\n"
     "    return get_previous_trading_date('2015-01-05')\n",
     ["Traceback (most recent call last):",
      '  File "{path}", line 3, in before_trading', "    previous()",
      '  File "{path}", line 6, in previous',
      "    return get_previous_trading_date('2015-01-05')",
      "korvat.data_proxy.NoTradingDate: no trading date 1 before 2015-01-05 in the trading "
      "calendar",
      "the strategy failed in before_trading on 2016-01-05 at 09:00:00 of the run"]),
    ("def handle_bar(context, bar_dict):\n    current_snapshot('600000.XSHG')\n",
     ['  File "{path}", line 2, in handle_bar', "    current_snapshot('600000.XSHG')",
      "NotImplementedError: " + NO_SNAPSHOT,
      "the strategy failed in handle_bar on 2016-01-04 at 15:00:00 of the run"]),
    ("def handle_bar(context, bar_dict):\n    order('IF1606', 1)\n",
     ['  File "{path}", line 2, in handle_bar', "    order('IF1606', 1)",
      "KeyError: '{}'".format(NO_FUTURES_ACCOUNT),
      "the strategy failed in handle_bar on 2016-01-04 at 15:00:00 of the run"]),
    # a syntax error: the file, the line and the offending text
    ("def init(context):\n    x = = 1\n",
     ['  File "{path}", line 2', "    x = = 1", "        ^", "SyntaxError: invalid syntax",
      "the strategy {path} could not be loaded"]),
    # an error of the strategy's top-level code
    ("import datetime\nSTART = datetime.date(2016, 1, 32)\n",
     ['  File "{path}", line 2, in <module>', "    START = datetime.date(2016, 1, 32)",
      "ValueError: day is out of range for month", "the strategy {path} could not be loaded"]),
])
def test_a_strategy_failure_shows_its_own_frames_and_when(demo, env, bundle_path, tmp_path,
                                                          capsys, source, expected):
    strategy = tmp_path / "mine.py"
    strategy.write_text(source)
    out = tmp_path / "out"
    assert demo.main(["--strategy", str(strategy), "--bundle", bundle_path,
                      "--start", "2016-01-04", "--end", "2016-01-08",
                      "--out", str(out)], prog="scripts/run") == 1
    lines = capsys.readouterr().err.splitlines()
    assert_in_order(lines, [line.format(path=strategy) for line in expected])
    assert lines[-1] == "scripts/run: the run failed: nothing written to {}".format(out)
    # nothing of the driver's or the engine's, and no empty lines
    assert all(line.strip() for line in lines)
    assert not any(word in line for line in lines
                   for word in ("demo.py", "/korvat/", 'File "<'))


@pytest.mark.parametrize("held, call, ordered, warning", [
    # at the target as near as whole lots allow: nothing ordered, nothing said
    (1300, 'order_to("600000.XSHG", 1349)', None, None),
    (1300, 'order_to("600000.XSHG", 1251)', None, None),
    (1300, 'order_to("600000.XSHG", 1300)', None, None),
    (0, 'order_to("600000.XSHG", 50)', None, None),
    # the lots of the change
    (1300, 'order_to("600000.XSHG", 1449)', (SIDE.BUY, 100), None),
    (1300, 'order_to("600000.XSHG", 1150)', (SIDE.SELL, 100), None),
    # an order for less than a lot is warned of, with the quantity asked
    (1300, 'order("600000.XSHG", 49)', None, "for 49 shares is less than one lot"),
    (1300, 'order("600000.XSHG", -50)', None, "for -50 shares is less than one lot"),
    (0, 'order("600000.XSHG", 99)', None, "for 99 shares is less than one lot"),
])
def test_an_order_of_less_than_a_lot(run, caplog, held, call, ordered, warning):
    caplog.set_level(logging.WARNING, logger="korvat")
    result = run(D(2016, 3, 1), D(2016, 3, 2), """
        def handle_bar(context, bar_dict):
            if context.now.day == 1:
                if {held}:
                    order("600000.XSHG", {held})
            else:
                {call}
        """.format(held=held, call=call))
    orders = [(order.side, order.quantity) for order in result.orders]
    assert orders == ([(SIDE.BUY, held)] if held else []) + ([ordered] if ordered else [])
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    if warning is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and warning in warnings[0]


def folder_state(folder):
    """Every entry under `folder` with its bytes, or None when there is no
    folder."""
    if not folder.exists():
        return None
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None
            for p in sorted(folder.rglob("*"))}


def old_tables(folder):
    folder.mkdir(parents=True)
    for name in ("orders.csv", "trades.csv", "daily.csv", "plots.csv"):
        (folder / name).write_text("the earlier run's " + name)
    folder.chmod(0o750)


def test_a_finished_run_replaces_the_tables_all_at_once(demo, env, bundle_path, tmp_path,
                                                        monkeypatch):
    out = tmp_path / "out"
    old_tables(out)
    earlier = folder_state(out)
    seen = []
    write_csv = demo._write_csv

    def watched_write_csv(path, header, rows):
        # while the new tables are written, the folder still holds the old
        seen.append(folder_state(out) == earlier)
        write_csv(path, header, rows)

    monkeypatch.setattr(demo, "_write_csv", watched_write_csv)
    result = demo.run(bundle_path, D(2016, 3, 1), D(2016, 3, 4), out=out)
    assert seen == [True] * 4
    assert result.out == out
    assert len(read_csv(out / "daily.csv")) == result.days == 4
    assert sorted(p.name for p in out.iterdir()) == sorted(demo.OUTPUT_FILES)
    assert out.stat().st_mode & 0o777 == 0o750
    # nothing left beside it
    assert [p.name for p in tmp_path.iterdir()] == ["out"]


def a_process_that_has_ended():
    done = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)
    return int(done.stdout)


@pytest.mark.parametrize("earlier", [True, False], ids=["earlier tables", "first run"])
def test_a_run_removes_what_killed_runs_into_its_folder_left(demo, env, bundle_path, tmp_path,
                                                           earlier):
    out = tmp_path / "out"
    if earlier:
        old_tables(out)
    dead, alive = a_process_that_has_ended(), os.getpid()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "keep.txt").write_text("mine")
    leftovers = {   # name: removed
        ".out.{}-0123abcd.partial".format(dead): True,
        ".out.89abcdef.partial": True,                       # named without a process id
        ".out.{}-fedcba98.old".format(dead): earlier,        # the only copy without the folder
        ".out.{}-0123abcd.partial".format(alive): False,     # a live run's
        ".out.5.0123abcd.partial": False,                    # the folder out.5's
        ".outer.{}-0123abcd.partial".format(dead): False,
        ".out.{}-0123abcd.partial.bak".format(dead): False,
        ".out.{}-0123abcX.partial".format(dead): False,
        "out.{}-0123abcd.partial".format(dead): False,
    }
    for name in leftovers:
        (tmp_path / name).mkdir()
        (tmp_path / name / "orders.csv").write_text("a killed run's")
    # a file and a link of such a name are not the driver's
    (tmp_path / ".out.{}-00000000.partial".format(dead)).write_text("mine")
    (tmp_path / ".out.{}-11111111.partial".format(dead)).symlink_to(elsewhere)
    kept = {name for name, removed in leftovers.items() if not removed} | {
        ".out.{}-00000000.partial".format(dead), ".out.{}-11111111.partial".format(dead)}

    demo.run(bundle_path, D(2016, 3, 1), D(2016, 3, 2), out=out)
    assert {p.name for p in tmp_path.iterdir()} == kept | {"out", "elsewhere"}
    assert (elsewhere / "keep.txt").read_text() == "mine"
    assert sorted(p.name for p in out.iterdir()) == sorted(demo.OUTPUT_FILES)


FAILS_ON_ITS_SECOND_DAY = """
    def handle_bar(context, bar_dict):
        if context.now.day == 2:
            {}
    """


@pytest.mark.parametrize("source, raised, message", [
    (FAILS_ON_ITS_SECOND_DAY.format("1 / 0"), ZeroDivisionError, "division by zero"),
    # Ctrl-C: the run says on which day it was
    (FAILS_ON_ITS_SECOND_DAY.format("raise KeyboardInterrupt"), KeyboardInterrupt,
     "interrupted on 2016-03-02, day 2 of 4 of the run: nothing written to {out}"),
    ("def init(context):\n    raise KeyboardInterrupt\n", KeyboardInterrupt,
     "interrupted before the run's first day, 2016-03-01: nothing written to {out}"),
], ids=["strategy error", "Ctrl-C on a day", "Ctrl-C in init"])
@pytest.mark.parametrize("earlier", [True, False], ids=["earlier tables", "first run"])
def test_a_failed_run_leaves_the_output_folder_as_it_was(demo, env, bundle_path, tmp_path,
                                                         source, raised, message, earlier):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(textwrap.dedent(source))
    # a first run makes no folder, nor the folders above it
    out = tmp_path / "runs" / "out" if not earlier else tmp_path / "out"
    if earlier:
        old_tables(out)
    before = folder_state(tmp_path)
    with pytest.raises(raised, match=re.escape(message.format(out=out))):
        demo.run(bundle_path, D(2016, 3, 1), D(2016, 3, 4), strategy, out=out)
    assert folder_state(tmp_path) == before


def command_line(*args, before=None):
    """The command scripts/run runs once the package is installed: the
    Python code it hands the interpreter, with its arguments; with
    `before`, (code, its arguments), that code runs first."""
    text = (EXAMPLES.parent / "scripts" / "run").read_text()
    code = re.search(r"-c '\n(.*?)\n' \"\$root/examples\"", text, re.S).group(1)
    if before is None:
        return [sys.executable, "-P", "-c", code, str(EXAMPLES), *args]
    return [sys.executable, "-P", "-c", before[0] + code, *before[1], str(EXAMPLES), *args]


# Run before the command line: Ctrl-C (a SIGINT the process sends itself)
# at a given point of its start or of its run, the KeyboardInterrupt going
# on, swallowed where it lands, or an error made of it there (without the
# signal) as the dependencies do that rename it.
INTERRUPTS = """
import os, signal, sys
WHERE, HOW, BUNDLE = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)

def sigint():
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(1000):
        pass

def interrupt(renamed):
    if HOW == "Ctrl-C":
        sigint()
    elif HOW == "swallowed":
        try:
            sigint()
        except KeyboardInterrupt:
            pass
    else:
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt:
            raise renamed

class AtImport:
    def find_spec(self, name, path=None, target=None):
        if name == WHERE:
            sys.meta_path.remove(self)
            interrupt(ImportError("Encountered an error while initializing the extension."))

def at_opening(event, args):
    global opened
    if event == "open" and not opened and str(args[0]).startswith(BUNDLE + "/stocks.bcolz/"):
        opened = True
        interrupt(OSError("Attribute file is not readable"))

opened = False
if WHERE == "opening the bundle":
    sys.addaudithook(at_opening)
elif WHERE == "a read of the run's second day":
    import korvat.data.feed_hub as feed_hub
    history_bars = feed_hub.FeedHub.history_bars

    def interrupted_history_bars(self, instrument, bar_count, frequency, fields, dt, *a, **k):
        if dt.day == 2 and instrument.order_book_id == "000001.XSHE":
            error = OSError("[Errno 4] Interrupted system call")
            error.add_note("while reading " + BUNDLE + "/stocks.bcolz, column close")
            interrupt(error)
        return history_bars(self, instrument, bar_count, frequency, fields, dt, *a, **k)

    feed_hub.FeedHub.history_bars = interrupted_history_bars
else:
    sys.meta_path.insert(0, AtImport())
"""

PASSES_OVER_ERRORS = """
def handle_bar(context, bar_dict):
    for stock in ("000001.XSHE", "600000.XSHG"):
        try:
            history_bars(stock, 5, "1d", "close")
        except Exception:
            continue
"""


@pytest.mark.parametrize("where, how", [
    ("numpy", "Ctrl-C"), ("numpy", "renamed"),
    ("korvat.const", "Ctrl-C"), ("korvat.const", "renamed"),
    ("pandas", "swallowed"),
    ("opening the bundle", "Ctrl-C"), ("opening the bundle", "renamed"),
    ("opening the bundle", "swallowed"),
    ("a read of the run's second day", "swallowed"),
    ("a read of the run's second day", "renamed"),
])
def test_ctrl_c_from_the_first_line_on_is_one_line(bundle_path, tmp_path, where, how):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(PASSES_OVER_ERRORS)
    out = tmp_path / "out"
    old_tables(out)
    before = folder_state(tmp_path)
    done = subprocess.run(
        command_line("--strategy", str(strategy), "--bundle", bundle_path,
                     "--start", "2016-03-01", "--end", "2016-03-04", "--out", str(out),
                     before=(INTERRUPTS, (where, how, bundle_path))),
        capture_output=True, text=True, timeout=300)
    if where.startswith("a read"):
        said = "interrupted on 2016-03-02, day 2 of 4 of the run: nothing written to {}".format(
            out)
    else:
        said = "interrupted before the run started"
    assert (done.returncode, done.stdout, done.stderr) == (
        -signal.SIGINT, "", "scripts/run: {}\n".format(said))
    assert folder_state(tmp_path) == before


WAITS_ON_ITS_THIRD_DAY = """
import time

def handle_bar(context, bar_dict):
    if context.now.day == 3:
        print("on the third day", flush=True)
        time.sleep(60)
"""


def start_until_its_third_day(strategy, bundle_path, out):
    """The command line run in a child, March 1 to 4, 2016, with `strategy`
    (WAITS_ON_ITS_THIRD_DAY): the child, once on the run's third day."""
    child = subprocess.Popen(
        command_line("--strategy", str(strategy), "--bundle", bundle_path,
                     "--start", "2016-03-01", "--end", "2016-03-04", "--out", str(out)),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "on the third day\n"
    except BaseException:
        child.kill()
        child.wait()
        raise
    return child


def test_ctrl_c_names_the_day_of_the_run(bundle_path, tmp_path):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(WAITS_ON_ITS_THIRD_DAY)
    out = tmp_path / "out"
    old_tables(out)
    before = folder_state(tmp_path)
    child = start_until_its_third_day(strategy, bundle_path, out)
    try:
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    # ended by the signal, as an interrupt nothing handles ends Python (a
    # shell shows status 130), with one line and no traceback
    assert child.returncode == -signal.SIGINT
    assert (stdout, stderr) == ("", "scripts/run: interrupted on 2016-03-03, day 3 of 4 of the "
                                    "run: nothing written to {}\n".format(out))
    assert folder_state(tmp_path) == before


def test_the_folder_a_killed_run_left_goes_with_the_next_run(bundle_path, tmp_path):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(WAITS_ON_ITS_THIRD_DAY)
    out = tmp_path / "out"
    old_tables(out)
    earlier = folder_state(out)
    child = start_until_its_third_day(strategy, bundle_path, out)
    child.kill()
    child.communicate()
    (left,) = [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]
    assert left.startswith(".out.{}-".format(child.pid)) and left.endswith(".partial")
    assert folder_state(out) == earlier
    done = subprocess.run(command_line("--bundle", bundle_path, "--start", "2016-03-01",
                                       "--end", "2016-03-02", "--out", str(out)),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "strategy.py"]
    assert len(read_csv(out / "daily.csv")) == 2


RUNS_IN_ONE_PROCESS = """
import datetime, gc, sys, weakref
sys.path.insert(0, sys.argv[1])
import demo
from korvat.environment import Environment

bundle, folder = sys.argv[2], sys.argv[3]
kept = []
open_bundle = demo.open_bundle

def watched_open_bundle(path, env):
    proxy = open_bundle(path, env)
    kept.extend(weakref.ref(o) for o in (env, env.event_bus, proxy, proxy.data_source))
    return proxy

demo.open_bundle = watched_open_bundle
outer = Environment()
for name, raised in (("finishes", None), ("fails", ZeroDivisionError),
                     ("is interrupted", KeyboardInterrupt), ("finishes", None)):
    try:
        demo.run(bundle, datetime.date(2016, 3, 1), datetime.date(2016, 3, 4),
                 "{}/{}.py".format(folder, name), out=folder + "/out")
    except BaseException as exc:
        if raised is None or not isinstance(exc, raised):
            raise
gc.collect()
print(len(kept), sum(ref() is not None for ref in kept), Environment.get_instance() is outer)
"""


def test_a_run_keeps_nothing_once_it_has_ended(bundle_path, tmp_path):
    # each of the runs reads its bars, history and suspension days
    work = """
        def handle_bar(context, bar_dict):
            bar = bar_dict["600000.XSHG"]
            bar.isnan or bar.suspended
            history_bars("600000.XSHG", 5, "1d", "close")
            order_to("600000.XSHG", 1000 * context.now.day)
            if context.now.day == 3:
                {}
        """
    for name, end in (("finishes", "pass"), ("fails", "1 / 0"),
                      ("is interrupted", "raise KeyboardInterrupt")):
        (tmp_path / (name + ".py")).write_text(textwrap.dedent(work.format(end)))
    done = subprocess.run([sys.executable, "-c", RUNS_IN_ONE_PROCESS, str(EXAMPLES), bundle_path,
                           str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    # of the 4 runs' environments, buses, data proxies and data sources, none
    # is alive, and the environment current before the runs is again
    assert done.stdout == "16 0 True\n"
