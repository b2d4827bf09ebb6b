"""A pickle's opcodes read one by one (src/support/plain/pickle_ops.hpp), by a
small check program, against pickletools' reading of the same bytes:
pickles as pickle's two picklers and pickletools.optimize write them, at
every protocol, are read to their STOP opcode for opcode as pickletools
reads them, and found cut short wherever they are cut; every opcode is
named as pickletools names it and read with the argument pickletools gives
it (its bytes, its number), and no other byte is taken for one; forged
pickles (counts past the end, lines that never end, opcodes running past
their frame, negative counts, memo indices that are no number) are refused
with their own words; and thousands of single-byte changes are read under
the address and undefined-behaviour sanitizers (where the compiler has
them) as pickletools reads them, the Stream refusing only what pickletools
refuses or what it is stricter about (frames, memo indices)."""
import collections
import datetime
import decimal
import io
import pathlib
import pickle
import pickletools
import random
import re
import shutil
import struct
import subprocess
from typing import NamedTuple
from unittest import mock

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = [ROOT / "tests" / "support" / "pickle_ops_check.cpp", ROOT / "src" / "support" / "plain" / "pickle_ops.cpp"]
SANITIZERS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"]
FAULTS = {"none", "cut-short", "past-frame", "unknown-opcode", "bad-argument"}
MASK = (1 << 64) - 1
OPCODES = {op.name: op for op in pickletools.opcodes}
OPCODES_BY_BYTE = {ord(op.code): op for op in pickletools.opcodes}
# the bytes of a count, by pickletools' kind of counted argument
COUNTS = {pickletools.TAKEN_FROM_ARGUMENT1: 1, pickletools.TAKEN_FROM_ARGUMENT4: 4,
          pickletools.TAKEN_FROM_ARGUMENT4U: 4, pickletools.TAKEN_FROM_ARGUMENT8U: 8}


def compiler():
    for name in ("g++", "c++"):
        if shutil.which(name):
            return shutil.which(name)
    pytest.fail("no C++ compiler found: the opcode reader's checks cannot be built")


class Read(NamedTuple):
    fault: str
    offset: int     # where the opcode at fault (or the STOP) begins
    count: int      # the opcodes read, the STOP among them
    digest: int     # of the opcodes read: their offsets, codes and numbers (`Op::n`)
    what: str


@pytest.fixture(scope="module", params=["sanitized", "optimised"])
def read(request, tmp_path_factory):
    """read([pickle, ...]) -> [Read, ...], by the check program."""
    tmp = tmp_path_factory.mktemp("pickle_ops")
    flags = ["-O2"]
    if request.param == "sanitized":
        probe = tmp / "probe.cpp"
        probe.write_text("int main() { return 0; }\n")
        if subprocess.run([compiler(), *SANITIZERS, str(probe), "-o", str(tmp / "probe")],
                          capture_output=True).returncode != 0:
            pytest.skip("the compiler has no address/undefined-behaviour sanitizers")
        flags = ["-O1", "-g", *SANITIZERS]
    program = tmp / "pickle_ops_check"
    build = subprocess.run([compiler(), "-std=c++20", "-Wall", "-Wextra", "-Werror", *flags, f"-I{ROOT / 'src'}",
                            *map(str, SOURCES), "-o", str(program)], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr

    def run(pickles):
        cases = tmp / "cases.bin"
        cases.write_bytes(b"".join(struct.pack("<I", len(p)) + p for p in pickles))
        done = subprocess.run([str(program), str(cases)], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-5000:]
        lines = done.stdout.splitlines()
        assert len(lines) == len(pickles), done.stdout[-2000:]
        return [Read(fault, int(offset), int(count), int(digest), what)
                for fault, offset, count, digest, what in (line.split(" ", 4) for line in lines)]
    run.program = program
    return run


# pickletools' reading ------------------------------------------------------

# What pickletools says when it cannot read an opcode's bytes, and the
# Stream's fault at that opcode. Anything else it says is of a value it
# decodes and the Stream does not (a text that is no number, bytes that are
# no UTF-8, a string with no quotes).
REFUSALS = [
    (r"at position \d+, opcode .* unknown", "unknown-opcode"),
    (r"long4 byte count < 0: -\d+", "bad-argument"),
    (r"pickle exhausted before seeing STOP", "cut-short"),
    (r"not enough data in stream to read \w+", "cut-short"),
    (r"no newline found when trying to read \w+", "cut-short"),
    (r"expected \d+ bytes in a \w+, but only \d+ remain", "cut-short"),
    # BINSTRING's count is signed to pickletools, unsigned to the Stream (and
    # past any data either way); counts past 2**63
    (r"\w+ byte count (< 0|> sys\.maxsize): -?\d+", "cut-short"),
]
_traces = {}


def trace(data):
    """pickletools' reading of `data`: its opcodes [(name, arg, pos, end)] up
    to the STOP or the first it cannot read, and then None (it read the STOP)
    or (where that opcode begins, the Stream's fault there, None for a value
    pickletools cannot decode)."""
    if data not in _traces:
        f = io.BytesIO(data)
        ops = []
        refused = None
        try:
            for op, arg, pos in pickletools.genops(f):
                ops.append((op.name, arg, pos, f.tell()))
        except ValueError as e:
            fault = next((fault for words, fault in REFUSALS if re.fullmatch(words, str(e), re.S)), None)
            refused = (ops[-1][3] if ops else 0, fault)
        _traces[data] = ops, refused
    return _traces[data]


def number(name, arg, pos, end):
    """The number the Stream gives with an opcode (`Op::n`): a fixed-size
    argument's, as unsigned; a count's; a memo index's written as text."""
    kind = OPCODES[name].arg
    if name in ("GET", "PUT"):
        return min(arg, MASK)
    if kind is None or name == "BINFLOAT" or kind.n == pickletools.UP_TO_NEWLINE:
        return 0
    if kind.n > 0:
        return arg % (1 << 8 * kind.n)
    return end - pos - 1 - COUNTS[kind.n]


def digests(ops):
    """The check program's digest of each first n of `ops`, n = 0, 1, ..."""
    out = [0xcbf29ce484222325]
    for op in ops:
        h = ((out[-1] ^ (op[2] << 8 | ord(OPCODES[op[0]].code))) * 0x100000001b3) & MASK
        out.append(((h ^ number(*op)) * 0x100000001b3) & MASK)
    return out


def in_frame(ops, at):
    return any(name == "FRAME" and end <= at < end + arg for name, arg, _, end in ops)


def ruled(data, ops):
    """The first of `ops` (pickletools' reading of `data`) the Stream refuses
    by a rule pickletools does not keep, as (where it begins, the fault):
    an opcode begun inside a frame ends inside it (a FRAME within a frame
    declares one that ends inside it too), a FRAME declares no more than is
    left, GET's and PUT's memo index is decimal digits."""
    frame_end = None
    for name, arg, pos, end in ops:
        if frame_end is not None and pos >= frame_end:
            frame_end = None
        if frame_end is not None and end > frame_end:
            return pos, "past-frame"
        if name in ("GET", "PUT") and not re.fullmatch(rb"[0-9]+", data[pos + 1:end - 1]):
            return pos, "bad-argument"
        if name == "FRAME":
            if end + arg > len(data):
                return pos, "cut-short"
            if frame_end is not None and end + arg > frame_end:
                return pos, "past-frame"
            if frame_end is None and arg:
                frame_end = end + arg
    return None


def disagreement(data, got):
    """How the Stream's reading `got` of `data` disagrees with pickletools'
    (None where it does not): both read the opcodes before the Stream's
    fault (all of them, for "none") alike, and the Stream stops at the first
    of: an opcode it refuses by its own rules (`ruled`), the STOP, the
    opcode pickletools cannot read (with the fault pickletools gives; one
    running past its frame may be found so first). Where pickletools cannot
    decode a value (which the Stream does not read), the Stream reads that
    opcode and may read on."""
    ops, refused = trace(data)
    if got.fault not in FAULTS or got.offset > len(data) or got.offset == len(data) and got.fault != "cut-short":
        return f"no fault of the Stream's: {got}"
    at, fault = ruled(data, ops) or refused or (ops[-1][2], "none")
    before = sum(1 for op in ops if op[2] < at) + (fault == "none")
    alike = (got.count, got.digest) == (before, digests(ops[:before])[-1])
    if fault is None:
        ok = got.offset > at and got.count > before or (
            got.offset == at and alike and got.fault in ("cut-short", "past-frame", "bad-argument"))
    else:
        ok = got.offset == at and alike and (got.fault == fault or (
            (at, fault) == refused and fault == "cut-short" and got.fault == "past-frame" and in_frame(ops, at)))
    if ok:
        return None
    return f"pickletools reads it to byte {at} ({fault}; ruled {ruled(data, ops)}), {before} opcodes before: {got}"


def disagreements(pickles, found):
    return [(p[:80], why) for p, f in zip(pickles, found) if (why := disagreement(p, f))]


# what writers write --------------------------------------------------------

def written(value):
    """`value` as each writer writes it: both picklers at every protocol (the
    Python one also in frames of a few dozen bytes, and with its buffers
    kept apart), and pickletools' rewriting of each (memo renumbered, frames
    laid anew)."""
    out = []
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        f = io.BytesIO()
        pickle._Pickler(f, protocol).dump(value)
        out += [pickle.dumps(value, protocol), f.getvalue()]
    with mock.patch.object(pickle._Framer, "_FRAME_SIZE_TARGET", 40):
        for protocol in (4, 5):
            f = io.BytesIO()
            pickle._Pickler(f, protocol).dump(value)
            out.append(f.getvalue())
    out.append(pickle.dumps(value, 5, buffer_callback=lambda buffer: False))
    return out + [pickletools.optimize(p) for p in out]


class Made:
    """An object pickled as its class and its state."""
    def __init__(self, a, b=2):
        self.a, self.b = a, b


class MadeWithNames(Made):
    """One made anew with named arguments."""
    def __getnewargs_ex__(self):
        return (self.a,), {"b": self.b}


SHARED = ("shared", 1.5)
RECORDS = [{"order_book_id": f"{i:06d}.XSHE", "symbol": "名" * (i % 7), "abbrev": "é\n\\u", "lot": 100,
            "rate": i / 7, "flags": (True, False, None), "shared": SHARED,
            "ints": (i, -i, 255, 256, 65535, 65536, -2 ** 31, 2 ** 31, -(10 ** (i % 60)), 2 ** (8 * (i % 300)),
                     7 ** (900 + i) if i % 10 == 0 else i),
            "raw": bytes(range(i % 256)), "set": {i, "a"}, "frozen": frozenset({(i, "a")}),
            "nested": [[{"k": (i, [SHARED])}]], "keys": {(1, 2): "x", 2.5: b"y"}} for i in range(60)]
LOOPED = [1]
LOOPED.append(LOOPED)
LOOPED_TUPLE = ([],)
LOOPED_TUPLE[0].append(LOOPED_TUPLE)
READ_ONLY = np.arange(3.0)
READ_ONLY.flags.writeable = False
VALUES = {
    # the last read from the memo far on
    "records": RECORDS + [RECORDS[-1]["nested"]],
    "large payloads outside frames": [b"b" * 70000, "t" * 70000, bytearray(b"a" * 70000)],
    "values written as calls": [datetime.datetime(2015, 1, 5, 9, 30), datetime.date(2015, 1, 5),
                                datetime.timedelta(days=-1, microseconds=5), decimal.Decimal("1.5"),
                                decimal.Decimal("-0E-10"), 1 + 2j, collections.OrderedDict(a=1, b=[2]),
                                np.float64(0.5), np.int64(-3), np.float32(1.25), np.bool_(True), np.dtype("M8[ns]"),
                                np.dtype([("a", "<i4"), ("b", "U3")]), np.arange(5), READ_ONLY, float("nan"), -0.0,
                                1e300, Made("x"), MadeWithNames(1.5)],
    "containers that hold themselves": [LOOPED, LOOPED, LOOPED_TUPLE],
    "empty containers": [[], {}, (), set(), frozenset(), "", b"", bytearray()],
}
WRITTEN = {name: written(value) for name, value in VALUES.items()}


def test_the_written_pickles_hold_what_they_are_meant_to():
    # every opcode Python's writers write of plain values (not those of
    # Python 2's strings and classes, of extensions and persistent ids, of
    # counts past 4 GiB, nor DUP: `test_every_opcode_reads_its_argument` and
    # the forged pickles read them), and payloads past a frame's bytes,
    # written outside any
    ops = [trace(p)[0] for pickles in WRITTEN.values() for p in pickles]
    unwritten = {op.name for op in pickletools.opcodes} - {name for o in ops for name, _, _, _ in o}
    assert unwritten == {"STRING", "BINSTRING", "SHORT_BINSTRING", "EXT1", "EXT2", "EXT4", "PERSID", "BINPERSID",
                         "BINBYTES8", "BINUNICODE8", "INST", "OBJ", "DUP"}
    assert any(end - pos > 65536 and not in_frame(o, pos) for o in ops for _, _, pos, end in o)


@pytest.mark.parametrize("value", VALUES)
def test_what_writers_write_is_read_to_its_stop(read, value):
    pickles = WRITTEN[value]
    found = read(pickles)
    assert [(f.fault, f.offset, f.count) for f in found] == [
        ("none", len(p) - 1, len(trace(p)[0])) for p in pickles]
    bad = disagreements(pickles, found)
    assert not bad, bad[:5]


def cut_readings(p):
    """cut -> (offset, count, digest) of the Stream's reading of the pickle
    `p` cut to its first `cut` bytes: cut short at the first opcode that
    does not end by the cut, a FRAME ending with its frame."""
    ops, _ = trace(p)
    sums = digests(ops)

    def reading(cut):
        for i, (name, arg, pos, end) in enumerate(ops):
            if end + (arg if name == "FRAME" else 0) > cut:
                return pos, i, sums[i]
    return reading


@pytest.mark.parametrize("value", VALUES)
def test_every_cut_is_cut_short(read, value):
    cases, expected = [], []
    for p in WRITTEN[value]:
        ops, _ = trace(p)
        reading = cut_readings(p)
        frames = [(pos, arg, end) for name, arg, pos, end in ops if name == "FRAME"]
        frames = {at for pos, arg, end in frames[:6] + frames[-2:]
                  for at in (pos, pos + 1, end - 1, end, end + arg - 1, end + arg)}
        cuts = (set(range(0, len(p), max(1, len(p) // (40 if len(p) < 20000 else 8)))) | set(range(24)) |
                set(range(len(p) - 4, len(p))) | frames)
        for cut in sorted(c for c in cuts if 0 <= c < len(p)):
            cases.append(p[:cut])
            expected.append(("cut-short", *reading(cut)))
    found = read(cases)
    assert [(f.fault, f.offset, f.count, f.digest) for f in found] == expected


# forged pickles ------------------------------------------------------------

def q(n):
    return struct.pack("<Q", n)


# (stream, fault, offset, words of what it says)
FORGED = {
    # counts past the end of the data
    "BINBYTES8 of 2**33": (b"\x80\x05\x8e" + q(1 << 33) + b"ab.", "cut-short", 2,
                           "is cut short: the BINBYTES8 at byte 2 needs 8589934592 bytes from byte 11, "
                           "where 3 are left"),
    "BINUNICODE8 of 2**64 - 1": (b"\x80\x05\x8d" + b"\xff" * 8 + b"ab.", "cut-short", 2,
                                 "the BINUNICODE8 at byte 2 needs 18446744073709551615 bytes from byte 11"),
    "BYTEARRAY8 of 2**40": (b"\x80\x05\x96" + q(1 << 40) + b"ab.", "cut-short", 2,
                            "the BYTEARRAY8 at byte 2 needs 1099511627776 bytes from byte 11, where 3 are left"),
    "BINUNICODE of 2**32 - 1": (b"X\xff\xff\xff\xffab.", "cut-short", 0,
                                "the BINUNICODE at byte 0 needs 4294967295 bytes from byte 5, where 3 are left"),
    "BINSTRING of a count past 2**31": (b"T\xff\xff\xff\xffab.", "cut-short", 0, "needs 4294967295 bytes"),
    "SHORT_BINBYTES one byte short": (b"C\x03ab", "cut-short", 0,
                                      "the SHORT_BINBYTES at byte 0 needs 3 bytes from byte 2, where 2 are left"),
    "FRAME of 2**34": (b"\x80\x04\x95" + q(1 << 34) + b"N.", "cut-short", 2,
                       "the FRAME at byte 2 needs 17179869184 bytes from byte 11, where 2 are left"),
    "a count itself cut": (b"\x80\x05\x8e\x01\x00", "cut-short", 2,
                           "the BINBYTES8 at byte 2 needs 8 bytes from byte 3, where 2 are left"),
    # lines that never end
    "INT with no newline": (b"I12", "cut-short", 0, "is cut short: the INT at byte 0 reads a line from byte 1 that "
                                                    "never ends (no newline in the 2 bytes left)"),
    "GLOBAL's second line": (b"cbuiltins\nset", "cut-short", 0,
                             "the GLOBAL at byte 0 reads a line from byte 10 that never ends (no newline in the "
                             "3 bytes left)"),
    "INST and nothing after": (b"(i", "cut-short", 1, "the INST at byte 1 reads a line from byte 2 that never ends "
                                                      "(no newline in the 0 bytes left)"),
    # frames
    "counted bytes past the frame": (b"\x80\x04\x95\x04" + bytes(7) + b"N\x8c\x05hello.", "past-frame", 12,
                                     "cannot be read: the SHORT_BINUNICODE at byte 12 needs 5 bytes from byte 14, "
                                     "past the end of its frame, 1 bytes on"),
    "a count past the frame": (b"\x80\x04\x95\x02" + bytes(7) + b"N\x8c\x01a.", "past-frame", 12,
                               "needs 1 bytes from byte 13, past the end of its frame, 0 bytes on"),
    "a line past the frame": (b"\x95\x03" + bytes(7) + b"I12\n.", "past-frame", 9,
                              "the INT at byte 9 reads a line from byte 10 that runs past the end of its frame, "
                              "2 bytes on"),
    "a line ending with the frame": (b"\x95\x04" + bytes(7) + b"I12\n.", "none", 13, "is sound"),
    "GLOBAL's second line past the frame": (b"\x95\x0c" + bytes(7) + b"cbuiltins\nset\n.", "past-frame", 9,
                                            "the GLOBAL at byte 9 reads a line from byte 19 that runs past the end "
                                            "of its frame, 2 bytes on"),
    "a frame within a frame": (b"\x95\x0c" + bytes(7) + b"N\x95\x02" + bytes(7) + b"N0.", "none", 21, "is sound"),
    "a frame past the one in force": (b"\x95\x0b" + bytes(7) + b"N\x95\x03" + bytes(7) + b"N0.", "past-frame", 10,
                                      "the FRAME at byte 10 needs 3 bytes from byte 19, past the end of its frame, "
                                      "1 bytes on"),
    "a frame's count past the one in force": (b"\x95\x04" + bytes(7) + b"N\x95\x00\x00\x00" + bytes(5) + b".",
                                              "past-frame", 10, "the FRAME at byte 10 needs 8 bytes from byte 11"),
    "frames back to back": (b"\x95\x01" + bytes(7) + b"N\x95\x02" + bytes(7) + b"N0.", "none", 21, "is sound"),
    "past the second of two frames": (b"\x95\x01" + bytes(7) + b"N\x95\x02" + bytes(7) + b"N\x8c\x01a.",
                                      "past-frame", 20, "the SHORT_BINUNICODE at byte 20 needs 1 bytes from byte 21, "
                                                        "past the end of its frame, 0 bytes on"),
    "a frame of one byte": (b"\x95\x01" + bytes(7) + b"K\x01.", "past-frame", 9,
                            "the BININT1 at byte 9 needs 1 bytes from byte 10, past the end of its frame, 0 bytes on"),
    "an empty frame": (b"\x95" + bytes(8) + b"N.", "none", 10, "is sound"),
    # opcodes and arguments refused
    "no opcode": (b"]\xff.", "unknown-opcode", 1, "cannot be read: byte 1 holds 0xff, which is no pickle opcode"),
    "LONG4 of -1": (b"\x80\x02\x8b\xff\xff\xff\xff.", "bad-argument", 2,
                    "cannot be read: the LONG4 at byte 2 declares a negative count of bytes"),
    "LONG4 of -2**31": (b"\x8b\x00\x00\x00\x80.", "bad-argument", 0, "declares a negative count of bytes"),
    "LONG4 of 2**31 - 1": (b"\x8b\xff\xff\xff\x7f.", "cut-short", 0, "needs 2147483647 bytes from byte 5"),
    "PUT of -1": (b"]p-1\n.", "bad-argument", 1,
                  "cannot be read: the PUT at byte 1 names a memo index that is no decimal number"),
    "PUT of +1": (b"]p+1\n.", "bad-argument", 1, "the PUT at byte 1 names a memo index that is no decimal number"),
    "GET of nothing": (b"g\n.", "bad-argument", 0, "the GET at byte 0 names a memo index that is no decimal number"),
    "GET of 1a": (b"g1a\n.", "bad-argument", 0, "the GET at byte 0 names a memo index that is no decimal number"),
    # the stack and the memo are the reader's
    "PUT of an index past 2**64": (b"]p99999999999999999999999\n.", "none", 26, "is sound"),
    "GET of an index never written": (b"]h\x00.", "none", 3, "is sound"),
    "APPEND on nothing": (b"a.", "none", 1, "is sound"),
    # the end
    "garbage after the STOP": (b"N.\xff\x8e\xff", "none", 1, "is sound"),
    "a STOP alone": (b".", "none", 0, "is sound"),
    "no STOP": (b"N", "cut-short", 1, "is cut short: it ends at byte 1, before the STOP that ends a pickle"),
    "nothing": (b"", "cut-short", 0, "is cut short: it ends at byte 0, before the STOP that ends a pickle"),
}


def test_forged_pickles(read):
    streams = [stream for stream, _, _, _ in FORGED.values()]
    found = read(streams)
    wrong = {name: f for (name, (_, fault, offset, words)), f in zip(FORGED.items(), found)
             if (f.fault, f.offset) != (fault, offset) or words not in f.what}
    assert not wrong, wrong
    bad = disagreements(streams, found)
    assert not bad, bad[:5]


# every opcode --------------------------------------------------------------

def least_argument(op):
    """The fewest bytes pickletools reads as `op`'s argument: a fixed-size
    one, a count of 0, a line (two for GLOBAL and INST) of a 0."""
    if op.arg is None:
        return b""
    if op.arg.n > 0:
        return bytes(op.arg.n)
    if op.arg.n in COUNTS:
        return bytes(COUNTS[op.arg.n])
    return b"0\n" * (2 if op.arg.name == "stringnl_noescape_pair" else 1)


def test_opcode_names(read):
    names = subprocess.run([str(read.program), "--names"], capture_output=True, text=True, check=True)
    assert names.stdout.splitlines() == [OPCODES_BY_BYTE[byte].name if byte in OPCODES_BY_BYTE else "-"
                                         for byte in range(256)]


def test_every_opcode_reads_its_argument(read):
    # each opcode with its least argument then a STOP, and every part of it:
    # the Stream takes the bytes pickletools takes (as many, no more), names
    # the opcode as pickletools does, and no byte but these begins an opcode
    cases, expected = [], []
    for byte in range(256):
        op = OPCODES_BY_BYTE.get(byte)
        if op is None:
            cases.append(bytes([byte]))
            expected.append(("unknown-opcode", 0, 0, f"cannot be read: byte 0 holds 0x{byte:02x}, which is no "
                                                     f"pickle opcode"))
            continue
        whole = bytes([byte]) + least_argument(op) + (b"" if op.name == "STOP" else b".")
        cases.append(whole)
        expected.append(("none", len(whole) - 1, 1 if op.name == "STOP" else 2, "is sound"))
        for cut in range(1, len(whole) - 1):
            cases.append(whole[:cut])
            expected.append(("cut-short", 0, 0, f"is cut short: the {op.name} at byte 0 "))
        if op.name != "STOP":
            cases.append(whole[:-1])
            expected.append(("cut-short", len(whole) - 1, 1, "is cut short: it ends at byte"))
    found = read(cases)
    wrong = [(c, e, f) for c, e, f in zip(cases, expected, found)
             if (f.fault, f.offset, f.count) != e[:3] or not f.what.startswith(e[3])]
    assert not wrong, wrong[:5]
    bad = disagreements(cases, found)
    assert not bad, bad[:5]


# any bytes -----------------------------------------------------------------

SMALL = {"a": [1, 2, (3, 4)], "b": "xyz€", "c": {1, 2}, "d": b"ab", "e": frozenset({1}), "f": 1.5, "g": 10 ** 30,
         "h": -300, "i": bytearray(b"x"), "j": datetime.date(2015, 1, 5), "k": SHARED, "l": SHARED}


def small_pickles():
    out = [pickle.dumps(SMALL, protocol) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    with mock.patch.object(pickle._Framer, "_FRAME_SIZE_TARGET", 16):     # many frames
        f = io.BytesIO()
        pickle._Pickler(f, 5).dump(SMALL)
    return out + [f.getvalue()]


def test_any_bytes_are_read_safely(read):
    # every byte of small pickles of every protocol changed to a few others
    # (a bit flipped, 0, 0xff, a newline, an opcode), and every part of them:
    # the program runs through (no sanitizer finding, no breach of its own
    # checks) and the Stream reads each as pickletools does, but for the
    # rules it keeps and pickletools does not (frames, memo indices of digits:
    # `ruled`), and for the values pickletools decodes and the Stream leaves
    # to the unpickler (a text that is no number, bytes that are no UTF-8),
    # past which the Stream may read on where pickletools stops.
    rng = random.Random(5)
    opcodes = [ord(op.code) for op in pickletools.opcodes]
    cases = []
    for base in small_pickles():
        for at, old in enumerate(base):
            for new in {old ^ 0x01, old ^ 0x80, 0x00, 0xff, 0x0a, rng.choice(opcodes)} - {old}:
                cases.append(base[:at] + bytes([new]) + base[at + 1:])
    cuts = [base[:cut] for base in small_pickles() for cut in range(len(base))]
    found = read(cases + cuts)
    assert {f.fault for f in found} == FAULTS   # every fault reached
    assert {f.fault for f in found[len(cases):]} == {"cut-short"}
    bad = disagreements(cases + cuts, found)
    assert not bad, bad[:5]
