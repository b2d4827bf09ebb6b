"""A test session leaves the temporary folder as it found it: what a test,
or a process it started, leaves there fails the session, named, and is
removed; pytest's own folders stay where pytest keeps them."""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

CONFTEST = pathlib.Path(__file__).resolve().parent / "conftest.py"

SESSION = """
    import os
    import subprocess
    import sys
    import tempfile

    def test_a_folder_left(tmp_path):
        (tmp_path / "kept").write_text("pytest's own")
        tempfile.mkdtemp(prefix="left-here-")

    def test_a_file_left_by_a_child():
        subprocess.run([sys.executable, "-c",
                        "import tempfile; tempfile.mkstemp(prefix='left-by-child-')"], check=True)

    def test_what_is_removed_is_not_left():
        with tempfile.TemporaryDirectory():
            pass
    """


def run_session(tmp_path, source):
    """A pytest session over one test file beside this folder's conftest.py,
    its temporary folder (TMPDIR) and pytest's base folder in `tmp_path`:
    (its exit status and output, what its temporary folder holds after it)."""
    tests = tmp_path / "tests"
    tests.mkdir()
    shutil.copy(CONFTEST, tests / "conftest.py")
    (tests / "test_session.py").write_text(textwrap.dedent(source))
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "--rootdir", str(tmp_path),
         "--basetemp", str(tmp_path / "base"), str(tests)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
        env=dict(os.environ, TMPDIR=str(temporary)))
    return done.returncode, done.stdout + done.stderr, sorted(os.listdir(temporary))


def test_what_a_session_leaves_in_the_temporary_folder_fails_it(tmp_path):
    status, output, left = run_session(tmp_path, SESSION)
    assert status == 1, output
    assert "3 passed" in output and "1 error" in output, output
    report = next(line for line in output.splitlines() if "left 2 entries" in line)
    assert "removed now" in report and report.count("left-here-") == 1 \
        and report.count("left-by-child-") == 1, output
    assert left == []
    # pytest's own folder is where it was asked to be, with the test's file
    assert (tmp_path / "base" / "test_a_folder_left0" / "kept").is_file()


def test_a_session_that_leaves_nothing_passes(tmp_path):
    status, output, left = run_session(tmp_path, """
        import tempfile

        def test_removes_what_it_makes():
            with tempfile.TemporaryDirectory():
                pass
        """)
    assert status == 0 and "1 passed" in output and "error" not in output, output
    assert left == []
