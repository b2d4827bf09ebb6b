"""Classes with C++ state, whichever way they are made (a storage base, a raw
type, a field row): the garbage collector sees every reference they hold, the
class a Python subclass makes included, and their fields refuse deletion."""
import gc
import weakref

import pytest

from korvat.model.bar import BarObject
from korvat.model.holding_core import HoldingCore
from korvat.model.ledger_core import LedgerCore
from korvat.model.order import Order
from korvat.model.tick import Tick
from korvat.model.trade import Trade


def subclass(base):
    """A Python subclass made by the base's own metaclass, abstract operations filled in."""
    return type(base)("Sub", (base,), {"order": lambda self, *args: None})


def bare(cls):
    """An instance whose initialiser never ran (as a subclass skipping it, or unpickling)."""
    return cls.__new__(cls)


def tick(cls):
    return cls("000001.XSHE", {})


# (base, make an instance of a class derived from it, a field holding a reference)
CASES = [
    (Tick, tick, "_tick"),
    (Order, bare, "_order_id"),
    (Trade, bare, "_price"),
    (BarObject, lambda cls: cls(None, {}), None),
    (HoldingCore, bare, "_env"),
    (LedgerCore, bare, "_total_cash"),
]
IDS = [case[0].__name__ for case in CASES]


@pytest.mark.parametrize("base, make, name", CASES, ids=IDS)
def test_a_subclass_in_a_cycle_with_its_instance_is_collected(base, make, name):
    cls = subclass(base)
    cls.kept = make(cls)   # the class holds its instance, which holds the class
    ref = weakref.ref(cls)
    del cls
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("base, make, name", [c for c in CASES if c[2]],
                         ids=[i for c, i in zip(CASES, IDS) if c[2]])
def test_an_instance_in_a_cycle_through_a_field_is_collected(base, make, name):
    obj = make(subclass(base))
    setattr(obj, name, [obj])
    assert getattr(obj, name)[0] is obj
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("base, make, name", [c for c in CASES if c[2]],
                         ids=[i for c, i in zip(CASES, IDS) if c[2]])
def test_a_field_cannot_be_deleted(base, make, name):
    obj = make(subclass(base))
    setattr(obj, name, 1)
    with pytest.raises(AttributeError, match=name):
        delattr(obj, name)
    assert getattr(obj, name) == 1
