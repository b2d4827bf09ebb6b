"""The dividend store: one packed array of dividend rows for all instruments."""
import os
import pathlib
import sys

import bcolz
import numpy as np
import pytest

from korvat.data.payout_vault import PayoutVault

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from sealed import assert_nothing_writable  # noqa: E402

ROW = np.dtype([("announcement_date", "<u4"), ("book_closure_date", "<u4"),
                ("ex_dividend_date", "<u4"), ("payable_date", "<u4"),
                ("dividend_cash_before_tax", "<f8"), ("round_lot", "<u4")])
STORED = ["announcement_date", "closure_date", "ex_date", "payable_date", "cash_before_tax",
          "round_lot"]


def write_dividends(path, rows, line_map=None, names=STORED, cash_type="i8"):
    columns = [np.asarray([r[i] for r in rows], dtype=cash_type if n == "cash_before_tax"
                          else "u4") for i, n in enumerate(names)]
    table = bcolz.ctable(columns=columns, names=list(names), rootdir=str(path), mode="w",
                         chunklen=2)
    if line_map is not None:
        table.attrs["line_map"] = line_map
    table.flush()
    return str(path)


@pytest.mark.parametrize("table", ["original_dividends", "public_fund_dividends"])
def test_the_rows_of_each_instrument(bundle_path, table):
    path = os.path.join(bundle_path, table + ".bcolz")
    store = PayoutVault(path)
    source = bcolz.open(path, "r")
    assert source.attrs["line_map"]
    for oid, (s, e) in source.attrs["line_map"].items():
        rows = store.get_dividend(oid)
        assert rows.dtype == ROW and len(rows) == e - s
        stored = source[s:e]
        for field, column in zip(ROW.names, STORED):
            expected = stored[column] / 10000.0 if column == "cash_before_tax" else stored[column]
            assert np.array_equal(rows[field], expected), (oid, field)
    assert store.get_dividend("999999.XSHE") is None


def test_rows_are_read_only_views_of_one_array(bundle_path):
    store = PayoutVault(os.path.join(bundle_path, "original_dividends.bcolz"))
    oid = "000001.XSHE"
    first, second = store.get_dividend(oid), store.get_dividend(oid)
    assert np.shares_memory(first, second)
    before = first.copy()
    with pytest.raises(ValueError, match="read-only"):
        first["dividend_cash_before_tax"][0] = 99.0
    for answer in (first, second, second["round_lot"]):
        assert_nothing_writable(answer)
    assert np.array_equal(store.get_dividend(oid), before)


def test_cash_is_scaled_by_ten_thousand_and_empty_ranges_give_no_rows(tmp_path):
    path = write_dividends(tmp_path / "d.bcolz",
                           [(20150101, 20150102, 20150103, 20150104, 1, 10),
                            (20160101, 20160102, 20160103, 20160104, 0, 10),
                            (20170101, 20170102, 20170103, 20170104, 12500, 1)],
                           {"A": [0, 2], "B": [2, 2], "C": [2, 3]})
    store = PayoutVault(path)
    assert store.get_dividend("A")["dividend_cash_before_tax"].tolist() == [0.0001, 0.0]
    assert store.get_dividend("C")["dividend_cash_before_tax"].tolist() == [1.25]
    empty = store.get_dividend("B")
    assert len(empty) == 0 and empty.dtype == ROW
    assert store.get_dividend(order_book_id="C")["ex_dividend_date"].tolist() == [20170103]


def test_a_cash_column_stored_as_floats(tmp_path):
    path = write_dividends(tmp_path / "d.bcolz", [(20150101, 20150102, 20150103, 20150104,
                                                   1500.0, 10)], {"A": [0, 1]}, cash_type="f8")
    assert PayoutVault(path).get_dividend("A")["dividend_cash_before_tax"].tolist() == [0.15]


def test_tables_that_cannot_serve(tmp_path):
    row = [(20150101, 20150102, 20150103, 20150104, 1, 10)]
    with pytest.raises(KeyError, match="line_map"):
        PayoutVault(write_dividends(tmp_path / "a.bcolz", row))
    names = ["announcement_date", "book_closure", "ex_date", "payable_date", "cash_before_tax",
             "round_lot"]
    with pytest.raises(KeyError, match="closure_date"):
        PayoutVault(write_dividends(tmp_path / "b.bcolz", row, {"A": [0, 1]}, names))
    with pytest.raises(ValueError, match="'A'") as caught:
        PayoutVault(write_dividends(tmp_path / "c.bcolz", row, {"A": [0, 2]}))
    assert "c.bcolz" in str(caught.value)


class Unreadable:
    """A row range whose iteration fails with an error of its own."""

    def __iter__(self):
        raise LookupError("unreadable range")


@pytest.mark.parametrize("entry, error", [
    ([0], ValueError),              # not a pair
    ("ab", TypeError),              # not row numbers
    (Unreadable(), LookupError),    # the entry's own error is never turned into another
])
def test_an_entry_a_caller_put_into_the_index_is_read_as_a_pair(tmp_path, entry, error):
    path = write_dividends(tmp_path / "d.bcolz", [(20150101, 20150102, 20150103, 20150104, 1, 10)],
                           {"A": [0, 1]})
    store = PayoutVault(path)
    store._index["A"] = entry
    with pytest.raises(error):
        store.get_dividend("A")
    store._index["A"] = (0, 1)
    assert len(store.get_dividend("A")) == 1
