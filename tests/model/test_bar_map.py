"""BarMap: the bars of the current time, read by order_book_id or symbol,
with length, membership and iteration following the universe."""
import logging

import pytest

import korvat.model.bar as bar_module
from korvat.model.bar import NANDict, BarMap, BarObject
from korvat.utils.exception import is_user_exc


class Inst:
    def __init__(self, order_book_id, symbol):
        self.order_book_id = order_book_id
        self.symbol = symbol


class FakeProxy:
    """Instruments by id or symbol; bars for the ids in `bars`."""

    def __init__(self, instruments, bars):
        self._by_key = {}
        for inst in instruments:
            self._by_key[inst.order_book_id] = inst
            self._by_key[inst.symbol] = inst
        self.bars = bars
        self.get_bar_calls = []
        self.fail_with = None

    def instruments(self, key):
        return self._by_key.get(key)

    def get_bar(self, order_book_id, dt, frequency):
        self.get_bar_calls.append((order_book_id, dt, frequency))
        if self.fail_with is not None:
            raise self.fail_with
        maker = self.bars.get(order_book_id)
        return None if maker is None else maker(self._by_key[order_book_id], dt)


PINGAN = Inst("000001.XSHE", "PA")
VANKE = Inst("000002.XSHE", "WK")


@pytest.fixture
def proxy():
    return FakeProxy([PINGAN, VANKE],
                     {"000001.XSHE": lambda inst, dt: BarObject(inst, {"close": 10.0}, dt)})


@pytest.fixture
def bar_map(proxy, env):
    m = BarMap(proxy, "1d")
    m.update_dt("T1")
    return m


def test_construction_and_update_dt(proxy):
    m = BarMap(data_proxy=proxy, frequency="1m")
    assert m.dt is None and m._data_proxy is proxy and m._frequency == "1m" and m._cache == {}
    cache = m._cache
    assert m.update_dt("T") is None
    assert m.dt == "T" and m._cache is cache
    with pytest.raises(AttributeError):
        m.dt = "other"


def test_one_get_bar_per_instrument_and_time_whatever_the_key(bar_map, proxy):
    by_symbol = bar_map["PA"]
    assert bar_map["000001.XSHE"] is by_symbol
    assert proxy.get_bar_calls == [("000001.XSHE", "T1", "1d")]
    assert by_symbol.close == 10.0
    bar_map.update_dt("T1")   # same time: the cache is emptied all the same
    assert bar_map["000001.XSHE"] is not by_symbol
    assert proxy.get_bar_calls[-1] == ("000001.XSHE", "T1", "1d")
    assert len(proxy.get_bar_calls) == 2


def test_instrument_without_bar_gives_a_new_nan_bar_each_time(bar_map, proxy):
    first, second = bar_map["WK"], bar_map["000002.XSHE"]
    assert first is not second
    for b in (first, second):
        assert type(b) is BarObject
        assert b._data is NANDict and b._dt == "T1" and b.instrument is VANKE and b.isnan
    assert len(proxy.get_bar_calls) == 2 and bar_map._cache == {}


@pytest.mark.parametrize("key", [PINGAN, 0, b"000001.XSHE", None])
def test_key_that_is_not_text(bar_map, proxy, key):
    with pytest.raises(ValueError) as info:
        bar_map[key]
    assert str(info.value) == "invalid key {} (use order_book_id please)".format(key)
    assert is_user_exc(info.value)
    assert proxy.get_bar_calls == []


def test_unknown_key(bar_map):
    with pytest.raises(ValueError) as info:
        bar_map["nope"]
    assert str(info.value) == "invalid order book id or symbol: nope"
    assert is_user_exc(info.value)


def test_iterating_the_map_itself_fails_at_once(bar_map):
    with pytest.raises(ValueError, match="invalid key 0"):
        iter(bar_map).__next__()


def test_get_bar_failure_is_logged_and_raised_as_user_key_error(bar_map, proxy, caplog):
    proxy.fail_with = RuntimeError("disk gone")
    logged = []
    real_log = bar_module.system_log

    class Log:
        def exception(self, exc):
            import sys
            logged.append((exc, sys.exc_info()[1]))

    bar_module.system_log = Log()
    try:
        with pytest.raises(KeyError) as info:
            bar_map["PA"]
    finally:
        bar_module.system_log = real_log
    assert info.value.args == ("id_or_symbols PA does not exist",)
    assert is_user_exc(info.value)
    assert info.value.__context__ is proxy.fail_with
    assert logged == [(proxy.fail_with, proxy.fail_with)]
    assert bar_map._cache == {}


def test_instruments_failure_passes_unchanged(bar_map, proxy):
    boom = LookupError("no instruments")

    def instruments(key):
        raise boom

    proxy.instruments = instruments
    with pytest.raises(LookupError) as info:
        bar_map["PA"]
    assert info.value is boom and not is_user_exc(info.value)


def test_interrupts_pass_through(bar_map, proxy):
    proxy.fail_with = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        bar_map["PA"]


def test_length_and_membership_follow_the_universe(bar_map, env):
    env.update_universe(["000001.XSHE", "000002.XSHE"])
    bar_map["PA"]
    assert len(bar_map) == 2
    assert "000002.XSHE" in bar_map and "PA" not in bar_map
    env.update_universe(["000003.XSHE"])
    assert len(bar_map) == 1 and "000001.XSHE" not in bar_map


def test_iterators_are_lazy_and_read_through_item_access(bar_map, env, proxy):
    keys, values, items = bar_map.keys(), bar_map.values(), bar_map.items()
    env.update_universe(["000001.XSHE", "000002.XSHE"])   # set after the calls: still seen
    assert sorted(keys) == ["000001.XSHE", "000002.XSHE"]
    got = dict(items)
    assert got["000001.XSHE"].close == 10.0 and got["000002.XSHE"].isnan
    assert sorted(type(v).__name__ for v in values) == ["BarObject", "BarObject"]
    assert iter(keys) is keys


def test_unknown_universe_entry_fails_when_reached(bar_map, env):
    env.update_universe(["ghost"])
    assert list(bar_map.keys()) == ["ghost"]
    with pytest.raises(ValueError, match="invalid order book id or symbol: ghost"):
        list(bar_map.values())
    with pytest.raises(ValueError):
        list(bar_map.items())


@pytest.mark.parametrize("size, more", [(0, False), (10, False), (11, True)])
def test_text_form(bar_map, env, size, more):
    env.update_universe(["{:06d}.XSHE".format(i) for i in range(size)])
    text = repr(bar_map)
    assert text.startswith("BarMap(") and text.endswith(" ...)" if more else ")")
    inside = text[len("BarMap("):-1]
    entries = inside[:-4] if more else inside
    assert len([e for e in entries.split(", ") if e]) == min(size, 10)

    class Mine(BarMap):
        pass

    assert repr(Mine(None, "1d")).startswith("Mine(")


@pytest.mark.parametrize("method", ["keys", "values", "items"])
def test_an_iterator_kept_on_its_map_is_collected_with_it(proxy, env, method):
    import gc
    import weakref

    bar_map = BarMap(proxy, "1d")
    bar_map.pending = getattr(bar_map, method)()   # map -> iterator -> map
    alive = weakref.ref(bar_map)
    del bar_map
    gc.collect()
    assert alive() is None
