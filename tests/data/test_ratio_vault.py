"""The factor store: rows of one instrument as read-only views of the table
held in memory."""
import pathlib
import sys

import numpy as np
import pytest

from korvat.data.ratio_vault import RatioVault

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bcolz_tables import line_map_of, write_table  # noqa: E402
from sealed import is_sealed_memory  # noqa: E402

LENGTHS = {"000001.XSHE": 4, "ONE": 1, "EMPTY": 0, "600000.XSHG": 3}


@pytest.fixture
def path(tmp_path):
    starts = np.array([20000101, 20050610, 20100301, 20150707, 20120202, 20010101, 20020202, 20030303],
                      dtype=np.uint64) * 1000000
    factors = np.array([1.0, 1.5, 2.25, 3.375, 1.1, 1.0, 1.25, 1.5])
    return write_table(tmp_path / "ex_cum_factor.bcolz",
                       {"start_date": starts, "ex_cum_factor": factors}, line_map_of(LENGTHS))


def test_rows_of_an_instrument(path):
    vault = RatioVault(path)
    rows = vault.get_factors("000001.XSHE")
    assert rows.dtype.names == ("start_date", "ex_cum_factor")
    assert rows["ex_cum_factor"].tolist() == [1.0, 1.5, 2.25, 3.375]
    assert vault.get_factors("600000.XSHG")["start_date"].tolist() == [
        20010101000000, 20020202000000, 20030303000000]
    one = vault.get_factors("ONE")
    assert len(one) == 1 and one["ex_cum_factor"][0] == 1.1


def test_an_unlisted_id_has_no_factors(path, capsys):
    assert RatioVault(path).get_factors("UNKNOWN") is None
    assert capsys.readouterr().out == ""


def test_an_empty_range_answers_no_rows_of_the_tables_type(path, capsys):
    vault = RatioVault(path)
    rows = vault.get_factors("EMPTY")
    assert isinstance(rows, np.ndarray) and rows.shape == (0,)
    assert rows.dtype == vault._table.dtype
    assert not rows.flags.writeable
    with pytest.raises(ValueError):
        rows.flags.writeable = True
    assert capsys.readouterr().out == ""


def test_rows_share_the_stores_memory_and_refuse_writes(path):
    vault = RatioVault(path)
    a, b = vault.get_factors("000001.XSHE"), vault.get_factors("000001.XSHE")
    assert np.shares_memory(a, b) and np.shares_memory(a, vault._table)
    for target in (a, a["ex_cum_factor"], vault._table):
        with pytest.raises(ValueError, match="read-only"):
            target[0] = target[1]
    # nothing reachable from an answer can be made writable: the table's
    # memory is sealed memory
    for target in (a, a["ex_cum_factor"], vault._table):
        with pytest.raises(ValueError, match="WRITEABLE"):
            target.flags.writeable = True
    assert is_sealed_memory(vault._table.base)
    # an answer stands over that memory itself, not over the store's array
    assert is_sealed_memory(a.base)
    assert vault.get_factors("000001.XSHE")["ex_cum_factor"][0] == 1.0


def test_the_whole_table_is_held_in_memory(path):
    vault = RatioVault(path)
    assert isinstance(vault._table, np.ndarray) and len(vault._table) == 8
    assert dict(vault._index)["600000.XSHG"] == (5, 8)
    with pytest.raises(TypeError):
        vault._index["ONE"] = (0, 8)


@pytest.mark.parametrize("line_map, message", [
    ({"A": [2, 1]}, r"'A', \[2, 1\)"),
    ({"A": [0, 4]}, r"'A', \[0, 4\).*3 rows"),
    ({"A": [-2, -1]}, r"'A', \[-2, -1\)"),
    ({"A": None}, "'A' is not a pair"),
])
def test_line_map_ranges_are_checked_when_the_store_loads(tmp_path, line_map, message):
    path = write_table(tmp_path / "split_factor.bcolz",
                       {"ex_date": [1, 2, 3], "split_factor": [1.0, 2.0, 3.0]}, line_map)
    with pytest.raises(ValueError, match=message) as err:
        RatioVault(path)
    assert "split_factor.bcolz" in str(err.value)


def test_any_columns_are_kept(tmp_path):
    path = write_table(tmp_path / "split_factor.bcolz",
                       {"ex_date": [20200101000000, 20210101000000], "split_factor": [2.0, 10.0]},
                       {"X": [0, 2]})
    rows = RatioVault(path).get_factors("X")
    assert rows.dtype.names == ("ex_date", "split_factor")
    assert rows["split_factor"].tolist() == [2.0, 10.0]
