"""The memory of loading an instruments file: ContractVault's reader, its
account and the walk of the records keep little beyond what unpickling the
file takes.

An instruments file of records holding LISTS small lists between them
(PER_RECORD each, far within what one record may hold) and a numpy number
each is written into a temporary directory; two fresh processes then
load it, one with pickle.load alone, one with ContractVault (its own
reader, the walk of the records and the Instrument). Each prints the peak
of its resident size (VmHWM) over what it held before the load; the
store's own share is the difference, and its ratio to the unpickling's is
the goal (a walk that kept an entry for each container took 694 MiB
against 375 MiB for 5 million lists).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_instruments_memory.py [LISTS]
"""
import os
import pickle
import subprocess
import sys
import tempfile

import numpy as np

LISTS = 5_000_000
PER_RECORD = 1_000
# the store's own peak at most this share of the unpickling's
GOAL = 0.10

MEASURE = r"""
import pickle, sys
def kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
import bcolz   # imported by the bundle's readers (and by the vault's check of a numpy type) anyway
from korvat.data.contract_vault import ContractVault
before = kib("VmRSS:")
if sys.argv[2] == "pickle":
    with open(sys.argv[1], "rb") as f:
        loaded = pickle.load(f)
else:
    loaded = ContractVault(sys.argv[1]).get_all_instruments()
print((kib("VmHWM:") - before) / 1024)
"""


def peak_mib(path, how):
    out = subprocess.run([sys.executable, "-c", MEASURE, path, how], check=True, capture_output=True, text=True,
                         env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    return float(out.stdout)


def main():
    lists = int(sys.argv[1]) if len(sys.argv) > 1 else LISTS
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "instruments.pk")
        records = [{"order_book_id": str(i), "type": "CS", "margin_rate": np.float64(0.1),
                    "lists": [[] for _ in range(min(PER_RECORD, lists - i))]} for i in range(0, lists, PER_RECORD)]
        with open(path, "wb") as f:
            pickle.dump(records, f, protocol=pickle.HIGHEST_PROTOCOL)
        del records
        size = os.path.getsize(path) / 2**20
        alone = peak_mib(path, "pickle")
        whole = peak_mib(path, "vault")
    share = (whole - alone) / alone
    print(f"instruments file of {lists} small lists ({size:.1f} MiB): peak resident growth "
          f"{alone:.0f} MiB unpickling alone, {whole:.0f} MiB loaded by ContractVault; "
          f"the rest {share:+.1%} of the unpickling's (goal: at most {GOAL:.0%})")


if __name__ == "__main__":
    main()
