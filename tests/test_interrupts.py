"""An interrupt leaves the compiled modules as it came in.

KeyboardInterrupt (Ctrl-C), SystemExit and, where code expects a failure of
its own, MemoryError and RecursionError are never cleared, never read as an
answer ("absent", "not of this kind", "cannot be shown") and never turned
into another error: not by the modules' own code, not while a module
initialises, and not by a library the data source calls that turned an
interrupt into an error of its own."""
import datetime as dt
import json
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from korvat.data import adjust as adjust_module
from korvat.data import candle_vault as candle_vault_module
from korvat.data import feed_hub as feed_hub_module
from korvat.data.adjust import adjust_bars
from korvat.data.candle_vault import CandleVault
from korvat.data.converter import StockBarConverter
from korvat.data.feed_hub import FeedHub
from korvat.data.rate_vault import RateVault
from korvat.data.tenor_tools import get_tenor_for

# ------------------------------------------------------ the bundle's opening

# Counts the calls FeedHub(B) makes (Python functions, and built-ins called
# from Python code, keyed by what is called), then opens the bundle once per
# entry point with a KeyboardInterrupt raised at its first and at its last
# call. Each attempt must end with that very KeyboardInterrupt; none may end
# with another error or with a hub. An interrupt the interpreter itself
# reports as unraisable (a finalizer's) is not the construction's.
EVERY_CALL = """
import collections
import sys

def key(frame, event, arg):
    if event == "call":
        code = frame.f_code
        return ("call", code.co_filename, code.co_firstlineno, code.co_name)
    return ("c_call", getattr(arg, "__module__", None), getattr(arg, "__qualname__", None))

counts = collections.Counter()
here = sys._getframe()

def count(frame, event, arg):
    if event in ("call", "c_call") and frame is not here:   # not sys.setprofile itself
        counts[key(frame, event, arg)] += 1

FeedHub(B)
sys.setprofile(count)
try:
    FeedHub(B)
finally:
    sys.setprofile(None)

unraisable = []
sys.unraisablehook = lambda u: unraisable.append(u.exc_value)

def interrupt_at(entry, nth):
    raised, seen = [], [0]
    def hit(frame, event, arg):
        if event in ("call", "c_call") and key(frame, event, arg) == entry:
            seen[0] += 1
            if seen[0] == nth:
                raised.append(KeyboardInterrupt())
                raise raised[0]
    return hit, raised

tried, wrong = 0, []
for entry, n in counts.items():
    for nth in sorted({1, n}):
        hit, raised = interrupt_at(entry, nth)
        sys.setprofile(hit)
        try:
            FeedHub(B)
            outcome = "a hub was built"
        except KeyboardInterrupt as e:
            outcome = "ok" if raised and e is raised[0] else "another KeyboardInterrupt"
        except BaseException as e:
            outcome = f"{type(e).__name__}: {str(e)[:200]}"
        finally:
            sys.setprofile(None)
        if not raised or any(u is raised[0] for u in unraisable):
            continue
        tried += 1
        if outcome != "ok":
            wrong.append([list(map(str, entry)), nth, outcome])
answer = {"tried": tried, "wrong": wrong[:10], "wrong_count": len(wrong)}
"""


def test_an_interrupt_at_every_call_of_the_opening_leaves_as_itself(child, bundle_path):
    kind, text, answer = child.in_a_child(bundle_path, EVERY_CALL, timeout=300)
    assert kind is None, text
    assert answer["tried"] > 100   # every store's opening, bcolz, json, numpy, pickle
    assert answer["wrong_count"] == 0, answer["wrong"]


# Ctrl-C as a signal, at moments spread over the whole opening: the handler
# also runs where C code checks for signals (str() does), not only between
# Python calls. Every attempt ends with the handler's KeyboardInterrupt, or
# with a hub when the signal came after it was built.
AT_ANY_MOMENT = """
import signal
import time

FeedHub(B)
start = time.perf_counter()
for _ in range(3):
    FeedHub(B)
took = (time.perf_counter() - start) / 3

fired = []
def handler(signum, frame):
    fired.append(KeyboardInterrupt())
    raise fired[-1]

signal.signal(signal.SIGALRM, handler)
outcomes = {}
for i in range(1, 121):
    fired.clear()
    signal.setitimer(signal.ITIMER_REAL, took * i / 100)
    try:
        try:
            FeedHub(B)
            outcome = "a hub was built" if fired else "built"
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except KeyboardInterrupt as e:
        outcome = "interrupted" if fired and e is fired[-1] else "another KeyboardInterrupt"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {str(e)[:200]}"
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
answer = outcomes
"""


def test_ctrl_c_at_any_moment_of_the_opening_leaves_as_itself(child, bundle_path):
    kind, text, outcomes = child.in_a_child(bundle_path, AT_ANY_MOMENT, timeout=120)
    assert kind is None, text
    assert set(outcomes) <= {"interrupted", "built"}, outcomes
    assert outcomes.get("interrupted", 0) >= 60, outcomes


# ------------------------------------------------- a module's initialisation

# A compiled module whose initialisation meets an error (here from a host
# module it imports, korvat.utils.logger, stood in for by one whose every
# attribute raises): an ordinary error comes out as the ImportError nanobind
# makes of it; an error that always passes comes out as itself. Either way
# the module initialises afresh, and normally, once its host module is back.
MODULE_INIT = """
import builtins
import json
import sys
import types

import korvat.utils.logger as logger

class Failing(types.ModuleType):
    def __getattr__(self, name):
        raise self.error

failing = Failing("korvat.utils.logger")
failing.error = getattr(builtins, sys.argv[1])("raised while korvat.utils.import_tools initialises")
sys.modules["korvat.utils.logger"] = failing
try:
    import korvat.utils.import_tools
    got = "imported"
except BaseException as e:
    got = [type(e).__name__, e is failing.error, e.__cause__ is failing.error]
sys.modules["korvat.utils.logger"] = logger
import korvat.utils.import_tools as again
print(json.dumps([got, again.system_log is logger.system_log]))
"""


@pytest.mark.parametrize("error, comes_out", [
    ("KeyboardInterrupt", ["KeyboardInterrupt", True, False]),
    ("SystemExit", ["SystemExit", True, False]),
    ("MemoryError", ["MemoryError", True, False]),
    ("RecursionError", ["RecursionError", True, False]),
    ("ValueError", ["ImportError", False, True]),
])
def test_an_interrupted_module_initialisation_raises_the_interrupt_not_an_import_error(error, comes_out):
    done = subprocess.run([sys.executable, "-c", MODULE_INIT, error], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == [comes_out, True]


# A C API taken while a module initialises: the datetime module's (imported
# again here, with an interrupt at its import) and numpy's (its table read
# from numpy's core module, interrupted at the read). Either interrupt comes
# out of the import as itself, never as the ImportError the capsule import of
# the interpreter or of numpy makes of any failure.
C_API_INIT = """
import importlib
import json
import sys
import types

import numpy, pandas, korvat.const, korvat.environment, korvat.utils.datetime_func

target, where = sys.argv[1:]
raised = KeyboardInterrupt("while " + target + " takes the C API of " + where)
if where == "datetime":
    del sys.modules["datetime"]
    def at_import(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "_find_and_load" \\
                and frame.f_locals.get("name") == "datetime":
            raise raised
    sys.setprofile(at_import)
else:
    core = sys.modules["numpy._core._multiarray_umath"]
    class Core(types.ModuleType):
        def __getattr__(self, name):
            if name == "_ARRAY_API":
                raise raised
            return getattr(core, name)
    sys.modules["numpy._core._multiarray_umath"] = Core(core.__name__)
try:
    importlib.import_module(target)
    got = "imported"
except BaseException as e:
    got = [type(e).__name__, e is raised]
sys.setprofile(None)
print(json.dumps(got))
"""


@pytest.mark.parametrize("target, where", [
    ("korvat.model.snapshot", "datetime"),
    ("korvat.model.instrument", "datetime"),
    ("korvat.data.day_lookup", "datetime"),
    ("korvat.data.contract_queries", "datetime"),
    ("korvat.data.contract_vault", "datetime"),
    ("korvat.data.feed_hub", "datetime"),
    ("korvat.data.converter", "numpy"),
])
def test_an_interrupt_while_a_module_takes_a_c_api_comes_out_as_itself(target, where):
    done = subprocess.run([sys.executable, "-c", C_API_INIT, target, where], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == ["KeyboardInterrupt", True], done.stderr


# --------------------------------------------------- the sites of the modules

class Loud:
    """A value whose integer value, text and format raise `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __str__(self):
        raise self.error

    def __format__(self, format_spec):
        raise self.error


class LoudOnce:
    """An integer whose first integer value raises `error`, as Ctrl-C would
    come once; compared as the integer."""

    def __init__(self, value, error):
        self.value, self.error = value, error

    def __index__(self):
        error, self.error = self.error, None
        if error is not None:
            raise error
        return self.value

    def __lt__(self, other):
        return self.value < other

    def __gt__(self, other):
        return self.value > other


def a_path_whose_text_raises(error, bundle_path, monkeypatch):
    # The table's name, for messages, is str(path).
    class Path(str):
        def __str__(self):
            raise error

    return lambda: CandleVault(Path(os.path.join(bundle_path, "stocks.bcolz")), StockBarConverter)


def a_date_whose_year_raises(error, bundle_path, monkeypatch):
    curve = RateVault(os.path.join(bundle_path, "yield_curve.bcolz"))
    start = types.SimpleNamespace(year=Loud(error), month=1, day=4)
    return lambda: curve.get_yield_curve(start, dt.date(2016, 1, 5), None)


def a_date_difference_whose_days_raise(error, bundle_path, monkeypatch):
    class End:
        def __sub__(self, other):
            return types.SimpleNamespace(days=Loud(error))

    return lambda: get_tenor_for(dt.date(2016, 1, 4), End())


def a_bar_time_that_raises(error, bundle_path, monkeypatch):
    hub = FeedHub(bundle_path)
    instrument = next(i for i in hub.get_all_instruments() if i.type == "CS")
    monkeypatch.setattr(feed_hub_module, "convert_date_to_int", lambda d: Loud(error))
    return lambda: hub.get_bar(instrument, dt.datetime(2016, 3, 1), "1d")


def a_last_index_bar_that_raises(error, bundle_path, monkeypatch):
    # The opening checks the calendar against the index's last bar.
    class Vault(CandleVault):
        def get_date_range(self, order_book_id):
            first, last = super().get_date_range(order_book_id)
            return first, Loud(error)

    monkeypatch.setattr(feed_hub_module, "CandleVault", Vault)
    return lambda: FeedHub(bundle_path)


def an_origin_read_once(error, bundle_path, monkeypatch):
    # Factors that are no plain columns go through the step by step path,
    # which reads the origin again: the interrupt of the first read must not
    # be lost there.
    class Numpy:
        uint64 = staticmethod(lambda value: LoudOnce(int(value), error))

        def __getattr__(self, name):
            return getattr(np, name)

    monkeypatch.setattr(adjust_module, "np", Numpy())
    bars = np.zeros(2, dtype=[("datetime", "<u8"), ("close", "<f8")])
    bars["datetime"] = [20200529000000, 20200601000000]
    bars["close"] = [20.0, 10.0]
    factors = {"start_date": [20200102000000, 20200601000000], "ex_cum_factor": [1.0, 2.0]}
    return lambda: adjust_bars(bars, factors, "close", "pre", dt.date(2020, 6, 1))


def a_note_that_raises(error, bundle_path, monkeypatch):
    # A failure of the table library gains a note naming the table.
    class Failure(Exception):
        def add_note(self, note):
            raise error

    def failing_open(*args):
        raise Failure("cannot open")

    monkeypatch.setattr(candle_vault_module, "bcolz", types.SimpleNamespace(open=failing_open))
    return lambda: CandleVault(os.path.join(bundle_path, "stocks.bcolz"), StockBarConverter)


def an_id_whose_format_raises(error, bundle_path, monkeypatch):
    # The notice for an id the table does not hold shows the id.
    vault = CandleVault(os.path.join(bundle_path, "stocks.bcolz"), StockBarConverter)
    return lambda: vault.get_bars(Loud(error), None)


def a_library_that_turns_the_interrupt_into_its_own_error(error, bundle_path, monkeypatch):
    # bcolz reads a table's attributes under a broad `except` that raises
    # OSError "Attribute file is not readable" for anything.
    def broken_open(*args):
        try:
            raise error
        except BaseException:
            raise OSError("Attribute file is not readable")

    monkeypatch.setattr(candle_vault_module, "bcolz", types.SimpleNamespace(open=broken_open))
    return lambda: FeedHub(bundle_path)


SITES = [a_path_whose_text_raises, a_date_whose_year_raises, a_date_difference_whose_days_raise,
         a_bar_time_that_raises, a_last_index_bar_that_raises, an_origin_read_once, a_note_that_raises,
         a_library_that_turns_the_interrupt_into_its_own_error]


@pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("site", SITES, ids=lambda f: f.__name__)
def test_an_interrupt_from_user_code_passes_every_site_unchanged(site, error_type, bundle_path, monkeypatch):
    error = error_type("from user code")
    call = site(error, bundle_path, monkeypatch)
    with pytest.raises(error_type) as raised:
        call()
    assert raised.value is error


@pytest.mark.parametrize("error_type", [MemoryError, RecursionError])
@pytest.mark.parametrize("site", [a_path_whose_text_raises, an_id_whose_format_raises, a_note_that_raises],
                         ids=lambda f: f.__name__)
def test_memory_and_recursion_errors_are_no_reason_to_show_something_else(site, error_type, bundle_path,
                                                                         monkeypatch):
    error = error_type("from user code")
    call = site(error, bundle_path, monkeypatch)
    with pytest.raises(error_type) as raised:
        call()
    assert raised.value is error


@pytest.mark.parametrize("site, expected", [
    # what an ordinary failure at the same places gives, as before
    (a_path_whose_text_raises, None),
    (a_date_whose_year_raises, "TypeError"),
    (a_date_difference_whose_days_raise, "TypeError"),
    (a_bar_time_that_raises, "TypeError"),
    (a_last_index_bar_that_raises, "ValueError"),
    (an_origin_read_once, None),
    (a_note_that_raises, "Failure"),
    (an_id_whose_format_raises, None),
    (a_library_that_turns_the_interrupt_into_its_own_error, "OSError"),
], ids=lambda v: getattr(v, "__name__", str(v)))
def test_an_ordinary_failure_at_the_same_sites_is_handled_as_before(site, expected, bundle_path, monkeypatch):
    call = site(TypeError("an ordinary failure"), bundle_path, monkeypatch)
    if expected is None:
        call()
        return
    with pytest.raises(BaseException) as raised:
        call()
    assert type(raised.value).__name__ == expected
