"""korvat: event-driven trading engine."""
import importlib as _importlib

# Submodules that are also read as attributes of the package. They are
# imported on first access so that importing the package itself never
# depends on a compiled module being present.
_LAZY_SUBMODULES = frozenset({"const"})


def __getattr__(name):
    if name in _LAZY_SUBMODULES:
        return _importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
