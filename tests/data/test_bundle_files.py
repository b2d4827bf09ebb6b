"""The files of a bundle table are taken only as what their format says they
are, before any value in them is read: every column's stored dtype a plain
fixed-size type in the machine's byte order (nothing unpickled, no code
run), every number of the metadata a whole number in its range, every file a
regular file read no further than its format says, and no more memory set
aside than the tables hold. Anything else is an error naming the table, the
column and the file.

Every damage is made on a copy of the generated small bundle. A case that
ran code, crashed, waited for ever or took memory without bound before it
was checked for runs in a process of its own (the `child` fixture, forked
from one interpreter kept for the session), with a timeout and, where
memory was at stake, under a limit of the address space it may add, so
that a regression fails its case instead of holding up the machine."""
import collections
import datetime
import errno
import json
import os
import pathlib
import pwd
import shutil
import struct
import sys
import tempfile
import textwrap

import bcolz
import numpy as np
import pytest
from bcolz.carray_ext import chunk as bcolz_chunk

from korvat.data.feed_hub import FeedHub
from korvat.data.ratio_vault import RatioVault
from korvat.utils.compat_tools import clear_all_cached_functions

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bcolz_tables import write_table  # noqa: E402
from blosc_frames import OLD_WRITER_CASES, READ_AS_FOUR, old_writer_frames  # noqa: E402

GiB = 1 << 30


def column_dir(root, table, column):
    return root.joinpath(table, *([column] if column else []))


def chunk_path(root, table, column, k):
    return column_dir(root, table, column) / "data" / f"__{k}.blp"


def stored(root, table, column):
    return bcolz.open(str(column_dir(root, table, column)), "r")


def rewrite(root, table, column, values, **options):
    """The column's values replaced, in chunks of its old length unless told."""
    where = str(column_dir(root, table, column))
    options.setdefault("chunklen", stored(root, table, column).chunklen)
    bcolz.carray(values, rootdir=where, mode="w", **options).flush()


def edit_json(path, **values):
    meta = json.loads(path.read_text())
    meta.update(values)
    path.write_text(json.dumps(meta))


BUILD = "hub = FeedHub(B)"


def closes(oid, count=300):
    return f"""
        hub = FeedHub(B)
        stock = next(i for i in hub.get_all_instruments() if i.order_book_id == {oid!r})
        answer = hub.history_bars(stock, {count}, "1d", "close", datetime.datetime(2016, 12, 30),
                                  adjust_type="none").tolist()
        """


def expected_closes(root, oid, count=300):
    clear_all_cached_functions()
    try:
        out = {}
        exec(textwrap.dedent(closes(oid, count)), {"B": str(root), "FeedHub": FeedHub, "datetime": datetime}, out)
        return out["answer"]
    finally:
        clear_all_cached_functions()


# --------------------------------------------- 1. columns of Python objects


class Calls:
    """Pickles as a call of `function(*args)`."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


OBJECT_CASES = {
    "the split factors": ("split_factor.bcolz", "split_factor", BUILD),
    "the trading dates": ("trading_dates.bcolz", None, BUILD),
    "a day-bar column read by get_bar": ("stocks.bcolz", "total_turnover", """
        hub = FeedHub(B)
        stock = next(i for i in hub.get_all_instruments() if i.order_book_id == "000001.XSHE")
        hub.get_bar(stock, datetime.date(2015, 1, 5), "1d")
        """),
}


@pytest.mark.parametrize("case", OBJECT_CASES)
def test_a_column_of_python_objects_is_refused_before_any_is_unpickled(child, bundle, tmp_path, case):
    table, column, query = OBJECT_CASES[case]
    marker = tmp_path / "marker"
    values = np.empty(len(stored(bundle, table, column)), dtype=object)
    values[:] = 1
    values[0] = Calls(os.mkdir, str(marker))
    rewrite(bundle, table, column, values, chunklen=None)
    kind, text, _ = child.in_a_child(bundle, query)
    assert not marker.exists(), "the bundle ran code"
    assert kind == "ValueError", text
    for name in [table, "'object'", str(column_dir(bundle, table, column) / "meta" / "storage")] + [column or ""]:
        assert name in text, text


# the stored dtype's text: (table, column, the value meta/storage gives)
DTYPE_CASES = {
    "the object code": ("stocks.bcolz", "close", "|O"),
    "a record of an object": ("stocks.bcolz", "close", {"names": ["a"], "formats": ["O"]}),
    "none (numpy's float64)": ("yield_curve.bcolz", "M3", None),
    "a record's text": ("stocks.bcolz", "close", "[('a', '<u4')]"),
    "a sub-array": ("yield_curve.bcolz", "M3", "(1,)<f8"),
    "bytes": ("stocks.bcolz", "close", "S4"),
    "a number": ("stocks.bcolz", "close", 4),
}


@pytest.mark.parametrize("case", DTYPE_CASES)
def test_a_stored_dtype_of_no_plain_type_is_refused(child, bundle, case):
    table, column, dtype = DTYPE_CASES[case]
    storage = column_dir(bundle, table, column) / "meta" / "storage"
    edit_json(storage, dtype=dtype)
    kind, text, _ = child.in_a_child(bundle, BUILD)
    assert kind == "ValueError", text
    for name in (table, f"column {column}", str(storage)):
        assert name in text, text


# a day bar's field compared with a value of its kind, as a strategy may
BAR_FIELD_COMPARED = """
import numpy
hub = FeedHub(B)
stock = next(i for i in hub.get_all_instruments() if i.order_book_id == "000001.XSHE")
bar = hub.get_bar(stock, datetime.date(2015, 1, 5), "1d")
answer = bool(bar["total_turnover"] < numpy.{})
"""


@pytest.mark.parametrize("dtype,unit,other", [("<M8[0s]", "[0s]", 'datetime64("2015-01-05")'),
                                              ("m8[0D]", "[0D]", 'timedelta64(1, "h")')])
def test_a_stored_datetime_unit_of_a_zero_multiplier_is_refused(child, bundle, dtype, unit, other):
    # numpy divides by the multiplier when it converts such a value to
    # another unit: the comparison would end the process (SIGFPE)
    storage = column_dir(bundle, "stocks.bcolz", "total_turnover") / "meta" / "storage"    # 8-byte values
    edit_json(storage, dtype=dtype)
    kind, text, _ = child.in_a_child(bundle, BAR_FIELD_COMPARED.format(other))
    assert kind == "ValueError", text
    for name in ("stocks.bcolz", "column total_turnover", str(storage), unit, "zero multiplier"):
        assert name in text, text


# ------------------------------------------------------- 3. byte order

def swapped(*rows):
    def change(values):
        values = values.copy()
        values[list(rows)] = values[list(reversed(rows))]
        return values
    return change


BYTE_ORDER_CASES = {
    "day-bar dates": ("stocks.bcolz", "date", ">u4", swapped(2, 3)),
    "factor starts": ("ex_cum_factor.bcolz", "start_date", ">u8", swapped(0, 1)),
    "yield-curve dates": ("yield_curve.bcolz", "date", ">u4", swapped()),
}


@pytest.mark.parametrize("case", BYTE_ORDER_CASES)
def test_a_column_of_the_other_byte_order_is_one_refusal(bundle, case):
    table, column, dtype, change = BYTE_ORDER_CASES[case]
    rewrite(bundle, table, column, change(stored(bundle, table, column)[:]).astype(dtype))
    assert json.loads((column_dir(bundle, table, column) / "meta" / "storage").read_text())["dtype"] == dtype
    clear_all_cached_functions()
    with pytest.raises(ValueError) as caught:
        FeedHub(str(bundle))
    for name in (table, f"column {column}", f"'{dtype}'", "byte order"):
        assert name in str(caught.value)


# ---------------------------------------------- 2. numbers of the metadata

def float_shape_and_a_claim(root):
    edit_json(root / "stocks.bcolz" / "close" / "meta" / "sizes", shape=[2991.0])
    data = bytearray(chunk_path(root, "stocks.bcolz", "close", 46).read_bytes())
    struct.pack_into("<2I", data, 16 + 12, 0x7ffffff0, 0x40000000)
    chunk_path(root, "stocks.bcolz", "close", 46).write_bytes(bytes(data))


def meta(table, column, name, **values):
    def change(root):
        edit_json(column_dir(root, table, column) / "meta" / name, **values)
    return change


def both(*changes):
    def change(root):
        for one in changes:
            one(root)
    return change


def table_file(table, name, value):
    def change(root):
        (root / table / name).write_text(json.dumps(value))
    return change


def raw_file(table, name, data):
    def change(root):
        (root / table / name).write_bytes(data)
    return change


def storage(table, column, drop=(), **values):
    """meta/storage with the entries `drop` removed and `values` set; a
    name "cparams__x" is the entry x of the compression parameters."""
    def change(root):
        path = column_dir(root, table, column) / "meta" / "storage"
        doc = json.loads(path.read_text())
        for name in drop:
            top, _, inner = name.partition("__")
            del (doc[top] if inner else doc)[inner or top]
        for name, value in values.items():
            top, _, inner = name.partition("__")
            (doc[top] if inner else doc)[inner or top] = value
        path.write_text(json.dumps(doc))
    return change


CLOSE_STORAGE = "stocks.bcolz/close/meta/storage"


# (the damage, the file the error names)
META_CASES = {
    "a float shape, and a last chunk claiming 2 GiB": (float_shape_and_a_claim, "stocks.bcolz/close/meta/sizes"),
    "a float shape": (meta("stocks.bcolz", "close", "sizes", shape=[2991.0]), "stocks.bcolz/close/meta/sizes"),
    "a float shape of a one-column table": (meta("trading_dates.bcolz", None, "sizes", shape=[1e3]),
                                            "trading_dates.bcolz/meta/sizes"),
    "a shape of two dimensions": (meta("stocks.bcolz", "close", "sizes", shape=[2991, 1]),
                                  "stocks.bcolz/close/meta/sizes"),
    "a shape given as a text": (meta("stocks.bcolz", "close", "sizes", shape="2991"),
                                "stocks.bcolz/close/meta/sizes"),
    "a negative nbytes": (meta("stocks.bcolz", "close", "sizes", nbytes=-1), "stocks.bcolz/close/meta/sizes"),
    "a float cbytes": (meta("stocks.bcolz", "close", "sizes", cbytes=1.5), "stocks.bcolz/close/meta/sizes"),
    "a float chunk length": (meta("stocks.bcolz", "close", "storage", chunklen=64.0),
                             "stocks.bcolz/close/meta/storage"),
    "a chunk length of 0": (meta("stocks.bcolz", "close", "storage", chunklen=0), "stocks.bcolz/close/meta/storage"),
    "a chunk length of true": (meta("stocks.bcolz", "close", "storage", chunklen=True),
                               "stocks.bcolz/close/meta/storage"),
    "a chunk larger than a frame holds": (both(meta("yield_curve.bcolz", "M3", "sizes", shape=[2 ** 30]),
                                               meta("yield_curve.bcolz", "M3", "storage", chunklen=2 ** 30)),
                                          "yield_curve.bcolz/M3/meta/storage"),
    "attributes that are a list": (table_file("stocks.bcolz", "__attrs__", []), "stocks.bcolz/__attrs__"),
    "attributes that are no JSON": (raw_file("stocks.bcolz", "__attrs__", b'{"line_map": {'),
                                    "stocks.bcolz/__attrs__"),
    "attributes that are no ASCII": (raw_file("stocks.bcolz", "__attrs__", '{"l\u00efne_map": {}}'.encode()),
                                     "stocks.bcolz/__attrs__"),
    "attributes of a one-column table that are a text": (table_file("suspended_days.bcolz", "__attrs__", "x"),
                                                         "suspended_days.bcolz/__attrs__"),
    "attributes of a one-column table that are no JSON": (raw_file("trading_dates.bcolz", "__attrs__", b"{"),
                                                          "trading_dates.bcolz/__attrs__"),
    "a column's attributes that are no JSON": (raw_file("stocks.bcolz/close", "__attrs__", b"{"),
                                               "stocks.bcolz/close/__attrs__"),
    # what bcolz reads of meta/storage besides the dtype and the chunk length
    "no compression parameters": (storage("stocks.bcolz", "close", drop=["cparams"]), CLOSE_STORAGE),
    "compression parameters of null": (storage("stocks.bcolz", "close", cparams=None), CLOSE_STORAGE),
    "compression parameters in a list": (storage("stocks.bcolz", "close", cparams=[5, 1]), CLOSE_STORAGE),
    "no compression level": (storage("stocks.bcolz", "close", drop=["cparams__clevel"]), CLOSE_STORAGE),
    "a compression level given as a text": (storage("stocks.bcolz", "close", cparams__clevel="5"), CLOSE_STORAGE),
    "a negative compression level": (storage("stocks.bcolz", "close", cparams__clevel=-1), CLOSE_STORAGE),
    "no shuffle": (storage("stocks.bcolz", "close", drop=["cparams__shuffle"]), CLOSE_STORAGE),
    "a shuffle of 7": (storage("stocks.bcolz", "close", cparams__shuffle=7), CLOSE_STORAGE),
    "a codec this bcolz lacks": (storage("stocks.bcolz", "close", cparams__cname="snappy"), CLOSE_STORAGE),
    "a codec given as a number": (storage("stocks.bcolz", "close", cparams__cname=1), CLOSE_STORAGE),
    "a negative quantization": (storage("stocks.bcolz", "close", cparams__quantize=-2), CLOSE_STORAGE),
    "no expected length": (storage("stocks.bcolz", "close", drop=["expectedlen"]), CLOSE_STORAGE),
    "an expected length of null": (storage("stocks.bcolz", "close", expectedlen=None), CLOSE_STORAGE),
    "a float expected length": (storage("stocks.bcolz", "close", expectedlen=2991.0), CLOSE_STORAGE),
    "an expected length past 64 bits": (storage("stocks.bcolz", "close", expectedlen=2 ** 64), CLOSE_STORAGE),
    "no default value": (storage("stocks.bcolz", "close", drop=["dflt"]), CLOSE_STORAGE),
    "no compression parameters of a one-column table": (storage("trading_dates.bcolz", None, drop=["cparams"]),
                                                        "trading_dates.bcolz/meta/storage"),
    "a column outside its table": (table_file("stocks.bcolz", "__rootdirs__",
                                              {"names": ["date", "../funds.bcolz/close"]}),
                                   "stocks.bcolz/__rootdirs__"),
    "no columns": (table_file("stocks.bcolz", "__rootdirs__", {"names": []}), "stocks.bcolz/__rootdirs__"),
}


@pytest.mark.parametrize("case", META_CASES)
def test_metadata_numbers_are_read_as_the_format_allows(child, bundle, case):
    damage, named = META_CASES[case]
    damage(bundle)
    kind, text, _ = child.in_a_child(bundle, closes("603999.XSHG"))
    assert kind == "ValueError", text
    assert str(bundle / named) in text, text


def test_compression_parameters_bcolz_takes_still_load(bundle):
    # what bcolz fills in or never uses when it reads a table
    want = expected_closes(bundle, "603999.XSHG")
    storage("stocks.bcolz", "close", drop=["cparams__cname", "cparams__quantize"], cparams__clevel=None,
            cparams__shuffle=True, expectedlen=-1, dflt=[0])(bundle)
    storage("trading_dates.bcolz", None, cparams__clevel=None, cparams__cname=None, expectedlen=0)(bundle)
    assert expected_closes(bundle, "603999.XSHG") == want and len(want) == 264


# -------------------------------------------- 4. files that are no files

def fifo(path):
    path.unlink()
    os.mkfifo(path)


def dev_zero(path):
    path.unlink()
    os.symlink("/dev/zero", path)


def directory(path):
    path.unlink()
    path.mkdir()


def missing(path):
    path.unlink()


# (the file, the damage, the query, what the error says of it)
NOT_A_FILE_CASES = {
    "the last close chunk, /dev/zero": ("stocks.bcolz/close/data/__46.blp", dev_zero, closes("603999.XSHG"),
                                        "a character device, not a regular file"),
    # every chunk file is looked at when the bundle loads
    "a close chunk, /dev/zero": ("stocks.bcolz/close/data/__3.blp", dev_zero, BUILD,
                                 "a character device, not a regular file"),
    "a close chunk, a FIFO": ("stocks.bcolz/close/data/__3.blp", fifo, BUILD, "a FIFO, not a regular file"),
    "a close chunk, a directory": ("stocks.bcolz/close/data/__3.blp", directory, BUILD,
                                   "a directory, not a regular file"),
    "a close chunk, missing": ("stocks.bcolz/close/data/__3.blp", missing, BUILD, "is missing"),
    "the sizes, a FIFO": ("stocks.bcolz/close/meta/sizes", fifo, BUILD, "a FIFO, not a regular file"),
    "the sizes, /dev/zero": ("stocks.bcolz/close/meta/sizes", dev_zero, BUILD,
                             "a character device, not a regular file"),
    "the storage of a one-column table, /dev/zero": ("trading_dates.bcolz/meta/storage", dev_zero, BUILD,
                                                     "a character device, not a regular file"),
    "the attributes, /dev/zero": ("stocks.bcolz/__attrs__", dev_zero, BUILD,
                                  "a character device, not a regular file"),
    "a column's attributes, a FIFO": ("stocks.bcolz/close/__attrs__", fifo, BUILD, "a FIFO, not a regular file"),
    "the column list, a FIFO": ("stocks.bcolz/__rootdirs__", fifo, BUILD, "a FIFO, not a regular file"),
    "the instruments, a FIFO": ("instruments.pk", fifo, BUILD, "a FIFO, not a regular file"),
    "the instruments, /dev/zero": ("instruments.pk", dev_zero, BUILD, "a character device, not a regular file"),
}


@pytest.mark.parametrize("case", NOT_A_FILE_CASES)
def test_a_file_that_is_no_regular_file_is_an_error_naming_it_at_once(child, bundle, case):
    name, damage, query, said = NOT_A_FILE_CASES[case]
    damage(bundle / name)
    kind, text, _ = child.in_a_child(bundle, query, timeout=20)
    assert kind == "ValueError", text
    assert str(bundle / name) in text and said in text, text


def test_a_data_folder_that_is_no_folder(child, bundle):
    data = column_dir(bundle, "stocks.bcolz", "close") / "data"
    shutil.rmtree(data)
    data.write_bytes(b"")
    kind, text, _ = child.in_a_child(bundle, BUILD)
    assert kind == "ValueError", text
    assert f"{data} is a regular file, not a folder" in text and "column close" in text, text


@pytest.mark.parametrize("k", [3, 46], ids=["a chunk", "the last chunk"])
def test_a_chunk_file_linked_to_itself_is_named(bundle, k):
    # its folder is searched, the link found: the file cannot be followed
    path = chunk_path(bundle, "stocks.bcolz", "close", k)
    path.unlink()
    os.symlink(path.name, path)
    clear_all_cached_functions()
    with pytest.raises(OSError) as caught:
        FeedHub(str(bundle))
    text = "\n".join([str(caught.value)] + getattr(caught.value, "__notes__", []))
    assert caught.value.errno == errno.ELOOP and caught.value.filename == str(path), text
    assert f"column close: the chunk file {path}" in text and "cannot be searched" not in text, text


def test_a_data_folder_that_cannot_be_searched_says_so(child, bundle_path):
    # root reads any folder: the child then runs as nobody, over a copy all
    # may read
    user = pwd.getpwnam("nobody").pw_uid if os.geteuid() == 0 else -1
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        root = os.path.join(top, "bundle")
        shutil.copytree(bundle_path, root)
        os.chmod(root, 0o755)
        data = os.path.join(root, "stocks.bcolz", "close", "data")
        os.chmod(data, 0)
        kind, text, _ = child.in_a_child(root, BUILD, user=user)
        os.chmod(data, 0o755)
    finally:
        shutil.rmtree(top)
    assert kind == "PermissionError", text
    assert f"the folder {data} cannot be searched" in text and "column close" in text, text


# (the file, its new size, the limit the error gives: a number, or the rows
# of the table whose attributes it is)
TOO_LARGE_CASES = {
    "sizes padded to 1 MiB and a byte": ("stocks.bcolz/close/meta/sizes", (1 << 20) + 1, 1 << 20),
    "a column's attributes of 1 MiB and a byte": ("stocks.bcolz/close/__attrs__", (1 << 20) + 1, 1 << 20),
    "a table's attributes of 65 MiB": ("stocks.bcolz/__attrs__", 65 << 20, "2991 rows"),
    # what the row map of a few thousand rows may take is far less
    "a table's attributes of 4 MiB": ("stocks.bcolz/__attrs__", 4 << 20, "2991 rows"),
    "a one-column table's attributes of 4 MiB": ("st_stock_days.bcolz/__attrs__", 4 << 20, "168 rows"),
    "instruments of 257 MiB": ("instruments.pk", 257 << 20, 256 << 20),
}


@pytest.mark.parametrize("case", TOO_LARGE_CASES)
def test_a_file_larger_than_its_kind_may_be_is_refused_unread(bundle, case):
    name, size, limit = TOO_LARGE_CASES[case]
    path = bundle / name
    if name.endswith(("sizes", "__attrs__")):
        path.write_bytes(path.read_bytes().rstrip().ljust(size, b" "))    # still a JSON document
    else:
        os.truncate(path, size)                                            # sparse: nothing written
    clear_all_cached_functions()
    with pytest.raises(ValueError) as caught:
        FeedHub(str(bundle))
    if isinstance(limit, int):
        assert f"{path} holds {size} bytes, more than the {limit}" in str(caught.value)
    else:
        assert f"{path} holds {size} bytes, more than the " in str(caught.value)
        assert f"the attributes of a table of {limit} may take" in str(caught.value)


@pytest.mark.parametrize("name", ["stocks.bcolz/close/__attrs__", "stocks.bcolz/__attrs__"])
def test_attributes_that_would_take_memory_without_bound_are_refused_unparsed(child, bundle, name):
    # 8 MiB of empty lists, valid JSON that parses into some 200 MiB (each
    # copy), more than the case may add to the address space it starts with
    path = bundle / name
    kept = path.read_text().strip()
    lists = ", ".join(["[]"] * ((8 << 20) // 4))
    path.write_text(kept[:-1] + (", " if kept != "{}" else "") + f'"lists": [{lists}]}}')
    kind, text, _ = child.in_a_child(bundle, BUILD, memory=GiB // 8, timeout=20)
    assert kind == "ValueError", text
    assert f"{path} holds {path.stat().st_size} bytes, more than the " in text, text


def test_attributes_a_row_map_may_need_still_load(bundle):
    # a table's attributes padded to 1 MiB: a row map of many instruments
    # without rows (or other attributes) still fits
    want = expected_closes(bundle, "603999.XSHG")
    for table in ("stocks.bcolz", "st_stock_days.bcolz"):
        path = bundle / table / "__attrs__"
        path.write_bytes(path.read_bytes().rstrip().ljust(1 << 20, b" "))
    assert expected_closes(bundle, "603999.XSHG") == want


def test_each_table_s_attributes_are_parsed_once(bundle_path):
    # every JSON text parsed while the data source loads, caught by a
    # profile of json.loads (whoever calls it): a table's attributes, its
    # row map among them, once each
    import sys

    texts = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is json.loads.__code__:
            texts.append(frame.f_locals["s"])

    clear_all_cached_functions()
    sys.setprofile(profile)
    try:
        FeedHub(bundle_path)
    finally:
        sys.setprofile(None)
        clear_all_cached_functions()
    stored = [(pathlib.Path(bundle_path) / name / "__attrs__").read_text() for name in os.listdir(bundle_path)
              if name.endswith(".bcolz")]
    maps = [text for text in stored if "line_map" in text]
    assert len(maps) >= 10
    assert collections.Counter(text for text in texts if "line_map" in text) == collections.Counter(maps)


# ------------------------------------------------------------- 5. memory

def test_a_chunk_padded_to_2_gib_costs_only_its_frame(child, bundle, tmp_path):
    # the last close chunk, padded with a hole to 2 GiB, kept outside the
    # bundle and linked to
    want = expected_closes(bundle, "603999.XSHG")
    path = chunk_path(bundle, "stocks.bcolz", "close", 46)
    padded = tmp_path / "padded.blp"
    shutil.move(path, padded)
    os.truncate(padded, 2 * GiB)
    os.symlink(padded, path)
    kind, text, answer = child.in_a_child(bundle, closes("603999.XSHG"), memory=GiB, timeout=10)
    assert kind is None, text
    assert answer == want and len(want) == 264


def test_a_chunk_length_far_beyond_the_column_is_refused_before_bcolz_sets_its_chunk_aside(child, bundle):
    # the close column (12 KB) held in one zstd chunk, its chunk length then
    # given as 2**28 rows (1 GiB set aside by bcolz on opening, more than the
    # case may add to the address space it starts with)
    values = stored(bundle, "stocks.bcolz", "close")[:]
    rewrite(bundle, "stocks.bcolz", "close", values, chunklen=len(values) + 1,
            cparams=bcolz.cparams(cname="zstd"))
    storage = column_dir(bundle, "stocks.bcolz", "close") / "meta" / "storage"
    edit_json(storage, chunklen=2 ** 28)
    kind, text, _ = child.in_a_child(bundle, BUILD, memory=GiB // 2)
    assert kind == "ValueError", text
    assert "column close" in text and str(storage) in text and "chunk length 268435456" in text, text


def claim_rows(root, column, rows, chunklen):
    """`column` of stocks.bcolz (uint32) given `rows` rows in chunks of
    `chunklen`: its full chunks empty files, the rows past them one frame
    stored uncompressed in a hole of the file (a few bytes on disk)."""
    where = column_dir(root, "stocks.bcolz", column)
    pack = chunk_path(root, "stocks.bcolz", column, 0).read_bytes()[:16]   # the bloscpack header
    for old in (where / "data").iterdir():
        old.unlink()
    full, left = divmod(rows, chunklen)
    for k in range(full):
        chunk_path(root, "stocks.bcolz", column, k).touch()
    nbytes = left * 4
    last = chunk_path(root, "stocks.bcolz", column, full)
    # version 2, codec version 1, stored uncompressed (flag 2), 4-byte elements
    last.write_bytes(pack + struct.pack("<BBBBIII", 2, 1, 2, 4, nbytes, nbytes, nbytes + 16))
    os.truncate(last, 32 + nbytes)
    edit_json(where / "meta" / "sizes", shape=[rows], nbytes=rows * 4)
    edit_json(where / "meta" / "storage", chunklen=chunklen)


# (column given the rows, what the refusal says)
CLAIMED_ROWS = {
    "a column past the first": ("close", ["column close holds 268435455 rows", "the table 2991",
                                          "(its first column, 'date')"]),
    "the first column": ("date", ["column open holds 2991 rows", "the table 268435455",
                                  "(its first column, 'date')"]),
}


@pytest.mark.parametrize("case", CLAIMED_ROWS)
def test_a_column_claiming_more_rows_than_its_table_is_refused_before_its_chunks_are_read(bundle, child, case):
    # 2**28 - 1 rows in chunks of 2**27: the last chunk claims 512 MiB, which
    # reading, checking and bcolz's opening would each set aside (a case
    # may add a quarter of that to the zygote's address space)
    column, says = CLAIMED_ROWS[case]
    claim_rows(bundle, column, 2 ** 28 - 1, 2 ** 27)
    kind, text, _ = child.in_a_child(bundle, BUILD, memory=GiB // 4)
    assert kind == "ValueError", text
    for part in ["stocks.bcolz"] + says:
        assert part in text, text


# 2**25 rows: 128 MiB of uint32 dates, which reading the date column whole
# once set aside when the table opened
MANY_ROWS = 2 ** 25


def many_stock_rows(root, dates, line_map):
    """stocks.bcolz rebuilt as the rows of `dates` (zstd chunks), every
    price 0 (one column written, copied for the others)."""
    table = root / "stocks.bcolz"
    shutil.rmtree(table)
    stocks = bcolz.ctable(columns=[dates, np.zeros(len(dates), "u4")], names=["date", "open"],
                          rootdir=str(table), mode="w", cparams=bcolz.cparams(cname="zstd"))
    stocks.attrs["line_map"] = line_map
    stocks.flush()
    for name in ("high", "low", "close", "volume"):
        shutil.copytree(table / "open", table / name)
    (table / "__rootdirs__").write_text(
        json.dumps({"names": ["date", "open", "high", "low", "close", "volume"]}))


def runs_of_days(count, length):
    """`count` instruments' ascending days, `length` each: their dates and
    their line map."""
    start = datetime.date(1990, 1, 1)
    days = [start + datetime.timedelta(days=i) for i in range(length)]
    codes = np.array([d.year * 10000 + d.month * 100 + d.day for d in days], "u4")
    return np.tile(codes, count), {f"I{k:05d}": [k * length, (k + 1) * length] for k in range(count)}


def dates_of_no_row():
    return np.zeros(MANY_ROWS, "u4"), {"000001.XSHE": [0, 0]}


def first_row_of_no_day():
    return np.zeros(MANY_ROWS, "u4"), {"000001.XSHE": [0, MANY_ROWS]}


def last_row_a_day_twice():
    dates, line_map = runs_of_days(MANY_ROWS // 4096, 4096)
    dates[-1] = dates[-2]
    return dates, line_map


def a_day_twice_where_a_piece_begins():
    # row 2**18 begins the second piece read, in the middle of I00087's
    # rows: its order is checked against the last date of the first piece
    dates, line_map = runs_of_days(MANY_ROWS // 3000, 3000)
    dates[2 ** 18] = dates[2 ** 18 - 1]
    return dates, line_map


MEASURE_OPENING = """
import resource
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    FeedHub(B)
    refusal = None
except ValueError as e:
    refusal = str(e)
answer = [refusal, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024]
"""

# (the stored dates and line map, what the refusal says, or None)
MANY_ROWS_CASES = {
    "a line map owning no row": (dates_of_no_row, None),
    "the first row owned no day": (first_row_of_no_day, ["row 0 of '000001.XSHE' holds 0"]),
    "the last row owned a day twice": (last_row_a_day_twice,
                                       [f"row {MANY_ROWS - 1} holds 20010318 after 20010318", "'I08191'"]),
    "a day twice where a piece begins": (a_day_twice_where_a_piece_begins,
                                         ["row 262144 holds 19930217 after 19930217", "'I00087'"]),
}


@pytest.mark.parametrize("case", MANY_ROWS_CASES)
def test_the_dates_of_a_day_bar_table_are_checked_in_bounded_memory(child, bundle, case):
    # only the rows the line map owns are read, a piece at a time, up to
    # the first fault: the peak resident memory the opening adds stays far
    # below the column's 128 MiB
    make, says = MANY_ROWS_CASES[case]
    many_stock_rows(bundle, *make())
    kind, text, (refusal, added_mib) = child.in_a_child(bundle, MEASURE_OPENING, memory=0)
    assert kind is None, text
    if says is None:
        assert refusal is None
    else:
        for part in ["stocks.bcolz", "column date"] + says:
            assert part in refusal, refusal
    assert added_mib < 32, added_mib


def frame_header(nbytes, ctbytes, flags=0x21, typesize=4):
    """A Blosc frame's header: format version 2, codec version 1, LZ4
    (byte-shuffled) unless told, one block."""
    return struct.pack("<BBBBIII", 2, 1, flags, typesize, nbytes, nbytes, ctbytes)


def claim_rows_in_headers(root, full_chunks):
    """trading_dates.bcolz given 2 * chunklen + 1 rows in chunks of 2**29 - 5
    (2 GiB each), its last chunk a 42-byte file whose LZ4 frame claims a
    whole chunk in two bytes of stream, its full chunks the files of its
    first two chunks as they are ("small"), or sparse files as long as
    frames claiming a whole chunk can be ("sparse": headers alone)."""
    table = root / "trading_dates.bcolz"
    chunklen = 2 ** 29 - 5
    pack = chunk_path(root, "trading_dates.bcolz", None, 0).read_bytes()[:16]
    for old in (table / "data").iterdir():
        if old.name not in ("__0.blp", "__1.blp"):
            old.unlink()
    nbytes = chunklen * 4
    if full_chunks == "sparse":
        compressed = nbytes // 255 + 1024
        for k in (0, 1):
            path = chunk_path(root, "trading_dates.bcolz", None, k)
            path.write_bytes(pack + frame_header(nbytes, 16 + compressed) + struct.pack("<I", 20))
            os.truncate(path, 32 + compressed)
    # one block, not split: its start, its stream's size, two bytes
    last = pack + frame_header(nbytes, 26, flags=0x31) + struct.pack("<II", 20, 2) + b"\x00\x00"
    assert len(last) == 42
    chunk_path(root, "trading_dates.bcolz", None, 2).write_bytes(last)
    edit_json(table / "meta" / "sizes", shape=[2 * chunklen + 1], nbytes=(2 * chunklen + 1) * 4)
    edit_json(table / "meta" / "storage", chunklen=chunklen)


# (the full chunks, the chunk file refused, what is said of it)
HEADER_CLAIMS = {
    "full chunks of a few rows": ("small", 0, "the frame decompresses to 128 bytes, but a chunk of the column "
                                             "holds 2147483628"),
    "a last chunk of 42 bytes": ("sparse", 2, "the frame's 10 bytes past its header cannot hold the 2147483628"),
}


@pytest.mark.parametrize("case", HEADER_CLAIMS)
def test_rows_a_header_only_claims_are_refused_with_nothing_set_aside_for_them(child, bundle, case):
    # once made opening zero-fill 2 GiB for the last chunk before refusing it
    full_chunks, k, says = HEADER_CLAIMS[case]
    claim_rows_in_headers(bundle, full_chunks)
    kind, text, _ = child.in_a_child(bundle, BUILD, memory=GiB // 4, timeout=10)
    assert kind == "ValueError", text
    path = chunk_path(bundle, "trading_dates.bcolz", None, k)
    assert f"the chunk file {path} is damaged: {says}" in text, text


def cut_to(n):
    def cut(path):
        path.write_bytes(path.read_bytes()[:n])
    return cut


def header_field(offset, fmt, value):
    def change(path):
        data = bytearray(path.read_bytes())
        struct.pack_into(fmt, data, 16 + offset, value)
        path.write_bytes(bytes(data))
    return change


# (the damage of a full chunk file of the close column, what is said of it)
FULL_CHUNK_CASES = {
    "cut short": (cut_to(100), "the frame gives its size as"),
    "cut within its headers": (cut_to(20), "shorter than its 16-byte header"),
    "empty": (cut_to(0), "shorter than its 16-byte header"),
    "claiming fewer bytes than a chunk": (header_field(4, "<I", 4 * 63), "decompresses to 252 bytes"),
    "of another element size": (header_field(3, "B", 8), "elements of 8 bytes"),
    "claiming 2 GiB": (header_field(12, "<I", 0x7ffffff0), "the frame gives its size as 2147483632"),
}


@pytest.mark.parametrize("case", FULL_CHUNK_CASES)
def test_every_chunk_file_s_header_is_checked_when_the_bundle_loads(bundle, case):
    # a few bytes of each file, not the first read of one of its rows
    damage, says = FULL_CHUNK_CASES[case]
    path = chunk_path(bundle, "stocks.bcolz", "close", 3)
    damage(path)
    clear_all_cached_functions()
    with pytest.raises(ValueError) as caught:
        FeedHub(str(bundle))
    assert f"column close: the chunk file {path} is damaged: " in str(caught.value)
    assert says in str(caught.value)


def test_frames_are_kept_for_the_open_column_they_were_read_for(bundle):
    # a bundle rewritten at the same path, then opened again, is read from
    # its new chunk files
    first = expected_closes(bundle, "000001.XSHE")
    values = stored(bundle, "stocks.bcolz", "close")[:]
    rewrite(bundle, "stocks.bcolz", "close", values + 100)
    again = expected_closes(bundle, "000001.XSHE")
    assert len(first) == 300 and np.allclose(np.subtract(again, first), 0.01)


# ------------------------------------------------------ 9. error messages

def stream_that_does_not_decode(path):
    # the first compressed stream of the frame's first block overwritten
    data = bytearray(path.read_bytes())
    frame = 16
    nbytes, blocksize = struct.unpack_from("<2I", data, frame + 4)
    streams = 1 if data[frame + 2] & 0x10 else data[frame + 3]
    at = frame + struct.unpack_from("<I", data, frame + 16)[0]
    for _ in range(streams):
        csize = struct.unpack_from("<I", data, at)[0]
        if csize < min(blocksize, nbytes) // streams:
            data[at + 4:at + 4 + csize] = b"\xff" * csize
            path.write_bytes(bytes(data))
            return
        at += 4 + csize
    raise AssertionError(f"{path}: no compressed stream in its first block")


@pytest.mark.parametrize("cname", ["zlib", "zstd"])
@pytest.mark.parametrize("k,query", [(3, closes("000001.XSHE")), (46, BUILD)], ids=["a chunk", "the last chunk"])
def test_a_damaged_chunk_of_a_codec_bcolz_decodes_is_the_same_error(child, bundle, cname, k, query):
    values = stored(bundle, "stocks.bcolz", "close")[:]
    rewrite(bundle, "stocks.bcolz", "close", values, cparams=bcolz.cparams(cname=cname))
    path = chunk_path(bundle, "stocks.bcolz", "close", k)
    stream_that_does_not_decode(path)
    kind, text, _ = child.in_a_child(bundle, query)
    assert kind == "ValueError", text
    assert f"column close: the chunk file {path} is damaged" in text, text


def test_a_header_claiming_3_8_gb_under_a_4_gib_limit_names_the_chunk(child, bundle):
    path = chunk_path(bundle, "stocks.bcolz", "close", 3)
    data = bytearray(path.read_bytes())
    struct.pack_into("<I", data, 16 + 12, 3_800_000_000)
    path.write_bytes(bytes(data))
    kind, text, _ = child.in_a_child(bundle, closes("000001.XSHE"), memory=4 * GiB)
    assert kind == "ValueError", text
    assert f"the chunk file {path} is damaged" in text, text


def test_a_bundle_folder_named_in_no_utf_8_is_still_named(bundle_path, tmp_path):
    root = tmp_path / os.fsdecode(b"bundle\xff")
    shutil.copytree(bundle_path, root)
    path = chunk_path(root, "stocks.bcolz", "close", 3)
    data = bytearray(path.read_bytes())
    struct.pack_into("<I", data, 16 + 12, 0x7ffffff0)
    path.write_bytes(bytes(data))
    clear_all_cached_functions()
    try:
        with pytest.raises(ValueError) as caught:
            exec(textwrap.dedent(closes("000001.XSHE")), {"B": str(root), "FeedHub": FeedHub,
                                                          "datetime": datetime})
    finally:
        clear_all_cached_functions()
    shown = str(path).encode("utf-8", "backslashreplace").decode()
    assert f"{shown[:shown.index('stocks.bcolz')]}stocks.bcolz, column close: the chunk file {shown} is damaged" \
        in str(caught.value)


# ------------------------------------------------ 10. frames of old writers

# the dtype of a column of elements of each size
PLAIN_OF_SIZE = {1: "uint8", 2: "uint16", 4: "uint32", 8: "float64", 16: "complex128", 32: "complex256"}


@pytest.fixture(scope="module")
def old_frames():
    return old_writer_frames()


def table_of_frames(path, frames):
    """A table of one column, `v`, whose two chunk files hold `frames` (a
    full chunk's, then the last chunk's), one instrument owning its rows."""
    (chunk, _), (last, _) = frames
    size = chunk[3]
    chunklen, left = (struct.unpack_from("<I", frame, 4)[0] // size for frame in (chunk, last))
    write_table(path, {"v": np.zeros(chunklen + left, f"V{size}")}, {"X": [0, chunklen + left]}, chunklen=chunklen)
    edit_json(path / "v" / "meta" / "storage", dtype=PLAIN_OF_SIZE[size], dflt=0)
    for k, frame in enumerate((chunk, last)):
        file = path / "v" / "data" / f"__{k}.blp"
        file.write_bytes(file.read_bytes()[:16] + frame)
    return path


@pytest.mark.parametrize("case", [*OLD_WRITER_CASES, READ_AS_FOUR])
def test_frames_of_old_writers_are_read_as_bcolz_reads_them(tmp_path, old_frames, case):
    # blocks of one stream under a clear flag 0x10 (tests/data/blosc_frames.py):
    # the rows as bcolz reads them from the same files, or, where bcolz finds
    # a frame does not decode, the error naming its file
    frames = old_frames[case]
    path = table_of_frames(tmp_path / "old.bcolz", frames)
    refused = [k for k, (_, read) in enumerate(frames) if read is None]
    if refused:
        with pytest.raises(ValueError) as caught:
            RatioVault(str(path))
        assert f"column v: the chunk file {path / 'v' / 'data' / f'__{refused[0]}.blp'} is damaged: " \
            in str(caught.value)
        return
    want = bcolz.open(str(path), "r").cols["v"][:]
    assert want.tobytes() == b"".join(read for _, read in frames)
    got = RatioVault(str(path)).get_factors("X")["v"]
    assert got.dtype == want.dtype and got.tobytes() == want.tobytes()


# ------------------------------- 11. frames c-blosc refuses or leaves unread

def lz4_sequence(literals, distance=0, length=0):
    """An LZ4 sequence: its token, its literals and, when `length` is not 0,
    a match of `length` bytes (4 or more) at `distance`."""
    def rest(n):
        return b"\xff" * (n // 255) + bytes([n % 255])
    match = length - 4 if length else 0
    out = bytes([min(len(literals), 15) << 4 | min(match, 15)])
    out += (rest(len(literals) - 15) if len(literals) >= 15 else b"") + literals
    if length:
        out += struct.pack("<H", distance) + (rest(match - 15) if match >= 15 else b"")
    return out


def lz4_frame(nbytes, stream):
    """A frame of `nbytes` 1-byte elements in one block of one LZ4 stream."""
    return (struct.pack("<BBBBIII", 2, 1, 0x21, 1, nbytes, nbytes, 16 + 8 + len(stream)) +
            struct.pack("<II", 20, len(stream)) + stream)


def match_ending_3_before_the_end(nbytes):
    # 16 literals, a match of them to 3 bytes before the end, 3 literals:
    # LZ4 keeps a block's last 5 bytes literals
    return lz4_frame(nbytes, lz4_sequence(bytes(range(16)), 16, nbytes - 19) + lz4_sequence(b"xyz"))


def match_starting_11_before_the_end(nbytes):
    # a match starts 12 bytes or more before a block's end
    return lz4_frame(nbytes, lz4_sequence(bytes(range(16)), 16, nbytes - 28) + lz4_sequence(b"a", 1, 4) +
                     lz4_sequence(b"bcdefgh"))


def split_block_of_257(nbytes):
    # blocks of 257 bytes of 2-byte elements, byte-shuffled and split in two
    # streams of 128 bytes each, stored as they are: c-blosc never writes
    # byte 256 of a block
    blocks = nbytes // 257
    assert blocks * 257 == nbytes
    starts = [16 + 4 * blocks + k * 2 * 132 for k in range(blocks)]
    data = b"".join(struct.pack("<I", 128) + bytes((7 * k + s + i) % 256 for i in range(128))
                    for k in range(blocks) for s in range(2))
    return (struct.pack("<BBBBIII", 2, 1, 0x21, 2, nbytes, 257, 16 + 4 * blocks + len(data)) +
            struct.pack(f"<{blocks}I", *starts) + data)


def stored_with_a_byte_to_spare(nbytes):
    data = bytes(i % 256 for i in range(nbytes))
    return struct.pack("<BBBBIII", 2, 1, 0x02, 2, nbytes, nbytes, nbytes + 17) + data + b"\x00"


# (the frame of a chunk of so many bytes, its element size, whether bcolz
# refuses it: else it answers, with bytes it never wrote)
REFUSED_FRAMES = {
    "a match ending 3 bytes before the block's end": (match_ending_3_before_the_end, 1, True),
    "a match starting 11 bytes before the block's end": (match_starting_11_before_the_end, 1, True),
    "a split block that is not whole elements": (split_block_of_257, 2, False),
    "a stored frame with a byte to spare": (stored_with_a_byte_to_spare, 2, True),
}
# what bcolz says of such a chunk, by the chunk it is
BCOLZ_REFUSES = {"chunk": "fatal error during Blosc decompression: -1",
                 "last": "error decompressing the last chunk (error code: -1)"}


def sound_frame(nbytes, size):
    """The frame bcolz makes of a chunk of `nbytes` bytes of `size`-byte
    elements."""
    values = (np.arange(nbytes // size) % 251).astype(PLAIN_OF_SIZE[size])
    return bcolz_chunk(values, values.dtype, bcolz.cparams(), False).getdata()


@pytest.mark.parametrize("which", ["chunk", "last"])
@pytest.mark.parametrize("case", REFUSED_FRAMES)
def test_frames_c_blosc_refuses_are_damaged_chunks(tmp_path, case, which):
    # a full chunk of 1,028 bytes and a last one of 514, the damaged one
    # made as the case says: bcolz refuses it (the last chunk as it opens the
    # column) or answers bytes it never wrote; the store names the file
    make, size, refused = REFUSED_FRAMES[case]
    frames = [(make(n), None) if which == kind else (sound_frame(n, size), None)
              for kind, n in (("chunk", 1028), ("last", 514))]
    path = table_of_frames(tmp_path / "refused.bcolz", frames)
    damaged = path / "v" / "data" / f"__{0 if which == 'chunk' else 1}.blp"
    if refused:
        with pytest.raises(RuntimeError) as caught:
            bcolz.open(str(path), "r").cols["v"][:]
        assert BCOLZ_REFUSES[which] in str(caught.value)
    else:
        assert len(bcolz.open(str(path), "r").cols["v"][:]) == 1542 // size
    clear_all_cached_functions()
    with pytest.raises(ValueError) as caught:
        RatioVault(str(path))
    assert f"column v: the chunk file {damaged} is damaged: " in str(caught.value), caught.value
