"""Ex-rights adjustment against the same steps written with numpy, bit for
bit."""
import bisect
import datetime as dt

import numpy as np
import pandas as pd
import pytest

from korvat.data import adjust
from korvat.data.adjust import FIELDS_REQUIRE_ADJUSTMENT, PRICE_FIELDS, _factor_for_date, adjust_bars
from korvat.utils.datetime_func import convert_date_to_int

PRICES = {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value", "unit_net_value"}
FACTOR_ROW = np.dtype([("start_date", "<u8"), ("ex_cum_factor", "<f8")])
BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                ("low", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8"), ("volume", "<f8"),
                ("total_turnover", "<f8"), ("settlement", "<f8")])


def reference(bars, ex_factors, fields, adjust_type, adjust_orig):
    """The adjustment step by step with numpy and bisect."""
    def unchanged():
        return bars if fields is None else bars[fields]

    if ex_factors is None or len(bars) == 0 or len(ex_factors) == 0:
        return unchanged()
    dates, factors = ex_factors["start_date"], ex_factors["ex_cum_factor"]

    def factor_for(d):
        if d < dates[0]:
            return 1
        if d > dates[-1]:
            return factors[-1]
        return factors[bisect.bisect_right(dates, d) - 1]

    base = factor_for(np.uint64(convert_date_to_int(adjust_orig))) if adjust_type == "pre" else 1.0
    if factor_for(bars["datetime"][0]) == base and factor_for(bars["datetime"][-1]) == base:
        return unchanged()
    idx = np.searchsorted(dates, bars["datetime"], side="right") - 1
    f = np.take(factors, idx)
    f[idx == -1] = 1
    f /= base
    if isinstance(fields, str):
        if fields in PRICES:
            return bars[fields] * f
        if fields == "volume":
            return bars[fields] * (1 / f)
        return bars[fields]
    out = (bars if fields is None else bars[fields]).copy()
    for name in out.dtype.names:
        if name in PRICES:
            out[name] *= f
        elif name == "volume":
            out[name] *= 1 / f
    return out


def same(a, b):
    """Same type, layout and bits in every field (padding aside)."""
    assert type(a) is type(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    for name in a.dtype.names or [None]:
        x, y = (a, b) if name is None else (a[name], b[name])
        assert np.ascontiguousarray(x).tobytes() == np.ascontiguousarray(y).tobytes(), name


def day(d):
    return int(d.strftime("%Y%m%d")) * 1000000


def random_bars(rng, n, start=dt.date(2010, 1, 4)):
    days = pd.bdate_range(start, periods=n)
    bars = np.empty(n, dtype=BAR)
    bars["datetime"] = [day(d) for d in days]
    for name in BAR.names[1:]:
        bars[name] = np.round(rng.uniform(1, 100, n), rng.integers(2, 5))
    bars["volume"] = rng.integers(0, 10**9, n)
    return bars


def random_factors(rng, bars, k):
    """k factor rows: one before the bars, the others on and between them,
    and now and then one after."""
    times = bars["datetime"]
    inside = np.sort(rng.choice(times[1:], size=k - 1, replace=False))
    starts = np.concatenate([[np.uint64(20000104000000)], inside])
    if rng.random() < 0.3:
        starts[-1] = times[-1] + np.uint64(10**8)
    rows = np.empty(k, dtype=FACTOR_ROW)
    rows["start_date"] = starts
    rows["ex_cum_factor"] = np.cumprod(rng.uniform(1.0, 1.6, k))
    return rows


ORIGINS = [dt.date(1999, 1, 1), dt.date(2011, 6, 15), dt.datetime(2012, 3, 1, 14, 30),
           pd.Timestamp("2030-01-01")]
FIELDS = [None, "close", "volume", "limit_down", "total_turnover", "datetime",
          ["close", "datetime"], ["volume", "open", "settlement"], ["datetime"]]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("fields", FIELDS, ids=str)
def test_adjustment_matches_numpy_bit_for_bit(seed, fields):
    rng = np.random.default_rng(seed)
    bars = random_bars(rng, 2500 if seed == 0 else int(rng.integers(1, 900)))
    rows = random_factors(rng, bars, int(rng.integers(1, 25)))
    for window in (bars, bars[len(bars) // 3:], bars[: max(1, len(bars) // 2)], bars[::-1][:0]):
        for adjust_type in ("pre", "post", "none"):
            for origin in ORIGINS:
                got = adjust_bars(window, rows, fields, adjust_type, origin)
                same(got, reference(window, rows, fields, adjust_type, origin))


def part_example(fields, adjust_type, origin):
    d1, d2 = day(dt.date(2020, 1, 2)), day(dt.date(2020, 6, 1))
    rows = np.array([(d1, 1.0), (d2, 2.0)], dtype=FACTOR_ROW)
    bars = np.zeros(2, dtype=BAR)
    bars["datetime"] = [day(dt.date(2020, 5, 29)), d2]
    bars["close"] = [20.0, 10.0]
    bars["volume"] = [100.0, 200.0]
    return adjust_bars(bars, rows, fields, adjust_type, origin)


@pytest.mark.parametrize("adjust_type, origin, closes, volumes", [
    ("pre", dt.date(2020, 7, 1), [10.0, 10.0], [200.0, 200.0]),
    ("pre", dt.date(2020, 6, 1), [10.0, 10.0], [200.0, 200.0]),
    ("pre", dt.date(2020, 3, 1), [20.0, 20.0], [100.0, 100.0]),    # base 1.0: as "post"
    ("pre", dt.date(2019, 3, 1), [20.0, 20.0], [100.0, 100.0]),    # before D1: base 1
    ("post", None, [20.0, 20.0], [100.0, 100.0]),
    ("anything", None, [20.0, 20.0], [100.0, 100.0]),
])
def test_prices_move_with_the_factor_and_volume_against_it(adjust_type, origin, closes, volumes):
    bars = part_example(None, adjust_type, origin)
    assert bars["close"].tolist() == closes and bars["volume"].tolist() == volumes
    assert part_example("close", adjust_type, origin).tolist() == closes
    assert part_example("volume", adjust_type, origin).tolist() == volumes


def test_bars_before_the_first_factor_keep_their_prices():
    rows = np.array([(day(dt.date(2020, 1, 6)), 2.0)], dtype=FACTOR_ROW)
    bars = np.zeros(3, dtype=BAR)
    bars["datetime"] = [day(dt.date(2020, 1, 2)), day(dt.date(2020, 1, 3)), day(dt.date(2020, 1, 6))]
    bars["close"] = 10.0
    assert adjust_bars(bars, rows, "close", "post", None).tolist() == [10.0, 10.0, 20.0]


@pytest.mark.parametrize("path", ["own", "numpy"])
def test_a_first_start_of_0_is_in_force_from_the_first_bar(path):
    # a start of 0 lies before every bar: its factor, not 1, up to the next
    rows = np.array([(0, 2.0), (day(dt.date(2020, 1, 6)), 3.0)], dtype=FACTOR_ROW)
    bars = np.zeros(3, dtype=BAR)
    bars["datetime"] = [day(dt.date(2020, 1, 2)), day(dt.date(2020, 1, 3)), day(dt.date(2020, 1, 6))]
    bars["close"] = 10.0
    if path == "numpy":
        bars = bars.view(np.recarray)
    assert adjust_bars(bars, rows, "close", "post", None).tolist() == [20.0, 20.0, 30.0]
    assert adjust_bars(bars, rows, "close", "pre", dt.date(2020, 1, 3)).tolist() == [10.0, 10.0, 15.0]
    assert adjust_bars(bars[:2], rows, "close", "pre", dt.date(2019, 1, 1)).tolist() == [10.0, 10.0]
    early = np.uint64(day(dt.date(1999, 1, 1)))
    assert _factor_for_date(rows["start_date"], rows["ex_cum_factor"], early) == 2.0


def example_window():
    rows = np.array([(day(dt.date(2020, 1, 2)), 1.5), (day(dt.date(2020, 6, 1)), 3.0)], dtype=FACTOR_ROW)
    bars = np.zeros(3, dtype=BAR)
    bars["datetime"] = [day(dt.date(2020, 3, 2)), day(dt.date(2020, 3, 3)), day(dt.date(2020, 3, 4))]
    bars["close"] = [1.0, 2.0, 3.0]
    return bars, rows


@pytest.mark.parametrize("ex_factors, bars_len, fields, adjust_type, origin", [
    (None, 3, None, "pre", None),
    ("rows", 0, None, "pre", None),
    ("empty", 3, None, "pre", None),                     # no rows: no factors
    ("rows", 3, None, "pre", dt.date(2020, 4, 1)),       # window and origin in one period
    ("rows", 3, ["close"], "pre", dt.date(2020, 4, 1)),
    ("rows", 3, "close", "pre", dt.date(2020, 4, 1)),
    ("rows", 3, "settlement", "post", None),             # a field the adjustment never touches
])
def test_unchanged_answers_are_read_only_views(ex_factors, bars_len, fields, adjust_type, origin):
    bars, rows = example_window()
    bars = bars[:bars_len]
    factors = {"rows": rows, "empty": rows[:0], None: None}[ex_factors]
    got = adjust_bars(bars, factors, fields, adjust_type, origin)
    same(got, bars if fields is None else bars[fields])
    assert not got.flags.writeable
    assert np.shares_memory(got, bars) or len(bars) == 0
    assert bars.flags.writeable       # the caller's own array is left as it was


def test_a_read_only_window_comes_back_itself():
    bars, rows = example_window()
    bars.flags.writeable = False
    assert adjust_bars(bars, rows, None, "pre", dt.date(2020, 4, 1)) is bars
    assert adjust_bars(bars, None, None, "pre", None) is bars


@pytest.mark.parametrize("fields", [None, "close", "volume", ["close", "datetime"]], ids=str)
def test_adjusted_answers_are_read_only_and_leave_the_bars_alone(fields):
    bars, rows = example_window()
    before = bars.copy()
    got = adjust_bars(bars, rows, fields, "post", None)
    assert not got.flags.writeable and not np.shares_memory(got, bars)
    with pytest.raises(ValueError, match="read-only"):
        got[0] = got[1]
    assert bars.tobytes() == before.tobytes()


SPECIAL = np.array([np.nan, np.inf, -np.inf, -0.0, 5e-324, 1.7976931348623157e308, 1.25, -3.5])


@pytest.mark.parametrize("layout", [
    [("datetime", "<u8"), ("close", "<f8")],
    [("close", "<f8"), ("datetime", "<u8"), ("volume", "<f8")],
    [("datetime", "<u8"), ("open", "<f8"), ("raw", "<u8"), ("volume", "<f8"), ("low", "<f8")],
    [("datetime", "<u8")] + [(f"x{i}", "<f8") for i in range(6)] + [("high", "<f8"), ("volume", "<f8")],
    [("datetime", "<i8"), ("close", "<f8"), ("flag", "<i4"), ("volume", "<f8")],   # not all on 8 bytes
    [("datetime", "<u4"), ("close", "<f8"), ("volume", "<f4")],
    {"names": ["datetime", "close", "volume"], "formats": ["<u8", "<f8", "<f8"],
     "offsets": [0, 12, 24], "itemsize": 40},                                     # packed, unaligned
], ids=["two", "three", "five", "nine", "int32-field", "narrow", "packed"])
def test_record_layouts_and_stored_bits_are_kept(layout):
    """Fields that are not scaled keep their stored bits (even bit patterns
    that are no number), scaled ones get numpy's products of any value."""
    dtype = np.dtype(layout)
    rng = np.random.default_rng(len(dtype.names))
    n = 301
    bars = np.zeros(n, dtype=dtype)
    raw = bars.view(np.uint8).reshape(n, -1)
    raw[:] = rng.integers(0, 256, raw.shape, dtype=np.uint8)     # any bits, NaN patterns included
    bars["datetime"] = np.arange(n) * 100 + 20200101
    with np.errstate(all="ignore"):
        for name in dtype.names:
            if dtype[name].kind == "f" and name != "x0":
                bars[name][::7] = SPECIAL[rng.integers(0, len(SPECIAL), len(bars[name][::7]))]
    rows = np.array([(20200101 + 50 * 100, 1.75), (20200101 + 200 * 100, 0.3)], dtype=FACTOR_ROW)
    for fields in (None, list(dtype.names[1:]), dtype.names[-1]):
        with np.errstate(all="ignore"):
            same(adjust_bars(bars, rows, fields, "post", None), reference(bars, rows, fields, "post", None))


def test_the_base_is_compared_exactly():
    d = day(dt.date(2020, 1, 2))
    rows = np.array([(d, 1.0), (d + 10**8, np.nextafter(1.0, 2.0))], dtype=FACTOR_ROW)
    bars = np.zeros(2, dtype=BAR)
    bars["datetime"] = [d, d + 10**8]
    bars["close"] = 1.0
    got = adjust_bars(bars, rows, None, "post", None)
    assert got["close"].tolist() == [1.0, np.nextafter(1.0, 2.0)]


def test_other_arrays_go_through_numpy():
    rng = np.random.default_rng(3)
    bars = random_bars(rng, 60)
    rows = random_factors(rng, bars, 5)
    cases = [
        (bars.view(np.recarray), rows),
        (bars, rows.astype([("start_date", "<i8"), ("ex_cum_factor", "<f4")])),
        (bars, rows.astype([("start_date", "<f8"), ("ex_cum_factor", "<f8")])),
        (bars.astype([(n, ">f8" if n != "datetime" else "<u8") for n in BAR.names]), rows),
        (bars.astype([(n, "<f4" if n != "datetime" else "<i8") for n in BAR.names]), rows),
    ]
    for window, factors in cases:
        for fields in (None, "close", "volume", ["volume", "low"]):
            got = adjust_bars(window, factors, fields, "pre", dt.date(2010, 3, 1))
            expected = reference(window, factors, fields, "pre", dt.date(2010, 3, 1))
            same(got, expected)


def test_integer_prices_fail_as_numpy_fails_in_place():
    bars, rows = example_window()
    ints = bars.astype([(n, "<u8" if n == "datetime" else "<i8") for n in BAR.names])
    with pytest.raises(TypeError):
        reference(ints, rows, None, "post", None)
    with pytest.raises(TypeError):
        adjust_bars(ints, rows, None, "post", None)
    # one column alone becomes a new float array
    same(adjust_bars(ints, rows, "close", "post", None), reference(ints, rows, "close", "post", None))


@pytest.mark.parametrize("bars_fields, ex_factors, fields, error", [
    (None, "rows", "nope", (ValueError, KeyError)),
    (None, "rows", ["close", "nope"], (ValueError, KeyError)),
    (None, "no_start", None, (ValueError, KeyError)),
    (["close"], "rows", None, (ValueError, KeyError)),       # bars without datetime
])
def test_missing_fields_are_numpys_errors(bars_fields, ex_factors, fields, error):
    bars, rows = example_window()
    if bars_fields:
        bars = bars[bars_fields]
    factors = rows if ex_factors == "rows" else rows[["ex_cum_factor"]]
    with pytest.raises(error):
        adjust_bars(bars, factors, fields, "post", None)


def test_pre_needs_an_origin_the_host_can_convert():
    bars, rows = example_window()
    for origin in (None, "not a date", object()):
        with pytest.raises((TypeError, ValueError)):
            adjust_bars(bars, rows, None, "pre", origin)
    # without factors the origin is never read
    assert adjust_bars(bars, None, None, "pre", None).tobytes() == bars.tobytes()


def test_arguments_by_keyword_and_all_required():
    bars, rows = example_window()
    got = adjust_bars(bars=bars, ex_factors=rows, fields="close", adjust_type="post", adjust_orig=None)
    assert got.tolist() == [1.5, 3.0, 4.5]
    with pytest.raises(TypeError):
        adjust_bars(bars, rows, "close", "post")


DATES = np.array([20200102, 20200601, 20201201], dtype=np.uint64) * 1000000
FACTORS = np.array([1.5, 2.0, 4.0])


@pytest.mark.parametrize("d, expected", [
    (20190101000000, 1),
    (20200102000000, 1.5),
    (20200301000000, 1.5),
    (20200601000000, 2.0),
    (20201130000000, 2.0),
    (20201201000000, 4.0),
    (20301201000000, 4.0),
])
def test_factor_for_date(d, expected):
    got = _factor_for_date(DATES, FACTORS, np.uint64(d))
    assert got == expected and type(got) is (int if expected == 1 else np.float64)
    assert _factor_for_date(DATES.tolist(), FACTORS.tolist(), d) == expected


def test_the_field_sets():
    assert PRICE_FIELDS == PRICES
    assert FIELDS_REQUIRE_ADJUSTMENT == PRICES | {"volume"}
    assert adjust.convert_date_to_int is convert_date_to_int
