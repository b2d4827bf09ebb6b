"""Import by dotted name, recursive mapping update and the command-line date type."""
import collections
import importlib
import sys
import types

import click
import pandas as pd
import pytest
from click.testing import CliRunner

from korvat.utils import cli_params, import_tools
from korvat.utils.cli_params import Date
from korvat.utils.import_tools import import_mod
from korvat.utils.mapping_tools import deep_update


# ------------------------------------------------------------------ deep_update

def test_nested_mappings_merge_in_place():
    inner = {"y": 2}
    target = {"a": inner, "b": 3}
    assert deep_update({"a": {"x": 1}}, target) is None
    assert target == {"a": {"y": 2, "x": 1}, "b": 3}
    assert target["a"] is inner


@pytest.mark.parametrize("source, target, expected", [
    ({"a": {"x": 1}}, {"a": 5}, {"a": {"x": 1}}),                # mapping over a value
    ({"a": 5}, {"a": {"x": 1}}, {"a": 5}),                       # value over a mapping
    ({"c": 1}, {"a": 2}, {"a": 2, "c": 1}),                      # new key
    ({}, {"a": 2}, {"a": 2}),                                    # nothing to merge
    ({"a": {"b": {"c": 1}}}, {"a": {"b": {"d": 2}}}, {"a": {"b": {"c": 1, "d": 2}}}),
    ({"a": collections.OrderedDict(x=1)}, {"a": types.MappingProxyType({})},
     {"a": collections.OrderedDict(x=1)}),                        # read-only target inside
])
def test_merge_cases(source, target, expected):
    if isinstance(target.get("a"), types.MappingProxyType):
        with pytest.raises(TypeError):
            deep_update(source, target)
        return
    deep_update(source, target)
    assert target == expected


def test_new_key_receives_the_source_object():
    shared = {"x": 1}
    target = {}
    deep_update({"a": shared}, target)
    assert target["a"] is shared
    deep_update({"a": {"y": 2}}, target)
    assert shared == {"x": 1, "y": 2}


def test_bad_arguments_and_partial_merges():
    with pytest.raises(AttributeError):
        deep_update(None, {})
    with pytest.raises(AttributeError):
        deep_update({"a": 2}, (("a", 1),))          # a target without keys
    # The source gains a key while it is merged: the merge stops, what was
    # merged before stays.
    source = {"a": {"p": 1}, "b": 2}
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        deep_update(source, {"a": source})
    assert source["p"] == 1 and source["b"] == 2


def test_cyclic_and_very_deep_mappings_raise_recursion_error():
    cyclic = {}
    cyclic["self"] = cyclic
    target = {}
    target["self"] = target
    with pytest.raises(RecursionError):
        deep_update(cyclic, target)

    source, tgt = {}, {}
    deep_source, deep_target = source, tgt
    for _ in range(100_000):
        source["k"] = {}
        tgt["k"] = {}
        source, tgt = source["k"], tgt["k"]
    with pytest.raises(RecursionError):
        deep_update(deep_source, deep_target)


# ------------------------------------------------------------------ import_mod

class Recorder:
    def __init__(self):
        self.calls = []

    def error(self, *args):
        self.calls.append(args)


@pytest.fixture
def log(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(import_tools, "system_log", recorder)
    return recorder


def test_import_mod_returns_the_module_and_logs_nothing(log):
    assert import_mod("collections.abc") is sys.modules["collections.abc"]
    assert log.calls == []


def test_import_mod_failure_is_logged_and_raised_unchanged(log, tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(tmp_path))
    (tmp_path / "kv_broken_mod.py").write_text("raise KeyError('boom')\n")
    for name, exc_type in (("kv_no_such_mod", ModuleNotFoundError),
                           ("kv_broken_mod", KeyError), (42, AttributeError)):
        log.calls.clear()
        with pytest.raises(exc_type) as info:
            import_mod(name)
        stars = ("*" * 30,)
        assert log.calls[0] == stars and log.calls[2] == stars and len(log.calls) == 3
        assert log.calls[1][:2] == ("Mod Import Error: {}, error: {}", name)
        assert log.calls[1][2] is info.value


def test_import_mod_lets_base_exceptions_pass(log, tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(tmp_path))
    (tmp_path / "kv_exiting_mod.py").write_text("raise SystemExit(3)\n")
    with pytest.raises(SystemExit):
        import_mod("kv_exiting_mod")
    assert log.calls == []


# ------------------------------------------------------------------ Date

def test_date_type():
    d = Date()
    assert d.name == "DATE" and d.tz is None
    assert d.convert("20240105", None, None) == pd.Timestamp(2024, 1, 5)
    assert d.convert("20240105", None, None).tz is None
    zoned = Date(tz="Asia/Shanghai")
    assert zoned.tz == "Asia/Shanghai"
    assert zoned.convert("2024-01-05", None, None) == d.convert("2024-01-05", None, None)
    assert isinstance(d, click.ParamType)

    class Day(Date):
        pass

    assert Day().name == "DAY"


def test_date_on_a_command_line():
    @click.command()
    @click.option("--start", type=Date())
    def run(start):
        click.echo(repr(start))

    ok = CliRunner().invoke(run, ["--start", "2016-06-01"])
    assert ok.exit_code == 0 and "Timestamp('2016-06-01 00:00:00')" in ok.output
    bad = CliRunner().invoke(run, ["--start", "not-a-date"])
    assert bad.exit_code == 2                       # usage error, no traceback
    assert "Invalid value for '--start'" in bad.output and "not-a-date" in bad.output
    assert bad.exception is None or isinstance(bad.exception, SystemExit)


def test_date_convert_bad_value_is_bad_parameter():
    with pytest.raises(click.BadParameter):
        Date().convert("2024-13-45", None, None)
    with pytest.raises(click.BadParameter):
        Date().convert([1, 2], None, None)


@pytest.mark.parametrize("value", ["", "NaT", "nan"])
def test_date_convert_refuses_texts_that_read_as_no_date(value):
    # pandas reads these as NaT; a date parameter must not pass that on.
    with pytest.raises(click.BadParameter, match="is not a valid date"):
        Date().convert(value, None, None)


# ------------------------------------------------------ modules out of sys.modules

@pytest.mark.parametrize("module, call, expected", [
    ("korvat.utils.wire_codec", lambda m: m.convert_dict_to_json({"a": 1}), '{"a": 1}'),
    ("korvat.utils.i18n", lambda m: m.gettext("No data for {}"), "No data for {}"),
    ("korvat.utils.compat_tools", lambda m: m.clear_all_cached_functions(), None),
    ("korvat.utils.mapping_tools", lambda m: m.deep_update({"a": 1}, {}), None),
    ("korvat.utils.cli_params", lambda m: m.Date().convert("20170109", None, None),
     pd.Timestamp("2017-01-09")),
    ("korvat.utils.chart_vault", lambda m: dict(m.ChartVault().get_plots()), {}),
])
def test_functions_read_their_module_globals_after_the_module_left_sys_modules(
        monkeypatch, module, call, expected):
    mod = importlib.import_module(module)
    monkeypatch.delitem(sys.modules, module)
    assert call(mod) == expected
