"""Every extension module builds, installs and imports."""
import importlib
import pathlib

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
