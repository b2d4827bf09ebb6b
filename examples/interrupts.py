"""Ctrl-C for the back-test driver, from the first line of its command on.

Python's own SIGINT handler raises KeyboardInterrupt wherever the program
is, and the code it lands in may make something else of it: an error of
its own with the interrupt as its cause or context (an extension module
that "Encountered an error while initializing", a file "not readable"), or
nothing at all, when it swallows it. The driver takes as Ctrl-C every error
whose chain of causes and contexts holds a KeyboardInterrupt
(`caused_by_interrupt`), and, where the handler here is in place
(`take_sigint`, `sigint_counted`), every SIGINT that came, whatever became
of its KeyboardInterrupt (`received` counts them).

`run_command` is the command line as scripts/run starts it: the handler is
in place before the driver's own imports (numpy, pandas, korvat), which take
a noticeable time. This module imports nothing that the interpreter has not
loaded already when it starts, so that the handler is in place at once: the
signal functions come from the interpreter's own `_signal`, which the
standard `signal` wraps (importing that takes milliseconds, for its
enumerations).
"""
import _signal as signal
import os
import sys

# The exit status of a run interrupted by Ctrl-C, as a shell shows it.
EXIT_INTERRUPTED = 128 + signal.SIGINT

_received = 0


def _count_sigint(signum, frame):
    """SIGINT's handler here: Python's own, counting."""
    global _received
    _received += 1
    raise KeyboardInterrupt


def received():
    """How many SIGINTs the handler here has taken."""
    return _received


def take_sigint():
    """Put the handler here in place of Python's own, in the main thread;
    answers whether it is in place (not where another handler was set, or
    outside the main thread)."""
    current = signal.getsignal(signal.SIGINT)
    if current is _count_sigint:
        return True
    if current is not signal.default_int_handler:
        return False
    try:
        signal.signal(signal.SIGINT, _count_sigint)
    except ValueError:
        return False   # not the main thread
    return True


class sigint_counted:
    """A block with the handler here in place (take_sigint), and Python's
    own again after it where the block put it there."""

    def __enter__(self):
        self._put = signal.getsignal(signal.SIGINT) is signal.default_int_handler \
            and take_sigint()
        return self

    def __exit__(self, *exc):
        if self._put and signal.getsignal(signal.SIGINT) is _count_sigint:
            signal.signal(signal.SIGINT, signal.default_int_handler)


def caused_by_interrupt(exc, since=None):
    """Whether the error `exc` comes of Ctrl-C: a KeyboardInterrupt, or an
    error with one among its causes and contexts (or in an exception
    group), at any depth; with `since`, a count of received(), also any
    error once a SIGINT has come after it."""
    if since is not None and _received != since:
        return True
    seen, todo = set(), [exc]
    while todo:
        error = todo.pop()
        if error is None or id(error) in seen:
            continue
        seen.add(id(error))
        if isinstance(error, KeyboardInterrupt):
            return True
        todo += (error.__cause__, error.__context__)
        if isinstance(error, BaseExceptionGroup):
            todo += error.exceptions
    return False


def exit_process(status):
    """End the process with an exit status of the command line. After
    Ctrl-C the process ends by SIGINT, as the interpreter ends it on an
    interrupt that nothing handled, so that a shell running it in a loop
    stops too."""
    if status == EXIT_INTERRUPTED:
        sys.stdout.flush()
        sys.stderr.flush()
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    sys.exit(status)


def _quiet_on_interrupts(hook):
    """sys.unraisablehook that drops an interrupt raised where nothing can
    take it (a finaliser): it was counted, and the driver says so itself."""
    def unraisable(report):
        if not caused_by_interrupt(report.exc_value):
            hook(report)
    return unraisable


def run_command(prog, argv=None):
    """The driver's command line (demo.main) with Ctrl-C taken from here
    on: Ctrl-C, or an error it caused, before the driver has started ends
    the process as an interrupt with one line, "interrupted before the run
    started"; later on the driver says where the run was itself."""
    take_sigint()
    sys.unraisablehook = _quiet_on_interrupts(sys.unraisablehook)
    try:
        import demo
        if _received:
            raise KeyboardInterrupt   # one that an import swallowed
        status = demo.main(argv, prog=prog)
    except BaseException as exc:
        if isinstance(exc, SystemExit) or not caused_by_interrupt(exc, 0):
            raise
        print("{}: interrupted before the run started".format(prog), file=sys.stderr)
        status = EXIT_INTERRUPTED
    exit_process(status)
