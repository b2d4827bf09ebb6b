"""Hostile user code against the event bus, the strategy-error record, the
text forms from properties and the small utilities: each case changes or
frees what the C++ side is reading and asserts the sound outcome."""
import gc
from collections import defaultdict

from korvat.events import EVENT, Event, EventBus
from korvat.utils.exception import CustomError


def raises(error, fn, *args):
    try:
        fn(*args)
    except error as e:
        return e
    raise AssertionError(f"{fn} did not raise {error.__name__}")


# ------------------------------------------------------------- event bus

class CollidingKey:
    """An event type equal to every other one of its kind; comparing two of
    them runs `on_compare` first."""
    on_compare = None

    def __hash__(self):
        return 1

    def __eq__(self, other):
        if CollidingKey.on_compare:
            action, CollidingKey.on_compare = CollidingKey.on_compare, None
            action()
        return isinstance(other, CollidingKey)


def case_publish_while_the_lookup_restores_the_bus():
    bus = EventBus()
    seen = []
    registered = CollidingKey()
    bus.add_listener(registered, seen.append)
    # The look-up of the published type compares it with the registered
    # one, and that comparison drops the store being searched.
    CollidingKey.on_compare = lambda: bus.__setstate__({"_listeners": {}})
    event = Event(CollidingKey())
    bus.publish_event(event)
    gc.collect()
    assert seen == [event] and dict(bus._listeners) == {}


def case_publish_while_the_lookup_replaces_and_frees_the_store():
    bus = EventBus()
    seen = []
    bus.add_listener(CollidingKey(), seen.append)

    def swap():
        bus._listeners = defaultdict(list)
        gc.collect()
    CollidingKey.on_compare = swap
    bus.publish_event(Event(CollidingKey()))
    bus.publish_event(Event(CollidingKey()))
    assert len(seen) == 1 and len(bus._listeners) == 1


def case_listeners_that_empty_replace_and_drop_the_list_being_walked():
    bus = EventBus()
    log = []

    def clearing(event):
        log.append("clear")
        bus._listeners[EVENT.BAR].clear()

    def replacing(event):
        log.append("replace")
        bus._listeners = defaultdict(list)
        gc.collect()

    def deleting(event):
        log.append("delete")
        del bus._listeners[EVENT.TICK]
        gc.collect()
    bus.add_listener(EVENT.BAR, clearing)
    bus.add_listener(EVENT.BAR, log.append)
    bus.publish_event(Event(EVENT.BAR))
    bus.add_listener(EVENT.TICK, replacing)
    bus.add_listener(EVENT.TICK, lambda e: log.append("after replace"))
    bus.publish_event(Event(EVENT.TICK))
    bus.add_listener(EVENT.TICK, deleting)
    bus.add_listener(EVENT.TICK, lambda e: log.append("after delete"))
    bus.publish_event(Event(EVENT.TICK))
    assert log == ["clear", "replace", "after replace", "delete", "after delete"]


def case_listener_replacing_the_instance_dictionary():
    bus = EventBus()
    log = []

    def wipe(event):
        log.append("wipe")
        bus.__dict__ = {}
        gc.collect()
    bus.add_listener(EVENT.BAR, wipe)
    bus.add_listener(EVENT.BAR, lambda e: log.append("next"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["wipe", "next"]
    raises(AttributeError, bus.publish_event, Event(EVENT.BAR))


def case_store_lookup_whose_key_comparison_replaces_the_instance_dictionary():
    bus = EventBus()
    seen = []
    bus.add_listener(EVENT.BAR, seen.append)
    store = bus._listeners

    class Twin:
        """Hashed like "_listeners": finding the store compares the two."""
        armed = False

        def __hash__(self):
            return hash("_listeners")

        def __eq__(self, other):
            if Twin.armed:
                Twin.armed = False
                bus.__dict__ = {"_listeners": defaultdict(list)}
                gc.collect()
            return False

    bus.__dict__ = {Twin(): 0, "_listeners": store}
    Twin.armed = True
    event = Event(EVENT.BAR)
    bus.publish_event(event)    # the store of the dictionary being searched
    bus.publish_event(event)    # the new, empty one
    assert seen == [event]


def case_restore_from_items_emptied_while_they_are_read():
    items = []

    class Pair:
        """An item whose unpacking empties the item list it came from."""

        def __init__(self, key):
            self.key = key

        def __getitem__(self, i):
            items.clear()
            gc.collect()
            if i == 0:
                return self.key
            if i == 1:
                return [print]
            raise IndexError(i)

    class Listeners:
        def items(self):
            return items

    items.extend([Pair(EVENT.BAR), Pair(EVENT.TICK), Pair(EVENT.TRADE)])
    bus = EventBus()
    bus.__setstate__({"_listeners": Listeners()})
    assert dict(bus._listeners) == {EVENT.BAR: [print]}


def case_restore_whose_old_values_run_code_when_released():
    bus = EventBus()

    class Noisy:
        def __del__(self):
            bus.__dict__.clear()
            bus.extra = "from __del__"
    bus.name = Noisy()
    bus.__setstate__({"name": "new", "_listeners": {EVENT.BAR: [len]}})
    gc.collect()
    assert bus.extra == "from __del__"


def case_saving_a_store_whose_keys_change_it_while_hashed():
    bus = EventBus()

    class Key:
        armed = False

        def __hash__(self):
            if Key.armed:
                bus._listeners.clear()
                gc.collect()
            return 7
    store = bus._listeners
    store[EVENT.BAR].append(len)
    store[Key()].append(print)
    store[EVENT.TICK].append(repr)
    Key.armed = True
    state = bus.__getstate__()
    assert len(state["_listeners"]) == 3 and len(store) == 0


def case_prepend_through_a_hash_that_publishes():
    bus = EventBus()
    log = []

    class Key:
        def __hash__(self):
            bus.publish_event(Event(EVENT.BAR))
            return 11

        def __eq__(self, other):
            return self is other
    bus.add_listener(EVENT.BAR, lambda e: log.append("bar"))
    key = Key()
    bus.prepend_listener(key, log.append)
    bus.publish_event(Event(key))
    assert set(log[:-1]) == {"bar"} and log[-1].event_type is key


def case_event_text_while_a_value_changes_the_event():
    event = Event(EVENT.BAR, a=1)

    class Changing:
        def __format__(self, format_spec):
            event.__dict__.clear()
            gc.collect()
            return "changed"
    event.b = Changing()
    raises(RuntimeError, repr, event)


# ----------------------------------------------------- strategy-error record

def case_error_text_while_a_file_name_empties_its_entry():
    entry = []

    class FileName:
        def __str__(self):
            entry.clear()
            gc.collect()
            return "strategy.py"

    class Value:
        def __repr__(self):
            return "value"
    entry.extend([FileName(), 3, "init", "x = 1", {"v": Value()}])
    err = CustomError()
    err.set_msg("boom")
    err.set_exc(ValueError, ValueError("boom"), None)
    err.stacks.append(entry)
    text = repr(err)
    assert text.split("\n")[1:4] == ["  File strategy.py, line 3 in init", "    x = 1",
                                     "    --> v = value"]


def case_error_text_while_a_variable_empties_the_frames():
    err = CustomError()
    err.set_msg("boom")
    err.set_exc(ValueError, ValueError("boom"), None)

    class Value:
        def __repr__(self):
            err.stacks.clear()
            err.__dict__.clear()
            gc.collect()
            return "value"
    err.add_stack_info("a.py", 1, "f", "c", {"v": Value(), "w": 2})
    err.add_stack_info("b.py", 2, "g", "d")
    raises(AttributeError, repr, err)   # the record lost its fields meanwhile


# ------------------------------------------------------- support utilities

def case_properties_while_getters_change_the_class_and_its_lists():
    from korvat.utils.repr import properties

    class Model:
        __abandon_properties__ = ["gone"]

        @property
        def a(self):
            # Empty the abandoned list being read, drop it from the class
            # and add to the namespace being walked.
            Model.__abandon_properties__.clear()
            Model.__abandon_properties__ = None
            Model.added = property(lambda self: 5)
            gc.collect()
            return 1

        @property
        def gone(self):
            return 3
    assert properties(Model()) == {"a": 1, "gone": 3}


def case_simple_object_that_frees_its_holder():
    from korvat.utils.repr import properties

    class Holder:
        value = None

        @property
        def item(self):
            return Holder.value

    class Plain:
        def __getattr__(self, name):
            Holder.value = None
            gc.collect()
            raise AttributeError(name)
    Holder.value = Plain()
    result = properties(Holder())
    assert isinstance(result["item"], Plain)


def case_deep_update_whose_keys_change_the_source():
    from korvat.utils.mapping_tools import deep_update
    source = {}

    class Key:
        def __hash__(self):
            return 5

        def __eq__(self, other):
            source.clear()
            gc.collect()
            return self is other
    source.update({Key(): 1, "b": 2, "c": {"d": 3}})
    target = {Key(): 0}
    error = raises(RuntimeError, deep_update, source, target)
    assert "changed size during iteration" in str(error)


def case_clearing_caches_that_empty_the_registry():
    from korvat.utils import compat_tools

    class Entry:
        cleared = 0

        def cache_clear(self):
            Entry.cleared += 1
            compat_tools.cached_functions.clear()
            gc.collect()
    saved = list(compat_tools.cached_functions)
    try:
        compat_tools.cached_functions[:] = [Entry(), Entry(), Entry()]
        compat_tools.clear_all_cached_functions()
        assert Entry.cleared == 1
    finally:
        compat_tools.cached_functions[:] = saved
