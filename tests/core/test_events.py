"""Event vocabulary, the event record and the synchronous event bus."""
import enum
import gc
import pickle
import weakref

import pytest

from korvat import events
from korvat.events import EVENT, Event, EventBus, parse_event

SPECIAL_VALUES = {"OPEN_AUCTION": "auction", "STRATEGY_HOLD_CANCELLED": "strategy_hold_canceled"}


# ------------------------------------------------------------------ EVENT

def test_event_enum_members_and_values():
    members = list(EVENT)
    assert len(members) == 40
    assert members[0] is EVENT.POST_SYSTEM_INIT and members[-1] is EVENT.POST_STRATEGY_RUN
    assert EVENT.__bases__ == (enum.Enum,)
    for m in members:
        assert m.value == SPECIAL_VALUES.get(m.name, m.name.lower())
    # pre/plain/post triples of the stages
    for stage in ("BEFORE_TRADING", "OPEN_AUCTION", "BAR", "TICK", "AFTER_TRADING", "SETTLEMENT"):
        for prefix in ("PRE_", "", "POST_"):
            assert prefix + stage in EVENT.__members__
    assert "SCHEDULED" not in EVENT.__members__


def test_event_enum_text_forms():
    assert str(EVENT.BAR) == "EVENT.BAR"
    assert "{}".format(EVENT.BAR) == "EVENT.BAR"
    assert repr(EVENT.BAR) == "<EVENT.BAR: 'bar'>"
    assert EVENT("auction") is EVENT.OPEN_AUCTION
    assert pickle.loads(pickle.dumps(EVENT.TRADE)) is EVENT.TRADE


def test_module_has_no_docstrings_and_binds_its_imports():
    from collections import defaultdict
    assert events.Enum is enum.Enum and events.defaultdict is defaultdict
    for obj in (EVENT, Event, EventBus, parse_event, EventBus.publish_event, Event.__init__):
        assert obj.__doc__ is None


@pytest.mark.parametrize("text, expected", [
    ("post_bar", EVENT.POST_BAR),
    ("POST_BAR", EVENT.POST_BAR),
    ("Post_Bar", EVENT.POST_BAR),
    ("open_auction", EVENT.OPEN_AUCTION),
    ("strategy_hold_cancelled", EVENT.STRATEGY_HOLD_CANCELLED),
    ("auction", None),                  # a value, not a member name
    ("strategy_hold_canceled", None),   # likewise
    ("no_such_event", None),
    ("", None),
])
def test_parse_event_looks_up_member_names(text, expected):
    assert parse_event(text) is expected


def test_parse_event_uses_the_argument_upper_and_keyword():
    class Text:
        def upper(self):
            return "TICK"
    assert parse_event(Text()) is EVENT.TICK
    assert parse_event(event_str="bar") is EVENT.BAR
    with pytest.raises(AttributeError):
        parse_event(5)
    with pytest.raises(TypeError):
        parse_event()


# ------------------------------------------------------------------ Event

def test_event_with_type_only():
    e = Event(EVENT.BAR)
    assert vars(e) == {"event_type": EVENT.BAR}
    assert repr(e) == "event_type:EVENT.BAR"


def test_event_keywords_come_first_in_call_order_then_type_then_later_attributes():
    e = Event(EVENT.POST_UNIVERSE_CHANGED, second=2, first="a")
    assert list(vars(e)) == ["second", "first", "event_type"]
    assert repr(e) == "second:2 first:a event_type:EVENT.POST_UNIVERSE_CHANGED"
    e.later = 1.5
    assert repr(e) == "second:2 first:a event_type:EVENT.POST_UNIVERSE_CHANGED later:1.5"
    assert str(e) == repr(e)


def test_event_type_by_keyword_and_any_object_as_type():
    e = Event(x=1, event_type="custom")
    assert list(vars(e)) == ["x", "event_type"] and e.event_type == "custom"


def test_event_shares_values_but_not_the_callers_mapping():
    universe = {"000001.XSHE"}
    kwargs = {"universe": universe}
    e = Event(EVENT.POST_UNIVERSE_CHANGED, **kwargs)
    assert e.universe is universe
    e.extra = 1
    assert kwargs == {"universe": universe}


@pytest.mark.parametrize("call, message", [
    (lambda: Event(), r"Event.__init__\(\) missing 1 required positional argument: 'event_type'"),
    (lambda: Event(x=1), r"missing 1 required positional argument: 'event_type'"),
    (lambda: Event(EVENT.BAR, 1), r"Event.__init__\(\) takes 2 positional arguments but 3 were "
                                  r"given"),
    (lambda: Event(EVENT.BAR, event_type=EVENT.TICK),
     r"Event.__init__\(\) got multiple values for argument 'event_type'"),
    (lambda: EventBus(1), r"EventBus.__init__\(\) takes 1 positional argument but 2 were given"),
    (lambda: EventBus().add_listener(EVENT.BAR),
     r"EventBus.add_listener\(\) missing 1 required positional argument: 'listener'"),
    (lambda: EventBus().add_listener(EVENT.BAR, print, 1),
     r"EventBus.add_listener\(\) takes 3 positional arguments but 4 were given"),
    (lambda: EventBus().add_listener(EVENT.BAR, print, listener=print),
     r"EventBus.add_listener\(\) got multiple values for argument 'listener'"),
    (lambda: EventBus().prepend_listener(EVENT.BAR, callback=print),
     r"EventBus.prepend_listener\(\) got an unexpected keyword argument 'callback'"),
    (lambda: EventBus().publish_event(),
     r"EventBus.publish_event\(\) missing 1 required positional argument: 'event'"),
    (lambda: EventBus().publish_event(Event(EVENT.BAR), 1),
     r"EventBus.publish_event\(\) takes 2 positional arguments but 3 were given"),
    (lambda: parse_event(), r"parse_event\(\) missing 1 required positional argument: "
                            r"'event_str'"),
])
def test_wrong_calls_say_what_was_wrong(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_event_is_a_plain_picklable_class():
    assert Event.__mro__ == (Event, object)
    assert type(Event) is type
    own = {k for k in vars(Event) if not k.startswith("__") or k in ("__init__", "__repr__")}
    assert own == {"__init__", "__repr__"}
    e = pickle.loads(pickle.dumps(Event(EVENT.BAR, dt=3)))
    assert repr(e) == "dt:3 event_type:EVENT.BAR"


def test_event_subclass_keeps_the_record_behaviour():
    class MyEvent(Event):
        pass
    e = MyEvent(EVENT.TICK, tick=1)
    assert repr(e) == "tick:1 event_type:EVENT.TICK"


# ---------------------------------------------------------------- EventBus

@pytest.fixture
def bus():
    return EventBus()


def recorder(log, name, result=None):
    def listener(event):
        log.append(name)
        return result
    return listener


def test_publish_without_listeners_creates_an_empty_list(bus):
    assert bus.publish_event(Event(EVENT.BAR)) is None
    assert dict(bus._listeners) == {EVENT.BAR: []}


def test_add_then_prepend_order(bus):
    log = []
    bus.add_listener(EVENT.BAR, recorder(log, "A"))
    bus.add_listener(EVENT.BAR, recorder(log, "B"))
    bus.prepend_listener(EVENT.BAR, recorder(log, "C"))
    bus.prepend_listener(EVENT.BAR, recorder(log, "D"))
    bus.add_listener(EVENT.TICK, recorder(log, "other type"))
    assert bus.publish_event(Event(EVENT.BAR)) is None
    assert log == ["D", "C", "A", "B"]


@pytest.mark.parametrize("result, b_called", [
    (True, False), (1, False), ([0], False), ("x", False),
    (False, True), (None, True), (0, True), ("", True), ([], True),
])
def test_first_true_result_stops_the_publication(bus, result, b_called):
    log = []
    bus.add_listener(EVENT.BAR, recorder(log, "A", result))
    bus.add_listener(EVENT.BAR, recorder(log, "B"))
    assert bus.publish_event(Event(EVENT.BAR)) is None
    assert log == (["A", "B"] if b_called else ["A"])


def test_listener_error_propagates_and_later_listeners_are_skipped(bus):
    log = []

    def boom(event):
        raise ValueError("listener failed")
    bus.add_listener(EVENT.BAR, boom)
    bus.add_listener(EVENT.BAR, recorder(log, "B"))
    with pytest.raises(ValueError, match="listener failed"):
        bus.publish_event(Event(EVENT.BAR))
    assert log == []
    assert len(bus._listeners[EVENT.BAR]) == 2


def test_truth_test_error_propagates(bus):
    class Undecided:
        def __bool__(self):
            raise RuntimeError("no truth")
    bus.add_listener(EVENT.BAR, lambda e: Undecided())
    with pytest.raises(RuntimeError, match="no truth"):
        bus.publish_event(Event(EVENT.BAR))


def test_listener_appended_during_publication_runs_at_the_end(bus):
    log = []

    def first(event):
        log.append("first")
        if len(log) == 1:
            bus.add_listener(EVENT.BAR, recorder(log, "late"))
    bus.add_listener(EVENT.BAR, first)
    bus.add_listener(EVENT.BAR, recorder(log, "second"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["first", "second", "late"]


def test_listener_prepended_during_publication_runs_no_listener_twice(bus):
    log = []

    def first(event):
        log.append("first")
        bus.prepend_listener(EVENT.BAR, recorder(log, "front"))
    bus.add_listener(EVENT.BAR, first)
    bus.add_listener(EVENT.BAR, recorder(log, "second"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["first", "second"]
    # The next publication starts with the prepended listener.
    log.clear()
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["front", "first", "second"]


def test_nested_publication_of_the_same_type_with_prepend(bus):
    log = []

    def listener(event):
        log.append(("l", event.n))
        if event.n == 0:
            bus.prepend_listener(EVENT.TICK, lambda e: log.append(("front", e.n)))
            bus.publish_event(Event(EVENT.TICK, n=1))
    bus.add_listener(EVENT.TICK, listener)
    bus.add_listener(EVENT.TICK, lambda e: log.append(("tail", e.n)))
    bus.publish_event(Event(EVENT.TICK, n=0))
    assert log == [("l", 0), ("front", 1), ("l", 1), ("tail", 1), ("tail", 0)]


def test_listener_registering_other_types_during_publication(bus):
    log = []

    def many(event):
        for ev in EVENT:
            bus.add_listener(ev, recorder(log, ev.name))
    bus.add_listener(EVENT.BAR, many)
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["BAR"]
    assert len(bus._listeners) == 40


def test_same_listener_twice_runs_twice(bus):
    log = []
    listener = recorder(log, "x")
    bus.add_listener(EVENT.BAR, listener)
    bus.add_listener(EVENT.BAR, listener)
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["x", "x"]


def test_keys_are_matched_like_dict_keys(bus):
    log = []
    bus.add_listener("bar", recorder(log, "str key"))
    bus.add_listener(1, recorder(log, "int key"))
    bus.publish_event(Event("".join(["b", "ar"])))   # equal text, another object
    bus.publish_event(Event(1.0))                    # equal number
    assert log == ["str key", "int key"]
    with pytest.raises(TypeError):
        bus.add_listener([], print)


def test_any_object_with_event_type_can_be_published(bus):
    seen = []
    bus.add_listener(EVENT.TRADE, seen.append)

    class Custom:
        event_type = EVENT.TRADE
    obj = Custom()
    bus.publish_event(obj)
    assert seen == [obj]
    with pytest.raises(AttributeError):
        bus.publish_event(object())


def test_non_callable_listener_fails_only_on_publication(bus):
    bus.add_listener(EVENT.BAR, 42)
    with pytest.raises(TypeError):
        bus.publish_event(Event(EVENT.BAR))


def test_bound_method_listener_gets_the_event(bus):
    class Portfolio:
        def __init__(self):
            self.seen = []

        def _pre_before_trading(self, event):
            self.seen.append(event)
    p = Portfolio()
    bus.prepend_listener(EVENT.PRE_BEFORE_TRADING, p._pre_before_trading)
    e = Event(EVENT.PRE_BEFORE_TRADING)
    bus.publish_event(e)
    assert p.seen == [e]


@pytest.mark.parametrize("call", [
    lambda b: b.add_listener(event=EVENT.BAR, listener=print),
    lambda b: b.prepend_listener(EVENT.BAR, listener=print),
    lambda b: b.publish_event(event=Event(EVENT.TICK)),
])
def test_keyword_arguments(bus, call):
    assert call(bus) is None


def test_listeners_is_the_store_itself(bus):
    from collections import defaultdict
    log = []
    a, b, c = recorder(log, "A"), recorder(log, "B"), recorder(log, "C")
    bus.add_listener(EVENT.BAR, a)
    bus.add_listener(EVENT.BAR, b)
    store = bus._listeners
    assert type(store) is defaultdict and store.default_factory is list
    assert store is bus._listeners and vars(bus) == {"_listeners": store}
    # Changes made through the store are what the next publication sees.
    store[EVENT.BAR].reverse()
    store[EVENT.BAR].append(c)
    store[EVENT.TICK].append(c)
    bus.publish_event(Event(EVENT.BAR))
    bus.publish_event(Event(EVENT.TICK))
    assert log == ["B", "A", "C", "C"]
    log.clear()
    store[EVENT.BAR].remove(b)
    store[EVENT.BAR] = [c, a]
    bus.publish_event(Event(EVENT.BAR))
    del store[EVENT.BAR]
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["C", "A"] and store[EVENT.BAR] == []


class Aliases(dict):
    """A store that answers the listeners of BAR for TICK."""

    def __missing__(self, key):
        return self.setdefault(key, [])

    def __getitem__(self, key):
        return super().__getitem__(EVENT.BAR if key is EVENT.TICK else key)


@pytest.mark.parametrize("make_store", [
    lambda: __import__("collections").defaultdict(list),
    lambda: {EVENT.BAR: [], EVENT.TICK: []},
    Aliases,
])
def test_a_store_assigned_to_listeners_is_used(bus, make_store):
    log = []
    bus.add_listener(EVENT.BAR, recorder(log, "old"))
    bus.publish_event(Event(EVENT.BAR))
    store = make_store()
    bus._listeners = store
    bus.add_listener(EVENT.BAR, recorder(log, "new"))
    bus.publish_event(Event(EVENT.BAR))
    bus.publish_event(Event(EVENT.TICK))
    expected = ["old", "new", "new"] if isinstance(store, Aliases) else ["old", "new"]
    assert log == expected and len(store[EVENT.BAR]) == 1


def test_many_buses_keep_their_own_listeners():
    log = []
    buses = [EventBus() for _ in range(9)]
    for i, bus in enumerate(buses):
        bus.add_listener(EVENT.BAR, recorder(log, i))
    for _ in range(2):
        for bus in buses + buses[::-1]:
            bus.publish_event(Event(EVENT.BAR))
    order = list(range(9)) + list(range(8, -1, -1))
    assert log == order * 2


def test_listener_lists_of_other_sequence_types_are_walked_by_position(bus):
    class Listeners(list):
        pass
    log = []
    bus._listeners[EVENT.BAR] = (recorder(log, "t1"), recorder(log, "t2"))
    bus._listeners[EVENT.TICK] = Listeners([recorder(log, "l1")])
    bus.publish_event(Event(EVENT.BAR))
    bus.add_listener(EVENT.TICK, recorder(log, "l2"))
    bus.prepend_listener(EVENT.TICK, recorder(log, "l0"))
    bus.publish_event(Event(EVENT.TICK))
    assert log == ["t1", "t2", "l0", "l1", "l2"]
    with pytest.raises(AttributeError):   # a tuple cannot be appended to
        bus.add_listener(EVENT.BAR, print)


def test_a_subclass_property_for_the_store_is_honoured():
    from collections import defaultdict
    log = []

    class Routed(EventBus):
        @property
        def _listeners(self):
            return self.routes

        @_listeners.setter
        def _listeners(self, value):
            self.routes = value
    bus = Routed()
    assert isinstance(bus.routes, defaultdict)
    bus.add_listener(EVENT.BAR, recorder(log, "A"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["A"] and bus.routes[EVENT.BAR] and "_listeners" not in vars(bus)


def test_bus_is_a_plain_subclassable_class_and_collectable():
    assert EventBus.__mro__ == (EventBus, object)

    class Recording(EventBus):
        def __init__(self, name):
            super().__init__()
            self.name = name
    b = Recording("mine")
    b.add_listener(EVENT.BAR, lambda e: None)
    b.publish_event(Event(EVENT.BAR))
    assert b.name == "mine"

    # A bus whose listener refers back to it is freed by the cycle collector.
    cyclic = EventBus()
    cyclic.add_listener(EVENT.BAR, lambda e, bus=cyclic: bus)
    ref = weakref.ref(cyclic)
    del cyclic
    gc.collect()
    assert ref() is None


def test_bus_pickles_and_copies_with_its_listeners():
    import copy
    bus = EventBus()
    bus.add_listener(EVENT.BAR, print)
    bus.add_listener(EVENT.BAR, len)
    bus.publish_event(Event(EVENT.TICK))
    bus.name = "run"
    copies = [pickle.loads(pickle.dumps(bus, protocol))
              for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    for other in copies + [copy.deepcopy(bus), copy.copy(bus)]:
        assert dict(other._listeners) == {EVENT.BAR: [print, len], EVENT.TICK: []}
        assert other.name == "run"
        other.add_listener(EVENT.BAR, repr)
        assert bus._listeners[EVENT.BAR] == [print, len]


class Pairs:
    """A mapping as far as restoring a bus looks: it answers items()."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return list(self.pairs)


@pytest.mark.parametrize("state, error", [
    ({"_listeners": {EVENT.TICK: [print], EVENT.TRADE: 5}, "name": "new"}, TypeError),
    ({"name": "new", "_listeners": {EVENT.TICK: [print], EVENT.TRADE: 5}}, TypeError),
    ({"name": "new", "_listeners": 5}, AttributeError),
    ({"name": "new", 3: "three"}, TypeError),
    ({"name": "new", "_listeners": Pairs([(EVENT.TICK, [print]), ([], [len])])}, TypeError),
    ({"name": "new", "_listeners": Pairs([(EVENT.TICK, [print]), (EVENT.BAR,)])}, ValueError),
    ([("_listeners", {})], TypeError),
])
def test_failed_restore_leaves_the_bus_as_it_was(bus, state, error):
    bus.add_listener(EVENT.BAR, len)
    bus.name = "old"
    store = bus._listeners
    with pytest.raises(error):
        bus.__setstate__(state)
    assert bus._listeners is store and dict(store) == {EVENT.BAR: [len]}
    assert bus.name == "old"


def test_restore_takes_any_mapping_of_sequences(bus):
    from collections import defaultdict, OrderedDict
    bus.add_listener(EVENT.BAR, len)
    listeners = [print]
    bus.__setstate__({"_listeners": OrderedDict([(EVENT.TICK, listeners), (EVENT.BAR, (repr,))]),
                      "name": "restored"})
    assert type(bus._listeners) is defaultdict and bus.name == "restored"
    assert dict(bus._listeners) == {EVENT.TICK: [print], EVENT.BAR: [repr]}
    assert bus._listeners[EVENT.TICK] is not listeners


def test_bus_cannot_be_restored_while_publishing():
    bus = EventBus()
    bus.add_listener(EVENT.BAR, lambda e: bus.__setstate__({"_listeners": {}}))
    with pytest.raises(RuntimeError):
        bus.publish_event(Event(EVENT.BAR))


def test_event_initialiser_called_explicitly():
    e = Event.__new__(Event)
    Event.__init__(e, EVENT.TICK, k=1)
    assert repr(e) == "k:1 event_type:EVENT.TICK"
    with pytest.raises(TypeError):
        Event.__init__(e)


def test_event_initialiser_assigned_on_the_class_is_honoured(monkeypatch):
    own = Event.__init__
    calls = []

    def init(self, event_type, **kwargs):
        calls.append((event_type, kwargs))
        own(self, event_type, **kwargs)

    monkeypatch.setattr(Event, "__init__", init)
    e = Event(EVENT.BAR, dt=1)
    assert calls == [(EVENT.BAR, {"dt": 1})] and repr(e) == "dt:1 event_type:EVENT.BAR"
    monkeypatch.undo()
    assert repr(Event(EVENT.TICK)) == "event_type:EVENT.TICK" and len(calls) == 1


def test_event_is_weakly_referenced_as_a_python_object_is():
    e = Event(EVENT.BAR)
    ref = weakref.ref(e)
    assert ref() is e and e.__weakref__ is ref
    del e
    assert ref() is None
