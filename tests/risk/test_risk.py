"""Risk figures against an independent numpy computation of the same formulas."""
import math
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from korvat.utils import risk
from korvat.utils.risk import Risk

FIGURES = ["return", "annual_return", "benchmark_return", "benchmark_annual_return",
           "alpha", "beta", "sharpe", "max_drawdown", "volatility", "annual_volatility",
           "information_ratio", "downside_risk", "sortino", "tracking_error", "calmar"]
FACTORS = {"daily": 244, "weekly": 52, "monthly": 12}


def reference(P, B, rf, days, period="daily"):
    """Every figure written out with numpy, straight from the formulas."""
    f = FACTORS[period]
    d = rf / f
    n = len(P)
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out["return"] = np.expm1(np.log1p(P).sum())
        out["annual_return"] = (1 + out["return"]) ** (365 / days) - 1
        out["benchmark_return"] = np.expm1(np.log1p(B).sum())
        out["benchmark_annual_return"] = (1 + out["benchmark_return"]) ** (365 / days) - 1
        if n < 2:
            out["beta"] = out["alpha"] = np.nan
        else:
            C = np.cov(np.vstack([P, B]), ddof=1)
            out["beta"] = C[0][1] / C[1][1]
            out["alpha"] = np.mean((P - d) - out["beta"] * (B - d)) * f
        avg = np.mean(P - d)
        out["avg_excess_return"] = avg
        if n < 2:
            out["volatility"] = out["annual_volatility"] = 0.0
            out["benchmark_volatility"] = out["benchmark_annual_volatility"] = 0.0
            out["tracking_error"] = out["annual_tracking_error"] = 0.0
            out["downside_risk"] = out["annual_downside_risk"] = 0.0
            out["information_ratio"] = np.nan
        else:
            out["volatility"] = P.std(ddof=1)
            out["annual_volatility"] = out["volatility"] * f ** 0.5
            out["benchmark_volatility"] = B.std(ddof=1)
            out["benchmark_annual_volatility"] = out["benchmark_volatility"] * f ** 0.5
            A = P - B
            te = A.std(ddof=1)
            out["tracking_error"] = te
            out["annual_tracking_error"] = te * f ** 0.5
            out["information_ratio"] = np.nan if te == 0 else np.sqrt(f) * np.mean(A) / te
            D = P - B
            D[D > 0] = 0.0
            out["downside_risk"] = (np.sum(np.square(D)) / (len(D) - 1)) ** 0.5
            out["annual_downside_risk"] = out["downside_risk"] * f ** 0.5
        if n < 1:
            out["max_drawdown"] = np.nan
        else:
            W = np.exp(np.log1p(P).cumsum())
            M = np.maximum.accumulate(W)
            out["max_drawdown"] = abs(((W - M) / M).min())
        if out["volatility"] == 0:
            out["sharpe"] = np.nan
        else:
            S = np.sqrt((1.0 / (n - 1)) * np.sum((P - d - avg) ** 2))
            out["sharpe"] = np.sqrt(f) * avg / S
        if out["downside_risk"] == 0:
            out["sortino"] = np.nan
        else:
            out["sortino"] = f * avg / out["annual_downside_risk"]
        m = out["max_drawdown"]
        if m > 0:
            q = out["annual_return"] / m
            out["calmar"] = np.nan if np.isinf(q) else q
        else:
            out["calmar"] = np.nan
    return out


def assert_figure(name, got, want):
    got, want = float(got), float(want)
    if math.isnan(want):
        assert math.isnan(got), (name, got, want)
    elif math.isinf(want):
        assert got == want, (name, got, want)
    else:
        assert got == pytest.approx(want, rel=1e-12, abs=1e-300), (name, got, want)


def check_all(P, B, rf=0.03, days=365, period="daily", series=None):
    want = reference(np.asarray(P, dtype=float), np.asarray(B, dtype=float), rf, days, period)
    Ps, Bs = (P, B) if series is None else series
    r = Risk(Ps, Bs, rf, days, period)
    extra = {name: getattr(r, name) for name in
             ("avg_excess_return", "benchmark_volatility", "benchmark_annual_volatility",
              "annual_tracking_error", "annual_downside_risk")}
    got = r.all()
    assert list(got) == FIGURES
    for name in FIGURES:
        assert_figure(name, got[name], want[name])
    for name, value in extra.items():
        assert_figure(name, value, want[name])
    return got


def random_series(seed, n, drift=0.0005, scale=0.02):
    rng = np.random.default_rng(seed)
    return rng.normal(drift, scale, n), rng.normal(drift / 2, scale * 0.8, n)


@pytest.mark.parametrize("period", ["daily", "weekly", "monthly"])
@pytest.mark.parametrize("n", [2, 3, 9, 130, 252, 1000, 2520, 20000])
def test_random_series_match_numpy(n, period):
    for seed in range(3):
        P, B = random_series(seed * 1000 + n, n)
        check_all(P, B, rf=0.035, days=n * 365 // FACTORS[period] + 1, period=period)


@pytest.mark.parametrize("period", ["daily", "weekly", "monthly"])
def test_large_moves_and_zero_drift(period):
    rng = np.random.default_rng(7)
    P = rng.normal(0.0, 0.15, 500)          # many points beyond +-25 %
    B = rng.normal(0.0, 0.01, 500)
    check_all(P, B, rf=0.0, days=700, period=period)


@pytest.mark.parametrize("seed", range(4))
def test_long_series_with_scattered_large_moves(seed):
    # a few points the fast logarithm does not serve (large moves, zeros,
    # subnormals), anywhere in a long series, next to ordinary ones
    rng = np.random.default_rng(seed)
    for n in (300, 1000, 2600):
        P, B = random_series(seed * 10 + n, n)
        picks = rng.integers(0, n, 5)
        P[picks] = [0.4, -0.3, 0.0, 1e-310, -0.9]
        check_all(P, B, rf=0.03, days=n + 1)


DEGENERATE = {
    "empty": ([], []),
    "one point": ([0.05], [0.01]),
    "one point of -1": ([-1.0], [0.02]),
    "all zero": ([0.0] * 10, [0.0] * 10),
    "constant": ([0.5] * 12, [0.25] * 12),
    "equal series": ([0.01, -0.02, 0.03, 0.005], [0.01, -0.02, 0.03, 0.005]),
    "twice the benchmark": ([0.02, -0.04, 0.06, 0.01], [0.01, -0.02, 0.03, 0.005]),
    "never below benchmark": ([0.02, 0.01, 0.03], [0.01, -0.02, 0.03]),
    "a total loss": ([0.1, -1.0, 0.05], [0.01, 0.02, 0.03]),
    "below -1": ([0.1, -1.5, 0.05], [0.01, 0.02, 0.03]),
    "total loss first": ([-1.0, 0.1, 0.2], [0.01, 0.02, 0.03]),
    "nan in the series": ([0.1, np.nan, 0.05], [0.01, 0.02, 0.03]),
    "nan in the benchmark": ([0.1, 0.2, 0.05], [0.01, np.nan, 0.03]),
    "infinite return": ([0.1, np.inf, 0.05], [0.01, 0.02, 0.03]),
    "no negative return": ([0.0, 0.01, 0.0, 0.02], [0.01, 0.0, -0.01, 0.0]),
    "wealth overflows after a fall": ([0.5, -0.3, 1e300, 1e300, 1e300, 0.01], [0.0] * 6),
}


@pytest.mark.parametrize("period", ["daily", "weekly", "monthly"])
@pytest.mark.parametrize("case", DEGENERATE)
def test_degenerate_series_match_numpy(case, period):
    P, B = DEGENERATE[case]
    check_all(np.array(P, dtype=float), np.array(B, dtype=float), rf=0.02, days=730,
              period=period)


def test_empty_series():
    r = Risk(np.array([]), np.array([]), 0.03, 10)
    assert (r.return_rate, r.annual_return, r.benchmark_return) == (0.0, 0.0, 0.0)
    for name in ("alpha", "beta", "avg_excess_return", "max_drawdown", "information_ratio",
                 "sharpe", "sortino", "calmar"):
        assert math.isnan(getattr(r, name)), name
    for name in ("volatility", "annual_volatility", "benchmark_volatility",
                 "benchmark_annual_volatility", "tracking_error", "annual_tracking_error",
                 "downside_risk", "annual_downside_risk"):
        assert getattr(r, name) == 0.0, name


def test_one_point():
    r = Risk(np.array([0.07]), np.array([0.01]), 0.03, 1)
    assert r.return_rate == pytest.approx(0.07, rel=1e-15)
    assert r.max_drawdown == 0.0
    for name in ("alpha", "beta", "information_ratio", "sharpe", "sortino", "calmar"):
        assert math.isnan(getattr(r, name)), name
    assert r.volatility == r.tracking_error == r.downside_risk == 0.0


def test_worked_example():
    P = np.array([0.1, -0.2, 0.05])
    r = Risk(P, np.array([0.0, 0.0, 0.0]), 0.0, 730)
    assert r.max_drawdown == pytest.approx(0.2, rel=1e-14)
    assert r.return_rate == pytest.approx(-0.076, rel=1e-14)
    assert r.annual_return == pytest.approx(0.924 ** 0.5 - 1, rel=1e-14)
    assert r.calmar == pytest.approx((0.924 ** 0.5 - 1) / 0.2, rel=1e-13)


def test_special_shapes():
    P = np.array([0.01, -0.02, 0.03, 0.005])
    same = Risk(P, P.copy(), 0.03, 365)
    assert same.beta == 1.0
    assert same.tracking_error == 0.0 and math.isnan(same.information_ratio)
    assert same.downside_risk == 0.0 and math.isnan(same.sortino)
    assert same.annual_return == pytest.approx(same.return_rate, rel=1e-14)   # days == 365

    double = Risk(2 * P, P, 0.0, 365)
    assert double.beta == pytest.approx(2.0, rel=1e-14)
    assert double.alpha == pytest.approx(0.0, abs=1e-15)

    loss = Risk(np.array([0.2, -1.0, 0.1]), np.zeros(3), 0.0, 100)
    assert loss.return_rate == -1.0 and loss.annual_return == -1.0


def test_period_factors():
    P, B = random_series(3, 40)
    for period, f in FACTORS.items():
        r = Risk(P, B, 0.052, 300, period)
        assert r._annual_factor == f
        assert r._daily_risk_free_rate == 0.052 / f
        assert r.annual_volatility == r.volatility * f ** 0.5
    assert Risk(P, B, 0.052, 300)._annual_factor == 244


def test_figures_are_numpy_floats_and_stored_once():
    P, B = random_series(11, 50)
    r = Risk(P, B, 0.03, 70)
    assert r._max_drawdown is None and r._sharpe is None
    assert not hasattr(r, "_avg_tracking_return")
    calmar = r.calmar                       # reads max_drawdown on the way
    assert r._max_drawdown is not None
    assert r.max_drawdown is r.max_drawdown and r.max_drawdown >= 0
    assert calmar == Risk(P, B, 0.03, 70).calmar
    assert isinstance(r.sharpe, np.float64) and isinstance(r.beta, np.float64)
    r.tracking_error
    assert r._avg_tracking_return == pytest.approx(np.mean(P - B), rel=1e-13)


def test_all_releases_the_series():
    P, B = random_series(5, 30)
    r = Risk(P, B, 0.03, 40)
    first = r.all()
    assert r._portfolio is None and r._benchmark is None
    second = r.all()
    assert second is not first
    assert all(second[k] is first[k] for k in FIGURES)
    with pytest.raises(TypeError):
        r.benchmark_volatility


def test_unknown_period():
    P, B = random_series(1, 5)
    for period in ("yearly", "Daily", "hourly"):
        with pytest.raises(ValueError) as info:
            Risk(P, B, 0.03, 10, period)
        assert str(info.value) == (
            "period cannot be {}, possible values: daily, weekly, monthly".format(period))
        assert isinstance(info.value.__context__, KeyError)
    with pytest.raises(TypeError):
        risk._annual_factor([])


def test_construction_errors():
    with pytest.raises(AssertionError) as info:
        Risk(np.zeros(3), np.zeros(4), 0.03, 10)
    assert str(info.value) == ""
    with pytest.raises(ZeroDivisionError):
        Risk(np.zeros(3), np.zeros(3), 0.03, 0)
    r = Risk(daily_returns=np.zeros(2), benchmark_daily_returns=np.zeros(2),
             risk_free_rate=0.0, days=1, period="weekly")
    assert r._annual_factor == 52


def test_length_check_runs_without_assertions():
    code = ("import numpy as np\n"
            "from korvat.utils.risk import Risk\n"
            "try:\n"
            "    Risk(np.zeros(3), np.zeros(4), 0.03, 10)\n"
            "except AssertionError:\n"
            "    print('refused')\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == "refused"


def test_module_constants():
    assert risk.APPROX_BDAYS_PER_MONTH == 21 and risk.APPROX_BDAYS_PER_YEAR == 244
    assert (risk.MONTHS_PER_YEAR, risk.WEEKS_PER_YEAR) == (12, 52)
    assert (risk.DAILY, risk.WEEKLY, risk.MONTHLY, risk.YEARLY) == (
        "daily", "weekly", "monthly", "yearly")
    assert list(risk.ANNUALIZATION_FACTORS.items()) == [
        ("daily", 244), ("weekly", 52), ("monthly", 12)]


SERIES_KINDS = {
    "strided array": lambda a: np.repeat(a, 2)[::2],
    "big-endian array": lambda a: a.astype(">f8"),
    "pandas series": lambda a: pd.Series(a),
    "pandas series and array": lambda a: pd.Series(a) if a[0] > -1 else a,
}


@pytest.mark.parametrize("kind", SERIES_KINDS)
def test_other_float64_series_match_numpy(kind):
    P, B = random_series(9, 200)
    make = SERIES_KINDS[kind]
    check_all(P, B, days=290, series=(make(P), make(B)))


def test_float32_series_compute_in_float32():
    P, B = random_series(10, 200)
    Ps, Bs = P.astype(np.float32), B.astype(np.float32)
    got = Risk(Ps, Bs, 0.03, 290).all()
    want = reference(Ps, Bs, 0.03, 290)
    for name in FIGURES:
        assert_figure(name, got[name], want[name])


def test_series_without_arithmetic_fail_like_numpy():
    with pytest.raises(TypeError):
        Risk([0.01, 0.02], [0.0, 0.01], 0.03, 10).alpha
    with pytest.raises(TypeError):
        Risk(np.array([0.01, 0.02], dtype=object), np.zeros(2), 0.03, 10)


def test_pandas_series_with_nan_skip_missing_values():
    P, B = random_series(4, 60)
    P[[3, 17]] = np.nan
    Ps, Bs = pd.Series(P), pd.Series(B)
    got = Risk(Ps, Bs, 0.03, 90).all()
    # What the series' own operations give: NaN skipped in sums, means,
    # standard deviations and minima, kept by numpy.cov.
    want = reference(Ps, Bs, 0.03, 90)
    for name in FIGURES:
        assert_figure(name, got[name], want[name])
    assert not math.isnan(got["volatility"]) and math.isnan(got["beta"])


def test_pandas_series_on_different_indexes_align():
    P, B = random_series(8, 20)
    Ps = pd.Series(P, index=range(20))
    Bs = pd.Series(B, index=range(5, 25))
    got = Risk(Ps, Bs, 0.03, 30).all()
    want = reference(Ps, Bs, 0.03, 30)
    for name in FIGURES:
        assert_figure(name, got[name], want[name])


def test_series_mutated_before_a_figure_is_read():
    P, B = random_series(2, 100)
    r = Risk(P, B, 0.03, 150)
    P[10] = -0.3
    assert_figure("max_drawdown", r.max_drawdown, reference(P, B, 0.03, 150)["max_drawdown"])


def test_subclass_and_pickling_of_class():
    class MyRisk(Risk):
        pass

    P, B = random_series(6, 10)
    assert MyRisk(P, B, 0.03, 14).all()["sharpe"] == Risk(P, B, 0.03, 14).all()["sharpe"]
    assert Risk.__module__ == "korvat.utils.risk" and Risk.__qualname__ == "Risk"
    props = [k for k, v in vars(Risk).items() if isinstance(v, property)]
    assert props[:4] == ["return_rate", "annual_return", "benchmark_return",
                         "benchmark_annual_return"]
    assert props[-1] == "calmar" and len(props) == 20


def test_subclass_overrides_are_honoured():
    class FixedBeta(Risk):
        @property
        def beta(self):
            return 0.5

        def _calc_volatility(self):
            self._volatility, self._annual_volatility = 0.01, 0.2

    P, B = random_series(14, 60)
    got = FixedBeta(P, B, 0.03, 90).all()
    want = reference(P, B, 0.03, 90)
    assert got["beta"] == 0.5
    assert_figure("alpha", got["alpha"], np.mean((P - 0.03 / 244) - 0.5 * (B - 0.03 / 244)) * 244)
    assert (got["volatility"], got["annual_volatility"]) == (0.01, 0.2)
    assert_figure("sharpe", got["sharpe"], want["sharpe"])   # only its test reads volatility
    assert_figure("max_drawdown", got["max_drawdown"], want["max_drawdown"])


def check_objects(Ps, Bs, rf=0.03, days=90):
    """Figures of Risk(Ps, Bs) against the formulas run on the very same objects."""
    r = Risk(Ps, Bs, rf, days)
    extra = {name: getattr(r, name) for name in
             ("avg_excess_return", "benchmark_volatility", "annual_tracking_error",
              "annual_downside_risk")}
    got = r.all()
    got.update(extra)
    want = reference(Ps, Bs, rf, days)
    for name in got:
        assert_figure(name, got[name], want[name])


def _with(values, at, value):
    out = values.copy()
    out[at] = value
    return out


# Series whose pandas operations skip a NaN that arises on the way (log1p
# below -1, inf - inf, an overflowing wealth curve, an infinite rate) or that
# meet an array holding NaN: the figures are what those objects give.
PANDAS_OBJECTS = {
    "return below -1": lambda P, B: (pd.Series(_with(P, 5, -1.5)), pd.Series(B)),
    "benchmark return below -1": lambda P, B: (pd.Series(P), pd.Series(_with(B, 5, -1.5))),
    "return of -inf": lambda P, B: (pd.Series(_with(P, 5, -np.inf)), pd.Series(B)),
    "return of +inf": lambda P, B: (pd.Series(_with(P, 5, np.inf)), pd.Series(B)),
    "inf in both": lambda P, B: (pd.Series(_with(P, 5, np.inf)), pd.Series(_with(B, 5, np.inf))),
    "wealth overflows": lambda P, B: (pd.Series(_with(_with(P, 5, 1e300), 6, 1e300)),
                                      pd.Series(B)),
    "array with NaN, series": lambda P, B: (_with(P, 5, np.nan), pd.Series(B)),
    "series, array with NaN": lambda P, B: (pd.Series(P), _with(B, 5, np.nan)),
    "array, series with NaN": lambda P, B: (P, pd.Series(_with(B, 5, np.nan))),
    "series, array with inf": lambda P, B: (pd.Series(P), _with(B, 5, np.inf)),
    "return of -1": lambda P, B: (pd.Series(_with(P, 5, -1.0)), pd.Series(B)),
}


# These series overflow on purpose: numpy's and pandas' warnings are expected.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("rf", [0.03, np.inf])
@pytest.mark.parametrize("case", PANDAS_OBJECTS)
def test_pandas_series_answer_as_pandas_computes(case, rf):
    P, B = random_series(12, 50)
    Ps, Bs = PANDAS_OBJECTS[case](P, B)
    check_objects(Ps, Bs, rf=rf)


def test_pandas_series_with_an_infinite_beta():
    # the benchmark's variance underflows to 0 while its covariance does not
    P = np.array([0.01, -0.02, 0.03, 0.0])
    B = np.array([1e-170, 2e-170, 0.0, 0.0])
    check_objects(pd.Series(P), pd.Series(B), rf=0.0)


SHRUNK = {
    "float64 array": lambda a: a[:1],
    "float32 array": lambda a: a[:1].astype(np.float32),
}


@pytest.mark.parametrize("kind", SHRUNK)
def test_sharpe_of_a_series_that_shrank_to_one_point(kind):
    # 1.0 / (n - 1) divides by zero, as the interpreter's float division does
    P, B = random_series(13, 2)
    r = Risk(P, B, 0.03, 10)
    assert r.volatility != 0
    r._portfolio, r._benchmark = SHRUNK[kind](P), SHRUNK[kind](B)
    with pytest.raises(ZeroDivisionError):
        r.sharpe
    assert r._sharpe is None


def test_threads_computing_at_once_get_their_own_figures():
    import threading

    inputs = []
    for seed in range(6):
        P, B = random_series(100 + seed, 300)
        inputs.append((pd.Series(P), pd.Series(B)) if seed % 2 else (P, B))
    want = [Risk(P, B, 0.03, 400).all() for P, B in inputs]
    errors = []

    def work(k):
        try:
            for _ in range(40):
                got = Risk(*inputs[k], 0.03, 400).all()
                assert all(got[name] == want[k][name] or
                           (math.isnan(got[name]) and math.isnan(want[k][name]))
                           for name in FIGURES)
        except BaseException as exc:   # reported by the main thread
            errors.append(exc)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(len(inputs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not errors, errors
    # and a later call on this thread is not misled by another thread's state
    assert Risk(*inputs[0], 0.03, 400).all()["sharpe"] == want[0]["sharpe"]
