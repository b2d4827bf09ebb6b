"""A chain of objects, each holding the next, is freed whatever its length.

Freeing the head frees the next link inside its own deallocation, and so on
down the chain: a class with C++ state must not recurse once per link, or a
long chain exhausts the C stack (a plain Python class frees a million links).
Each case builds the chain in a child interpreter, so a crash fails that case
alone: a million links on the main thread, and a hundred thousand in a thread
whose stack is only 512 KB.
"""
import subprocess
import sys
import textwrap

import pytest

# How each class makes one link that holds `head`, the chain so far.
LINKS = {
    # Raw types: fields of a C++ row, the bar's and the event's dictionary.
    "Order": "o = Order(); o._order_id = head",
    "Trade": "o = Trade.__new__(Trade); o._order_id = head",
    "BarObject": "o = BarObject(head, None)",
    "Event": "o = Event(EVENT.TRADE, link=head)",
    # A Python subclass of a raw type, through a slot of its own.
    "Order subclass with __slots__": "o = SlottedOrder(); o.link = head",
    # Storage types, under their public (Python-made) classes.
    "Tick": "o = Tick(head, None)",
    "HoldingCore": "o = HoldingCore.__new__(HoldingCore); o._env = head",
    "LedgerCore subclass": "o = Account.__new__(Account); o._positions = head",
}

CHILD = """
import sys, threading
from korvat.events import EVENT, Event
from korvat.model.bar import BarObject
from korvat.model.holding_core import HoldingCore
from korvat.model.ledger_core import LedgerCore
from korvat.model.order import Order
from korvat.model.tick import Tick
from korvat.model.trade import Trade

class SlottedOrder(Order):
    __slots__ = ("link",)

class Account(LedgerCore):
    def order(self, *args, **kwargs):
        pass

def link(head):
{link}
    return o

def build_and_free(n):
    head = None
    for _ in range(n):
        head = link(head)
    del head

n, stack = int(sys.argv[1]), int(sys.argv[2])
if stack:
    threading.stack_size(stack)
    failed = []
    def run():
        try:
            build_and_free(n)
        except BaseException as e:
            failed.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if failed:
        raise failed[0]
else:
    build_and_free(n)
print("freed")
"""


@pytest.mark.parametrize("links, stack", [(1_000_000, 0), (100_000, 512 * 1024)],
                         ids=["1,000,000 links on the main thread",
                              "100,000 links in a thread of 512 KB"])
@pytest.mark.parametrize("cls", list(LINKS))
def test_a_long_chain_is_freed(cls, links, stack):
    code = CHILD.format(link=textwrap.indent(LINKS[cls], "    "))
    done = subprocess.run([sys.executable, "-c", code, str(links), str(stack)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "freed", (
        f"{cls}: exit {done.returncode}\n{done.stderr[-2000:]}")
