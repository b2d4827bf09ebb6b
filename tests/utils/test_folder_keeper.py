"""The file-per-key persist provider over a temporary directory: one file
per key inside the directory, states replaced whole, and read errors that are
not taken for "nothing stored"."""
import errno
import os
import subprocess
import sys
import textwrap
import time

import pytest

from korvat.interface import AbstractPersistProvider
from korvat.utils.folder_keeper import FolderKeeper


@pytest.fixture
def keeper(tmp_path):
    return FolderKeeper(str(tmp_path / "persist"))


def files(directory):
    return sorted(os.listdir(directory))


def test_default_directory_is_made_in_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    first = FolderKeeper()
    second = FolderKeeper()   # the directory exists already
    assert isinstance(first, AbstractPersistProvider)
    assert (tmp_path / "persist").is_dir()
    first.store("portfolio", b"state")
    assert second.load("portfolio") == b"state"


def test_nested_directories_are_made(tmp_path):
    FolderKeeper(str(tmp_path / "a" / "b")).store("k", b"v")
    assert (tmp_path / "a" / "b" / "k").read_bytes() == b"v"


@pytest.mark.parametrize("value", [b"abc", b"", bytes(range(256)) * 1000])
def test_the_key_file_holds_exactly_the_stored_bytes(keeper, tmp_path, value):
    keeper.store("state", b"an older and longer state")
    keeper.store("state", value)
    assert (tmp_path / "persist" / "state").read_bytes() == value
    assert keeper.load("state") == value
    assert files(tmp_path / "persist") == ["state"]   # no temporary file left


def test_a_bytes_subclass_is_accepted(keeper):
    class Raw(bytes):
        pass
    keeper.store("k", Raw(b"xyz"))
    assert type(keeper.load("k")) is bytes and keeper.load("k") == b"xyz"


def test_a_relative_directory_follows_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    keeper = FolderKeeper("persist")
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert keeper.load("k") is None
    os.mkdir("persist")
    keeper.store("k", b"v")
    assert (tmp_path / "elsewhere" / "persist" / "k").read_bytes() == b"v"


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("value", ["text", bytearray(b"x"), memoryview(b"x"), None, 1])
def test_only_bytes_are_stored_and_the_old_state_stays(keeper, tmp_path, value):
    keeper.store("k", b"old")
    with pytest.raises(AssertionError, match="^value must be bytes$"):
        keeper.store("k", value)
    assert keeper.load("k") == b"old"
    assert files(tmp_path / "persist") == ["k"]


def test_the_bytes_check_also_runs_without_assertions(tmp_path):
    script = textwrap.dedent("""
        import sys
        from korvat.utils.folder_keeper import FolderKeeper
        keeper = FolderKeeper(sys.argv[1])
        keeper.store("k", b"old")
        try:
            keeper.store("k", "new")
        except AssertionError as e:
            print(e)
        print(keeper.load("k"))
    """)
    done = subprocess.run([sys.executable, "-O", "-c", script, str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["value must be bytes", "b'old'"]


@pytest.mark.parametrize("key, reason", [
    ("", "empty"),
    ("/etc/passwd", "absolute path"),
    ("../outside", "path separator"),
    ("sub/state", "path separator"),
    ("state/", "path separator"),
    (".", "directory"),
    ("..", "directory"),
    ("a\0b", "NUL"),
    (".korvat-tmp-0123456789abcdef", "temporary file"),
])
def test_a_key_that_is_no_plain_file_name_is_refused(keeper, tmp_path, key, reason):
    keeper.store("state", b"good")
    with pytest.raises(ValueError, match=reason):
        keeper.store(key, b"evil")
    with pytest.raises(ValueError, match=reason):
        keeper.load(key)
    assert files(tmp_path) == ["persist"]
    assert files(tmp_path / "persist") == ["state"]
    assert keeper.load("state") == b"good"


@pytest.mark.parametrize("key", [b"state", 1, None])
def test_a_key_that_is_no_text_is_refused(keeper, key):
    with pytest.raises(TypeError, match="persist key is a str"):
        keeper.store(key, b"x")
    with pytest.raises(TypeError, match="persist key is a str"):
        keeper.load(key)


@pytest.mark.parametrize("key", [".hidden", "..more", "a.b", "平安", "with space", "x" * 255])
def test_unusual_but_plain_file_names_are_kept(keeper, key):
    keeper.store(key, key.encode())
    assert keeper.load(key) == key.encode()


# Keys with lone surrogates name files whose bytes do not decode; they are
# kept while no other key encodes to the same name.
ONE_TO_ONE = ["state", "é", "平安", "\udcff", "\udcc3", "a\udc80b", "é\udcff"]


def test_keys_and_file_names_map_one_to_one(keeper, tmp_path):
    for key in ONE_TO_ONE:
        keeper.store(key, key.encode("utf-8", "surrogatepass"))
    for key in ONE_TO_ONE:
        assert keeper.load(key) == key.encode("utf-8", "surrogatepass")
    # the file of a key is named by its file-system bytes, as it always was
    assert sorted(os.listdir(os.fsencode(tmp_path / "persist"))) == \
        sorted(os.fsencode(key) for key in ONE_TO_ONE)


@pytest.mark.parametrize("key, reason", [
    ("\udcc3\udca9", "no file name of its own: .* the key 'é'"),        # the bytes of "é"
    ("\udce5\udcb9\udcb3\udce5\udcae\udc89", "the key '平安'"),
    ("a\udcc3\udca9", "the key 'aé'"),
    ("\ud800", "cannot be a file name"),                                  # encodes to no bytes
    ("\udbff\udfff", "cannot be a file name"),
    ("\udc41", "cannot be a file name"),                                  # would be an ASCII "A"
])
def test_a_key_that_would_share_another_keys_file_is_refused(keeper, tmp_path, key, reason):
    keeper.store("é", b"e-acute")
    keeper.store("平安", b"ping-an")
    with pytest.raises(ValueError, match=reason) as info:
        keeper.store(key, b"evil")
    assert type(info.value) is ValueError and "persist key" in str(info.value)
    with pytest.raises(ValueError, match=reason):
        keeper.load(key)
    assert (keeper.load("é"), keeper.load("平安")) == (b"e-acute", b"ping-an")
    assert files(tmp_path / "persist") == sorted(["é", "平安"])


# ------------------------------------------------------------- read errors

def test_load_of_a_key_never_stored_is_none(keeper, tmp_path):
    assert keeper.load("never") is None
    assert keeper.load("never", large_file=True) is None


def test_a_missing_directory_reads_as_nothing_stored(tmp_path):
    keeper = FolderKeeper(str(tmp_path / "persist"))
    os.rmdir(tmp_path / "persist")
    assert keeper.load("k") is None
    with pytest.raises(FileNotFoundError):
        keeper.store("k", b"v")


def test_a_file_in_place_of_the_directory(tmp_path):
    (tmp_path / "blocked").write_bytes(b"")
    keeper = FolderKeeper(str(tmp_path / "blocked"))   # built without error
    with pytest.raises(NotADirectoryError):
        keeper.store("k", b"v")
    assert keeper.load("k") is None


def test_a_read_error_is_raised_not_taken_for_nothing_stored(keeper, tmp_path):
    os.mkdir(tmp_path / "persist" / "k")
    with pytest.raises(IsADirectoryError):
        keeper.load("k")
    with pytest.raises(IsADirectoryError):
        keeper.store("k", b"v")
    assert files(tmp_path / "persist") == ["k"]


def test_a_construction_error_other_than_an_os_error_is_raised():
    with pytest.raises(TypeError):
        FolderKeeper(None)
    with pytest.raises(TypeError):
        FolderKeeper(12)


def test_a_failed_write_keeps_the_previous_state(tmp_path):
    # The file size limit makes the write of the new state fail half way.
    script = textwrap.dedent("""
        import os, resource, signal, sys
        from korvat.utils.folder_keeper import FolderKeeper
        keeper = FolderKeeper(sys.argv[1])
        keeper.store("k", b"old state")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            keeper.store("k", b"x" * 100000)
        except OSError as e:
            print("error", e.errno, e.filename == os.path.join(sys.argv[1], "k"))
        print(keeper.load("k"), sorted(os.listdir(sys.argv[1])))
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["error {} True".format(errno.EFBIG),
                                           "b'old state' ['k']"]


# ------------------------------------------------------- non-regular files

NOT_REGULAR_SCRIPT = """
import os, resource, socket, sys
from korvat.utils.folder_keeper import FolderKeeper
resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))
directory, kind = sys.argv[1], sys.argv[2]
keeper = FolderKeeper(directory)
path = os.path.join(directory, "k")
if kind == "fifo":
    os.mkfifo(path)
elif kind == "device":
    os.symlink("/dev/zero", path)
elif kind == "socket":
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen()
try:
    print("answered", keeper.load("k"))
except OSError as e:
    print(type(e).__name__, e)
keeper.store("k", b"new")   # a store replaces whatever was there
print(keeper.load("k"))
"""


@pytest.mark.parametrize("kind, message", [
    ("fifo", "OSError the file of persist key 'k' is not a regular file: {}/k"),
    ("device", "OSError the file of persist key 'k' is not a regular file: {}/k"),
    ("socket", "OSError [Errno {}] No such device or address: '{{}}/k'".format(errno.ENXIO)),
])
def test_load_reads_only_a_regular_file(tmp_path, kind, message):
    # A FIFO without a writer blocked the load (and the restore) for ever,
    # and a device that never ends was read until memory ran out.
    done = subprocess.run([sys.executable, "-c", NOT_REGULAR_SCRIPT, str(tmp_path), kind],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n")[:2] == [message.format(tmp_path), "b'new'"]


HUGE_FILE_SCRIPT = """
import os, resource, sys
from korvat.utils.folder_keeper import FolderKeeper
keeper = FolderKeeper(sys.argv[1])
keeper.store("small", b"still here")
with open(os.path.join(sys.argv[1], "huge"), "wb") as f:
    f.truncate(3 << 30)   # sparse: takes no room on disk
resource.setrlimit(resource.RLIMIT_AS, (1_500_000 * 1024, 1_500_000 * 1024))
try:
    keeper.load("huge")
    print("loaded")
except MemoryError:
    print("MemoryError")
print(keeper.load("small"))
"""


def test_a_state_too_large_for_memory_is_a_memory_error(tmp_path):
    done = subprocess.run([sys.executable, "-c", HUGE_FILE_SCRIPT, str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n")[:2] == ["MemoryError", "b'still here'"]


# --------------------------------------------------------------- file modes

@pytest.fixture
def umask():
    """Sets the process's umask for one test."""
    saved = os.umask(0o022)
    os.umask(saved)
    yield os.umask
    os.umask(saved)


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002])
def test_a_new_key_file_gets_the_mode_a_plain_open_gives(keeper, tmp_path, umask, mask):
    umask(mask)
    with open(tmp_path / "plain", "wb") as f:
        f.write(b"x")
    keeper.store("k", b"state")
    mode = os.stat(tmp_path / "persist" / "k").st_mode & 0o7777
    assert mode == os.stat(tmp_path / "plain").st_mode & 0o7777 == 0o666 & ~mask


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o660, 0o644, 0o700])
def test_a_replaced_key_file_keeps_its_mode(keeper, tmp_path, umask, mode):
    umask(0o022)
    keeper.store("k", b"old")
    os.chmod(tmp_path / "persist" / "k", mode)
    keeper.store("k", b"new")
    assert os.stat(tmp_path / "persist" / "k").st_mode & 0o7777 == mode
    assert keeper.load("k") == b"new"


# -------------------------------------------- leftovers of killed writers

TEMP = ".korvat-tmp-0123456789abcdef"


def age(path, hours):
    """Sets the path's times (not a symlink's target's) `hours` into the past."""
    stamp = time.time() - hours * 3600
    os.utime(path, (stamp, stamp), follow_symlinks=False)


def plant_leftovers(directory):
    """Files a killed writer and others left: {name: kept?}."""
    directory.mkdir(exist_ok=True)
    (directory / "elsewhere").mkdir()
    names = {
        TEMP: False,                                   # a stale temporary file
        ".korvat-tmp-fedcba9876543210": True,          # being written right now
        ".korvat-tmp-0123456789abcde": True,           # 15 digits
        ".korvat-tmp-0123456789abcdef0": True,         # 17 digits
        ".korvat-tmp-0123456789ABCDEF": True,          # upper case
        ".korvat-tmp-0123456789abcdeg": True,          # not hexadecimal
        "korvat-tmp-0123456789abcdef": True,           # no leading dot
        "state": True,                                 # a key
    }
    for name in names:
        (directory / name).write_bytes(b"left over")
        if name != ".korvat-tmp-fedcba9876543210":
            age(directory / name, 2)
    # A directory and a symlink of the temporary naming are not files the
    # keeper made.
    (directory / ".korvat-tmp-1111111111111111").mkdir()
    age(directory / ".korvat-tmp-1111111111111111", 2)
    (directory / "elsewhere" / "target").write_bytes(b"kept")
    age(directory / "elsewhere" / "target", 2)
    os.symlink(directory / "elsewhere" / "target", directory / ".korvat-tmp-2222222222222222")
    age(directory / ".korvat-tmp-2222222222222222", 2)
    names.update({".korvat-tmp-1111111111111111": True, ".korvat-tmp-2222222222222222": True,
                  "elsewhere": True})
    return sorted(name for name, kept in names.items() if kept)


def test_a_starting_keeper_removes_stale_temporary_files_only(tmp_path):
    kept = plant_leftovers(tmp_path / "persist")
    keeper = FolderKeeper(str(tmp_path / "persist"))
    assert files(tmp_path / "persist") == kept
    assert (tmp_path / "persist" / "elsewhere" / "target").read_bytes() == b"kept"
    assert keeper.load("state") == b"left over"


def test_a_storing_keeper_removes_stale_temporary_files(tmp_path):
    # The directory appears only after the keeper was made, so the first
    # look at it is the store's.
    (tmp_path / "persist").write_bytes(b"")
    keeper = FolderKeeper(str(tmp_path / "persist"))
    os.remove(tmp_path / "persist")
    kept = plant_leftovers(tmp_path / "persist")
    keeper.store("k", b"v")
    assert files(tmp_path / "persist") == sorted(kept + ["k"])


def test_a_temporary_file_of_a_live_write_is_left_alone(tmp_path):
    (tmp_path / "persist").mkdir()
    (tmp_path / "persist" / TEMP).write_bytes(b"being written")
    age(tmp_path / "persist" / TEMP, 0.9)   # written to 54 minutes ago
    keeper = FolderKeeper(str(tmp_path / "persist"))
    keeper.store("k", b"v")
    assert files(tmp_path / "persist") == sorted([TEMP, "k"])
