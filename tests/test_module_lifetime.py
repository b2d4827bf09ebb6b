"""Objects of the compiled modules keep working after the modules' own
attributes are rebound or the modules are dropped from sys.modules: the C++
side holds its own references to what it needs."""
import os
import pathlib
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


REIMPORT = textwrap.dedent("""
    import gc, importlib, importlib.machinery, pathlib, sys
    import korvat
    from reimport_uses import USES

    # The compiled modules, as the built package holds them.
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = []
    for root in korvat.__path__:
        for path in sorted(pathlib.Path(root).rglob("*")):
            suffix = next((s for s in suffixes if path.name.endswith(s)), None)
            if suffix:
                parts = path.relative_to(pathlib.Path(root).parent).parts
                names.append(".".join(parts)[:-len(suffix)])
    print("modules", " ".join(names))

    def public(module):
        return {k: v for k, v in vars(module).items()
                if not (k.startswith("__") and k.endswith("__"))}

    before, checks = {}, {}
    for name in names:
        module = importlib.import_module(name)
        before[name] = (public(module), module.__doc__)
        check = USES[name.rpartition(".")[2]](module)
        checks[name] = (check, check())
    del module, check

    for name in names:
        sys.modules.pop(name)
        parent, _, child = name.rpartition(".")
        if hasattr(sys.modules[parent], child):
            delattr(sys.modules[parent], child)
    gc.collect()

    for name in names:
        module = importlib.import_module(name)
        attrs, doc = before[name]
        now = public(module)
        assert module.__doc__ == doc, name
        assert sorted(now) == sorted(attrs), (name, set(now) ^ set(attrs))
        made_again = [k for k in attrs if now[k] is not attrs[k]]
        assert not made_again, (name, made_again)
        check, value = checks[name]
        assert check() == value, (name, check(), value)
        assert USES[name.rpartition(".")[2]](module)() == value, name
    print("ok")
""")


def test_every_compiled_module_imported_again_hands_out_what_it_made(bundle_path):
    # Each module is dropped from sys.modules and imported again: the new
    # module holds the very classes and functions the first import made (the
    # module body runs once per process), and the objects made before work on.
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    built_from = sorted(".".join(p.relative_to(src).with_suffix("").parts)
                        for p in (src / "korvat").rglob("*.cpp"))
    env = dict(os.environ, PYTHONMALLOC="debug", KV_BUNDLE=bundle_path,
               PYTHONPATH=os.pathsep.join(filter(None, [str(pathlib.Path(__file__).parent),
                                                        os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", REIMPORT], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-5000:]
    lines = done.stdout.splitlines()
    assert lines[-1] == "ok"
    found = next(l for l in lines if l.startswith("modules ")).split()[1:]
    assert len(found) >= 40 and sorted(found) == built_from
