"""Hostile user code against the import sandbox, the compile step and the
strategy loaders: overrides and callbacks that free or change what the C++
side is walking."""
import ast
import gc

from korvat.core.algo_intake import UserFuncAlgoIntake
from korvat.utils import transformer as T
from korvat.utils.algo_intake_aid import compile_strategy
from korvat.utils.exception import CustomException


def both_ways(methods, source):
    """The tree after a walk by the checker and by ast.NodeTransformer,
    with the same overriding methods."""
    out = []
    for base in (T.Transformer, ast.NodeTransformer):
        tree = ast.parse(source)
        walker = type("Walker", (base,), dict(methods, tree=tree))()
        walker.visit(tree)
        gc.collect()
        out.append(ast.dump(tree))
    assert out[0] == out[1], out
    return out[0]


def case_a_visit_that_empties_the_list_being_walked():
    def visit_Expr(self, node):
        self.tree.body.clear()
        gc.collect()
        return node
    both_ways({"visit_Expr": visit_Expr}, "a\nb\nc\nd\n")


def case_a_visit_that_deletes_the_field_being_walked():
    def visit_Expr(self, node):
        if hasattr(self.tree, "body"):
            del self.tree.body
        gc.collect()
        return node
    both_ways({"visit_Expr": visit_Expr}, "a\nb\nc\n")


def case_a_visit_that_returns_an_iterable_growing_the_list():
    def visit_Expr(self, node):
        body = self.tree.body

        def spill():
            body.append(ast.Pass())
            gc.collect()
            yield node
        return spill() if len(body) < 6 else node
    both_ways({"visit_Expr": visit_Expr}, "a\nb\n")


def case_a_visit_that_replaces_the_walker_methods():
    def visit_Name(self, node):
        self.visit = lambda n: n
        self.generic_visit = lambda n: n
        gc.collect()
        return node
    both_ways({"visit_Name": visit_Name}, "x = y + z\nw = [v for v in u]\n")


def case_input_rejected_rebound_to_a_non_exception():
    saved = T.InputRejected
    T.InputRejected = lambda *args: object()
    try:
        try:
            T.ast_parse("import os")
        except TypeError:
            pass
        else:
            raise AssertionError("a non-exception was raised")
    finally:
        T.InputRejected = saved
    gc.collect()


def case_a_signal_handler_that_empties_what_the_check_walks():
    # The check honours signals inside its loops, so a handler runs there.
    import signal
    held = {}

    def handler(signum, frame):
        parts, held["parts"] = held.get("parts", []), []
        for part in parts:
            part.clear()
        if parts:
            gc.collect()
    saved = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        for _ in range(20):
            rows = [[ast.Constant(1) for _ in range(100)] for _ in range(100)]
            args = [ast.Name("a", ast.Load()) for _ in range(5000)]
            held["parts"] = rows + [rows, args]
            tree = ast.Module([ast.Expr(ast.Attribute(rows, "x", ast.Load())),
                               ast.Expr(ast.Call(ast.Name("f", ast.Load()), args, []))], [])
            assert T.Transformer().visit(tree) is tree
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, saved)


def case_an_exception_that_drops_its_traceback_while_it_is_read():
    class Sly(Exception):
        def __str__(self):
            self.__traceback__ = None
            gc.collect()
            return "sly"
    try:
        compile_strategy("def f():\n    raise Sly()\nf()\n", "strat.py", {"Sly": Sly})
    except CustomException as e:
        assert e.error.msg == "sly"
        assert [s[2] for s in e.error.stacks] == ["<module>", "f"]
    else:
        raise AssertionError("no CustomException")


def case_a_strategy_name_that_changes_the_error_while_compared():
    holder = {}

    class Name(str):
        def __eq__(self, other):
            error = holder.get("error")
            if error is not None:
                error.stacks.clear()
            gc.collect()
            return str.__eq__(self, other)
        __hash__ = str.__hash__

    import korvat.utils.algo_intake_aid as aid
    saved = aid.CustomError

    def remembered():
        holder["error"] = saved()
        return holder["error"]
    aid.CustomError = remembered
    try:
        compile_strategy("1 / 0", Name("strat.py"), {})
    except CustomException as e:
        assert len(e.error.stacks) >= 1
    finally:
        aid.CustomError = saved
        # The compiled code keeps its file name, a Name, and code objects are
        # not followed by the garbage collector: without this the name's
        # class, the error and its frames would stay for good.
        holder.clear()


def case_user_functions_dictionary_changed_during_load():
    namespace = {}
    exec("def a(): pass\ndef b(): pass\ndef c(): pass\n", namespace)
    funcs = {name: namespace[name] for name in "abc"}

    class Scope:
        def keys(self):
            funcs.clear()
            gc.collect()
            return ["x"]

        def __getitem__(self, key):
            return 1
    try:
        UserFuncAlgoIntake(funcs).load(Scope())
    except RuntimeError as e:
        assert "changed size" in str(e)
    else:
        raise AssertionError("no RuntimeError")
