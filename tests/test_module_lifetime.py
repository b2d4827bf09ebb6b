"""Objects of the compiled modules keep working after the modules' own
attributes are rebound or the modules are dropped from sys.modules: the C++
side holds its own references to what it needs."""
import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import gc, sys
    import numpy as np
    import korvat.model.tick as tick, korvat.model.bar as bar
    import korvat.events as events, korvat.utils.exception as exception
    Tick, BarObject = tick.Tick, bar.BarObject
    EventBus, Event, BAR = events.EventBus, events.Event, events.EVENT.BAR
    patch_user_exc, is_user_exc = exception.patch_user_exc, exception.is_user_exc
    for mod in (tick, bar, events, exception):
        for name in [n for n in vars(mod) if not n.startswith("__")]:
            delattr(mod, name)
    for name in [n for n in sys.modules if n.startswith("korvat")]:
        package = sys.modules.pop(name)
        for attr in [a for a in vars(package) if not a.startswith("__")]:
            delattr(package, attr)
    del mod, tick, bar, events, exception
    gc.collect()

    row = np.zeros(1, np.dtype([("last", "<f8"), ("volume", "<i8")]))[0]
    row["last"] = 10.5
    assert Tick("000001.XSHE", row).last == 10.5
    seen = []
    bus = EventBus()
    bus.add_listener(BAR, seen.append)
    bus.publish_event(Event(BAR))
    assert len(seen) == 1
    assert is_user_exc(patch_user_exc(ValueError("x")))
    print("ok")
""")


def test_objects_outlive_their_module_attributes():
    # The debug allocator overwrites freed memory, so a dangling pointer fails
    # at once instead of by chance.
    env = dict(os.environ, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
