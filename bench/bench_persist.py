"""Real-time persistence on each bar: PersistHelper over FolderKeeper keeping
the strategy context, the universe and a portfolio of 50 positions, against
a plain-Python formulation of the same work.

Each bar changes the portfolio's prices and a counter of the context, then
publishes POST_BAR; the helper's listener takes every state, digests it and
rewrites the files whose state changed (temporary file, fsync, rename). The
universe does not change, so its write is skipped. The plain side has the same
models and the same steps written in Python: the context's per-attribute
pickles, the universe's sorted JSON, the portfolio's jsonpickle state, MD5
digests and the same safe file replacement (the replaced file's mode kept, and
the directory looked through for stale temporary files every few minutes).

The states are written under /dev/shm when it exists (so the figure measures
the work of the process, not the disk), else in the default temporary
directory; pass a directory to measure another file system.

Run against the installed or staged package:
    PYTHONPATH=build/<dir>/pkg python bench/bench_persist.py [directory]
"""
import datetime as dt
import hashlib
import json
import math
import os
import pickle
import random
import re
import stat
import sys
import tempfile
import time
import timeit
import warnings
from collections import OrderedDict

import jsonpickle

from korvat.const import PERSIST_MODE
from korvat.core.algo_state import AlgoState
from korvat.core.algo_watchlist import AlgoWatchlist
from korvat.environment import Environment
from korvat.events import EVENT, Event, EventBus
from korvat.model.holding_core import HoldingCore, Positions
from korvat.model.ledger_core import LedgerCore
from korvat.model.portfolio import Portfolio
from korvat.utils.folder_keeper import FolderKeeper
from korvat.utils.state_keeper import PersistHelper

from timing import interleaved_best

NUMBER = 100
REPEAT = 15
POSITIONS = 50

# jsonpickle announces a future change of its default at every call.
warnings.filterwarnings("ignore", "keys will default", DeprecationWarning)


# ------------------------------------------------------------ korvat models

class KvPosition(HoldingCore):
    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0

    def get_state(self):
        return {"quantity": self._quantity, "last_price": self._last_price}


class KvAccount(LedgerCore):
    def order(self, order_book_id, quantity, style, target=False):
        return []

    def get_state(self):
        return {"total_cash": self._total_cash,
                "positions": {oid: p.get_state() for oid, p in self._positions.items()}}


# ----------------------------------------------------- plain-Python formulation

class PlainPosition:
    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._quantity = 0
        self._last_price = math.nan

    def get_state(self):
        return {"quantity": self._quantity, "last_price": self._last_price}


class PlainAccount:
    def __init__(self, total_cash, positions):
        self._total_cash = total_cash
        self._positions = positions

    @property
    def positions(self):
        return self._positions

    def get_state(self):
        return {"total_cash": self._total_cash,
                "positions": {oid: p.get_state() for oid, p in self._positions.items()}}


class PlainPortfolio:
    def __init__(self, start_date, static_unit_net_value, units, accounts):
        self._start_date = start_date
        self._static_unit_net_value = static_unit_net_value
        self._units = units
        self._accounts = accounts

    @property
    def accounts(self):
        return self._accounts

    def get_state(self):
        return jsonpickle.encode({
            "start_date": self._start_date,
            "static_unit_net_value": self._static_unit_net_value,
            "units": self._units,
            "accounts": {name: a.get_state() for name, a in self._accounts.items()},
        }).encode("utf-8")


class PlainContext:
    def get_state(self):
        entries = {}
        for name, value in self.__dict__.items():
            if name.startswith("_"):
                continue
            try:
                entries[name] = pickle.dumps(value)
            except Exception:
                print("context.{} can not pickle".format(name))
        return pickle.dumps(entries)


class PlainWatchlist:
    def __init__(self, members):
        self._set = set(members)

    def get_state(self):
        return json.dumps(sorted(self._set)).encode("utf-8")


class PlainFolderKeeper:
    TEMP_PREFIX = ".korvat-tmp-"
    TEMP_NAME = re.compile(r"\.korvat-tmp-[0-9a-f]{16}\Z")
    STALE_AGE = 3600.0
    SWEEP_INTERVAL = 300.0
    last_sweeps = {}

    def __init__(self, path):
        self._path = path
        try:
            os.makedirs(path)
        except OSError:
            pass
        self.sweep(os.path.join(path, ""), True)

    @classmethod
    def sweep(cls, directory, always):
        now = time.monotonic()
        if not always and now - cls.last_sweeps.get(directory, -math.inf) < cls.SWEEP_INTERVAL:
            return
        try:
            entries = list(os.scandir(directory or "."))
        except OSError:
            return
        wall = time.time()
        for entry in entries:
            if not cls.TEMP_NAME.match(entry.name):
                continue
            try:
                st = entry.stat(follow_symlinks=False)
                if stat.S_ISREG(st.st_mode) and st.st_mtime <= wall - cls.STALE_AGE:
                    os.unlink(entry.path)
            except OSError:
                pass
        cls.last_sweeps[directory] = now

    def store(self, key, value):
        if not isinstance(value, bytes):
            raise AssertionError("value must be bytes")
        if (not isinstance(key, str) or not key or "/" in key or "\0" in key
                or key in (".", "..") or key.startswith(self.TEMP_PREFIX)):
            raise ValueError("persist key {!r} is no plain file name".format(key))
        target = os.path.join(self._path, key)
        temp = os.path.join(self._path, "{}{:016x}".format(self.TEMP_PREFIX,
                                                           random.getrandbits(64)))
        try:
            old = os.stat(target).st_mode
            mode = stat.S_IMODE(old) & 0o777 if stat.S_ISREG(old) else None
        except OSError:
            mode = None
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                     0o666 if mode is None else mode)
        try:
            if mode is not None and os.fstat(fd).st_mode & 0o777 != mode:
                os.fchmod(fd, mode)
            view = memoryview(value)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
            os.close(fd)
            fd = -1
            os.replace(temp, target)
        except BaseException:
            if fd >= 0:
                os.close(fd)
            os.unlink(temp)
            raise
        self.sweep(os.path.dirname(target) + os.sep, False)

    def load(self, key):
        try:
            with open(os.path.join(self._path, key), "rb") as f:
                return f.read()
        except (FileNotFoundError, NotADirectoryError):
            return None


class PlainPersistHelper:
    def __init__(self, persist_provider, event_bus, persist_mode):
        self._objects = OrderedDict()
        self._last_state = {}
        self._persist_provider = persist_provider
        if persist_mode == PERSIST_MODE.REAL_TIME:
            for event in (EVENT.POST_BEFORE_TRADING, EVENT.POST_AFTER_TRADING, EVENT.POST_BAR,
                          EVENT.DO_PERSIST, EVENT.POST_SETTLEMENT):
                event_bus.add_listener(event, self.persist)

    def register(self, key, obj):
        if key in self._objects:
            raise RuntimeError("duplicated persist key found: {}".format(key))
        self._objects[key] = obj

    def persist(self, *args):
        for key, obj in list(self._objects.items()):
            try:
                state = obj.get_state()
                if not state:
                    continue
                md5 = hashlib.md5(state, usedforsecurity=False).hexdigest()
                if self._last_state.get(key) == md5:
                    continue
                self._persist_provider.store(key, state)
            except Exception:
                print("PersistHelper.persist fail")
            else:
                self._last_state[key] = md5


# ------------------------------------------------------------------- setup

def fill_context(context):
    context.s1 = "000001.XSHE"
    context.counter = 0
    context.weights = {"{:06d}.XSHE".format(i): 1.0 / POSITIONS for i in range(POSITIONS)}
    context.window = [10.0 + i * 0.01 for i in range(60)]
    context.last_day = dt.date(2024, 1, 2)
    context.flags = {"rebalanced": False, "stopped": False}
    context._cache = object()


class GivenState:
    """A portfolio stand-in whose state is made in advance: two states taken in
    turn, so that each bar's state differs from the one stored before."""

    def __init__(self, portfolio):
        self.states = [portfolio.get_state()]
        portfolio.accounts["STOCK"].positions[next(iter(portfolio.accounts["STOCK"].positions))] \
            ._last_price += 1.0
        self.states.append(portfolio.get_state())
        self.tick = 0

    def get_state(self):
        return self.states[self.tick % 2]


class Run:
    """One side: bus, objects, helper and the step of one bar. With
    `given_portfolio`, the portfolio's state is made in advance, so the figure
    is the work of the context, the universe, the helper and the provider."""

    def __init__(self, directory, korvat, given_portfolio=False):
        self.bus = EventBus()
        ids = ["{:06d}.XSHE".format(i) for i in range(POSITIONS)]
        if korvat:
            positions = Positions(KvPosition)
            for oid in ids:
                positions[oid] = KvPosition(oid)
            account = KvAccount(1_000_000.0, positions, register_event=False)
            self.portfolio = Portfolio(dt.date(2024, 1, 2), 1.0, 1_000_000, {"STOCK": account},
                                       register_event=False)
            self.context = AlgoState()
            self.universe = AlgoWatchlist()
            self.universe.update(ids)
            self.keeper = FolderKeeper(directory)
            self.helper = PersistHelper(self.keeper, self.bus, PERSIST_MODE.REAL_TIME)
        else:
            positions = {oid: PlainPosition(oid) for oid in ids}
            account = PlainAccount(1_000_000.0, positions)
            self.portfolio = PlainPortfolio(dt.date(2024, 1, 2), 1.0, 1_000_000,
                                            {"STOCK": account})
            self.context = PlainContext()
            self.universe = PlainWatchlist(ids)
            self.keeper = PlainFolderKeeper(directory)
            self.helper = PlainPersistHelper(self.keeper, self.bus, PERSIST_MODE.REAL_TIME)
        self.positions = list(positions.values())
        for i, position in enumerate(self.positions):
            position._quantity = 100 * (i + 1)
            position._last_price = 10.0 + i * 0.25
        fill_context(self.context)
        if given_portfolio:
            self.portfolio = GivenState(self.portfolio)
        for key, obj in (("context", self.context), ("universe", self.universe),
                         ("portfolio", self.portfolio)):
            self.helper.register(key, obj)
        self.event = Event(EVENT.POST_BAR)
        self.tick = 0

    def bar(self):
        self.tick += 1
        if isinstance(self.portfolio, GivenState):
            self.portfolio.tick = self.tick
        else:
            for position in self.positions:
                position._last_price += 0.01
        self.context.counter = self.tick
        self.bus.publish_event(self.event)

    def unchanged_bar(self):
        self.bus.publish_event(self.event)


def inodes(directory):
    return {name: os.stat(os.path.join(directory, name)).st_ino for name in os.listdir(directory)}


def main():
    env = Environment()
    env.get_instrument = lambda order_book_id: None
    env.get_last_price = lambda order_book_id: math.nan

    if len(sys.argv) > 1:
        root = sys.argv[1]
    else:
        root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=root) as base:
        ours = Run(os.path.join(base, "korvat"), korvat=True)
        theirs = Run(os.path.join(base, "plain"), korvat=False)
        ours.bar()
        theirs.bar()
        for name in ("context", "universe", "portfolio"):
            assert ours.keeper.load(name) == theirs.keeper.load(name), name

        # An unchanged state is not written again: every file keeps its inode
        # (a write renames a new file over it).
        before = inodes(ours.keeper._path)
        ours.unchanged_bar()
        assert inodes(ours.keeper._path) == before and len(before) == 3
        universe_inode = before["universe"]
        ours.bar()
        after = inodes(ours.keeper._path)
        assert after["universe"] == universe_inode
        assert after["context"] != before["context"] and after["portfolio"] != before["portfolio"]

        own = Run(os.path.join(base, "korvat-own"), korvat=True, given_portfolio=True)
        plain_own = Run(os.path.join(base, "plain-own"), korvat=False, given_portfolio=True)

        ns = {"ours": ours, "theirs": theirs, "own": own, "plain_own": plain_own}
        timers = [timeit.Timer(stmt, globals=ns) for stmt in (
            "ours.bar()", "theirs.bar()", "ours.unchanged_bar()", "theirs.unchanged_bar()",
            "own.bar()", "plain_own.bar()")]
        t = [s * 1e6 for s in interleaved_best(timers, NUMBER, REPEAT,
                                               overhead=timeit.Timer("pass"))]
        print("persist on each bar in {} (context, universe, portfolio of {} positions):"
              .format(os.path.dirname(base), POSITIONS))
        print("  changed bar (2 writes, 1 skipped): korvat {:.1f} us, plain python {:.1f} us, "
              "ratio {:.2f}".format(t[0], t[1], t[0] / t[1]))
        print("  unchanged bar (3 skipped):         korvat {:.1f} us, plain python {:.1f} us, "
              "ratio {:.2f}".format(t[2], t[3], t[2] / t[3]))
        print("  changed bar without the portfolio's jsonpickle encoding ({:.0f}% of a bar, the\n"
              "  same on both sides): korvat {:.1f} us, plain python {:.1f} us, ratio {:.2f}"
              .format(100 * (1 - t[4] / t[0]), t[4], t[5], t[4] / t[5]))
        print("  an unchanged state skips the write: checked")


if __name__ == "__main__":
    main()
