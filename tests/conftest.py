"""Fixtures shared by every test folder."""
import pytest


@pytest.fixture(scope="session", autouse=True)
def temporary_folder_left_as_found(tmp_path_factory):
    """The tests leave the temporary folder as they found it. The session
    runs with a temporary folder of its own (tempfile's, and TMPDIR for every
    process it starts), which has to be empty when the session ends: what
    is left in it is named, removed and fails the session. pytest's own
    folders (tmp_path and the like) stay where pytest puts them."""
    import os
    import shutil
    import tempfile

    tmp_path_factory.getbasetemp()   # placed before the temporary folder moves
    saved = os.environ.get("TMPDIR"), tempfile.tempdir
    own = tempfile.mkdtemp(prefix="kv-tests-")
    # as open to other users as the folder it stands for (a test runs a
    # child as another user over files it makes there)
    os.chmod(own, os.stat(tempfile.gettempdir()).st_mode & 0o7777)
    os.environ["TMPDIR"] = tempfile.tempdir = own
    try:
        yield
    finally:
        if saved[0] is None:
            os.environ.pop("TMPDIR", None)
        else:
            os.environ["TMPDIR"] = saved[0]
        tempfile.tempdir = saved[1]
        left = sorted(os.listdir(own))
        for top, names, _ in os.walk(own):
            for name in names:
                folder = os.path.join(top, name)
                if not os.path.islink(folder):
                    os.chmod(folder, 0o700)   # a folder made unreadable
        shutil.rmtree(own)
    if left:
        shown = ", ".join(left[:20]) + (", ..." if len(left) > 20 else "")
        pytest.fail(f"the tests left {len(left)} entries in the temporary folder "
                    f"(removed now): {shown}", pytrace=False)


@pytest.fixture
def env():
    """A fresh run environment, installed as Environment.get_instance() for
    the test; the execution phase and the previous environment are restored
    afterwards."""
    from korvat.environment import Environment
    from korvat.execution_context import ExecutionContext

    saved_phase = ExecutionContext._phase
    saved_env = Environment._env
    environment = Environment()
    try:
        yield environment
    finally:
        ExecutionContext._phase = saved_phase
        Environment._env = saved_env


@pytest.fixture
def fresh_memo():
    """No memoised reads of a data source before the test nor after it (a
    test module asks for it with `pytestmark`)."""
    from korvat.utils.compat_tools import clear_all_cached_functions

    clear_all_cached_functions()
    yield
    clear_all_cached_functions()


@pytest.fixture(scope="session")
def bundle_generator():
    """The bundle generator, scripts/make_bundle.py, as a module."""
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "make_bundle.py"
    found = importlib.util.spec_from_file_location("make_bundle", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def bundle_path(bundle_generator, tmp_path_factory):
    """The path of a small data bundle, written once per test session."""
    return bundle_generator.make_bundle(str(tmp_path_factory.mktemp("bundle")))


@pytest.fixture(scope="session")
def bundle_contents(bundle_path):
    """The small bundle's folders and files (a path relative to it, its
    bytes), read once per test session."""
    import os

    folders, files = [], []
    for top, _, names in os.walk(bundle_path):
        folders.append(os.path.relpath(top, bundle_path))
        for name in names:
            with open(os.path.join(top, name), "rb") as file:
                files.append((os.path.relpath(os.path.join(top, name), bundle_path), file.read()))
    return folders, files


@pytest.fixture
def bundle(bundle_contents, tmp_path):
    """A copy of the small bundle, to damage: written from its contents read
    once, several times faster than copying its two thousand files."""
    root = tmp_path / "bundle"
    folders, files = bundle_contents
    for folder in folders:
        (root / folder).mkdir(parents=True, exist_ok=True)
    for path, data in files:
        (root / path).write_bytes(data)
    yield root
    # each copy is two thousand files: gone with its test, not left to
    # pytest's clean-up of old sessions
    import os
    import shutil

    for top, names, _ in os.walk(root):
        for name in names:
            folder = os.path.join(top, name)
            if not os.path.islink(folder):
                os.chmod(folder, 0o700)   # a folder a test made unreadable
    if root.is_dir() and not root.is_symlink():
        shutil.rmtree(root)


@pytest.fixture(scope="session")
def child():
    """Runs snippets over a bundle each in a process of its own, forked from
    one zygote interpreter kept for the session (tests/child.py)."""
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent / "child.py"
    found = importlib.util.spec_from_file_location("child", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    zygote = module.Zygote()
    try:
        yield zygote
    finally:
        zygote.close()
