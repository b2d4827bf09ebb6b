"""Hostile user code against the compiled modules, under the debug allocator.

Each `cases_*.py` beside this file holds functions named `case_*`: user code
that changes or frees what the C++ side is reading (an `__eq__` that rebinds
a field, a property that swaps a dictionary, a `__str__` that empties a
list...). Each function asserts the sound answer or the sound error. The cases
of one file run in one fresh interpreter with PYTHONMALLOC=debug, which
overwrites freed memory, so a dangling pointer crashes at once instead of by
chance; the report names the case that was running. What the cases write
goes into a temporary folder of the interpreter's own, removed when it has
ended, however it ended.
"""
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

HERE = pathlib.Path(__file__).parent
CASE_FILES = sorted(HERE.glob("cases_*.py"))

RUNNER = r"""
import gc, importlib.util, sys
found = importlib.util.spec_from_file_location("cases", sys.argv[1])
cases = importlib.util.module_from_spec(found)
found.loader.exec_module(cases)
for name, fn in list(vars(cases).items()):
    if name.startswith("case_") and callable(fn):
        print("run", name, flush=True)
        fn()
        gc.collect()
        print("ok", name, flush=True)
"""


@pytest.mark.parametrize("path", CASE_FILES, ids=[p.stem for p in CASE_FILES])
def test_hostile_cases(path):
    with tempfile.TemporaryDirectory(prefix="kv-cases-") as scratch:
        env = dict(os.environ, PYTHONMALLOC="debug", TMPDIR=scratch)
        done = subprocess.run([sys.executable, "-c", RUNNER, str(path)], capture_output=True,
                              text=True, timeout=300, env=env)
    started = [l.split()[1] for l in done.stdout.splitlines() if l.startswith("run ")]
    if done.returncode != 0:
        running = started[-1] if started else "(module import)"
        pytest.fail(f"{path.name}: {running} failed (exit {done.returncode}):\n"
                    f"{done.stderr[-3000:]}")
    assert started, f"{path.name} holds no case_ function"
