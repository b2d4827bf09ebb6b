"""Many back-tests in one process: the resident memory stays flat.

A script that sweeps parameters calls examples/demo.py's run() again and
again in one process. Each run opens the bundle anew; when it ends it
keeps nothing (its environment is let go and the data source's memoised
reads are dropped), so the process's resident size stays where the first
runs put it. This runs the demo strategy RUNS times over a month of the
small generated bundle, writing its tables each time, and prints the
resident size after 1, 10, 50 and 100 runs and the growth per run from
the 10th run on (before this was mended, each run kept its data source,
about 25 MB on the large bundle).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_runs_memory.py [BUNDLE]

BUNDLE is a bundle written by scripts/make_bundle.py; without it the small
one is written into a temporary directory first.
"""
import datetime
import gc
import importlib.util
import logging
import os
import pathlib
import resource
import sys
import tempfile
import time
import weakref

from timing import load_demo

ROOT = pathlib.Path(__file__).resolve().parent.parent
START, END = datetime.date(2016, 1, 4), datetime.date(2016, 1, 29)
RUNS = 100
SHOWN = (1, 10, 50, 100)
# Growth per run (KiB) from the 10th run on below which memory is flat:
# the process's allocator and the engine's bounded caches move by a few
# pages now and then.
GOAL_KIB = 64


def resident_mib():
    """The process's resident size now (Linux), else its peak so far."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
    except OSError:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return peak / 2**20 if sys.platform == "darwin" else peak / 2**10


def main():
    if len(sys.argv) > 1:
        report(sys.argv[1])
        return
    with tempfile.TemporaryDirectory() as tmp:
        found = importlib.util.spec_from_file_location(
            "make_bundle", ROOT / "scripts" / "make_bundle.py")
        make_bundle = importlib.util.module_from_spec(found)
        found.loader.exec_module(make_bundle)
        report(make_bundle.make_bundle(str(pathlib.Path(tmp) / "bundle")))


def report(bundle):
    demo = load_demo()
    # the strategy's line of each run's init, a hundred times, is not shown
    logging.getLogger("korvat.user").setLevel(logging.WARNING)
    # weak references to each run's data source, to count those still alive
    sources = []
    open_bundle = demo.open_bundle

    def watched_open_bundle(path, env):
        proxy = open_bundle(path, env)
        sources.append(weakref.ref(proxy.data_source))
        return proxy

    demo.open_bundle = watched_open_bundle
    sizes = {}
    with tempfile.TemporaryDirectory() as out:
        start = time.perf_counter()
        for n in range(1, RUNS + 1):
            result = demo.run(bundle, START, END, out=pathlib.Path(out) / "run")
            del result
            gc.collect()
            if n in SHOWN:
                sizes[n] = resident_mib()
        seconds = time.perf_counter() - start
    alive = sum(ref() is not None for ref in sources)
    print("{} back-tests of the demo strategy from {} to {} in one process ({:.1f} s, "
          "{:.0f} ms a run):".format(RUNS, START, END, seconds, seconds / RUNS * 1e3))
    print("  resident size after " + ", ".join(
        "{} run{}: {:.1f} MiB".format(n, "s" if n > 1 else "", sizes[n]) for n in SHOWN))
    growth = (sizes[SHOWN[-1]] - sizes[SHOWN[1]]) * 2**10 / (SHOWN[-1] - SHOWN[1])
    print("  growth per run from the {}th run on: {:.1f} KiB (goal {} KiB or less); data "
          "sources still alive: {} of {}".format(SHOWN[1], growth, GOAL_KIB, alive, RUNS))


if __name__ == "__main__":
    main()
