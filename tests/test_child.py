"""The child-process harness of the tests (tests/child.py) tells a crash, a
hang, an exit and an exception apart, limits a case's address space beyond
the zygote's own, runs it as another user, and keeps every case apart from
the zygote and from the others."""
import os
import pwd

import pytest

GiB = 1 << 30

NOTED = """
e = ValueError("bad value")
e.add_note("in column close")
raise e
"""

# (the snippet, run() options, the outcome's kind, its text (a part of it),
# how the case ended (the start of it), the answer)
CASES = {
    "an answer": ("answer = [1, 'a', None]", {}, None, "", None, [1, "a", None]),
    "an answer that is no JSON value": ("import numpy; answer = numpy.arange(3)", {}, None, "", None,
                                        "array([0, 1, 2])"),
    "the bundle at hand": ("answer = len(FeedHub(B).get_all_instruments()) > 0", {}, None, "", None, True),
    "an exception and its notes": (NOTED, {}, "ValueError", "bad value\nin column close", None, None),
    "a segfault": ("import ctypes; ctypes.string_at(0)", {}, None, "", "killed by SIGSEGV", None),
    "an abort": ("import os; os.abort()", {}, None, "", "killed by SIGABRT", None),
    "a hang": ("import time; time.sleep(60)", {"timeout": 2}, None, "", "still ran after 2 s and was killed",
               None),
    "an exit": ("import os; os._exit(3)", {}, None, "", "exited with 3", None),
    "SystemExit": ("raise SystemExit(0)", {}, None, "", "exited with 1", None),
    # 2 GiB of address space under 1 GiB more than the zygote's
    "memory past the limit": ("answer = len(bytearray(2 << 30))", {"memory": GiB}, "MemoryError", "", None,
                              None),
    # 900 MiB fits only because the limit leaves the zygote's own mappings
    # out of the count
    "memory under the limit": ("import mmap; answer = len(mmap.mmap(-1, 900 << 20))", {"memory": GiB}, None,
                               "", None, 900 << 20),
    "no limit": ("answer = __import__('resource').getrlimit(__import__('resource').RLIMIT_AS)[0]",
                 {"memory": 0}, None, "", None, -1),
}


@pytest.mark.parametrize("case", CASES)
def test_a_case_ends_as_reported(child, bundle_path, case):
    code, options, kind, text, ended, answer = CASES[case]
    out = child.run(bundle_path, code, **options)
    assert (out.kind, out.ended, out.answer) == (kind, ended, answer), out
    assert text in out.text
    assert out.crashed == (ended or "").startswith("killed by")


def test_a_crash_fails_the_strict_form(child, bundle_path):
    with pytest.raises(pytest.fail.Exception, match="killed by SIGSEGV"):
        child.in_a_child(bundle_path, "import ctypes; ctypes.string_at(0)")
    assert child.in_a_child(bundle_path, "answer = 2") == (None, "", 2)


def test_cases_are_kept_apart_and_a_dead_zygote_is_started_again(child, bundle_path):
    # what one case changes or prints stays with it
    first = child.run(bundle_path, "import korvat; korvat.left_over = 1; print('said'); answer = 1")
    assert first.answer == 1 and "said" in first.output
    again = child.run(bundle_path, "import korvat; answer = hasattr(korvat, 'left_over')")
    assert again.answer is False and again.output == ""
    # a case's threads do not reach the zygote, which forks the next one
    child.run(bundle_path, "import threading, time; threading.Thread(target=time.sleep, args=(60,)).start()")
    zygote = child.process.pid
    assert child.run(bundle_path, "answer = 3").answer == 3 and child.process.pid == zygote
    child.process.kill()
    child.process.wait()
    assert child.run(bundle_path, "answer = 4").answer == 4 and child.process.pid != zygote


@pytest.mark.skipif(os.geteuid() != 0, reason="only root switches to another user")
def test_a_case_runs_as_another_user(child, bundle_path):
    nobody = pwd.getpwnam("nobody").pw_uid
    out = child.run(bundle_path, "import os; answer = [os.getuid(), os.getgid(), os.getgroups()]", user=nobody)
    assert out.answer == [nobody, nobody, []], out
