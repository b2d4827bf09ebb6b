"""Order entry, order queries and cancellation, and the helpers that turn a
strategy's arguments into order_book_ids and order styles."""
import datetime as dt
import subprocess
import sys
import weakref

import pytest

from korvat.api import core_verbs as cv
from korvat.api import extra_verbs as ev
from korvat.const import EXC_TYPE, ORDER_STATUS
from korvat.environment import Environment
from korvat.model.order import LimitOrder, MarketOrder, Order, OrderStyle
from korvat.utils.exception import EXC_EXT_NAME, KVInvalidArgument


def style_of(request):
    style = request[2]
    return type(style).__name__, style.get_limit_price()


# ------------------------------------------------------------- queries

@pytest.mark.parametrize("order", [None, "anything", 7])
def test_get_order_returns_its_argument(market, order):
    assert cv.get_order(order) is order


def test_get_open_orders_is_the_brokers_list(market):
    assert cv.get_open_orders() is market.broker.open_orders
    assert cv.get_open_orders() == []


@pytest.mark.parametrize("allowed, cancelled", [(True, ["o"]), (False, []), (1, ["o"]), ("", [])])
def test_cancel_order_asks_the_environment_first(market, monkeypatch, allowed, cancelled):
    asked = []
    monkeypatch.setattr(market, "can_cancel_order", lambda o: asked.append(o) or allowed,
                        raising=False)
    assert cv.cancel_order("o") == "o"
    assert asked == ["o"] and market.broker.cancelled == cancelled


def test_cancel_order_of_none_is_a_user_key_error_before_anything_is_asked(market, monkeypatch):
    asked = []
    monkeypatch.setattr(market, "can_cancel_order", asked.append, raising=False)
    with pytest.raises(KeyError, match="Cancel order fail: invalid order id") as info:
        cv.cancel_order(None)
    assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.USER_EXC
    assert asked == [] and market.broker.cancelled == []


# --------------------------------------------------------------- orders

@pytest.mark.parametrize("call, request_", [
    (lambda: ev.order("000001.XSHE", 100), ("000001.XSHE", 100, ("MarketOrder", None), False)),
    (lambda: ev.order_to("000001.XSHE", 100, 10.5),
     ("000001.XSHE", 100, ("LimitOrder", 10.5), True)),
    (lambda: ev.order("000001.XSHE", -200, style=LimitOrder(9)),
     ("000001.XSHE", -200, ("LimitOrder", 9.0), False)),
    (lambda: ev.order_to("000001.XSHE", 0, price=10.5, style=MarketOrder()),
     ("000001.XSHE", 0, ("MarketOrder", None), True)),
])
def test_order_hands_the_account_id_quantity_style_and_target(market, call, request_):
    call()
    (request,) = market.account.requests
    assert (request[0], request[1], style_of(request), request[3]) == request_


@pytest.mark.parametrize("given", ["PAYH", "000001.XSHE", "instrument"])
def test_order_turns_a_symbol_or_an_instrument_into_its_order_book_id(market, proxy, given):
    if given == "instrument":
        given = proxy.by_id["000001.XSHE"]
    ev.order(given, 100)
    ev.order_to(given, 300)
    assert [r[0] for r in market.account.requests] == ["000001.XSHE", "000001.XSHE"]


@pytest.mark.parametrize("given, message", [
    ("NOPE", "order: unknown instrument 'NOPE'"),
    (600000, "order: expected an order_book_id, a symbol or an Instrument, got int"),
    (None, "got NoneType"),
])
def test_order_refuses_what_names_no_instrument(market, given, message):
    with pytest.raises(KVInvalidArgument, match=message):
        ev.order(given, 100)
    assert market.account.requests == []


def test_a_style_that_is_not_an_order_style_never_reaches_the_portfolio(market):
    with pytest.raises(RuntimeError) as info:
        ev.order("000001.XSHE", 100, style="limit")
    assert str(info.value) == "" and type(info.value) is RuntimeError
    assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.SYSTEM_EXC
    assert market.account.requests == []


@pytest.mark.parametrize("call, shown", [
    (lambda: ev.order("000001.XSHE", 100, float("nan")), "nan"),
    (lambda: ev.order_to("000001.XSHE", 100, price=float("inf")), "inf"),
    (lambda: ev.order("000001.XSHE", 100, "-inf"), "-inf"),
    (lambda: cv.cal_style(float("nan"), None), "nan"),
], ids=["order", "order_to", "text", "cal_style"])
def test_a_limit_price_that_is_not_a_finite_number_never_reaches_the_portfolio(
        market, call, shown):
    with pytest.raises(KVInvalidArgument) as info:
        call()
    assert str(info.value) == ("LimitOrder: invalid value {} for argument 'limit_price': "
                               "expected a finite number".format(shown))
    assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.USER_EXC
    assert market.account.requests == []


def test_a_style_whose_price_was_made_unreachable_makes_no_order(market, monkeypatch):
    made = []

    def order(order_book_id, quantity, style, target=False):
        made.append(Order.__from_create__(order_book_id, quantity, None, style, None))
        return made[-1]

    monkeypatch.setattr(market.account, "order", order)
    style = LimitOrder(10)
    style.limit_price = float("nan")
    with pytest.raises(KVInvalidArgument, match="invalid value nan for argument 'limit_price'"):
        ev.order("000001.XSHE", 100, style=style)
    assert made == []


def make_order():
    return Order.__from_create__("000001.XSHE", 100, None, MarketOrder(), None)


@pytest.mark.parametrize("answer, expected", [
    (make_order, "one-element list"),
    (list, "same"),
    (lambda: None, "same"),
    (lambda: [make_order(), make_order()], "same"),
])
def test_the_accounts_answer_comes_back_as_a_list_of_orders(market, answer, expected):
    answer = market.account.result = answer()
    result = ev.order("000001.XSHE", 100)
    if expected == "same":
        assert result is answer
    else:
        assert result == [answer] and result[0].status == ORDER_STATUS.PENDING_NEW


def test_an_account_type_without_an_account_is_the_portfolios_key_error(market):
    with pytest.raises(KeyError) as info:
        ev.order("IF1701", 1)
    assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.SYSTEM_EXC


# ------------------------------------------------------------ cal_style

LIMIT = LimitOrder(8)
MARKET = MarketOrder()


@pytest.mark.parametrize("price, style, expected", [
    (None, None, ("MarketOrder", None)),
    (10.5, None, ("LimitOrder", 10.5)),
    (10, None, ("LimitOrder", 10.0)),
    (10.5, MARKET, MARKET),
    (None, LIMIT, LIMIT),
    (LIMIT, None, LIMIT),
    ("abc", MARKET, MARKET),
])
def test_cal_style(price, style, expected):
    result = cv.cal_style(price, style)
    assert isinstance(result, OrderStyle)
    if isinstance(expected, tuple):
        assert (type(result).__name__, result.get_limit_price()) == expected
        assert type(result.get_limit_price()) is (float if expected[1] else type(None))
    else:
        assert result is expected


@pytest.mark.parametrize("price, style, error", [
    (None, "MARKET", RuntimeError),
    (10.5, 1, RuntimeError),
    ("ten", None, ValueError),
    ([10], None, TypeError),
])
def test_cal_style_refuses(price, style, error):
    with pytest.raises(error) as info:
        cv.cal_style(price=price, style=style)
    if error is RuntimeError:
        assert str(info.value) == ""


# ------------------------------------------------- assure_order_book_id

def test_an_instrument_gives_its_id_without_the_environment(proxy, monkeypatch):
    monkeypatch.setattr(Environment, "_env", None)
    assert cv.assure_order_book_id(proxy.by_id["600000.XSHG"]) == "600000.XSHG"


def test_a_text_is_looked_up_with_the_data_proxy(market, proxy):
    assert cv.assure_order_book_id("PFYH") == "600000.XSHG"
    assert proxy.named("instruments") == [(("PFYH",), {})]


@pytest.mark.parametrize("value", [1, b"000001.XSHE", ["000001.XSHE"], None])
def test_other_values_are_invalid(market, value):
    with pytest.raises(KVInvalidArgument, match="^unsupported order_book_id type$"):
        cv.assure_order_book_id(value)


def test_weak_proxies_stand_for_their_referents(proxy, monkeypatch):
    # isinstance reads a weak proxy's __class__, its referent's class.
    monkeypatch.setattr(Environment, "_env", None)
    instrument = proxy.by_id["600000.XSHG"]
    assert cv.assure_order_book_id(weakref.proxy(instrument)) == "600000.XSHG"
    style = weakref.proxy(LIMIT)
    assert cv.cal_style(None, style) is style and cv.cal_style(style, None) is style


# ---------------------------------------------------- text helpers

def test_symbol_of_ids_lists_and_nested_lists(market):
    assert ev.symbol("000001.XSHE") == "000001.XSHE[PAYH]"
    assert ev.symbol(["000001.XSHE", "600000.XSHG"], " | ") == \
        "000001.XSHE[PAYH] | 600000.XSHG[PFYH]"
    assert ev.symbol([["000001.XSHE", "600000.XSHG"]], " | ") == \
        "000001.XSHE[PAYH], 600000.XSHG[PFYH]"


def test_symbol_of_an_empty_list_asks_nothing(market, proxy):
    assert ev.symbol([]) == ""
    assert proxy.calls == []


def test_symbol_goes_through_the_published_instruments(market, phase):
    from korvat.execution_context import PhaseNotAllowed
    phase("FINALIZED")
    with pytest.raises(PhaseNotAllowed):
        ev.symbol("000001.XSHE")
    with pytest.raises(TypeError):
        ev.symbol(5)


def self_holding_list():
    items = []
    items.append(items)
    return items


def deeply_nested_list(depth=50_000):
    items = []
    for _ in range(depth):
        items = [items]
    return items


class IteratesOverItself:
    def __iter__(self):
        yield self


@pytest.mark.parametrize("make", [self_holding_list, deeply_nested_list, IteratesOverItself])
def test_symbol_of_endlessly_or_deeply_nested_items_raises_recursion_error(make):
    with pytest.raises(RecursionError):
        ev.symbol(make())
    assert ev.symbol([[], [[]]]) == ", "   # the walk works again afterwards


SYMBOL_DEEP_SCRIPT = """
import sys, threading
from korvat.api import extra_verbs
sys.setrecursionlimit(10 ** 7)
items = []
for _ in range(int(sys.argv[2])):
    items = [items]
outcome = []
def run():
    try:
        extra_verbs.symbol(items)
        outcome.append("passed")
    except RecursionError:
        outcome.append("RecursionError")
if sys.argv[1] == "thread":
    threading.stack_size(1 << 20)
    t = threading.Thread(target=run)
    t.start(); t.join()
else:
    run()
print(outcome[0])
"""


@pytest.mark.parametrize("where, depth", [("main", 1_000_000), ("thread", 100_000)])
def test_symbol_under_a_raised_recursion_limit_never_overflows_the_c_stack(where, depth):
    done = subprocess.run([sys.executable, "-c", SYMBOL_DEEP_SCRIPT, where, str(depth)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "RecursionError"


def test_now_time_str_formats_the_trading_day_clock(market):
    market.calendar_dt = dt.datetime(2017, 1, 10, 0, 30, 5)
    market.trading_dt = dt.datetime(2017, 1, 9, 21, 0, 7)
    assert ev.now_time_str() == "21:00:07"
    assert ev.now_time_str("%Y-%m-%d") == "2017-01-09"
