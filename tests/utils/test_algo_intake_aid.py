"""The compile step: a strategy's source run into its scope, and every failure
of its top-level code turned into a CustomException with a user-tagged error."""
import ast
import textwrap
import traceback

import pytest

from korvat.const import EXC_TYPE
from korvat.utils import algo_intake_aid
from korvat.utils.algo_intake_aid import compile_strategy
from korvat.utils.exception import (
    EXC_EXT_NAME, CustomError, CustomException, is_user_exc, patch_system_exc,
)

OWN_FILE = algo_intake_aid.__file__


@pytest.fixture
def strategy_file(tmp_path):
    """Write a strategy to a file; its path is the strategy name, so the
    recorded entries carry the source lines."""
    def write(text):
        path = tmp_path / "strat.py"
        path.write_text(textwrap.dedent(text))
        return str(path), path.read_text()
    return write


def failure(source, strategy="strat.py", scope=None):
    with pytest.raises(CustomException) as info:
        compile_strategy(source, strategy, {} if scope is None else scope)
    return info.value


def test_a_valid_strategy_runs_into_the_given_scope():
    scope = {"injected": 2}
    source = "def init(context):\n    return injected\nLIMIT = injected * 3\n"
    assert compile_strategy(source, "strat.py", scope) is scope
    assert scope["LIMIT"] == 6 and scope["init"](None) == 2
    assert scope["init"].__code__.co_filename == "strat.py"
    assert "__builtins__" in scope


def test_a_checked_syntax_tree_is_compiled_too():
    scope = compile_strategy(source_code=ast.parse("x = 40 + 2"), strategy="s.py", scope={})
    assert scope["x"] == 42


@pytest.mark.parametrize("source, kind, line, text", [
    ("x = 1\ny = 2\nz = (\n", SyntaxError, 3, "z = (\n"),
    ("if x:\n    a = 1\n  b = 2\n", IndentationError, 3, "  b = 2\n"),
    ("if x:\n\ta = 1\n        b = 2\n", TabError, 3, "        b = 2\n"),
])
def test_syntax_errors_record_their_own_place(source, kind, line, text):
    exc = failure(source)
    error = exc.error
    assert isinstance(error, CustomError)
    assert type(error.exc_val) is kind and error.exc_type is kind
    assert error.msg == str(error.exc_val)
    assert error.stacks == [("strat.py", line, "", text, {})]
    assert is_user_exc(error.exc_val)
    assert exc.__context__ is error.exc_val


def test_runtime_errors_record_the_frames_of_the_strategy_file_only(strategy_file):
    name, _ = strategy_file("""
        import json
        def parse():
            return json.loads("{")
        def init():
            return 1 / 0
        try:
            parse()
        except ValueError:
            init()
    """)
    exc = failure(open(name).read(), name)
    error = exc.error
    assert error.msg == "division by zero"
    assert error.stacks == [
        (name, 10, "<module>", "init()", {}),
        (name, 6, "init", "return 1 / 0", {}),
    ]
    assert error.exc_tb is error.exc_val.__traceback__
    assert error.exc_val.korvat_exc is EXC_TYPE.USER_EXC


def test_a_system_tag_is_replaced_by_the_user_tag():
    scope = {"patch_system_exc": patch_system_exc}
    exc = failure("raise patch_system_exc(ValueError('from the api'))", scope=scope)
    assert vars(exc.error.exc_val)[EXC_EXT_NAME] is EXC_TYPE.USER_EXC


def test_an_exception_whose_text_fails_gives_an_empty_message(capsys):
    class Mute(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    exc = failure("raise Mute()", scope={"Mute": Mute})
    assert exc.error.msg == ""
    assert type(exc.error.exc_val) is Mute
    assert capsys.readouterr().out == "no text\n"


@pytest.mark.parametrize("source, scope", [
    (42, {}),                       # not compilable
    ("x = 1", ["not", "a", "dict"]),  # not a namespace
])
def test_bad_arguments_record_the_compile_step_own_entry(source, scope):
    exc = failure(source, scope=scope)
    [(filename, lineno, func_name, code, _)] = exc.error.stacks
    assert (filename, func_name) == (OWN_FILE, "compile_strategy")
    assert isinstance(exc.error.exc_val, TypeError)


def test_the_compile_step_has_its_own_traceback_entry(strategy_file):
    name, _ = strategy_file("def f():\n    return 1 / 0\nf()\n")
    exc = failure(open(name).read(), name)
    inner = traceback.extract_tb(exc.error.exc_tb)
    assert [(f.filename, f.name) for f in inner] == [
        (OWN_FILE, "compile_strategy"), (name, "<module>"), (name, "f")]
    outer = traceback.extract_tb(exc.__traceback__)
    assert (outer[-1].filename, outer[-1].name) == (OWN_FILE, "compile_strategy")
    text = "".join(traceback.format_exception(exc))
    assert "During handling of the above exception" in text and "ZeroDivisionError" in text


@pytest.mark.parametrize("source, kind", [
    ("import sys\nsys.exit(3)\n", SystemExit),
    ("raise KeyboardInterrupt\n", KeyboardInterrupt),
    ("raise GeneratorExit\n", GeneratorExit),
])
def test_exits_and_interrupts_pass_unchanged_and_untagged(source, kind):
    with pytest.raises(kind) as info:
        compile_strategy(source, "strat.py", {})
    assert EXC_EXT_NAME not in vars(info.value)
    frames = traceback.extract_tb(info.value.__traceback__)
    assert [f.name for f in frames][-2:] == ["compile_strategy", "<module>"]


def test_a_failure_while_reporting_propagates_with_the_caught_exception_as_context():
    class Frozen(Exception):
        def __setattr__(self, name, value):
            raise AttributeError("frozen " + name)

    with pytest.raises(AttributeError, match="frozen korvat_exc") as info:
        compile_strategy("raise Frozen()", "strat.py", {"Frozen": Frozen})
    assert type(info.value.__context__) is Frozen


def test_a_rebound_error_class_that_builds_no_exception_is_refused_as_raise_refuses_it(
        monkeypatch):
    monkeypatch.setattr(algo_intake_aid, "CustomException", lambda error: "not an exception")
    with pytest.raises(TypeError, match="exceptions must derive from BaseException") as info:
        compile_strategy("1 / 0", "strat.py", {})
    assert type(info.value.__context__) is ZeroDivisionError


def test_the_handled_exception_is_restored_afterwards():
    try:
        raise LookupError("outer")
    except LookupError as outer:
        with pytest.raises(CustomException):
            compile_strategy("1 / 0", "strat.py", {})
        import sys
        assert sys.exc_info()[1] is outer
