"""Loading an instruments file: korvat's ContractVault (its own reader of
the pickle, which makes plain data only and counts what the load costs,
the walk that gives each record its own values, an Instrument of each)
against the plain Python formulation of the same work, pickle.load and an
Instrument of each record, which trusts the file.

Two files: the large bundle's instruments.pk (3,744 records of texts and
floats, as the bundle writer makes it), and records that hold numpy
numbers and types (each number written by numpy as a call of its scalar
with its own dtype, which protocol 2 gives a state each).

Run against the installed or staged package:
    PYTHONPATH=build/<dir>/pkg python bench/bench_contract_vault.py
"""
import os
import pickle
import subprocess
import sys
import tempfile
import timeit

import numpy as np

from korvat.data.contract_vault import ContractVault
from korvat.model.instrument import Instrument

from timing import ROOT, interleaved_best

NUMBER = 20
REPEAT = 7
# (a number of numpy's is made by numpy's own calls, checked each)
TARGETS = {"bundle": 1.50, "numpy": 3.00}


def plain_load(path):
    with open(path, "rb") as f:
        return [Instrument(record) for record in pickle.load(f)]


def numpy_records(count):
    return [{"order_book_id": f"{i:06d}.XSHE", "type": "CS", "symbol": f"S{i}", "round_lot": np.int32(100),
             "margin_rate": np.float64(i / 1000), "listed_date": "2015-01-05", "de_listed_date": "0000-00-00",
             "first_day": np.datetime64("2015-01-05", "D") + i % 1000, "tick": np.float32(0.01)}
            for i in range(count)]


def main():
    with tempfile.TemporaryDirectory() as directory:
        bundle = os.path.join(directory, "bundle")
        subprocess.run([sys.executable, str(ROOT / "scripts" / "make_bundle.py"), bundle, "--size", "large"],
                       check=True, capture_output=True)
        files = {"the large bundle's instruments.pk": ("bundle", os.path.join(bundle, "instruments.pk"))}
        numpy_file = os.path.join(directory, "numpy.pk")
        with open(numpy_file, "wb") as f:
            pickle.dump(numpy_records(3000), f, 2)
        files["3,000 records of numpy numbers, protocol 2"] = ("numpy", numpy_file)
        for name, (kind, path) in files.items():
            fast = [vars(i) for i in ContractVault(path).get_all_instruments()]
            assert fast == [vars(i) for i in plain_load(path)], name
            timers = [timeit.Timer("ContractVault(p)", globals={"ContractVault": ContractVault, "p": path}),
                      timeit.Timer("load(p)", globals={"load": plain_load, "p": path})]
            k, p = (t * 1e3 for t in interleaved_best(timers, NUMBER, REPEAT))
            print(f"ContractVault, {name} ({os.path.getsize(path)} bytes, {len(fast)} records): korvat "
                  f"{k:.2f} ms, plain python {p:.2f} ms, ratio {k / p:.2f} (target <= {TARGETS[kind]:.2f})")


if __name__ == "__main__":
    main()
