"""The plug-in contracts: abstract sets, stub bodies, parameters and the
structural test of Persistable."""
import abc
import inspect

import pytest

from korvat import interface as I

ABSTRACT_NAMES = {
    "AbstractAccount": {"fast_forward", "order", "get_state", "set_state", "type", "positions",
                        "frozen_cash", "cash", "market_value", "transaction_cost"},
    "AbstractPosition": {"get_state", "set_state", "order_book_id", "type", "market_value",
                         "transaction_cost"},
    "AbstractAlgoIntake": {"load"},
    "AbstractEventSource": {"events"},
    "AbstractPriceBoard": {"get_last_price", "get_limit_up", "get_limit_down"},
    "AbstractBroker": {"get_portfolio", "submit_order", "cancel_order", "get_open_orders"},
    "AbstractMod": {"start_up"},
    "AbstractPersistProvider": {"store", "load"},
    "Persistable": {"get_state", "set_state"},
    "AbstractFrontendValidator": {"can_submit_order", "can_cancel_order"},
    "AbstractGetDataMethod": {"get_data"},
}

CLASS_ORDER = ["AbstractAccount", "AbstractPosition", "AbstractAlgoIntake",
               "AbstractEventSource", "AbstractPriceBoard", "AbstractDataSource",
               "AbstractBroker", "AbstractMod", "AbstractPersistProvider", "Persistable",
               "AbstractFrontendValidator", "AbstractGetDataMethod"]

# Every operation with its parameters after self, as inspect shows them.
SIGNATURES = {
    "AbstractAccount": {
        "fast_forward": "(orders, trades)",
        "order": "(order_book_id, quantity, style, target=False)",
        "get_state": "()", "set_state": "(state)",
    },
    "AbstractPosition": {"get_state": "()", "set_state": "(state)", "order_book_id": "()"},
    "AbstractAlgoIntake": {"load": "(scope, safe_mode=False)"},
    "AbstractEventSource": {"events": "(start_date, end_date, frequency)"},
    "AbstractPriceBoard": {n: "(order_book_id)" for n in
                           ("get_last_price", "get_limit_up", "get_limit_down", "get_a1",
                            "get_b1")},
    "AbstractDataSource": {
        "get_all_instruments": "()",
        "get_trading_calendar": "()",
        "get_yield_curve": "(start_date, end_date, tenor=None)",
        "get_dividend": "(order_book_id)",
        "get_split": "(order_book_id)",
        "get_bar": "(instrument, dt, frequency)",
        "get_settle_price": "(instrument, date)",
        "history_bars": "(instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
                        "include_now=False, adjust_type='pre', adjust_orig=None)",
        "current_snapshot": "(instrument, frequency, dt)",
        "get_trading_minutes_for": "(instrument, trading_dt)",
        "available_data_range": "(frequency)",
        "get_margin_info": "(instrument)",
        "get_commission_info": "(instrument)",
        "get_merge_ticks": "(order_book_id_list, trading_date, last_dt=None)",
    },
    "AbstractBroker": {"get_portfolio": "()", "submit_order": "(order)",
                       "cancel_order": "(order)", "get_open_orders": "(order_book_id=None)"},
    "AbstractMod": {"start_up": "(env, mod_config)", "tear_down": "(code, exception=None)"},
    "AbstractPersistProvider": {"store": "(key, value)", "load": "(key)"},
    "Persistable": {"get_state": "()", "set_state": "(state)"},
    "AbstractFrontendValidator": {"can_submit_order": "(account, order)",
                                  "can_cancel_order": "(account, order)"},
    "AbstractGetDataMethod": {"get_data": "(order_book_id_list, trading_date, frequency)"},
}

ABSTRACT_PROPERTIES = {
    "AbstractAccount": ["type", "positions", "frozen_cash", "cash", "market_value",
                        "transaction_cost"],
    "AbstractPosition": ["type", "market_value", "transaction_cost"],
}


def concrete(base, **extra):
    """A subclass of `base` overriding every abstract name with a stub."""
    ns = {name: (lambda self, *a, **k: None) for name in getattr(base, "__abstractmethods__", ())}
    ns.update(extra)
    return type("Concrete" + base.__name__, (base,), ns)


def call_args(signature):
    """Positional values for the required parameters of a signature text."""
    params = inspect.signature(eval("lambda " + signature[1:-1] + ": None")).parameters
    return [object() for p in params.values() if p.default is inspect.Parameter.empty]


def test_module_binds_its_imports_and_classes_in_order():
    import six
    assert I.abc is abc and I.with_metaclass is six.with_metaclass
    assert [n for n in vars(I) if n.startswith(("Abstract", "Persistable"))] == CLASS_ORDER


@pytest.mark.parametrize("name", sorted(ABSTRACT_NAMES))
def test_abstract_classes_are_abcmeta_with_object_base(name):
    cls = getattr(I, name)
    assert type(cls) is abc.ABCMeta
    assert cls.__mro__ == (cls, object)
    assert cls.__module__ == "korvat.interface" and cls.__qualname__ == name
    assert set(cls.__abstractmethods__) == ABSTRACT_NAMES[name]
    with pytest.raises(TypeError, match=name):
        cls()


def test_data_source_is_an_ordinary_class():
    assert type(I.AbstractDataSource) is type
    assert I.AbstractDataSource.__mro__ == (I.AbstractDataSource, object)
    assert not getattr(I.AbstractDataSource, "__abstractmethods__", None)


def test_documentation():
    for name in CLASS_ORDER:
        doc = getattr(I, name).__doc__
        if name in ("Persistable", "AbstractGetDataMethod"):
            assert doc is None
        else:
            assert doc and doc.strip()


def test_no_class_has_an_initialiser_or_extra_attributes():
    for name in CLASS_ORDER:
        cls = getattr(I, name)
        assert "__init__" not in vars(cls)
        own = {k for k in vars(cls) if not k.startswith("_")}
        assert own == set(SIGNATURES[name]) | set(ABSTRACT_PROPERTIES.get(name, ()))


@pytest.mark.parametrize("cls_name, op, signature",
                         [(c, o, s) for c, ops in SIGNATURES.items() for o, s in ops.items()])
def test_operations_parameters_and_stub_bodies(cls_name, op, signature):
    cls = getattr(I, cls_name)
    obj = concrete(cls)()
    fn = vars(cls)[op]
    with_self = "(self)" if signature == "()" else "(self, " + signature[1:]
    assert str(inspect.signature(fn)) == with_self
    assert str(inspect.signature(fn.__get__(obj, type(obj)))) == signature
    assert fn.__qualname__ == cls_name + "." + op
    args = call_args(signature)
    if (cls_name, op) == ("AbstractBroker", "get_portfolio"):
        assert fn(obj) is None
        return
    with pytest.raises(NotImplementedError) as info:
        fn(obj, *args)
    assert info.value.args == () and str(info.value) == ""
    with pytest.raises(NotImplementedError):
        fn(obj, *[None] * len(args))


def test_arguments_by_keyword_and_defaults():
    account_stub = vars(I.AbstractAccount)["order"]
    acc = concrete(I.AbstractAccount)()
    for call in (lambda: account_stub(acc, "000001.XSHE", 100, None),
                 lambda: account_stub(acc, order_book_id="x", quantity=1, style=None, target=True)):
        with pytest.raises(NotImplementedError):
            call()
    for bad in (lambda: account_stub(acc, "x", 1),
                lambda: account_stub(acc, "x", 1, None, False, 5),
                lambda: account_stub(acc, "x", 1, None, tgt=True)):
        with pytest.raises(TypeError):
            bad()


STUB = vars(I.AbstractAccount)["order"]


@pytest.mark.parametrize("call, message", [
    (lambda acc: STUB(acc, "x", 1), r"AbstractAccount.order\(\) missing 1 required positional "
                                    r"argument: 'style'"),
    (lambda acc: STUB(acc, "x", 1, None, False, 5),
     r"AbstractAccount.order\(\) takes 5 positional arguments but 6 were given"),
    (lambda acc: STUB(acc, "x", 1, None, tgt=True),
     r"AbstractAccount.order\(\) got an unexpected keyword argument 'tgt'"),
    (lambda acc: STUB(acc, "x", 1, None, order_book_id="y"),
     r"AbstractAccount.order\(\) got multiple values for argument 'order_book_id'"),
    (lambda acc: I.AbstractAccount.get_state(), r"AbstractAccount.get_state\(\) missing 1 "
                                               r"required positional argument: 'self'"),
])
def test_wrong_calls_say_what_was_wrong(call, message):
    with pytest.raises(TypeError, match=message):
        call(concrete(I.AbstractAccount)())


@pytest.mark.parametrize("cls_name, prop", [(c, p) for c, ps in ABSTRACT_PROPERTIES.items()
                                            for p in ps])
def test_abstract_properties_are_read_only(cls_name, prop):
    cls = getattr(I, cls_name)
    descriptor = vars(cls)[prop]
    assert isinstance(descriptor, property) and isinstance(descriptor, abc.abstractproperty)
    assert descriptor.fset is None and descriptor.fdel is None
    obj = concrete(cls)()
    with pytest.raises(NotImplementedError):
        descriptor.fget(obj)
    with pytest.raises(NotImplementedError):
        descriptor.__get__(obj)


def test_account_needs_all_ten_overrides_of_any_kind():
    names = sorted(ABSTRACT_NAMES["AbstractAccount"])
    partial = type("Partial", (I.AbstractAccount,), {n: None for n in names[:-1]})
    with pytest.raises(TypeError, match=names[-1]):
        partial()
    # A plain class attribute satisfies the last one.
    complete = type("Complete", (partial,), {names[-1]: 0})
    assert isinstance(complete(), I.AbstractAccount)


def test_plain_members_may_stay_open():
    board = concrete(I.AbstractPriceBoard)()
    with pytest.raises(NotImplementedError):
        board.get_a1("000001.XSHE")
    with pytest.raises(NotImplementedError):
        board.get_b1(order_book_id="000001.XSHE")

    class Mod(I.AbstractMod):
        def start_up(self, env, mod_config):
            self.started = (env, mod_config)
    mod = Mod()
    mod.start_up("env", {})
    with pytest.raises(NotImplementedError):
        mod.tear_down("EXIT_SUCCESS")


def test_broker_calls_through_to_its_base():
    class Broker(I.AbstractBroker):
        def get_portfolio(self):
            return super().get_portfolio()

        def submit_order(self, order):
            return super().submit_order(order)

        def cancel_order(self, order):
            pass

        def get_open_orders(self, order_book_id=None):
            return super().get_open_orders()
    broker = Broker()
    assert broker.get_portfolio() is None
    with pytest.raises(NotImplementedError) as info:
        broker.submit_order(object())
    assert str(info.value) == ""
    with pytest.raises(NotImplementedError):
        broker.get_open_orders()


def test_data_source_instances_and_partial_overrides():
    ds = I.AbstractDataSource()
    for op, signature in SIGNATURES["AbstractDataSource"].items():
        with pytest.raises(NotImplementedError) as info:
            getattr(ds, op)(*call_args(signature))
        assert info.value.args == ()

    class OneBar(I.AbstractDataSource):
        def get_bar(self, instrument, dt, frequency):
            return {"close": 1.0}
    src = OneBar()
    assert src.get_bar(None, None, "1d") == {"close": 1.0}
    with pytest.raises(NotImplementedError):
        src.get_merge_ticks([], None)


def test_order_book_id_may_be_overridden_by_a_property():
    class Position(concrete(I.AbstractPosition)):
        @property
        def order_book_id(self):
            return "000001.XSHE"
    assert Position().order_book_id == "000001.XSHE"


# ------------------------------------------------------------- Persistable

class GetOnly:
    def get_state(self):
        return b""


class SetOnly:
    def set_state(self, state):
        pass


class Both(GetOnly, SetOnly):
    pass


class NoneNames:
    get_state = None
    set_state = None


class InstanceOnly:
    def __init__(self):
        self.get_state = lambda: b""
        self.set_state = lambda state: None


class Dynamic:
    def __getattr__(self, name):
        return lambda *a: None


@pytest.mark.parametrize("cls, expected", [
    (Both, True),                       # names from two different bases
    (NoneNames, True),                  # presence counts, not the value
    (GetOnly, False),
    (SetOnly, False),
    (InstanceOnly, False),
    (Dynamic, False),
    (I.AbstractAccount, True),
    (I.AbstractPosition, True),
    (I.AbstractPersistProvider, False),
    (int, False),
])
def test_persistable_structural_test(cls, expected):
    assert issubclass(cls, I.Persistable) is expected


def test_persistable_instance_test_uses_the_class():
    assert isinstance(Both(), I.Persistable)
    assert not isinstance(InstanceOnly(), I.Persistable)


def test_persistable_hook_never_vetoes():
    class Registered:
        pass
    I.Persistable.register(Registered)
    assert issubclass(Registered, I.Persistable)

    class Derived(I.Persistable):
        def get_state(self):
            return b""

        def set_state(self, state):
            pass
    assert issubclass(Derived, I.Persistable)
    assert isinstance(Derived(), I.Persistable)


def test_classes_derived_from_persistable_are_not_structural():
    class Sub(I.Persistable):
        pass
    assert not issubclass(Both, Sub)
    assert Sub.__subclasshook__(Both) is NotImplemented
    assert I.Persistable.__subclasshook__(Both) is True
    assert I.Persistable.__subclasshook__(GetOnly) is NotImplemented
    assert isinstance(vars(I.Persistable)["__subclasshook__"], classmethod)
