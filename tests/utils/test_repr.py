"""Text forms built from an object's properties, slots and attributes."""
import abc
import gc
import operator
import weakref

import pytest

from korvat.utils import repr as kvrepr
from korvat.utils.repr import (dict_repr, iter_properties_of_class, properties,
                               property_repr, slots, slots_repr)


class _Plain:
    """Two public properties defined b then a, and a private one."""

    def __init__(self):
        self._b, self._a = 1, 2

    @property
    def b(self):
        return self._b

    @property
    def a(self):
        return self._a

    @property
    def _c(self):
        return 3

    __repr__ = property_repr


def _made_with_builtin_getters():
    # A class assembled the way the C++ models are: a namespace holding real
    # builtins.property objects whose getters are functions written in C.
    def init(self):
        self._b, self._a, self._c_value = 1, 2, 3
    return type("Made", (), {
        "__init__": init,
        "b": property(operator.attrgetter("_b")),
        "a": property(operator.attrgetter("_a")),
        "_c": property(operator.attrgetter("_c_value")),
        "__repr__": property_repr,
    })


def _made_by_abcmeta():
    def init(self):
        self._b, self._a = 1, 2
    return abc.ABCMeta("Made", (), {
        "__init__": init,
        "b": property(operator.attrgetter("_b")),
        "a": property(operator.attrgetter("_a")),
        "_c": property(operator.attrgetter("_b")),
        "__repr__": property_repr,
    })


@pytest.mark.parametrize("factory", [lambda: _Plain, _made_with_builtin_getters, _made_by_abcmeta],
                         ids=["python-class", "type-with-c-getters", "abcmeta-with-c-getters"])
def test_public_properties_in_definition_order(factory):
    cls = factory()
    obj = cls()
    result = properties(obj)
    assert list(result.items()) == [("b", 1), ("a", 2)]
    assert property_repr(obj) == cls.__name__ + "({'b': 1, 'a': 2})"
    assert repr(obj) == property_repr(obj)


def test_properties_sees_a_getter_implemented_in_an_extension_module():
    from korvat.utils.compat_tools import to_utf8   # a nanobind-made function
    cls = type("Echo", (), {"me": property(to_utf8)})
    obj = cls()
    assert properties(obj) == {"me": obj}


class _Base:
    @property
    def x(self):
        return "base x"

    @property
    def y(self):
        return "base y"


class _Derived(_Base):
    @property
    def y(self):
        return "derived y"

    @property
    def z(self):
        return "derived z"


def test_overridden_property_gives_one_entry_in_derived_position_with_derived_value():
    assert list(properties(_Derived()).items()) == [
        ("y", "derived y"), ("z", "derived z"), ("x", "base x")]


class _Account:
    __abandon_properties__ = ["pnl"]

    @property
    def cash(self):
        return 10

    @property
    def pnl(self):
        raise AssertionError("a deprecated property must not be read")


class _StockAccount(_Account):
    @property
    def pnl(self):   # redefined, still deprecated through the inherited list
        raise AssertionError("a deprecated property must not be read")

    @property
    def market_value(self):
        return 5


class _Revived(_Account):
    __abandon_properties__ = []

    @property
    def pnl(self):
        return 7


@pytest.mark.parametrize("cls, expected", [
    (_Account, {"cash": 10}),
    (_StockAccount, {"market_value": 5, "cash": 10}),
    # Left out only where every defining class names it: the base still lists
    # it, but the derived class resolves an empty list and defines it anew.
    (_Revived, {"pnl": 7, "cash": 10}),
])
def test_abandoned_properties_are_left_out_unread(cls, expected):
    assert properties(cls()) == expected


class _Simple:
    def __init__(self, tag):
        self.tag = tag

    def __simple_object__(self):
        return {"tag": self.tag}


class _NoAttributes:
    def __getattr__(self, name):
        raise AttributeError(name)


class _Portfolio:
    @property
    def positions(self):
        return {"000002.XSHE": object(), "000001.XSHE": object()}

    @property
    def order(self):
        return _Simple("o1")

    @property
    def odd(self):
        return _NoAttributes()


def test_positions_keys_and_simple_objects():
    result = properties(_Portfolio())
    assert result["positions"] == ["000002.XSHE", "000001.XSHE"]
    assert result["order"] == {"tag": "o1"}
    # an attribute error on reading __simple_object__ means it is absent
    assert isinstance(result["odd"], _NoAttributes)


@pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt])
def test_other_failures_to_read_simple_object_reach_the_caller(error):
    class Failing:
        def __getattr__(self, name):
            raise error(name)

    class Holder:
        @property
        def value(self):
            return Failing()

    with pytest.raises(error, match="__simple_object__"):
        properties(Holder())


@pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt])
def test_failures_to_read_the_abandoned_list_reach_the_caller(error):
    class Meta(type):
        def __getattr__(cls, name):
            raise error(name)

    class Plain(metaclass=Meta):
        @property
        def value(self):
            return 1

    with pytest.raises(error, match="__abandon_properties__"):
        properties(Plain())


def test_nested_model_objects_show_their_own_text_form():
    class Trade:
        __repr__ = property_repr

        @property
        def price(self):
            return 1.5

    class Order:
        __repr__ = property_repr

        @property
        def trade(self):
            return Trade()

    assert repr(Order()) == "Order({'trade': Trade({'price': 1.5})})"


def test_getter_errors_reach_the_caller():
    class Broken:
        @property
        def value(self):
            raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="boom"):
        property_repr(Broken())


def test_property_subclasses_count_and_inherited_ones_are_not_visited():
    class AbstractThing(abc.ABC):
        @property
        @abc.abstractmethod
        def size(self):
            ...

    class MyProperty(property):
        pass

    class Thing(AbstractThing):
        size = MyProperty(lambda self: 3)
        plain = 4

    class Child(Thing):
        pass

    assert list(iter_properties_of_class(AbstractThing)) == ["size"]
    assert list(iter_properties_of_class(Thing)) == ["size"]
    assert list(iter_properties_of_class(Child)) == []
    assert properties(Child()) == {"size": 3}


def test_iter_properties_of_class_is_an_iterator_including_private_names():
    it = iter_properties_of_class(_Plain)
    assert iter(it) is it
    assert list(it) == ["b", "a", "_c"]
    assert list(it) == []


def test_iterator_kept_by_its_own_class_is_collected():
    class Holder:
        @property
        def a(self):
            return 1

    Holder.names = iter_properties_of_class(Holder)     # class -> iterator -> class
    ref = weakref.ref(Holder)
    del Holder
    gc.collect()
    assert ref() is None


class _Slotted:
    __slots__ = ("code", "_hidden", "unset")

    def __init__(self):
        self.code = "X"
        self._hidden = 1


class _SlottedChild(_Slotted):
    __slots__ = ("extra",)


def test_slots():
    obj = _Slotted()
    with pytest.raises(AttributeError):
        slots(obj)   # "unset" was never assigned
    obj.unset = None
    assert slots_repr(obj) == "_Slotted({'code': 'X', '_hidden': 1, 'unset': None})"
    child = _SlottedChild()
    child.extra = 9
    assert slots(child) == {"extra": 9}   # only the list the object resolves


def test_dict_repr_shows_public_attributes_in_assignment_order():
    class Bag:
        pass

    bag = Bag()
    bag.z = 1
    bag._secret = 2
    bag.a = "x"
    bag.z = 3
    assert dict_repr(bag) == "Bag({'z': 3, 'a': 'x'})"


def test_module_functions():
    assert kvrepr.six.__name__ == "six"
    for name in ("property_repr", "slots_repr", "dict_repr", "properties", "slots",
                 "iter_properties_of_class"):
        assert getattr(kvrepr, name).__module__ == "korvat.utils.repr"
