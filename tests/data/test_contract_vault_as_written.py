"""The instrument store reads a file as pickle.load reads it: files of
random plain data written by every writer at every protocol load into the
same values (their exact types, key order, the equal member a set keeps,
the sharing within a record), and files changed by one byte or cut short
either load alike, are refused, or fail for both."""
import collections
import copy
import datetime
import decimal
import io
import os
import pathlib
import pickle
import pickletools
import random
import struct
import sys
import warnings

import numpy as np
import pytest

from korvat.data.contract_vault import ContractVault, UnsafePickleError
from korvat.model.instrument import Instrument

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from pickle_writers import Items, ListedPickler, Members, Python2Pickler, Python2TuplePickler  # noqa: E402

# ------------------------------------------------------------ comparing a load with pickle's

# the record keys Instrument turns from texts into date-times
DATE_KEYS = ("listed_date", "de_listed_date", "maturity_date")
# the types whose objects a record may hold in several places
CONTAINERS = (list, tuple, dict, set, frozenset, bytearray)
MUTABLE = (list, dict, set, bytearray)
DATES = (datetime.date, datetime.datetime, datetime.time, datetime.timedelta, datetime.timezone)
EXACT = (str, bytes, bytearray, int, bool, type(None))


def shown(value, width=80):
    text = repr(value)
    return text if len(text) <= width else text[:width] + "..."


def float_bits(value):
    return struct.pack("<d", value)


class Agreement:
    """Walks one record as the store loaded it beside the same record as
    pickle.load read it, and tells the first place where they part: a type,
    a value, an order of keys, or a container held in two places by one
    and not by the other."""

    def __init__(self):
        self.paired = {}    # id of pickle's container: the loaded one in its place
        self.back = {}      # id of a loaded container: pickle's in its place

    def check(self, got, want, where):
        if type(got) is not type(want):
            return (f"{where}: a {type(got).__name__} {shown(got)} where pickle reads a {type(want).__name__} "
                    f"{shown(want)}")
        kind = type(want)
        # the empty tuple and frozenset may be one object wherever they are
        if isinstance(want, CONTAINERS) and not (kind in (tuple, frozenset) and not want):
            mine = self.paired.get(id(want))
            if mine is not None:
                return None if mine is got else (
                    f"{where}: pickle holds here the {kind.__name__} it holds at an earlier place of the record; "
                    f"the loaded record holds another one")
            theirs = self.back.get(id(got))
            if theirs is not None:
                return (f"{where}: the loaded record holds here the {kind.__name__} it holds at an earlier place; "
                        f"pickle holds another one")
            self.paired[id(want)] = got
            self.back[id(got)] = want
        if kind is float:
            same = float_bits(got) == float_bits(want)
        elif kind is complex:
            same = (float_bits(got.real), float_bits(got.imag)) == (float_bits(want.real), float_bits(want.imag))
        elif kind is decimal.Decimal:
            same = got.as_tuple() == want.as_tuple()
        elif kind in DATES:
            # a repr shows a fold and a time zone's name, which == leaves out
            same = repr(got) == repr(want)
        elif isinstance(want, np.generic):
            same = got.dtype.str == want.dtype.str and got.tobytes() == want.tobytes()
        elif isinstance(want, np.dtype):
            same = (got == want and got.str == want.str and got.name == want.name and got.flags == want.flags
                    and got.metadata == want.metadata)
        elif kind in EXACT:
            same = got == want
        elif kind in (list, tuple):
            if len(got) != len(want):
                return f"{where}: {len(got)} items where pickle reads {len(want)}: {shown(got)}"
            for at, (g, w) in enumerate(zip(got, want)):
                if (problem := self.check(g, w, f"{where}[{at}]")) is not None:
                    return problem
            return None
        elif kind in (dict, collections.OrderedDict):
            return self.check_items(got, want, where)
        elif kind in (set, frozenset):
            return self.check_members(got, want, where)
        else:
            return f"{where}: a {kind.__module__}.{kind.__qualname__}, which is no plain data"
        return None if same else f"{where}: {shown(got)} where pickle reads {shown(want)}"

    def check_items(self, got, want, where, skipped=()):
        if len(got) != len(want):
            return f"{where}: {len(got)} keys where pickle reads {len(want)}: {shown(list(got))}"
        for at, ((gk, gv), (wk, wv)) in enumerate(zip(list(got.items()), list(want.items()))):
            if (problem := self.check(gk, wk, f"{where} key {at}")) is not None:
                return problem
            if type(wk) is str and wk in skipped:
                continue
            if (problem := self.check(gv, wv, f"{where}[{shown(wk, 40)}]")) is not None:
                return problem
        if type(want) is collections.OrderedDict:
            got_names, want_names = vars(got), vars(want)
            if list(got_names) != list(want_names):
                return f"{where}: attributes {list(got_names)} where pickle reads {list(want_names)}"
            for name, value in want_names.items():
                if (problem := self.check(got_names[name], value, f"{where}.{name}")) is not None:
                    return problem
        return None

    def check_members(self, got, want, where):
        if len(got) != len(want):
            return f"{where}: {len(got)} members where pickle reads {len(want)}: {shown(got)}"
        found = {member: member for member in got}
        unmatched = []
        for member in want:
            if member in found:
                pair = found.pop(member)
                if (problem := self.check(pair, member, f"{where} member {shown(member, 40)}")) is not None:
                    return problem
            else:
                unmatched.append(member)    # not equal to itself: a nan
        left = sorted(found, key=lambda m: (type(m).__name__, repr(m)))
        for g, w in zip(left, sorted(unmatched, key=lambda m: (type(m).__name__, repr(m)))):
            if (problem := self.check(g, w, f"{where} member {shown(w, 40)}")) is not None:
                return problem
        return None


def mutables(value, found=None):
    """The mutable containers `value` holds, itself among them, by id."""
    found = {} if found is None else found
    if id(value) in found or not isinstance(value, CONTAINERS):
        return found
    if isinstance(value, MUTABLE):
        found[id(value)] = value
    if isinstance(value, bytearray):
        return found
    items = value.items() if isinstance(value, dict) else value
    for item in items:
        mutables(item, found)
    if type(value) is collections.OrderedDict:
        mutables(vars(value), found)
    return found


def records_disagreement(instruments, records):
    """Where the store's instruments part from the records pickle.load
    read, or None: each record as pickle reads it (its date keys aside),
    and no mutable container held by two instruments."""
    if type(records) is not list or len(instruments) != len(records):
        return f"{len(instruments)} instruments where pickle reads {shown(records)}"
    owners = {}
    for at, (instrument, record) in enumerate(zip(instruments, records)):
        if type(instrument) is not Instrument:
            return f"record {at} loads as a {type(instrument).__name__}"
        loaded = vars(instrument)
        if type(loaded) is not type(record):
            return f"record {at}: a {type(loaded).__name__} where pickle reads a {type(record).__name__}"
        agreement = Agreement()
        agreement.paired[id(record)], agreement.back[id(loaded)] = loaded, record
        problem = agreement.check_items(loaded, record, f"record {at}", skipped=DATE_KEYS)
        if problem is not None:
            return problem
        for key, value in mutables(loaded).items():
            if owners.setdefault(key, at) != at:
                return (f"record {at} holds the {type(value).__name__} {shown(value)} that record {owners[key]} "
                        f"holds: a record's values are its own")
    return None


def takes(records):
    """Whether Instrument takes every record of what pickle read: a list of
    dicts whose id and type are texts and that name no dates."""
    return type(records) is list and all(
        type(r) in (dict, collections.OrderedDict) and type(r.get("order_book_id")) is str
        and type(r.get("type")) is str and not any(k in r for k in DATE_KEYS) for r in records)


# what the child prints before it loads a file each way: the last such
# line names the load that ended the process
STORE, PICKLE = "ContractVault ", "pickle.load "


def malformed(value):
    """Whether `value` holds a date or time of fields out of their range,
    which unpickling its state makes and its type's constructor refuses."""
    seen = set()

    def walk(value):
        if isinstance(value, (datetime.date, datetime.time)):
            fields = ("year", "month", "day") if type(value) is datetime.date else \
                ("hour", "minute", "second", "microsecond") if type(value) is datetime.time else \
                ("year", "month", "day", "hour", "minute", "second", "microsecond")
            try:
                type(value)(*(getattr(value, name) for name in fields))
            except ValueError:
                return True
            return False
        if not isinstance(value, (list, tuple, dict, set, frozenset)) or id(value) in seen:
            return False
        seen.add(id(value))
        items = [v for item in value.items() for v in item] if isinstance(value, dict) else list(value)
        if type(value) is collections.OrderedDict:
            items += list(vars(value).values())
        return any(map(walk, items))

    return walk(value)


def verdict(path, unpicklable=False):
    """How the store's load of the file at `path` stands to pickle.load's:
    ("alike", ""), ("both refuse", ""), ("refused", why) when the store
    refuses what pickle may read as it may, or ("disagree", how).
    unpicklable: pickle.load ended the process on this file (numpy's
    rebuilding of a number from a forged type can), which counts as a
    refusal. pickle.load runs after the store's load and only when the
    store does not refuse the file as more than plain data, which is
    allowed whatever pickle makes of it."""
    try:
        instruments = ContractVault(path).get_all_instruments()
    except UnsafePickleError as e:
        return "refused", f"{type(e).__name__}: {str(e)[:300]}"
    except Exception as e:
        error = e
    except BaseException as e:
        return "disagree", f"the store let {type(e).__name__} escape: {e}"
    else:
        error = None
    print(PICKLE + os.path.basename(path), flush=True)
    if unpicklable:
        unpickled = "the end of the process"
    else:
        try:
            with open(path, "rb") as f:
                records = pickle.load(f)
        except BaseException as e:
            unpickled = f"{type(e).__name__}: {e}"
        else:
            unpickled = None
    if error is not None:
        if unpickled is not None:
            return "both refuse", ""
        said = f"{type(error).__name__}: {str(error)[:300]}"
        if isinstance(error, (TypeError, ValueError)) and not takes(records) or malformed(records):
            return "refused", said
        if isinstance(error, pickle.UnpicklingError):
            # a stream no writer writes (a memo index past what was read,
            # a frame that ends within an opcode), which the other tests
            # of the store want refused so
            return "refused as no writer's stream", said
        return "disagree", f"the store fails with {said} where pickle reads {shown(records, 300)}"
    if unpickled is not None:
        return "disagree", f"the store loads what pickle refuses with {unpickled[:300]}"
    problem = records_disagreement(instruments, records)
    return ("alike", "") if problem is None else ("disagree", problem)


def verdicts(folder):
    """Judges each file of `folder`/files not yet judged, appending [its
    name, the verdict, why] to `folder`/verdicts as it goes; the files
    named in `folder`/unpicklable are judged as pickle.load ending the
    process."""
    import json

    judged = os.path.join(folder, "verdicts")
    done, unpicklable = set(), set()
    if os.path.exists(judged):
        with open(judged) as f:
            done = {json.loads(line)[0] for line in f}
    if os.path.exists(os.path.join(folder, "unpicklable")):
        with open(os.path.join(folder, "unpicklable")) as f:
            unpicklable = set(f.read().splitlines())
    with open(judged, "a") as out:
        for name in sorted(os.listdir(os.path.join(folder, "files"))):
            if name not in done:
                print(STORE + name, flush=True)
                kind, why = verdict(os.path.join(folder, "files", name), name in unpicklable)
                out.write(json.dumps([name, kind, why]) + "\n")
                out.flush()


# the child judges the files of the folder B with verdicts() of this module
JUDGE = f"""
import runpy
runpy.run_path({os.path.abspath(__file__)!r})["verdicts"](B)
"""


def judged(child, folder, timeout=120):
    """[name, verdict, why] of each file of `folder`/files, judged in
    children: one that pickle.load kills or hangs is followed by another
    that judges the files left; the test fails when the store's load (or
    anything but pickle.load) ends one."""
    import json

    while True:
        out = child.run(folder, JUDGE, memory=1 << 30, timeout=timeout)
        if out.ended is None:
            assert out.kind is None, f"{out.kind}: {out.text}"
            break
        lines = [line for line in out.output.splitlines() if line.startswith((STORE, PICKLE))]
        if not (out.crashed or out.ended.startswith("still ran")) or not lines or not lines[-1].startswith(PICKLE):
            pytest.fail(f"the child {out.ended} in {lines[-1] if lines else 'no load'}:\n{out.output[-2000:]}")
        with open(folder / "unpicklable", "a") as f:
            f.write(lines[-1][len(PICKLE):] + "\n")
    with open(folder / "verdicts") as f:
        return [json.loads(line) for line in f]


# ------------------------------------------------------------ writers


def pickled(value, protocol, pickler=pickle._Pickler, fast=False):
    out = io.BytesIO()
    writer = pickler(out, protocol)
    writer.fast = fast
    writer.dump(value)
    return out.getvalue()


ALL = range(pickle.HIGHEST_PROTOCOL + 1)
# name: (the protocols, the bytes of a generated file at a protocol, or
# None where the writer cannot write it)
WRITERS = {
    "pickle.dumps": (ALL, lambda made, p: pickle.dumps(made.plain, p)),
    "pickle._Pickler": (ALL, lambda made, p: pickled(made.plain, p)),
    # builtins under its own name, where protocols 0 to 2 write Python 2's
    "pickle.dumps without Python 2's names": (range(3), lambda made, p: pickle.dumps(made.plain, p, fix_imports=False)),
    "pickletools.optimize of pickle.dumps": (ALL, lambda made, p: pickletools.optimize(pickle.dumps(made.plain, p))),
    "pickletools.optimize of pickle._Pickler": (ALL, lambda made, p: pickletools.optimize(pickled(made.plain, p))),
    # without a memo: what is held twice is written twice, what holds
    # itself cannot be written
    "pickle.Pickler without a memo": (ALL, lambda made, p: None if made.cyclic else
                                      pickled(made.plain, p, pickle.Pickler, fast=True)),
    # an OrderedDict holding itself cannot be written as a call with its items
    "Python 2's pickler": (range(3), lambda made, p: None if made.cyclic else pickled(made.plain, p, Python2Pickler)),
    "Python 2's pickler, items as tuples": (range(3), lambda made, p: None if made.cyclic else
                                            pickled(made.plain, p, Python2TuplePickler)),
    "a pickler listing equal members": (ALL, lambda made, p: pickled(made.listed, p, ListedPickler)),
}

# ------------------------------------------------------------ random plain data

CST = datetime.timezone(datetime.timedelta(hours=8), "CST")
# values equal to one another (and of one hash), of different types or
# spellings (a decimal and a numpy integer cannot be compared)
EQUAL_GROUPS = [
    [1.5, np.float64(1.5), np.float32(1.5), np.float16(1.5), decimal.Decimal("1.5"), decimal.Decimal("1.50"),
     complex(1.5, 0), np.complex128(1.5), np.complex64(1.5)],
    [1, True, 1.0, np.int64(1), np.uint8(1), np.int8(1), np.bool_(True), np.float64(1), np.uint64(1)],
    [1, True, decimal.Decimal(1), decimal.Decimal("1.000"), np.float64(1), np.bool_(True)],
    [0, False, 0.0, -0.0, np.float64(-0.0), np.bool_(False), np.int16(0), 0j],
    [0, False, -0.0, decimal.Decimal("-0"), decimal.Decimal("0E+3"), np.float32(0)],
    ["ab", np.str_("ab")],
    [b"ab", np.bytes_(b"ab")],
    [2 ** 70, decimal.Decimal(2 ** 70), float(2 ** 70)],
    [datetime.timedelta(seconds=5), np.timedelta64(5, "s")],
    [(1, "a"), (True, np.str_("a")), (np.float64(1), "a")],
    [frozenset({1.5}), frozenset({np.float64(1.5)}), frozenset({decimal.Decimal("1.50")})],
]

INT_TYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
INEXACT_TYPES = [np.float16, np.float32, np.float64, np.complex64, np.complex128]
TIME_UNITS = ["D", "s", "ms", "us", "ns", "m", "5m", "Y", "M", "W", "h", "15s", ""]
DTYPES = ["?", "b", "B", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "c8", "c16", "M8", "M8[ns]",
          "M8[D]", "M8[5m]", "m8", "m8[us]", "m8[W]", "U3", "U1", "U", "S2", "S"]
DECIMALS = ["1.250", "-0", "0E-7", "NaN", "-NaN", "NaN123", "sNaN", "-sNaN5", "Infinity", "-Infinity",
            "1e-999999", "-9.99E+999999", "123456789012345678901234567890.5", "1E+30"]
FLOATS = [0.0, -0.0, 0.1, -2.25, 1e308, 5e-324, float("inf"), float("-inf"), float("nan"), 2.0 ** 53 + 2]
INTS = [0, -1, 255, 256, 65535, 2 ** 31 - 1, -2 ** 31, 2 ** 31, 2 ** 63 - 1, -2 ** 63, 2 ** 63, 2 ** 64, -2 ** 64]
# characters a text is drawn from: what protocol 0 escapes, past Latin-1,
# past the basic plane, a lone surrogate
CHARACTERS = "abcXYZ019 .-_\n\r\t\\\x00\x7f\x80\xe9\xff\u0100\u4e2d\u6587\ud7ff\ue000\ufffe\U0001f600\U0010ffff\ud800"
NAMES = ["note", "rate", "extra", "tags_"]     # attributes set on an OrderedDict
BIG = 70_000    # more than a frame of protocol 4 holds
DEEPEST = 99    # containers nested below a record, the record the 100th level: the most allowed


class Made:
    """A generated file: its records as plain data (`plain`), the same with
    equal members and keys listed as the file lists them (`listed`),
    whether something in it holds itself (`cyclic`), and what the generator
    put in it (`features`)."""

    def __init__(self, listed, cyclic, features):
        self.listed, self.cyclic, self.features = listed, cyclic, features
        self.plain = copy.deepcopy(listed)


class Generator:
    """Makes random files of plain instrument records from a seed."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        # some files hold a value longer than a frame of protocol 4, some
        # a record of containers nested as deep as a record's may
        self.big = {1: str, 2: bytes, 3: bytearray}.get(seed % 8)
        self.deep = seed % 4 == 2

    def note(self, feature):
        self.features.add(feature)

    def file(self):
        rng = self.rng
        self.features, self.cyclic, self.across = set(), False, []
        # half the files hold nothing that holds itself, for the writers
        # that cannot write such a file
        self.loops = rng.random() < 0.5
        records = []
        for at in range(rng.randint(1, 6)):
            if records and rng.random() < 0.1:
                records.append(rng.choice(records))
                self.note("a record listed again")
                continue
            while True:
                features, cyclic = set(self.features), self.cyclic
                record, made = self.record(at)
                if not walked(record, 100_000):
                    break
                self.features, self.cyclic = features, cyclic     # too much for a record: drawn again
            records.append(record)
            self.across += made
        if self.big:
            record, kind = rng.choice(records), self.big
            self.note(f"a {kind.__name__} of more than a frame")
            size = BIG + rng.randrange(BIG)
            record[f"field {len(record)}"] = "".join(rng.choices(CHARACTERS, k=size)) if kind is str else \
                kind(rng.randbytes(size))
        if self.deep:
            # the last record: nothing else reaches it, deeper still
            records.append({"order_book_id": "deep", "type": "CS", "x": self.nested_to_the_limit()})
        return Made(records, self.cyclic, self.features)

    def nested_to_the_limit(self):
        """Containers of random kinds nested DEEPEST levels deep (an
        OrderedDict's attribute counts two levels: the OrderedDict and its
        attributes)."""
        rng = self.rng
        value = self.atom()
        while not fit_for_a_key(value):
            value = self.atom()
        levels, hashable = 0, True
        while levels < DEEPEST:
            kinds = ["list", "tuple", "dict", "ordered"] + (["attribute"] if levels + 2 <= DEEPEST else []) + (
                ["frozenset", "set", "key"] if hashable else [])
            kind = rng.choice(kinds)
            levels += 1
            if kind == "list":
                value = [value]
            elif kind == "tuple":
                value = (value,)
            elif kind == "dict":
                value = {"x": value}
            elif kind == "ordered":
                value = collections.OrderedDict(x=value)
            elif kind == "attribute":
                ordered = collections.OrderedDict()
                ordered.note = value
                value, levels = ordered, levels + 1
            elif kind == "frozenset":
                value = frozenset({value})
            elif kind == "set":
                value = {value}
            else:
                value = {value: 1}
            hashable = hashable and kind in ("tuple", "frozenset")
        self.note("containers nested as deep as a record's may")
        return value

    def record(self, at):
        rng = self.rng
        self.deepest = rng.randint(1, 6)
        self.within, self.keys_made, self.ancestors = [], [], []
        record = collections.OrderedDict() if rng.random() < 0.2 else {}
        self.ancestors.append(record)
        names = ["order_book_id", "type"] + [None] * rng.randint(0, 12)
        rng.shuffle(names)
        for name in names:
            if name == "order_book_id":
                record[name] = f"{at:06d}.XSHE" if rng.random() < 0.8 else self.text()
            elif name == "type":
                record[name] = rng.choice(["CS", "ETF", "Future", "", "\u4e2d"])
            else:
                record[self.key(1) if rng.random() < 0.2 else f"field {len(record)}"] = self.value(1)
        if type(record) is collections.OrderedDict and rng.random() < 0.3:
            setattr(record, rng.choice(NAMES), self.value(1))
            self.note("a record's attributes")
        if self.loops and rng.random() < 0.1:
            record["itself"] = record
            self.cyclic = True
            self.note("a record holding itself")
        self.ancestors.pop()
        return record, self.within

    def value(self, depth):
        rng = self.rng
        roll = rng.random()
        if depth >= self.deepest or roll < 0.4:
            return self.atom()
        if roll < 0.47 and self.within:
            self.note("a container held twice in a record")
            return rng.choice(self.within)
        if roll < 0.51 and self.across:
            shared = rng.choice(self.across)
            self.note(f"a {type(shared).__name__} held by an earlier record")
            return shared
        if roll < 0.54 and self.loops:
            self.cyclic = True
            self.note("a container holding itself")
            return rng.choice(self.ancestors)
        if roll < 0.6:
            return self.equal_members(depth)
        if roll < 0.63 and self.loops:
            return self.looped_tuple()
        kind = rng.choice([list, list, tuple, tuple, dict, dict, collections.OrderedDict, set, frozenset])
        count = rng.choice([0, 1, 1, 2, 2, 3, 3, 4, 5])
        if count == 0:
            self.note(f"an empty {kind.__name__}")
        if kind in (set, frozenset):
            made = kind(self.keys(depth + 1, count))
        elif kind is tuple:
            made = tuple(self.value(depth + 1) for _ in range(count))
        else:
            made = kind()
            self.ancestors.append(made)
            if kind is list:
                made.extend(self.value(depth + 1) for _ in range(count))
            else:
                for key in self.keys(depth + 1, count):
                    made[key] = self.value(depth + 1)
            if kind is collections.OrderedDict and rng.random() < 0.4:
                for name in rng.sample(NAMES, rng.randint(1, 2)):
                    setattr(made, name, self.value(depth + 1))
                self.note("an OrderedDict's attributes")
            self.ancestors.pop()
        self.note(f"{kind.__name__} at level {depth + 1}")
        self.within.append(made)
        return made

    def looped_tuple(self):
        """A tuple holding a list (or dict) that holds the tuple."""
        self.cyclic = True
        self.note("a tuple holding a container holding the tuple")
        holder = [] if self.rng.random() < 0.5 else {}
        looped = (holder, self.atom())
        if type(holder) is list:
            holder.append(looped)
        else:
            holder["back"] = looped
        self.within += [holder, looped]
        return looped

    def equal_members(self, depth):
        """Equal values of different types or spellings in a set, a
        frozenset or a dict, listed in a random order."""
        rng = self.rng
        group = rng.choice(EQUAL_GROUPS)
        chosen = rng.sample(group, rng.randint(2, min(3, len(group))))
        form = rng.choice(["set", "frozenset", "tuples in a set", "keys", "ordered keys", "python 2 keys"])
        self.note(f"equal members listed: {form}")
        if form == "set":
            members = without_clashes(chosen + self.keys(depth + 1, rng.randint(0, 2)))
            rng.shuffle(members)
            return Members(set, members)
        if form == "frozenset":
            return Members(frozenset, chosen)
        if form == "tuples in a set":
            return Members(set, [(member, "same") for member in chosen])
        return Items([(member, self.value(depth + 1)) for member in chosen], ordered=form != "keys",
                     python_2=form == "python 2 keys")

    def keys(self, depth, count):
        """Up to `count` members of a set or keys of a dict."""
        return without_clashes([self.key(depth) for _ in range(count)])

    def key(self, depth):
        """A value a set or a dict may hold as a member or a key."""
        rng = self.rng
        roll = rng.random()
        if roll < 0.08 and self.keys_made:
            self.note("a key held twice")
            return rng.choice(self.keys_made)
        if roll < 0.2 and depth < self.deepest:
            count = rng.choice([0, 1, 2, 3])
            kind = rng.choice([tuple, frozenset])
            made = kind(self.keys(depth + 1, count))
            self.keys_made.append(made)
            self.note(f"a {kind.__name__} as a key")
            return made
        while True:
            value = self.atom()
            if fit_for_a_key(value):
                return value

    def atom(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.3:
            return self.numpy_value()
        if roll < 0.34:
            text = rng.choice(DTYPES)
            self.note(f"the numpy type {text}")
            return np.dtype(text)
        maker = rng.choice([self.text, self.text, self.raw, self.raw, self.number, self.number, self.number,
                            self.decimal, self.moment, self.moment, lambda: rng.choice([None, True, False])])
        value = maker()
        if type(value) is bytearray:
            self.within.append(value)
        return value

    def text(self):
        rng = self.rng
        return "".join(rng.choices(CHARACTERS, k=rng.choice([0, 1, 3, 8, 20])))

    def raw(self):
        rng = self.rng
        kind = rng.choice([bytes, bytes, bytearray])
        return kind(rng.randbytes(rng.choice([0, 1, 2, 9, 40])))

    def number(self):
        rng = self.rng
        kind = rng.choice(["int", "huge", "float", "complex"])
        if kind == "int":
            return rng.choice(INTS + [rng.randint(-1000, 1000)])
        if kind == "huge":
            self.note("a huge int")
            return rng.choice([-1, 1]) * rng.getrandbits(rng.randint(65, 3000))
        if kind == "float":
            return rng.choice(FLOATS + [rng.uniform(-1e6, 1e6), bits_of(rng, "<d")])
        return complex(rng.choice(FLOATS), rng.choice(FLOATS))

    def decimal(self):
        rng = self.rng
        if rng.random() < 0.5:
            return decimal.Decimal(rng.choice(DECIMALS))
        return decimal.Decimal(f"{rng.randint(-10 ** 20, 10 ** 20)}E{rng.randint(-40, 40)}")

    def zone(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.4:
            return None
        if roll < 0.55:
            return datetime.timezone.utc
        offset = datetime.timedelta(minutes=rng.randint(-1439, 1439), seconds=rng.choice([0, 0, 7]),
                                    microseconds=rng.choice([0, 0, 5]))
        if rng.random() < 0.5:
            self.note("a named time zone")
            return datetime.timezone(offset, rng.choice(["CST", "", "\u4e2d", self.text()]))
        return datetime.timezone(offset)

    def moment(self):
        rng = self.rng
        kind = rng.choice(["date", "datetime", "time", "timedelta", "timezone"])
        self.note(f"a {kind}")
        day = datetime.date.fromordinal(rng.randint(1, datetime.date.max.toordinal()))
        clock = dict(hour=rng.randrange(24), minute=rng.randrange(60), second=rng.randrange(60),
                     microsecond=rng.choice([0, rng.randrange(1000000)]), fold=rng.choice([0, 0, 1]))
        if kind == "date":
            return day
        if kind == "datetime":
            return datetime.datetime.combine(day, datetime.time(**clock), tzinfo=self.zone())
        if kind == "time":
            return datetime.time(**clock, tzinfo=self.zone())
        if kind == "timedelta":
            days = rng.choice([0, rng.randint(-1000, 1000), rng.randint(-999999999, 999999999)])
            return datetime.timedelta(days, rng.randrange(86400), rng.randrange(1000000))
        return self.zone() or datetime.timezone.utc

    def numpy_value(self):
        rng = self.rng
        kind = rng.choice(["bool", "int", "float", "datetime64", "timedelta64", "str", "bytes"])
        if kind == "bool":
            value = np.bool_(rng.random() < 0.5)
        elif kind == "int":
            made = rng.choice(INT_TYPES)
            info = np.iinfo(made)
            value = made(rng.choice([info.min, info.max, 0, rng.randint(info.min, info.max)]))
        elif kind == "float":
            made = rng.choice(INEXACT_TYPES)
            if rng.random() < 0.5:
                value = np.frombuffer(rng.randbytes(np.dtype(made).itemsize), made)[0]    # any bits, nans among them
            else:
                with np.errstate(over="ignore"):
                    value = made(rng.choice(FLOATS))
        elif kind in ("datetime64", "timedelta64"):
            made = getattr(np, kind)
            unit = rng.choice(TIME_UNITS)
            if rng.random() < 0.1:
                value = made("NaT", unit) if unit else made("NaT")
            elif unit:
                value = made(rng.randint(-10 ** 6, 10 ** 6), unit)
            else:
                # a datetime64 of the generic unit is NaT alone
                value = made(rng.randint(-10 ** 6, 10 ** 6)) if kind == "timedelta64" else made("NaT")
        elif kind == "str":
            value = np.str_(self.text())
        else:
            value = np.bytes_(rng.randbytes(rng.choice([0, 1, 5])) + rng.choice([b"", b"\x00"]))
        self.note(f"the numpy value {type(value).__name__}")
        return value


def bits_of(rng, layout):
    return struct.unpack(layout, rng.randbytes(struct.calcsize(layout)))[0]


def without_clashes(keys):
    """`keys` less each that, of the hash of an earlier one, compares with
    it by raising or warning (numpy's numbers beside a decimal or a huge
    int): a set or dict could not hold them all."""
    kept = []
    for key in keys:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                set(kept + [key])
            except Exception:
                continue
        kept.append(key)
    return kept


def fit_for_a_key(value):
    """Whether `value` may be a set member or a dict key the comparison can
    find again: hashable, equal to itself, and of a time unit numpy can
    compare with any other."""
    try:
        hash(value)
    except (TypeError, ValueError):     # a signaling NaN, a timedelta64 of the generic unit
        return False
    if isinstance(value, (np.datetime64, np.timedelta64)) and np.datetime_data(value.dtype)[0] in ("Y", "M"):
        return False
    return bool(value == value)


def walked(value, limit):
    """Whether printing `value` walks more than `limit` values (a value it
    holds again counted each time it is reached, one it is within once)."""
    count, path = 0, set()

    def walk(value):
        nonlocal count
        count += 1
        if count > limit or not isinstance(value, (list, tuple, dict, set, frozenset)) or id(value) in path:
            return
        path.add(id(value))
        items = [v for item in value.items() for v in item] if isinstance(value, dict) else list(value)
        if type(value) is collections.OrderedDict:
            items += list(vars(value).values())
        for item in items:
            walk(item)
        path.discard(id(value))

    walk(value)
    return count > limit


SEEDS = range(32)


@pytest.fixture(scope="module")
def generated():
    return {seed: Generator(seed).file() for seed in SEEDS}


# ------------------------------------------------------------ the tests


def test_the_generated_files_hold_what_they_are_made_to_test(generated):
    # what the comparison of loads relies on the generator to make
    features = set().union(*(made.features for made in generated.values()))
    wanted = {f"the numpy value {t.__name__}" for t in (np.bool_, *INT_TYPES, *INEXACT_TYPES, np.datetime64,
                                                         np.timedelta64, np.str_, np.bytes_)}
    wanted |= {f"a {kind.__name__} held by an earlier record" for kind in (list, dict, collections.OrderedDict, set,
                                                                          bytearray, tuple)}
    wanted |= {f"an empty {kind.__name__}" for kind in (list, tuple, dict, set, frozenset)}
    wanted |= {f"equal members listed: {form}" for form in ("set", "frozenset", "tuples in a set", "keys",
                                                            "ordered keys", "python 2 keys")}
    wanted |= {f"a {kind}" for kind in ("date", "datetime", "time", "timedelta", "timezone")}
    wanted |= {f"a {kind.__name__} of more than a frame" for kind in (str, bytes, bytearray)}
    wanted |= {"a container held twice in a record", "a container holding itself", "a key held twice",
               "a tuple holding a container holding the tuple", "an OrderedDict's attributes", "a named time zone",
               "a record listed again", "a record holding itself", "a record's attributes", "a huge int",
               "list at level 6", "dict at level 5", "containers nested as deep as a record's may"}
    assert wanted <= features, sorted(wanted - features)
    # each group's values are equal, of one hash, and compare without error
    for group in EQUAL_GROUPS:
        assert without_clashes(group) == group and len(set(map(hash, group))) == len(set(group)) == 1, group
    # the writers without a memo and of Python 2 have files to write
    assert 4 <= sum(not made.cyclic for made in generated.values()) <= len(SEEDS) - 4


@pytest.mark.parametrize("writer", WRITERS)
def test_files_any_writer_makes_load_as_pickle_reads_them(child, tmp_path, generated, writer):
    protocols, write = WRITERS[writer]
    files = tmp_path / "files"
    files.mkdir()
    for seed, made in generated.items():
        for protocol in protocols:
            data = write(made, protocol)
            if data is not None:
                (files / f"seed {seed:02d}, protocol {protocol}.pk").write_bytes(data)
    found = judged(child, tmp_path)
    assert len(found) == len(os.listdir(files)) > len(SEEDS) // 2
    unlike = [line for line in found if line[1] != "alike"]
    assert not unlike, f"{writer}: {len(unlike)} of {len(found)} files: {unlike[:6]}"


def equal_pairs():
    """Every two members of an equal group, each first in turn."""
    return [(a, b) for group in EQUAL_GROUPS for a in group for b in group if a is not b]


@pytest.mark.parametrize("protocol", ALL)
def test_of_equal_members_and_keys_the_one_pickle_keeps_is_kept(child, tmp_path, protocol):
    records = []
    for at, (first, second) in enumerate(equal_pairs()):
        record = {"order_book_id": str(at), "type": "CS", "set": Members(set, [first, 7, second]),
                  "frozen": Members(frozenset, [second, first]), "keys": Items([(first, "a"), (second, "b")]),
                  "tuples": Members(set, [(first, 1), (second, 1)]),
                  "nested": Members(frozenset, [frozenset({first}), frozenset({second})]),
                  "ordered": Items([(second, 1), ("x", 2), (first, 3)], ordered=True)}
        if protocol <= 2:
            record["python 2"] = Items([(first, 1), (second, 2)], ordered=True, python_2=True)
        records.append(record)
    # the records once more, each held again: its copies made from the first
    data = pickled(records + records, protocol, ListedPickler)
    written = pickle.loads(data)
    assert all(len(r["set"]) == 2 and len(r["keys"]) == 1 and len(r["ordered"]) == 2 for r in written)
    (tmp_path / "files").mkdir()
    (tmp_path / "files" / "instruments.pk").write_bytes(data)
    found = judged(child, tmp_path)
    assert found == [["instruments.pk", "alike", ""]], f"protocol {protocol}: {found}"


def looped_through(kind):
    """A tuple holding a container of `kind` that holds the tuple."""
    holder = [] if kind == "list" else {} if kind == "dict" else collections.OrderedDict()
    looped = (holder, "s")
    if kind == "list":
        holder.append(looped)
    elif kind == "ordered dict's attribute":
        holder.back = looped
    else:
        holder["back"] = looped
    return looped


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("kind", ["list", "dict", "ordered dict", "ordered dict's attribute"])
def test_a_tuple_reached_again_through_what_it_holds_is_one_tuple_in_a_later_records_copy(child, tmp_path,
                                                                                        kind, protocol):
    # the later record's copy of the tuple held, within the container, a
    # second copy of the tuple
    looped = looped_through(kind)
    records = [{"order_book_id": "A", "type": "CS", "x": looped}, {"order_book_id": "B", "type": "CS", "y": [looped]}]
    (tmp_path / "files").mkdir()
    (tmp_path / "files" / "instruments.pk").write_bytes(pickle.dumps(records, protocol))
    found = judged(child, tmp_path)
    assert found == [["instruments.pk", "alike", ""]], (kind, protocol, found)


# values protocol 2 names by Python 2's module name (__builtin__), which
# pickle maps to builtins at protocols 0 to 2 only: (the value, the
# protocol the file then claims)
PYTHON_2_NAMED = {"a set at protocol 3": ({1}, 3), "a set at protocol 4": ({1}, 4), "a set at protocol 5": ({1}, 5),
                  "a frozenset": (frozenset({1}), 3), "a bytearray": (bytearray(b"x"), 3),
                  "a complex number": (1j, 3)}


@pytest.mark.parametrize("case", PYTHON_2_NAMED)
def test_python_2_module_names_past_protocol_2_are_refused_as_pickle_refuses_them(child, tmp_path, case):
    value, protocol = PYTHON_2_NAMED[case]
    data = pickle.dumps([{"order_book_id": "A", "type": "CS", "x": value}], 2)
    assert b"c__builtin__\n" in data
    (tmp_path / "files").mkdir()
    (tmp_path / "files" / "instruments.pk").write_bytes(b"\x80" + bytes([protocol]) + data[2:])
    found = judged(child, tmp_path)
    # refused as a global no instruments file names, before pickle would
    # look for the module
    assert len(found) == 1 and found[0][1] == "refused", (case, found)
    assert "names the global __builtin__." in found[0][2], (case, found)


def small_records():
    shared = ["x", np.int64(1)]
    looped = [np.float64(0.5)]
    looped.append(looped)
    ordered = collections.OrderedDict(a=1)
    ordered.note = "n"
    plain = [{"order_book_id": "A", "type": "CS", "n": (1, -2.5, None, True, 10 ** 20), "s": {"a", 2},
              "f": frozenset({3}), "b": b"\x00\xff", "ba": bytearray(b"z"), "l": shared, "again": shared,
              "o": ordered, "loop": looped},
             {"order_book_id": "B", "type": "ETF", "l": shared, "c": 1 + 2j, "d": decimal.Decimal("-1.5")}]
    timed = [{"order_book_id": "C", "type": "CS", "when": datetime.date(2015, 1, 5),
              "at": datetime.datetime(2015, 1, 5, 9, 30, tzinfo=CST), "t": datetime.time(9, 30, 1, 5),
              "span": datetime.timedelta(days=-1, seconds=5), "f": np.float64(1.5), "i": np.int32(7),
              "day": np.datetime64("2015-01-05"), "u": np.str_("ab"), "dtype": np.dtype("M8[ns]"),
              "keys": {np.int64(5): "a"}}]
    return plain, timed


# the files changed byte by byte: how each is written
MUTATED = {
    "plain values at protocol 0": lambda: pickle.dumps(small_records()[0], 0),
    "plain values at protocol 2": lambda: pickle.dumps(small_records()[0], 2),
    "plain values at protocol 5": lambda: pickle.dumps(small_records()[0], 5),
    "dates and numpy values at protocol 2": lambda: pickletools.optimize(pickle.dumps(small_records()[1], 2)),
    "dates and numpy values at protocol 4": lambda: pickle.dumps(small_records()[1], 4),
    "dates and ordered dicts as Python 2 writes them": lambda: pickled(
        [dict(small_records()[1][0], o=small_records()[0][0]["o"])], 2, Python2Pickler),
}


@pytest.mark.parametrize("case", MUTATED)
def test_files_changed_by_a_byte_or_cut_short_load_alike_or_are_refused(child, tmp_path, case):
    # the store never crashes, hangs or loads what pickle refuses; what
    # pickle reads it loads alike or refuses as no plain records
    data = MUTATED[case]()
    rng = random.Random(case)
    changed = {}
    for at, byte in enumerate(data):
        for new in sorted({byte ^ 0x01, byte ^ 0x80, rng.randrange(256)} - {byte}):
            changed.setdefault(data[:at] + bytes([new]) + data[at + 1:], f"byte {at:04d} made 0x{new:02x}")
    for end in range(len(data)):
        changed.setdefault(data[:end], f"cut at byte {end:04d}")
    folder = tmp_path / "files"
    folder.mkdir()
    for mutant, name in changed.items():
        (folder / f"{name}.pk").write_bytes(mutant)
    found = judged(child, tmp_path)
    counts = collections.Counter(kind for _, kind, _ in found)
    disagreements = [line for line in found if line[1] == "disagree"]
    assert not disagreements, f"{case}: {len(disagreements)} of {len(found)} files: {disagreements[:8]}"
    assert len(found) == len(changed) and counts["alike"] and counts["both refuse"], (case, counts)
