"""The instrument store: instruments.pk read as plain data into Instrument objects."""
import codecs
import collections
import datetime
import os
import pickle

import numpy as np
import pytest

from korvat.data.contract_vault import ContractVault, UnsafePickleError
from korvat.model.instrument import Instrument


def write(path, obj, protocol=pickle.HIGHEST_PROTOCOL, pickler=pickle.Pickler):
    with open(path, "wb") as f:
        pickler(f, protocol=protocol).dump(obj)
    return str(path)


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


def test_an_empty_list(tmp_path):
    assert ContractVault(write(tmp_path / "i.pk", [])).get_all_instruments() == []


class Calls:
    """Pickles as a call of `function(*args)`."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


class PersistentPickler(pickle.Pickler):
    def persistent_id(self, obj):
        return "ref" if obj == "external" else None


np_scalar = np.float64(0).__reduce__()[0]    # numpy's own rebuilding of a scalar


def refused_files(marker):
    return {
        "a call of os.mkdir": [Calls(os.mkdir, marker)],
        "a call of eval": [{"x": Calls(eval, f"__import__('os').mkdir({marker!r})")}],
        "a harmless class": [collections.OrderedDict(a=1)],
        "the instrument class": [Calls(Instrument, {"order_book_id": "A"})],
        "a numpy array": [{"round_lot": np.array([100.0])}],
        "a numpy function": [Calls(np.frombuffer, b"\x01\x02", "u1")],
        "numpy's scalar given an object": [Calls(np_scalar, np.dtype("O"), "x")],
        "numpy's scalar given no bytes": [Calls(np_scalar, np.dtype("f8"), [1.0])],
        "a date-time with a time zone": [
            {"t": datetime.datetime(2015, 1, 5, tzinfo=datetime.timezone.utc)}],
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
                "tick": np.float32(0.2), "count": np.uint64(2 ** 63 + 1)}


def numpy_1_paths(data):
    """A pickle as numpy 1 writes it: its scalars rebuilt by numpy.core.multiarray."""
    moved = data.replace(b"numpy._core.multiarray", b"numpy.core.multiarray")
    assert moved != data
    return moved


@pytest.mark.parametrize("protocol,written_as", [
    (0, "numpy 2"), (2, "numpy 2"), (pickle.HIGHEST_PROTOCOL, "numpy 2"), (0, "numpy 1"), (2, "numpy 1"),
])
def test_records_holding_numpy_numbers_load(tmp_path, protocol, written_as):
    data = pickle.dumps([dict(NUMPY_VALUES, order_book_id="A", type="CS")], protocol=protocol)
    if written_as == "numpy 1":
        data = numpy_1_paths(data)
    path = tmp_path / "instruments.pk"
    path.write_bytes(data)
    loaded = vars(ContractVault(str(path)).get_all_instruments()[0])
    for name, value in NUMPY_VALUES.items():
        assert type(loaded[name]) is type(value) and loaded[name] == value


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


def test_a_file_holding_no_records_is_named(tmp_path):
    with pytest.raises(TypeError) as caught:
        ContractVault(write(tmp_path / "number.pk", 5))
    assert any("number.pk" in note for note in caught.value.__notes__)
