"""The strategy loaders: from a script file, a source text and ready functions."""
import inspect

import pytest
from IPython.core.error import InputRejected

from korvat.core import algo_intake
from korvat.core.algo_intake import FileAlgoIntake, SourceCodeAlgoIntake, UserFuncAlgoIntake
from korvat.interface import AbstractAlgoIntake
from korvat.utils.exception import CustomException, is_user_exc

STRATEGY = """\
import math
def init(context):
    context.n = api_value
def handle_bar(context, bar_dict):
    return math.floor(context.n)
"""


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def captured(monkeypatch):
    """The arguments the loaders hand to the compile step (which runs nothing)."""
    calls = []

    def fake(source, strategy, scope):
        calls.append((source, strategy))
        return scope
    monkeypatch.setattr(algo_intake, "compile_strategy", fake)
    return calls


@pytest.mark.parametrize("cls", [FileAlgoIntake, SourceCodeAlgoIntake, UserFuncAlgoIntake])
def test_loaders_are_algo_intakes_whose_constructors_check_nothing(cls):
    assert issubclass(cls, AbstractAlgoIntake)
    assert isinstance(cls(None), AbstractAlgoIntake)
    assert set(vars(cls)) >= {"__init__", "load"}


@pytest.mark.parametrize("cls, field", [(FileAlgoIntake, "strategy_file_path"),
                                        (SourceCodeAlgoIntake, "code"),
                                        (UserFuncAlgoIntake, "user_funcs")])
def test_signatures_read_like_python(cls, field):
    assert str(inspect.signature(cls)) == f"({field})"
    assert str(inspect.signature(cls.load)) == "(self, scope, safe_mode=False)"
    assert cls.load.__qualname__ == cls.__name__ + ".load"


def test_fields_hold_the_constructor_argument_itself():
    funcs = {}
    assert UserFuncAlgoIntake(funcs)._user_funcs is funcs
    assert SourceCodeAlgoIntake("x = 1")._code == "x = 1"
    assert FileAlgoIntake("a/b.py")._strategy_file_path == "a/b.py"


# ------------------------------------------------------------ source loaders

def test_file_loader_runs_the_file_into_the_scope(workdir):
    (workdir / "strategy_a.py").write_text(STRATEGY)
    scope = {"api_value": 2.5}
    assert FileAlgoIntake("strategy_a.py").load(scope) is scope
    assert scope["init"].__code__.co_filename == "strategy_a.py"


def test_source_loader_runs_the_text_under_strategy_py():
    scope = {"api_value": 2.5}
    assert SourceCodeAlgoIntake(STRATEGY).load(scope, True) is scope
    assert scope["handle_bar"].__code__.co_filename == "strategy.py"


@pytest.mark.parametrize("make, name, line", [
    (lambda: FileAlgoIntake("sub/../bad.py"), "sub/../bad.py", "y = 1 / 0"),
    (lambda: SourceCodeAlgoIntake("x = 1\ny = 1 / 0\n"), "strategy.py", ""),
])
def test_errors_name_the_strategy_as_given(workdir, make, name, line):
    (workdir / "sub").mkdir()
    (workdir / "bad.py").write_text("x = 1\ny = 1 / 0\n")
    with pytest.raises(CustomException) as info:
        make().load({})
    assert info.value.error.stacks == [(name, 2, "<module>", line, {})]
    assert is_user_exc(info.value.error.exc_val)


@pytest.mark.parametrize("safe_mode, refused", [
    (False, None), (None, None), ("", None), (0, None),
    (True, "Cannot import socket"), (1, "Cannot import socket"),
    ("socket,pickle", None), ("socket", "Cannot import pickle"),
])
@pytest.mark.parametrize("make", ["file", "text"])
def test_safe_mode_decides_the_sandbox_check(workdir, safe_mode, refused, make):
    source = "import socket\nimport pickle\n"
    (workdir / "s.py").write_text(source)
    loader = FileAlgoIntake("s.py") if make == "file" else SourceCodeAlgoIntake(source)
    if refused is None:
        assert "socket" in loader.load({}, safe_mode)
    else:
        with pytest.raises(InputRejected) as info:
            loader.load({}, safe_mode)
        assert str(info.value) == refused


def test_an_allowance_lasts_for_its_load_only():
    loader = SourceCodeAlgoIntake("import socket\nimport pickle\n")
    loader.load({}, "socket,pickle")
    with pytest.raises(InputRejected, match="Cannot import socket"):
        loader.load({}, True)


def test_a_syntax_error_found_by_the_sandbox_is_raised_unwrapped():
    with pytest.raises(SyntaxError) as info:
        SourceCodeAlgoIntake("def f(:\n").load({}, True)
    assert info.value.filename == "<unknown>"
    with pytest.raises(CustomException):
        SourceCodeAlgoIntake("def f(:\n").load({}, False)


def test_the_file_is_handed_on_as_its_bytes_decode(workdir, captured):
    (workdir / "crlf.py").write_bytes(b"x = 1\r\ny = '\xc3\xa9'\r\n")
    (workdir / "bom.py").write_bytes(b"\xef\xbb\xbfx = 1\n")
    FileAlgoIntake("crlf.py").load({})
    FileAlgoIntake("bom.py").load({})
    assert captured == [("x = 1\r\ny = '\u00e9'\r\n", "crlf.py"), ("\ufeffx = 1\n", "bom.py")]


def test_a_byte_order_mark_fails_the_compile_step_or_the_sandbox(workdir):
    (workdir / "bom.py").write_bytes(b"\xef\xbb\xbfx = 1\n")
    with pytest.raises(CustomException):
        FileAlgoIntake("bom.py").load({})
    with pytest.raises(SyntaxError):
        FileAlgoIntake("bom.py").load({}, True)


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    (b"x = '\xff'\n", UnicodeDecodeError),
])
def test_unreadable_files_raise_their_own_errors(workdir, content, error):
    if content is not None:
        (workdir / "s.py").write_bytes(content)
    with pytest.raises(error):
        FileAlgoIntake("s.py").load({})


def test_a_second_load_reads_the_file_again(workdir):
    path = workdir / "s.py"
    path.write_text("VALUE = 1\n")
    loader = FileAlgoIntake(str(path))
    assert loader.load({})["VALUE"] == 1
    path.write_text("VALUE = 2\n")
    assert loader.load({})["VALUE"] == 2


@pytest.mark.parametrize("source, kind", [
    ("raise SystemExit(2)", SystemExit),
    ("raise KeyboardInterrupt", KeyboardInterrupt),
])
@pytest.mark.parametrize("safe_mode", [False, True])
def test_exits_and_interrupts_pass_through_the_loaders(source, kind, safe_mode):
    with pytest.raises(kind):
        SourceCodeAlgoIntake(source).load({}, safe_mode)


# ------------------------------------------------------------ user functions

def module_functions(text):
    namespace = {"__name__": "user_module"}
    exec(text, namespace)
    return namespace


def test_user_functions_get_the_scope_in_their_globals():
    first = module_functions("LIMIT = 1\ndef init(c): return LIMIT\ndef bar(c): return api()\n")
    other = module_functions("def tick(c): return api()\n")
    funcs = {"init": first["init"], "handle_bar": first["bar"], "handle_tick": other["tick"]}
    scope = {"LIMIT": 5, "api": lambda: "api"}
    assert UserFuncAlgoIntake(funcs).load(scope, safe_mode=True) is funcs
    assert funcs["init"](None) == 5
    assert funcs["handle_bar"](None) == funcs["handle_tick"](None) == "api"
    assert first["LIMIT"] == 5


def test_a_value_without_globals_stops_the_load_after_the_earlier_ones():
    module = module_functions("def init(c): pass\n")
    funcs = {"init": module["init"], "broken": len}
    with pytest.raises(AttributeError):
        UserFuncAlgoIntake(funcs).load({"marker": 1})
    assert module["marker"] == 1


def test_an_empty_dictionary_is_returned_as_it_is():
    funcs = {}
    assert UserFuncAlgoIntake(funcs).load({"x": 1}) is funcs
