"""The attribute-carrying function objects of the extension modules (the
published API functions, module functions and methods of classes) copy as
themselves and pickle by reference, as Python functions do."""
import copy
import importlib
import pathlib
import pickle
import weakref

import pytest

from korvat.api import core_verbs, extra_verbs
from korvat.core.algo_state import AlgoState
from korvat.interface import AbstractPersistProvider

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
MODULES = sorted(
    ".".join(p.relative_to(SRC).with_suffix("").parts)
    for p in (SRC / "korvat").rglob("*.cpp")
    # not the other sources of a module, in the folder beside its body
    if not p.parent.with_suffix(".cpp").exists()
)


def is_function_object(obj):
    # Found by name, so that a module carrying a copy of its own of the type
    # would show (see the test of one type below).
    kind = type(obj)
    return kind.__module__ == "korvat" and kind.__qualname__ == "function"


def function_objects():
    """(module.qualname, object) of every function object that a module or
    one of its own classes holds, each once."""
    found = {}
    for name in MODULES:
        module = importlib.import_module(name)
        for value in vars(module).values():
            candidates = [value]
            if isinstance(value, type) and value.__module__ == name:
                candidates += vars(value).values()
            for obj in candidates:
                if is_function_object(obj):
                    found[id(obj)] = ("{}.{}".format(obj.__module__, obj.__qualname__), obj)
    return sorted(found.values(), key=lambda item: item[0])


FUNCTIONS = function_objects()


def test_the_walk_finds_api_functions_module_functions_and_methods():
    where = {w for w, _ in FUNCTIONS}
    assert {"korvat.api.core_verbs.history_bars", "korvat.api.core_verbs.get_order",
            "korvat.api.extra_verbs.order", "korvat.api.extra_verbs.symbol",
            "korvat.utils.transformer.ast_parse",
            "korvat.interface.AbstractPersistProvider.store",
            "korvat.utils.state_keeper.PersistHelper.persist"} <= where
    assert len(FUNCTIONS) > 80


def test_the_function_objects_of_every_module_are_of_one_type():
    from korvat.interface import AbstractAccount
    from korvat.utils.transformer import Transformer
    assert type(AbstractAccount.order) is type(Transformer.visit)
    assert len({type(function) for _, function in FUNCTIONS}) == 1
    assert len({function.__module__ for _, function in FUNCTIONS}) >= 10


@pytest.mark.parametrize("where, function", FUNCTIONS, ids=[w for w, _ in FUNCTIONS])
def test_a_function_object_copies_as_itself_and_pickles_by_reference(where, function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy([function, {"f": function}]) == [function, {"f": function}]
    last = function.__qualname__.rpartition(".")[2]
    if last.startswith("__") and not last.endswith("__"):
        # A name-mangled private method is not found under its qualified
        # name, nor is a Python function defined so.
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(function)
        return
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(function, protocol)
        assert pickle.loads(data) is function
    assert function.__module__.encode() in pickle.dumps(function)


@pytest.mark.parametrize("where, function", FUNCTIONS, ids=[w for w, _ in FUNCTIONS])
def test_a_function_object_takes_weak_references(where, function):
    ref = weakref.ref(function)
    assert ref() is function
    assert weakref.getweakrefcount(function) >= 1


def test_a_weak_reference_to_a_function_object_dies_with_it():
    # the wrapper is made here, a function whose call runs C++ directly
    wrapper = core_verbs.api_exc_patch(lambda: None)
    died = []
    ref = weakref.ref(wrapper, died.append)
    del wrapper
    assert ref() is None and died == [ref]


def test_a_weak_method_of_a_function_object_method():
    from korvat.utils.state_keeper import PersistHelper
    helper = PersistHelper.__new__(PersistHelper)
    method = weakref.WeakMethod(helper.persist)
    assert method() == helper.persist
    del helper
    assert method() is None


def test_a_function_found_under_its_name_as_another_object_is_refused(monkeypatch):
    # pickle checks that module.qualname leads back to the very object.
    original = core_verbs.get_order
    monkeypatch.setattr(core_verbs, "get_order", lambda order: order)
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(original)
    monkeypatch.delattr(core_verbs, "get_order")
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(original)


def test_a_function_object_without_any_name_is_refused_with_a_type_error():
    # The wrapper that classifies a published function's errors carries the
    # names of what it wraps; one stripped of them cannot be found again.
    wrapper = core_verbs.api_exc_patch(lambda: None)
    for name in ("__qualname__", "__name__"):
        delattr(wrapper, name)
    assert copy.copy(wrapper) is wrapper and copy.deepcopy(wrapper) is wrapper
    with pytest.raises(TypeError, match="cannot pickle 'korvat.function' object"):
        pickle.dumps(wrapper)


def test_a_context_keeps_attributes_holding_api_functions(monkeypatch):
    from korvat.core import algo_state
    warnings = []

    class Log:
        def warn(self, *args):
            warnings.append(args)

        def debug(self, *args):
            pass

    monkeypatch.setattr(algo_state, "user_system_log", Log())
    monkeypatch.setattr(algo_state, "system_log", Log())
    context = AlgoState()
    context.fetch = core_verbs.history_bars
    context.place = extra_verbs.order
    context.table = {"store": AbstractPersistProvider.store, "symbol": extra_verbs.symbol}
    restored = AlgoState()
    restored.set_state(context.get_state())
    assert warnings == []
    assert restored.fetch is core_verbs.history_bars
    assert restored.place is extra_verbs.order
    assert restored.table == {"store": AbstractPersistProvider.store,
                              "symbol": extra_verbs.symbol}
