"""The strategy API and the lists of valid argument names.

``strategy_scope()`` is the namespace a strategy runs in: every name that the
API modules list in their ``__all__``, each once.
"""
import importlib as _importlib

_LAZY_SUBMODULES = frozenset({"names"})

# The modules whose __all__ makes up the strategy's API, in the order a
# strategy would star-import them.
API_MODULES = ("korvat.api.core_verbs", "korvat.api.extra_verbs")


def strategy_scope():
    """A new dictionary holding the strategy API: each name listed in the
    ``__all__`` of the API modules, bound to the module's object of that
    name (a later module wins over an earlier one, as a star import would).
    The loaders run the strategy's code in it."""
    scope = {}
    for module_name in API_MODULES:
        module = _importlib.import_module(module_name)
        for name in module.__all__:
            scope[name] = getattr(module, name)
    return scope


def __getattr__(name):
    if name in _LAZY_SUBMODULES:
        return _importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
