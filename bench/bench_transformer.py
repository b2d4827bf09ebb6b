"""Checking a strategy's syntax tree: the sandbox's Transformer against a
plain-Python NodeTransformer with the same checks.

The plain checker compiles the same two patterns from the same deny lists,
dispatches through ast.NodeTransformer, tests imports against the import
pattern and local files, names against both lists, and attribute
expressions by searching their dump; every visit wraps what fails below it.
Both walk the same parsed tree of a typical strategy (a few hundred lines).

Run against the installed or staged package:
    PYTHONPATH=build/<dir>/pkg python bench/bench_transformer.py
"""
import ast
import os
import re
import timeit

from IPython.core.error import InputRejected

from korvat.utils.transformer import DIS_ALLOWED_GLOBAL, DIS_ALLOWED_IMPORT, Transformer

from timing import interleaved_best

NUMBER = 20
REPEAT = 7


class PlainTransformer(ast.NodeTransformer):
    def __init__(self):
        group = "(%s)" % "|".join(DIS_ALLOWED_IMPORT)
        self.imports = DIS_ALLOWED_IMPORT
        self.globals = DIS_ALLOWED_GLOBAL
        self.import_pattern = re.compile(r"(^|.*\.)%s(\.|$)" % group)
        self.expr_pattern = re.compile(r"'%s'" % group)

    def local_path(self, name):
        path = name.replace(".", "/")
        path += "/__init__.py" if os.path.isdir(path) else ".py"
        return path if os.path.isfile(path) else None

    def check_local(self, name):
        path = self.local_path(name)
        if path is not None:
            with open(path) as f:
                text = f.read()
            self.visit(ast.parse(text))
        return False

    def visit(self, node):
        try:
            return super().visit(node)
        except Exception as e:
            raise InputRejected(e) from None

    def visit_Import(self, node, module=""):
        for alias in node.names:
            if self.import_pattern.match(alias.name) or self.check_local(module + alias.name):
                raise InputRejected("Cannot import %s" % alias.name)
        return node

    def visit_ImportFrom(self, node):
        if self.import_pattern.match(node.module) or self.check_local(node.module):
            raise InputRejected("Cannot import %s" % node.module)
        return self.visit_Import(node, node.module + ".")

    def visit_Name(self, node):
        if node.id in self.globals or node.id in self.imports:
            raise InputRejected("Cannot %s" % node.id)
        return node

    def visit_Attribute(self, node):
        found = self.expr_pattern.search(ast.dump(node))
        if found:
            raise InputRejected("Cannot get attr %s" % found.group(1))
        self.generic_visit(node)
        return node


FUNCTION = '''
def handle_bar_{i}(context, bar_dict):
    """Rebalance towards the target weights when the signal turns."""
    closes = history_bars(context.stocks[{i}], 20, "1d", "close")
    fast, slow = closes[-5:].mean(), closes.mean()
    position = context.portfolio.positions[context.stocks[{i}]]
    if fast > slow * (1 + context.threshold) and position.quantity == 0:
        order_target_percent(context.stocks[{i}], context.weights.get({i}, 0.1))
        logger.info("buy {{}} at {{}}".format(context.stocks[{i}], bar_dict[context.stocks[{i}]].close))
    elif fast < slow and position.quantity > 0:
        order_target_value(context.stocks[{i}], 0)
    context.history.append({{"day": context.now.date(), "fast": fast, "slow": slow}})
    for name, value in sorted(context.scores.items(), key=lambda kv: -kv[1])[:3]:
        plot(name, value * context.scale)
'''

SOURCE = "import math\nimport numpy as np\nfrom collections import deque\n" + "".join(
    FUNCTION.format(i=i) for i in range(20))


def main():
    tree = ast.parse(SOURCE)
    korvat_checker, plain_checker = Transformer(), PlainTransformer()
    korvat_checker.visit(tree)
    plain_checker.visit(tree)
    nodes = sum(1 for _ in ast.walk(tree))
    timers = [timeit.Timer(lambda: korvat_checker.visit(tree)),
              timeit.Timer(lambda: plain_checker.visit(tree))]
    korvat, plain = interleaved_best(timers, NUMBER, REPEAT)
    print(f"check a strategy of {SOURCE.count(chr(10))} lines, {nodes} nodes")
    print(f"  korvat Transformer   {korvat * 1e3:8.3f} ms")
    print(f"  plain Python         {plain * 1e3:8.3f} ms")
    print(f"  ratio korvat/plain    {korvat / plain:8.2f}")


if __name__ == "__main__":
    main()
