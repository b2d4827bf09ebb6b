"""Calls of the compiled modules that raise: bad arguments, damaged bundle
tables, refused pickles and states, strategies that fail to load. Each
`error_*` function makes its call and asserts the error; test_leaks.py runs
each in a loop, since a reference an error path forgets to release is lost
on every call."""
import atexit
import datetime
import os
import pathlib
import pickle
import pickletools
import shutil
import struct
import sys
import tempfile

import numpy as np

from korvat.core.algo_state import AlgoState
from korvat.data.adjust import adjust_bars
from korvat.data.candle_vault import CandleVault
from korvat.data.contract_vault import ContractVault, UnsafePickleError
from korvat.data.converter import StockBarConverter
from korvat.data.payout_vault import PayoutVault
from korvat.data.rate_vault import RateVault
from korvat.data.tenor_tools import get_tenor_for
from korvat.model.tick import Tick
from korvat.utils.algo_intake_aid import compile_strategy
from korvat.utils.exception import CustomException
from korvat.utils.transformer import ast_parse
from korvat.utils.wire_codec import convert_json_to_dict

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "data"))
from bcolz_tables import write_table  # noqa: E402
from pickle_writers import Built, Calls  # noqa: E402

ROOT = tempfile.mkdtemp(prefix="kv_errors_")
atexit.register(shutil.rmtree, ROOT, True)
N = 12


def raises(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call!r} did not raise {error.__name__}")


def bars_table(name, line_map=None):
    days = 20240101 + np.arange(N, dtype=np.uint32)
    return write_table(os.path.join(ROOT, name + ".bcolz"), {
        "date": days, "open": np.arange(N, dtype=np.uint32) + 1000,
        "close": np.arange(N, dtype=np.int64) + 1000,
    }, line_map={"A": [0, N]} if line_map is None else line_map)


BARS = CandleVault(bars_table("bars"), StockBarConverter)


def claim_2_gib(path):
    """The second close chunk of the table at `path` made to claim 2 GiB past
    its file."""
    chunk = pathlib.Path(path, "close", "data", "__1.blp")
    data = bytearray(chunk.read_bytes())
    struct.pack_into("<I", data, 16 + 12, 0x7ffffff0)
    chunk.write_bytes(bytes(data))
    return path


def damaged_bars():
    """A day-bar store whose second close chunk, damaged once the store was
    built (the header of every chunk file is read when a table is opened),
    claims 2 GiB past its file."""
    path = bars_table("damaged")
    store = CandleVault(path, StockBarConverter)
    claim_2_gib(path)
    return store


DAMAGED = damaged_bars()
DAMAGED_AT_OPEN = claim_2_gib(bars_table("damaged_at_open"))


def pickle_file(name, obj):
    path = os.path.join(ROOT, name)
    with open(path, "wb") as f:
        pickle.dump(obj, f)
    return path


REFUSED = pickle_file("refused.pk", [{"x": Calls(os.getcwd)}])
# numpy values of the instruments file: sound ones before a forged one
# (an integer type given a field of objects by its state), and a number of
# too few bytes that no record holds
_SCALAR = np.float64(0).__reduce__()[0]
_HIDDEN = Built(np.dtype, ("i8", False, True), (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0))
FORGED_NUMBER = pickle_file("forged_number.pk", [
    {"order_book_id": "A", "type": "CS", "sound": [np.float64(1), (np.int64(2),)]},
    {"order_book_id": "B", "type": "CS", "x": Calls(_SCALAR, _HIDDEN, b"A" * 8)}])
UNHELD_NUMBER = os.path.join(ROOT, "unheld_number.pk")
with open(UNHELD_NUMBER, "wb") as _f:
    # the number made, then dropped from the stack (POP) ahead of the records
    _f.write(pickletools.optimize(pickle.dumps(Calls(_SCALAR, np.dtype("f8"), b"A"), 2))[:-1] + b"0" +
             pickletools.optimize(pickle.dumps([{"order_book_id": "A", "type": "CS",
                                                 "sound": {np.int64(2): np.float64(1)}}], 2))[2:])
NOT_A_PICKLE = pickle_file("garbage.pk", b"")
with open(NOT_A_PICKLE, "wb") as _f:
    _f.write(b"\x80\x04garbage")


# ------------------------------------------------------------ bad arguments


def error_bars_asked_for_by_a_single_text():
    raises(TypeError, BARS.get_bars, "A", "close")


def error_bars_of_an_unknown_field():
    raises(KeyError, BARS.get_bars, "A", ["close", "nope"])


PAST_THE_END = bars_table("past", {"A": [0, 10 ** 6]})


def error_a_line_map_range_past_the_table():
    raises(ValueError, CandleVault, PAST_THE_END, StockBarConverter)


def error_adjustment_of_records_without_the_fields():
    bars = np.zeros(3, dtype=[("datetime", "<u8"), ("close", "<f8")])
    raises(ValueError, adjust_bars, bars, np.zeros(1, dtype=[("x", "<f8")]), ["close"], "pre",
           20240101000000)


def error_a_tick_of_no_record():
    raises(TypeError, getattr, Tick("000001.XSHE", 5), "last")


def error_a_tenor_of_dates_that_are_no_dates():
    raises(TypeError, get_tenor_for, "x", datetime.date(2020, 1, 1))


def error_json_that_does_not_parse():
    raises(ValueError, convert_json_to_dict, "{not json")


def error_source_that_does_not_parse():
    raises(SyntaxError, ast_parse, "def f(:\n")


def error_a_strategy_that_fails_to_load():
    raises(CustomException, compile_strategy, "def f():\n    1 / 0\nf()\n", "strategy.py", {})


def error_a_strategy_with_a_syntax_error():
    raises(CustomException, compile_strategy, "def f(:\n", "strategy.py", {})


# ------------------------------------------------------------ damaged tables and files


def error_bars_read_from_a_damaged_chunk():
    raises(ValueError, DAMAGED.get_bars, "A", ["close"])


def error_a_table_with_a_damaged_chunk():
    raises(ValueError, CandleVault, DAMAGED_AT_OPEN, StockBarConverter)


def error_a_table_that_is_missing():
    missing = os.path.join(ROOT, "missing.bcolz")
    raises(FileNotFoundError, CandleVault, missing, StockBarConverter)
    raises(FileNotFoundError, RateVault, missing)
    raises(FileNotFoundError, PayoutVault, missing)


def error_instruments_that_are_no_pickle():
    raises(pickle.UnpicklingError, ContractVault, NOT_A_PICKLE)


def error_instruments_naming_a_function():
    raises(UnsafePickleError, ContractVault, REFUSED)


def error_instruments_holding_a_forged_numpy_value():
    raises(UnsafePickleError, ContractVault, FORGED_NUMBER)


def error_instruments_whose_forged_numpy_value_no_record_holds():
    raises(UnsafePickleError, ContractVault, UNHELD_NUMBER)


def error_a_state_that_is_no_pickle():
    raises(pickle.UnpicklingError, AlgoState().set_state, b"garbage")


def error_a_state_of_the_wrong_shape():
    raises(TypeError, AlgoState().set_state, pickle.dumps([("a", pickle.dumps(1))]))
