"""The strategy API and the lists of valid argument names."""
import importlib as _importlib

_LAZY_SUBMODULES = frozenset({"names"})


def __getattr__(name):
    if name in _LAZY_SUBMODULES:
        return _importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
