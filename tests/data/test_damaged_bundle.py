"""A damaged data bundle is an error naming what is damaged (the table, the
column and the file, or the instrument), never a crash and never numbers.

Every damage is made on a copy of the generated small bundle. Damage that
reaches bcolz's decompression (and once crashed the process or read past a
buffer) is tried in a process of its own (the `child` fixture), so that a
crash fails its own case alone; the rest runs here."""
import datetime
import json
import os
import pickle
import shutil
import struct
import textwrap

import bcolz
import numpy as np
import pytest

from korvat.data.feed_hub import FeedHub
from korvat.utils.compat_tools import clear_all_cached_functions

CHUNK_HEADERS = 16 + 16     # bcolz's bloscpack header, then the frame's own


def chunk_path(root, table, column, k):
    parts = [table] + ([column] if column else []) + ["data", f"__{k}.blp"]
    return root.joinpath(*parts)


# ------------------------------------------------------------ damage


def set_header(path, offset, value):
    data = bytearray(path.read_bytes())
    struct.pack_into("<I", data, 16 + offset, value)
    path.write_bytes(bytes(data))


def claim_two_gib(path):
    # the frame's size far past the file, its first block far past the data
    set_header(path, 12, 0x7ffffff0)
    set_header(path, 16, 0x40000000)


def block_past_the_frame(path):
    size = struct.unpack_from("<I", path.read_bytes(), 16 + 12)[0]
    set_header(path, 16, size + 8)


def cut_to(n):
    def cut(path):
        data = path.read_bytes()
        assert len(data) > n
        path.write_bytes(data[:n])
    return cut


def bytes_that_do_not_decode(path):
    # a compressed stream of the first block overwritten: the header and the
    # block starts stay sound, the stream no longer decodes to its length
    data = bytearray(path.read_bytes())
    frame = 16
    nbytes, blocksize, ctbytes = struct.unpack_from("<3I", data, frame + 4)
    typesize, flags = data[frame + 3], data[frame + 2]
    streams = 1 if flags & 0x10 else typesize
    at = frame + struct.unpack_from("<I", data, frame + 16)[0]
    for _ in range(streams):
        csize = struct.unpack_from("<I", data, at)[0]
        if csize < min(blocksize, nbytes) // streams:     # compressed, not stored
            data[at + 4:at + 4 + csize] = b"\xff" * csize
            path.write_bytes(bytes(data))
            return
        at += 4 + csize
    raise AssertionError(f"{path}: no compressed stream in its first block")


def edit_meta(root, table, column, name, **values):
    path = root.joinpath(*([table] + ([column] if column else []) + ["meta", name]))
    meta = json.loads(path.read_text())
    meta.update(values)
    path.write_text(json.dumps(meta))


# ------------------------------------------------------------ queries

HISTORY = """
hub = FeedHub(B)
stock = next(i for i in hub.get_all_instruments() if i.order_book_id == "000001.XSHE")
answer = hub.history_bars(stock, 496, "1d", "close", datetime.datetime(2016, 12, 30), adjust_type="none")
"""
BUILD = "hub = FeedHub(B)"
CURVE = """
hub = FeedHub(B)
hub.get_yield_curve(datetime.date(2015, 1, 5), datetime.date(2016, 12, 30), None)
"""
RATE = """
hub = FeedHub(B)
hub.get_risk_free_rate(datetime.date(2015, 1, 5), datetime.date(2015, 4, 5))   # 90 days: M3
"""

# (table, column or None, chunk, damage, query, whether it crashed or read
# past a buffer before the check)
CHUNK_CASES = {
    "a close chunk claiming 2 GiB": ("stocks.bcolz", "close", 3, claim_two_gib, HISTORY, True),
    "a close chunk cut to 100 bytes": ("stocks.bcolz", "close", 3, cut_to(100), HISTORY, True),
    "an empty close chunk": ("stocks.bcolz", "close", 3, cut_to(0), HISTORY, False),
    "a close chunk of 20 bytes": ("stocks.bcolz", "close", 3, cut_to(20), HISTORY, False),
    "a close chunk whose block starts past it": ("stocks.bcolz", "close", 3, block_past_the_frame, HISTORY,
                                                 True),
    "a close chunk that does not decode": ("stocks.bcolz", "close", 3, bytes_that_do_not_decode, HISTORY,
                                           False),
    "the close chunk bcolz decodes on opening": ("stocks.bcolz", "close", 46, claim_two_gib, BUILD, True),
    "a chunk of the index dates": ("indexes.bcolz", "date", 2, claim_two_gib, BUILD, True),
    "a chunk of the trading dates": ("trading_dates.bcolz", None, 0, claim_two_gib, BUILD, True),
    "a trading-dates chunk that does not decode": ("trading_dates.bcolz", None, 0, bytes_that_do_not_decode,
                                                   BUILD, False),
    "a chunk of the suspended days": ("suspended_days.bcolz", None, 0, claim_two_gib, BUILD, True),
    "a chunk of the factors": ("ex_cum_factor.bcolz", "start_date", 0, claim_two_gib, BUILD, True),
    "a chunk of the dividends": ("original_dividends.bcolz", "cash_before_tax", 0, claim_two_gib, BUILD, True),
    "a chunk of the yield-curve dates": ("yield_curve.bcolz", "date", 0, claim_two_gib, BUILD, True),
    "a yield-curve chunk read by a curve": ("yield_curve.bcolz", "M3", 0, claim_two_gib, CURVE, True),
    "a yield-curve chunk read by a rate": ("yield_curve.bcolz", "M3", 0, claim_two_gib, RATE, True),
}

def outcome(child, root, code, crashed):
    """What `code` raises over the bundle at `root`: (the error's type name,
    its text with its notes). Run in a process of its own where the damage
    crashed the process before it was checked for."""
    if crashed:
        return in_a_child(child, root, code)
    clear_all_cached_functions()
    try:
        exec(textwrap.dedent(code), {"B": str(root), "FeedHub": FeedHub, "datetime": datetime})
    except Exception as e:
        return type(e).__name__, "\n".join([str(e)] + getattr(e, "__notes__", []))
    finally:
        clear_all_cached_functions()
    return None, ""


def in_a_child(child, root, code):
    """What `code` raises over the bundle at `root`, run in a process of its
    own: (the error's type name, its text with its notes, or the start of
    the answer when it raised none)."""
    kind, text, answer = child.in_a_child(root, code, memory=0, timeout=300)
    return kind, text if kind else str(answer)[:300]


@pytest.mark.parametrize("case", CHUNK_CASES)
def test_a_damaged_chunk_is_an_error_naming_its_file(child, bundle, case):
    table, column, k, damage, query, crashed = CHUNK_CASES[case]
    path = chunk_path(bundle, table, column, k)
    damage(path)
    kind, text = outcome(child, bundle, query, crashed)
    assert kind == "ValueError", text
    for name in [table, path.name] + ([column] if column else []):
        assert name in text, text
    assert str(path) in text


# (table, column or None, what is written into its meta, query, whether it
# crashed the process before it was checked for)
META_CASES = {
    "a negative length of a day-bar column": ("stocks.bcolz", "close", ("sizes", {"shape": [-5]}), BUILD,
                                              True),
    "a negative length of the trading dates": ("trading_dates.bcolz", None, ("sizes", {"shape": [-5]}),
                                               BUILD, True),
    "a dtype wider than the frames": ("stocks.bcolz", "close", ("storage", {"dtype": "uint64"}), BUILD, False),
    "a dtype narrower than the frames": ("stocks.bcolz", "volume", ("storage", {"dtype": "uint32"}), BUILD,
                                         False),
}


@pytest.mark.parametrize("case", META_CASES)
def test_stored_sizes_that_contradict_the_column_are_refused(child, bundle, case):
    table, column, (name, values), query, crashed = META_CASES[case]
    edit_meta(bundle, table, column, name, **values)
    kind, text = outcome(child, bundle, query, crashed)
    assert kind == "ValueError", text
    for part in [table] + ([column] if column else []):
        assert part in text, text


# A table bcolz opened unchecked (a caller's own table library) in a store: a
# negative length bcolz reports is still an error.
UNCHECKED = """
import types
import bcolz
from korvat.data import candle_vault
from korvat.data.candle_vault import CandleVault
from korvat.data.converter import StockBarConverter
from korvat.data.rate_vault import RateVault
damaged = bcolz.open(DAMAGED, "r")
"""
UNCHECKED_CASES = {
    "a day-bar store": ("stocks.bcolz", "close", """
        candle_vault.bcolz = types.SimpleNamespace(open=lambda path, mode: damaged)
        CandleVault("memory", StockBarConverter)
        """),
    "a risk-free rate": ("yield_curve.bcolz", "M3", """
        store = RateVault(B + "/yield_curve.bcolz")
        store._table = damaged
        store.get_risk_free_rate(datetime.date(2015, 1, 5), datetime.date(2015, 4, 5))
        """),
}


@pytest.mark.parametrize("case", UNCHECKED_CASES)
def test_a_negative_length_bcolz_reports_is_an_error(child, bundle, tmp_path, case):
    table, column, code = UNCHECKED_CASES[case]
    damaged = tmp_path / "damaged" / table
    shutil.copytree(bundle / table, damaged)
    edit_meta(damaged.parent, table, column, "sizes", shape=[-5])
    query = f"DAMAGED = {str(damaged)!r}\n" + UNCHECKED + textwrap.dedent(code)
    kind, text = in_a_child(child, bundle, query)
    assert kind == "ValueError", text
    assert column in text and "negative" in text, text


# ------------------------------------------------ checked here, in-process


def rewrite_column(root, table, column, values):
    """The column replaced by `values`, in chunks of its old length."""
    where = str(root / table / column)
    chunklen = bcolz.open(where, "r").chunklen
    bcolz.carray(np.asarray(values), rootdir=where, mode="w", chunklen=chunklen).flush()


def stored_column(root, table, column):
    return bcolz.open(str(root / table), "r").cols[column][:]


def first_rows(root, table):
    """The first row of each instrument of `table`, in row order."""
    line_map = bcolz.open(str(root / table), "r").attrs["line_map"]
    return sorted(s for s, e in line_map.values() if e > s)


def shorter(n):
    return lambda values: values[:n]


def set_row(row, value, dtype=None):
    def change(values):
        values = values.astype(dtype or values.dtype)
        values[row] = value(values) if callable(value) else value
        return values
    return change


# (table, column, change of its stored values, names the error must hold)
LOAD_CASES = {
    "a close column of one row": ("stocks.bcolz", "close", shorter(1), ["close", "holds 1 rows"]),
    "a close column ten rows short": ("stocks.bcolz", "close", lambda v: v[:-10], ["close"]),
    "a fund volume column one row short": ("funds.bcolz", "volume", lambda v: v[:-1], ["volume"]),
    "a negative date": ("stocks.bcolz", "date", set_row(5, -20150109, "i4"), ["'000001.XSHE'", "row 5"]),
    "two dates swapped": ("stocks.bcolz", "date", set_row(11, lambda v: v[9]), ["'000001.XSHE'", "row 11"]),
    "a date twice": ("stocks.bcolz", "date", set_row(11, lambda v: v[10]), ["'000001.XSHE'", "row 11"]),
    "a date past any bar time": ("stocks.bcolz", "date", set_row(495, 2 * 10 ** 13, "u8"),
                                 ["'000001.XSHE'", "row 495"]),
    "a date out of order in the index table": ("indexes.bcolz", "date", set_row(600, lambda v: v[598]),
                                               ["'000300.XSHG'", "row 600"]),
    "a negative factor start": ("ex_cum_factor.bcolz", "start_date", set_row(3, -1, "i8"),
                                ["'000002.XSHE'", "row 3"]),
    "factor starts out of order": ("ex_cum_factor.bcolz", "start_date", set_row(7, lambda v: v[6] - 1),
                                   ["'600519.XSHG'", "row 7"]),
    "a factor start of 0 after a date": ("ex_cum_factor.bcolz", "start_date", set_row(1, 0),
                                         ["'000001.XSHE'", "row 1", "holds 0 after 20150413000000"]),
}


@pytest.mark.parametrize("case", LOAD_CASES)
def test_columns_are_checked_when_the_bundle_loads(bundle, case):
    table, column, change, names = LOAD_CASES[case]
    rewrite_column(bundle, table, column, change(stored_column(bundle, table, column)))
    with pytest.raises(ValueError) as caught:
        FeedHub(str(bundle))
    for name in [table, column] + names:
        assert name in str(caught.value)


def set_names(root, table, change):
    """The table's columns as `change` makes the list of their names."""
    path = root / table / "__rootdirs__"
    names = json.loads(path.read_text())["names"]
    path.write_text(json.dumps({"names": change(names)}))
    return names


def first(name):
    return lambda names: [name] + [n for n in names if n != name]


def without(name):
    return lambda names: [n for n in names if n != name]


# (table, change of its column names, the error, what it names besides the table)
LAYOUT_CASES = {
    "stock closes listed first": ("stocks.bcolz", first("close"), ValueError, ["'close'", "'date'"]),
    "stocks without closes": ("stocks.bcolz", without("close"), KeyError, ["'close'"]),
    "indexes without dates": ("indexes.bcolz", without("date"), ValueError, ["'open'", "'date'"]),
    "futures without opens": ("futures.bcolz", without("open"), KeyError, ["'open'"]),
    "funds without lows": ("funds.bcolz", without("low"), KeyError, ["'low'"]),
    "public funds without highs": ("public_funds.bcolz", without("high"), KeyError, ["'high'"]),
    # what the queries of one kind read: the suspension filter, the settlement price
    "stocks without volumes": ("stocks.bcolz", without("volume"), KeyError, ["'volume'"]),
    "futures without settlements": ("futures.bcolz", without("settlement"), KeyError, ["'settlement'"]),
}


@pytest.mark.parametrize("case", LAYOUT_CASES)
def test_a_day_bar_table_without_its_dates_first_and_its_prices_is_refused(bundle, case):
    # every field but the first is read as a bar field, and every bar and
    # history reads the four prices: a table laid out otherwise would
    # answer bars without them
    table, change, error, names = LAYOUT_CASES[case]
    set_names(bundle, table, change)
    with pytest.raises(error) as caught:
        FeedHub(str(bundle))
    for name in [str(bundle / table)] + names:
        assert name in str(caught.value), caught.value


def test_day_bar_columns_in_another_order_or_without_volume_still_load(bundle):
    # after the dates, any order; public funds store no volume, and funds
    # and indexes need none
    stored = set_names(bundle, "stocks.bcolz", lambda names: ["date"] + names[:0:-1])
    assert "volume" not in set_names(bundle, "public_funds.bcolz", list)
    set_names(bundle, "funds.bcolz", without("volume"))
    clear_all_cached_functions()
    hub = FeedHub(str(bundle))
    fund = next(i for i in hub.get_all_instruments() if i.type == "ETF")
    day = datetime.datetime(2016, 6, 15)
    bars = hub.history_bars(fund, 5, "1d", None, day, adjust_orig=day)
    assert len(bars) == 5 and "volume" not in bars.dtype.names
    stock = next(i for i in hub.get_all_instruments() if i.order_book_id == "000001.XSHE")
    bar = hub.get_bar(stock, datetime.datetime(2016, 6, 15), "1d")
    assert bar.dtype.names == ("datetime",) + tuple(stored[:0:-1])
    assert bar["close"] == 12.93
    clear_all_cached_functions()


def test_dates_may_fall_back_between_instruments_and_factor_starts_repeat(bundle):
    # the first bar of an instrument may come before the last of the one
    # stored before it; an instrument's factors may share a start
    dates = stored_column(bundle, "stocks.bcolz", "date")
    firsts = first_rows(bundle, "stocks.bcolz")
    assert any(dates[s] < dates[s - 1] for s in firsts if s > 0)
    starts = stored_column(bundle, "ex_cum_factor.bcolz", "start_date")
    starts[1] = starts[0]
    rewrite_column(bundle, "ex_cum_factor.bcolz", "start_date", starts)
    hub = FeedHub(str(bundle))
    assert hub.get_ex_cum_factor("000001.XSHE")["start_date"].tolist() == [starts[0]] * 2


@pytest.mark.parametrize("cname,shuffle", [("blosclz", 1), ("zlib", 0), ("lz4", 2)])
def test_a_column_of_another_codec_answers_as_the_default_one(bundle_path, bundle, cname, shuffle):
    # chunks the decoder does not read, found sound, are read by bcolz
    where = str(bundle / "stocks.bcolz" / "close")
    stored = bcolz.open(where, "r")
    bcolz.carray(stored[:], rootdir=where, mode="w", chunklen=stored.chunklen,
                 cparams=bcolz.cparams(cname=cname, shuffle=shuffle)).flush()
    day = datetime.datetime(2016, 12, 30)
    answers = []
    for root in (bundle_path, str(bundle)):
        clear_all_cached_functions()
        hub = FeedHub(root)
        stock = next(i for i in hub.get_all_instruments() if i.order_book_id == "000001.XSHE")
        answers.append(hub.history_bars(stock, 496, "1d", ["datetime", "close"], day, adjust_type="none"))
    clear_all_cached_functions()
    assert len(answers[0]) > 400 and answers[0].tobytes() == answers[1].tobytes()


def test_a_damaged_chunk_of_another_codec_is_an_error(child, bundle):
    where = bundle / "stocks.bcolz" / "close"
    stored = bcolz.open(str(where), "r")
    bcolz.carray(stored[:], rootdir=str(where), mode="w", chunklen=stored.chunklen,
                 cparams=bcolz.cparams(cname="blosclz")).flush()
    path = chunk_path(bundle, "stocks.bcolz", "close", 3)
    claim_two_gib(path)
    kind, text = in_a_child(child, bundle, HISTORY)
    assert kind == "ValueError" and str(path) in text, text


class HiddenObjectNumber:
    """Pickles as numpy.dtype("V8") given a state that hides a field of
    objects in its 8 bytes, and a number of that type made of 8 bytes."""

    def __reduce__(self):
        return np.float64(0).__reduce__()[0], (HiddenObjectType(), b"A" * 8)


class HiddenObjectType:
    def __reduce__(self):
        return np.dtype, ("V8", False, True), (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0)


def test_a_forged_numpy_value_of_the_instruments_file_is_refused(child, bundle):
    # a number whose dtype's state hides an object in its bytes: once read
    # as a pointer by repr or item(), never loaded now
    path = bundle / "instruments.pk"
    records = pickle.loads(path.read_bytes())
    records[0]["round_lot"] = HiddenObjectNumber()
    path.write_bytes(pickle.dumps(records, protocol=2))
    kind, text = in_a_child(child, bundle, """
hub = FeedHub(B)
answer = [repr(i) for i in hub.get_all_instruments()] + [hub.get_all_instruments()[0].round_lot.item()]
""")
    assert kind == "UnsafePickleError", text
    assert str(path) in text and "record 0 (counted from 0)" in text and "'V8'" in text, text
