"""The strategy universe: updates and their events, copies, the persisted
JSON state and the after-trading clean-up of de-listed members."""
import datetime as dt
import json

import pytest

from korvat.core.algo_watchlist import AlgoWatchlist
from korvat.events import EVENT, Event
from korvat.model.instrument import Instrument

DAY = dt.datetime(2024, 1, 2)


class DataProxy:
    """Instruments by order_book_id; None for an id it does not know."""

    def __init__(self):
        self.known = {}
        self.asked = []

    def add(self, order_book_id, de_listed_date="2999-12-31"):
        self.known[order_book_id] = Instrument(
            {"order_book_id": order_book_id, "de_listed_date": de_listed_date})

    def instruments(self, order_book_id):
        self.asked.append(order_book_id)
        return self.known.get(order_book_id)


@pytest.fixture
def proxy(env):
    env.data_proxy = DataProxy()
    env.trading_dt = DAY
    return env.data_proxy


@pytest.fixture
def published(env):
    """The POST_UNIVERSE_CHANGED events, each as (the universe object, its members then)."""
    seen = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED,
                               lambda event: seen.append((event.universe, set(event.universe))))
    return seen


@pytest.fixture
def watchlist(env, published):
    return AlgoWatchlist()


def after_trading(env, day):
    env.trading_dt = day
    env.event_bus.publish_event(Event(EVENT.AFTER_TRADING))


# ------------------------------------------------------------------ update

@pytest.mark.parametrize("universe, members", [
    ("000001.XSHE", {"000001.XSHE"}),   # one id, not its characters
    (Instrument({"order_book_id": "IF2401"}), {"IF2401"}),
    (["000001.XSHE", "600000.XSHG", "000001.XSHE"], {"000001.XSHE", "600000.XSHG"}),
    ((oid for oid in ("A", "B")), {"A", "B"}),
    ({"A": 1}, {"A"}),
])
def test_update_installs_the_members_and_publishes_the_set_itself(watchlist, published,
                                                                   universe, members):
    watchlist.update(universe)
    assert watchlist.get() == members
    [(universe_object, seen)] = published
    assert seen == members
    assert universe_object is watchlist._set


def test_update_with_the_same_members_publishes_nothing(watchlist, published):
    watchlist.update(["A", "B"])
    before = watchlist._set
    for same in (("B", "A"), {"A", "B"}, ["A", "B", "B"], frozenset("AB")):
        watchlist.update(same)
    assert len(published) == 1
    assert watchlist._set is before


def test_update_with_nothing(watchlist, published):
    watchlist.update([])
    assert published == []
    watchlist.update(["A"])
    watchlist.update([])
    assert [seen for _, seen in published] == [{"A"}, set()]


def test_the_watchlist_owns_its_set(watchlist):
    given = ["A", "B"]
    watchlist.update(given)
    given.append("C")
    copy = watchlist.get()
    copy.add("D")
    assert watchlist.get() == {"A", "B"}
    assert watchlist.get() is not watchlist.get()
    first = watchlist._set
    watchlist.update(["A"])
    assert watchlist._set is not first and first == {"A", "B"}


def test_a_listener_sees_the_new_set_and_its_error_reaches_the_caller(env, watchlist):
    def listener(event):
        assert watchlist.get() == {"A"}
        raise ValueError("listener failed")

    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, listener)
    with pytest.raises(ValueError, match="listener failed"):
        watchlist.update("A")
    assert watchlist.get() == {"A"}


def test_update_with_a_value_that_is_no_universe(watchlist, published):
    watchlist.update(["A"])
    with pytest.raises(TypeError):
        watchlist.update(5)
    assert watchlist.get() == {"A"} and len(published) == 1


# ------------------------------------------------------------------- state

@pytest.mark.parametrize("members", [
    [],
    ["000300.XSHG", "000001.XSHE"],
    ["IF2401", "if2401", "Z", "a b", "000001.XSHE"],
    # what JSON must escape: quotes, backslashes, control characters, DEL,
    # characters outside ASCII (astral ones as surrogate pairs)
    ['q"uote', "back\\slash", "tab\tnew\nline\r\x08\x0c", "\x00\x1f\x7f", "平安银行",
     "\U0001F600", "\ud800 lone"],
])
def test_state_is_the_sorted_json_array_of_the_members(watchlist, members):
    watchlist.update(members)
    state = watchlist.get_state()
    assert state == json.dumps(sorted(members)).encode("utf-8")
    assert state.isascii()


def test_state_of_members_that_are_not_plain_texts(watchlist):
    class Code(str):
        pass
    watchlist.update([Code("B"), Code("A")])
    assert watchlist.get_state() == b'["A", "B"]'


def test_state_round_trip_publishes_only_a_change(env, published):
    source = AlgoWatchlist()
    source.update(["000300.XSHG", "000001.XSHE"])
    assert source.get_state() == b'["000001.XSHE", "000300.XSHG"]'
    target = AlgoWatchlist()
    del published[:]
    target.set_state(source.get_state())
    assert target.get() == source.get()
    assert len(published) == 1
    target.set_state(source.get_state())
    assert len(published) == 1

    empty = AlgoWatchlist()
    assert empty.get_state() == b"[]"
    AlgoWatchlist().set_state(empty.get_state())
    assert len(published) == 1


@pytest.mark.parametrize("state, error", [
    (b"\xff\xfe", UnicodeDecodeError),
    (b"not json", ValueError),
    ('["A"]', TypeError),          # a text, not bytes
    (b'{"A": 1}', ValueError),     # not an array
    (b'"A"', ValueError),
    (b'["A", 1]', ValueError),     # not texts
])
def test_a_bad_state_leaves_the_set_unchanged(watchlist, published, state, error):
    watchlist.update(["B"])
    with pytest.raises(error):
        watchlist.set_state(state)
    assert watchlist.get() == {"B"} and len(published) == 1


# --------------------------------------------------------------- clean-up

def test_de_listed_members_leave_at_the_first_after_trading_on_their_day(env, proxy, watchlist,
                                                                          published):
    proxy.add("TODAY", "2024-01-02")
    proxy.add("ALSO_TODAY", "2024-01-02")
    proxy.add("TOMORROW", "2024-01-03")
    proxy.add("LISTED")
    watchlist.update(["TODAY", "ALSO_TODAY", "TOMORROW", "LISTED"])
    holder, _ = published[-1]

    after_trading(env, DAY - dt.timedelta(days=1))
    assert len(published) == 1   # nothing removed, nothing published

    after_trading(env, DAY)
    assert watchlist.get() == {"TOMORROW", "LISTED"}
    assert len(published) == 2   # both removed with one event
    universe, seen = published[-1]
    assert seen == {"TOMORROW", "LISTED"}
    # removed in place: the set handed out with the earlier event shrinks too
    assert universe is holder is watchlist._set

    after_trading(env, DAY + dt.timedelta(days=1))
    assert watchlist.get() == {"LISTED"} and len(published) == 3


def test_clean_up_runs_first_and_never_stops_the_event(env, proxy):
    calls = []
    env.event_bus.add_listener(EVENT.AFTER_TRADING, lambda event: calls.append("earlier"))
    watchlist = AlgoWatchlist()
    env.event_bus.add_listener(EVENT.AFTER_TRADING, lambda event: calls.append("later"))
    proxy.add("A", "2024-01-02")
    watchlist.update(["A"])
    after_trading(env, DAY)
    assert watchlist.get() == set()
    assert calls == ["earlier", "later"]
    assert proxy.asked == ["A"]


def test_a_member_without_instrument_is_skipped(env, proxy, watchlist, published):
    proxy.add("GONE", "2024-01-01")
    watchlist.update(["UNKNOWN", "GONE"])
    later = []
    env.event_bus.add_listener(EVENT.AFTER_TRADING, later.append)
    after_trading(env, DAY)
    assert watchlist.get() == {"UNKNOWN"}
    assert len(later) == 1


def test_a_change_of_the_set_under_the_clean_up_is_an_error(env, proxy, watchlist):
    proxy.add("A", "2024-01-01")
    proxy.add("B")

    def instruments(order_book_id):
        watchlist._set.add("C" + order_book_id)
        return proxy.known.get(order_book_id)

    proxy.instruments = instruments
    watchlist.update(["A", "B"])
    with pytest.raises(RuntimeError, match="changed size"):
        after_trading(env, DAY)


def test_the_environment_and_the_context_reach_the_universe(env, watchlist):
    from korvat.core.algo_state import AlgoState
    env.universe = watchlist
    env.update_universe("000001.XSHE")
    context = AlgoState()
    seen = context.universe
    assert seen == {"000001.XSHE"}
    seen.add("600000.XSHG")   # a copy: the universe does not change
    assert env.get_universe() == {"000001.XSHE"}
