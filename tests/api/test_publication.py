"""Publication of the strategy API: __all__, the exception classification
around every published function, and names read at call time."""
import inspect
import sys
import traceback
import types

import pytest

from korvat.api import core_verbs, extra_verbs
from korvat.const import EXC_TYPE
from korvat.execution_context import PhaseNotAllowed
from korvat.utils import unwrapper
from korvat.utils.exception import (
    EXC_EXT_NAME,
    KVInvalidArgument,
    KVTypeError,
    patch_user_exc,
)

PUBLISHED = ["get_order", "get_open_orders", "cancel_order", "update_universe", "subscribe",
             "unsubscribe", "get_yield_curve", "history_bars", "all_instruments", "instruments",
             "sector", "industry", "get_trading_dates", "get_previous_trading_date",
             "get_next_trading_date", "get_dividend", "plot", "current_snapshot"]


def tag(exc):
    return getattr(exc, EXC_EXT_NAME, EXC_TYPE.NOTSET)


@pytest.fixture
def restore_core_verbs():
    """Undo what a test publishes in core_verbs."""
    names = list(core_verbs.__all__)
    namespace = dict(vars(core_verbs))
    yield
    core_verbs.__all__[:] = names
    for key in set(vars(core_verbs)) - set(namespace):
        delattr(core_verbs, key)
    for key, value in namespace.items():
        setattr(core_verbs, key, value)


# --------------------------------------------------------------- __all__

def test_all_lists_the_reexported_names_then_the_functions_in_definition_order():
    assert core_verbs.__all__ == [
        "logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder", "ORDER_STATUS",
        "SIDE", "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE", "EVENT",
    ] + PUBLISHED
    assert extra_verbs.__all__ == ["order", "order_to", "order", "order_to"]


@pytest.mark.parametrize("module, names", [
    ("korvat.api.core_verbs", set(core_verbs.__all__)),
    ("korvat.api.extra_verbs", {"order", "order_to"}),
])
def test_star_import_binds_exactly_the_published_names(module, names):
    scope = {}
    exec("from {} import *".format(module), scope)
    assert set(scope) - {"__builtins__"} == names
    for helper in ("to_date", "assure_order_book_id", "cal_style", "symbol", "now_time_str",
                   "decorate_api_exc", "export_as_api"):
        assert helper not in scope


def test_reexported_names_are_the_objects_of_their_modules():
    from korvat.model.instrument import IndustryCode, SectorCode
    from korvat.model.order import LimitOrder
    from korvat.utils.logger import user_log
    assert core_verbs.logger is user_log
    assert core_verbs.sector_code is SectorCode
    assert core_verbs.industry_code is IndustryCode
    assert core_verbs.LimitOrder is LimitOrder


# ------------------------------------------------------------ signatures

def test_published_functions_and_every_wrapper_below_them_keep_the_signature():
    for module, names in ((core_verbs, PUBLISHED), (extra_verbs, ["order", "order_to"])):
        for name in names:
            published = getattr(module, name)
            body = unwrapper(published)
            assert body is not published and not isinstance(body, types.FunctionType)
            expected = inspect.signature(body)
            layer = published
            while layer is not body:
                assert layer.__name__ == name
                assert inspect.signature(layer) == expected
                layer = layer.__wrapped__


def test_signatures_carry_defaults_and_variadic_parameters():
    hb = inspect.signature(core_verbs.history_bars)
    assert [(p.name, p.default) for p in hb.parameters.values()] == [
        ("order_book_id", inspect.Parameter.empty), ("bar_count", inspect.Parameter.empty),
        ("frequency", inspect.Parameter.empty), ("fields", None), ("skip_suspended", True),
        ("include_now", False), ("adjust_type", "pre")]
    kinds = [p.kind for p in inspect.signature(core_verbs.get_dividend).parameters.values()]
    assert kinds[2:] == [inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD]
    assert str(inspect.signature(extra_verbs.symbol)) == "(order_book_id, split=', ')"


@pytest.mark.parametrize("call, message", [
    (lambda f: f(1, 2, 3, 4, 5, 6, 7, 8), "takes 7 positional arguments but 8 were given"),
    (lambda f: f(1, 2, 3, colour=1), "unexpected keyword argument 'colour'"),
    (lambda f: f(1, 2, 3, order_book_id=1), "multiple values for argument 'order_book_id'"),
    (lambda f: f(1), "missing 2 required positional arguments: 'bar_count' and 'frequency'"),
])
def test_a_body_binds_arguments_as_a_def_statement_does(call, message):
    body = unwrapper(core_verbs.history_bars)
    with pytest.raises(TypeError) as info:
        call(body)
    assert str(info.value).startswith("history_bars()")
    assert message.replace(" and ", ", ") in str(info.value).replace(" and ", ", ")


# -------------------------------------------------- exception classification

def raising(exc):
    def body(x, y=None):
        raise exc
    return core_verbs.api_exc_patch(body)


def tagged_user(exc):
    return patch_user_exc(exc)


@pytest.mark.parametrize("exc, expected, instance_tag", [
    (KVInvalidArgument("bad"), EXC_TYPE.USER_EXC, False),
    (KVTypeError("bad"), EXC_TYPE.USER_EXC, False),
    (tagged_user(ValueError("tagged")), EXC_TYPE.USER_EXC, True),
    (TypeError("inside the body"), EXC_TYPE.SYSTEM_EXC, True),
    (KeyError("x"), EXC_TYPE.SYSTEM_EXC, True),
    (KeyboardInterrupt(), EXC_TYPE.NOTSET, False),
    (SystemExit(3), EXC_TYPE.NOTSET, False),
])
def test_what_a_body_raises_comes_out_as_the_same_object_classified(exc, expected,
                                                                      instance_tag):
    with pytest.raises(BaseException) as info:
        raising(exc)(1)
    assert info.value is exc
    assert tag(exc) == expected
    assert (EXC_EXT_NAME in vars(exc)) is instance_tag


def test_a_call_that_does_not_fit_the_body_is_a_user_error_with_its_own_traceback():
    def body(x):
        return x
    published = core_verbs.api_exc_patch(body)
    with pytest.raises(TypeError) as info:
        published(1, 2)
    exc = info.value
    assert tag(exc) == EXC_TYPE.USER_EXC
    assert "takes 1 positional argument but 2 were given" in str(exc)
    # the signature check's own TypeError is its context, and nothing loops back
    assert isinstance(exc.__context__, TypeError) and exc.__context__ is not exc
    assert exc.__context__.__context__ is None
    assert traceback.extract_tb(exc.__traceback__)[-1].name == \
        "test_a_call_that_does_not_fit_the_body_is_a_user_error_with_its_own_traceback"


def test_a_type_error_from_inside_a_published_function_is_a_system_error(market, proxy):
    def broken(*args, **kwargs):
        raise TypeError("the data source broke")
    proxy.history_bars = broken
    with pytest.raises(TypeError, match="broke") as info:
        core_verbs.history_bars("000001.XSHE", 5, "1d")
    assert tag(info.value) == EXC_TYPE.SYSTEM_EXC
    assert info.value.__context__ is None


def test_a_published_call_missing_its_argument_is_a_user_error(market):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'order'") as info:
        core_verbs.get_order()
    assert tag(info.value) == EXC_TYPE.USER_EXC


def test_a_refused_phase_passes_the_classification_as_the_host_tagged_it(market, phase):
    phase("FINALIZED")
    with pytest.raises(PhaseNotAllowed) as info:
        core_verbs.get_order(None)
    assert tag(info.value) == EXC_TYPE.USER_EXC


def test_a_failing_signature_check_replaces_the_error(monkeypatch):
    def body(x):
        raise TypeError("inside")
    published = core_verbs.api_exc_patch(body)

    def broken_unwrapper(func):
        raise LookupError("no body")
    monkeypatch.setattr(core_verbs, "unwrapper", broken_unwrapper)
    with pytest.raises(LookupError) as info:
        published(1)
    assert isinstance(info.value.__context__, TypeError)


def test_a_successful_call_returns_the_result_unchanged():
    result = object()
    assert core_verbs.api_exc_patch(lambda *a, **k: (a, k, result))(1, b=2) == ((1,), {"b": 2},
                                                                                  result)


# ------------------------------------------------------- decorate_api_exc

def plain(x):
    return x


def wrapped(inner):
    def outer(*args, **kwargs):
        return inner(*args, **kwargs)
    outer.__wrapped__ = inner
    return outer


def marked(f):
    f._kv_exception_checked = True
    return f


@pytest.mark.parametrize("build, wrapped_in_classification", [
    (lambda: plain, True),
    (lambda: marked(lambda x: x), False),
    (lambda: wrapped(marked(lambda x: x)), False),            # mark below on the chain
    (lambda: wrapped(wrapped(lambda x: x)), True),
    (lambda: core_verbs.api_exc_patch(plain), False),         # already classified
    (lambda: len, False),                                     # not a plain function
    (lambda: type("C", (), {}), False),
])
def test_decorate_api_exc_adds_one_classification_to_unmarked_plain_functions(
        build, wrapped_in_classification):
    func = build()
    result = core_verbs.decorate_api_exc(func)
    if wrapped_in_classification:
        assert result is not func and result.__wrapped__ is func
        assert result.__name__ == func.__name__
        assert core_verbs.decorate_api_exc(result) is result
    else:
        assert result is func


@pytest.mark.parametrize("length", [1, 2, 3])
def test_a_wrapped_chain_that_loops_counts_as_unmarked(length):
    chain = [wrapped(plain) for _ in range(length)]
    for f, g in zip(chain, chain[1:] + chain[:1]):
        f.__wrapped__ = g
    result = core_verbs.decorate_api_exc(chain[0])
    assert result is not chain[0] and result.__wrapped__ is chain[0]


def test_a_looping_chain_with_a_mark_on_it_is_left_alone():
    f, g = wrapped(plain), marked(wrapped(plain))
    f.__wrapped__, g.__wrapped__ = g, f
    assert core_verbs.decorate_api_exc(f) is f


def test_reading_the_chain_propagates_errors_other_than_a_missing_attribute():
    class Broken:
        __name__ = "broken"

        @property
        def __wrapped__(self):
            raise RuntimeError("no chain")

    with pytest.raises(RuntimeError, match="no chain"):
        core_verbs.decorate_api_exc(Broken())


# --------------------------------------------------- export and register

@pytest.mark.parametrize("obj", [len, dict, core_verbs.api_exc_patch(plain)])
def test_export_as_api_publishes_other_objects_unwrapped(restore_core_verbs, obj):
    assert core_verbs.export_as_api(obj) is obj
    assert core_verbs.__all__[-1] == obj.__name__
    assert getattr(core_verbs, obj.__name__) is obj


def test_export_as_api_classifies_and_binds_a_plain_function(restore_core_verbs):
    def my_api(x):
        raise KeyError(x)
    published = core_verbs.export_as_api(my_api)
    assert core_verbs.my_api is published and published.__wrapped__ is my_api
    assert core_verbs.__all__[-1] == "my_api"
    with pytest.raises(KeyError) as info:
        published(1)
    assert tag(info.value) == EXC_TYPE.SYSTEM_EXC


def test_export_as_api_refuses_an_object_without_a_name(restore_core_verbs):
    before = list(core_verbs.__all__)
    with pytest.raises(AttributeError):
        core_verbs.export_as_api(object())
    assert core_verbs.__all__ == before


def test_register_api_binds_unwrapped_and_lists_the_name_each_time(restore_core_verbs):
    core_verbs.register_api("my_helper", plain)
    core_verbs.register_api(name="my_helper", func=plain)
    assert core_verbs.my_helper is plain
    assert core_verbs.__all__[-2:] == ["my_helper", "my_helper"]


def test_extra_verbs_export_as_api_lists_the_name_and_classifies(monkeypatch):
    monkeypatch.setattr(extra_verbs, "__all__", ["order", "order_to"])
    result = extra_verbs.export_as_api(plain)
    assert extra_verbs.__all__ == ["order", "order_to", "plain"]
    assert result.__wrapped__ is plain
    assert "plain" not in vars(extra_verbs)


# ------------------------------------------------- names read at call time

def test_bodies_use_the_names_bound_in_the_module_now(market, proxy, monkeypatch):
    monkeypatch.setattr(core_verbs, "assure_order_book_id", lambda x: "replaced:" + x)
    core_verbs.history_bars("000001.XSHE", 5, "1d")
    (args, _), = proxy.named("history_bars")
    assert args[0] == "replaced:000001.XSHE"

    seen = []
    monkeypatch.setattr(core_verbs, "instruments", lambda x: seen.append(x) or
                        proxy.by_id["IF1701"])
    core_verbs.subscribe("PFYH")
    assert seen == ["PFYH"] and market.get_universe() == {"IF1701"}


@pytest.mark.parametrize("module, name, call", [
    (core_verbs, "KVInvalidArgument", lambda: core_verbs.assure_order_book_id(5)),
    (core_verbs, "patch_user_exc", lambda: core_verbs.cancel_order(None)),
    (extra_verbs, "KVInvalidArgument", lambda: extra_verbs.order(5, 100)),
])
def test_a_rebound_name_that_builds_no_exception_is_refused_as_raise_refuses_it(
        market, monkeypatch, module, name, call):
    monkeypatch.setattr(module, name, lambda *args: "not an exception")
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        call()


def test_the_environment_class_is_read_when_called(market, monkeypatch):
    class Other:
        @staticmethod
        def get_instance():
            return market
    monkeypatch.setattr(core_verbs, "Environment", Other)
    market.broker.open_orders = ["mine"]
    assert core_verbs.get_open_orders() == ["mine"]
    monkeypatch.setattr(core_verbs, "Environment", None)
    with pytest.raises(AttributeError):
        core_verbs.get_open_orders()


def test_modules_import_again_with_the_same_published_objects():
    published = core_verbs.history_bars
    saved = sys.modules.pop("korvat.api.core_verbs")
    try:
        import importlib
        again = importlib.import_module("korvat.api.core_verbs")
        assert again is not saved and again.history_bars is published
        assert again.__all__ == saved.__all__
    finally:
        sys.modules["korvat.api.core_verbs"] = saved
