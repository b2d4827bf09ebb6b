"""Market-data views against user code that changes what they are reading:
records whose dtype is renamed in place, numpy rows whose own attribute reads
or release run Python code, mappings that reinitialise the view reading
them, a universe that iterates its own bar-map iterator."""
import datetime

import numpy as np

from korvat.const import BAR_STATUS
from korvat.environment import Environment
from korvat.model import tick as tick_module
from korvat.model.bar import BarMap, BarObject
from korvat.model.instrument import Instrument
from korvat.model.snapshot import SnapshotObject
from korvat.model.tick import Tick


class Inst:
    order_book_id = "000001.XSHE"
    symbol = "AB"
    type = "CS"


def rows(dtype, close):
    a = np.zeros(2, dtype=dtype)
    a["close"] = close
    a["last"] = close
    return a


def case_dtype_renamed_in_place_is_read_by_its_new_names():
    a = np.zeros(2, [("open", "<f8"), ("close", "<f8"), ("last", "<f8")])
    a["open"], a["close"], a["last"] = 1.0, 2.0, 3.0
    row = a[1]
    views = [BarObject(Inst(), row), Tick("IF1701", row), SnapshotObject(Inst(), row)]
    assert [views[0].close, views[1].last, views[2].last] == [2.0, 3.0, 3.0]
    a.dtype.names = ("close", "last", "open")
    assert BarObject(Inst(), row).close == 1.0
    assert [views[0].close, views[1].last, views[2].last] == [1.0, 2.0, 2.0]
    assert [views[0].open, views[1].open, views[2].open] == [3.0, 3.0, 3.0]


class NoisyRecord(np.record):
    """A numpy row whose attribute reads run the hook set on its class."""

    hook = None

    def __getattribute__(self, name):
        hook = type(self).hook
        if name == "dtype" and hook is not None:
            type(self).hook = None
            hook()
        return super().__getattribute__(name)


def noisy_rows(close):
    a = rows([("close", "<f8"), ("last", "<f8")], close)
    return a.view(np.dtype((NoisyRecord, a.dtype)))


def case_row_read_that_replaces_the_bars_record():
    first = noisy_rows(1.5)[1]
    other = rows([("pad", "u1"), ("last", "<f4"), ("close", "<f2")], 8.0)[0]
    bar = BarObject(Inst(), first)
    NoisyRecord.hook = lambda: bar.__init__(Inst(), other)
    del first
    assert bar.close == 1.5        # the row being read when the hook ran
    assert bar.close == 8.0 and type(bar.close) is np.float16
    tick = Tick("IF1701", noisy_rows(2.5)[1])
    NoisyRecord.hook = lambda: setattr(tick, "_tick", other)
    assert tick.last == 2.5
    assert tick.last == 8.0 and type(tick.last) is np.float32


class DyingRecord(np.record):
    """A numpy row that reads the views it belongs to when it is released."""

    views = []
    seen = []

    def __del__(self):
        for view in DyingRecord.views:
            DyingRecord.seen.append(view.close if isinstance(view, BarObject) else view.last)


def case_released_row_reads_the_view_again():
    for make in (lambda rec: BarObject(Inst(), rec), lambda rec: Tick("IF1701", rec)):
        a = rows([("close", "<f8"), ("last", "<f8")], 3.0)
        dying = a.view(np.dtype((DyingRecord, a.dtype)))[1]
        view = make(dying)
        name = "close" if isinstance(view, BarObject) else "last"
        assert getattr(view, name) == 3.0
        DyingRecord.views[:] = [view]
        # Another layout: a binding left half-made would read the new row
        # through the old offsets.
        other = rows([("pad", "u1"), ("last", ">f8"), ("close", "<f4")], 6.0)[1]
        if isinstance(view, BarObject):
            view.__dict__["_data"] = other
        else:
            view._tick = other
        del dying, a
        assert getattr(view, name) == 6.0
        DyingRecord.views[:] = []
        assert DyingRecord.seen == [6.0], DyingRecord.seen
        DyingRecord.seen.clear()


class LyingRecord(np.record):
    """A numpy row whose attributes misdescribe its data."""

    pointer = 16

    @property
    def __array_interface__(self):
        return {"data": (LyingRecord.pointer, False), "shape": (), "typestr": "|V24",
                "version": 3}

    @property
    def dtype(self):
        return np.dtype({"names": ["close", "last"], "formats": ["<f8", "<f8"],
                         "offsets": [1 << 20, 0], "itemsize": (1 << 20) + 8})


def case_row_attributes_that_lie_about_the_data():
    # The row's data is 24 or 16 bytes; its dtype says a field lies 1 MiB in,
    # its array interface points at address 16. A row may be exposed through
    # either (numpy's own rows with a datetime64 field through the interface,
    # in some numpy versions): the views answer what the row's own access
    # answers.
    for fields in ([("when", "M8[ms]"), ("close", "<f8"), ("last", "<f8")],
                   [("close", "<f8"), ("last", "<f8")]):
        a = np.zeros(2, fields)
        a["close"], a["last"] = 2.5, 3.5
        liar = a.view(np.dtype((LyingRecord, a.dtype)))[1]
        views = [BarObject(Inst(), liar), Tick("IF1701", liar), SnapshotObject(Inst(), liar)]
        for _ in range(2):
            assert [views[0].close, views[1].last, views[2].last] == [2.5, 3.5, 3.5]


class NameTwin:
    """A dictionary key hashed like the text `name`: a look-up of that text
    compares the two, and the comparison runs `action` once it is set."""

    def __init__(self, name):
        self.name, self.action = name, None

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        action, self.action = self.action, None
        if action:
            action()
            churn()
        return False


def churn():
    """Allocate enough to reuse freed memory."""
    return [[i] * 8 for i in range(2000)]


def case_dictionary_lookups_whose_key_comparison_replaces_the_dictionary():
    bar = BarObject(Inst(), {"close": 1.0})
    state = dict(vars(bar))
    twin = NameTwin("_data")
    bar.__dict__ = {twin: 0, **state}
    twin.action = lambda: setattr(bar, "__dict__", dict(state, _data={"close": 3.0}))
    assert bar.close == 1.0     # the dictionary being searched when the key ran
    assert bar.close == 3.0
    tick = Tick("IF1701", None)
    twin = NameTwin("last")
    tick._tick = {twin: 0, "last": 1.0}
    twin.action = lambda: setattr(tick, "_tick", {"last": 2.0})
    assert tick.last == 1.0
    assert tick.last == 2.0


def case_mapping_that_reinitialises_the_tick():
    converted = []
    saved = tick_module.convert_date_time_ms_int_to_datetime
    tick_module.convert_date_time_ms_int_to_datetime = lambda d, t: converted.append((d, t)) or d

    class Feed:
        def __getitem__(self, key):
            tick.__init__("IF1702", {"last": 2.0, "date": 20170105, "time": 93000000})
            return {"last": 1.0, "date": 20170104}[key]

    try:
        tick = Tick("IF1701", Feed())
        assert tick.last == 1.0 and tick.last == 2.0 and tick.order_book_id == "IF1702"
        tick.__init__("IF1701", Feed())
        tick.datetime
        assert converted == [(20170104, 93000000)]
    finally:
        tick_module.convert_date_time_ms_int_to_datetime = saved


def case_limit_comparison_that_reinitialises_the_bar():
    replacement = rows([("close", "<f8"), ("last", "<f8"), ("limit_up", "<f8"),
                        ("limit_down", "<f8")], 5.0)[0]

    class Limit:
        def __ne__(self, other):
            bar.__init__(Inst(), replacement)
            return True

        def __ge__(self, other):
            bar.__init__(Inst(), replacement)
            return False

    limit = Limit()
    bar = BarObject(Inst(), {"close": 10.0, "limit_up": limit, "limit_down": 9.0})
    assert bar.limit_up is limit
    assert bar.close == 5.0
    bar.__init__(Inst(), {"close": 10.0, "limit_up": 11.0, "limit_down": Limit()})
    assert bar._bar_status is BAR_STATUS.NORMAL
    assert bar.close == 5.0


def case_universe_that_iterates_its_own_bar_map_iterator():
    class Proxy:
        def instruments(self, key):
            return Inst() if key == "000001.XSHE" else None

        def get_bar(self, order_book_id, dt, frequency):
            return BarObject(Inst(), {"close": 1.0})

    class Universe:
        def __iter__(self):
            self.left = ["000001.XSHE"] * 3
            return self

        def __next__(self):
            if not self.left:
                raise StopIteration
            self.left.pop()
            if len(self.left) == 1:
                inner.append(next(iterator, "exhausted"))
            return "000001.XSHE"

    class Env:
        def get_universe(self):
            return Universe()

    saved = Environment._env
    Environment._env = Env()
    try:
        inner = []
        iterator = BarMap(Proxy(), "1d").items()
        got = list(iterator)
        assert len(got) + len(inner) == 3, (got, inner)
    finally:
        Environment._env = saved


def case_instrument_default_that_empties_the_record():
    class Listed(Instrument):
        @property
        def DEFAULT_LISTED_DATE(self):
            record.clear()
            return datetime.datetime(1990, 1, 1)

    record = {"listed_date": "2001-02-03", "de_listed_date": "0000-00-00"}
    inst = Listed(record)
    # the dates read before the record was emptied are converted and written
    assert inst.listed_date == datetime.datetime(2001, 2, 3)
    assert not hasattr(inst, "de_listed_date")


def case_bar_map_whose_data_proxy_rebinds_the_map_under_a_read():
    replaced = []

    class Proxy:
        def instruments(self, key):
            # the map's cache and data proxy replaced while the key is resolved
            bar_map._cache = {}
            bar_map._data_proxy = Proxy()
            return Inst()

        def get_bar(self, order_book_id, dt, frequency):
            replaced.append(bar_map._cache)
            bar_map._cache = {}
            bar_map._dt = object()
            return BarObject(Inst(), {"close": float(len(replaced))})

    bar_map = BarMap(Proxy(), "1d")
    for expected in (1.0, 2.0, 3.0):
        assert bar_map["000001.XSHE"].close == expected
    # each bar went into the cache the read had fetched, replaced since
    assert [list(c) for c in replaced] == [["000001.XSHE"]] * 3


def case_suspension_query_that_reinitialises_the_bar():
    days = np.array([(20170103150000, 10.0)], dtype=[("datetime", "<u8"), ("close", "<f8")])

    class Id(str):
        pass

    class Listed:
        symbol = "AB"

        @property
        def order_book_id(self):
            bar.__init__(Inst(), {"close": 2.0, "datetime": 20170104150000})
            return Id("000001.XSHE")

    class Proxy:
        def is_suspended(self, order_book_id, day):
            bar.__init__(Inst(), None)
            return (order_book_id, day)

    class Env:
        data_proxy = Proxy()

    saved = Environment._env
    Environment._env = Env()
    try:
        bar = BarObject(Listed(), days[0])
        # the record read after the instrument's id replaced it is the new one
        assert bar.suspended == ("000001.XSHE", 20170104)
        assert bar.isnan and bar.suspended is True
    finally:
        Environment._env = saved
