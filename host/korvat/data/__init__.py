"""The default data source, its stores and the static tables."""
import importlib as _importlib

_LAZY_SUBMODULES = frozenset({"tenor_tools"})


def __getattr__(name):
    if name in _LAZY_SUBMODULES:
        return _importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
