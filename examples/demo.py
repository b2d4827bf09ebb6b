"""A short tour of the installed korvat core.

Imports every extension module of the package, then wires a few listeners
onto an event bus and publishes the events of one trading day through it.
"""
import importlib
import pathlib
import sys

import korvat


def extension_modules():
    """Dotted names of every compiled module installed in the package."""
    names = []
    for path in korvat.__path__:
        root = pathlib.Path(path)
        for so in sorted(root.rglob("*.so")):
            rel = so.relative_to(root).parts
            leaf = rel[-1].split(".", 1)[0]
            names.append(".".join(("korvat",) + rel[:-1] + (leaf,)))
    return sorted(set(names))


def main():
    modules = extension_modules()
    for name in modules:
        importlib.import_module(name)
    print("imported {} extension modules:".format(len(modules)))
    for name in modules:
        print("  " + name)

    from korvat.events import EVENT, Event, EventBus

    bus = EventBus()
    seen = []
    bus.add_listener(EVENT.BAR, lambda e: seen.append("strategy handle_bar at {}".format(e.dt)))
    bus.prepend_listener(EVENT.BAR, lambda e: seen.append("broker matches orders at {}".format(e.dt)))
    bus.add_listener(EVENT.BEFORE_TRADING, lambda e: seen.append("before trading"))
    bus.add_listener(EVENT.AFTER_TRADING, lambda e: seen.append("after trading"))
    # A listener that answers True stops the event: the one after it never runs.
    bus.add_listener(EVENT.SETTLEMENT, lambda e: True)
    bus.add_listener(EVENT.SETTLEMENT, lambda e: seen.append("never printed"))

    bus.publish_event(Event(EVENT.BEFORE_TRADING))
    for dt in ("2026-12-16 10:00", "2026-12-16 11:00", "2026-12-16 14:00"):
        bus.publish_event(Event(EVENT.BAR, dt=dt))
    bus.publish_event(Event(EVENT.AFTER_TRADING))
    bus.publish_event(Event(EVENT.SETTLEMENT))

    print("published one trading day through the event bus:")
    for line in seen:
        print("  " + line)
    print(repr(Event(EVENT.POST_BAR, dt="2026-12-16 15:00")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
