"""Hostile user code against the day-bar store, the conversion, the
adjustment and the futures terms (run under PYTHONMALLOC=debug by
test_memory_safety.py)."""
import gc
import pathlib
import sys
import types

import numpy as np

from korvat.data import adjust, candle_vault
from korvat.data.adjust import adjust_bars
from korvat.data.candle_vault import CandleVault
from korvat.data.converter import Converter, Rule, StockBarConverter, float64

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "data"))
from bcolz_tables import day_codes  # noqa: E402

N = 40
LINE_MAP = {"A": [0, 25], "B": [25, N]}


def stored(seed=1):
    rng = np.random.default_rng(seed)
    return {
        "date": day_codes(20240101, N),
        "open": rng.integers(1000, 90000, N).astype(np.uint32),
        "close": rng.integers(1000, 90000, N).astype(np.int64),
        "volume": rng.integers(0, 10**6, N).astype(np.int64),
    }


class Table:
    """A table as the store reads one: names, cols, attrs, len."""

    def __init__(self, columns, line_map=LINE_MAP):
        self.names = list(columns)
        self.cols = dict(columns)
        self.attrs = {"line_map": line_map}

    def __len__(self):
        return len(self.cols["date"])


def store_over(table, converter=StockBarConverter):
    real = candle_vault.bcolz
    candle_vault.bcolz = types.SimpleNamespace(open=lambda path, mode: table)
    try:
        return CandleVault("memory", converter)
    finally:
        candle_vault.bcolz = real


def expected_close(columns, s, e):
    return np.round(columns["close"][s:e] * 0.0001, 2)


def case_converter_reinitialises_the_store_during_a_call():
    first, second = stored(1), stored(2)
    other = Table(second, {"A": [0, 3]})

    class Meddling:
        def field_type(self, name, dt):
            real = candle_vault.bcolz
            candle_vault.bcolz = types.SimpleNamespace(open=lambda path, mode: other)
            try:
                store.__init__("other", StockBarConverter)
            finally:
                candle_vault.bcolz = real
            gc.collect()
            return StockBarConverter.field_type(name, dt)

        def convert(self, name, data):
            return StockBarConverter.convert(name, data)

    store = store_over(Table(first), Meddling())
    bars = store.get_bars("A", ["close", "open"])
    assert len(bars) == 25
    assert bars["close"].tolist() == expected_close(first, 0, 25).tolist()
    assert len(store.get_bars("A")) == 3          # the new table from now on


def case_rules_mapping_replaces_the_columns_while_it_is_read():
    columns = stored()
    table = Table(columns)

    class Rules(dict):
        def __getitem__(self, key):
            # every column is swapped for a shorter one, the old ones freed
            table.cols = {k: v[:5].copy() for k, v in table.cols.items()}
            gc.collect()
            return dict.__getitem__(self, key)

    conv = Converter(Rules(StockBarConverter._rules))
    bars = store_over(table, conv).get_bars("B")
    assert len(bars) == N - 25
    assert bars["close"].tolist() == expected_close(columns, 25, N).tolist()


def case_column_slices_of_the_wrong_length_or_kind():
    columns = stored()
    close = expected_close(columns, 0, 25).tolist()
    for bad, answer in ((lambda v: v[:-1], ValueError), (lambda v: v.tolist(), TypeError),
                        (np.ma.array, close), (lambda v: v[::-1], close[::-1])):
        class Column:
            dtype = columns["close"].dtype

            def __getitem__(self, key):
                gc.collect()
                return bad(columns["close"][key])

        table = Table(columns)
        table.cols = {k: (Column() if k == "close" else v) for k, v in columns.items()}
        try:
            bars = store_over(table).get_bars("A")
        except (ValueError, TypeError) as e:
            assert isinstance(e, answer), (bad, e)
            continue
        assert bars["close"].tolist() == answer


def case_fields_that_change_the_callers_list():
    store = store_over(Table(stored()))
    fields = []

    class Name(str):
        def __eq__(self, other):
            fields.clear()           # the caller's list, not the store's copy
            gc.collect()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    fields.extend([Name("close"), Name("open"), "datetime"])
    bars = store.get_bars("A", fields)
    assert bars.dtype.names == ("datetime", "close", "open")


def bars_and_factors(n=64):
    bars = np.zeros(n, dtype=[("datetime", "<u8"), ("close", "<f8"), ("volume", "<f8")])
    bars["datetime"] = (20240101 + np.arange(n)) * 1000000
    bars["close"] = np.arange(n) + 1.0
    bars["volume"] = 100.0
    rows = np.array([(20240101000000, 1.5), ((20240101 + n // 2) * 1000000, 3.0)],
                    dtype=[("start_date", "<u8"), ("ex_cum_factor", "<f8")])
    return bars, rows


def case_price_fields_that_reshape_the_bars():
    bars, rows = bars_and_factors()
    saved = adjust.PRICE_FIELDS

    class Prices:
        def __contains__(self, name):
            if bars.ndim == 1:
                bars.shape = (len(bars) // 2, 2)
                gc.collect()
            return name in saved

    adjust.PRICE_FIELDS = Prices()
    try:
        for fields in (None, "close", ["close", "volume"]):
            bars.shape = (len(bars.reshape(-1)),)
            try:
                out = adjust_bars(bars, rows, fields, "post", None)
            except (ValueError, IndexError):
                continue
            assert not out.flags.writeable
    finally:
        adjust.PRICE_FIELDS = saved


def case_price_fields_that_rebind_themselves():
    bars, rows = bars_and_factors()
    saved = adjust.PRICE_FIELDS

    class Prices(set):
        def __contains__(self, name):
            adjust.PRICE_FIELDS = {"nothing"}      # drops this object
            gc.collect()
            return set.__contains__(self, name)

    adjust.PRICE_FIELDS = Prices(saved)
    try:
        out = adjust_bars(bars, rows, None, "post", None)
        assert out["close"][0] == 1.5 and out["volume"][0] == 100.0 * (1 / 1.5)
    finally:
        adjust.PRICE_FIELDS = saved


def case_factor_rows_that_change_while_they_are_read():
    bars, rows = bars_and_factors()
    handed = []

    class Rows:
        def __len__(self):
            return len(rows)

        def __getitem__(self, key):
            for earlier in handed:               # the start dates handed out shrink
                earlier.resize(1, refcheck=False)
            gc.collect()
            column = rows[key].copy()
            handed.append(column)
            return column

    try:
        out = adjust_bars(bars, Rows(), "close", "post", None)
    except (ValueError, IndexError):
        return
    assert not out.flags.writeable and len(out) == len(bars)


def case_converter_that_empties_the_stores_list_of_fields():
    # The store works on its own copy of the fields, but any list can be
    # reached through gc: one emptied while the record types are asked for.
    class Emptying:
        def field_type(self, name, dt):
            for found in gc.get_objects():
                if type(found) is list and len(found) == 2 and found[0].__class__ is str \
                        and found[0] == "close":
                    found.clear()
            return StockBarConverter.field_type(name, dt)

        def convert(self, name, data):
            return StockBarConverter.convert(name, data)

    columns = stored()
    bars = store_over(Table(columns), Emptying()).get_bars("A", ["close", "open"])
    assert bars.dtype.names == ("datetime", "close", "open")
    assert bars["close"].tolist() == expected_close(columns, 0, 25).tolist()


class Bounds:
    """A row range read by indexing; reading it empties every list of the
    row map's items (the store walks a snapshot of them, reachable through
    gc)."""

    def __init__(self, start, end):
        self.bounds = (start, end)

    def __len__(self):
        return 2

    def __getitem__(self, i):
        for found in gc.get_objects():
            if type(found) is list and found and all(
                    type(item) is tuple and len(item) == 2 and type(item[1]) is Bounds
                    for item in found):
                found.clear()
        return self.bounds[i]


def case_row_ranges_that_empty_the_walk_over_the_row_map():
    columns = stored()
    store = store_over(Table(columns, {"A": Bounds(0, 25), "B": Bounds(25, N)}))
    assert len(store.get_bars("A")) == 25 and len(store.get_bars("B")) == N - 25


class LengthThatEmptiesTheTable:
    """A column whose length, asked for, drops the table's names and columns."""

    def __init__(self, values, table):
        self.values, self.table = values, table
        self.dtype = values.dtype

    def __len__(self):
        self.table.names.clear()
        self.table.cols = {}
        gc.collect()
        return len(self.values)

    def __getitem__(self, key):
        return self.values[key]


def case_column_lengths_that_empty_the_table_while_checked():
    columns = stored()
    table = Table(columns)
    table.cols = {k: LengthThatEmptiesTheTable(v, table) if k != "date" else v for k, v in columns.items()}
    # the check walks the columns it found when it began
    assert store_over(table)._table is table
