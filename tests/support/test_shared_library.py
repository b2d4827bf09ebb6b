"""The helper library is one shared library beside the modules, loaded once
per process: every module reaches the same copy, so what it makes (the
korvat.function type, the record layouts) exists once, whatever module asks."""
import ctypes
import importlib
import os
import pathlib

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
MODULES = sorted(
    ".".join(p.relative_to(SRC).with_suffix("").parts)
    for p in (SRC / "korvat").rglob("*.cpp")
    # not the other sources of a module, in the folder beside its body
    if not p.parent.with_suffix(".cpp").exists()
)
LIBRARIES = ("libkv_support.so", "libkv_nanobind.so")


def mapped_files():
    with open("/proc/self/maps") as maps:
        return {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}


@pytest.fixture(scope="module")
def package_root():
    for name in MODULES:
        importlib.import_module(name)
    # korvat.const is a module file of the package root itself (the host
    # layer's files may be links into the source tree).
    const = importlib.import_module("korvat.const")
    return pathlib.Path(os.path.realpath(const.__file__)).parent


@pytest.mark.parametrize("library", LIBRARIES)
def test_every_module_loads_the_one_library_of_the_package_root(package_root, library):
    copies = {path for path in mapped_files() if os.path.basename(path) == library}
    assert copies == {str(package_root / library)}


def test_a_function_object_of_any_module_is_recognised_by_the_library(package_root):
    # The library's own answer, from the copy every module loaded (RTLD_NOLOAD:
    # the loaded library or an error, never a second copy).
    library = ctypes.PyDLL(str(package_root / "libkv_support.so"),
                           mode=os.RTLD_NOLOAD | os.RTLD_LOCAL)
    is_attr_function = getattr(library, "_ZN2kv16is_attr_functionEN8nanobind6handleE")
    is_attr_function.argtypes = [ctypes.py_object]
    is_attr_function.restype = ctypes.c_bool

    from korvat.api import core_verbs, extra_verbs
    from korvat.interface import AbstractAccount
    from korvat.utils.state_keeper import PersistHelper
    from korvat.utils.transformer import Transformer, ast_parse

    made_by_modules = [AbstractAccount.order, Transformer.visit, ast_parse,
                       core_verbs.history_bars, extra_verbs.order, PersistHelper.persist]
    assert len({f.__module__ for f in made_by_modules}) == 5
    for function in made_by_modules:
        assert is_attr_function(function), function
    for other in (len, lambda: None, Transformer, core_verbs, Transformer().visit):
        assert not is_attr_function(other), other
