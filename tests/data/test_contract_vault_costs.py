"""What loading the instruments file costs: the work and memory of a load
stay in proportion to the file (268435456 units and 64 for each of its
bytes, a unit a byte of memory made or a step of work), and a file is
refused only where loading it would pass that bound, before the cost is
paid. Files as writers write them load as pickle reads them, however much
their records share."""
import collections
import datetime
import decimal
import io
import os
import pathlib
import pickle
import pickletools
import re
import struct
import sys
import time

import numpy as np
import pytest

from korvat.data.contract_vault import ContractVault, UnsafePickleError

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from pickle_writers import TIMED_LOAD, Built, Calls, opcodes, rewritten, write  # noqa: E402

GiB = 1 << 30
MiB = 1 << 20
# what a load of a file of `size` bytes may cost, in units
BASE, PER_BYTE = 268435456, 64
PAST_THE_BOUND = "asks for more work and memory than the file's size allows"
TUPLE_PAST_THE_BOUND = "holds a tuple that hashing, comparing or printing would walk for more than"


def bound(size):
    return BASE + PER_BYTE * size


def alike(got, want, seen=None):
    """`got` equals `want` and is of its type, and so is each value it
    holds, dicts in the same order (a container met again, as a pair with
    the same other, is not walked again)."""
    seen = set() if seen is None else seen
    if type(got) is not type(want):
        return False
    if not isinstance(want, (dict, list, tuple, set, frozenset)):
        return bool(got == want)
    if (id(got), id(want)) in seen:
        return True
    seen.add((id(got), id(want)))
    if len(got) != len(want):
        return False
    if isinstance(want, dict):
        return all(alike(gk, wk, seen) and alike(gv, wv, seen)
                   for (gk, gv), (wk, wv) in zip(got.items(), want.items()))
    if isinstance(want, (list, tuple)):
        return all(alike(g, w, seen) for g, w in zip(got, want))
    members = {m: m for m in want}
    return all(m in members and alike(m, members[m], seen) for m in got)


def loaded_as_pickle_reads(path):
    """The records of the file at `path` as the store loads them, and as
    pickle.load reads them."""
    with open(path, "rb") as f:
        expected = pickle.load(f)
    return [vars(i) for i in ContractVault(str(path)).get_all_instruments()], expected


PLACE = "a forged value goes here"


def forged_in_record_2(protocol, value):
    """Four records (A to D) whose third holds, as "x", the value the opcodes
    `value` make; given a function, `value(m)` are the opcodes, free to put
    what they like in the memo from index m on (indices no other opcode of
    the file reads or writes)."""
    records = [{"order_book_id": oid, "type": "CS"} for oid in "ABCD"]
    records[2]["x"] = PLACE
    data = pickletools.optimize(pickle.dumps(records, protocol))
    if callable(value):
        used = [arg for name, arg, _, _ in opcodes(data) if name in ("BINPUT", "LONG_BINPUT")]
        assert not any(name == "MEMOIZE" for name, *_ in opcodes(data))
        value = value(max(used, default=-1) + 1)
    return rewritten(data, lambda name, arg: value if arg == PLACE else None)


def put(index):
    assert index < 256
    return b"q" + bytes([index])


def get(index):
    return b"h" + bytes([index])


def text(value):
    """BINUNICODE of the text `value`."""
    data = value.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def records_named(text):
    """The record numbers the text of a refusal names."""
    return re.findall(r"record (\d+) \(counted from 0\)", text)


# ------------------------------------------------ files writers make load whole

def dated(value):
    return lambda: [{"order_book_id": str(i), "type": "CS", "d": value(i)} for i in range(300)]


KEY = tuple(f"text {j}" for j in range(200))   # one key held by every record
FROZEN = frozenset(KEY)

# (the records, the protocol): numpy numbers held by each of many records
# (each record's numbers rebuild their dtype from the memo), and one key
# or member many records share; each was refused, its work counted anew
# for each record as if the file held it again: the numbers at the 145th
# record or so ("asks for more hashing"), the key at the 11,947th, the
# frozenset at the 13,031st
WRITTEN = {
    **{f"300 records of numpy dates, protocol {p}": (dated(lambda i: np.datetime64("2015-01-05", "D") + i), p)
       for p in (0, 1, 2)},
    **{f"300 records of numpy time spans, protocol {p}": (dated(lambda i: np.timedelta64(i, "m")), p)
       for p in (0, 1, 2)},
    **{f"300 records of numpy date types, protocol {p}": (dated(lambda i: np.dtype("M8[ns]")), p)
       for p in (0, 1, 2)},
    **{f"20,000 records sharing a key of 200 texts, protocol {p}": (
        lambda: [{"order_book_id": str(i), "type": "CS", "m": {KEY: i}} for i in range(20000)], p) for p in (2, 4)},
    "20,000 records sharing a frozenset of 200 texts as a member, protocol 4": (
        lambda: [{"order_book_id": str(i), "type": "CS", "s": {FROZEN, i}} for i in range(20000)], 4),
}


@pytest.mark.parametrize("case", WRITTEN)
def test_records_as_writers_write_them_load_as_pickle_reads_them(tmp_path, case):
    records, protocol = WRITTEN[case]
    records = records()
    loaded, expected = loaded_as_pickle_reads(write(tmp_path / "instruments.pk", records, protocol))
    assert len(loaded) == len(records)
    assert alike(loaded, expected)


@pytest.mark.parametrize("protocol", [2, 4])
def test_a_list_many_records_share_is_each_ones_own(tmp_path, protocol):
    # each record's copy of the list was counted against eight times the
    # items of the file's records: refused at record 1,049
    shared = list(range(1000))
    path = write(tmp_path / "instruments.pk",
                 [{"order_book_id": str(i), "type": "CS", "v": shared} for i in range(2000)], protocol)
    loaded, expected = loaded_as_pickle_reads(path)
    assert [r["order_book_id"] for r in loaded] == [r["order_book_id"] for r in expected]
    assert all(type(r["v"]) is list and r["v"] == shared for r in loaded)
    assert len({id(r["v"]) for r in loaded}) == 2000


# ------------------------------------------------ work that grew faster than the file

def timed_load(child, root, timeout, memory=2 * GiB):
    """TIMED_LOAD's answer, run in a child of `memory` bytes."""
    kind, text, answer = child.in_a_child(root, TIMED_LOAD, memory=memory, timeout=timeout)
    assert kind is None, f"the load's child itself failed: {kind}: {text}"
    return answer


# one value held by each of many records, written (protocol 4) and loaded:
# [the records, whether the first one's value equals it, whether each
# other one's is that one or its equal, the seconds of the load]
SHARED_BY_ALL = """
import pickle
shared = VALUE
with open(B + "/instruments.pk", "wb") as f:
    pickle.dump([{"order_book_id": str(i), "type": "CS", "v": shared} for i in range(COUNT)], f, 4)
""" + TIMED_LOAD + """
if instruments is not None:
    values = [vars(i)["v"] for i in instruments]
    answer = [len(values), type(values[0]) is type(shared) and values[0] == shared,
              all(v is values[0] or v == values[0] for v in values), answer[3]]
"""

# (the value, how many records hold it): each record's copy was walked
# anew, 15 s and 16 s for the tuples, more than 20 s for the frozenset
IMMUTABLE_SHARED = {
    "a tuple of 990,000 numbers held by 2,000 records": ("tuple(range(990000))", 2000),
    "a tuple of 100,000 numbers held by 20,000 records": ("tuple(range(100000))", 20000),
    "a frozenset of 100,000 numbers held by 10,000 records": ("frozenset(range(100000))", 10000),
    # (each record's list a copy of its own, the tuple within it shared)
    "a list holding a tuple of 990,000 numbers held by 2,000 records": ("[tuple(range(990000))]", 2000),
    "a dict holding a frozenset of 100,000 numbers held by 10,000 records": (
        "{'f': frozenset(range(100000))}", 10000),
}


# keys and members no file can make many of one hash (small ints, floats,
# texts) cost no record of their hashes: files of many of them load, with
# no more memory than pickle.load takes (each was refused, or took twice
# the memory)
MANY_KEYS = {
    "a record of 40,000 sets of 256 small ints": (
        "[{'order_book_id': 'A', 'type': 'CS', 'sessions': [set(range(256)) for _ in range(40_000)]}]"),
    "20,000 records of a dict of 200 small int keys": (
        "[{'order_book_id': str(i), 'type': 'CS', 'd': dict.fromkeys(range(200), i)} for i in range(20_000)]"),
    "20,000 records of a set of 100 floats": (
        "[{'order_book_id': str(i), 'type': 'CS', 's': {j + 0.5 for j in range(100)}} for i in range(20_000)]"),
}
MANY_KEYS_LOADED = """
import pickle, time
with open(B + "/instruments.pk", "wb") as f:
    pickle.dump(RECORDS, f, 4)
del f
""" + TIMED_LOAD + """
with open(B + "/instruments.pk", "rb") as f:
    start = time.monotonic()
    written = pickle.load(f)
    unpickled = time.monotonic() - start
answer += [unpickled, instruments is not None and [vars(i) for i in instruments] == written]
"""


@pytest.mark.parametrize("case", MANY_KEYS)
def test_many_keys_no_file_can_make_collide_load(child, tmp_path, case):
    code = MANY_KEYS_LOADED.replace("RECORDS", MANY_KEYS[case])
    kind, text, answer = child.in_a_child(tmp_path, code, memory=3 * GiB, timeout=60)
    assert kind is None, text
    refused, said, peak, seconds, unpickled, equal = answer
    assert refused is None and equal, (said, answer)
    assert seconds < 5 * unpickled + 1, answer


@pytest.mark.parametrize("case", IMMUTABLE_SHARED)
def test_a_large_immutable_value_many_records_share_loads_at_once(child, tmp_path, case):
    value, count = IMMUTABLE_SHARED[case]
    code = SHARED_BY_ALL.replace("VALUE", value).replace("COUNT", str(count))
    kind, text, answer = child.in_a_child(tmp_path, code, memory=2 * GiB, timeout=20)
    assert kind is None, text
    assert answer[:3] == [count, True, True], answer
    assert answer[3] < 5, answer


# how the file at B loads, each record holding a dict "d" of one item:
# [the records, how many dicts, whether each holds the first one's key
# itself and a list of its own, the seconds of the load]
ONE_KEY_DICTS = TIMED_LOAD + """
if instruments is not None:
    dicts = [vars(i)["d"] for i in instruments]
    key = next(iter(dicts[0]))
    lists = [next(iter(d.values())) for d in dicts]
    answer = [len(dicts), len({id(d) for d in dicts}),
              all(len(d) == 1 and next(iter(d)) is key for d in dicts) and len({id(v) for v in lists}) == len(dicts)
              and all(v == [] for v in lists), answer[3]]
"""


def shared_by_records(count, value):
    """`count` records (protocol 2) that share, as "d", the value the
    opcodes `value(m)` make (free to put what they like in the memo from
    index m on)."""
    records = [{"order_book_id": str(i), "type": "CS", "d": PLACE} for i in range(count)]
    data = pickletools.optimize(pickle.dumps(records, 2))
    used = [arg for name, arg, _, _ in opcodes(data) if name in ("BINPUT", "LONG_BINPUT")]
    made = value(max(used) + 1)
    return rewritten(data, lambda name, arg: made if arg == PLACE else None)


def keyed_by_a_tuple_of_one_int(size, times):
    """Opcodes of a dict {(n, n, ...): []}, n an int of `size` bytes (put
    in the memo once) held `times` times by the tuple."""
    return lambda m: b"}(" + long4(1 << (8 * size - 2)) + put(m) + get(m) * (times - 1) + b"t]s"


# (the file, how many records): a dict whose key hashes slowly (an int's
# hash walks its digits, a tuple's its items') held by every record; each
# record's copy of the dict hashed its key again, 12 s for the int, 21 s for
# the tuple
SLOW_KEYS_SHARED = {
    "a dict keyed by a 1 MiB int, one record listed 20,000 times": (
        lambda: pickle.dumps([{"order_book_id": "A", "type": "CS", "d": {1 << (8 * MiB - 2): []}}] * 20_000, 4),
        20_000),
    "a dict keyed by a tuple of one 64 KiB int 6,000 times, held by 100 records": (
        lambda: shared_by_records(100, keyed_by_a_tuple_of_one_int(64 * 1024, 6000)), 100),
}


@pytest.mark.parametrize("case", SLOW_KEYS_SHARED)
def test_a_dict_many_records_share_is_copied_without_hashing_its_keys_again(child, tmp_path, case):
    make, count = SLOW_KEYS_SHARED[case]
    (tmp_path / "instruments.pk").write_bytes(make())
    kind, text, answer = child.in_a_child(tmp_path, ONE_KEY_DICTS, memory=2 * GiB, timeout=30)
    assert kind is None, text
    assert answer[:3] == [count, count, True], answer
    assert answer[3] < 5, answer


# OrderedDicts given, by the slot state pickle.load sets as attributes, one
# dictionary of many names as their own: each one's names were checked
# again, 17 s
def ordered_dicts_sharing_attributes(count, names):
    """Opcodes of a list of `count` OrderedDicts each given the slot state
    {"__dict__": D}, D one dict of `names` names (each put in the memo
    once)."""
    def short(name):
        return b"\x8c" + bytes([len(name)]) + name.encode()
    attributes = b"}(" + b"".join(short(f"k{i}") + b"N" for i in range(names)) + b"u"
    return lambda m: (attributes + put(m) + b"0N}" + text("__dict__") + get(m) + b"s\x86" + put(m + 1) + b"0"
                      + b"ccollections\nOrderedDict\n" + put(m + 2) + b"0"
                      + b"](" + (get(m + 2) + b")R" + get(m + 1) + b"b") * count + b"e")


def test_ordered_dicts_sharing_their_attributes_load_at_once(tmp_path):
    path = tmp_path / "instruments.pk"
    path.write_bytes(forged_in_record_2(2, ordered_dicts_sharing_attributes(2500, 50_000)))
    start = time.monotonic()
    loaded, expected = loaded_as_pickle_reads(path)
    assert time.monotonic() - start < 5
    got, want = loaded[2]["x"], expected[2]["x"]
    assert alike(got, want) and [vars(o) for o in got] == [vars(o) for o in want]
    assert all(vars(o) is vars(got[0]) for o in got) and len(vars(got[0])) == 50_000


M61 = 2 ** 61 - 1   # the modulus of Python's hash of numbers

# values all of one hash, `n` of them
ONE_HASH = {
    "ints": lambda n: [1 + i * M61 for i in range(n)],
    "decimals": lambda n: [decimal.Decimal(1 + i * M61) for i in range(n)],
    # a complex number's hash is its real part's plus 1000003 times its imaginary part's
    "complex numbers": lambda n: [complex(1000003 * (n - i), i) for i in range(n)],
    "tuples of an int": lambda n: [(1 + i * M61,) for i in range(n)],
}


class Items(list):
    """A dict's items, pickled as the dict that holds them in this order
    (the dict itself never made: a dict of keys that all collide takes
    seconds to build)."""


class Members(list):
    """A set's members, pickled as the set that holds them in this order."""


class CollidingPickler(pickle._Pickler):
    """Pickles Items and Members as a writer pickles a dict or set of them."""
    dispatch = dict(pickle._Pickler.dispatch)

    def save_items(self, obj):
        self.write(pickle.EMPTY_DICT)
        self.memoize(obj)
        self._batch_setitems(iter(obj))

    def save_members(self, obj):
        assert self.proto >= 4
        self.write(pickle.EMPTY_SET)
        self.memoize(obj)
        for start in range(0, len(obj), self._BATCHSIZE):
            self.write(pickle.MARK)
            for member in obj[start:start + self._BATCHSIZE]:
                self.save(member)
            self.write(pickle.ADDITEMS)

    dispatch[Items] = save_items
    dispatch[Members] = save_members


def colliding_in_record_2(value, **more):
    """The file (protocol 4) of four records whose third holds `value` as
    "x" (and `more`), written by the pickler that keeps the order given."""
    records = [{"order_book_id": oid, "type": "CS"} for oid in "ABCD"]
    records[2]["x"] = value
    records[2].update(more)
    out = io.BytesIO()
    CollidingPickler(out, 4).dump(records)
    return out.getvalue()


def colliding(kind, n, place):
    """The file (protocol 4) whose third record's value "x" is a dict of
    `n` keys of `kind`, all of one hash, each mapped to 0 (or with
    `place` "members", a set of them)."""
    keys = ONE_HASH[kind](n)
    assert len({hash(k) for k in keys}) == 1
    return colliding_in_record_2(Items((k, 0) for k in keys) if place == "keys" else Members(keys))


@pytest.mark.parametrize("place", ["keys", "members"])
@pytest.mark.parametrize("kind", ONE_HASH)
def test_a_few_keys_of_one_hash_load(tmp_path, kind, place):
    path = tmp_path / "instruments.pk"
    path.write_bytes(colliding(kind, 50, place))
    loaded, expected = loaded_as_pickle_reads(path)
    assert len(loaded[2]["x"]) == 50
    assert alike(loaded, expected)


def big_int_once_then_keyed(times):
    """A dict whose one key, a 1 MiB int put in the memo once, is set
    `times` times more from the memo, each hashing it anew."""
    big = pickle.dumps(1 << (8 * MiB - 2), 2)[2:-1]
    return lambda m: b"}" + big + put(m) + b"K\x01s" + (get(m) + b"K\x01s") * times


def one_int_many_times(size, times):
    """A dict keyed by a tuple of one `size`-byte int (put in the memo
    once) held `times` times over."""
    big = pickle.dumps(1 << (8 * size - 2), 2)[2:-1]
    return lambda m: b"}(" + big + put(m) + get(m) * (times - 1) + b"tK\x01s"


def frozensets_of_one_hash(n, members):
    """A record's set of `n` frozensets of `members` ints each, all of one
    hash (members told apart by multiples of 2**61 - 1), as pickle writes
    it: each frozenset compared, member by member, with those before it."""
    k = (n - 1).bit_length()
    low = list(range(members - k))
    made = [frozenset(low + [members - k + j + (M61 if (i >> j) & 1 else 0) for j in range(k)]) for i in range(n)]
    assert len({hash(f) for f in made}) == 1
    return colliding_in_record_2(Members(made))


def tuples_of_decimals_of_one_hash(n, digits):
    """Opcodes of a set of `n` tuples, each of two decimals of `digits`
    digits (put in the memo once), of one hash and told apart only by the
    last of their digits: each tuple compared, digit by digit, with those
    before it."""
    with decimal.localcontext() as exact:
        exact.prec = 2 * digits
        a = "1" * digits
        b = str(decimal.Decimal(a) + M61)
    assert hash(decimal.Decimal(a)) == hash(decimal.Decimal(b))
    k = (n - 1).bit_length()

    def value(m):
        made = b"cdecimal\nDecimal\n"
        head = made + text(a) + b"\x85R" + put(m) + b"0" + made + text(b) + b"\x85R" + put(m + 1) + b"0"
        members = b"".join(b"((" + b"".join(get(m + ((i >> j) & 1)) for j in range(k)) + b"t\x90" for i in range(n))
        return head + b"\x8f" + members
    return value


def states_given_again(times):
    """Opcodes of a numpy type given its own state (put in the memo once)
    `times` times over: each state checked anew."""
    own = io.BytesIO()
    writer = pickle.Pickler(own, 2)
    writer.fast = True
    writer.dump(np.dtype("M8[ns]").__reduce__()[2])
    return lambda m: (own.getvalue()[2:-1] + put(m) + b"0" + b"cnumpy\ndtype\n" + text("M8") + b"\x85R"
                      + (get(m) + b"b") * times)


def decimal_call(digits_text):
    return b"cdecimal\nDecimal\n" + text(digits_text) + b"\x85R"


def a_long_decimal_against_a_short_one(digits, sets):
    """Opcodes of `sets` sets each of a decimal of `digits` digits and a
    short one of its hash (both put in the memo once): comparing the short
    one walks the long one's digits."""
    long_one = "1" + str(M61).rjust(digits, "0")
    short_one = f"1E+{digits}"
    assert hash(decimal.Decimal(long_one)) == hash(decimal.Decimal(short_one))
    return lambda m: (b"](" + b"\x8f(" + decimal_call(long_one) + put(m) + decimal_call(short_one) + put(m + 1) + b"\x90"
                      + (b"\x8f(" + get(m) + get(m + 1) + b"\x90") * (sets - 1) + b"e")


def a_decimal_against_a_large_int(bits):
    """Opcodes of a set of a decimal and an int of `bits` bits of one hash:
    comparing them makes the int a decimal, in the square of its digits, in
    one call."""
    large = 1 << bits
    number = pickle.encode_long(large)
    return (b"\x8f(" + decimal_call(str(hash(large))) + b"\x8b" + struct.pack("<I", len(number)) + number
            + b"\x90")


def long4(n):
    """LONG4 of the int `n`."""
    data = pickle.encode_long(n)
    return b"\x8b" + struct.pack("<I", len(data)) + data


def time_spans_of_large_ints(size, calls):
    """Opcodes of `calls` time spans timedelta(n, -n * 86400, 0) of an int
    n of `size` bytes (its arguments put in the memo once): each is zero,
    and each call's arithmetic walks the ints' digits."""
    n = 1 << (8 * size - 2)
    arguments = long4(n), long4(-n * 86400), b"K\x00"
    return lambda m: (b"cdatetime\ntimedelta\n" + put(m) + b"0"
                      + b"".join(a + put(m + 1 + i) + b"0" for i, a in enumerate(arguments))
                      + (get(m) + get(m + 1) + get(m + 2) + get(m + 3) + b"\x87R0") * calls + b"N")


def long_doubles_against_an_int_of_their_hash(sets):
    """Opcodes of a list of `sets` sets each of a numpy long double and an
    int of 4,290 digits of its hash (each put in the memo once): numpy
    compares them by the int's decimal text, in the square of its digits."""
    large = 1 + (10 ** 4290 // M61) * M61
    number = np.longdouble(1.0)
    assert hash(large) == hash(number) and large != number
    body = pickletools.optimize(pickle.dumps(number, 2))[2:-1]
    return lambda m: (body + put(m) + b"0" + long4(large) + put(m + 1) + b"0"
                      + b"](" + (b"\x8f(" + get(m) + get(m + 1) + b"\x90") * sets + b"e")


def types_given_a_long_unit_name(types, length):
    """Opcodes of `types` numpy types M8[ns] each given one state (put in
    the memo once) naming its unit by a text of `length` letters: each
    state compared with the type's own."""
    state = (b"(K\x04" + text("<") + b"NNN" + b"J\xff\xff\xff\xff" * 2 + b"K\x00N(" + text("a" * length)
             + b"K\x01K\x01K\x01t\x86t")
    return lambda m: (b"cnumpy\ndtype\n" + put(m) + b"0" + text("M8[ns]") + b"\x85" + put(m + 1) + b"0"
                      + state + put(m + 2) + b"0" + (get(m) + get(m + 1) + b"R" + get(m + 2) + b"b0") * types + b"N")


def frozensets_of_a_tuple_of_equal_ints(sets, size):
    """Opcodes of `sets` sets each of two equal frozensets of one tuple of
    an int of `size` bytes (two equal ints, each put in the memo once):
    comparing the frozensets compares the ints digit by digit."""
    number = long4(1 << (8 * size - 2))
    return lambda m: (number + put(m) + b"0" + number + put(m + 1) + b"0"
                      + get(m) + b"\x85" + put(m + 2) + b"0" + get(m + 1) + b"\x85" + put(m + 3) + b"0"
                      + b"(" + get(m + 2) + b"\x91" + put(m + 4) + b"0(" + get(m + 3) + b"\x91" + put(m + 5) + b"0"
                      + b"](" + (b"\x8f(" + get(m + 4) + get(m + 5) + b"\x90") * sets + b"e")


def all_holding_all(count):
    """The first of `count` lists each holding all of them."""
    lists = [[] for _ in range(count)]
    for each in lists:
        each.extend(lists)
    return lists[0]


def numpy_texts_of_one_bytes(size, count):
    """Opcodes of a list of `count` numpy texts of the type U(size / 4),
    each made of one bytes of `size` zeros (put in the memo once, as its
    type and numpy's call): each call reads all of them, for a text made
    empty."""
    return lambda m: (b"cnumpy._core.multiarray\nscalar\n" + put(m) + b"0"
                      + b"cnumpy\ndtype\n" + text(f"U{size // 4}") + b"\x85R" + put(m + 1) + b"0"
                      + b"B" + struct.pack("<I", size) + bytes(size) + put(m + 2) + b"0"
                      + b"](" + (get(m) + get(m + 1) + get(m + 2) + b"\x86R") * count + b"e")


def a_float_set_again_beside_a_decimal(times):
    """Opcodes of a dict of a decimal and the float 5e-324 of its hash (put
    in the memo once), the float then set again `times` times (100,000 at
    a time): each compared with the decimal, which makes the float a
    decimal of some 750 digits."""
    tiny = 5e-324
    batches = [min(100_000, times - done) for done in range(0, times, 100_000)]
    return lambda m: (b"}cdecimal\nDecimal\n" + text(str(hash(tiny))) + b"\x85RK\x00s"
                      + b"G" + struct.pack(">d", tiny) + put(m) + b"K\x00s"
                      + b"".join(b"(" + get(m) + b"2" * (2 * count - 1) + b"u" for count in batches))


def in_batches(times, each):
    """`each(count)` for batches of at most 100,000 of `times`, joined."""
    return b"".join(each(min(100_000, times - done)) for done in range(0, times, 100_000))


def aware_date_times_added_again(times):
    """Opcodes of a set of the date-time 2020-01-01 12:00 at +01:00, then
    the equal one of 13:00 at +02:00 (put in the memo once) added `times`
    times: each compared with the first through both of their zones."""
    def at(hour, zone):
        return body(datetime.datetime(2020, 1, 1, hour, tzinfo=datetime.timezone(datetime.timedelta(hours=zone))))
    return lambda m: (b"\x8f(" + at(12, 1) + b"\x90" + at(13, 2) + put(m) + b"0"
                      + in_batches(times, lambda count: b"(" + get(m) + b"2" * (count - 1) + b"\x90"))


def decimals_of_a_long_exponent(times):
    """Opcodes of a dict keyed by `times` decimals 1E-999999999999999999,
    each made anew (their type and text put in the memo once): hashing each
    raises 10 to its exponent."""
    return lambda m: (b"cdecimal\nDecimal\n" + put(m) + b"0" + text("1E-999999999999999999") + put(m + 1) + b"0}"
                      + in_batches(times, lambda count: b"(" + (get(m) + get(m + 1) + b"\x85RN") * count + b"u"))


def frozensets_of_members_of_one_hash(members, count):
    """`count` frozensets of `members` ints all of one hash (their members
    too), a record's set of them as pickle writes it: comparing two looks
    each member up among members of its hash."""
    base = [7 + k * M61 for k in range(1, members)]
    made = [frozenset(base + [7 + (members + j) * M61]) for j in range(count)]
    assert len({hash(f) for f in made}) == 1
    return colliding_in_record_2(Members(made))


def two_equal_texts(length, dicts):
    """Opcodes of `dicts` dicts each keyed by two equal texts of `length`
    characters, two objects (each put in the memo once): the second
    compared with the first, character by character."""
    long_text = "x" * length
    return lambda m: (text(long_text) + put(m) + b"0" + text(long_text) + put(m + 1) + b"0" + b"]("
                      + (b"}(" + get(m) + b"N" + get(m + 1) + b"Nu") * dicts + b"e")


def numpy_numbers_of_one_hash(sets):
    """A record's list of `sets` sets of nine unequal numpy numbers of one
    hash, as pickle writes them: each compared, through numpy's dispatch,
    with those before it."""
    values = []
    for k in range(4):
        values += [np.timedelta64(5 + k * M61, "M"), np.uint64(5 + k * M61)]
    values.append(np.uint64(5 + 4 * M61))
    assert {hash(v) for v in values} == {5}
    # (padded: a file large enough to pass for one that may take seconds)
    return colliding_in_record_2([Members(values) for _ in range(sets)], pad="x" * 5_000_000)


def escapes_no_writer_writes(count):
    """Protocol 0 records whose third holds a Python 2 str of `count`
    escapes no writer writes, each a warning of the interpreter's."""
    return forged_in_record_2(0, b"S'" + b"\\q" * count + b"'\n")


def dates_of_a_long_text(records):
    """`records` records sharing date texts of 100,000 characters, each of
    which an instrument reads (split and made numbers) for each record."""
    pad = "2015" + " " * 100_000
    record = {"order_book_id": "A", "type": "CS", "listed_date": pad + "-01-05", "de_listed_date": pad + "-01-06",
              "maturity_date": pad + "-01-07"}
    return pickle.dumps([record] * records, 4)


# the file's bytes and what its refusal says; each was loaded after
# seconds to minutes of hashing or comparing (or killed at the timeout)
WORK_PAST_THE_FILE = {
    # each record's copy hashed its 1 MiB key again: 18 s
    "an ordered dict keyed by a 1 MiB int, held by 10,000 records": (
        lambda: pickle.dumps([{"order_book_id": "A", "type": "CS",
                               "od": collections.OrderedDict({1 << (8 * MiB - 2): 1})}] * 10_000, 4), PAST_THE_BOUND),
    # each key compared with all before it: 20 s and more
    **{f"40,000 {kind} of one hash as dict keys": (lambda kind=kind: colliding(kind, 40_000, "keys"), PAST_THE_BOUND)
       for kind in ONE_HASH},
    "40,000 ints of one hash as set members": (lambda: colliding("ints", 40_000, "members"), PAST_THE_BOUND),
    # under a million items, hashed as a key: 9 s
    "a key of one 16 KiB int held 999,989 times": (
        lambda: forged_in_record_2(2, one_int_many_times(16 * 1024, 999_989)), TUPLE_PAST_THE_BOUND),
    # 40,000 hashes of 1 MiB: 22 s
    "a 1 MiB int set as a key 40,000 times": (
        lambda: forged_in_record_2(2, big_int_once_then_keyed(40_000)), PAST_THE_BOUND),
    # each compared as a step: 10 s, loaded
    "2,000 frozensets of 400 members of one hash as a set's members": (
        lambda: frozensets_of_one_hash(2000, 400), PAST_THE_BOUND),
    # each compared as a few steps: 25 s, loaded
    "1,500 tuples of million-digit decimals of one hash as a set's members": (
        lambda: forged_in_record_2(2, tuples_of_decimals_of_one_hash(1500, 1_000_000)), PAST_THE_BOUND),
    # each state checked as a step: 10 s, loaded
    "a numpy type given its own state 2,700,000 times": (
        lambda: forged_in_record_2(2, states_given_again(2_700_000)), PAST_THE_BOUND),
    # the instruments' reading of their dates not counted: 23 s, loaded
    "100,000 records of dates of a 100,000-character text": (lambda: dates_of_a_long_text(100_000),
                                                             "while making its instrument"),
    # each comparison charged by the short decimal: 50 s for a larger file
    "100,000 sets of a 400,000-digit decimal and a short one of its hash": (
        lambda: forged_in_record_2(2, a_long_decimal_against_a_short_one(400_000, 100_000)), PAST_THE_BOUND),
    # one comparison of 15 s, Ctrl-C not heard
    "a set of a decimal and a 2,000,000-bit int of its hash": (
        lambda: forged_in_record_2(4, a_decimal_against_a_large_int(2_000_000)), "units at once"),
    # each comparison charged a step a member: 8 s
    "280 frozensets of 300 members all of one hash": (lambda: frozensets_of_members_of_one_hash(300, 280),
                                                      PAST_THE_BOUND),
    # equal texts never charged their comparison: 8 s
    "100,000 dicts keyed by two equal texts of a million characters": (
        lambda: forged_in_record_2(2, two_equal_texts(1_000_000, 100_000)), PAST_THE_BOUND),
    # numpy's comparisons charged a ninth of their time: 6 s
    "45,000 sets of nine numpy numbers of one hash": (lambda: numpy_numbers_of_one_hash(45_000), PAST_THE_BOUND),
    # each call's arithmetic on its ints charged as a few steps: 27 s, loaded
    "10,000 time spans of two 1 MB ints": (lambda: forged_in_record_2(2, time_spans_of_large_ints(MiB, 10_000)),
                                           PAST_THE_BOUND),
    # each comparison charged numpy's dispatch alone: 19 s, loaded
    "60,000 sets of a long double and a 4,290-digit int of its hash": (
        lambda: forged_in_record_2(2, long_doubles_against_an_int_of_their_hash(60_000)), PAST_THE_BOUND),
    # each state's unit name encoded to be compared, charged as a step: 23 s
    "250,000 numpy types given a state naming a unit of 2,000,000 letters": (
        lambda: forged_in_record_2(2, types_given_a_long_unit_name(250_000, 2_000_000)), "a state other than its own"),
    # the frozensets' tuple members compared as a step each: 29 s, loaded
    "200,000 sets of two equal frozensets of a tuple of a 1 MB int": (
        lambda: forged_in_record_2(2, frozensets_of_a_tuple_of_equal_ints(200_000, 1_000_000)), PAST_THE_BOUND),
    # each visit of a list on a cycle, when the record's size was counted,
    # charged a third of its time: 13 s (the bytes beside only raise the bound)
    "12 lists each holding all 12, beside 64 MB of bytes": (lambda: pickle.dumps(
        [{"order_book_id": oid, "type": "CS", **({"x": all_holding_all(12), "pad": bytes(64_000_000)}
                                                 if oid == "C" else {})} for oid in "ABCD"], 4), PAST_THE_BOUND),
    # each comparison charged as a float's: 9 s, loaded
    "a float set 2,000,000 times beside a decimal of its hash": (
        lambda: forged_in_record_2(2, a_float_set_again_beside_a_decimal(2_000_000)), PAST_THE_BOUND),
    # each comparison charged as a step: 12 s, loaded
    "an aware date-time added 10,000,000 times to a set of an equal one of another zone": (
        lambda: forged_in_record_2(2, aware_date_times_added_again(10_000_000)), PAST_THE_BOUND),
    # each hash charged as a step: 13 s, loaded
    "1,500,000 decimals of an 18-digit exponent as dict keys": (
        lambda: forged_in_record_2(2, decimals_of_a_long_exponent(1_500_000)), PAST_THE_BOUND),
    # each of numpy's calls charged a few steps, whatever it reads: 46 s
    "20,000 numpy texts each made of one 4 MB bytes": (
        lambda: forged_in_record_2(3, numpy_texts_of_one_bytes(4_000_000, 20_000)), PAST_THE_BOUND),
    # warnings not charged: 2 s, 12 s with every warning shown
    "a Python 2 str of 3,000,000 escapes no writer writes": (lambda: escapes_no_writer_writes(3_000_000),
                                                             PAST_THE_BOUND),
}


def doubled(value, levels):
    for _ in range(levels):
        value = [value, value]
    return value


# (an order_book_id no text, what the refusal says of it): the refusal held
# the id's whole repr, 1 GB and 18 s for the list (a file of 1,191 bytes);
# the repr of the int was refused itself, past the digits an int may print
IDS_NO_TEXT = {
    "a list doubled at 20 levels over a text of 1,000 characters": (
        lambda: doubled("x" * 1000, 20), "holds a list as its order_book_id, not a text"),
    "an int of 100,000 digits": (lambda: 10 ** 100_000, "holds an int as its order_book_id, not a text"),
    "a megabyte of bytes": (lambda: b"x" * MiB, "holds the order_book_id b'" + "x" * 32 + "'... (bytes), not a text"),
}


@pytest.mark.parametrize("case", IDS_NO_TEXT)
def test_an_id_that_is_no_text_is_named_in_a_few_words(child, tmp_path, case):
    make, said = IDS_NO_TEXT[case]
    write(tmp_path / "instruments.pk", [{"order_book_id": make(), "type": "CS"}], 4)
    kind, text, _, seconds = timed_load(child, tmp_path, timeout=20)
    assert kind == "ValueError", (kind, text)
    assert f"record 0 (counted from 0) {said}: every instrument's order_book_id and type are texts" in text, text
    assert len(text) < 1000 and seconds < 2, (len(text), seconds)


@pytest.mark.parametrize("case", WORK_PAST_THE_FILE)
def test_work_that_grows_faster_than_the_file_is_refused_at_once(child, tmp_path, case):
    make, said = WORK_PAST_THE_FILE[case]
    path = tmp_path / "instruments.pk"
    path.write_bytes(make())
    kind, text, _, seconds = timed_load(child, tmp_path, timeout=20)
    assert kind == "UnsafePickleError", (kind, text, seconds)
    assert text.startswith(f"refused to load {path}: ") and said in text, text
    assert records_named(text) in ([], ["2"]) or case.startswith(("an ordered dict", "100,000 records")), text
    if said == TUPLE_PAST_THE_BOUND:
        assert records_named(text) == ["2"], text
    assert seconds < 10, seconds


# ------------------------------------------------ memory that grew faster than the file

def called_on_one_value(call, argument, times, *more):
    """A list of `times` calls of the global `call` with the value the
    opcodes `argument` make (and those of `more` after it), each put in the
    memo once and given again from it (protocol 2 REDUCE)."""
    def value(m):
        args = [argument, *more]
        first = b"".join(a + put(m + 1 + i) for i, a in enumerate(args))
        again = b"".join(get(m + 1 + i) for i in range(len(args)))
        tupled = {1: b"\x85", 2: b"\x86", 3: b"\x87"}[len(args)]
        return (b"]" + call + put(m) + first + tupled + b"Ra"
                + (get(m) + again + tupled + b"Ra") * (times - 1))
    return value


def written_in_the_child(data, value, made):
    """The code that writes, in the child, the file `data` whose forged
    value's opcodes `value` are replaced by those the expression `made`
    makes there."""
    assert data.count(value) == 1
    head, tail = data.split(value)
    return f'with open(B + "/instruments.pk", "wb") as f:\n    f.write({head!r} + {made} + {tail!r})\n'


def numbers_of_a_long_unit(name, numbers):
    """Opcodes of a numpy type given a state naming a unit of `name` bytes
    that are no text, then `numbers` numbers made of it (each dropped)."""
    unit = b"B" + struct.pack("<I", name) + b"\xff" * name
    state = b"(" + b"K\x00" * 9 + b"(" + unit + b"K\x01K\x01K\x01t\x86t"
    return lambda m: (b"cnumpy\ndtype\n" + text("M8[ns]") + b"\x85R" + state + b"b" + put(m) + b"0"
                      + b"cnumpy._core.multiarray\nscalar\n" + put(m + 1) + b"0C\x08" + bytes(8) + put(m + 2) + b"0"
                      + (get(m + 1) + get(m) + get(m + 2) + b"\x86R0") * numbers + b"N")


def python_2_ordered_record(value):
    """Four records (protocol 2), the third an OrderedDict as Python 2
    writes it (its type called with the list of its items) whose "x" the
    opcodes `value` make."""
    def item(key, opcodes):
        return b"](" + text(key) + opcodes + b"e"
    third = (b"ccollections\nOrderedDict\n](" + item("order_book_id", text("C")) + item("type", text("CS"))
             + item("x", value) + b"e\x85R")
    records = [{"order_book_id": oid, "type": "CS"} for oid in "ABCD"]
    records[2] = PLACE
    data = pickletools.optimize(pickle.dumps(records, 2))
    return rewritten(data, lambda name, arg: third if arg == PLACE else None)


SEVEN_KEYS = {"order_book_id": "A", "type": "CS", "symbol": "x", "round_lot": 100.0, "listed_date": "2015-01-05",
              "de_listed_date": "0000-00-00", "exchange": "XSHE"}

# files whose values take far more memory than the file's bytes: each
# the file's bytes, or the code that writes it in the child
MEMORY_PAST_THE_FILE = {
    # loaded: a gigabyte of copies of one text from a megabyte of file
    "one 1 MiB text encoded 1,000 times": lambda: forged_in_record_2(2, called_on_one_value(
        b"c_codecs\nencode\n", text("x" * MiB), 1000, text("latin1"))),
    "a bytearray of one 1 MiB bytes made 1,000 times": lambda: forged_in_record_2(3, called_on_one_value(
        b"cbuiltins\nbytearray\n", b"B" + struct.pack("<I", MiB) + b"x" * MiB, 1000)),
    # loaded: 800 MB, in 12 s
    "a decimal of one million-digit text made 2,000 times": lambda: forged_in_record_2(2, called_on_one_value(
        b"cdecimal\nDecimal\n", text("7" * 1_000_000), 2000)),
    # refused for its size as printing walks it, after taking a gigabyte
    "a list of empty sets, a 4 MB file": lambda: forged_in_record_2(4, b"](" + b"\x8f" * 4_000_000 + b"e"),
    # a set's table, up to 105 bytes a member, charged as 40: 600 MB
    "a frozenset of one list of 20,000 ints made 400 times": lambda: forged_in_record_2(2, called_on_one_value(
        b"cbuiltins\nfrozenset\n", b"](" + b"".join(b"M" + struct.pack("<H", i) for i in range(20_000)) + b"e",
        400)),
    # refused with every argument shown: 1 GB from 2 MB
    "a call given one text a million times": lambda: forged_in_record_2(2, lambda m: (
        b"cbuiltins\ncomplex\n(" + text("\U0001F600" * 32) + put(m) + get(m) * 999_999 + b"tR")),
    # a bare MemoryError
    "a list of empty sets, a 20 MB file": lambda: written_in_the_child(
        forged_in_record_2(4, b"](\x8fe"), b"](\x8fe", 'b"](" + b"\\x8f" * 20_000_000 + b"e"'),
    # loaded: 1.4 GB from 8 MB
    "one record of seven keys listed 4,000,000 times": lambda: (
        f"import pickle\nwith open(B + '/instruments.pk', 'wb') as f:\n"
        f"    pickle.dump([{SEVEN_KEYS!r}] * 4_000_000, f, 2)\n"),
    # 1.2 GB, or a bare MemoryError, from a megabyte: each number of the
    # type refused for a state naming a unit of a megabyte kept its refusal,
    # the whole name shown in it
    "the numbers of a type given a unit's name of a megabyte": lambda: forged_in_record_2(2, numbers_of_a_long_unit(
        1_000_000, 300)),
    # (refused as record 3: the ordered dict's call counted as a record)
    "a list of empty sets in a record that is an ordered dict as Python 2 writes it": lambda: python_2_ordered_record(
        b"](" + b"\x8f" * 5_000_000 + b"e"),
}


@pytest.mark.parametrize("case", MEMORY_PAST_THE_FILE)
def test_memory_that_grows_faster_than_the_file_is_refused_within_the_bound(child, tmp_path, case):
    path = tmp_path / "instruments.pk"
    made = MEMORY_PAST_THE_FILE[case]()
    if isinstance(made, bytes):
        path.write_bytes(made)
    else:
        assert child.in_a_child(tmp_path, made, timeout=30) == (None, "", None)
    size = os.path.getsize(path)
    # the memory the bound allows, with room for the file's bytes and the
    # allocator's own (a 20 MB file may take 1.5 GB), given to the child
    allowed = 1.25 * bound(size) + 2 * size + 64 * MiB
    kind, text, peak, seconds = timed_load(child, tmp_path, timeout=30, memory=int(allowed) + GiB)
    assert kind == "UnsafePickleError", (kind, text, peak, seconds)
    assert text.startswith(f"refused to load {path}: ") and len(text) < 4096, text[:4096]
    assert records_named(text) in ([], ["2"]) or case.startswith("one record"), text
    assert peak * 1024 < allowed, (peak, allowed)
    assert seconds < 10, seconds


# ------------------------------------------------ smaller ones

@pytest.mark.parametrize("list_first", [False, True], ids=["tuple first", "list first"])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_list_a_record_holds_twice_is_one_list_in_it(tmp_path, protocol, list_first):
    # the third record's tuple, held by the second too, was copied with a
    # list of its own, beside the copy of the list the record holds
    shared = [1, 2]
    pair = (0, shared)
    third = {"l": shared, "t": pair} if list_first else {"t": pair, "l": shared}
    records = [{"order_book_id": "A", "type": "CS", "x": shared}, {"order_book_id": "B", "type": "CS", "t": pair},
               {"order_book_id": "C", "type": "CS", **third}]
    loaded, expected = loaded_as_pickle_reads(write(tmp_path / "instruments.pk", records, protocol))
    assert alike(loaded, expected)
    first, second, last = loaded
    assert last["t"][1] is last["l"]
    lists = [first["x"], second["t"][1], last["l"]]
    assert len({id(v) for v in lists}) == 3


def body(value):
    """The opcodes (protocol 2, no memo) that make `value`."""
    return pickletools.optimize(pickle.dumps(value, 2))[2:-1]


DAY = np.datetime64("2015-01-05", "D")
# the dtype of a day, as numpy names it or as numpy pickles it
DAY_TYPES = {"named": Calls(np.dtype, "M8[D]", False, True),
             "as numpy pickles it": Built(*np.dtype("M8[D]").__reduce__())}


@pytest.mark.parametrize("made_as", DAY_TYPES)
def test_a_dtype_given_another_unit_after_its_number_was_made(tmp_path, made_as):
    # a day made, then its dtype given the unit of years: the day was made
    # with the unit the dtype had once the whole file was read, the year 18410
    def value(m):
        return (body(np.float64(0).__reduce__()[0]) + body(DAY_TYPES[made_as]) + put(m)
                + b"C\x08" + struct.pack("<q", DAY.astype(np.int64)) + b"\x86R"
                + get(m) + body(np.dtype("M8[Y]").__reduce__()[2]) + b"b0")
    path = tmp_path / "instruments.pk"
    path.write_bytes(forged_in_record_2(3, value))
    with open(path, "rb") as f:
        expected = pickle.load(f)[2]["x"]
    assert type(expected) is np.datetime64 and expected == DAY
    try:
        loaded = vars(ContractVault(str(path)).get_all_instruments()[2])["x"]
    except UnsafePickleError as e:
        assert str(e).startswith(f"refused to load {path}: "), e
    else:
        assert type(loaded) is np.datetime64 and loaded == expected and str(loaded) == "2015-01-05", repr(loaded)


# ------------------------------------------------ Ctrl-C

def numbered(n):
    return [{"order_book_id": str(i), "type": "CS", "rate": np.float64(i), "lot": np.int32(100),
             "tick": np.float32(0.5), "margin": np.float64(0.125)} for i in range(n)]


def unframed(data):
    return rewritten(data, lambda name, arg: None)


def numbered_file_parts():
    """(the opcodes up to the second record, those of a record before its
    number, between its number and its rate, after its rate) of the file
    pickle.dumps writes of numbered(n) at protocol 4, pickletools.optimize
    rewrites and a reader reads without its frames."""
    data = unframed(pickletools.optimize(pickle.dumps(numbered(2), 4)))
    at = data.index(b"}(h\x00")      # a record whose keys come from the memo
    head, record = data[:at], data[at:-2]
    before, after = record.split(b"\x8c\x011", 1)
    between, rest = after.split(struct.pack("<d", 1.0), 1)
    return head, before, between, rest


# makes numbered_file(n), n a multiple of 1000, from PARTS; the writer
# appends records to the list 1000 at a time
NUMBERED_FILE = """
import struct
head, before, between, rest = PARTS
def record(i):
    number = str(i).encode()
    return before + b"\\x8c" + bytes([len(number)]) + number + between + struct.pack("<d", i) + rest
def numbered_file(n):
    batches = [b"(" + b"".join(map(record, range(start, start + 1000))) + b"e" for start in range(1000, n, 1000)]
    return head + b"".join(map(record, range(1, 1000))) + b"e" + b"".join(batches) + b"."
"""

# a file of a million records each of four numpy numbers, its load sent
# SIGINT a second in from another process: [how the load ended, the
# seconds from the signal to its end, the seconds from the load's start
# to the signal]
INTERRUPTED = NUMBERED_FILE + """
import os
import signal
import time
from korvat.data.contract_vault import ContractVault
path = B + "/instruments.pk"
with open(path, "wb") as f:
    f.write(numbered_file(1_000_000))
signal.signal(signal.SIGINT, signal.default_int_handler)
read, write = os.pipe()
start = time.monotonic()
sender = os.fork()
if sender == 0:
    try:
        time.sleep(max(0.0, start + 1 - time.monotonic()))
        sent = time.monotonic()
        os.kill(os.getppid(), signal.SIGINT)
        os.write(write, struct.pack("<d", sent))
    finally:
        os._exit(0)
os.close(write)
try:
    ContractVault(path)
    ended = "loaded"
except KeyboardInterrupt:
    ended = "interrupted"
end = time.monotonic()
signal.signal(signal.SIGINT, signal.SIG_IGN)
os.waitpid(sender, 0)
sent = struct.unpack("<d", os.read(read, 8))[0]
answer = [ended, end - sent, sent - start]
"""


def test_ctrl_c_stops_a_long_load_within_a_second(child, tmp_path):
    # the signal was heard only some eight seconds after it was sent
    parts = numbered_file_parts()
    code = INTERRUPTED.replace("PARTS", repr(parts))
    scope = {}
    exec(NUMBERED_FILE.replace("PARTS", repr(parts)), scope)
    assert scope["numbered_file"](3000) == unframed(pickletools.optimize(pickle.dumps(numbered(3000), 4)))
    kind, text, answer = child.in_a_child(tmp_path, code, memory=3 * GiB, timeout=40)
    assert kind is None, text
    ended, heard_after, sent_after = answer
    assert ended == "interrupted", answer
    assert heard_after < 2, answer
    assert sent_after < 3, answer
