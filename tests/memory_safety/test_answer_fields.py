"""A structured answer's dtype hands out its fields dictionary itself
(`dtype.__reduce__()` gives the very dictionary numpy reads offsets from),
and that dictionary can be changed in place: a field moved past the end of
the record, a field added. Such a change reaches that answer alone, as every
other change of test_shared_answers.py does: later answers and answers
handed out before read the numbers they read at first, and nothing reads
outside its memory. Runs the table of answers_changed.py in a child
interpreter under PYTHONMALLOC=debug, with this way added."""
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from answers_changed import ANSWERS  # noqa: E402  (the answers the child changes)

CHILD = r"""
import sys
import numpy as np
import answers_changed as table

def fields_of(dtype):
    return dtype.__reduce__()[2][4]   # the dictionary the dtype reads its fields from

def move(dtype):
    fields = fields_of(dtype)
    for name in list(dtype.names):
        entry = fields[name]
        fields[name] = (entry[0], entry[1] + (1 << 26)) + tuple(entry[2:])

def add(dtype):
    fields_of(dtype)["far"] = (np.dtype("f8"), 1 << 26)

WAYS = {"fields moved": move, "field added": add}
way = sys.argv[2]
table.WAYS[way] = lambda a: [table.refused(lambda d=d: WAYS[way](d))
                             for d in table.structured_dtypes(a)]
table.main(sys.argv[1], way)
"""


@pytest.mark.parametrize("way", ["fields moved", "field added"])
def test_a_change_to_an_answers_fields_reaches_that_answer_alone(bundle_path, way):
    env = dict(os.environ, PYTHONMALLOC="debug")
    env["PYTHONPATH"] = os.pathsep.join([str(HERE)] + [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, "-c", CHILD, bundle_path, way], capture_output=True,
                          text=True, timeout=300, env=env)
    passed = [line[3:] for line in done.stdout.splitlines() if line.startswith("ok ")]
    assert done.returncode == 0, (
        f"{way}: failed after {passed} (exit {done.returncode}):\n{done.stderr[-3000:]}")
    assert passed == list(ANSWERS)
