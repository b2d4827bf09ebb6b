"""Hostile user code against the context, the universe and the persistence
helper: values, members, keys and callbacks that change or free what is
being walked."""
import collections
import datetime as dt
import logging
import pickle
import sys
import types

from korvat.core.algo_state import AlgoState
from korvat.core.algo_watchlist import AlgoWatchlist
from korvat.environment import Environment
from korvat.events import EVENT, Event, EventBus
from korvat.model.instrument import Instrument
from korvat.utils.folder_keeper import FolderKeeper
from korvat.utils.state_keeper import CoreObjectsPersistProxy, PersistHelper
from korvat.const import PERSIST_MODE

logging.getLogger("korvat").setLevel(logging.CRITICAL)   # the cases log on purpose


# ---------------------------------------------------------------- context

class Wrecker:
    """Pickles, prints and compares by emptying the context it belongs to."""

    def __init__(self, context):
        self.context = context

    def __reduce__(self):
        self.context.__dict__.clear()
        self.context.late = "added while walking"
        return (str, ("wrecked",))

    def __repr__(self):
        self.context.__dict__.clear()
        return "Wrecker"


def case_context_state_survives_values_that_empty_the_context():
    context = AlgoState()
    context.a = [1] * 100
    context.w = Wrecker(context)
    context.z = "z" * 100
    entries = pickle.loads(context.get_state())
    assert list(entries) == ["a", "w", "z"]
    assert pickle.loads(entries["w"]) == "wrecked"


def case_context_text_form_survives_a_repr_that_empties_the_context():
    context = AlgoState()
    context.w = Wrecker(context)
    context.z = "z" * 100
    assert repr(context) == "Context({w = Wrecker, z = '" + "z" * 100 + "'})"


class Restorer:
    """Unpickles by replacing the instance dictionary of the context."""
    target = None

    def __init__(self):
        self.x = 1   # a state, so that unpickling calls __setstate__

    def __setstate__(self, state):
        Restorer.target.__dict__ = {"fresh": object()}


# The runner loads this file without entering it in sys.modules; pickle finds
# the class by its module name.
if __name__ not in sys.modules:
    sys.modules[__name__] = types.ModuleType(__name__)
sys.modules[__name__].Restorer = Restorer


def case_context_restore_survives_a_value_that_replaces_the_instance_dict():
    source = AlgoState()
    source.r = Restorer()
    source.s = "s" * 50
    state = source.get_state()
    target = AlgoState()
    Restorer.target = target
    target.set_state(state)
    assert target.s == "s" * 50 and "fresh" in vars(target)


class OddDict(dict):
    def items(self):
        return [("pair", 1), "not a pair"]


def case_context_with_a_dict_subclass_whose_items_are_odd():
    context = AlgoState()
    context.__dict__ = OddDict(a=1)
    try:
        repr(context)
    except ValueError:
        pass
    else:
        raise AssertionError("a non-pair item must fail to unpack")


# --------------------------------------------------------------- universe

class Clock:
    def __init__(self):
        self.env = Environment()
        self.env.trading_dt = dt.datetime(2024, 1, 2)


class Member:
    """A hashable member whose comparison replaces the watchlist's set."""

    def __init__(self, watchlist, name):
        self.watchlist, self.name = watchlist, name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.watchlist is not None:
            watchlist, self.watchlist = self.watchlist, None
            watchlist.update(["X" * 40, "Y" * 40])
        return isinstance(other, Member) and other.name == self.name


def case_universe_update_with_members_that_replace_the_set():
    Clock()
    watchlist = AlgoWatchlist()
    watchlist.update([Member(None, "a")])
    watchlist.update([Member(watchlist, "a"), Member(None, "b")])
    assert len(watchlist.get()) == 2


class Proxy:
    def __init__(self, watchlist):
        self.watchlist = watchlist
        self.calls = 0

    def instruments(self, order_book_id):
        self.calls += 1
        if self.calls == 1:
            # replace the set object and drop the old one's other holders
            self.watchlist.update(["NEW%d" % i for i in range(50)])
        return Instrument({"order_book_id": order_book_id, "de_listed_date": "2000-01-01"})


def case_universe_clean_up_while_the_proxy_replaces_the_set():
    clock = Clock()
    watchlist = AlgoWatchlist()
    watchlist.update(["OLD%d" % i for i in range(20)])
    clock.env.data_proxy = Proxy(watchlist)
    clock.env.event_bus.publish_event(Event(EVENT.AFTER_TRADING))
    # the old members were walked and removed from the current set
    assert len(watchlist.get()) == 50


class ShrinkingDate:
    def __init__(self, watchlist):
        self.watchlist = watchlist

    def __le__(self, other):
        self.watchlist._set.clear()
        return True


def case_universe_clean_up_while_a_date_empties_the_set():
    clock = Clock()
    watchlist = AlgoWatchlist()
    watchlist.update(["A", "B", "C"])

    class Shrinking:
        def instruments(self, order_book_id):
            return types.SimpleNamespace(order_book_id=order_book_id,
                                         de_listed_date=ShrinkingDate(watchlist))

    clock.env.data_proxy = Shrinking()
    try:
        clock.env.event_bus.publish_event(Event(EVENT.AFTER_TRADING))
    except RuntimeError:
        pass
    else:
        raise AssertionError("a set changed under the walk must raise")


class Code(str):
    watchlist = None

    def __lt__(self, other):
        if Code.watchlist is not None:
            Code.watchlist._set = {"other"}
        return str.__lt__(self, other)

    __hash__ = str.__hash__


def case_universe_state_while_sorting_replaces_the_set():
    Clock()
    watchlist = AlgoWatchlist()
    watchlist.update([Code("b%d" % i) for i in range(30)])
    Code.watchlist = watchlist
    state = watchlist.get_state()
    Code.watchlist = None
    assert state.startswith(b'["b0", "b1", ')


# ------------------------------------------------------------- persistence

class Provider:
    def __init__(self):
        self.stored = {}

    def store(self, key, value):
        self.stored[key] = value

    def load(self, key):
        return self.stored.get(key)


class Saboteur:
    def __init__(self, helper):
        self.helper = helper

    def get_state(self):
        helper = self.helper
        helper._objects = collections.OrderedDict()
        helper._last_state = {}
        for i in range(20):
            helper.register("k%d" % i, self)
        return b"x" * 1000

    def set_state(self, state):
        self.helper._objects.clear()


def case_persist_while_get_state_replaces_the_helper_fields():
    provider = Provider()
    helper = PersistHelper(provider, EventBus(), PERSIST_MODE.ON_CRASH)
    helper.register("a", Saboteur(helper))
    helper.register("b", Saboteur(helper))
    helper.persist()
    assert set(provider.stored) == {"a", "b"}
    helper.restore()


class Key(str):
    """A key whose comparison empties the digests."""
    helper = None

    __hash__ = str.__hash__

    def __eq__(self, other):
        if Key.helper is not None:
            Key.helper._last_state.clear()
            Key.helper._last_state = {}
        return str.__eq__(self, other)


class Plain:
    def get_state(self):
        return b"state"

    def set_state(self, state):
        pass


def case_persist_with_keys_that_empty_the_digests():
    helper = PersistHelper(Provider(), EventBus(), PERSIST_MODE.ON_CRASH)
    for i in range(10):
        helper.register(Key("k%d" % i), Plain())
    helper.persist()
    Key.helper = helper
    helper.persist()
    Key.helper = None


def case_scheduler_proxy_while_the_scheduler_replaces_the_proxy_fields():
    class Scheduler:
        def get_state(self):
            return {"a": 1}

        def set_state(self, state):
            proxy._objects = {}

    proxy = CoreObjectsPersistProxy(Scheduler())
    proxy.set_state(b'{"scheduler": 1, "other": 2}')


class MovingPath:
    def __init__(self, keeper, path):
        self.keeper, self.path = keeper, path

    def __fspath__(self):
        self.keeper._path = "/nonexistent/elsewhere"
        return self.path


def case_folder_keeper_with_a_path_that_moves_itself():
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        keeper = FolderKeeper(d)
        keeper._path = MovingPath(keeper, d)
        keeper.store("k", b"v" * 1000)
        assert keeper.load("k") is None   # the path moved itself away
