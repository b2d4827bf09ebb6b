"""The engine's loggers.

``system_log`` carries internal diagnostics, ``user_system_log`` messages
meant for the strategy's user, and ``user_log`` the strategy's own messages
(the strategy API hands it to strategies as ``logger``). A message is either
a ready text or a text with "{}" placeholders followed by the values to fill
them with.

The lines of ``user_system_log`` and ``user_log`` carry the run's clock: the
date-time of the bar or tick being run (the environment's ``calendar_dt``),
which in a back-test is the simulated one, not the wall clock. Lines logged
outside a run, and those of ``system_log``, carry the wall clock.
"""
import datetime
import logging
import sys

from korvat.environment import Environment

__all__ = ["KVLogger", "system_log", "user_system_log", "user_log"]

_ROOT_NAME = "korvat"


class KVLogger:
    """A thin front over a standard-library logger that formats messages
    with ``str.format`` instead of the %-operator."""

    __slots__ = ("_logger", "_run_clock")

    def __init__(self, name, run_clock=False):
        self._logger = logging.getLogger(name)
        self._run_clock = run_clock

    @property
    def logger(self):
        """The underlying ``logging.Logger``."""
        return self._logger

    @property
    def name(self):
        return self._logger.name

    @staticmethod
    def _format(msg, args, kwargs):
        if not args and not kwargs:
            return msg if isinstance(msg, str) else str(msg)
        text = str(msg)
        try:
            return text.format(*args, **kwargs)
        except (IndexError, KeyError, ValueError, AttributeError):
            # A text that does not fit its values is still logged, with the
            # values appended, rather than lost.
            extra = [repr(a) for a in args]
            extra += ["{}={!r}".format(k, v) for k, v in kwargs.items()]
            return "{} {}".format(text, " ".join(extra))

    def _log(self, level, msg, args, kwargs, exc_info=None):
        if self._logger.isEnabledFor(level):
            extra = {"run_dt": _run_dt()} if self._run_clock else None
            # stacklevel 3: the record points at the caller of debug/info/...
            self._logger.log(level, self._format(msg, args, kwargs),
                             exc_info=exc_info, extra=extra, stacklevel=3)

    def debug(self, msg, *args, **kwargs):
        self._log(logging.DEBUG, msg, args, kwargs)

    def info(self, msg, *args, **kwargs):
        self._log(logging.INFO, msg, args, kwargs)

    def warning(self, msg, *args, **kwargs):
        self._log(logging.WARNING, msg, args, kwargs)

    warn = warning

    def error(self, msg, *args, **kwargs):
        self._log(logging.ERROR, msg, args, kwargs)

    def exception(self, msg, *args, **kwargs):
        """Log at error level with the traceback of the exception being
        handled (or of ``msg`` itself when it is an exception object and no
        exception is being handled)."""
        exc_info = True
        if sys.exc_info()[0] is None and isinstance(msg, BaseException):
            exc_info = msg
        self._log(logging.ERROR, msg, args, kwargs, exc_info=exc_info)

    def __repr__(self):
        return "KVLogger({!r})".format(self._logger.name)


def _run_dt():
    """The date-time of the bar or tick being run, or None outside a run."""
    return getattr(Environment.get_instance(), "calendar_dt", None)


class _RunClockFormatter(logging.Formatter):
    """Stamps a line with the run's date-time where its record carries one
    (``run_dt``), with the wall clock otherwise."""

    def formatTime(self, record, datefmt=None):
        run_dt = getattr(record, "run_dt", None)
        if run_dt is None:
            return super().formatTime(record, datefmt)
        if not isinstance(run_dt, datetime.datetime):
            return str(run_dt)
        return run_dt.strftime(datefmt or "%Y-%m-%d %H:%M:%S")


def _configure_root():
    root = logging.getLogger(_ROOT_NAME)
    if root.level == logging.NOTSET:
        root.setLevel(logging.INFO)
    if not root.handlers:
        handler = logging.StreamHandler()
        handler.setFormatter(_RunClockFormatter(
            "[%(asctime)s] %(levelname)s %(name)s: %(message)s"))
        root.addHandler(handler)


_configure_root()

system_log = KVLogger(_ROOT_NAME + ".system")
user_system_log = KVLogger(_ROOT_NAME + ".user_system", run_clock=True)
user_log = KVLogger(_ROOT_NAME + ".user", run_clock=True)
