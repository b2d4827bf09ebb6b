"""Text-encoding helpers and the registry of memoised functions."""
import functools
import inspect

import pytest

from korvat.utils import compat_tools
from korvat.utils.compat_tools import (clear_all_cached_functions, from_utf8, lru_cache,
                                       to_utf8)


@pytest.mark.parametrize("value", ["文本", b"\xe6\x96\x87", None, 3.5, object()])
def test_to_utf8_returns_its_argument(value):
    assert to_utf8(value) is value


@pytest.mark.parametrize("value, expected", [
    ("文本".encode("utf-8"), "文本"),
    (bytearray(b"abc"), "abc"),
    (None, None),
    (7, 7),
])
def test_from_utf8(value, expected):
    assert from_utf8(value) == expected


def test_from_utf8_passes_texts_and_failing_decoders_through():
    text = "already text"
    assert from_utf8(text) is text

    class OldStyle:
        def decode(self, encoding):
            raise AttributeError("no codec")

    odd = OldStyle()
    assert from_utf8(odd) is odd


def test_from_utf8_invalid_bytes_raise():
    with pytest.raises(UnicodeDecodeError):
        from_utf8(b"\xff\xfe\xfa")


@pytest.fixture
def registry(monkeypatch):
    """A fresh registry, so other modules' memoised functions stay untouched."""
    fresh = []
    monkeypatch.setattr(compat_tools, "cached_functions", fresh)
    return fresh


def test_decorated_functions_are_registered_in_order_and_cleared_together(registry):
    calls = []

    @lru_cache(None)
    def first(x):
        calls.append(("first", x))
        return x * 2

    @lru_cache(None)
    def second(x, scale=1):
        calls.append(("second", x, scale))
        return x * scale

    assert registry == [first, second]
    assert first.__wrapped__.__name__ == "first"
    first(1), first(1), second(2, scale=3), second(2, scale=3)
    assert calls == [("first", 1), ("second", 2, 3)]
    assert first.cache_info().currsize == 1 and second.cache_info().currsize == 1

    assert clear_all_cached_functions() is None
    assert first.cache_info().currsize == 0 and second.cache_info().currsize == 0
    assert registry == [first, second]
    first(1)
    assert calls[-1] == ("first", 1)   # memoises again from an empty cache


def test_one_decorator_on_two_functions_gives_two_caches(registry):
    decorator = lru_cache(maxsize=None)
    assert registry == []
    square = decorator(lambda x: x * x)
    cube = decorator(lambda x: x ** 3)
    assert registry == [square, cube]
    assert (square(3), cube(3)) == (9, 27)
    assert square.cache_info().currsize == 1 and cube.cache_info().currsize == 1


def test_standard_arguments(registry):
    @lru_cache(maxsize=2, typed=True)
    def ident(x):
        return x

    ident(1), ident(1.0)
    assert ident.cache_info().currsize == 2       # typed: 1 and 1.0 differ
    ident(2)
    assert ident.cache_info().currsize == 2       # bounded at 2
    assert ident.cache_info().maxsize == 2

    @lru_cache()
    def default_bound(x):
        return x

    assert default_bound.cache_info().maxsize == 128
    assert isinstance(ident, functools._lru_cache_wrapper)


def test_memoised_methods_bind(registry):
    class Store:
        def __init__(self):
            self.reads = 0

        @lru_cache(None)
        def bars(self, order_book_id):
            self.reads += 1
            return order_book_id + ":bars"

    store = Store()
    assert store.bars("000001.XSHE") == store.bars("000001.XSHE") == "000001.XSHE:bars"
    assert store.reads == 1
    assert registry == [Store.__dict__["bars"]]
    clear_all_cached_functions()
    store.bars("000001.XSHE")
    assert store.reads == 2


def test_rejected_arguments_fail_when_applied_and_register_nothing(registry):
    decorator = lru_cache(maxsize="many")
    with pytest.raises(TypeError):
        decorator(lambda: 1)
    assert registry == []


def test_lru_cache_without_the_call_returns_its_decorator(registry):
    def plain(x):
        return x

    decorator = lru_cache(plain)
    assert decorator is not plain and not hasattr(decorator, "cache_clear")
    assert decorator.__qualname__ == "lru_cache.<locals>.decorator"
    assert list(inspect.signature(decorator).parameters) == ["func"]
    assert registry == []


def test_clearing_stops_at_an_entry_without_cache_clear(registry):
    before, after = lru_cache(None)(abs), lru_cache(None)(abs)
    before(-1), after(-1)
    registry.insert(1, object())
    with pytest.raises(AttributeError):
        clear_all_cached_functions()
    assert before.cache_info().currsize == 0
    assert after.cache_info().currsize == 1


def test_module_names():
    assert compat_tools.six.__name__ == "six"
    assert compat_tools.origin_lru_cache is functools.lru_cache
    assert compat_tools.signature is inspect.signature
