"""What a store hands out of what it keeps (memoised histories, factor and
dividend rows) cannot be changed for anyone else: every way numpy offers to
change an array in place (its dtype and the fields dictionary the dtype
hands out included), applied to an answer and to everything reachable
from it, reaches that answer alone. Later answers and answers handed out
before read the numbers they read at first, and nothing reads freed memory:
each way runs in a child interpreter under PYTHONMALLOC=debug, which
overwrites freed memory (answers_changed.py says how)."""
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from answers_changed import ANSWERS, WAYS  # noqa: E402  (the table the child runs)
import store_restated  # noqa: E402  (the table of the store's own restatements)


@pytest.mark.parametrize("way", list(WAYS))
def test_a_change_to_an_answer_reaches_that_answer_alone(bundle_path, way):
    env = dict(os.environ, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, str(HERE / "answers_changed.py"), bundle_path, way],
                          capture_output=True, text=True, timeout=300, env=env)
    passed = [line[3:] for line in done.stdout.splitlines() if line.startswith("ok ")]
    assert done.returncode == 0, (
        f"{way}: failed after {passed} (exit {done.returncode}):\n{done.stderr[-3000:]}")
    assert passed == list(ANSWERS)


@pytest.mark.parametrize("way", list(store_restated.WAYS))
def test_answers_follow_a_store_dtype_restated_in_place(bundle_path, way):
    """The memoised history's own dtype restated in place (same names, other
    offsets, or a field moved past the record's end): later answers read
    the new offsets or are refused, never the old ones, never past the
    records (store_restated.py says how)."""
    env = dict(os.environ, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, str(HERE / "store_restated.py"), bundle_path, way],
                          capture_output=True, text=True, timeout=300, env=env)
    passed = [line[3:] for line in done.stdout.splitlines() if line.startswith("ok ")]
    assert done.returncode == 0, (
        f"{way}: failed after {passed} (exit {done.returncode}):\n{done.stderr[-3000:]}")
    assert passed == store_restated.ANSWERS
