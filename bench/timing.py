"""Shared timing for the benchmarks: the measured sides are timed in turn,
repeat after repeat, and the best run of each counts, so that a busy moment
of the machine falls on both sides alike instead of on one of them."""
import importlib.util
import pathlib
import sys
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_demo():
    """The main job's driver, examples/demo.py, as a module (its folder on
    the path, for the models it imports)."""
    sys.path.insert(0, str(ROOT / "examples"))
    found = importlib.util.spec_from_file_location("demo", ROOT / "examples" / "demo.py")
    demo = importlib.util.module_from_spec(found)
    found.loader.exec_module(demo)
    return demo


def interleaved_best(timers, number, repeat=7, overhead=None):
    """Best seconds per call of each `timeit.Timer` in `timers`.

    `overhead`, a Timer of the same loop with nothing to measure, is timed
    in the same turns and its best is taken off every result.
    """
    best = [float("inf")] * len(timers)
    base = float("inf")
    for _ in range(repeat):
        if overhead is not None:
            base = min(base, overhead.timeit(number))
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    if overhead is None:
        base = 0.0
    return [max(b - base, 0.0) / number for b in best]
