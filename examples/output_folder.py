"""The output folder of a run, replaced whole when the run has finished.

A run's tables are written into a fresh folder beside the output folder
(".NAME.PID-XXXXXXXX.partial", PID the process's id), made before the run
starts so that a folder that cannot be written fails the run before it
runs. When the run has finished, that folder takes the output folder's
place; a run that fails or is interrupted removes it and leaves the output
folder as it was, or, when there was none, makes none (nor the folders
above it that it made).

A run killed outright (SIGKILL, a power cut) cannot remove its folder: the
next run into the same output folder removes such leftovers, the folders
beside it named by that pattern whose process no longer runs (or whose
name holds no process id, as earlier versions named them). A live run's
folder is left alone, as is anything else: a file or a link of such a
name, and a folder set aside during a swap (".NAME.PID-XXXXXXXX.old")
while the output folder is missing, since it then holds the only copy of
the earlier tables.

POSIX can replace a folder by another in one step only when the one
replaced is empty, so the swap is two renames in the same parent folder:
the old folder aside (".NAME.PID-XXXXXXXX.old"), then the new one into its
place, after which the old one is removed. A reader sees the old tables,
for a moment no folder, then the new tables: never some of each. An
interrupt (Ctrl-C) that arrives during the swap takes effect once the swap
is done, so an interrupted run never leaves the folder missing.

The folder is the run's own: one that holds anything but a run's tables is
refused, as replacing it would throw that away.
"""
import contextlib
import os
import pathlib
import re
import secrets
import shutil
import signal
import stat
import threading

from korvat.utils.logger import user_system_log


# What follows ".NAME." in the names of the folders a run makes beside the
# output folder NAME: the id of the process (absent in the names earlier
# versions made), eight hexadecimal digits, the kind.
_OWN_NAME = re.compile(r"(?:([0-9]{1,10})-)?[0-9a-f]{8}\.(partial|old)")


class OutputRefused(ValueError):
    """The output folder cannot be written or replaced (the message says
    why)."""


class OutputFolder:
    """`path`: the output folder, whose entries may be the files named in
    `names` and nothing else. The folder to write the tables into is
    `staging`; `commit()` puts it in the output folder's place, `discard()`
    drops it."""

    def __init__(self, path, names):
        self.path = pathlib.Path(path)
        self._names = frozenset(names)
        # A link to a folder: the folder it leads to is replaced, the link
        # stays.
        self._target = pathlib.Path(os.path.realpath(self.path))
        self._made = []  # folders above the output folder made for it
        self.staging = None
        self.committed = False
        self._check_entries()
        parent = self._target.parent
        try:
            self._make_parents(parent)
            self._remove_leftovers(parent)
            self.staging = self._fresh(parent, "partial", make=True)
        except OSError as exc:
            self.discard()
            raise self._refused(exc.strerror or str(exc)) from None

    def _refused(self, why):
        return OutputRefused("cannot write the output to {}: {}".format(self.path, why))

    def _check_entries(self):
        """Refuse an output folder that is not a folder, or that holds
        anything but a run's tables."""
        target = self._target
        if not os.path.lexists(target):
            return
        if not target.is_dir():
            raise self._refused("it is a file, not a folder")
        try:
            entries = sorted(os.listdir(target))
        except OSError as exc:
            raise self._refused(exc.strerror or str(exc)) from None
        foreign = [name for name in entries if name not in self._names
                   or (os.path.isdir(target / name) and not os.path.islink(target / name))]
        if foreign:
            shown = ", ".join(foreign[:5]) + (", ..." if len(foreign) > 5 else "")
            raise self._refused(
                "it holds more than a run's tables ({}), which replacing it would throw "
                "away: give a folder of its own".format(shown))

    def _make_parents(self, parent):
        missing = []
        while not os.path.lexists(parent):
            missing.append(parent)
            parent = parent.parent
        for folder in reversed(missing):
            os.mkdir(folder)
            self._made.append(folder)

    def _remove_leftovers(self, parent):
        """Remove the folders beside the output folder that runs into it
        left when they were killed (see the top of this module)."""
        prefix = ".{}.".format(self._target.name)
        try:
            names = os.listdir(parent)
        except OSError:
            return
        for name in names:
            found = name.startswith(prefix) and _OWN_NAME.fullmatch(name, len(prefix))
            if not found:
                continue
            pid, kind = found.groups()
            if pid is not None and _process_runs(int(pid)):
                continue
            if kind == "old" and not os.path.lexists(self._target):
                continue
            path = parent / name
            try:
                if not stat.S_ISDIR(os.lstat(path).st_mode):
                    continue   # a file or a link of that name is not the driver's
                shutil.rmtree(path)
            except OSError as exc:
                user_system_log.warn("a folder an earlier run left, {}, could not be removed: "
                                     "{}", path, exc)

    def _fresh(self, parent, kind, make=False):
        """A name beside the output folder that nothing has: made as a
        folder (with the modes the process gives new folders) when `make`."""
        while True:
            path = parent / ".{}.{}-{}.{}".format(self._target.name, os.getpid(),
                                                  secrets.token_hex(4), kind)
            if make:
                try:
                    os.mkdir(path)
                except FileExistsError:
                    continue
                return path
            if not os.path.lexists(path):
                return path

    def commit(self):
        """Put the written tables in the output folder's place."""
        target, staging = self._target, self.staging
        with _interrupts_deferred():
            # Checked again: what was put into the folder during the run
            # would be thrown away with it.
            self._check_entries()
            old = None
            if os.path.lexists(target):
                os.chmod(staging, stat.S_IMODE(os.stat(target).st_mode))
                old = self._fresh(target.parent, "old")
                os.rename(target, old)
            try:
                os.rename(staging, target)
            except BaseException:
                if old is not None:
                    os.rename(old, target)
                raise
            self.staging = None
            self._made = []
            self.committed = True
            if old is not None:
                try:
                    shutil.rmtree(old)
                except OSError as exc:
                    user_system_log.warn("the earlier tables, set aside in {}, could not be "
                                         "removed: {}", old, exc)

    def discard(self):
        """Drop the tables written so far and the folders made for them
        (nothing once committed)."""
        if self.staging is not None:
            shutil.rmtree(self.staging, ignore_errors=True)
            self.staging = None
        while self._made:
            try:
                os.rmdir(self._made.pop())
            except OSError:
                break


def _process_runs(pid):
    """Whether a process of that id runs (this one included); in doubt,
    yes."""
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (OSError, OverflowError):
        return True    # another user's (EPERM), or no id a process can have
    return True


@contextlib.contextmanager
def _interrupts_deferred():
    """Hold back SIGINT's handler (KeyboardInterrupt) until the block is
    done. Only the main thread can change a signal's handler; elsewhere the
    block runs as it is (an interrupt is raised in the main thread
    anyway)."""
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or previous is None:
        # (None: a handler set outside Python, which could not be put back)
        yield
        return
    caught = []
    signal.signal(signal.SIGINT, lambda signum, frame: caught.append(frame))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if caught:
            if callable(previous):
                previous(signal.SIGINT, caught[0])
            elif previous == signal.SIG_DFL:
                os.kill(os.getpid(), signal.SIGINT)
