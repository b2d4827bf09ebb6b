"""The instrument store: instruments.pk read as plain data into Instrument objects."""
import codecs
import collections
import datetime
import decimal
import io
import os
import pathlib
import pickle
import pickletools
import struct
import sys

import numpy as np
import pytest

from korvat.data.contract_vault import ContractVault, UnsafePickleError
from korvat.model.instrument import Instrument

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from pickle_writers import (  # noqa: E402
    TIMED_LOAD, Built, Calls, Items, ListedPickler, Members, Python2Pickler, Python2TuplePickler, opcodes, rewritten,
    write)


def test_the_bundle_instruments(bundle_path):
    path = os.path.join(bundle_path, "instruments.pk")
    with open(path, "rb") as f:
        records = pickle.load(f)
    store = ContractVault(path)
    instruments = store.get_all_instruments()
    assert store.get_all_instruments() is instruments
    assert [type(i) for i in instruments] == [Instrument] * len(records)
    assert [i.order_book_id for i in instruments] == [r["order_book_id"] for r in records]
    first = instruments[0]
    assert isinstance(first.listed_date, datetime.datetime)
    assert vars(first).keys() == records[0].keys()
    instruments.append("changed")
    assert store.get_all_instruments()[-1] == "changed"


PLAIN = [{"order_book_id": "A", "type": "CS", "listed_date": "2015-01-05", "de_listed_date": "0000-00-00",
          "when": datetime.date(2015, 1, 5), "stamp": datetime.datetime(2015, 1, 5, 9, 30, 1, 5),
          "numbers": (1, 2.5, -3, 10 ** 30, True, None), "raw": b"\x00\xff", "nested": [{}],
          "tags": {"a", 1}, "frozen": frozenset({2})},
         {"order_book_id": "A", "type": "CS", "symbol": "again"}]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plain_data_of_every_protocol_loads(tmp_path, protocol):
    path = write(tmp_path / "instruments.pk", PLAIN, protocol)
    instruments = ContractVault(path).get_all_instruments()
    assert [i.order_book_id for i in instruments] == ["A", "A"]   # duplicates are kept
    first = vars(instruments[0])
    assert first["when"] == datetime.date(2015, 1, 5)
    assert first["stamp"] == datetime.datetime(2015, 1, 5, 9, 30, 1, 5)
    assert first["numbers"] == (1, 2.5, -3, 10 ** 30, True, None)
    assert first["raw"] == b"\x00\xff"
    assert first["tags"] == {"a", 1} and first["frozen"] == frozenset({2})
    assert first["listed_date"] == datetime.datetime(2015, 1, 5)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_values_longer_than_the_read_ahead_load_whole(tmp_path, protocol):
    # texts, bytes and lines of many pages, past what the unpickler reads
    # ahead, one of them crossing every page boundary
    records = [{"order_book_id": f"A{i}", "type": "CS", "blob": bytes(range(256)) * 1500 * (i + 1),
                "lines": "line\n" * 60000, "spare": bytearray(b"z" * 200003)} for i in range(3)]
    path = write(tmp_path / "instruments.pk", records, protocol)
    loaded = [vars(i) for i in ContractVault(path).get_all_instruments()]
    assert [(r["blob"], r["lines"], r["spare"]) for r in loaded] == \
        [(r["blob"], r["lines"], r["spare"]) for r in records]


CST = datetime.timezone(datetime.timedelta(hours=8), "CST")
# Python's values that pickle writes as calls of their types
PLAIN_VALUES = {
    "complex": 1.5 - 2j, "bytes": b"\x00\xff", "no bytes": b"", "bytearray": bytearray(b"\x01\xfe"),
    "no bytearray": bytearray(), "time": datetime.time(9, 30, 1, 5), "midnight": datetime.time(),
    "time in a zone": datetime.time(9, 30, tzinfo=CST), "folded time": datetime.time(1, 30, fold=1),
    "span": datetime.timedelta(days=-1, seconds=5, microseconds=7), "no span": datetime.timedelta(),
    "utc": datetime.datetime(2015, 1, 5, 9, 30, tzinfo=datetime.timezone.utc),
    "east of utc": datetime.datetime(2015, 1, 5, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
    "named zone": datetime.datetime(2015, 1, 5, 23, 59, 59, 999999, tzinfo=CST),
    "zone": datetime.timezone(-datetime.timedelta(hours=23, minutes=59)),
    "date": datetime.date(2015, 1, 5), "first date": datetime.date.min, "last date-time": datetime.datetime.max,
    "folded date-time": datetime.datetime(2015, 11, 1, 1, 30, 5, 7, fold=1),
    "folded in a zone": datetime.datetime(2015, 11, 1, 1, 30, fold=1, tzinfo=CST),
    "decimal": decimal.Decimal("-1.250"), "huge decimal": decimal.Decimal("1e-999999"),
    "not a number": decimal.Decimal("sNaN"),
    "ordered": collections.OrderedDict([("b", 1), ("a", [2])]), "no order": collections.OrderedDict(),
}


def same(loaded, value):
    """`loaded` is `value`'s equal of the same type, down to what equality
    leaves out (a time's fold, a time zone's name, a decimal's exponent)."""
    if type(loaded) is not type(value):
        return False
    if isinstance(value, decimal.Decimal):
        return loaded.as_tuple() == value.as_tuple()
    if isinstance(value, (datetime.time, datetime.datetime)):
        return loaded == value and loaded.fold == value.fold and repr(loaded.tzinfo) == repr(value.tzinfo)
    if isinstance(value, collections.OrderedDict):
        return loaded == value and list(loaded) == list(value)
    return loaded == value or repr(loaded) == repr(value)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plain_values_written_as_calls_load_as_written(tmp_path, protocol):
    record = collections.OrderedDict(order_book_id="A", type="CS", **PLAIN_VALUES)
    record["nested"] = [tuple(PLAIN_VALUES.values())]
    path = write(tmp_path / "i.pk", [record, dict(record)], protocol)
    instruments = ContractVault(path).get_all_instruments()
    assert [type(vars(i)) for i in instruments] == [collections.OrderedDict, dict]
    with open(path, "rb") as f:
        written = pickle.load(f)[0]     # as pickle reads it: a time's fold is written from protocol 4 on
    assert written["folded time"].fold == written["folded date-time"].fold == (protocol >= 4)
    for loaded in map(vars, instruments):
        assert list(loaded) == list(record)
        for name in PLAIN_VALUES:
            assert same(loaded[name], written[name]), (name, loaded[name])
        assert all(map(same, loaded["nested"][0], written["nested"][0]))
    assert vars(instruments[0])["utc"].tzinfo is datetime.timezone.utc


def test_an_empty_list(tmp_path):
    assert ContractVault(write(tmp_path / "i.pk", [])).get_all_instruments() == []


@pytest.mark.parametrize("pickler", [Python2Pickler, Python2TuplePickler])
@pytest.mark.parametrize("protocol", [0, 1, 2])
def test_values_as_python_2_writes_them_load_as_pickle_reads_them(tmp_path, protocol, pickler):
    ordered = collections.OrderedDict([("b", [1, datetime.date(2015, 1, 5)]), ((1, "a"), None)])
    ordered.note = "kept"
    record = collections.OrderedDict(
        order_book_id="A", type="CS", listed_date="2015-01-05", when=datetime.date(1887, 1, 5),
        stamp=datetime.datetime(2015, 1, 5, 9, 30, 1, 5), zoned=datetime.datetime(2015, 1, 5, 9, 30, tzinfo=CST),
        ordered=ordered, empty=collections.OrderedDict())
    path = write(tmp_path / "i.pk", [record, dict(record)], protocol, pickler)
    with open(path, "rb") as f:
        written = pickle.load(f)
    assert written[0]["stamp"] == record["stamp"] and vars(written[0]["ordered"]) == {"note": "kept"}
    loaded = [vars(i) for i in ContractVault(path).get_all_instruments()]
    for got, want in zip(loaded, written):
        assert type(got) is type(want) and list(got) == list(want)
        for name, value in want.items():
            if name != "listed_date":
                assert same(got[name], value), (name, got[name])
        assert vars(got["ordered"]) == {"note": "kept"}
    assert loaded[0]["listed_date"] == datetime.datetime(2015, 1, 5)


# where a record's value is replaced by forged opcodes
PLACE = "a forged value goes here"


def forged_record(protocol, opcodes):
    """A file of one record whose value "x" is made by `opcodes`."""
    records = [{"order_book_id": "A", "type": "CS", "x": PLACE}]
    # without memo writes, which the forged opcodes may make their own
    data = pickletools.optimize(pickle.dumps(records, protocol))
    return rewritten(data, lambda name, arg: opcodes if arg == PLACE else None)


# a time of day as Python 2 writes it at protocol 2, its state a str (read
# back as a text of Latin-1 characters), and a time zone after it as for a
# state of bytes
PYTHON_2_TIMES = {
    "a time": b"cdatetime\ntime\nU\x06\t\x1e\x00\x00\x00\x00\x85R",
    "a time of seconds and microseconds": b"cdatetime\ntime\nU\x06\t\x1e\x05\x00\x01\x02\x85R",
    "a time in a zone": b"cdatetime\ntime\nU\x06\t\x1e\x00\x00\x00\x00"
                        + pickletools.optimize(pickle.dumps(CST, 2))[2:-1] + b"\x86R",
}


@pytest.mark.parametrize("case", PYTHON_2_TIMES)
def test_a_time_as_python_2_writes_it_loads_as_pickle_reads_it(tmp_path, case):
    path = tmp_path / "i.pk"
    path.write_bytes(forged_record(2, PYTHON_2_TIMES[case]))
    with open(path, "rb") as f:
        written = pickle.load(f)[0]["x"]
    assert type(written) is datetime.time
    loaded = vars(ContractVault(str(path)).get_all_instruments()[0])["x"]
    assert same(loaded, written), (loaded, written)


class OwnZone(datetime.tzinfo):
    def utcoffset(self, dt):
        return datetime.timedelta(hours=1)


class PersistentPickler(pickle.Pickler):
    def persistent_id(self, obj):
        return "ref" if obj == "external" else None


np_scalar = np.float64(0).__reduce__()[0]    # numpy's own rebuilding of a scalar


def refused_files(marker):
    return {
        "a call of os.mkdir": [Calls(os.mkdir, marker)],
        "a call of eval": [{"x": Calls(eval, f"__import__('os').mkdir({marker!r})")}],
        "a harmless class": [collections.Counter(a=1)],
        "the instrument class": [Calls(Instrument, {"order_book_id": "A"})],
        "a numpy array": [{"round_lot": np.array([100.0])}],
        "a numpy function": [Calls(np.frombuffer, b"\x01\x02", "u1")],
        "numpy's scalar given an object": [Calls(np_scalar, np.dtype("O"), "x")],
        "numpy's scalar given no bytes": [Calls(np_scalar, np.dtype("f8"), [1.0])],
        "a date-time with a time zone of its own class": [
            {"t": datetime.datetime(2015, 1, 5, tzinfo=OwnZone())}],
        "an encoding other than latin1": [Calls(codecs.encode, "abc", "rot13")],
    }


@pytest.mark.parametrize("case", list(refused_files("m")))
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_files_naming_more_than_plain_data_are_refused(tmp_path, case, protocol):
    marker = str(tmp_path / "marker")
    path = write(tmp_path / "instruments.pk", refused_files(marker)[case], protocol)
    with pytest.raises(UnsafePickleError) as caught:
        ContractVault(path)
    assert isinstance(caught.value, pickle.UnpicklingError)
    assert path in str(caught.value)
    assert not os.path.exists(marker)


def test_a_persistent_reference_is_refused(tmp_path):
    path = write(tmp_path / "i.pk", [{"a": "external"}], pickler=PersistentPickler)
    with pytest.raises(UnsafePickleError, match="i.pk"):
        ContractVault(path)


SET = b"cbuiltins\nset\n"
# a global the file names used as no value may be (protocol 2 opcodes of
# the record's value "x"), and what the refusal says of it
GLOBALS_MISUSED = {
    "given an item": (SET + b"(K\x01e", "puts items in builtins.set itself, which it names without calling it"),
    "given members": (SET + b"(K\x01\x90", "adds members to builtins.set itself"),
    "given a key and a value": (SET + b"K\x01K\x02s", "sets items of builtins.set itself"),
    "given a state": (SET + b"}b", "gives a state to builtins.set itself"),
    "made by NEWOBJ": (SET + b")\x81", "makes builtins.set by NEWOBJ, where pickle writes a call of it"),
    "called as the arguments of a call": (SET + b"]\x85R" + SET + b"R",
                                          "calls a global with builtins.set itself"),
    "a refused type called": (b"cnumpy\ndtype\nX\x01\x00\x00\x00O\x85R)R", "names the numpy type 'O'"),
    "given to a call": (b"cdecimal\nDecimal\n" + SET + b"\x85R", "calls decimal.Decimal with builtins.set itself"),
    "a list's index": (b"](K\x01e" + SET + b"K\x02s", "sets an item of a list or a bytearray by builtins.set itself"),
    "an ordered dict's attribute by its slot state": (
        b"ccollections\nOrderedDict\n)RN}X\t\x00\x00\x00__class__" + SET + b"s\x86b",
        "sets an attribute to builtins.set itself"),
}


@pytest.mark.parametrize("case", GLOBALS_MISUSED)
def test_a_global_used_as_no_value_may_be_is_refused_by_its_name(tmp_path, case):
    opcodes, said = GLOBALS_MISUSED[case]
    path = tmp_path / "i.pk"
    path.write_bytes(forged_record(2, opcodes))
    with pytest.raises(UnsafePickleError) as caught:
        ContractVault(str(path))
    assert f"refused to load {path}: it {said}" in str(caught.value), caught.value
    assert "_Global" not in str(caught.value) and "_Refused" not in str(caught.value)


def test_an_extension_code_of_zero_is_an_unpickling_error(tmp_path):
    # as pickle.load's
    path = tmp_path / "i.pk"
    path.write_bytes(forged_record(2, b"\x82\x00"))
    with pytest.raises(pickle.UnpicklingError, match="EXT specifies code <= 0") as caught:
        ContractVault(str(path))
    assert caught.value.__notes__ == [f"while reading the instruments file {path}"]


def test_broken_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        ContractVault(str(tmp_path / "missing.pk"))
    data = pickle.dumps(PLAIN)
    (tmp_path / "cut.pk").write_bytes(data[:len(data) // 2])
    with pytest.raises((pickle.UnpicklingError, EOFError)) as caught:
        ContractVault(str(tmp_path / "cut.pk"))
    assert any("cut.pk" in note for note in caught.value.__notes__)
    with pytest.raises(TypeError):
        ContractVault(write(tmp_path / "not_records.pk", [1, 2]))
    with pytest.raises(ValueError):
        ContractVault(write(tmp_path / "bad_date.pk", [{"order_book_id": "A", "type": "CS",
                                                       "listed_date": "2015/01/05"}]))


NUMPY_VALUES = {"margin_rate": np.float64(0.12), "round_lot": np.int32(100), "listed": np.bool_(True),
                "tick": np.float32(0.2), "count": np.uint64(2 ** 63 + 1), "small": np.int8(-3),
                "complex": np.complex128(1 + 2j), "day": np.datetime64("2015-01-05", "D"),
                "stamp": np.datetime64("2015-01-05T09:30", "ns"), "step": np.timedelta64(5, "m"),
                "five_minutes": np.datetime64(3, "5m"), "dtype": np.dtype("f8"), "unit": np.dtype("M8[ns]"),
                # texts and bytes as a writer takes them out of numpy arrays
                "text": np.str_("ab\u00e9\U0001f600"), "no text": np.str_(""), "raw": np.bytes_(b"a\x00\xff"),
                "no raw": np.bytes_(b""), "text type": np.dtype("U3"), "raw type": np.dtype("S2")}
# numpy values within what a record may hold, and one number held twice
SHARED = np.float64(0.25)
NESTED = {"pair": (np.int64(1), (np.float32(2),)), "list": [np.uint16(7)], "set": {np.int64(3)},
          "frozen": frozenset({np.int64(4)}), "keys": {np.int64(5): "a", (np.int64(6), 1): "b"},
          "ordered": collections.OrderedDict([("z", np.int8(1)), (np.str_("y"), [np.float32(2)]), ("x", 3)]),
          "first": SHARED, "second": SHARED}


def numpy_1_paths(data):
    """A pickle as numpy 1 writes it: its scalars rebuilt by numpy.core.multiarray."""
    moved = data.replace(b"numpy._core.multiarray\n", b"numpy.core.multiarray\n")           # protocols 0 to 3
    moved = moved.replace(b"\x8c\x16numpy._core.multiarray", b"\x8c\x15numpy.core.multiarray")
    if moved[:1] == b"\x80" and moved[1] >= 4:
        moved = pickletools.optimize(moved)      # framed again, with the text's new length
    assert moved != data
    return moved


def numpy_types(value):
    """The types of `value` and of the numpy values it holds, in order."""
    if isinstance(value, dict):
        return [numpy_types(k) + numpy_types(v) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [numpy_types(v) for v in value]
    if isinstance(value, (set, frozenset)):
        return sorted(map(repr, map(numpy_types, value)))
    return [type(value)]


@pytest.mark.parametrize("written_as", ["numpy 2", "numpy 1"])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_records_holding_numpy_numbers_load(tmp_path, protocol, written_as):
    record = dict(NUMPY_VALUES, **NESTED, order_book_id="A", type="CS")
    data = pickle.dumps([record, dict(record)], protocol=protocol)
    if written_as == "numpy 1":
        data = numpy_1_paths(data)
    path = tmp_path / "instruments.pk"
    path.write_bytes(data)
    instruments = ContractVault(str(path)).get_all_instruments()
    for loaded in map(vars, instruments):
        for name, value in NUMPY_VALUES.items():
            if isinstance(value, np.dtype):
                assert isinstance(loaded[name], np.dtype) and loaded[name] == value, name
            else:
                assert type(loaded[name]) is type(value) and loaded[name] == value, name
        for name, value in NESTED.items():
            assert loaded[name] == value and numpy_types(loaded[name]) == numpy_types(value), name
        assert type(loaded["ordered"]) is collections.OrderedDict and list(loaded["ordered"]) == ["z", "y", "x"]
        assert loaded["first"] is loaded["second"]
        assert list(loaded) == list(record)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_the_generic_datetime_type_and_numbers_of_units_load(tmp_path, protocol):
    # the generic datetime64 type placed as a value, beside numbers whose
    # types' states give them their units (each call's type its own: a
    # state that changes a type already placed is refused)
    record = {"order_book_id": "A", "type": "CS", "generic": np.dtype("M8"), "day": np.datetime64("2015-01-05"),
              "span": np.timedelta64(5, "m"), "no span": np.dtype("m8"), "stamp": np.datetime64(5, "ns")}
    path = write(tmp_path / "i.pk", [record], protocol)
    with open(path, "rb") as f:
        written = pickle.load(f)[0]
    loaded = vars(ContractVault(path).get_all_instruments()[0])
    assert [(type(v), v) for v in loaded.values()] == [(type(v), v) for v in written.values()]


# a plain value and numpy's equal one, in the order the file lists them
EQUAL_MEMBERS = {
    "a float, then numpy's": (1.5, np.float64(1.5)),
    "numpy's float, then a plain one": (np.float64(1.5), 1.5),
    "a text, then numpy's": ("ab", np.str_("ab")),
    "numpy's text, then a plain one": (np.str_("ab"), "ab"),
}


@pytest.mark.parametrize("case", EQUAL_MEMBERS)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_of_equal_members_and_keys_the_one_pickle_keeps_is_kept(tmp_path, case, protocol):
    first, second = EQUAL_MEMBERS[case]
    record = {"order_book_id": "A", "type": "CS", "set": Members(set, [first, 7, second]),
              "frozen": Members(frozenset, [first, second]), "keys": Items([(first, "a"), (second, "b")]),
              "tuples": Members(set, [(first, 1), (second, 1)])}
    # the record twice: the second instrument's copies are made from the first's
    path = write(tmp_path / "i.pk", [record, record], protocol, ListedPickler)
    with open(path, "rb") as f:
        written = pickle.load(f)
    assert len(written[0]["set"]) == 2 and len(written[0]["keys"]) == 1
    for loaded, want in zip(map(vars, ContractVault(path).get_all_instruments()), written):
        for name in ("set", "frozen", "keys", "tuples"):
            assert type(loaded[name]) is type(want[name]), name
            assert loaded[name] == want[name] and numpy_types(loaded[name]) == numpy_types(want[name]), name


def looped_list():
    values = [np.float64(1.5)]
    values.append(values)
    return values


def tuple_through_a_list(value):
    looped = ([], value)
    looped[0].append(looped)
    return looped


def test_numpy_values_within_data_that_holds_itself(tmp_path):
    record = {"order_book_id": "A", "type": "CS", "list": looped_list(), "plain": tuple_through_a_list(1)}
    loaded = vars(ContractVault(write(tmp_path / "i.pk", [record], 2)).get_all_instruments()[0])
    assert type(loaded["list"][0]) is np.float64 and loaded["list"][1] is loaded["list"]
    assert loaded["plain"][0][0] is loaded["plain"]
    # a tuple made anew for its number: the list within it holds the new one
    record["plain"] = tuple_through_a_list(np.int64(3))
    loaded = vars(ContractVault(write(tmp_path / "i.pk", [record], 2)).get_all_instruments()[0])
    assert loaded["plain"][0][0] is loaded["plain"] and type(loaded["plain"][1]) is np.int64


def dtype_of(text, state=None):
    """numpy.dtype(text, False, True), given `state` when there is one: how
    numpy pickles a dtype, with any text and state."""
    args = (text, False, True)
    return Calls(np.dtype, *args) if state is None else Built(np.dtype, args, state)


def number(dtype, data):
    return Calls(np_scalar, dtype, data)


def as_pickled(dtype):
    """`dtype` pickled as numpy pickles it, its parts laid bare."""
    return Built(*dtype.__reduce__())


HIDDEN_OBJECT = (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0)
# (the forged value, what the refusal says of it)
FORGED = {
    "a V8 type hiding a field of objects": (number(dtype_of("V8", HIDDEN_OBJECT), b"A" * 8), "'V8'"),
    "a field 1 MiB past an 8-byte item": (
        number(dtype_of("V8", (3, "|", None, ("a",), {"a": (np.dtype("<f8"), 1 << 20)}, 8, 1, 0)), b"A" * 8),
        "'V8'"),
    "a sub-array type": (number(as_pickled(np.dtype(("<f8", (2,)))), bytes(16)), "not a plain fixed-size type"),
    "a structured type": (number(as_pickled(np.dtype([("a", "<f8")])), bytes(8)), "not a plain fixed-size type"),
    "an object type": (number(np.dtype("O"), b"A" * 8), "'O8'"),
    "a text past Unicode": (number(np.dtype("U2"), b"a\0\0\0" + b"\xff" * 4), "past Unicode's last"),
    "a text type of the other byte order": (number(np.dtype(">U2"), bytes(8)), "'U2' a state in the other byte"),
    "a text type given a bytes type's state": (number(dtype_of("U2", np.dtype("S8").__reduce__()[2]), bytes(8)),
                                              "'U2' a state other than its own"),
    # numpy divides by the multiplier when it converts such a value to
    # another unit: comparing one with a date ends the process (SIGFPE)
    "a datetime64 unit of a zero multiplier, by its name": (number(dtype_of("M8[0s]"), bytes(8)),
                                                            "'M8[0s]', whose unit has a zero multiplier"),
    "a datetime64 unit of a zero multiplier, by its state": (number(as_pickled(np.dtype("M8[0s]")), bytes(8)),
                                                             "'M8[0s]', whose unit has a zero multiplier"),
    "a timedelta64 type of a zero multiplier": (as_pickled(np.dtype("m8[0D]")), "'m8[0D]', whose unit has a zero"),
    "the other byte order, by its state": (number(np.dtype(">f8"), bytes(8)), "'f8' a state in the other byte"),
    "the other byte order, by its name": (number(dtype_of(">f8"), bytes(8)), "other byte order"),
    "bytes short of the item": (number(np.dtype("f8"), bytes(4)), "from 4 bytes, where its values take 8"),
    "bytes past the item": (number(np.dtype("f8"), bytes(16)), "from 16 bytes, where its values take 8"),
    "a state giving a plain type a field of objects": (number(dtype_of("i8", HIDDEN_OBJECT), b"A" * 8),
                                                       "'i8' a state other than its own"),
    "a state flagging a plain type as holding objects": (
        number(dtype_of("f8", (3, "<", None, None, None, -1, -1, 63)), b"A" * 8), "'f8' a state other than"),
    "a state giving a datetime64 fields": (
        number(dtype_of("M8", (4, "<", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0, (None, (b"ns", 1, 1, 1)))),
               b"A" * 8), "'M8' a state other than its own"),
    "a state giving a datetime64 no unit numpy knows": (
        number(dtype_of("M8", (4, "<", None, None, None, -1, -1, 0, (None, (b"xx", 1, 1, 1)))), bytes(8)),
        "unknown to numpy"),
    "a state naming a datetime64's unit by bytes that are no text": (
        number(dtype_of("M8", (4, "<", None, None, None, -1, -1, 0, (None, (b"\xb5s", 1, 1, 1)))), bytes(8)),
        "'M8' a state naming the unit b'\\xb5s'"),
    "a state naming a timedelta64's unit by a text that is not ASCII": (
        number(dtype_of("m8", (4, "<", None, None, None, -1, -1, 0, (None, ("\u03bcs", 1, 1, 1)))), bytes(8)),
        "'m8' a state naming the unit '\\u03bcs'"),
    "a state given to a number": (Built(np_scalar, (np.dtype("f8"), bytes(8)), {"x": 1}), "a state"),
    "a dtype given as its name": (number("f8", bytes(8)), "in place of a numpy type"),
    "a name numpy would parse": (number(dtype_of("f8,i8"), bytes(16)), "no plain type's name"),
    "a forged dtype on its own": (dtype_of("V8", HIDDEN_OBJECT), "'V8'"),
    "a forged dtype in a tuple": ((1, dtype_of("V8", HIDDEN_OBJECT)), "'V8'"),
}

# what the child does with the loaded instruments: every value shown and,
# for a numpy value, read
READ_ALL = """
from korvat.data.contract_vault import ContractVault
instruments = ContractVault(B + "/instruments.pk").get_all_instruments()
shown = [repr(vars(i)) for i in instruments]
answer = [v.item() for i in instruments for v in vars(i).values() if hasattr(v, "item")]
"""


@pytest.fixture(scope="module")
def bundle_records(bundle_path):
    with open(os.path.join(bundle_path, "instruments.pk"), "rb") as f:
        return pickle.load(f)


@pytest.mark.parametrize("case", FORGED)
@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_forged_numpy_values_are_refused_by_record(child, tmp_path, bundle_records, case, protocol):
    value, said = FORGED[case]
    records = [dict(r) for r in bundle_records]
    records[3]["round_lot"] = value
    write(tmp_path / "instruments.pk", records, protocol)
    kind, text, _ = child.in_a_child(tmp_path, READ_ALL)
    assert kind == "UnsafePickleError", text
    assert str(tmp_path / "instruments.pk") in text and "record 3 (counted from 0)" in text, text
    assert said in text, text


def state_after_the_number(text, state, data):
    """Protocol 2 opcodes of numpy's scalar(dtype(text), data), the dtype
    then given `state` (from the memo): a state that comes after the number
    was made."""
    def body(value):
        return pickletools.optimize(pickle.dumps(value, 2))[2:-1]
    return (b"cnumpy.core.multiarray\nscalar\n" + body(Calls(np.dtype, text, False, True)) + b"q\x00"
            + b"C" + bytes([len(data)]) + data + b"\x86R" + b"h\x00" + body(state) + b"b0")


def test_a_state_given_to_a_numbers_type_after_it_is_made_is_refused(tmp_path):
    # the number is made from the type as it is when its call is read (as
    # pickle.load makes it); a state given to the type afterwards that would
    # change it, or that is not its own, refuses the file
    path = tmp_path / "i.pk"
    path.write_bytes(forged_record(2, state_after_the_number("M8", np.dtype("M8[ns]").__reduce__()[2],
                                                             struct.pack("<q", 10 ** 18))))
    with pytest.raises(UnsafePickleError, match=r"it gives a numpy type, after it was used, a state that changes its "
                                                r"unit \(a value no record holds\)"):
        ContractVault(str(path))
    path.write_bytes(forged_record(2, state_after_the_number("f8", (3, "<", None, None, None, -1, -1, 63),
                                                             struct.pack("<d", 1.5))))
    with pytest.raises(UnsafePickleError, match=r"it gives the numpy type 'f8' a state other than its own .*\(a value "
                                                r"no record holds\)"):
        ContractVault(str(path))


@pytest.mark.parametrize("forged,said", [
    (dtype_of("V8", HIDDEN_OBJECT), "'V8'"),   # numpy.dtype("V8") given a field of objects
    (Calls(datetime.date, b"\x00\x00\x01\x01"), "datetime.date whose pickled state b'\\x00\\x00\\x01\\x01' is out of range"),
])
def test_a_forged_value_no_record_holds_is_refused(tmp_path, forged, said):
    # the forged value dropped from the stack (POP), ahead of records that
    # are sound
    forged = pickletools.optimize(pickle.dumps(forged, 2))
    records = pickletools.optimize(pickle.dumps([{"order_book_id": "A", "type": "CS"}], 2))
    path = tmp_path / "instruments.pk"
    path.write_bytes(forged[:-1] + b"0" + records[2:])
    with pytest.raises(UnsafePickleError, match="no record holds") as caught:
        ContractVault(str(path))
    assert str(path) in str(caught.value) and said in str(caught.value)


class Made(Calls):
    """Pickles as a call of `function(*args)` where pickle takes a function:
    what that call made is then called in turn."""

    def __call__(self, *args):
        raise AssertionError("pickled, never called")


# Calls of the plain values' types with arguments pickle never writes, or
# what such a call made put to other uses: (the value, the error, what it
# says)
FORGED_CALLS = {
    "bytes of a size": (Calls(bytes, 1 << 40), "UnsafePickleError", "calls builtins.bytes with (an int)"),
    "bytes of a list": (Calls(bytes, [1, 2]), "UnsafePickleError", "builtins.bytes"),
    "a bytearray of a size": (Calls(bytearray, 1 << 40), "UnsafePickleError", "builtins.bytearray"),
    "a bytearray of a text": (Calls(bytearray, "ab", "utf-16"), "UnsafePickleError", "builtins.bytearray"),
    "a complex number of a text": (Calls(complex, "1+2j"), "UnsafePickleError", "builtins.complex with (the text"),
    "a complex number of whole numbers": (Calls(complex, 1, 2), "UnsafePickleError", "builtins.complex"),
    "a time of its fields": (Calls(datetime.time, 9, 30), "UnsafePickleError", "datetime.time with (an int, an int)"),
    "a time of a longer state": (Calls(datetime.time, bytes(7)), "UnsafePickleError", "datetime.time"),
    "a time in a zone of a text": (Calls(datetime.time, bytes(6), "UTC"), "UnsafePickleError", "datetime.time"),
    "a time span of floats": (Calls(datetime.timedelta, 1.5, 0, 0), "UnsafePickleError", "datetime.timedelta"),
    "a time span of days alone": (Calls(datetime.timedelta, 1), "UnsafePickleError", "datetime.timedelta"),
    "a time zone of seconds": (Calls(datetime.timezone, 3600), "UnsafePickleError", "datetime.timezone"),
    "a time zone named by a number": (Calls(datetime.timezone, datetime.timedelta(hours=1), 5), "UnsafePickleError",
                                      "datetime.timezone"),
    "a decimal of a float": (Calls(decimal.Decimal, 1.5), "UnsafePickleError", "decimal.Decimal with (a float)"),
    "a decimal of its parts": (Calls(decimal.Decimal, (0, (1,), 0)), "UnsafePickleError", "decimal.Decimal"),
    "a date of its fields": (Calls(datetime.date, 2015, 1, 5), "UnsafePickleError",
                             "datetime.date with (an int, an int, an int)"),
    "a date of a longer state": (Calls(datetime.date, bytes(5)), "UnsafePickleError", "datetime.date"),
    "a date in a zone": (Calls(datetime.date, bytes(4), datetime.timezone.utc), "UnsafePickleError", "datetime.date"),
    "a date of a text past Latin-1": (Calls(datetime.date, "\u0100\x07\x01\x05"), "UnsafePickleError",
                                      "datetime.date with (the text"),
    "a date-time of a date's state": (Calls(datetime.datetime, bytes([7, 223, 1, 5])), "UnsafePickleError",
                                      "datetime.datetime"),
    "a date-time in a zone of a text": (Calls(datetime.datetime, bytes([7, 223, 1, 5, 0, 0, 0, 0, 0, 0]), "UTC"),
                                        "UnsafePickleError", "datetime.datetime"),
    "an ordered dict of a dict": (Calls(collections.OrderedDict, {"a": 1}), "UnsafePickleError",
                                  "collections.OrderedDict with (a dict)"),
    "an ordered dict of items of three": (Calls(collections.OrderedDict, [("a", 1, 2)]), "UnsafePickleError",
                                          "collections.OrderedDict with (a list)"),
    "an ordered dict of an unhashable key": (Calls(collections.OrderedDict, [[[1], 2]]), "UnsafePickleError",
                                             "collections.OrderedDict with (a list)"),
    "an ordered dict of two lists": (Calls(collections.OrderedDict, [("a", 1)], [("b", 2)]), "UnsafePickleError",
                                     "collections.OrderedDict"),
    "a set of a tuple": (Calls(set, (1, 2)), "UnsafePickleError", "calls builtins.set with (a tuple)"),
    "a frozenset of two lists": (Calls(frozenset, [1], [2]), "UnsafePickleError",
                                 "calls builtins.frozenset with (a list, a list)"),
    # values out of their range: the constructor's own error
    # (a time whose state is out of range is refused as a date's is)
    "a time of 61 minutes": (Calls(datetime.time, bytes([9, 61, 0, 0, 0, 0])), "UnsafePickleError",
                             "datetime.time whose pickled state b'\\t=\\x00\\x00\\x00\\x00' is out of range (minute must"),
    "a time of hour 24": (Calls(datetime.time, bytes([24, 0, 0, 0, 0, 0])), "UnsafePickleError", "hour must be in"),
    "a time span past its range": (Calls(datetime.timedelta, 10 ** 9, 0, 0), "OverflowError", "days"),
    "a time zone a day off": (Calls(datetime.timezone, datetime.timedelta(hours=24)), "ValueError", "offset"),
    "a decimal of no number": (Calls(decimal.Decimal, "one"), "InvalidOperation", ""),
    # what a stand-in made, put to other uses
    "an ordered dict called": (Calls(Made(collections.OrderedDict), "x"), "TypeError", "not callable"),
    "a bytes called": (Calls(Made(bytes), 5), "TypeError", "not callable"),
    "a time given a state": (Built(datetime.time, (bytes(6),), {"x": 1}), "AttributeError", "__dict__"),
    "a time zone given a state": (Built(datetime.timezone, (datetime.timedelta(0),), {"x": 1}), "AttributeError",
                                  "__dict__"),
    "a bytearray given attributes": (Built(bytearray, (b"ab",), (None, {"x": 1})), "AttributeError", "'x'"),
    "an ordered dict given a class": (Built(collections.OrderedDict, (), (None, {"__class__": datetime.date})),
                                      "UnsafePickleError", "sets an attribute to datetime.date itself"),
}


@pytest.mark.parametrize("case", FORGED_CALLS)
@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_forged_calls_of_plain_values_are_refused(child, tmp_path, case, protocol):
    value, error, said = FORGED_CALLS[case]
    path = write(tmp_path / "instruments.pk", [{"order_book_id": "A", "type": "CS", "value": value}], protocol)
    kind, text, _ = child.in_a_child(tmp_path, READ_ALL)
    assert kind == error, text
    assert path in text and said in text, text


# what the child does with the loaded instruments: every date shown as
# ctime() shows it
READ_DATES = """
import datetime
from korvat.data.contract_vault import ContractVault
def dates(value):
    if isinstance(value, datetime.date):
        yield value
    elif isinstance(value, (list, tuple, set, frozenset)):
        for item in value:
            yield from dates(item)
    elif isinstance(value, dict):
        for item in value.items():
            yield from dates(item)
instruments = ContractVault(B + "/instruments.pk").get_all_instruments()
answer = [d.ctime() for i in instruments for d in dates(vars(i))]
"""


def date_of(*state):
    return Calls(datetime.date, bytes(state))


def date_time_of(*state, zone=None):
    return Calls(datetime.datetime, bytes(state), *([zone] if zone else []))


# a date or date-time whose pickled state is out of range: (the value, what
# the refusal says)
DATES_OUT_OF_RANGE = {
    "a date of year 0": (date_of(0, 0, 1, 1), "b'\\x00\\x00\\x01\\x01' is out of range (year 0 is out of range)"),
    "a date of month 13": (date_of(7, 223, 13, 5), "month must be in 1..12"),
    "a date of February 30": (date_of(7, 223, 2, 30), "day is out of range for month"),
    "a date-time of day 255 and hour 200": (date_time_of(7, 223, 2, 255, 200, 0, 0, 0, 0, 0),
                                            "datetime.datetime whose pickled state"),
    "a date-time of hour 24": (date_time_of(7, 223, 1, 5, 24, 0, 0, 0, 0, 0), "hour must be in 0..23"),
    "a date-time of minute 60 in a zone": (date_time_of(7, 223, 1, 5, 9, 60, 0, 0, 0, 0, zone=CST),
                                           "minute must be in 0..59"),
    "a date-time of a million microseconds": (date_time_of(7, 223, 1, 5, 9, 30, 0, 0x0f, 0x42, 0x40),
                                              "microsecond must be in 0..999999"),
    "a folded date-time of month 0": (date_time_of(7, 223, 0x80, 5, 9, 30, 0, 0, 0, 0), "month must be in 1..12"),
    "a date as Python 2 writes it, of year 0": (Calls(datetime.date, "\x00\x00\x01\x01"), "year 0 is out of range"),
    "a date in a tuple": ((1, date_of(0, 0, 1, 1)), "year 0"),
    "a date given to a call": (Calls(datetime.date, date_of(0, 0, 1, 1)), "year 0"),
    "a time of 60 minutes": (Calls(datetime.time, bytes([9, 60, 0, 0, 0, 0])),
                             "datetime.time whose pickled state b'\\t<\\x00\\x00\\x00\\x00' is out of range"),
    "a date as a key": ({date_of(0, 0, 1, 1): 1}, "year 0"),
}


@pytest.mark.parametrize("case", DATES_OUT_OF_RANGE)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_dates_out_of_range_are_refused_by_record(child, tmp_path, case, protocol):
    value, said = DATES_OUT_OF_RANGE[case]
    records = [{"order_book_id": "A", "type": "CS", "when": datetime.date(2015, 1, 5)},
               {"order_book_id": "B", "type": "CS", "when": value}]
    path = write(tmp_path / "instruments.pk", records, protocol)
    kind, text, _ = child.in_a_child(tmp_path, READ_DATES)
    assert kind == "UnsafePickleError", text
    assert path in text and "record 1 (counted from 0)" in text and said in text, text


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_an_ordered_dict_keeps_its_attributes(tmp_path, protocol):
    ordered = collections.OrderedDict(a=np.int64(1))
    ordered.note, ordered.rate = "kept", np.float64(0.5)
    record = {"order_book_id": "A", "type": "CS", "ordered": ordered}
    loaded = vars(ContractVault(write(tmp_path / "i.pk", [record], protocol)).get_all_instruments()[0])["ordered"]
    assert loaded == ordered and vars(loaded) == {"note": "kept", "rate": 0.5}
    assert type(loaded["a"]) is np.int64 and type(loaded.rate) is np.float64


LIMIT = 100   # how deep a record's containers may nest, the record the first level


def nested(levels, kind=list, bottom=1):
    """`levels` containers of `kind` (a function of the next), each holding
    the next, the last `bottom`."""
    value = bottom
    for _ in range(levels):
        value = kind(value)
    return value


def with_attribute(value):
    ordered = collections.OrderedDict()
    ordered.x = value
    return ordered


# containers of one kind nested within a record, as deep as the record's
# levels allow
NESTINGS = {
    "lists": lambda n: nested(n, lambda v: [v]),
    "dicts": lambda n: nested(n, lambda v: {"x": v}),
    "tuples": lambda n: nested(n, lambda v: (v,)),
    "dict keys": lambda n: {nested(n - 1, lambda v: (v,)): 1},
    "frozensets of tuples": lambda n: frozenset({nested(n - 1, lambda v: (v,))}),
    "sets of tuples": lambda n: {nested(n - 1, lambda v: (v,))},
    "ordered dicts": lambda n: nested(n, lambda v: collections.OrderedDict(x=v)),
    "ordered dicts' attributes": lambda n: nested(n // 2, with_attribute, nested(n % 2, lambda v: [v])),
    "lists through one held twice": lambda n: [nested(n - 1, lambda v: [v])] * 2,
}


@pytest.mark.parametrize("kind", NESTINGS)
@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_values_nested_past_the_limit_are_refused_by_record(tmp_path, kind, protocol):
    deepest = NESTINGS[kind](LIMIT - 1)
    records = [{"order_book_id": "A", "type": "CS", "x": deepest}]
    loaded = ContractVault(write(tmp_path / "i.pk", records, protocol)).get_all_instruments()
    assert vars(loaded[0])["x"] == deepest
    records.append({"order_book_id": "B", "type": "CS", "x": NESTINGS[kind](LIMIT)})
    path = write(tmp_path / "i.pk", records, protocol)
    with pytest.raises(UnsafePickleError, match=r"record 1 \(counted from 0\) holds containers nested more than "
                                                r"100 levels deep") as caught:
        ContractVault(path)
    assert path in str(caught.value)


def around(value, levels):
    return nested(levels, lambda v: [v], value)


# values whose nesting is told only where they are reached again
REACHED_DEEPER = {
    "a list held first near the record, then deeper": lambda shared: {"a": shared, "b": around(shared, 40)},
    "a list held first deep, then near the record": lambda shared: {"a": around(shared, 40), "b": shared},
    "an id of lists": lambda shared: {"order_book_id": around(shared, 40)},
    "a record's value held by a later record, deeper": lambda shared: {"a": shared},
}


@pytest.mark.parametrize("case", REACHED_DEEPER)
def test_nesting_counts_wherever_a_value_is_reached(tmp_path, case):
    shared = around(1, 60)
    record = dict({"order_book_id": "A", "type": "CS"}, **REACHED_DEEPER[case](shared))
    later = {"order_book_id": "B", "type": "CS", "b": around(shared, 40)}
    records = [record, later] if case.startswith("a record's") else [record]
    path = write(tmp_path / "i.pk", records)
    with pytest.raises(UnsafePickleError, match=f"record {len(records) - 1} .*nested more than 100") as caught:
        ContractVault(path)
    assert path in str(caught.value)


def test_a_list_holding_itself_loads_at_any_depth(tmp_path):
    looped = []
    looped.append(looped)
    deep = around(looped, LIMIT - 2)
    loaded = vars(ContractVault(write(tmp_path / "i.pk", [{"order_book_id": "A", "type": "CS", "x": deep}]))
                  .get_all_instruments()[0])["x"]
    bottom = loaded
    for _ in range(LIMIT - 2):
        bottom = bottom[0]
    assert bottom[0] is bottom and repr(bottom) == "[[...]]"


# 200,000 lists each holding the next, as the last value of a record (too
# deep for pickle.dumps): a walk that recursed for each would end the process
DEEP_STREAM = """
import pickle
path = B + "/instruments.pk"
with open(path, "wb") as f:
    f.write(pickle.dumps([{"order_book_id": "A", "type": "CS", "x": None}], 2)[:-4] + b"]" * 200000
            + b"a" * 199999 + b"ua.")
from korvat.data.contract_vault import ContractVault
ContractVault(path)
"""


def test_values_nested_far_past_the_limit_are_refused_in_bounded_time_and_stack(child, tmp_path):
    kind, text, _ = child.in_a_child(tmp_path, DEEP_STREAM)
    assert kind == "UnsafePickleError", text
    assert str(tmp_path / "instruments.pk") in text, text


def ordered_with(**attributes):
    ordered = collections.OrderedDict(a=1)
    vars(ordered).update(attributes)
    return ordered


# what the file names and places as a value without calling it, or an
# attribute an OrderedDict takes that changes what it does: (the value,
# what the refusal says)
NOT_VALUES = {
    "the date type": (datetime.date, "placed as a value without being called"),
    "the date-time type in a list": ([datetime.datetime], "placed as a value without being called"),
    "the set type": (set, "holds builtins.set itself, placed as a value without being called"),
    "the frozenset type as a key": ({frozenset: 1}, "holds builtins.frozenset itself"),
    "the ordered dict type in a set": ({collections.OrderedDict}, "holds collections.OrderedDict itself"),
    "numpy's scalar": (np_scalar, "scalar itself, placed as a value without being called"),
    "numpy's dtype type": (np.dtype, "numpy.dtype itself, placed as a value without being called"),
    "the encoding of bytes": (codecs.encode, "holds _codecs.encode itself"),
    "a type as an ordered dict's attribute": (ordered_with(kind=datetime.time), "holds datetime.time itself"),
    "an ordered dict copied as a set": (ordered_with(__deepcopy__=set), "the attribute '__deepcopy__'"),
    "an ordered dict copied as a number": (ordered_with(__deepcopy__=5), "the attribute '__deepcopy__'"),
    "an ordered dict with a method of its own": (ordered_with(keys=[1]), "the attribute 'keys'"),
    "an ordered dict with an attribute named by a number": (Built(collections.OrderedDict, (), {5: 1}),
                                                           "an attribute named by an int"),
}


@pytest.mark.parametrize("case", NOT_VALUES)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_only_values_the_loader_makes_are_let_through(tmp_path, case, protocol):
    value, said = NOT_VALUES[case]
    records = [{"order_book_id": "A", "type": "CS"}, {"order_book_id": "B", "type": "CS", "value": value}]
    path = write(tmp_path / "i.pk", records, protocol)
    with pytest.raises(UnsafePickleError) as caught:
        ContractVault(path)
    assert path in str(caught.value) and "record 1 (counted from 0)" in str(caught.value), caught.value
    assert said in str(caught.value), caught.value


def mutables(value, found=None):
    """The mutable containers `value` holds, itself among them, by id."""
    found = {} if found is None else found
    if id(value) in found or not isinstance(value, (list, dict, set, bytearray, tuple, frozenset)):
        return found
    if not isinstance(value, (tuple, frozenset)):
        found[id(value)] = value
    items = value.items() if isinstance(value, dict) else value
    for item in items:
        mutables(item, found)
    if isinstance(value, collections.OrderedDict):
        mutables(vars(value), found)
    return found


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_each_instrument_owns_its_attributes(tmp_path, protocol):
    tags = ["a", np.int64(1)]
    looped = [tags]
    looped.append(looped)
    ordered = collections.OrderedDict(a=tags)
    ordered.note = ["kept"]
    record = {"order_book_id": "A", "type": "CS", "listed_date": "2015-01-05", "tags": tags, "again": tags,
              "pair": (tags, 1), "plain": ("x", 1), "loop": looped, "through": tuple_through_a_list(tags),
              "ordered": ordered, "raw": bytearray(b"x"), "set": {1}, "rate": np.float64(0.5)}
    later = {"order_book_id": "B", "type": "CS", "tags": tags, "record": record}
    # the same record twice (the second a reference to the first), and a
    # record holding what an earlier one holds
    path = write(tmp_path / "i.pk", [record, record, later], protocol)
    with open(path, "rb") as f:
        written = pickle.load(f)
    instruments = ContractVault(path).get_all_instruments()
    first, second, third = map(vars, instruments)
    for loaded, want in zip((first, second), written):
        assert list(loaded) == list(want)
        assert all(loaded[k] == want[k] for k in want if k not in ("listed_date", "loop", "through")), loaded
        assert loaded["listed_date"] == datetime.datetime(2015, 1, 5)
        # within a record, sharing as the file has it
        assert loaded["tags"] is loaded["again"] is loaded["pair"][0] is loaded["ordered"]["a"] is loaded["loop"][0]
        assert loaded["loop"][1] is loaded["loop"] and loaded["through"][0][0] is loaded["through"]
        assert vars(loaded["ordered"]) == {"note": ["kept"]} and type(loaded["tags"][1]) is np.int64
    assert third["record"]["tags"] is third["tags"] and third["record"]["listed_date"] == "2015-01-05"
    # between records, nothing that may change
    held = [mutables(v) for v in (first, second, third)]
    assert not (held[0].keys() & held[1].keys() or held[0].keys() & held[2].keys() or held[1].keys() & held[2].keys())
    first["tags"].append("changed")
    assert second["tags"] == third["tags"] == ["a", 1]


# what a file is refused with when loading it would cost more than its size
# allows
COSTS_TOO_MUCH = "asks for more work and memory than the file's size allows: loading it would pass "
# one list of 200,000 numbers held by each of 2,000 records: a file of a
# megabyte whose records would hold 400 million items were each given a copy
SHARED_BY_MANY = """
import pickle
shared = list(range(200000))
with open(B + "/instruments.pk", "wb") as f:
    pickle.dump([{"order_book_id": str(i), "type": "CS", "v": shared} for i in range(2000)], f, 4)
del shared
from korvat.data.contract_vault import ContractVault
ContractVault(B + "/instruments.pk")
"""


def test_what_many_records_share_is_copied_within_a_bound(child, tmp_path):
    kind, text, _ = child.in_a_child(tmp_path, SHARED_BY_MANY)
    assert kind == "UnsafePickleError", text
    assert str(tmp_path / "instruments.pk") in text and COSTS_TOO_MUCH in text, text
    assert "at the copy of what it shares with earlier records" in text, text
    # a record listed a thousand times is far within it
    record = {"order_book_id": "A", "type": "CS", "tags": ["a"], **{f"f{i}": float(i) for i in range(40)}}
    instruments = ContractVault(write(tmp_path / "i.pk", [record] * 1000)).get_all_instruments()
    assert len({id(vars(i)) for i in instruments}) == len({id(vars(i)["tags"]) for i in instruments}) == 1000


# every place that held one tuple holds the one rebuilt in its place
SHARED_THROUGHOUT = """
from korvat.data.contract_vault import ContractVault
record = vars(ContractVault(B + "/instruments.pk").get_all_instruments()[0])
level, depth = record["deep"], 0
while isinstance(level, list):
    assert level[0] is level[1]
    level, depth = level[0], depth + 1
held = [record["again"], record["pair"][0], record["pair"][1], next(iter(record["set"])),
        next(iter(record["keys"])), record["loop"][0], record["loop"][1][0], record["ordered"]["a"]]
answer = [depth, type(level[0]).__name__, [h is level for h in held]]
"""


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_a_container_held_in_many_places_is_rebuilt_once(child, tmp_path, protocol):
    shared = (np.float64(1.5), "x")
    deep = shared
    for _ in range(17):   # each level holds the next twice: 2**17 paths to the bottom, within the bound on
        deep = [deep, deep]   # what a record holds as printing walks it
    loop = [shared]
    loop.append(loop)
    record = {"order_book_id": "A", "type": "CS", "deep": deep, "again": shared, "pair": [shared, shared],
              "set": {shared}, "keys": {shared: 1}, "loop": loop, "ordered": collections.OrderedDict(a=shared)}
    write(tmp_path / "instruments.pk", [record], protocol)
    answer = child.in_a_child(tmp_path, SHARED_THROUGHOUT, timeout=20)
    assert answer == (None, "", [17, "float64", [True] * 8]), answer


# the peak resident size (KiB) a load adds to the process
PEAK = """
import pickle
from korvat.data.contract_vault import ContractVault
def kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field))
before = kib("VmRSS:")
with open(B + "/instruments.pk", "rb") as f:
    loaded = {load}
answer = kib("VmHWM:") - before
"""


def test_rebuilding_numpy_values_keeps_little_beside_the_unpickled_records(child, tmp_path):
    # a million small lists in a thousand records, beside a numpy number
    # each: the walk that rebuilds them keeps nothing of a container held once
    records = [{"order_book_id": str(i), "type": "CS", "rate": np.float64(0.5), "lists": [[] for _ in range(1000)]}
               for i in range(1000)]
    write(tmp_path / "instruments.pk", records)
    unpickled = child.in_a_child(tmp_path, PEAK.format(load="pickle.load(f)"))[2]
    loaded = child.in_a_child(tmp_path, PEAK.format(load="ContractVault(f.name).get_all_instruments()"))[2]
    assert unpickled > 50 * 1024, unpickled
    assert loaded < unpickled * 1.2 + 8 * 1024, (unpickled, loaded)


@pytest.mark.parametrize("records,error,position", [
    ([{"order_book_id": "A", "type": "CS"}, 5], TypeError, 1),
    ([{"order_book_id": "A", "type": "CS"}, {"order_book_id": "B", "type": "CS"},
      {"order_book_id": "C", "type": "CS", "listed_date": "2015-13-05"}], ValueError, 2),
    ([{"order_book_id": "A", "type": "CS", "listed_date": "2015/01/05"}], ValueError, 0),
])
def test_a_bad_record_is_named_by_file_and_position(tmp_path, records, error, position):
    path = write(tmp_path / "named.pk", records)
    with pytest.raises(error) as caught:
        ContractVault(path)
    assert any(f"record {position} " in note and "named.pk" in note for note in caught.value.__notes__)


@pytest.mark.parametrize("value,protocol", [
    (5, pickle.HIGHEST_PROTOCOL), ({}, pickle.HIGHEST_PROTOCOL), (set(), pickle.HIGHEST_PROTOCOL), (set(), 2),
    ((), pickle.HIGHEST_PROTOCOL), (({"order_book_id": "A", "type": "CS"},), pickle.HIGHEST_PROTOCOL),
    ({"A": {"order_book_id": "A", "type": "CS"}}, pickle.HIGHEST_PROTOCOL),
], ids=["a number", "an empty dict", "an empty set", "an empty set at protocol 2", "an empty tuple",
        "a tuple of records", "a dict of records"])
def test_a_file_holding_no_records_is_named(tmp_path, value, protocol):
    # only a list holds records
    path = write(tmp_path / "number.pk", value, protocol)
    with pytest.raises(TypeError) as caught:
        ContractVault(path)
    assert any(path in note and "holds no list of records" in note for note in caught.value.__notes__)


# ------------------------------------------------------------ the pickle read as writers write it


def tuple_nested(depth):
    """A tuple nested `depth` levels deep (the innermost empty)."""
    t = ()
    for level in range(depth - 1):
        t = (t, level)
    return t


TUPLE_LIMIT = 100   # how deep tuples and frozensets may nest in one another
SHARED_DEEP = tuple_nested(50)
# records as writers write them, with memo references (a tuple held in
# many places), tuples nested 50 deep as dict keys and in sets, and enough
# of them for several frames
LEGIT_RECORDS = [{"order_book_id": f"{i:06d}.XSHE", "type": "CS", "symbol": "名" * (i % 5), "round_lot": 100.0,
                  "tick": (i, (i / 7, (i,))), "keys": {tuple_nested(50): i, SHARED_DEEP: "shared"},
                  "members": {SHARED_DEEP, (1, 2)}, "frozen": frozenset({(i, "a")}), "held": SHARED_DEEP,
                  "frozen deep": {frozenset({SHARED_DEEP, (i, "b", 1.5)}): i, (i, "c", None): frozenset({(i,)})},
                  "raw": bytes(i % 256), "big": -(10 ** (i % 50)), "flags": [True, None, i]} for i in range(300)]


def written_by(pickler, data, protocol):
    if pickler == "pickle.dumps":
        return pickle.dumps(data, protocol)
    f = io.BytesIO()
    pickle._Pickler(f, protocol).dump(data)
    return f.getvalue() if pickler == "pickle._Pickler" else pickletools.optimize(f.getvalue())


@pytest.mark.parametrize("pickler", ["pickle.dumps", "pickle._Pickler", "pickletools.optimize"])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_records_as_writers_write_them_load_as_pickle_reads_them(tmp_path, protocol, pickler):
    path = tmp_path / "instruments.pk"
    path.write_bytes(written_by(pickler, LEGIT_RECORDS, protocol))
    with open(path, "rb") as f:
        expected = pickle.load(f)
    assert [vars(i) for i in ContractVault(str(path)).get_all_instruments()] == expected


MARKER = "a tuple nested too deep goes here"


def too_deep(protocol, levels=150_000):
    """Opcodes that make a tuple nested `levels` deep, as a writer of
    `protocol` would write it, were it allowed to."""
    return b"(" * levels + b"t" * levels if protocol < 2 else b")" + b"\x85" * (levels - 1)


DEEP_PLACES = {
    "a dict key": lambda marker: {"keys": {(marker,): 1}},
    "a set member": lambda marker: {"members": {(marker,), 2}},
    "a frozenset member": lambda marker: {"frozen": frozenset({(marker,)})},
}


@pytest.mark.parametrize("place", DEEP_PLACES)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_a_tuple_nested_too_deep_is_refused_by_record(child, tmp_path, place, protocol):
    # hashing it (as a key or a member) recursed in C to the end of the stack
    records = [{"order_book_id": oid, "type": "CS"} for oid in "ABCD"]
    records[2].update(DEEP_PLACES[place](MARKER))
    path = tmp_path / "instruments.pk"
    path.write_bytes(rewritten(pickle.dumps(records, protocol),
                               lambda name, arg: too_deep(protocol) if arg == MARKER else None))
    kind, text, _ = child.in_a_child(tmp_path, READ_ALL)
    assert kind == "UnsafePickleError", text
    assert (f"refused to load {path}: record 2 (counted from 0) holds a tuple nested deeper than {TUPLE_LIMIT} "
            "levels" in text), text


def doubling(levels):
    """Protocol 2 opcodes of the tuple t(levels), where t(0) = (1,) and each
    next holds the one before twice (DUP, TUPLE2): 3 * 2**levels - 1 values
    as hashing walks it."""
    return b"K\x01\x85" + b"2\x86" * levels


def in_turn(levels):
    """Protocol 2 opcodes of a tuple and a frozenset nested in turn, `levels`
    of each, each frozenset a call of its type as protocols 0 to 3 write it."""
    value = b"K\x01\x85"
    for _ in range(levels):
        value = b"c__builtin__\nfrozenset\n]" + value + b"a\x85R\x85"
    return value


def made_by_a_call(kind, *members):
    """Protocol 2 opcodes of the call of `kind` (set or frozenset) with the
    list of `members`."""
    return b"c__builtin__\n" + kind + b"\n]" + b"".join(m + b"a" for m in members) + b"\x85R"


ORDERED_BY_A_CALL = b"ccollections\nOrderedDict\n%s\x85R"   # given the list of its items

# protocol 2 values holding sets made by calls of their types, which would
# hash without end or recurse past the stack: (the value's opcodes, what the
# refusal says)
HASHED_BY_CALLS = {
    "a set of a doubling tuple": (made_by_a_call(b"set", doubling(64)), ""),
    "a frozenset of a doubling tuple": (made_by_a_call(b"frozenset", doubling(64)), ""),
    "a set of a tuple and frozensets nested in turn": (made_by_a_call(b"set", in_turn(300)),
                                                       " nested deeper than 100 levels (made by the "),
    "two equal keys of tuples and frozensets nested in turn": (
        b"}" + in_turn(300) + b"K\x01s" + in_turn(300) + b"K\x02s", " nested deeper than 100 levels (made by the "),
    # each call hashes 786,431 values, far within a member's bound
    "one large member of many sets": (
        b"]" + made_by_a_call(b"set", doubling(18) + b"q\x00") + b"a"
        + (made_by_a_call(b"set", b"h\x00") + b"a") * 10000, COSTS_TOO_MUCH),
    # Python 2's ordered dict: a call with the list of its items
    "one large key of many ordered dicts": (
        b"]" + ORDERED_BY_A_CALL % (b"](" + doubling(18) + b"K\x01laq\x00") + b"a"
        + (ORDERED_BY_A_CALL % b"h\x00" + b"a") * 10000, COSTS_TOO_MUCH),
}


@pytest.mark.parametrize("case", HASHED_BY_CALLS)
def test_sets_made_by_calls_are_refused_before_they_hash_past_a_bound(child, tmp_path, case):
    opcodes, said = HASHED_BY_CALLS[case]
    path = tmp_path / "instruments.pk"
    path.write_bytes(forged_record(2, opcodes))
    kind, text, _ = child.in_a_child(tmp_path, READ_ALL, timeout=10)
    assert kind == "UnsafePickleError", text
    assert f"refused to load {path}: " in text and said in text, text


# one set holding a tuple of 786,431 values as hashing walks it, held by
# each of 10,000 records: each record's copy of it hashes none of it again
SET_SHARED_BY_MANY = """
from korvat.data.contract_vault import ContractVault
instruments = ContractVault(B + "/instruments.pk").get_all_instruments()
sets = [vars(i)["members"] for i in instruments]
answer = [len(sets), len({id(s) for s in sets}), all(s == sets[0] for s in sets)]
"""


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_a_set_copied_for_many_records_is_not_hashed_again(child, tmp_path, protocol):
    large = (1,)
    for _ in range(18):
        large = (large, large)
    members = {large, "a"}
    write(tmp_path / "instruments.pk",
          [{"order_book_id": str(i), "type": "CS", "members": members} for i in range(10000)], protocol)
    answer = child.in_a_child(tmp_path, SET_SHARED_BY_MANY, timeout=10)
    assert answer == (None, "", [10000, 10000, True]), answer


def doubled(protocol, levels, memo):
    """Opcodes that make t_levels, t_0 = (1,), t_k = (t_k-1, t_k-1), as a
    writer of `protocol` would spell them: by DUP and TUPLE2 (MARK, DUP and
    TUPLE at protocol 0) or twice from the memo (index 0, written anew at
    each level); t_k walks 3 * 2**k - 1 values as hashing walks it."""
    if protocol < 2:
        one = b"(I1\nt"
        return one + b"p0\n" + b"0(g0\ng0\ntp0\n" * levels if memo else b"(" * levels + one + b"2t" * levels
    one = b"K\x01\x85"
    return one + b"q\x00" + b"0h\x00h\x00\x86q\x00" * levels if memo else one + b"2\x86" * levels


# a tuple refused when it is made
TUPLE_PAST_THE_BOUND = "holds a tuple that hashing, comparing or printing would walk for more than "


@pytest.mark.parametrize("memo", [False, True], ids=["by DUP", "through the memo"])
@pytest.mark.parametrize("place", DEEP_PLACES)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_a_tuple_doubled_at_each_level_is_refused_by_record(child, tmp_path, protocol, place, memo):
    # a few hundred bytes: hashing it (as a key or a member) walked 2**64
    # paths, in C, deaf to Ctrl-C
    records = [{"order_book_id": oid, "type": "CS"} for oid in "ABCD"]
    records[2].update(DEEP_PLACES[place](MARKER))
    path = tmp_path / "instruments.pk"
    path.write_bytes(rewritten(pickle.dumps(records, protocol),
                               lambda name, arg: doubled(protocol, 64, memo) if arg == MARKER else None))
    kind, text, _ = child.in_a_child(tmp_path, READ_ALL, timeout=10)
    assert kind == "UnsafePickleError", text
    assert f"refused to load {path}: record 2 (counted from 0) {TUPLE_PAST_THE_BOUND}" in text, text
    assert " steps (made by the TUPLE" in text, text


def frozensets_in_turn(levels):
    """Opcodes that make (frozenset({(frozenset({... (1,) ...}),}),), tuples
    and frozensets (FROZENSET) nested in turn 2 * `levels` + 1 deep."""
    return b"(" * levels + b"K\x01\x85" + b"\x91\x85" * levels


@pytest.mark.parametrize("protocol", [4, 5])
def test_tuples_and_frozensets_nested_in_turn_nest_as_one(child, tmp_path, protocol):
    # two equal such keys of one dict are compared: a RecursionError escaped
    records = [{"order_book_id": oid, "type": "CS"} for oid in "ABCD"]
    records[2]["keys"] = {MARKER: 1, MARKER + " too": 2}
    path = tmp_path / "instruments.pk"
    path.write_bytes(rewritten(pickle.dumps(records, protocol),
                               lambda name, arg: frozensets_in_turn(600) if arg in (MARKER, MARKER + " too") else None))
    kind, text, _ = child.in_a_child(tmp_path, READ_ALL, timeout=10)
    assert kind == "UnsafePickleError", text
    assert (f"refused to load {path}: record 2 (counted from 0) holds a tuple nested deeper than {TUPLE_LIMIT} "
            "levels" in text), text


def keyed_again(protocol, times):
    """Opcodes that make a dict whose one key, t_18 (786431 values as
    hashing walks it: within the bound), is given as its key `times` times
    over, each hashing it anew."""
    if protocol < 2:
        return b"(d" + doubled(protocol, 18, False) + b"p0\nI1\ns" + b"g0\nI1\ns" * times
    return b"}" + doubled(protocol, 18, False) + b"q\x00K\x01s" + b"h\x00K\x01s" * times


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_a_big_key_given_again_and_again_is_refused_by_record(child, tmp_path, protocol):
    records = [{"order_book_id": oid, "type": "CS"} for oid in "ABCD"]
    records[2]["keys"] = MARKER
    path = tmp_path / "instruments.pk"
    path.write_bytes(rewritten(pickle.dumps(records, protocol),
                               lambda name, arg: keyed_again(protocol, 100_000) if arg == MARKER else None))
    kind, text, _ = child.in_a_child(tmp_path, READ_ALL, timeout=10)
    assert kind == "UnsafePickleError", text
    assert f"refused to load {path}: record 2 (counted from 0) {COSTS_TOO_MUCH}" in text, text
    assert " at the SETITEM at byte " in text, text


def state_given_again(protocol, times):
    """Opcodes that make an OrderedDict given a state whose one key is t_18
    (786431 values as hashing walks it), then given that state again
    `times` times over through the memo, each setting (hashing) its key
    anew."""
    return (b"ccollections\nOrderedDict\n)R}q\x00" + doubled(protocol, 18, False) + b"K\x01sb" +
            b"h\x00b" * times)


def test_a_state_given_again_and_again_is_refused_by_record(child, tmp_path):
    records = [{"order_book_id": oid, "type": "CS"} for oid in "ABCD"]
    records[2]["attributes"] = MARKER
    path = tmp_path / "instruments.pk"
    path.write_bytes(rewritten(pickle.dumps(records, 2),
                               lambda name, arg: state_given_again(2, 100_000) if arg == MARKER else None))
    kind, text, _ = child.in_a_child(tmp_path, READ_ALL, timeout=10)
    assert kind == "UnsafePickleError", text
    assert f"refused to load {path}: record 2 (counted from 0) {COSTS_TOO_MUCH}" in text, text
    assert " at the BUILD at byte " in text, text


FAR = 1 << 28
# (protocol, what replaces an opcode that writes the memo) for a memo index
# far past what was read: the unpickler grew its memo to twice the index
FAR_MEMO_INDEX = {
    "PUT": (0, lambda name, arg: b"p%d\n" % FAR if name == "PUT" else None),
    "LONG_BINPUT": (2, lambda name, arg: b"r" + struct.pack("<I", FAR) if name == "BINPUT" else None),
    "LONG_BINPUT for a MEMOIZE": (4, lambda name, arg: b"r" + struct.pack("<I", FAR) if name == "MEMOIZE" else None),
}


@pytest.mark.parametrize("case", FAR_MEMO_INDEX)
def test_a_memo_index_far_past_what_was_read_is_refused_in_little_memory(child, tmp_path, case):
    protocol, change = FAR_MEMO_INDEX[case]
    path = tmp_path / "instruments.pk"
    path.write_bytes(rewritten(pickle.dumps([{"order_book_id": "A", "type": "CS"}], protocol), change))
    kind, text, peak, seconds = child.in_a_child(tmp_path, TIMED_LOAD, memory=1 << 30)[2]
    assert kind == "UnpicklingError", text
    assert f"the instruments file cannot be read: the {case.split()[0]} at byte " in text, text
    assert f"writes memo index {FAR}, past the " in text and f"while reading the instruments file {path}" in text, text
    assert peak < 200 * 1024 and seconds < 5, (peak, seconds)


def all_holding_all(count):
    """`count` lists, each holding all of them (itself among them)."""
    lists = [[] for _ in range(count)]
    for each in lists:
        each.extend(lists)
    return lists


def doubled_in_memo(lowest, level):
    """Opcodes (protocol 2) of a value 65 levels deep, each level holding
    the one below twice: `lowest` makes the lowest, `level % (i, i, i)`
    each next from the one below, memoised at index i."""
    return lowest + b"".join(level % (i, i, i) for i in range(64))


TEXT = b"X\x01\x00\x00\x00"   # BINUNICODE of one character
HERE = "the forged value goes here"


def holding_last(value):
    """Three records (protocol 2), the last one's last value made by the
    opcodes `value`, which nothing later reads the memo of."""
    records = [{"order_book_id": oid, "type": "CS"} for oid in "ABC"]
    records[2]["x"] = HERE
    return rewritten(pickle.dumps(records, 2), lambda name, arg: value if arg == HERE else None)


# files whose records hold more than printing or comparing them can walk:
# (the file's bytes, what the refusal of a record says)
TUPLE_PAST_SIZE = "record 2 (counted from 0) " + TUPLE_PAST_THE_BOUND
MORE_THAN_PRINTED = {
    # (a tuple is refused as soon as it is made)
    "a tuple doubled by DUP": (holding_last(b"K\x01\x85" + b"2\x86" * 64), TUPLE_PAST_SIZE),
    "a tuple doubled through the memo": (holding_last(doubled_in_memo(b"K\x01\x85", b"q%c0h%ch%c\x86")),
                                         TUPLE_PAST_SIZE),
    "a list doubled through the memo": (holding_last(doubled_in_memo(b"K\x01", b"q%c0](h%ch%ce")),
                                        "record 2 (counted from 0) holds more"),
    "a dict doubled through the memo": (holding_last(doubled_in_memo(b"K\x01", b"q%c0}(" + TEXT + b"ah%c" + TEXT + b"bh%cu")),
                                        "record 2 (counted from 0) holds more"),
    # (counting the paths again and again is the work that passes the bound)
    "twelve lists each holding all twelve": (holding_last(pickle.dumps(all_holding_all(12), 2)[2:-1]),
                                             "record 2 (counted from 0) " + COSTS_TOO_MUCH),
    # each record alone within the bound (printing it walks 110,000
    # values), all of them together far past what the file holds
    "3,000 records each holding seven lists that each hold all seven": (
        pickle.dumps([{"order_book_id": str(i), "type": "CS", "x": all_holding_all(7)} for i in range(3000)], 2),
        COSTS_TOO_MUCH),
}


@pytest.mark.parametrize("case", MORE_THAN_PRINTED)
def test_records_holding_more_than_printing_can_walk_are_refused_at_once(child, tmp_path, case):
    # loaded, printing or comparing the record ran on for 2**64 paths
    data, said = MORE_THAN_PRINTED[case]
    path = tmp_path / "instruments.pk"
    path.write_bytes(data)
    kind, text, _, seconds = child.in_a_child(tmp_path, TIMED_LOAD)[2]
    assert kind == "UnsafePickleError", text
    assert text.startswith(f"refused to load {path}: record ") and said in text, text
    if said == "record 2 (counted from 0) holds more":
        assert (" values as printing or comparing walks it (a part it shares counted each time it is reached)"
                in text), text
    assert seconds < 5, seconds


# values within the bound on what a record holds as printing walks it (a
# million values in a file of a few megabytes)
WITHIN_THE_BOUND = {
    "a list of 1,000 items held 50 times": [list(range(1000))] * 50,
    "a list of a million and one numbers": [0] * 1_000_001,
    "a list of 1,000 items held 1,000 times": [list(range(1000))] * 1000,
    "six lists each holding all six": all_holding_all(6),
    "a list holding itself, held twice": [looped_list()] * 2,
}


@pytest.mark.parametrize("case", WITHIN_THE_BOUND)
def test_records_within_the_bound_load(tmp_path, case):
    value = WITHIN_THE_BOUND[case]
    path = write(tmp_path / "i.pk", [{"order_book_id": "A", "type": "CS", "x": value}])
    loaded = vars(ContractVault(path).get_all_instruments()[0])["x"]
    assert repr(loaded) == repr(value)


VALUE = 12345678    # the value whose opcode a forged one replaces
# opcodes declaring far more bytes than the file holds: the unpickler set
# memory aside for them first
HUGE_LENGTHS = {
    "BINBYTES8": b"\x8e" + struct.pack("<Q", 1 << 33) + b"abc",
    "BINUNICODE8": b"\x8d" + struct.pack("<Q", 1 << 36) + b"abc",
    "BYTEARRAY8": b"\x96" + struct.pack("<Q", 1 << 40) + b"abc",
    "BINUNICODE": b"X" + struct.pack("<I", (1 << 32) - 1) + b"abc",
    "FRAME": b"\x95" + struct.pack("<Q", 1 << 34),
}


@pytest.mark.parametrize("opcode", HUGE_LENGTHS)
def test_a_length_past_the_end_of_the_file_says_it_is_cut_short(child, tmp_path, opcode):
    records = [{"order_book_id": "A", "type": "CS", "value": VALUE}]
    data = rewritten(pickle.dumps(records, 5), lambda name, arg: (
        HUGE_LENGTHS[opcode] if arg == VALUE and opcode != "FRAME" else None))
    if opcode == "FRAME":
        data = data[:2] + HUGE_LENGTHS[opcode] + data[2:]
    path = tmp_path / "instruments.pk"
    path.write_bytes(data)
    kind, text, _ = child.in_a_child(tmp_path, READ_ALL, memory=1 << 30)
    assert kind == "UnpicklingError", text
    assert f"the instruments file is cut short: the {opcode} at byte " in text, text
    assert f"while reading the instruments file {path}" in text, text


def frame_cut_within(data, name):
    """The one-frame pickle `data` with its frame ending inside the first
    `name` opcode."""
    start = next(at for op, _, at, _ in opcodes(data) if op == name)
    assert data[2] == pickle.FRAME[0]
    return data[:3] + struct.pack("<Q", start + 2 - 11) + data[11:]


RECORDS = [{"order_book_id": "A", "type": "CS"}]
# pickles the unpickler would not read as their bytes lie, or not to the
# end: (the file's bytes, what the refusal says)
UNFOLLOWED = {
    "an opcode past the end of its frame": (frame_cut_within(pickle.dumps(RECORDS, 4), "SHORT_BINUNICODE"),
                                            "past the end of its frame"),
    "a memo index never written": (b"\x80\x02]h\x05a.", "the BINGET at byte 3 reads memo index 5, which nothing wrote"),
    "a byte that is no opcode": (b"\x80\x02]\xffa.", "byte 3 holds 0xff, which is no pickle opcode"),
    "more taken than the stack holds": (b"\x80\x02]a.", "the APPEND at byte 3 takes more from the stack"),
    "no mark": (b"\x80\x02]Ne.", "the APPENDS at byte 4 finds no mark"),
}
# (data that end where an opcode would begin: EOFError, as pickle.load's)
ENDED_EARLY = {
    "no STOP": pickle.dumps(RECORDS, 2)[:-1],
    "nothing after the protocol": pickle.dumps(RECORDS, 2)[:2],
    "an empty file": b"",
}


@pytest.mark.parametrize("case", UNFOLLOWED)
def test_a_pickle_the_reader_cannot_follow_is_refused(tmp_path, case):
    data, said = UNFOLLOWED[case]
    path = tmp_path / "instruments.pk"
    path.write_bytes(data)
    with pytest.raises(pickle.UnpicklingError) as caught:
        ContractVault(str(path))
    assert said in str(caught.value), caught.value
    assert caught.value.__notes__ == [f"while reading the instruments file {path}"]


@pytest.mark.parametrize("case", ENDED_EARLY)
def test_a_pickle_that_ends_before_its_stop_is_an_eof_error(tmp_path, case):
    path = tmp_path / "instruments.pk"
    path.write_bytes(ENDED_EARLY[case])
    with pytest.raises(EOFError, match="the instruments file is cut short: it ends at byte ") as caught:
        ContractVault(str(path))
    assert caught.value.__notes__ == [f"while reading the instruments file {path}"]
