"""The float64 kernels of the helper library (src/support/plain/vector.hpp), built
with the system C++ compiler into a small check program and run: once as the
modules use them (AVX2 where the processor has it) and once in plain C++."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = [ROOT / "tests" / "support" / "vector_check.cpp", ROOT / "src" / "support" / "plain" / "vector.cpp",
           ROOT / "src" / "support" / "plain" / "cpu.cpp"]


def compiler():
    for name in (os.environ.get("CXX"), "g++", "c++"):
        if name and shutil.which(name):
            return shutil.which(name)
    pytest.fail("no C++ compiler found (set CXX): the kernels' checks cannot be built")


@pytest.mark.parametrize("flags", [[], ["-DKV_VECTOR_PORTABLE"]], ids=["dispatched", "portable"])
def test_vector_kernels(tmp_path, flags):
    program = tmp_path / "vector_check"
    build = subprocess.run(
        [compiler(), "-std=c++20", "-O2", "-Wall", "-Werror", *flags, f"-I{ROOT / 'src'}",
         *map(str, SOURCES), "-o", str(program)],
        capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
