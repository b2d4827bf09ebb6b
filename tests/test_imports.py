"""Every extension module builds, installs and imports."""
import importlib
import pathlib
import sys

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
MODULES = sorted(
    ".".join(p.relative_to(SRC).with_suffix("").parts)
    for p in (SRC / "korvat").rglob("*.cpp")
)


@pytest.mark.parametrize("name", MODULES)
def test_module_imports_from_the_installed_package(name):
    mod = importlib.import_module(name)
    assert mod.__name__ == name
    assert "site-packages" in (mod.__file__ or "") or "/pkg/" in (mod.__file__ or "")


@pytest.mark.parametrize("host_module, call, compiled", [
    ("korvat.data_proxy", lambda m: m._unknown_instrument("X"), "korvat.utils.exception"),
    ("korvat.environment", lambda m: m._invalid_argument("bad"), "korvat.utils.exception"),
    ("korvat.utils.arg_checker", lambda m: m._invalid_argument("bad"), "korvat.utils.exception"),
    ("korvat.execution_context", lambda m: m._tag_user_error(ValueError()),
     "korvat.utils.exception"),
    ("korvat.execution_context", lambda m: m._global_phase(), "korvat.const"),
])
def test_the_host_does_not_pass_over_a_compiled_module_that_fails_to_import(
        monkeypatch, host_module, call, compiled):
    # A compiled module is always built: one that cannot be imported is a
    # broken installation, never a reason to raise a different error type.
    host = importlib.import_module(host_module)
    monkeypatch.setitem(sys.modules, compiled, None)
    with pytest.raises(ImportError, match=compiled.rpartition(".")[2]):
        call(host)
