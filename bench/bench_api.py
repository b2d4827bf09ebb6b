"""Cost of the published layers of the strategy API.

`history_bars` and `order` called as a strategy calls them (exception
classification, phase check, argument rules, body) against the same request
made on the data proxy or the portfolio directly, with the arguments the API
would pass. The data side is the default data source (FeedHub) over a
generated bundle, opened with `open_bundle`; the account model behind the
portfolio creates one order per request.

Each layer is also timed on its own, by calling the chain below it through
`__wrapped__`: what remains after the layer below is that layer's cost.
The API's goals are set against the data source's own calls, in a back-test
(bench_backtest.py); the ratios here show what the layers cost.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_api.py
"""
import datetime
import pathlib
import subprocess
import sys
import tempfile
import timeit

from korvat.api.core_verbs import history_bars
from korvat.api.extra_verbs import order
from korvat.const import EXECUTION_PHASE, SIDE
from korvat.data_proxy import open_bundle
from korvat.environment import Environment
from korvat.execution_context import ExecutionContext
from korvat.model.order import MarketOrder, Order
from korvat.model.portfolio import Portfolio

from timing import interleaved_best

ROOT = pathlib.Path(__file__).resolve().parent.parent
NUMBER = 20000
FIELDS = ["datetime", "open", "high", "low", "close", "volume"]
STOCK = "000001.XSHE"
NOW = datetime.datetime(2016, 3, 1, 15)   # a trading day of the small bundle


class Account:
    def order(self, order_book_id, quantity, style, target=False):
        return Order.__from_create__(order_book_id, quantity, SIDE.BUY, style, None)


def layers(func):
    """The published function and the chain below it, outermost first."""
    chain = [func]
    while hasattr(chain[-1], "__wrapped__"):
        chain.append(chain[-1].__wrapped__)
    return chain


def best_ns(fns):
    return [t * 1e9 for t in interleaved_best([timeit.Timer(fn) for fn in fns], NUMBER,
                                              repeat=15)]


def report(what, func, names, args, direct):
    chain = layers(func)
    assert len(chain) == len(names)
    calls = [lambda f=f: f(*args) for f in chain] + [direct]
    times = best_ns(calls)
    api_ns, direct_ns = times[0], times[-1]
    print("{:<13} API {:6.0f} ns/call   direct {:6.0f} ns/call   ratio {:.2f}".format(
        what, api_ns, direct_ns, api_ns / direct_ns))
    below = times[1:-1] + [direct_ns]
    print("              layers (ns/call): " + ", ".join(
        "{} {:.0f}".format(name, t - b) for name, t, b in zip(names, times[:-1], below)))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, str(ROOT / "scripts" / "make_bundle.py"), tmp,
                        "--size", "small"], check=True, stdout=subprocess.DEVNULL)
        env = Environment()
        proxy = open_bundle(tmp)
        env.portfolio = portfolio = Portfolio(NOW.date(), 1.0, 1_000_000, {"STOCK": Account()},
                                              register_event=False)
        env.calendar_dt = env.trading_dt = NOW
        ExecutionContext.set_phase(EXECUTION_PHASE.ON_BAR)

        def direct_bars():
            return proxy.history_bars(STOCK, 20, "1d", FIELDS, NOW, skip_suspended=True,
                                      include_now=False, adjust_type="pre", adjust_orig=NOW)

        def direct_order():
            return portfolio.order(STOCK, 100, MarketOrder())

        bars = history_bars(STOCK, 20, "1d")
        assert len(bars) == 20 and (bars == direct_bars()).all()
        assert order(STOCK, 100)[0].order_book_id == direct_order().order_book_id

        report("history_bars", history_bars,
               ["classification", "phase check", "argument rules", "body"], (STOCK, 20, "1d"),
               direct_bars)
        report("order", order, ["classification", "argument rules", "body"], (STOCK, 100),
               direct_order)


if __name__ == "__main__":
    main()
