"""The back-test that scripts/run starts (examples/demo.py), run on the small
bundle: it trades and gives finite figures, its accounts follow the trades,
dividends and bonus shares, its broker refuses what it cannot fill, and a
faulty strategy is reported as the strategy's error."""
import datetime
import importlib
import math
import pathlib
import sys
import textwrap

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


def test_command_line_prints_the_summary(demo, env, bundle_path, capsys):
    calendar = FeedHub(bundle_path).get_trading_calendar()
    days = ((calendar >= "2016-01-04") & (calendar <= "2016-06-30")).sum()
    assert demo.main([bundle_path, "--start", "2016-01-04", "--end", "2016-06-30"]) == 0
    out = capsys.readouterr().out
    assert "back-test from 2016-01-04 to 2016-06-30: {} trading days".format(days) in out
    assert "final portfolio value" in out and "sharpe" in out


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
    assert demo.main([bundle_path, "--start", "2016-01-04", "--end", "2016-01-08"]) == 1
    err = capsys.readouterr().err
    assert "the strategy failed" in err and str(strategy) in err and "ZeroDivisionError" in err


@pytest.mark.parametrize("bundle, start, end, message", [
    (None, D(2016, 2, 1), D(2016, 1, 1), "start date 2016-02-01 is after end date 2016-01-01"),
    (None, D(2018, 1, 1), D(2018, 2, 1), "no trading day from 2018-01-01 to 2018-02-01"),
    ("missing", None, None, "not exist"),
])
def test_bad_runs_are_refused_clearly(demo, env, bundle_path, tmp_path, bundle, start, end,
                                      message):
    path = bundle_path if bundle is None else tmp_path / bundle
    with pytest.raises(Exception, match=message):
        demo.run(path, start, end)


@pytest.mark.parametrize("args, message", [
    (["{missing}"], "no data bundle at"),
    (["{bundle}", "--start", "2019-01-01"], "start date 2019-01-01 is after end date 2016-12-30"),
    (["{bundle}", "--end", "2016-02-30"], "'2016-02-30' is not a date of the form YYYY-MM-DD"),
])
def test_command_line_refuses_bad_arguments(demo, env, bundle_path, tmp_path, capsys, args,
                                            message):
    argv = [a.format(bundle=bundle_path, missing=tmp_path / "missing") for a in args]
    with pytest.raises(SystemExit) as caught:
        demo.main(argv)
    assert caught.value.code == 2
    assert message in capsys.readouterr().err
