"""Risk(...).all() against a numpy formulation of the same fifteen figures.

Run against the installed or staged package:
    python bench/bench_risk.py
"""
import itertools
import timeit
import warnings

import numpy as np

from korvat.utils.risk import Risk

from timing import interleaved_best

FACTOR = 244


def numpy_all(P, B, risk_free_rate, days, f=FACTOR):
    """The fifteen figures written directly with numpy."""
    d = risk_free_rate / f
    n = len(P)
    ret = np.expm1(np.log1p(P).sum())
    annual = (1 + ret) ** (365 / days) - 1
    bret = np.expm1(np.log1p(B).sum())
    bannual = (1 + bret) ** (365 / days) - 1
    C = np.cov(np.vstack([P, B]), ddof=1)
    beta = C[0][1] / C[1][1]
    alpha = np.mean((P - d) - beta * (B - d)) * f
    vol = P.std(ddof=1)
    avg = np.mean(P - d)
    S = np.sqrt((1.0 / (n - 1)) * np.sum((P - d - avg) ** 2))
    sharpe = np.sqrt(f) * avg / S
    W = np.exp(np.log1p(P).cumsum())
    M = np.maximum.accumulate(W)
    mdd = abs(((W - M) / M).min())
    A = P - B
    te = A.std(ddof=1)
    ir = np.sqrt(f) * np.mean(A) / te
    D = P - B
    D[D > 0] = 0.0
    dr = (np.sum(np.square(D)) / (len(D) - 1)) ** 0.5
    sortino = f * avg / (dr * f ** 0.5)
    q = annual / mdd
    return {
        "return": ret, "annual_return": annual, "benchmark_return": bret,
        "benchmark_annual_return": bannual, "alpha": alpha, "beta": beta,
        "sharpe": sharpe, "max_drawdown": mdd, "volatility": vol,
        "annual_volatility": vol * f ** 0.5, "information_ratio": ir,
        "downside_risk": dr, "sortino": sortino, "tracking_error": te,
        "calmar": np.nan if np.isinf(q) else q,
    }


SERIES = 16


def rotating(fn, pairs):
    """A callable that applies `fn` to the next pair of series at each call."""
    nxt = itertools.cycle(pairs).__next__
    return lambda: fn(*nxt())


def best(fns, number):
    return interleaved_best([timeit.Timer(fn) for fn in fns], number)


def main():
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(20240601)
    for n, target in ((252, None), (2520, 0.10), (25200, None)):
        # Every timed call sees a different pair of series (a run computes its
        # figures once, on series never seen before), so nothing kept from an
        # earlier call can help either side.
        pairs = [(rng.normal(0.0006, 0.018, n), rng.normal(0.0004, 0.014, n))
                 for _ in range(SERIES)]
        days = n * 365 // 244
        number = max(20, 200_000 // n)
        ours, plain = best([rotating(lambda P, B: Risk(P, B, 0.03, days).all(), pairs),
                            rotating(lambda P, B: numpy_all(P, B, 0.03, days), pairs)], number)
        ratio = ours / plain
        goal = f" (target <= {target:.2f})" if target else ""
        print(f"Risk.all() on {n} returns: korvat {ours * 1e6:.1f} us, "
              f"numpy {plain * 1e6:.1f} us, ratio {ratio:.3f}{goal}")


if __name__ == "__main__":
    main()
