"""Hostile user code against the day sets, dividend, yield-curve and
instrument stores: dates, keys and fields that change or free what the C++
side is reading."""
import atexit
import collections
import datetime
import decimal
import gc
import os
import pathlib
import pickle
import shutil
import sys
import tempfile

import bcolz
import numpy as np

from korvat.data import rate_vault
from korvat.data.contract_vault import ContractVault
from korvat.data.day_lookup import DayLookup
from korvat.data.payout_vault import PayoutVault
from korvat.data.rate_vault import RateVault
from korvat.utils.compat_tools import clear_all_cached_functions

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "data"))
from bcolz_tables import write_table  # noqa: E402

ROOT = tempfile.mkdtemp(prefix="kv_stores_")
atexit.register(shutil.rmtree, ROOT, True)
DAYS = [20150302, 20150303, 20150304, 20150305]


def day_table(name="days"):
    path = os.path.join(ROOT, name + ".bcolz")
    array = bcolz.carray(np.array(DAYS, dtype="u4"), rootdir=path, mode="w", chunklen=2)
    array.attrs["line_map"] = {"X": [0, 4], "Y": [4, 4]}
    array.flush()
    return DayLookup(path)


class DateLike:
    """A date whose `year` runs `action` first."""

    def __init__(self, action, day):
        self._action, self._day = action, day

    @property
    def year(self):
        self._action()
        return self._day // 10000

    @property
    def month(self):
        return self._day // 100 % 100

    @property
    def day(self):
        return self._day % 100


def case_a_date_that_frees_the_lookup_state():
    lookup = day_table()
    dates = []

    def action():
        clear_all_cached_functions()
        dates.clear()
        for name in ("_index", "_dates"):
            if name in vars(lookup):
                delattr(lookup, name)

    dates.extend([20150302, DateLike(action, 20150303), 20150309, DateLike(action, 20150304)])
    assert lookup.contains("X", dates) == [True, True, False, True]


def case_a_date_that_empties_the_answer_being_built():
    # The answer list is the store's own until it returns, but any list can
    # be reached through gc: one emptied while a date is read.
    lookup = day_table("answer")

    def action():
        for found in gc.get_objects():
            if type(found) is list and len(found) == 5 and all(type(v) is bool for v in found):
                found.clear()

    dates = [20150302, DateLike(action, 20150303), 20150309, 20150304, 20150301]
    assert lookup.contains("X", dates) == [True, True, False, True, False]


class Collider:
    """Hashes like a day and, when compared, empties the set it sits in."""

    def __init__(self, target):
        self.target = target

    def __hash__(self):
        return hash(20150303)

    def __eq__(self, other):
        self.target.clear()
        return False


def case_a_set_member_that_empties_the_shared_set():
    lookup = day_table("collide")
    shared = lookup.get_days("X")
    shared.add(Collider(shared))
    try:
        answer = lookup.contains("X", [20150303, 20150302, 20150304])
    except RuntimeError:
        return
    assert len(answer) == 3


class ShiftingIndex(dict):
    def __init__(self, lookup):
        super().__init__()
        self.lookup = lookup

    def __getitem__(self, key):
        self.lookup._dates = np.array([20150302], dtype="u4")
        clear_all_cached_functions()
        return [0, 10 ** 6]


def case_a_row_map_that_shrinks_the_dates():
    lookup = day_table("shift")
    lookup._index = ShiftingIndex(lookup)
    assert lookup.contains("X", [20150302, 20150303]) == [True, False]
    lookup._index = {"X": [0, 1]}
    lookup._dates = [20150302]          # not an array: refused, never read raw
    clear_all_cached_functions()
    try:
        lookup.get_days("X")
    except TypeError:
        pass
    else:
        raise AssertionError("a list of dates was read as an array")


class KeyThatEmptiesTheMap:
    def __init__(self, line_map):
        self.line_map = line_map

    def __hash__(self):
        return hash("X")

    def __eq__(self, other):
        self.line_map.clear()
        return False


def case_an_order_book_id_that_empties_the_row_map():
    lookup = day_table("key")
    key = KeyThatEmptiesTheMap(lookup._index)
    assert lookup.contains(key, [20150302]) in ([False], [True])


TENOR_COLUMNS = ("S0", "M1", "M2", "M3", "M6", "M9", "Y1", "Y2", "Y3", "Y4", "Y5", "Y6", "Y7", "Y8",
                 "Y9", "Y10", "Y15", "Y20", "Y30", "Y40", "Y50")


def curve_table():
    path = os.path.join(ROOT, "curve.bcolz")
    rates = {name: np.full(len(DAYS), 0.03) for name in TENOR_COLUMNS}
    rates["S0"] = np.array([0.01, np.nan, 0.02, np.nan])
    write_table(path, {"date": np.array(DAYS, dtype="u4"), **rates}, chunklen=2)
    return RateVault(path)


def case_a_start_date_that_swaps_the_curve():
    store = curve_table()
    small = np.zeros(1, dtype=[("date", "u4"), ("S0", "f8")])

    def action():
        store._dates = np.array([], dtype="i8")
        store._table = small

    start = DateLike(action, 20150305)
    frame = store.get_yield_curve(start, datetime.date(2015, 3, 9), None)
    assert len(frame) == 0


class Tenors:
    def __init__(self, store):
        self.store = store

    def get_tenor_for(self, start, end):
        self.store._dates = np.array([20150302, 20150303, 20150304, 20150305, 20150306] * 50,
                                     dtype="u4")
        return "0S"


def case_a_tenor_function_that_lengthens_the_dates():
    store = curve_table()
    saved = rate_vault.tenor_tools
    rate_vault.tenor_tools = Tenors(store)
    try:
        store.get_risk_free_rate(datetime.date(2016, 1, 1), datetime.date(2016, 1, 2))
    except ValueError:
        pass
    finally:
        rate_vault.tenor_tools = saved
    fresh = curve_table()
    assert fresh.get_risk_free_rate(datetime.date(2015, 3, 5), datetime.date(2015, 3, 6)) == 0.02


def dividend_store(name):
    """A dividend store over two rows of instrument "A", one row a chunk."""
    days = np.array([20150101, 20160101], "u4")
    path = write_table(os.path.join(ROOT, name + ".bcolz"), {
        "announcement_date": days, "closure_date": days, "ex_date": days, "payable_date": days,
        "cash_before_tax": np.array([100, 200], "i8"), "round_lot": np.array([10, 10], "u4"),
    }, line_map={"A": [0, 2]}, chunklen=1)
    return PayoutVault(path)


def case_dividend_rows_beyond_the_table():
    store = dividend_store("dividends")
    store._index["A"] = [1, 10 ** 9]
    assert len(store.get_dividend("A")) == 1
    store._index["A"] = [-(10 ** 12), 10 ** 12]
    assert len(store.get_dividend("A")) == 2


class EmptyingBound:
    """A row number whose conversion empties the row map and the entry it
    stands in."""

    def __init__(self, value, *containers):
        self.value, self.containers = value, containers

    def __index__(self):
        for c in self.containers:
            c.clear()
        gc.collect()
        return self.value


def case_a_row_range_whose_bounds_empty_the_row_map():
    store = dividend_store("bounds")
    entry = []
    entry.extend([EmptyingBound(0, store._index, entry), EmptyingBound(2, store._index, entry)])
    store._index["A"] = entry
    assert len(store.get_dividend("A")) == 2
    assert store.get_dividend("A") is None


# a tuple made anew for its numpy value, held in several places
SHARED = (np.int32(7), "x")


def _numpy_instruments():
    # numpy values in every place a record may hold them, in a list that
    # holds itself too
    looped = [np.float64(1.5)]
    looped.append(looped)
    ordered = collections.OrderedDict([(np.int16(1), SHARED), ("b", [np.str_("two")])])
    ordered.rate = np.float64(0.25)
    record = {"order_book_id": "A", "type": "CS", "n": np.float64(0.5), "keys": {(np.int64(1), 2): {np.int8(3)}},
              "frozen": frozenset({np.uint16(4)}), "when": np.datetime64("2015-01-05", "ns"), "looped": looped,
              "type_of": np.dtype("i4"), "ordered": ordered, "shared": [SHARED, {SHARED}],
              "plain": (1 + 2j, datetime.time(9, 30, tzinfo=datetime.timezone.utc), decimal.Decimal("1.5"),
                        bytearray(b"x"), datetime.timedelta(1), b"")}
    path = os.path.join(ROOT, "numpy_instruments.pk")
    with open(path, "wb") as f:
        pickle.dump([record], f, protocol=2)
    return path


NUMPY_INSTRUMENTS = _numpy_instruments()


def case_instruments_holding_numpy_values_anywhere():
    record = vars(ContractVault(NUMPY_INSTRUMENTS).get_all_instruments()[0])
    assert type(record["n"]) is np.float64 and record["looped"][1] is record["looped"]
    assert type(next(iter(record["keys"]))[0]) is np.int64 and record["type_of"] == np.dtype("i4")
    ordered, shared = record["ordered"], record["shared"]
    assert list(ordered) == [1, "b"] and type(ordered.rate) is np.float64 and type(ordered["b"][0]) is np.str_
    assert ordered[1] is shared[0] is next(iter(shared[1])) and type(shared[0][0]) is np.int32


def load_with_instrument(name, records, instrument):
    """The instruments of a file of `records`, loaded with `instrument` in
    place of the Instrument class."""
    from korvat.data import contract_vault

    path = os.path.join(ROOT, name)
    with open(path, "wb") as f:
        pickle.dump(records, f)
    saved = contract_vault.Instrument
    contract_vault.Instrument = instrument
    try:
        return ContractVault(path).get_all_instruments()
    finally:
        contract_vault.Instrument = saved


def case_an_instrument_class_that_empties_records_sharing_numpy_values():
    seen = []

    def instrument(record):
        seen.append(record["v"][0])
        record.clear()
        gc.collect()
        return record

    built = load_with_instrument(
        "shared_instruments.pk",
        [{"order_book_id": oid, "type": "CS", "v": [SHARED, (SHARED,)]} for oid in "ABC"], instrument)
    assert built == [{}, {}, {}] and seen[0] == SHARED and seen[0] is seen[1] is seen[2]


def case_an_instrument_class_that_empties_the_records():
    seen = []

    def instrument(record):
        seen.append(record)
        record.clear()
        return record

    built = load_with_instrument("instruments.pk", [{"order_book_id": oid, "type": "CS"} for oid in "ABC"],
                                 instrument)
    assert len(built) == 3 and seen == [{}, {}, {}]


class ShrinkingColumns:
    """A table's columns whose look-up drops every other column (and the
    names list being walked) before it answers."""

    def __init__(self, cols):
        self.cols = {name: cols[name] for name in cols.names}
        self.names = list(cols.names)

    def __getitem__(self, name):
        found = self.cols[name]
        self.cols = {name: found}
        self.names.clear()
        gc.collect()
        return found


def case_a_curve_table_whose_columns_shrink_while_read():
    store = curve_table()
    store._table.cols = ShrinkingColumns(store._table.cols)
    try:
        frame = store.get_yield_curve(datetime.date(2015, 3, 2), datetime.date(2015, 3, 9), None)
    except KeyError:
        return
    assert len(frame) == 0 or list(frame.index.strftime("%Y%m%d").astype(int)) == DAYS
