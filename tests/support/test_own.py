"""The fast paths run C++ in place of a module's own method, property or
function only while it is still the module's own: each way Python code can
replace it (a subclass's method, the class's own method or property
replaced, an entry of the instance dictionary, a class reading its
attributes through `__getattribute__`, a rebound module function) makes the
module call the replacement, as Python code would."""
import ast
import datetime as dt
import pathlib
import sys

import numpy as np
import pytest
from IPython.core.error import InputRejected

from korvat.const import BAR_STATUS, POSITION_EFFECT, SIDE
from korvat.data import feed_hub as feed_hub_module
from korvat.data.feed_hub import FeedHub
from korvat.model.bar import BarObject
from korvat.model.order import LimitOrder, Order
from korvat.model.portfolio import Portfolio
from korvat.model.trade import Trade
from korvat.utils.risk import Risk
from korvat.utils.transformer import Transformer

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "model"))
from trading_models import StockAccount  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")


# ------------------------------------------------ a method of the class

def denying(seen):
    def deny(name):
        seen.append(name)
        return name == "forbidden"
    return deny


def checks_with(checker):
    with pytest.raises(InputRejected, match="Cannot forbidden"):
        checker.visit(ast.parse("x = forbidden"))


def transformer_subclass(seen, *_):
    class Own(Transformer):
        def _Transformer__dis_allowed_global(self, name):
            return denying(seen)(name)
    checks_with(Own())


def transformer_instance(seen, *_):
    checker = Transformer()
    checker._Transformer__dis_allowed_global = denying(seen)
    checks_with(checker)


def transformer_getattribute(seen, *_):
    class Redirecting(Transformer):
        def __getattribute__(self, name):
            if name == "_Transformer__dis_allowed_global":
                return denying(seen)
            return super().__getattribute__(name)
    checks_with(Redirecting())


def new_trade(cls):
    return cls.__from_create__(7, 10.5, 300, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401")


def new_order(cls):
    return cls.__from_create__("000001.XSHE", 100, SIDE.BUY, LimitOrder(10), None)


def id_from(make, base, name, id_name):
    def case(seen, *_):
        class Redirecting(base):
            def __getattribute__(self, attr):
                if attr == name:
                    return lambda: seen.append(attr) or "redirected-1"
                return super().__getattribute__(attr)
        assert getattr(make(Redirecting), id_name) == "redirected-1"
    return case


def limit_price_getattribute(seen, *_):
    class Redirecting(LimitOrder):
        def __getattribute__(self, name):
            if name == "get_limit_price":
                return lambda: seen.append(name) or 9.5
            return super().__getattribute__(name)
    assert Order.__from_create__("000001.XSHE", 100, SIDE.BUY, Redirecting(10),
                                 None).frozen_price == 9.5


# ------------------------------------- a member replaced on the class itself

def risk_series():
    rng = np.random.default_rng(7)
    return rng.normal(0.001, 0.02, 60), rng.normal(0.0005, 0.015, 60)


def risk_beta_on_the_class(seen, bundle_path, monkeypatch):
    # alpha reads the beta property: the replacement, as a subclass's would be
    P, B = risk_series()

    class FixedBeta(Risk):
        beta = property(lambda self: 100.0)

    want = FixedBeta(P, B, 0.03, 90).alpha
    monkeypatch.setattr(Risk, "beta", property(lambda self: seen.append("beta") or 100.0))
    assert Risk(P, B, 0.03, 90).alpha == want
    assert Risk(P, B, 0.03, 90).all()["beta"] == 100.0


def risk_volatility_method_on_the_class(seen, bundle_path, monkeypatch):
    def fixed(self):
        seen.append("_calc_volatility")
        self._volatility, self._annual_volatility = 0.01, 0.2

    monkeypatch.setattr(Risk, "_calc_volatility", fixed)
    got = Risk(*risk_series(), 0.03, 90).all()
    assert (got["volatility"], got["annual_volatility"]) == (0.01, 0.2)


def risk_stored_field_on_the_class(seen, bundle_path, monkeypatch):
    # a stored figure the class answers with a property of its own
    monkeypatch.setattr(Risk, "_return", property(lambda self: seen.append("_return") or 0.5,
                                                  lambda self, value: None), raising=False)
    r = Risk(*risk_series(), 0.03, 90)
    assert r.return_rate == 0.5 and r.all()["return"] == 0.5


class Ins:
    order_book_id = symbol = "000001.XSHE"


def a_bar():
    row = np.zeros(1, dtype=[("datetime", "<u8"), ("close", "<f8"), ("limit_up", "<f8"),
                              ("limit_down", "<f8"), ("volume", "<f8")])[0]
    row["datetime"], row["close"], row["limit_up"], row["limit_down"], row["volume"] = (
        20240102000000, 10.0, 11.0, 9.0, 100.0)
    return BarObject(Ins(), row)


def bar_close_on_the_class(seen, bundle_path, monkeypatch):
    bar = a_bar()
    monkeypatch.setattr(BarObject, "close", property(lambda self: seen.append("close") or 12.0))
    assert bar.close == bar.last == 12.0
    assert bar._bar_status == BAR_STATUS.LIMIT_UP


def bar_isnan_on_the_class(seen, bundle_path, monkeypatch):
    bar = a_bar()
    bar.isnan   # binds the row, as a strategy's read would
    monkeypatch.setattr(BarObject, "isnan", property(lambda self: seen.append("isnan") or True))
    assert bar.suspended is True   # a NaN bar is suspended without asking anyone
    assert bar._bar_status == BAR_STATUS.ERROR


def bar_limit_on_the_class(seen, bundle_path, monkeypatch):
    bar = a_bar()
    monkeypatch.setattr(BarObject, "limit_down", property(lambda self: seen.append("limit") or 10.0))
    assert bar._bar_status == BAR_STATUS.LIMIT_DOWN


def bar_record_on_the_class(seen, bundle_path, monkeypatch):
    # the record a bar reads, answered by a property of the class
    bar = a_bar()
    monkeypatch.setattr(BarObject, "_data",
                        property(lambda self: seen.append("_data") or {"close": 12.0}),
                        raising=False)
    assert bar.close == 12.0


def bar_init_on_the_class(seen, bundle_path, monkeypatch):
    own = BarObject.__init__

    def init(self, instrument, data, dt=None):
        seen.append("__init__")
        own(self, instrument, {"close": 12.0}, dt)

    monkeypatch.setattr(BarObject, "__init__", init)
    assert BarObject(Ins(), {"close": 10.0}).close == 12.0


def queries_instruments_on_the_class(seen, bundle_path, monkeypatch):
    from korvat.data.contract_queries import ContractQueries
    from korvat.data_proxy import DataProxy

    proxy = DataProxy(FeedHub(bundle_path))
    stock = proxy.instruments("000001.XSHE")
    own = ContractQueries.instruments

    def instruments(self, sym_or_ids):
        seen.append("instruments")
        return own(self, sym_or_ids)

    monkeypatch.setattr(ContractQueries, "instruments", instruments)
    assert proxy.instruments("000001.XSHE") is stock


def hub_method_after_a_call(name, where):
    # the data proxy's per-bar query, served once by the data source's own
    # method, then replaced on the data source or its class
    def case(seen, bundle_path, monkeypatch):
        from korvat.data_proxy import DataProxy

        class Hub(FeedHub):
            pass

        hub = Hub(bundle_path)
        proxy = DataProxy(hub)
        day = dt.datetime(2016, 3, 1)
        ask = {"get_bar": lambda: proxy.get_bar("000001.XSHE", day),
               "history_bars": lambda: list(proxy.history_bars("000001.XSHE", 3, "1d", "close", day,
                                                                  adjust_orig=day)),
               "is_suspended": lambda: proxy.is_suspended("000001.XSHE", day)}[name]
        first = ask()
        ask()
        own = getattr(FeedHub, name)

        def wrapper(self, *args, **kwargs):
            seen.append(name)
            return own(self, *args, **kwargs)

        if where == "instance":
            monkeypatch.setattr(hub, name, wrapper.__get__(hub), raising=False)
        else:
            monkeypatch.setattr(Hub, name, wrapper)
        again = ask()
        assert type(again) is type(first)
    return case


# ------------------------------------------ a module's own function

def hub_adjust_bars_rebound(seen, bundle_path, monkeypatch):
    hub = FeedHub(bundle_path)
    ins = {i.order_book_id: i for i in hub.get_all_instruments()}["000001.XSHE"]
    own = feed_hub_module.adjust_bars

    def adjust(*args, **kwargs):
        seen.append("adjust_bars")
        return own(*args, **kwargs)

    day = dt.datetime(2016, 3, 1)
    plain = hub.history_bars(ins, 5, "1d", "close", day, adjust_orig=day)
    monkeypatch.setattr(feed_hub_module, "adjust_bars", adjust)
    got = hub.history_bars(ins, 5, "1d", "close", day, adjust_orig=day)
    assert list(got) == list(plain)


@pytest.mark.parametrize("case", [
    transformer_subclass,
    transformer_instance,
    transformer_getattribute,
    id_from(new_trade, Trade, "trade_id_gen", "exec_id"),
    id_from(new_order, Order, "order_id_gen", "order_id"),
    limit_price_getattribute,
    risk_beta_on_the_class,
    risk_volatility_method_on_the_class,
    risk_stored_field_on_the_class,
    bar_close_on_the_class,
    bar_isnan_on_the_class,
    bar_limit_on_the_class,
    bar_record_on_the_class,
    bar_init_on_the_class,
    queries_instruments_on_the_class,
    *[hub_method_after_a_call(name, where)
      for name in ("get_bar", "history_bars", "is_suspended") for where in ("instance", "class")],
    hub_adjust_bars_rebound,
], ids=["transformer method on a subclass", "transformer method on the instance",
        "transformer with __getattribute__", "trade id with __getattribute__",
        "order id with __getattribute__", "limit price with __getattribute__",
        "risk beta on the class", "risk volatility method on the class",
        "risk stored figure on the class", "bar close on the class", "bar isnan on the class",
        "bar limit on the class", "bar record on the class", "bar __init__ on the class",
        "contract queries' instruments on the class",
        *[f"feed hub's {name} on the {where} after a call"
          for name in ("get_bar", "history_bars", "is_suspended") for where in ("instance", "class")],
        "feed hub's adjust_bars rebound"])
def test_a_replaced_own_object_is_called(env, bundle_path, monkeypatch, case):
    env.calendar_dt = env.trading_dt = dt.datetime(2024, 1, 2, 9, 31)
    seen = []
    case(seen, bundle_path, monkeypatch)
    assert seen


def test_a_property_of_the_class_answers_before_the_instance_dictionary(env):
    # A property comes before the instance dictionary: a figure read in place
    # of the property must not take an entry of the same name for it.
    account = StockAccount(1000)
    vars(account)["cash"] = 1
    vars(account)["total_value"] = 2
    assert account.cash == 1000
    portfolio = Portfolio(dt.date(2024, 1, 2), 1.0, 1000, {"STOCK": account})
    assert portfolio.cash == 1000 and portfolio.total_value == account.total_value
