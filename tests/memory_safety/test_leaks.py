"""Nothing is lost on a call: every hostile case beside this file (the
`case_*` functions of `cases_*.py`) and every error path (the `error_*`
functions of `error_paths.py`) runs in a loop, and the memory in use may not
grow with the number of calls.

One fresh interpreter per file, with every allocation through malloc
(PYTHONMALLOC=malloc), so malloc's count of bytes in use covers Python
objects, numpy buffers and C++ state alike. Memory is counted after the
memoised readers are cleared and the garbage collector has run.

A function runs once, then one batch of calls (as many as fit in
BATCH_SECONDS) to fill what it caches; then batches run until the growth
since the first count decides: at most PER_CALL bytes a call is sound, more
than that plus CACHED is a leak. CACHED is what a bounded cache may hold:
the record reader keeps up to 512 dtypes it has seen (with whatever their
names keep alive) and empties itself when full, so a cache's growth falls
back while a leak's goes on. A function still undecided after SECONDS
passes: a quick one runs thousands of times, so a loss of a few KB a call
is found; a slow one (a few calls a second) shows only a larger loss.

What the children write goes into a temporary folder of their own, removed
when they have ended, however they ended.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

HERE = pathlib.Path(__file__).parent
FILES = sorted(HERE.glob("cases_*.py")) + [HERE / "error_paths.py"]

RUNNER = r"""
import ctypes, gc, importlib.util, sys, time

PER_CALL, CACHED, BATCH_SECONDS, SECONDS = 1024, 2 << 20, 0.02, 1.0


class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

found = importlib.util.spec_from_file_location("calls", sys.argv[1])
calls = importlib.util.module_from_spec(found)
found.loader.exec_module(calls)
from korvat.utils.compat_tools import clear_all_cached_functions


def in_use():
    clear_all_cached_functions()
    gc.collect()
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


gc.collect()
gc.freeze()     # what the imports made is never collected: collections stay quick
for name, fn in list(vars(calls).items()):
    if not (name.startswith(sys.argv[2]) and callable(fn)):
        continue
    print("run", name, flush=True)
    fn()
    gc.collect()
    gc.freeze()     # and so is what the first call made to stay (a shared store, say)
    started = time.perf_counter()
    fn()
    n = max(2, min(250, int(BATCH_SECONDS / max(time.perf_counter() - started, 1e-6))))
    for _ in range(n):
        fn()
    started, start, done, verdict = time.perf_counter(), in_use(), 0, "undecided"
    while time.perf_counter() - started < SECONDS:
        for _ in range(n):
            fn()
        done += n
        grown = in_use() - start
        if grown <= PER_CALL * done:
            verdict = "ok"
            break
        if grown > PER_CALL * done + CACHED:
            verdict = "leak"
            break
    print(verdict, name, f"{grown // done} bytes a call over {done} calls", flush=True)
"""


@pytest.fixture(scope="module")
def runs():
    """One child per file, all started at once (each takes a few seconds,
    nearly all of it its own CPU time)."""
    scratch = tempfile.mkdtemp(prefix="kv-leaks-")
    env = dict(os.environ, PYTHONMALLOC="malloc", TMPDIR=scratch)
    children = {}
    try:
        for path in FILES:
            prefix = "error_" if path.stem == "error_paths" else "case_"
            children[path] = (prefix, subprocess.Popen(
                [sys.executable, "-c", RUNNER, str(path), prefix], stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True, env=env))
        yield children
    finally:
        for _, child in children.values():
            if child.poll() is None:
                child.kill()
                child.communicate()
        shutil.rmtree(scratch)


@pytest.mark.parametrize("path", FILES, ids=[p.stem for p in FILES])
def test_calls_in_a_loop_do_not_grow_the_process(runs, path):
    prefix, child = runs[path]
    stdout, stderr = child.communicate(timeout=300)
    lines = stdout.splitlines()
    started = [l.split()[1] for l in lines if l.startswith("run ")]
    if child.returncode != 0:
        running = started[-1] if started else "(module import)"
        pytest.fail(f"{path.name}: {running} failed (exit {child.returncode}):\n"
                    f"{stderr[-3000:]}")
    assert started, f"{path.name} holds no {prefix} function"
    leaks = [l for l in lines if l.startswith("leak ")]
    assert not leaks, "\n".join(leaks)
