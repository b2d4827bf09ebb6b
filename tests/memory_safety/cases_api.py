"""Hostile user code against the strategy API: arguments, environments and
exceptions that change or free what a published function is reading."""
import datetime as dt
import gc
import logging

from korvat.api import core_verbs as cv
from korvat.api import extra_verbs as ev
from korvat.const import EXECUTION_PHASE
from korvat.environment import Environment
from korvat.execution_context import ExecutionContext
from korvat.model.instrument import Instrument

logging.getLogger("korvat").setLevel(logging.CRITICAL)

IDS = ["000001.XSHE", "600000.XSHG", "IF1701"]


class Proxy:
    def __init__(self):
        self.by_id = {i: Instrument({"order_book_id": i, "symbol": i[:6], "type": "CS"})
                      for i in IDS}

    def instruments(self, key):
        if isinstance(key, str):
            return self.by_id.get(key)
        return [self.by_id[k] for k in key if k in self.by_id]

    def history_bars(self, *args, **kwargs):
        return args, kwargs

    def get_previous_trading_date(self, date, n=1):
        return dt.datetime(2017, 1, 6)


def market():
    env = Environment()
    env.data_proxy = Proxy()
    env.calendar_dt = env.trading_dt = dt.datetime(2017, 1, 9, 15)
    ExecutionContext.set_phase(EXECUTION_PHASE.ON_BAR)
    return env


def case_a_wrapper_whose_function_drops_the_last_reference_to_it():
    holder = []

    def body(x):
        holder.clear()          # the published object's only other reference
        gc.collect()
        raise TypeError("inside")

    holder.append(cv.api_exc_patch(body))
    try:
        holder[0](1)
    except TypeError as e:
        assert str(e) == "inside"
    else:
        raise AssertionError("no error")
    holder.append(cv.api_exc_patch(body))
    try:
        holder[0]()                                 # a misfit, classified after the drop
    except TypeError as e:
        assert "missing 1 required positional argument" in str(e)


class Tag:
    """An exception tag that rewrites the exception while it is read."""

    def __get__(self, exc, owner):
        if exc is None:
            return self
        exc.args = ("rewritten " * 50,)
        exc.__traceback__ = None
        gc.collect()
        raise AttributeError("korvat_exc")


class Slippery(Exception):
    korvat_exc = Tag()


def case_an_exception_that_rewrites_itself_while_its_tag_is_read():
    def body():
        raise Slippery("first")
    try:
        cv.api_exc_patch(body)()
    except Slippery as e:
        assert e.args[0].startswith("rewritten")
    else:
        raise AssertionError("no error")


def case_a_wrapped_chain_that_rewrites_itself_while_it_is_walked():
    class Link:
        __name__ = "link"

        def __init__(self, depth):
            self.depth = depth

        @property
        def __wrapped__(self):
            nxt = Link(self.depth + 1) if self.depth < 20 else None
            # forget every earlier link: only the walk still holds them
            Link.last = nxt
            gc.collect()
            return nxt

        def __call__(self, *args):
            return args

    assert cv.decorate_api_exc(Link(0)).depth == 0


def case_update_universe_over_items_that_rebind_the_module_helpers():
    env = market()

    def items():
        yield "000001.XSHE"
        cv.assure_order_book_id = lambda x: str(x)     # rebinds the helper mid-way
        gc.collect()
        yield "600000.XSHG"
        del cv.assure_order_book_id
        yield "IF1701"

    original = cv.assure_order_book_id
    try:
        cv.update_universe(list(IDS))
        try:
            cv.unsubscribe(items())
        except NameError:
            pass            # the helper was removed while the call needed it
        else:
            raise AssertionError("no error")
    finally:
        cv.assure_order_book_id = original
    assert env.get_universe() == set(IDS)


def case_subscribe_items_that_empty_the_universe_they_are_added_to():
    env = market()
    current = set()
    env.get_universe = lambda: current

    class Emptying:
        def __iter__(self):
            for i in IDS:
                current.clear()
                yield i

    unwrapped = cv.subscribe
    while hasattr(unwrapped, "__wrapped__"):
        unwrapped = unwrapped.__wrapped__
    unwrapped(Emptying())      # the direct rule check walks (and empties) once more
    assert current == set()


def case_history_bars_with_an_environment_that_replaces_itself():
    env = market()

    class Fickle(Proxy):
        def history_bars(self, *args, **kwargs):
            Environment()          # a new environment takes over; the old one is dropped
            gc.collect()
            return args, kwargs

    env.data_proxy = Fickle()
    args, kwargs = cv.history_bars("000001.XSHE", 2, "1d")
    assert args[0] == "000001.XSHE" and kwargs["adjust_orig"] == dt.datetime(2017, 1, 9, 15)
    del env


def case_history_bars_whose_instrument_look_up_drops_the_environment():
    env = market()
    calls = []

    def instruments(key):
        calls.append(key)
        if len(calls) == 2:        # the body's look-up, after the argument rule's
            Environment._env = None
            holder.clear()
            gc.collect()
        return Proxy().instruments(key)

    env.data_proxy.instruments = instruments
    holder = [env]
    del env
    args, kwargs = cv.history_bars("000001.XSHE", 2, "1d")
    assert args[0] == "000001.XSHE" and kwargs["adjust_orig"] == dt.datetime(2017, 1, 9, 15)
    assert len(calls) == 2


def case_order_with_a_portfolio_that_drops_the_environment():
    env = market()

    class Portfolio:
        def order(self, order_book_id, quantity, style, target=False):
            Environment._env = None
            gc.collect()
            return [order_book_id, quantity, style.get_limit_price(), target]

    env.portfolio = Portfolio()
    del env
    assert ev.order_to("000001.XSHE", 5, 9.5) == ["000001.XSHE", 5, 9.5, True]


def case_a_misfit_whose_tagging_answers_something_that_is_no_exception():
    original = cv.patch_user_exc
    cv.patch_user_exc = lambda e: "not an exception"
    try:
        cv.api_exc_patch(lambda x: x)()
    except TypeError as e:
        assert "must derive from BaseException" in str(e)
    else:
        raise AssertionError("no error")
    finally:
        cv.patch_user_exc = original
