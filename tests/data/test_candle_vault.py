"""The day-bar store over small bcolz tables, checked against an independent
numpy reading of the same rows."""
import os
import pathlib
import shutil
import sys

import bcolz
import numpy as np
import pytest

from korvat.data import converter as conv_module
from korvat.data.candle_vault import CandleVault
from korvat.data.converter import (Converter, FundDayBarConverter, FutureDayBarConverter,
                                   IndexBarConverter, PublicFundDayBarConverter, Rule,
                                   StockBarConverter)
from korvat.utils.i18n import localization

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bcolz_tables import day_codes, line_map_of, write_table  # noqa: E402
from sealed import assert_nothing_writable  # noqa: E402

LENGTHS = {"000001.XSHE": 5, "600000.XSHG": 7, "ONE": 1, "EMPTY": 0, "LAST": 4}
ROWS = sum(LENGTHS.values())

PRICES = ["open", "close", "high", "low"]
KINDS = {
    "stock": (StockBarConverter, PRICES + ["limit_up", "limit_down", "volume", "total_turnover"]),
    "index": (IndexBarConverter, PRICES + ["volume", "total_turnover"]),
    "future": (FutureDayBarConverter, PRICES + ["limit_up", "limit_down", "volume", "basis_spread",
                                                "settlement", "prev_settlement", "open_interest",
                                                "total_turnover"]),
    "fund": (FundDayBarConverter, PRICES + ["acc_net_value", "unit_net_value", "discount_rate",
                                            "limit_up", "limit_down", "volume", "total_turnover"]),
    "public_fund": (PublicFundDayBarConverter, PRICES + ["acc_net_value", "unit_net_value",
                                                         "limit_up", "limit_down", "volume"]),
}


def stored_column(rng, name):
    """Stored values that show a fault: prices whose bare product differs
    from the decimal (107, 987), halves at the kept decimals, large volumes."""
    if name == "volume":
        return rng.integers(0, 2**45, ROWS, dtype=np.int64)
    if name == "total_turnover":
        return rng.integers(0, 2**60, ROWS, dtype=np.uint64)
    if name == "open_interest":
        return rng.integers(-10, 10**6, ROWS).astype(np.int32)
    values = rng.choice([107, 987, 16384, 12345, 15, 125, 5, 0, 999999, 4321], ROWS)
    values = values + rng.integers(0, 3, ROWS) * 10**5
    if name in ("basis_spread", "discount_rate"):
        values = values * rng.choice([-1, 1], ROWS)
        return values.astype(np.int32)
    return values.astype(np.uint32 if name != "close" else np.int64)


def stored_dates():
    dates = []
    for n in LENGTHS.values():
        dates.extend(20240102 + np.arange(n) * (1 if n < 7 else 2))
    return np.array(dates, dtype=np.uint32)


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    root = tmp_path_factory.mktemp("day_bars")
    rng = np.random.default_rng(7)
    out = {}
    for kind, (_, fields) in KINDS.items():
        columns = {"date": stored_dates()}
        for f in fields:
            columns[f] = stored_column(rng, f)
        out[kind] = write_table(root / f"{kind}.bcolz", columns, line_map_of(LENGTHS))
    return out


def numpy_rule(rule, data):
    product = data * rule.multiplier
    return np.round(product, rule.round) if rule.round else product


def reference(path, conv, oid, fields=None):
    """The store's answer written with numpy alone, the rules read from the
    converter's table (never through its convert)."""
    t = bcolz.open(path, "r")
    s, e = t.attrs["line_map"][oid]
    fields = list(t.names[1:] if fields is None else fields)

    def values(f):
        col = t.cols[f][s:e]
        rule = conv._rules.get(f)
        return col if rule is None else numpy_rule(rule, col)

    if len(fields) == 1:
        return values(fields[0])
    if "datetime" in fields:
        fields.remove("datetime")
    dtype = [("datetime", np.uint64)]
    dtype += [(f, conv._rules[f].dtype if f in conv._rules else t.cols[f].dtype) for f in fields]
    out = np.empty(e - s, dtype=dtype)
    for f in fields:
        out[f] = values(f)
    out["datetime"] = t.cols["date"][s:e].astype(np.uint64) * np.uint64(1000000)
    return out


def same(a, b):
    assert type(a) is type(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("oid", ["000001.XSHE", "600000.XSHG", "ONE", "LAST"])
def test_all_fields_match_an_independent_reading(tables, kind, oid):
    conv = KINDS[kind][0]
    bars = CandleVault(tables[kind], conv).get_bars(oid)
    same(bars, reference(tables[kind], conv, oid))
    # the date times 1000000 does not fit 32 bits
    assert bars.dtype["datetime"] == np.uint64
    assert bars["datetime"][0] // 1000000 >= 20240102 and bars["datetime"][0] % 1000000 == 0


@pytest.mark.parametrize("fields, names", [
    (["close", "open"], ("datetime", "close", "open")),
    (["datetime", "close", "open"], ("datetime", "close", "open")),
    (["close", "datetime", "open"], ("datetime", "close", "open")),
    (["date", "volume"], ("datetime", "date", "volume")),
    (("high", "low"), ("datetime", "high", "low")),
    ([], ("datetime",)),
])
def test_records_of_the_fields_asked_for(tables, fields, names):
    vault = CandleVault(tables["future"], FutureDayBarConverter)
    bars = vault.get_bars("600000.XSHG", fields)
    assert bars.dtype.names == names
    same(bars, reference(tables["future"], FutureDayBarConverter, "600000.XSHG", list(fields)))


class HalfConverter:
    """A converter of another kind: only its convert and field_type count."""

    def __init__(self):
        self.calls = []

    def convert(self, name, data):
        self.calls.append(("convert", name))
        return data / 2 if name != "volume" else data

    def field_type(self, name, dt):
        self.calls.append(("field_type", name))
        return np.dtype(np.float32) if name != "volume" else dt


@pytest.mark.parametrize("converter", [StockBarConverter, HalfConverter()],
                         ids=["converted in place", "assigned by numpy"])
def test_records_are_sealed(tables, converter):
    # The data source shares the records it memoises as they are: nothing
    # reachable from them can be made writable.
    bars = CandleVault(tables["stock"], converter).get_bars("000001.XSHE", ["close", "volume"])
    assert_nothing_writable(bars)
    assert_nothing_writable(CandleVault(tables["stock"], converter).get_bars("EMPTY"))


def test_the_callers_fields_are_left_as_they_were(tables):
    vault = CandleVault(tables["stock"], StockBarConverter)
    fields = ["datetime", "close", "open"]
    vault.get_bars("000001.XSHE", fields)
    vault.get_bars("000001.XSHE", fields)
    assert fields == ["datetime", "close", "open"]


@pytest.mark.parametrize("field, dtype", [
    ("close", np.float64),       # a price: float64, converted
    ("volume", np.int64),        # stored integers times the integer 1
    ("total_turnover", np.uint64),
    ("date", np.uint32),         # the stored dates, unconverted
])
def test_one_field_comes_back_as_a_plain_column(tables, field, dtype):
    column = CandleVault(tables["stock"], StockBarConverter).get_bars("600000.XSHG", [field])
    assert column.dtype == dtype and column.dtype.names is None
    same(column, reference(tables["stock"], StockBarConverter, "600000.XSHG", [field]))


def test_a_table_of_one_field_answers_that_column(tmp_path):
    path = write_table(tmp_path / "t.bcolz", {"date": [20240102, 20240103], "close": [16384, 107]},
                       {"X": [0, 2]})
    column = CandleVault(path, IndexBarConverter).get_bars("X")
    assert column.tolist() == [1.64, 0.01]


def restated_with_own_names(dtype):
    """dtype.__setstate__ with its own names tuple and the first two
    fields' offsets swapped."""
    state = list(dtype.__reduce__()[2])
    fields = dict(state[4])
    a, b = state[3][:2]
    fields[a], fields[b] = (fields[a][0], fields[b][1]), (fields[b][0], fields[a][1])
    state[4] = fields
    dtype.__setstate__(tuple(state))


@pytest.mark.parametrize("change", [
    lambda d: setattr(d, "names", d.names[::-1]),
    restated_with_own_names,
    lambda d: d.__reduce__()[2][4].update(close=(d.fields["open"][0], d.fields["close"][1] + 1)),
], ids=["renamed", "restated with its own names", "fields dictionary edited"])
def test_whole_records_made_again_take_the_dtype_made_before(tables, change):
    # The data source drops its memoised histories and reads them again: the
    # records of an instrument made again have the dtype of those made before
    # (what is kept for that dtype serves them as before), while that dtype
    # still says what a new one would; each instrument has its own.
    vault = CandleVault(tables["stock"], StockBarConverter)
    first = vault.get_bars("000001.XSHE")
    again = vault.get_bars("000001.XSHE")
    assert again.dtype is first.dtype
    same(again, reference(tables["stock"], StockBarConverter, "000001.XSHE"))
    assert vault.get_bars("600000.XSHG").dtype is not first.dtype
    assert vault.get_bars("000001.XSHE", ["close", "open"]).dtype is not first.dtype
    change(first.dtype)   # by whoever holds the records made before
    fresh = vault.get_bars("000001.XSHE")
    assert fresh.dtype is not first.dtype
    same(fresh, reference(tables["stock"], StockBarConverter, "000001.XSHE"))
    assert vault.get_bars("000001.XSHE").dtype is fresh.dtype


def test_an_instrument_without_rows(tables):
    vault = CandleVault(tables["stock"], StockBarConverter)
    bars = vault.get_bars("EMPTY")
    assert len(bars) == 0 and bars.dtype == vault.get_bars("ONE").dtype
    assert len(vault.get_bars("EMPTY", ["close"])) == 0


def test_an_unknown_id_prints_a_notice_and_answers_none(tables, capsys):
    vault = CandleVault(tables["index"], IndexBarConverter)
    assert vault.get_bars("000001.XSHG") is None
    assert capsys.readouterr().out == "No data for 000001.XSHG\n"
    localization.set_locale(["zh_CN"])
    try:
        assert vault.get_bars("000001.XSHG", ["close", "open"]) is None
    finally:
        localization.set_locale(["en"])
    assert capsys.readouterr().out == "没有 000001.XSHG 的数据\n"


@pytest.mark.parametrize("oid, expected", [
    ("000001.XSHE", (20240102, 20240106)),
    ("600000.XSHG", (20240102, 20240114)),
    ("ONE", (20240102, 20240102)),
])
def test_date_range_is_the_first_and_last_stored_date(tables, oid, expected):
    assert CandleVault(tables["stock"], StockBarConverter).get_date_range(oid) == expected


@pytest.mark.parametrize("oid", ["UNKNOWN", "EMPTY"])
def test_date_range_of_an_id_without_rows_raises_key_error(tables, oid, capsys):
    with pytest.raises(KeyError, match=oid):
        CandleVault(tables["stock"], StockBarConverter).get_date_range(oid)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("line_map, message", [
    ({"A": [3, 2]}, r"'A', \[3, 2\)"),
    ({"A": [-1, 2]}, r"'A', \[-1, 2\)"),
    ({"A": [0, 2], "B": [2, 11]}, r"'B', \[2, 11\).*10 rows"),
    ({"A": [11, 11]}, r"'A', \[11, 11\)"),
    ({"A": [0]}, "'A' is not a pair"),
    ({"A": [0, 1, 2]}, "'A' is not a pair"),
    ({"A": 3}, "'A' is not a pair"),
    ({"A": "05"}, "'A' is not a pair"),
    ({"A": [0.0, 2.0]}, "'A' is not a pair"),
    ({"A": ["0", "2"]}, "'A' is not a pair"),
    ({"A": [False, True]}, "'A' is not a pair"),
    ([[0, 2]], "not a mapping"),
])
def test_line_map_ranges_are_checked_when_the_store_loads(tmp_path, line_map, message):
    path = write_table(tmp_path / "t.bcolz", {"date": np.arange(10), "close": np.arange(10)}, line_map)
    with pytest.raises(ValueError, match=message) as err:
        CandleVault(path, StockBarConverter)
    assert "t.bcolz" in str(err.value)


def test_line_map_bounds_may_be_numpy_integers(tmp_path):
    path = write_table(tmp_path / "t.bcolz", {"date": day_codes(20240102, 10), "close": np.arange(10)},
                       {"A": [0, 10]})
    vault = CandleVault(path, StockBarConverter)
    assert dict(vault._index) == {"A": (0, 10)}


def test_missing_table_or_line_map_fail_in_the_table_library(tmp_path):
    with pytest.raises(Exception):
        CandleVault(str(tmp_path / "absent.bcolz"), StockBarConverter)
    path = write_table(tmp_path / "t.bcolz", {"date": [1], "close": [2]})
    with pytest.raises(KeyError):
        CandleVault(path, StockBarConverter)


@pytest.mark.parametrize("fields", [["nope"], ["datetime"], ["close", "nope"], ["close > 0", "open"]])
def test_a_field_that_is_no_column_is_a_key_error(tables, fields):
    with pytest.raises(KeyError):
        CandleVault(tables["stock"], StockBarConverter).get_bars("ONE", fields)


def test_fields_as_one_text_is_refused(tables):
    with pytest.raises(TypeError, match="list of column names"):
        CandleVault(tables["stock"], StockBarConverter).get_bars("ONE", "close")


def test_any_converter_is_called_for_every_field(tables):
    conv = HalfConverter()
    bars = CandleVault(tables["stock"], conv).get_bars("000001.XSHE", ["close", "volume"])
    assert bars.dtype.names == ("datetime", "close", "volume")
    assert bars.dtype["close"] == np.float32 and bars.dtype["volume"] == np.int64
    t = bcolz.open(tables["stock"], "r")
    np.testing.assert_array_equal(bars["close"], (t.cols["close"][0:5] / 2).astype(np.float32))
    assert ("field_type", "close") in conv.calls and ("convert", "volume") in conv.calls


def test_a_converter_subclass_goes_through_its_own_convert(tables):
    class Doubling(Converter):
        def convert(self, name, data):
            out = super().convert(name, data)
            return out * 2 if name == "close" else out

    conv = Doubling(StockBarConverter._rules)
    bars = CandleVault(tables["stock"], conv).get_bars("ONE")
    plain = CandleVault(tables["stock"], StockBarConverter).get_bars("ONE")
    assert bars["close"].tolist() == (plain["close"] * 2).tolist()
    assert bars["open"].tolist() == plain["open"].tolist()


def zeros(self_or_name, *args):
    """convert(name, data) -> zeros, as a function set on an instance or on
    the class."""
    return np.zeros(len(args[-1]))


def float32(self_or_name, *args):
    """field_type(name, dt) -> float32, on an instance or on the class."""
    return np.dtype(np.float32)


@pytest.mark.parametrize("on_class", [False, True], ids=["instance", "class"])
@pytest.mark.parametrize("method, replacement", [("convert", zeros), ("field_type", float32)])
def test_a_converter_method_replaced_on_the_instance_or_class_is_called(
        tables, monkeypatch, on_class, method, replacement):
    conv = Converter(StockBarConverter._rules)
    if on_class:
        monkeypatch.setattr(Converter, method, replacement)
    else:
        setattr(conv, method, replacement)
    bars = CandleVault(tables["stock"], conv).get_bars("000001.XSHE", ["close", "open"])
    if method == "convert":
        assert bars["close"].tolist() == [0.0] * 5 and bars["open"].tolist() == [0.0] * 5
    else:
        assert bars.dtype["close"] == np.float32 and bars.dtype["open"] == np.float32


def test_rules_of_other_shapes_follow_numpy(tables):
    rules = dict(StockBarConverter._rules)
    rules["close"] = Rule(np.dtype(np.float32), 0.0001, 2)       # another record type
    rules["open"] = Rule(conv_module.float64, 3, 0)              # an integer factor
    rules["high"] = Rule(conv_module.float64, 0.0001, -2)        # rounding to hundreds
    conv = Converter(rules)
    same(CandleVault(tables["stock"], conv).get_bars("600000.XSHG"),
         reference(tables["stock"], conv, "600000.XSHG"))


# ------------------------------------------------------------ chunk by chunk

CHUNKLEN = 8
CHUNKED_ROWS = 3 * CHUNKLEN + 5          # three compressed chunks and a tail of 5
# Rows read from every place of the table; they share rows, so that a store
# reads each range from its own copy of the table (`one_range`).
RANGES = {
    "inside one chunk": [1, 6],
    "across a chunk border": [6, 11],
    "across several chunks": [3, 21],
    "from the last chunk into the tail": [20, 27],
    "inside the tail": [25, 28],
    "to the last row": [26, CHUNKED_ROWS],
    "empty": [9, 9],
    "empty at the end": [CHUNKED_ROWS, CHUNKED_ROWS],
    "every row": [0, CHUNKED_ROWS],
}
COMPRESSIONS = {
    "default": None,
    "stored uncompressed": bcolz.cparams(clevel=0),
    "not shuffled": bcolz.cparams(shuffle=0),
    "lz4hc": bcolz.cparams(cname="lz4hc"),
    "bit-shuffled": bcolz.cparams(shuffle=2),
    "blosclz": bcolz.cparams(cname="blosclz"),
    "zlib": bcolz.cparams(cname="zlib"),
}


def chunked_stock_table(path, chunklen, cparams=None, rows=CHUNKED_ROWS):
    rng = np.random.default_rng(11)
    columns = {"date": (20200101 + np.arange(rows)).astype(np.uint32)}
    for name in KINDS["stock"][1]:
        columns[name] = (rng.integers(0, 2**45, rows) if name in ("volume", "total_turnover")
                         else rng.integers(1000, 10**6, rows)).astype(
                             np.uint64 if name == "total_turnover" else
                             np.int64 if name == "volume" else np.uint32)
    return write_table(path, columns, RANGES, chunklen=chunklen, cparams=cparams)


def one_range(path, oid):
    """A copy of the table at `path` whose line_map holds the range of `oid`
    alone: a store refuses a map whose instruments share rows."""
    copy = f"{path}-{list(RANGES).index(oid)}"
    if not os.path.exists(copy):
        shutil.copytree(path, copy)
        table = bcolz.open(copy, "a")
        table.attrs["line_map"] = {oid: RANGES[oid]}
        table.flush()
    return copy


@pytest.fixture(scope="module")
def chunked(tmp_path_factory):
    root = tmp_path_factory.mktemp("chunked")
    return {name: chunked_stock_table(root / f"{i}.bcolz", CHUNKLEN, cparams)
            for i, (name, cparams) in enumerate(COMPRESSIONS.items())}


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("oid", RANGES)
def test_rows_read_chunk_by_chunk_match_the_table(chunked, compression, oid):
    path = chunked[compression]
    vault = CandleVault(one_range(path, oid), StockBarConverter)
    same(vault.get_bars(oid), reference(path, StockBarConverter, oid))
    same(vault.get_bars(oid, ["close"]), reference(path, StockBarConverter, oid, ["close"]))


@pytest.mark.parametrize("chunklen", [CHUNKED_ROWS, CHUNKED_ROWS + 1, 1000])
def test_a_table_held_in_its_tail_alone(tmp_path, chunklen):
    path = chunked_stock_table(tmp_path / "tail.bcolz", chunklen)
    assert len(bcolz.open(path, "r").cols["close"].chunks) == (chunklen == CHUNKED_ROWS)
    for oid in RANGES:
        vault = CandleVault(one_range(path, oid), StockBarConverter)
        same(vault.get_bars(oid), reference(path, StockBarConverter, oid))


def test_a_chunk_the_reader_refuses_is_left_to_the_table_library(tmp_path):
    # the reserved bit of the flags set in the second chunk of "close": the
    # store's reader refuses the chunk, and bcolz answers for it (from the
    # chunk's bytes, its failure the error of any damaged chunk)
    path = chunked_stock_table(tmp_path / "odd.bcolz", CHUNKLEN)
    frame = bcolz.open(path, "r").cols["close"].chunks[1].getdata()
    blp = pathlib.Path(path) / "close" / "data" / "__1.blp"
    data = bytearray(blp.read_bytes())
    at = bytes(data).index(frame)
    data[at + 2] |= 0x08
    blp.write_bytes(bytes(data))
    refused = 0
    for oid in RANGES:
        vault = CandleVault(one_range(path, oid), StockBarConverter)
        try:
            want = reference(path, StockBarConverter, oid)
        except RuntimeError:          # bcolz fails on the chunk for some ranges
            refused += 1
            with pytest.raises(ValueError, match="does not decompress") as caught:
                vault.get_bars(oid)
            assert "column close" in str(caught.value) and "__1.blp" in str(caught.value)
        else:
            same(vault.get_bars(oid), want)
    assert 0 < refused < len(RANGES)


def test_stored_dates_of_other_integer_types(tmp_path):
    for dtype in (np.int64, np.uint64, np.int32):
        path = write_table(tmp_path / f"{np.dtype(dtype).name}.bcolz",
                           {"date": np.array([20240101, 20991231], dtype=dtype), "close": [1, 2]},
                           {"X": [0, 2]})
        bars = CandleVault(path, StockBarConverter).get_bars("X", [])
        assert bars["datetime"].tolist() == [20240101000000, 20991231000000]


def test_fields_of_the_store(tables):
    vault = CandleVault(tables["stock"], StockBarConverter)
    assert vault._converter is StockBarConverter
    assert vault._table.names[0] == "date"
    assert vault._index["600000.XSHG"] == (5, 12)
    with pytest.raises(TypeError):
        vault._index["600000.XSHG"] = (0, 1)
    with pytest.raises(AttributeError):
        vault._index = {}


@pytest.mark.parametrize("items, v, after", [
    (["a", "datetime", "b", "datetime"], "datetime", ["a", "b", "datetime"]),
    (["a", "b"], "datetime", ["a", "b"]),
    ([], "x", []),
])
def test_remove_drops_the_first_equal_element(items, v, after):
    assert CandleVault._remove_(items, v) is None
    assert items == after


def test_a_subclass_must_call_the_base_initialiser(tables):
    class Lazy(CandleVault):
        def __init__(self):
            pass

    with pytest.raises(AttributeError, match=r"super\(\)\.__init__"):
        Lazy().get_bars("ONE")
