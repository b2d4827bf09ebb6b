"""The scan of a pickle before it is unpickled (src/support/plain/pickle_scan.hpp),
run by a small check program over pickles written by pickle's two picklers
at every protocol (found sound), every one cut short (found so), forged
ones (a memo index past what was read, a length past the end, a tuple or
frozenset nested too deep or walking too many values, keys and members
hashed past their bound, told by the record that holds it where the scan
can tell)
and thousands of single-byte changes, under the address and
undefined-behaviour sanitizers where the compiler has them."""
import collections
import datetime
import decimal
import io
import pathlib
import pickle
import pickletools
import random
import shutil
import struct
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = [ROOT / "tests" / "support" / "pickle_scan_check.cpp", ROOT / "src" / "support" / "plain" / "pickle_scan.cpp"]
SANITIZERS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"]
LIMIT = 100     # kv::pickle_scan::NESTING_LIMIT
SIZE_LIMIT = 1000000    # kv::pickle_scan::SIZE_LIMIT


def compiler():
    for name in ("g++", "c++"):
        if shutil.which(name):
            return shutil.which(name)
    pytest.fail("no C++ compiler found: the scan's checks cannot be built")


@pytest.fixture(scope="module", params=["sanitized", "optimised"])
def scan(request, tmp_path_factory):
    """scan([pickle, ...]) -> [(fault, offset, record, what), ...], by the
    check program."""
    tmp = tmp_path_factory.mktemp("pickle_scan")
    flags = ["-O2"]
    if request.param == "sanitized":
        probe = tmp / "probe.cpp"
        probe.write_text("int main() { return 0; }\n")
        if subprocess.run([compiler(), *SANITIZERS, str(probe), "-o", str(tmp / "probe")],
                          capture_output=True).returncode != 0:
            pytest.skip("the compiler has no address/undefined-behaviour sanitizers")
        flags = ["-O1", "-g", *SANITIZERS]
    program = tmp / "pickle_scan_check"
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
        return [(fault, int(offset), int(record), what)
                for fault, offset, record, what in (line.split(" ", 3) for line in lines)]
    return run


def nested(depth):
    """A tuple nested `depth` levels deep (the innermost empty)."""
    t = ()
    for level in range(depth - 1):
        t = (t, level)
    return t


def written(value):
    """`value` as each writer writes it: both picklers at every protocol, and
    pickletools' rewriting of each (memo renumbered, frames laid anew)."""
    out = []
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        out.append(pickle.dumps(value, protocol))
        f = io.BytesIO()
        pickle._Pickler(f, protocol).dump(value)
        out += [f.getvalue(), pickletools.optimize(f.getvalue())]
    return out


SHARED = ("shared", 1.5)
LOOPED = [1]
LOOPED.append(LOOPED)
SOUND_VALUES = {
    "records": [{"order_book_id": f"{i:06d}.XSHE", "type": "CS", "symbol": "名" * (i % 7), "lot": 100,
                 "rate": i / 7, "flags": (True, False, None), "shared": SHARED, "big": -(10 ** (i % 60)),
                 "raw": bytes(range(i % 256)), "keys": {nested(LIMIT): i, (1, 2): "x"}, "members": {nested(LIMIT)},
                 "frozen": frozenset({(i, "a")}), "frozen keys": {frozenset({nested(LIMIT - 1), (i, "b")}): i},
                 "shared key": {(SHARED, SHARED, i): i}} for i in range(200)],
    "large payloads outside frames": [b"b" * 70000, "t" * 70000, bytearray(b"a" * 70000)],
    "plain values written as calls": [datetime.datetime(2015, 1, 5, 9, 30), datetime.date(2015, 1, 5),
                                      decimal.Decimal("1.5"), 1 + 2j, collections.OrderedDict(a=1),
                                      np.float64(0.5), np.dtype("M8[ns]")],
    "a list that holds itself": [LOOPED, LOOPED],
    "nothing": [],
}


@pytest.mark.parametrize("value", SOUND_VALUES)
def test_what_writers_write_is_sound(scan, value):
    pickles = written(SOUND_VALUES[value])
    found = scan(pickles)
    assert [f[0] for f in found] == ["none"] * len(pickles), [f for f in found if f[0] != "none"][:3]
    # and cut anywhere, each is cut short
    cut = [p[:n] for p in pickles for n in sorted(set(range(0, len(p), max(1, len(p) // 40))))]
    assert {f[0] for f in scan(cut)} == {"cut-short"}


# the pieces of forged streams: a record, and a record whose key is a tuple
# nested one past the limit (as a dict key, in a set, in a frozenset)
DEEP = b")" + b"\x85" * LIMIT
REC = b"}"
DEEP_KEY = b"}" + DEEP + b"K\x01s"
DEEP_MEMBER = b"\x8f(" + DEEP + b"\x90"
DEEP_FROZEN = b"(" + DEEP + b"\x91"
# a tuple t_k = (t_k-1, t_k-1) from t_0 = (1,), walking 3 * 2**k - 1 values:
# built by DUP and TUPLE2, twice from the memo, or at protocol 0 by MARK,
# DUP and TUPLE
ONE = b"K\x01\x85"
DOUBLED = ONE + b"2\x86" * 64
DOUBLED_BY_MEMO = ONE + b"q\x00" + b"h\x00\x86q\x00" * 64
DOUBLED_BY_MARKS = b"(" * 64 + b"(I1\nt" + b"2t" * 64
BIG = ONE + b"2\x86" * 18 + b"q\x00"      # 786431 values, in memo index 0
ORDERED = b"ccollections\nOrderedDict\n)R"   # an object BUILD gives a state to
# (stream, fault, record told)
FORGED = {
    # tuples at the limit and past it, however built
    "a tuple at the limit": (b")" + b"\x85" * (LIMIT - 1) + b".", "none", -1),
    "a tuple past it": (DEEP + b".", "too-deep", -1),
    "built of marks": (b"(" * (LIMIT + 1) + b"t" * (LIMIT + 1) + b".", "too-deep", -1),
    "built of marks, at the limit": (b"(" * LIMIT + b"t" * LIMIT + b".", "none", -1),
    # (the result a tuple whose first item is too deep: record 0)
    "pairs and triples": (b")" + b"N\x86" * 50 + b"NN\x87" * 51 + b".", "too-deep", 0),
    "carried by the memo": (b")" + b"\x85" * 60 + b"\x940h\x00" + b"\x85" * 40 + b".", "too-deep", -1),
    "carried by DUP": (b")" + b"\x85" * 60 + b"2\x86" + b"\x85" * 39 + b".", "too-deep", -1),
    "a list between counts nothing": (b")" + b"\x85" * 60 + b"]" + b"\x85" * 60 + b".", "none", -1),
    # the record that holds it
    "appended one by one": (b"\x80\x02]" + REC + b"a" + REC + b"a" + DEEP_KEY + b"a" + REC + b"a.", "too-deep", 2),
    "appended in one batch": (b"\x80\x02](" + REC * 2 + DEEP_KEY + REC + b"e.", "too-deep", 2),
    "appended in batches": (b"\x80\x02](" + REC * 2 + b"e(" + REC + DEEP_KEY + b"e.", "too-deep", 3),
    "a set member": (b"\x80\x04](" + REC + b"}\x8c\x01k" + DEEP_MEMBER + b"se.", "too-deep", 1),
    "a frozenset member": (b"\x80\x04](" + REC + b"}\x8c\x01k" + DEEP_FROZEN + b"se.", "too-deep", 1),
    "in a list made by LIST": (b"(" + REC * 2 + DEEP_KEY + b"l.", "too-deep", 2),
    "in a tuple of records": (b"(" + REC * 2 + DEEP_KEY + b"t.", "too-deep", 2),
    "in a list made again": (b"]" + DEEP_KEY + b"a0]" + REC + b"a" + DEEP_KEY + b"a.", "too-deep", 1),
    # where the scan cannot tell, it names no record
    "given to a record already held": (b"]}q\x00ah\x00" + DEEP + b"K\x01s0.", "too-deep", -1),
    "appended through the memo": (b"]q\x00h\x00" + REC + b"a0" + DEEP_KEY + b"a.", "too-deep", -1),
    "appended through DUP": (b"]2" + REC + b"a0" + DEEP_KEY + b"a.", "too-deep", -1),
    "in a list that is not the result": (b"]" + DEEP_KEY + b"a]" + b".", "too-deep", -1),
    "in a record replaced in place": (b"]" + REC + b"a" + DEEP_KEY + b"aK\x01" + REC + b"s.", "too-deep", -1),
    "in a list dropped": (b"]" + DEEP_KEY + b"a0]" + REC + b"a.", "too-deep", -1),
    "in a stream cut short": (b"]" + DEEP_KEY + b"a", "too-deep", -1),
    # tuples and frozensets nest as one kind
    "nested in turn, at the limit": (b"(" * 50 + b")" + b"\x91\x85" * 49 + b"\x91.", "none", -1),
    "nested in turn, past it": (b"(" * 50 + b")" + b"\x91\x85" * 50 + b".", "too-deep", -1),
    "a frozenset past the limit": (b"()" + b"\x85" * (LIMIT - 1) + b"\x91.", "too-deep", -1),
    "nested in turn, two equal keys": (b"\x80\x04](}(" + (b"(" * 300 + ONE + b"\x91\x85" * 300 + b"N") * 2 + b"ue.",
                                       "too-deep", 0),
    # the values a tuple or frozenset walks
    "a tuple of a million values": (b"(" + b"N" * (SIZE_LIMIT - 1) + b"t.", "none", -1),
    "one more": (b"(" + b"N" * SIZE_LIMIT + b"t.", "too-large", -1),
    "a list stops the walk": (b"]" + BIG + b"a2\x86.", "none", -1),
    "doubled, a dict key": (b"\x80\x02](" + REC + b"}" + DOUBLED + b"K\x01se.", "too-large", 1),
    "doubled through the memo": (b"\x80\x02](" + REC + b"}" + DOUBLED_BY_MEMO + b"K\x01se.", "too-large", 1),
    "doubled by marks": (b"(lp0\n(dp1\n" + DOUBLED_BY_MARKS + b"I1\nsa.", "too-large", 0),
    "doubled, a set member": (b"\x80\x04](" + REC + b"\x8f(" + DOUBLED + b"\x90e.", "too-large", 1),
    "doubled, a frozenset member": (b"\x80\x04](" + REC + b"(" + DOUBLED + b"\x91e.", "too-large", 1),
    "a frozenset of doubled tuples": (b"\x80\x04(" + BIG + b"2\x85\x91.", "too-large", -1),
    # the walked sizes of keys and members hashed, all together
    "a big key given once": (b"\x80\x02](" + REC + b"}" + BIG + b"K\x01se.", "none", -1),
    "given again by SETITEM": (b"\x80\x02](" + REC + b"}" + BIG + b"K\x01s" + b"h\x00Ns" * 1000 + b"e.",
                               "too-much-hashing", 1),
    "given again by SETITEMS": (b"\x80\x02](" + REC + b"}(" + BIG + b"N" + b"h\x00N" * 1000 + b"ue.",
                                "too-much-hashing", 1),
    "given again by DICT": (b"\x80\x02](" + REC + b"(" + BIG + b"N" + b"h\x00N" * 1000 + b"de.",
                            "too-much-hashing", 1),
    "given again by ADDITEMS": (b"\x80\x04](" + REC + b"\x8f(" + BIG + b"h\x00" * 1000 + b"\x90e.",
                                "too-much-hashing", 1),
    "given again by FROZENSET": (b"\x80\x04](" + REC + b"\x8f(" + BIG + b"\x90(h\x00\x91e.", "too-much-hashing", 2),
    "too large itself first": (b"\x80\x04](" + REC + b"(" + BIG + b"h\x00" * 1000 + b"\x91e.", "too-large", 1),
    # BUILD sets the keys of a state again; a state made in place and given
    # once is counted as its keys are set
    "a state given once": (b"\x80\x02](" + REC + ORDERED + b"}q\x01" + BIG + b"K\x01sbe.", "none", -1),
    "a state given again by BUILD": (b"\x80\x02](" + REC + ORDERED + b"}q\x01" + BIG + b"K\x01sbh\x01be.",
                                     "too-much-hashing", 1),
    "a state of plain values given again": (b"\x80\x02](" + REC + ORDERED + b"(K\x01K\x02tq\x01b" +
                                            b"h\x01b" * 1000 + b"e.", "none", -1),
    # the memo: an index at most the count of opcodes before it
    "PUT at the count": (b"]p1\n.", "none", -1),
    "PUT past it": (b"]p2\n.", "memo-ahead", -1),
    "BINPUT past it": (b"]q\x02.", "memo-ahead", -1),
    "LONG_BINPUT 2**28": (b"\x80\x02]r\x00\x00\x00\x10.", "memo-ahead", -1),
    "PUT of a text that is no number": (b"]p1x\n.", "bad-argument", -1),
    "MEMOIZE": (b"]\x94\x94\x94.", "none", -1),
    "GET of an index never written": (b"]h\x00.", "memo-missing", -1),
    "GET of the list itself": (b"]q\x00h\x00a.", "none", -1),
    # lengths and frames
    "BINBYTES8 of 2**33": (b"\x80\x05\x8e" + struct.pack("<Q", 1 << 33) + b"ab.", "cut-short", -1),
    "BINUNICODE8 of 2**64 - 1": (b"\x80\x05\x8d" + b"\xff" * 8 + b"ab.", "cut-short", -1),
    "BYTEARRAY8 of 2**40": (b"\x80\x05\x96" + struct.pack("<Q", 1 << 40) + b"ab.", "cut-short", -1),
    "BINUNICODE of 2**32 - 1": (b"X\xff\xff\xff\xffab.", "cut-short", -1),
    "LONG4 of a negative count": (b"\x8b\xff\xff\xff\xff.", "bad-argument", -1),
    "FRAME of 2**34": (b"\x80\x04\x95" + struct.pack("<Q", 1 << 34) + b"N.", "cut-short", -1),
    "a line with no end": (b"cbuiltins\nset", "cut-short", -1),
    "an opcode past its frame": (b"\x80\x04\x95\x02" + bytes(7) + b"N\x8c\x01a.", "past-frame", -1),
    "a line past its frame": (b"\x95\x03" + bytes(7) + b"I12\n.", "past-frame", -1),
    "a frame within a frame": (b"\x95\x0c" + bytes(7) + b"N\x95\x02" + bytes(7) + b"N0.", "none", -1),
    "a frame past the one in force": (b"\x95\x0b" + bytes(7) + b"N\x95\x03" + bytes(7) + b"N0.", "past-frame", -1),
    "an empty frame": (b"\x95" + bytes(8) + b"N.", "none", -1),
    # the stack and its marks, as the unpickler keeps them
    "no opcode": (b"]\xff.", "unknown-opcode", -1),
    "APPEND on nothing": (b"a.", "underflow", -1),
    "APPEND below the mark": (b"](N" + b"a.", "underflow", -1),
    "APPENDS with no mark": (b"]Ne.", "no-mark", -1),
    "APPENDS of nothing": (b"](e.", "none", -1),
    "POP of a mark": (b"N(0.", "none", -1),
    "STOP above a mark": (b"N(.", "underflow", -1),
    "POP_MARK": (b"N(NNN1.", "none", -1),
    "STOP at the end": (b"N", "cut-short", -1),
    "nothing": (b"", "cut-short", -1),
}


def test_forged_streams(scan):
    found = scan([stream for stream, _, _ in FORGED.values()])
    wrong = {name: f for (name, (_, fault, record)), f in zip(FORGED.items(), found) if f[:3:2] != (fault, record)}
    assert not wrong, wrong
    said = dict(zip(FORGED, found))
    assert said["LONG_BINPUT 2**28"][3] == (
        "cannot be read: the LONG_BINPUT at byte 3 writes memo index 268435456, past the 2 opcodes read before it "
        "(a pickle numbers what it memoises from 0, each object taking an opcode or more)")
    assert said["BINBYTES8 of 2**33"][3] == (
        "is cut short: the BINBYTES8 at byte 2 needs 8589934592 bytes from byte 11, where 3 are left")
    assert said["appended one by one"][1:] == (8 + LIMIT, 2, f"holds a tuple nested deeper than {LIMIT} levels "
                                                             f"(made by the TUPLE1 at byte {8 + LIMIT})")
    assert said["a frozenset past the limit"][3] == (f"holds a frozenset nested deeper than {LIMIT} levels "
                                                     f"(made by the FROZENSET at byte {LIMIT + 1})")
    assert said["doubled, a dict key"][1:] == (46, 1, f"holds a tuple that holds more than {SIZE_LIMIT} values as "
                                                      "hashing, comparing or printing walks it (made by the TUPLE2 "
                                                      "at byte 46)")
    assert said["a frozenset of doubled tuples"][3].startswith(f"holds a frozenset that holds more than {SIZE_LIMIT} ")
    assert said["given again by SETITEM"][1:] == (
        53, 1, "asks for more hashing than the file's size allows: the keys and members hashed as it is read (a "
               f"state's keys BUILD may set again among them) walk {2 * 786431} values in all by the SETITEM at byte 53, past {SIZE_LIMIT} and 8 for each of the "
               "48 opcodes read before it")


def test_any_bytes_are_scanned_safely(scan):
    # single-byte changes of streams of every protocol, an opcode's byte as
    # often as any other: the program runs through (no sanitizer finding)
    # and finds the first fault where the stream breaks
    rng = random.Random(5)
    small = [{"a": [1, 2, (3, 4)], "b": "xyz", "c": {1, 2}, "d": b"ab", "e": frozenset({1}), "f": nested(5),
              "g": 1.5, "h": 10 ** 30, "i": bytearray(b"x"), "j": datetime.date(2015, 1, 5)}] * 2
    opcodes = bytes(op.code.encode("latin-1")[0] for op in pickletools.opcodes)
    mutated = []
    for base in written(small):
        for _ in range(600):
            m = bytearray(base)
            at = rng.randrange(len(m))
            m[at] = rng.randrange(256) if rng.random() < 0.6 else rng.choice(opcodes)
            mutated.append(bytes(m))
    found = scan(mutated)
    assert {f[0] for f in found} <= {"none", "cut-short", "past-frame", "unknown-opcode", "no-mark", "underflow",
                                     "bad-argument", "memo-ahead", "memo-missing", "too-deep", "too-large",
                                     "too-much-hashing"}
    assert all(f[1] < len(m) or f[0] == "cut-short" for f, m in zip(found, mutated))
