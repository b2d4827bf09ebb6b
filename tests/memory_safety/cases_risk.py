"""Hostile user code against korvat.utils.risk: hooks that run while Risk
reads the float64 buffers of its series (a value's __del__ when a figure
replaces it, a subclass property) and resize, rebind or free those series."""
import math

import numpy as np

from korvat.utils.risk import Risk

FIGURES = 15


def series(n=500, seed=1):
    rng = np.random.default_rng(seed)
    return rng.normal(0.0005, 0.02, n), rng.normal(0.0003, 0.015, n)


class OnRelease:
    """A stored value whose release runs `action` (Risk replaces the value
    when it fills the pair of figures it belongs to)."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


def case_series_rebound_and_freed_while_all_runs():
    P, B = series()
    r = Risk(P, B, 0.03, 700)
    del P, B   # the Risk holds the only references to its series

    def rebind():
        r._portfolio = np.zeros(3)
        r._benchmark = np.zeros(3)

    r._annual_volatility = OnRelease(rebind)
    out = r.all()
    assert len(out) == FIGURES


def case_series_resized_in_place_while_all_runs():
    P, B = series()
    r = Risk(P, B, 0.03, 700)

    def grow():
        # moves the data elsewhere, freeing the memory a raw view would read
        P.resize(200_000, refcheck=False)
        B.resize(200_000, refcheck=False)
        P[500:] = -0.001   # a long slide after the original points

    r._annual_volatility = OnRelease(grow)
    out = r.all()
    assert len(out) == FIGURES
    # figures read after the hook see the grown series
    assert math.isclose(out["max_drawdown"], Risk(P, B, 0.03, 700).max_drawdown, rel_tol=1e-12)


def case_subclass_property_shrinks_the_series():
    class Shrinking(Risk):
        @property
        def volatility(self):
            self._portfolio.resize(2, refcheck=False)
            self._benchmark.resize(2, refcheck=False)
            return super().volatility

    P, B = series()
    r = Shrinking(P, B, 0.03, 700)
    out = r.all()
    assert len(out) == FIGURES
    assert len(P) == 2
    assert math.isclose(out["max_drawdown"], Risk(P, B, 0.03, 700).max_drawdown, rel_tol=1e-12)
