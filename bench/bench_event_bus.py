"""Publishing an event to three listeners: EventBus against a plain-Python bus.

The plain bus does the same work: a defaultdict of lists, a walk that re-reads
the list length before each step, and a stop at the first true result.

Run against the installed or staged package:
    PYTHONPATH=build/<dir>/pkg python bench/bench_event_bus.py
"""
import timeit
from collections import defaultdict

from korvat.events import EVENT, Event, EventBus

from timing import interleaved_best

NUMBER = 200_000
REPEAT = 7
TARGET = 0.60


class PlainEventBus:
    def __init__(self):
        self._listeners = defaultdict(list)

    def add_listener(self, event, listener):
        self._listeners[event].append(listener)

    def prepend_listener(self, event, listener):
        self._listeners[event].insert(0, listener)

    def publish_event(self, event):
        listeners = self._listeners[event.event_type]
        i = 0
        while i < len(listeners):
            if listeners[i](event):
                break
            i += 1


class Account:
    """Listeners as a strategy engine registers them: bound methods and functions."""

    def __init__(self):
        self.bars = 0

    def on_bar(self, event):
        self.bars += 1


def strategy_listener(event):
    return None


def wire(bus):
    account = Account()
    bus.prepend_listener(EVENT.BAR, account.on_bar)
    bus.add_listener(EVENT.BAR, strategy_listener)
    bus.add_listener(EVENT.BAR, lambda event: False)
    # Other types registered as in a run, so the lookup is not trivially small.
    for ev in (EVENT.PRE_BEFORE_TRADING, EVENT.AFTER_TRADING, EVENT.POST_BAR, EVENT.TICK,
               EVENT.SETTLEMENT, EVENT.TRADE, EVENT.DO_PERSIST):
        bus.add_listener(ev, strategy_listener)
    return account


def best_ns(buses, event):
    """Publication time of each bus, less the loop and the method lookup."""
    timers = [timeit.Timer("publish(event)", globals={"publish": b.publish_event, "event": event})
              for b in buses]
    empty = timeit.Timer("publish", globals={"publish": buses[0].publish_event})
    return [t * 1e9 for t in interleaved_best(timers, NUMBER, REPEAT, overhead=empty)]


def main():
    event = Event(EVENT.BAR, dt=20240102150000)
    ours, plain = EventBus(), PlainEventBus()
    ours_account, plain_account = wire(ours), wire(plain)
    ours.publish_event(event)
    plain.publish_event(event)
    assert ours_account.bars == plain_account.bars == 1

    k, p = best_ns([ours, plain], event)
    print("event publish, 3 listeners: korvat {:.1f} ns, plain python {:.1f} ns, ratio {:.2f} "
          "(target <= {:.2f})".format(k, p, k / p, TARGET))


if __name__ == "__main__":
    main()
