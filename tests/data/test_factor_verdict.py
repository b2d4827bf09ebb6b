"""The ex-rights factor of each bar, and whether a window needs scaling at all,
as adjust_bars (its C++ path and its path through numpy) and the data source
(FeedHub.history_bars, with the factor rows read in place or asked of the
instance) answer them, against the same steps written with numpy over the
test bundle's rows read back with bcolz.

The expected answer scales every window: a window that needs no scaling has
the base factor at every bar, so numpy's answer is its bars as they are."""
import datetime as dt
import os

import bcolz
import numpy as np
import pytest

from korvat.data.adjust import adjust_bars
from korvat.data.feed_hub import FeedHub

PRICES = ("open", "close", "high", "low", "limit_up", "limit_down")

# 000001.XSHE's factor steps in the test bundle: 1.2144... from 2015-04-13,
# 1.4748... from 2016-06-16.
BEFORE, INSIDE, AFTER = dt.date(2015, 3, 2), dt.date(2016, 6, 1), dt.date(2016, 7, 15)

# (order_book_id, bars, last day, adjust_type, origin): the window is the
# last `bars` trading bars up to `last day`.
CASES = [
    # origin before the steps
    ("000001.XSHE", 10, dt.date(2015, 3, 31), "pre", BEFORE),    # every bar has the base factor
    ("000001.XSHE", 20, dt.date(2015, 4, 30), "pre", BEFORE),    # first bar base, last not
    # origin inside the steps
    ("000001.XSHE", 20, dt.date(2016, 6, 30), "pre", INSIDE),    # first bar base, later bars not
    ("000001.XSHE", 20, dt.date(2016, 5, 31), "pre", INSIDE),    # every bar base
    ("000001.XSHE", 20, dt.date(2016, 7, 29), "pre", INSIDE),    # no bar base
    ("000001.XSHE", 300, dt.date(2016, 6, 15), "pre", INSIDE),   # first bar not base, last base
    ("000001.XSHE", 1, dt.date(2016, 6, 16), "pre", INSIDE),     # one bar, on the step day
    ("000001.XSHE", 20, dt.date(2016, 6, 30), "pre", dt.date(2016, 6, 16)),   # origin on a step day
    # origin after the steps
    ("000001.XSHE", 20, dt.date(2016, 6, 30), "pre", AFTER),     # first bar not base, last base
    ("000001.XSHE", 20, dt.date(2016, 7, 29), "pre", AFTER),     # every bar base
    ("000001.XSHE", 400, dt.date(2016, 7, 29), "pre", AFTER),    # across both steps
    # relative to 1
    ("000001.XSHE", 10, dt.date(2015, 3, 31), "post", None),     # before the first step
    ("000001.XSHE", 20, dt.date(2015, 4, 30), "post", None),     # first bar base, last not
    ("000001.XSHE", 20, dt.date(2016, 6, 30), "post", None),     # no bar base
    ("600000.XSHG", 20, dt.date(2016, 6, 30), "pre", INSIDE),    # first bar base, last not
    ("600000.XSHG", 20, dt.date(2016, 6, 30), "pre", AFTER),     # first bar not base, last base
    # no factors: an empty range of the factor table, no range at all
    ("159915.XSHE", 20, dt.date(2016, 6, 30), "pre", INSIDE),
    ("159915.XSHE", 20, dt.date(2016, 6, 30), "post", None),
    ("600401.XSHG", 20, dt.date(2016, 6, 30), "pre", INSIDE),
    ("600401.XSHG", 20, dt.date(2016, 6, 30), "post", None),
]


@pytest.fixture(scope="module")
def hubs(bundle_path):
    """A data source reading the factor rows in place, and one whose factor
    rows are asked of the instance (the verdict over the rows it answers)."""
    own = FeedHub(bundle_path)
    asked = FeedHub(bundle_path)
    asked.get_ex_cum_factor = lambda oid: FeedHub.get_ex_cum_factor(asked, oid)
    return own, asked


# every test starts and ends with no memoised reads (tests/conftest.py)
pytestmark = pytest.mark.usefixtures("fresh_memo")


def factor_rows(bundle_path, order_book_id):
    """The instrument's ex-cum factor rows read back with bcolz, or None."""
    t = bcolz.open(os.path.join(bundle_path, "ex_cum_factor.bcolz"), "r")
    line_map = t.attrs["line_map"]
    if order_book_id not in line_map:
        return None
    s, e = line_map[order_book_id]
    rows = np.empty(e - s, dtype=[("start_date", "<u8"), ("ex_cum_factor", "<f8")])
    rows["start_date"] = t.cols["start_date"][s:e]
    rows["ex_cum_factor"] = t.cols["ex_cum_factor"][s:e]
    return rows


def numpy_answer(bars, rows, adjust_type, origin):
    """Every bar scaled by its factor over the base, with numpy."""
    def in_force(times):
        times = np.asarray(times, dtype=np.uint64)
        if rows is None or len(rows) == 0:
            return np.ones(len(times))
        at = np.searchsorted(rows["start_date"], times, side="right") - 1
        return np.where(at < 0, 1.0, rows["ex_cum_factor"][np.maximum(at, 0)])

    base = in_force([int(origin.strftime("%Y%m%d")) * 1000000])[0] if adjust_type == "pre" else 1.0
    by = in_force(bars["datetime"]) / base
    out = bars.copy()
    for name in PRICES:
        out[name] = bars[name] * by
    out["volume"] = bars["volume"] / by
    return out


def assert_same_bars(got, want):
    assert got.dtype == want.dtype and got.shape == want.shape
    for name in want.dtype.names:
        np.testing.assert_allclose(got[name], want[name], rtol=1e-12, err_msg=name)


@pytest.mark.parametrize("order_book_id, count, last, adjust_type, origin", CASES)
def test_each_path_scales_the_window_as_numpy_does(bundle_path, hubs, order_book_id, count, last,
                                                   adjust_type, origin):
    own, asked = hubs
    ins = own.get_all_instruments()
    ins = next(i for i in ins if i.order_book_id == order_book_id)
    when = dt.datetime.combine(last, dt.time())
    orig = None if origin is None else dt.datetime.combine(origin, dt.time())
    bars = np.array(own.history_bars(ins, count, "1d", None, when, adjust_type="none"))
    assert len(bars) > 0
    rows = factor_rows(bundle_path, order_book_id)
    want = numpy_answer(bars, rows, adjust_type, orig)

    answers = {
        "adjust_bars": adjust_bars(bars, rows, None, adjust_type, orig),
        "data source, rows in place": own.history_bars(ins, count, "1d", None, when,
                                                       adjust_type=adjust_type, adjust_orig=orig),
        "data source, rows of the instance": asked.history_bars(
            ins, count, "1d", None, when, adjust_type=adjust_type, adjust_orig=orig),
    }
    if rows is not None:
        # Start dates as floats take adjust_bars' path through numpy.
        floats = rows.astype([("start_date", "<f8"), ("ex_cum_factor", "<f8")])
        answers["adjust_bars through numpy"] = adjust_bars(bars, floats, None, adjust_type, orig)
    for path, got in answers.items():
        try:
            assert_same_bars(got, want)
        except AssertionError as e:
            raise AssertionError(path) from e


def test_a_window_that_starts_with_the_base_factor_is_still_scaled(hubs):
    """000001.XSHE up to 2016-06-30 relative to 2016-06-01: its first bar has
    the base factor, its last bars the next one."""
    own, _ = hubs
    ins = next(i for i in own.get_all_instruments() if i.order_book_id == "000001.XSHE")
    closes = own.history_bars(ins, 20, "1d", "close", dt.datetime(2016, 6, 30),
                              adjust_orig=dt.datetime(2016, 6, 1))
    assert np.round(closes[-3:], 2).tolist() == [13.03, 13.13, 12.76]
