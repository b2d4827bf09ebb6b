"""The date encodings of the helper library (src/support/data/dates.hpp),
built with the system C++ compiler into a small check program and run."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "tests" / "support" / "dates_check.cpp"


def compiler():
    for name in (os.environ.get("CXX"), "g++", "c++"):
        if name and shutil.which(name):
            return shutil.which(name)
    pytest.fail("no C++ compiler found (set CXX): the date checks cannot be built")


def test_date_encodings(tmp_path):
    program = tmp_path / "dates_check"
    build = subprocess.run(
        [compiler(), "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'src'}", str(SOURCE),
         "-o", str(program)],
        capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
