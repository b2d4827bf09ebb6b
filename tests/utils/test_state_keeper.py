"""Keyed persistence of runtime objects: what is stored when, failures of
one key, restore, real-time listeners and the scheduler's proxy."""
import hashlib
import sys

import jsonpickle
import pytest

from korvat.const import PERSIST_MODE
from korvat.events import EVENT, Event, EventBus
from korvat.utils import state_keeper
from korvat.utils.state_keeper import CoreObjectsPersistProxy, PersistHelper

# jsonpickle announces a future change of its default at every call.
pytestmark = pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")


class Provider:
    """A persist provider in memory that records its calls; `failing` keys
    raise OSError on store."""

    def __init__(self, **stored):
        self.stored = dict(stored)
        self.stores = []
        self.failing = set()

    def store(self, key, value):
        self.stores.append(key)
        if key in self.failing:
            raise OSError("disk full")
        self.stored[key] = value

    def load(self, key):
        return self.stored.get(key)


class Obj:
    def __init__(self, state=b"", log=None):
        self.state = state
        self.restored = []
        self.log = log

    def get_state(self):
        return self.state

    def set_state(self, state):
        if self.log is not None:
            self.log.append(self)
        self.restored.append(state)


class SystemLog:
    """Records calls; for exception() also the exception being handled."""

    def __init__(self):
        self.calls = []

    def exception(self, *args):
        self.calls.append(("exception", args, sys.exc_info()[1]))

    def debug(self, *args):
        self.calls.append(("debug", args))

    def warn(self, *args):
        self.calls.append(("warn", args))

    def of(self, level):
        return [c[1:] for c in self.calls if c[0] == level]


@pytest.fixture
def log(monkeypatch):
    recorder = SystemLog()
    monkeypatch.setattr(state_keeper, "system_log", recorder)
    return recorder


def helper(provider, mode=PERSIST_MODE.ON_CRASH, **objects):
    h = PersistHelper(provider, EventBus(), mode)
    for key, obj in objects.items():
        h.register(key, obj)
    return h


# ------------------------------------------------------------------ persist

def test_only_changed_non_empty_states_are_stored(log):
    provider = Provider()
    a, b, empty, none = Obj(b"a1"), Obj(b"b1"), Obj(b""), Obj(None)
    h = helper(provider, a=a, b=b, empty=empty, none=none)
    assert h.persist() is None
    h.persist()
    assert provider.stores == ["a", "b"]
    assert h._last_state == {"a": hashlib.md5(b"a1").hexdigest(),
                             "b": hashlib.md5(b"b1").hexdigest()}

    a.state = b"a2"
    h.persist()
    a.state = b"a1"   # back to an earlier state: only the last digest counts
    h.persist()
    assert provider.stores == ["a", "b", "a", "a"]
    assert provider.stored == {"a": b"a1", "b": b"b1"}
    assert log.calls == []


def test_a_failing_key_is_logged_and_offered_again(log):
    provider = Provider()
    provider.failing.add("a")
    h = helper(provider, a=Obj(b"a"), b=Obj(b"b"))
    h.persist()
    assert provider.stored == {"b": b"b"}
    [(args, handled)] = log.of("exception")
    assert args == ("PersistHelper.persist fail",)
    assert isinstance(handled, OSError)   # logged while the error is being handled
    assert "a" not in h._last_state

    provider.failing.clear()
    h.persist()
    assert provider.stores == ["a", "b", "a"]
    assert provider.stored == {"a": b"a", "b": b"b"}


class Raising(Obj):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def get_state(self):
        raise self.error


@pytest.mark.parametrize("bad", [
    Raising(ValueError("broken model")),
    Obj("a text, not bytes"),   # cannot be digested
    Obj(12),
])
def test_a_bad_state_costs_only_its_key(log, bad):
    provider = Provider()
    h = helper(provider, bad=bad, good=Obj(b"g"))
    h.persist()
    assert provider.stored == {"good": b"g"}
    assert len(log.of("exception")) == 1


def test_an_interrupt_is_not_swallowed(log):
    h = helper(Provider(), a=Raising(KeyboardInterrupt()), b=Obj(b"b"))
    with pytest.raises(KeyboardInterrupt):
        h.persist()
    assert log.calls == []


def test_persist_takes_positional_arguments_only():
    h = helper(Provider(), a=Obj(b"a"))
    h.persist(Event(EVENT.POST_BAR), 1, 2)
    assert h._last_state
    with pytest.raises(TypeError):
        h.persist(event=1)


def test_objects_registered_while_persisting_wait_for_the_next_call():
    provider = Provider()

    class Registering(Obj):
        def get_state(self):
            h.register("late", Obj(b"late"))
            return b"first"

    h = helper(provider, first=Registering())
    h.persist()
    assert provider.stores == ["first"]
    h._objects["first"].get_state = lambda: b"first"
    h.persist()
    assert provider.stores == ["first", "late"]


# ----------------------------------------------------------------- register

def test_a_duplicate_key_is_refused_and_the_first_object_stays():
    first = Obj(b"1")
    h = helper(Provider(), key=first)
    with pytest.raises(RuntimeError) as info:
        h.register("key", Obj(b"2"))
    assert str(info.value) == "duplicated persist key found: key"
    assert h._objects["key"] is first


# ------------------------------------------------------------------ restore

def test_restore_hands_back_states_in_registration_order(log):
    order = []
    a, b, c = Obj(log=order), Obj(log=order), Obj(log=order)
    provider = Provider(a=b"A", c=b"C", b=b"")
    h = helper(provider, c=c, a=a, b=b)
    h.restore()
    assert order == [c, a]
    assert (a.restored, b.restored, c.restored) == ([b"A"], [], [b"C"])
    assert log.of("debug") == [(("restore {} with state = {}", "c", b"C"),),
                               (("restore {} with state = {}", "a", b"A"),),
                               (("restore {} with state = {}", "b", b""),)]


def test_restore_stops_at_a_failing_object():
    class Refusing(Obj):
        def set_state(self, state):
            raise ValueError("cannot restore")

    a, c = Obj(), Obj()
    h = helper(Provider(a=b"A", b=b"B", c=b"C"), a=a, b=Refusing(), c=c)
    with pytest.raises(ValueError, match="cannot restore"):
        h.restore()
    assert (a.restored, c.restored) == ([b"A"], [])


def test_first_persist_after_restore_stores_everything_again():
    provider = Provider()
    h = helper(provider, a=Obj(b"a"), b=Obj(b"b"))
    h.persist()
    h.restore()
    h.persist()
    assert provider.stores == ["a", "b"]   # restore keeps the digests...
    fresh = helper(provider, a=Obj(b"a"), b=Obj(b"b"))
    fresh.restore()
    fresh.persist()
    assert provider.stores == ["a", "b", "a", "b"]   # ...and a new helper has none


# ------------------------------------------------------------ persist modes

class Bus:
    def __init__(self):
        self.listeners = []

    def add_listener(self, event, listener):
        self.listeners.append((event, listener))


@pytest.mark.parametrize("mode", [PERSIST_MODE.ON_CRASH, PERSIST_MODE.ON_NORMAL_EXIT])
def test_other_modes_register_nothing(mode):
    bus = Bus()
    PersistHelper(Provider(), bus, mode)
    assert bus.listeners == []


def test_real_time_mode_persists_after_five_events():
    bus = Bus()
    h = PersistHelper(Provider(), bus, PERSIST_MODE.REAL_TIME)
    assert [event for event, _ in bus.listeners] == [
        EVENT.POST_BEFORE_TRADING, EVENT.POST_AFTER_TRADING, EVENT.POST_BAR,
        EVENT.DO_PERSIST, EVENT.POST_SETTLEMENT]
    for _, listener in bus.listeners:
        assert listener == h.persist and listener.__self__ is h


def test_real_time_persist_on_the_bus_does_not_stop_the_event():
    bus = EventBus()
    provider = Provider()
    h = PersistHelper(provider, bus, PERSIST_MODE.REAL_TIME)
    h.register("a", Obj(b"a"))
    later = []
    bus.add_listener(EVENT.POST_BAR, later.append)
    bus.publish_event(Event(EVENT.POST_BAR))
    assert provider.stored == {"a": b"a"} and len(later) == 1


# ------------------------------------------------------------ scheduler proxy

class Scheduler:
    def __init__(self, state=None):
        self.state = state
        self.restored = []

    def get_state(self):
        return self.state

    def set_state(self, state):
        self.restored.append(state)


def test_proxy_of_a_scheduler_with_nothing_to_keep():
    scheduler = Scheduler(None)
    proxy = CoreObjectsPersistProxy(scheduler)
    assert proxy.get_state() == b"{}"
    proxy.set_state(b"{}")
    assert scheduler.restored == []


@pytest.mark.parametrize("state", [{"jobs": [1, 2], "next": "09:31"}, "", []])
def test_proxy_round_trip(state):
    proxy = CoreObjectsPersistProxy(Scheduler(state))
    data = proxy.get_state()
    assert data == jsonpickle.dumps({"scheduler": state}).encode("utf-8")
    target = Scheduler()
    CoreObjectsPersistProxy(target).set_state(data)
    assert target.restored == [state]


def test_proxy_skips_names_it_does_not_hold(log):
    scheduler = Scheduler()
    proxy = CoreObjectsPersistProxy(scheduler)
    proxy.set_state(jsonpickle.dumps({"scheduler": 1, "other": 2}).encode())
    assert scheduler.restored == [1]
    assert log.of("warn") == [(("core object state for other ignored",),)]


def test_proxy_absorbs_only_a_key_error_of_the_scheduler(log):
    class Strict(Scheduler):
        def __init__(self, error):
            super().__init__()
            self.error = error

        def set_state(self, state):
            raise self.error

    data = jsonpickle.dumps({"scheduler": 1}).encode()
    CoreObjectsPersistProxy(Strict(KeyError("job"))).set_state(data)
    assert log.of("warn") == [(("core object state for scheduler ignored",),)]
    with pytest.raises(ValueError):
        CoreObjectsPersistProxy(Strict(ValueError("bad"))).set_state(data)


@pytest.mark.parametrize("state, error", [
    (b"\xff", UnicodeDecodeError),
    (b"not json", ValueError),
    (b"[1, 2]", TypeError),
    ("{}", TypeError),
])
def test_proxy_refuses_a_damaged_state(state, error):
    scheduler = Scheduler()
    with pytest.raises(error):
        CoreObjectsPersistProxy(scheduler).set_state(state)
    assert scheduler.restored == []
