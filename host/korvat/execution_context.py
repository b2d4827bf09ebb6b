"""The execution phase of the run and the decorator that limits a strategy
API function to some phases."""
import functools

__all__ = ["ExecutionContext", "PhaseNotAllowed"]


class PhaseNotAllowed(RuntimeError):
    """A strategy API function was called in an execution phase in which it
    may not be called. Raised tagged as a user error."""


def _tag_user_error(exc):
    try:
        from korvat.utils.exception import patch_user_exc
    except ImportError:
        return exc
    return patch_user_exc(exc)


def _global_phase():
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

    # None stands for GLOBAL, so that importing this module does not need
    # the compiled korvat.const.
    _phase = None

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

    @classmethod
    def phase(cls):
        phase = ExecutionContext._phase
        return _global_phase() if phase is None else phase

    @classmethod
    def set_phase(cls, phase):
        """Set the current phase."""
        ExecutionContext._phase = phase

    @classmethod
    def reset(cls):
        """Back to the phase outside any run (GLOBAL)."""
        ExecutionContext._phase = None

    @staticmethod
    def enforce_phase(*phases):
        """Decorator factory: the decorated function may be called only in
        one of ``phases``; a call in any other phase raises
        ``PhaseNotAllowed`` (tagged as a user error) before the function
        runs."""
        allowed = tuple(phases)

        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = ExecutionContext._phase
                if phase is None:
                    phase = _global_phase()
                if phase not in allowed:
                    raise _tag_user_error(PhaseNotAllowed(
                        "{} cannot be called in phase {}; allowed phases: {}".format(
                            getattr(func, "__name__", repr(func)), phase,
                            ", ".join(str(p) for p in allowed) or "none")))
                return func(*args, **kwargs)

            return wrapper

        return decorator
