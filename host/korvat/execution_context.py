"""The execution phase of the run and the decorator that limits a strategy
API function to some phases."""
import functools
import inspect

from korvat.utils import forwarding_function

__all__ = ["ExecutionContext", "PhaseNotAllowed"]


class PhaseNotAllowed(RuntimeError):
    """A strategy API function was called in an execution phase in which it
    may not be called. Raised tagged as a user error."""


def _tag_user_error(exc):
    from korvat.utils.exception import patch_user_exc
    return patch_user_exc(exc)


def _global_phase():
    """EXECUTION_PHASE.GLOBAL."""
    from korvat.const import EXECUTION_PHASE
    return EXECUTION_PHASE.GLOBAL


class ExecutionContext:
    """The current execution phase (an EXECUTION_PHASE member).

    ``ExecutionContext.phase()`` gives it; outside any run it is
    ``EXECUTION_PHASE.GLOBAL``. The driver of a run (and tests) set it with
    ``ExecutionContext.set_phase(phase)`` or for a block with
    ``with ExecutionContext(phase): ...``, which restores the previous
    phase on leaving the block.
    """

    # The current phase itself: GLOBAL outside any run.
    _phase = _global_phase()

    def __init__(self, phase):
        self._new_phase = phase
        self._saved = []

    def __enter__(self):
        self._saved.append(ExecutionContext._phase)
        ExecutionContext._phase = self._new_phase
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        ExecutionContext._phase = self._saved.pop()
        return False

    # phase() -> the current phase; set after the class below: the strategy
    # API reads it on every call of some functions, so it is a built-in
    # getter of the class attribute (no Python frame).

    @classmethod
    def set_phase(cls, phase):
        """Set the current phase."""
        ExecutionContext._phase = phase

    @classmethod
    def reset(cls):
        """Back to the phase outside any run (GLOBAL)."""
        ExecutionContext._phase = _global_phase()

    @staticmethod
    def enforce_phase(*phases):
        """Decorator factory: the decorated function may be called only in
        one of ``phases``; a call in any other phase raises
        ``PhaseNotAllowed`` (tagged as a user error) before the function
        runs.

        The wrapper has the function's own signature where it can be read
        (so a call that does not fit fails with the interpreter's own
        ``TypeError``, as the function would), else takes any arguments."""
        allowed = tuple(phases)

        def decorator(func):
            def refuse():
                phase = ExecutionContext.phase()
                raise _tag_user_error(PhaseNotAllowed(
                    "{} cannot be called in phase {}; allowed phases: {}".format(
                        getattr(func, "__name__", repr(func)), phase,
                        ", ".join(str(p) for p in allowed) or "none")))

            try:
                signature = inspect.signature(func)
            except (TypeError, ValueError):
                signature = None
            if signature is None:
                def wrapper(*args, **kwargs):
                    if ExecutionContext._phase not in allowed:
                        refuse()
                    return func(*args, **kwargs)
            else:
                def prologue(prefix):
                    line = "    if {0}context._phase not in {0}allowed: {0}refuse()".format(
                        prefix)
                    return [line], {prefix + "context": ExecutionContext,
                                    prefix + "allowed": allowed, prefix + "refuse": refuse}
                wrapper = forwarding_function(func, signature, prologue, "phases of {}".format(
                    getattr(func, "__name__", "function")))
            return functools.wraps(func)(wrapper)

        return decorator


ExecutionContext.phase = staticmethod(functools.partial(getattr, ExecutionContext, "_phase"))
