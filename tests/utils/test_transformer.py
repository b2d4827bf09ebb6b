"""The import sandbox: what a strategy's syntax tree may import, name and
reach through attributes, and how a refusal reaches the caller."""
import ast
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest
from IPython.core.error import InputRejected

from korvat.utils import transformer as T
from korvat.utils.transformer import Transformer, ast_parse


def chain(exc):
    """The exceptions from `exc` inwards through the argument of each wrap."""
    out = [exc]
    while isinstance(out[-1], InputRejected) and out[-1].args \
            and isinstance(out[-1].args[0], BaseException):
        out.append(out[-1].args[0])
    return out


def refusal(source, safe_mode=True):
    with pytest.raises(InputRejected) as info:
        ast_parse(source, safe_mode)
    return info.value


# ------------------------------------------------------------------ surface

def test_transformer_is_a_node_transformer_with_private_checks():
    assert issubclass(Transformer, ast.NodeTransformer)
    assert type(Transformer) is type(ast.NodeTransformer)
    for name in ("__get_import_path", "__dis_allowed", "__dis_allowed_path",
                 "__dis_allowed_global"):
        assert "_Transformer" + name in vars(Transformer)
    assert T.InputRejected is InputRejected
    assert isinstance(T.transformer, Transformer)
    assert len(T.DIS_ALLOWED_IMPORT) == 58 and len(T.DIS_ALLOWED_GLOBAL) == 6
    assert T.DIS_ALLOWED_IMPORT_SET == set(T.DIS_ALLOWED_IMPORT)
    assert T.DIS_ALLOWED_GLOBAL_SET == set(T.DIS_ALLOWED_GLOBAL)


def test_signatures_read_like_python():
    import inspect
    from korvat.utils.algo_intake_aid import compile_strategy
    assert str(inspect.signature(ast_parse)) == "(code, safe_mode=True)"
    assert str(inspect.signature(Transformer.visit_Import)) == "(self, node, module='')"
    assert str(inspect.signature(compile_strategy)) == "(source_code, strategy, scope)"


def test_docstring_says_it_is_not_a_security_boundary():
    assert "not a security boundary" in T.__doc__.replace("NOT", "not")


def test_a_checked_tree_comes_out_unchanged():
    source = textwrap.dedent("""
        import math, json as j
        from collections import OrderedDict
        def handle_bar(context, bar_dict):
            x = [bar_dict[s].close * 2 for s in context.universe if s]
            context.last = {k: v for k, v in zip(x, x)}
            return j.dumps(x), 'text', b'bytes', ...
    """)
    tree = ast_parse(source)
    assert isinstance(tree, ast.Module)
    assert ast.dump(tree, include_attributes=True) == \
        ast.dump(ast.parse(source), include_attributes=True)


# ----------------------------------------------------------- the deny lists

CASES = [
    # imports
    ("import os", "Cannot import os"),
    ("import os.path", "Cannot import os.path"),
    ("import a.socket", "Cannot import a.socket"),
    ("import a.socket.b", "Cannot import a.socket.b"),
    ("import sysconfig", None),
    ("import numpy, subprocess", "Cannot import subprocess"),
    ("import json as os", None),
    ("from os import path", "Cannot import os"),
    ("from os.path import join", "Cannot import os.path"),
    ("from korvat.api import core_verbs", "Cannot import korvat.api"),
    ("from json import pickle", "Cannot import pickle"),
    ("from json import loads as pickle", None),
    ("from math import sqrt", None),
    # global names, read, assigned or deleted
    ("open('x')", "Cannot open"),
    ("exec('1')", "Cannot exec"),
    ("x = __builtins__", "Cannot __builtins__"),
    ("socket = 1", "Cannot socket"),
    ("print(socket)", "Cannot socket"),
    ("del pickle", "Cannot pickle"),
    ("def f(eval=1): pass", None),
    # attribute expressions
    ("bar.last", None),
    ("context.portfolio.cash", None),
    ("x.os", "Cannot get attr os"),
    ("x.__subclasses__()", "Cannot get attr __subclasses__"),
    ("os.path.join('a')", "Cannot get attr os"),
    ("'eval'.upper()", "Cannot get attr eval"),
    ("g(sys=1).x", "Cannot get attr sys"),
    ("open('f').read()", "Cannot open"),
    ("x.open", None),
    ("''.join(['a'])", None),
    # however deep the statement stands
    ("def f():\n    if x:\n        for i in y:\n            import os\n", "Cannot import os"),
    ("class A:\n    def m(self):\n        return [z.os for z in w]\n", "Cannot get attr os"),
]


@pytest.mark.parametrize("source, message", CASES, ids=[c[0] for c in CASES])
def test_sandbox_cases(source, message):
    if message is None:
        assert isinstance(ast_parse(source), ast.Module)
        return
    exc = refusal(source)
    assert str(exc) == message
    # Every wrap shows the innermost text; the innermost is the refusal itself.
    assert all(str(e) == message for e in chain(exc))
    assert type(chain(exc)[-1]) is InputRejected and chain(exc)[-1].args == (message,)


def test_a_refusal_is_wrapped_once_per_tree_level_with_its_context_suppressed():
    exc = refusal("def f():\n    if x:\n        import os\n")
    # Module, FunctionDef, If, Import; the refusal itself is innermost.
    wraps = chain(exc)
    assert len(wraps) == 5
    for outer, inner in zip(wraps, wraps[1:]):
        assert outer.args == (inner,)
        assert outer.__context__ is inner
        assert outer.__cause__ is None and outer.__suppress_context__


def test_relative_import_from_the_package_itself_wraps_the_type_error():
    exc = refusal("from . import x")
    assert isinstance(chain(exc)[-1], TypeError)


def test_syntax_error_of_the_code_is_raised_unwrapped():
    with pytest.raises(SyntaxError) as info:
        ast_parse("x = (\n")
    assert info.value.filename == "<unknown>"


TRICKY_ATTRIBUTES = [
    # the attribute's own subtree holds the call and its arguments
    "g(\"it's 'os' here\").x",
    "g('a\\'os\\'b').x",
    "g(\"'os\\\"\").x",
    "g(\"\\\\'os\\\\'\").x",
    "g(b'os').x",
    "g(b'\\x00\\'pickle\\'').x",
    "g('\u00f6s', 'os').x",
    "g('sys' + 'os').x",
    "g(u'os').x",
    "g(f'{os}').x",
    "g(f'{v!r:>{w}}', 'eval').x",
    "g(1, 2.5, 3j, None, True, ...).x",
    "(lambda os: 1).x",
    "g(**{'eval': 1}).x",
    "x[1:2, ::3].os_",
    "g(\"''\", '', 'ok').x",
    "g('ok').x.y.z",
    # chains: a denied name at one level of several
    "g('ok').x.os.y",
    "g(os=1).x.y.z",
    "a.b(c.d(e.pickle)).f",
    "f(x)[sys].y.z",
    "a.b().c('eval').d().e",
    "(lambda: a.b.eval).x.y",
]


@pytest.mark.parametrize("source", TRICKY_ATTRIBUTES)
def test_attribute_checks_agree_with_searching_the_dump(source, monkeypatch):
    def outcome():
        try:
            ast_parse(source)
            return None
        except InputRejected as e:
            return str(e)
    direct = outcome()
    # Another dump function makes the check search the dump text itself.
    monkeypatch.setattr(T, "ast", type(ast)("ast_copy"))
    T.ast.__dict__.update(vars(ast), dump=lambda node: ast.dump(node))
    assert outcome() == direct


class Opaque:
    """A constant no parser makes: its text is its own."""

    def __repr__(self):
        return "<'pickle'>"


def test_hand_built_trees_are_checked_through_their_dump():
    value = ast.Constant(Opaque())
    tree = ast.Module([ast.Expr(ast.Attribute(value, "x", ast.Load()))], [])
    with pytest.raises(InputRejected, match="^Cannot get attr pickle$"):
        T.transformer.reset_dis()
        T.transformer.visit(tree)

    class Custom(ast.expr):
        _fields = ("label",)
    tree = ast.Module([ast.Expr(ast.Attribute(Custom(label="os"), "x", ast.Load()))], [])
    with pytest.raises(InputRejected, match="^Cannot get attr os$"):
        T.transformer.visit(tree)


# ------------------------------------------------------------- reductions

@pytest.mark.parametrize("safe_mode, source, message", [
    ("os", "import os", None),
    ("os", "import sys", "Cannot import sys"),
    ("socket,pickle", "import socket\nimport pickle", None),
    ("os, sys", "import os", None),
    ("os, sys", "import sys", "Cannot import sys"),        # after the comma comes ' sys'
    ("open", "open('x')", None),
    ("open", "import os", "Cannot import os"),
    ("eval", "eval('1')", None),                           # in both lists
    ("", "import os", "Cannot import os"),
    (False, "import os", "Cannot import os"),
    (True, "import os", "Cannot import os"),
])
def test_safe_mode_text_allows_its_names(safe_mode, source, message):
    if message is None:
        ast_parse(source, safe_mode)
    else:
        assert str(refusal(source, safe_mode)) == message


def test_a_reduction_lasts_until_the_next_call_only():
    ast_parse("import os", "os")
    assert str(refusal("import os", True)) == "Cannot import os"
    ast_parse("import pickle", "pickle")
    assert str(refusal("import os", "pickle")) == "Cannot import os"


def test_unreduced_calls_reuse_the_compiled_patterns():
    ast_parse("x = 1")
    pattern = T.transformer.DIS_ALLOWED_IMPORT_PATTERN
    ast_parse("y = 2", True)
    ast_parse("y = 2", False)
    assert T.transformer.DIS_ALLOWED_IMPORT_PATTERN is pattern
    assert T.transformer.DIS_ALLOWED_IMPORT is T.DIS_ALLOWED_IMPORT
    ast_parse("y = 2", "os")
    assert T.transformer.DIS_ALLOWED_IMPORT is not T.DIS_ALLOWED_IMPORT
    ast_parse("y = 2")
    assert T.transformer.DIS_ALLOWED_IMPORT is T.DIS_ALLOWED_IMPORT


def test_a_second_reduction_replaces_the_first():
    t = Transformer()
    t.reduce_dis(["os"])
    t.reduce_dis(["sys"])
    assert "os" in t.DIS_ALLOWED_IMPORT and "sys" not in t.DIS_ALLOWED_IMPORT
    t.reduce_dis(None)
    t.reduce_dis([])
    assert "os" in t.DIS_ALLOWED_IMPORT and "sys" not in t.DIS_ALLOWED_IMPORT
    t.reset_dis()
    assert t.DIS_ALLOWED_IMPORT is T.DIS_ALLOWED_IMPORT


def test_a_reduction_to_one_name_refuses_exactly_that_name():
    t = Transformer()
    t.reduce_dis(set(T.DIS_ALLOWED_IMPORT) - {"socket"})
    assert t.DIS_ALLOWED_IMPORT == ("socket",)
    assert set(t.DIS_ALLOWED_GLOBAL) == {"exec", "open"}
    for allowed in ("import os", "import sockets", "x.eval"):
        t.visit(ast.parse(allowed))
    for refused, message in [("import socket", "Cannot import socket"),
                             ("import a.socket.b", "Cannot import a.socket.b"),
                             ("x.socket", "Cannot get attr socket"),
                             ("socket", "Cannot socket")]:
        with pytest.raises(InputRejected) as info:
            t.visit(ast.parse(refused))
        assert str(info.value) == message


def test_allowing_every_import_name_refuses_no_attribute():
    t = Transformer()
    t.reduce_dis(T.DIS_ALLOWED_IMPORT)
    assert t.DIS_ALLOWED_IMPORT == ()
    t.visit(ast.parse("import os\nx = ''.join(['a'])\nos.path.join('', '')"))
    with pytest.raises(InputRejected, match="Cannot open"):
        t.visit(ast.parse("open('x')"))


def test_reduced_calls_keep_nothing_of_earlier_calls():
    # Each call with a text reduction makes new deny tuples and patterns;
    # what the checker derives from them goes when they go.
    import tracemalloc
    for _ in range(100):
        ast_parse("x = y + z", "os,sys")
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(2000):
            ast_parse("x = y + z", "os,sys")
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 200_000, grown


# ---------------------------------------------------------- local modules

@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    def write(name, text):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return write


def test_local_module_files_are_checked_by_the_same_rules(workdir):
    workdir("helper.py", "import socket\n")
    workdir("clean.py", "import math\nVALUE = 1\n")
    workdir("pkg/__init__.py", "from os import path\n")
    workdir("lib/__init__.py", "")
    workdir("lib/sub.py", "x = open('f')\n")
    assert str(refusal("import helper")) == "Cannot import socket"
    assert str(refusal("from helper import anything")) == "Cannot import socket"
    assert str(refusal("import pkg")) == "Cannot import os"
    assert str(refusal("from lib import sub")) == "Cannot open"
    assert str(refusal("import lib.sub")) == "Cannot open"
    ast_parse("import clean\nfrom clean import VALUE\nimport lib")
    # The reduction of the call applies inside the local files too.
    ast_parse("import helper", "socket")


def test_a_local_module_is_checked_each_time_it_is_imported(workdir):
    workdir("helper.py", "x = 1\n")
    ast_parse("import helper")
    workdir("helper.py", "import pickle\n")
    assert str(refusal("import helper")) == "Cannot import pickle"


@pytest.mark.parametrize("files, source, inner", [
    ({"a.py": "import b\n", "b.py": "import a\n"}, "import a", RecursionError),
    ({"broken.py": "def (:\n"}, "import broken", SyntaxError),
])
def test_unusable_local_files_end_in_input_rejected(workdir, files, source, inner):
    for name, text in files.items():
        workdir(name, text)
    exc = refusal(source)
    assert isinstance(chain(exc)[-1], inner)


def test_a_local_file_the_default_encoding_cannot_read_ends_in_input_rejected(tmp_path,
                                                                             monkeypatch):
    import locale
    data = b"x = '\xff\xfe\xe9'\n"
    try:
        data.decode(locale.getpreferredencoding(False))
        pytest.skip("the default encoding here reads any byte")
    except UnicodeDecodeError:
        pass
    monkeypatch.chdir(tmp_path)
    (tmp_path / "latin.py").write_bytes(data)
    assert isinstance(chain(refusal("import latin"))[-1], UnicodeDecodeError)


# ------------------------------------------------------- deep trees

def test_a_deeply_nested_source_ends_in_recursion_error_wrapped():
    exc = refusal("x = " + "1+" * 1500 + "1")
    innermost = chain(exc)[-1]
    assert isinstance(innermost, RecursionError)
    assert "maximum recursion depth" in str(exc)


DEEP_SCRIPT = """
import sys, threading
from IPython.core.error import InputRejected
from korvat.utils.transformer import ast_parse
import ast
sys.setrecursionlimit(100000)
tree_source = "x = " + "1+" * int(sys.argv[2]) + "1"
outcome = []
def run():
    try:
        ast_parse(tree_source)
        outcome.append("passed")
    except InputRejected as e:
        while isinstance(e, InputRejected):
            e = e.args[0]
        outcome.append(type(e).__name__)
    except RecursionError:
        outcome.append("RecursionError")
if sys.argv[1] == "thread":
    threading.stack_size(1 << 20)
    t = threading.Thread(target=run)
    t.start(); t.join()
else:
    run()
print(outcome[0])
"""


@pytest.mark.parametrize("where, depth", [("main", 15000), ("thread", 3000)])
def test_a_raised_recursion_limit_never_overflows_the_c_stack(where, depth):
    # Deep enough for the parser, too deep for the thread's C stack: the
    # walk stops with RecursionError before the stack runs out.
    done = subprocess.run([sys.executable, "-c", DEEP_SCRIPT, where, str(depth)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "RecursionError"


HOSTILE_ATTRIBUTE_SCRIPT = """
import ast, sys
from IPython.core.error import InputRejected
from korvat.utils.transformer import Transformer
shape = sys.argv[1]
if shape == "self-holding list":
    value = []
    value.append(value)
elif shape == "nested lists":
    value = []
    for _ in range(1000000):
        value = [value]
tree = ast.Module([ast.Expr(ast.Attribute(value, "x", ast.Load()))], [])
try:
    Transformer().visit(tree)
    print("passed")
except InputRejected as e:
    while isinstance(e, InputRejected):
        e = e.args[0]
    print(type(e).__name__)
"""


@pytest.mark.parametrize("shape", ["self-holding list", "nested lists"])
def test_hand_built_attribute_values_too_deep_end_in_recursion_error(shape):
    done = subprocess.run([sys.executable, "-c", HOSTILE_ATTRIBUTE_SCRIPT, shape],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "RecursionError"


# ------------------------------------------------------- long expressions

class FieldReads:
    """Stands for a node class's _fields and counts how often a walk reads
    them on one node: once per walk through that node."""

    def __init__(self, node):
        self.node, self.fields, self.count = node, type(node)._fields, 0

    def __get__(self, obj, cls=None):
        if obj is self.node:
            self.count += 1
        return self.fields


@pytest.mark.parametrize("link", [".b", ".b()", "[0].b"])
def test_an_attribute_chain_walks_what_it_holds_once_whatever_its_length(link, monkeypatch):
    def reads(depth):
        tree = ast.parse("x = f(" + "a," * 50 + ")" + link * depth)
        wide = next(n for n in ast.walk(tree) if isinstance(n, ast.Call) and n.args)
        counter = FieldReads(wide)
        with monkeypatch.context() as m:
            m.setattr(ast.Call, "_fields", counter)
            T.transformer.reset_dis()
            T.transformer.visit(tree)
        return counter.count
    # Searched once, by the outermost attribute, and visited once.
    assert [reads(depth) for depth in (1, 10, 40)] == [2, 2, 2]


def mutate_on(name, change):
    """A visit_Name that runs `change(checker)` on the name `name`."""
    def visit_Name(self, node):
        if node.id == name:
            change(self)
        return node
    return visit_Name


def deny_d(checker):
    checker._reset_dis(("d",), ())


def rename_attr(checker):
    checker.target.attr = "os"


def walk_in_subclass(tree, change):
    type("Changing", (Transformer,), {"visit_Name": mutate_on("g", change),
                                      "target": tree.body[0].value.value.args[1]})().visit(tree)


def walk_with_instance_attribute(tree, change):
    checker = Transformer()
    checker.target = tree.body[0].value.value.args[1]
    checker.visit_Name = lambda node: mutate_on("g", change)(checker, node)
    checker.visit(tree)


@pytest.mark.parametrize("walk", [walk_in_subclass, walk_with_instance_attribute])
@pytest.mark.parametrize("change, message", [(rename_attr, "Cannot get attr os"),
                                             (deny_d, "Cannot get attr d")])
def test_code_run_during_a_walk_is_seen_by_the_attributes_after_it(walk, change, message):
    # The outer attribute was searched before `g` was visited; what the
    # visit of `g` changes decides for `c.d`, visited after it.
    tree = ast.parse("g(b, c.d).e")
    with pytest.raises(InputRejected) as info:
        walk(tree, change)
    assert str(info.value) == message


def test_a_local_module_imported_inside_an_attribute_is_checked_by_itself(workdir):
    workdir("helper.py", "x.os\n")
    imported = ast.Import([ast.alias("helper")])
    tree = ast.Module([ast.Expr(ast.Attribute(imported, "x", ast.Load()))], [])
    T.transformer.reset_dis()
    with pytest.raises(InputRejected, match="^Cannot get attr os$"):
        T.transformer.visit(tree)


def test_a_check_started_by_code_the_walk_did_not_call_is_whole(monkeypatch):
    # Code run while the visit below `.c` reads the call's fields checks
    # another tree.
    tree = ast.parse("f(a).b.c")
    outcomes = []

    class Reads(FieldReads):
        def __get__(self, obj, cls=None):
            if obj is self.node:
                self.count += 1
            if self.count == 2 and not outcomes:
                try:
                    T.transformer.visit(ast.parse("y.os"))
                    outcomes.append(None)
                except InputRejected as e:
                    outcomes.append(str(e))
            return self.fields
    monkeypatch.setattr(ast.Call, "_fields", Reads(tree.body[0].value.value.value))
    T.transformer.reset_dis()
    T.transformer.visit(tree)
    assert outcomes == ["Cannot get attr os"]


SIGINT_SCRIPT = """
import ast, signal, sys, traceback
from korvat.utils.transformer import Transformer, ast_parse
signal.signal(signal.SIGINT, signal.default_int_handler)


class Ready(ast.stmt):
    _fields = ()


class Checker(Transformer):
    def visit_Ready(self, node):
        print("walking", flush=True)
        return node


shape = sys.argv[1]
if shape == "long line":
    source = "x = f(" + "a," * 300000 + ")" + ".b" * 300
    try:
        print("walking", flush=True)
        while True:
            ast_parse(source)
    except KeyboardInterrupt:
        print("interrupted")
    sys.exit()
if shape == "leaf search":
    value = [1]  # no text: no repr, which would see the signal itself
    for _ in range(4):
        value = [value] * 1000
    body = [ast.Expr(ast.Attribute(value, "x", ast.Load()))]
else:
    body = [ast.Pass()]
    for _ in range(2):
        body = [ast.Module(body, [])] * 1000000
# Nothing but C++ runs after visit_Ready, and it would run for days.
tree = ast.Module([Ready()] + body, [])
while True:
    try:
        Checker().visit(tree)
        print("finished")
        break
    except KeyboardInterrupt as e:
        if traceback.extract_tb(e.__traceback__)[-1].name == "visit_Ready":
            continue  # it came before the long part: once more
        print("interrupted")
        break
"""


@pytest.mark.parametrize("shape", ["long line", "leaf search", "generic visit"])
def test_ctrl_c_stops_a_long_check(shape):
    child = subprocess.Popen([sys.executable, "-c", SIGINT_SCRIPT, shape],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # A check deaf to the signal is ended here, and the test fails.
    watchdog = threading.Timer(60, child.kill)
    watchdog.start()
    outcome = None
    try:
        for line in child.stdout:
            if line.strip() != "walking":
                outcome = line.strip()
                break
            child.send_signal(signal.SIGINT)
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
        err = child.communicate()[1]
    assert outcome == "interrupted", err[-2000:]


# --------------------------------------------------------------- overrides

class Doubler:
    """Rewrites as NodeTransformer documents: doubles numbers, drops `pass`,
    splits each expression statement in two."""

    def visit_Constant(self, node):
        if isinstance(node.value, int):
            return ast.copy_location(ast.Constant(node.value * 2), node)
        return node

    def visit_Pass(self, node):
        return None

    def visit_Expr(self, node):
        self.generic_visit(node)
        return [node, ast.Expr(ast.Constant("again"))]


def test_the_tree_walk_replaces_and_drops_nodes_as_node_transformer_does():
    source = "x = 1 + 2\nif x:\n    pass\n    f(3)\nelse:\n    y = [4, 5]\n"
    plain = type("Plain", (Doubler, ast.NodeTransformer), {})().visit(ast.parse(source))
    checked = type("Checked", (Doubler, Transformer), {})().visit(ast.parse(source))
    assert ast.dump(checked) == ast.dump(plain)
    assert "again" in ast.dump(checked) and "Pass" not in ast.dump(checked)


def test_subclass_overrides_are_honoured():
    seen = []

    class Lenient(Transformer):
        def _Transformer__dis_allowed(self, name):
            seen.append(name)
            return False

        def visit_Name(self, node):
            seen.append(node.id)
            return node

    lenient = Lenient()
    lenient.visit(ast.parse("import os\nsocket = open"))
    assert seen == ["os", "socket", "open"]

    class Wider(Transformer):
        def _Transformer__dis_allowed_global(self, name):
            return name == "forbidden"

    with pytest.raises(InputRejected, match="Cannot forbidden"):
        Wider().visit(ast.parse("x = forbidden"))


def test_old_constant_visitors_are_still_called_with_a_warning():
    class Numbers(Transformer):
        def visit_Num(self, node):
            return ast.copy_location(ast.Constant(node.value + 1), node)

    tree = ast.parse("x = 1\ny = 'a'")
    with pytest.warns(DeprecationWarning, match="visit_Num"):
        Numbers().visit(tree)
    assert [n.value for n in ast.walk(tree) if isinstance(n, ast.Constant)] == [2, "a"]


def test_an_instance_attribute_overrides_a_method():
    checker = Transformer()
    checker._Transformer__dis_allowed = lambda name: False
    checker.visit(ast.parse("import os"))
    with pytest.raises(InputRejected, match="Cannot open"):
        checker.visit(ast.parse("open"))


# ------------------------------------------------------------ ipytransformer

IPY_SCRIPT = """
from korvat.utils import transformer as T
t = T.ipytransformer
if t is None:
    print("None", hasattr(T, "allowed_apis"))
else:
    print(sorted(set(T.DIS_ALLOWED_IMPORT) - set(t.DIS_ALLOWED_IMPORT)),
          sorted(set(T.DIS_ALLOWED_GLOBAL) - set(t.DIS_ALLOWED_GLOBAL)),
          T.transformer.DIS_ALLOWED_IMPORT is T.DIS_ALLOWED_IMPORT,
          t.DIS_ALLOWED_IMPORT is T.DIS_ALLOWED_IMPORT, repr(T.allowed_apis))
"""


@pytest.mark.parametrize("env, expected", [
    ({}, "[] [] True True None"),
    ({"INNER_USER": "0"}, "[] [] True True None"),
    ({"INNER_USER": "1"}, "None False"),
    ({"INNER_USER": ""}, "None False"),
    ({"ALLOWED_APIS": "get_ipython,open"}, "['get_ipython'] ['get_ipython', 'open'] True False "
                                           "'get_ipython,open'"),
    ({"ALLOWED_APIS": ""}, "[] [] True True ''"),
])
def test_ipytransformer_follows_the_environment(env, expected):
    environ = {k: v for k, v in os.environ.items() if k not in ("INNER_USER", "ALLOWED_APIS")}
    environ.update(env)
    done = subprocess.run([sys.executable, "-c", IPY_SCRIPT], capture_output=True, text=True,
                          timeout=120, env=environ)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == expected
