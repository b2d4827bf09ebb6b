"""How the instrument store's tests write their pickles: a file of records,
values that pickle as a chosen call, picklers that write as Python 2 does
or list equal members and keys in a given order, and a pickle's opcodes
taken apart and put together again with some of them replaced; and the
code a test runs in a child to time a store's load of one."""
import collections
import copy
import datetime
import pickle
import pickletools


def write(path, obj, protocol=pickle.HIGHEST_PROTOCOL, pickler=pickle.Pickler):
    """`obj` pickled by `pickler` at `protocol` into the file at `path`, the
    path as a text."""
    with open(path, "wb") as f:
        pickler(f, protocol=protocol).dump(obj)
    return str(path)


# ------------------------------------------------------------ chosen calls

class Calls:
    """Pickles as a call of `function(*args)`."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


class Built(Calls):
    """Pickles as a call of `function(*args)`, then the state given to what
    the call made (pickle's BUILD)."""

    def __init__(self, function, args, state):
        super().__init__(function, *args)
        self.state = state

    def __reduce__(self):
        return self.function, self.args, self.state


# ------------------------------------------------------------ writers

class Python2Pickler(pickle.Pickler):
    """Pickles as Python 2 does: an OrderedDict as the call of its type with
    the list of its items (each a list, or with `pairs=tuple` a tuple, of a
    key and its value), a date's or date-time's state as a str (read back
    as a text of Latin-1 characters)."""
    pairs = list

    def reducer_override(self, obj):
        if type(obj) in (datetime.date, datetime.datetime):
            state, *zone = obj.__reduce_ex__(2)[1]
            return type(obj), (state.decode("latin-1"), *zone)
        if type(obj) is collections.OrderedDict:
            made = collections.OrderedDict, ([self.pairs(item) for item in obj.items()],)
            return made + (vars(obj),) if vars(obj) else made
        return NotImplemented


class Python2TuplePickler(Python2Pickler):
    pairs = tuple


class Members(list):
    """The members of a set or frozenset (`kind`) as a file may list them,
    equal ones among them, in this order."""

    def __init__(self, kind, members):
        super().__init__(members)
        self.kind = kind

    def __deepcopy__(self, memo):
        return self.kind(copy.deepcopy(list(self), memo))


class Items(list):
    """A dict's items as a file may list them, equal keys among them, in
    this order; with `ordered`, an OrderedDict's, given as its items after
    the call of its type, or with `python_2` as the list of its items."""

    def __init__(self, items, ordered=False, python_2=False):
        super().__init__(items)
        self.ordered, self.python_2 = ordered, python_2

    def __deepcopy__(self, memo):
        return (collections.OrderedDict if self.ordered else dict)(copy.deepcopy(list(self), memo))


class ListedPickler(pickle._Pickler):
    """Pickles Members and Items as the set, frozenset, dict or OrderedDict
    that holds them in their order, as each protocol writes one."""
    dispatch = dict(pickle._Pickler.dispatch)

    def save_members(self, obj):
        if self.proto < 4:
            self.save_reduce(obj.kind, (list(obj),), obj=obj)
            return
        self.write(pickle.EMPTY_SET + pickle.MARK if obj.kind is set else pickle.MARK)
        for member in obj:
            self.save(member)
        self.write(pickle.ADDITEMS if obj.kind is set else pickle.FROZENSET)

    def save_items(self, obj):
        if obj.python_2:
            self.save_reduce(collections.OrderedDict, ([list(item) for item in obj],), obj=obj)
        elif obj.ordered:
            self.save_reduce(collections.OrderedDict, (), dictitems=iter(obj), obj=obj)
        else:
            self.write(pickle.EMPTY_DICT if self.bin else pickle.MARK + pickle.DICT)
            self._batch_setitems(iter(obj))

    dispatch[Members] = save_members
    dispatch[Items] = save_items


# ------------------------------------------------------------ opcodes

def opcodes(data):
    """(name, argument, start, end) of each opcode of the pickle `data`."""
    ops = list(pickletools.genops(data))
    ends = [at for _, _, at in ops[1:]] + [len(data)]
    return [(op.name, arg, at, end) for (op, arg, at), end in zip(ops, ends)]


def rewritten(data, change):
    """The pickle `data` without its frames (a reader does without them),
    each opcode for which change(name, argument) gives bytes replaced by
    them."""
    out = []
    for name, arg, start, end in opcodes(data):
        new = None if name == "FRAME" else change(name, arg)
        out.append(b"" if name == "FRAME" else data[start:end] if new is None else new)
    return b"".join(out)


# ------------------------------------------------------------ a load in a child

# how the file at B loads: [the error's name or None, its text and notes,
# the peak resident size it added (KiB), the seconds it took]
TIMED_LOAD = """
import sys
import time
from korvat.data.contract_vault import ContractVault
def kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field))
before, start = kib("VmRSS:"), time.monotonic()
try:
    instruments = ContractVault(B + "/instruments.pk").get_all_instruments()
    answer = [None, ""]
except Exception as e:
    instruments, answer = None, [type(e).__name__, "\\n".join([str(e)] + getattr(e, "__notes__", []))]
answer += [kib("VmHWM:") - before, time.monotonic() - start]
"""
