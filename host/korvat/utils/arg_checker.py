"""Argument rules of the strategy API.

    @apply_rules(verify_that("bar_count").is_instance_of(int).is_greater_than(0),
                 verify_that("fields").are_valid_fields(VALID_FIELDS, ignore_none=True))
    def history_bars(order_book_id, bar_count, frequency, fields=None): ...

``verify_that(name)`` builds a rule on the parameter ``name``; each check
method adds a check and returns the rule, so checks chain and run in the
order they were added. ``apply_rules`` checks the arguments of every call
before the function runs. A failed check raises ``KVInvalidArgument`` with a
message naming the function, the parameter and the value.

A check may come with a guard: a short expression, written into the
function that ``apply_rules`` generates, that accepts the common values
(an exact ``int``, a known frequency text, None where None is allowed)
without calling the check. A guard only ever answers true for a value the
check accepts; every other value goes to the check itself.
"""
import datetime
import functools
import inspect
import math
import numbers
import operator
import re
import sys
from collections.abc import Iterable, Iterator

from korvat.environment import Environment
from korvat.utils import forwarding_function

__all__ = ["ArgumentChecker", "apply_rules", "verify_that"]

_FREQUENCY_PATTERN = re.compile(r"[1-9][0-9]*[dm]")
_COMMON_FREQUENCIES = frozenset(["1d", "1m", "tick"])
_MAX_VALUE_REPR = 120


def _invalid_argument(message):
    from korvat.utils.exception import KVInvalidArgument
    return KVInvalidArgument(message)


_instrument_cls = None


def _instrument_class():
    # The compiled class never changes once its module is loaded: look it up
    # once, not at every check.
    global _instrument_cls
    if _instrument_cls is None:
        from korvat.model.instrument import Instrument
        _instrument_cls = Instrument
    return _instrument_cls


def _is_instrument(value):
    return isinstance(value, _instrument_cls or _instrument_class())


def _value_text(value):
    text = repr(value)
    if len(text) > _MAX_VALUE_REPR:
        text = text[:_MAX_VALUE_REPR - 3] + "..."
    return text


def _type_names(types):
    if isinstance(types, tuple):
        return " or ".join(getattr(t, "__name__", repr(t)) for t in types)
    return getattr(types, "__name__", repr(types))


def _is_missing_date(value):
    # pandas.NaT is a datetime whose fields are NaN
    return not isinstance(getattr(value, "year", None), int)


class ArgumentChecker:
    """A rule on one parameter: a chain of checks run in order."""

    def __init__(self, arg_name):
        self._arg_name = arg_name
        self._checks = []
        self._guards = []
        self._takes_items = False

    @property
    def takes_items(self):
        """True when a check goes through the items of the value: a one-shot
        iterator is then taken into a list before the checks, and the list is
        what the function receives (apply_rules)."""
        return self._takes_items

    @property
    def arg_name(self):
        return self._arg_name

    def __repr__(self):
        return "ArgumentChecker({!r}, {} checks)".format(self._arg_name, len(self._checks))

    @property
    def checks(self):
        """The checks, in order: each takes (func_name, value) and raises for a
        value it refuses."""
        return tuple(self._checks)

    def verify(self, func_name, value):
        """Run every check on ``value``; raise on the first that fails."""
        for check in self._checks:
            check(func_name, value)

    def _fail(self, func_name, value, expectation):
        raise _invalid_argument("{}: invalid value {} for argument '{}': {}".format(
            func_name, _value_text(value), self._arg_name, expectation))

    def _add(self, check, guard=None, *values):
        """Add ``check``; ``guard``, when given, is an expression in which
        ``{v}`` stands for the value, ``{0}``, ``{1}``, ... for ``values``,
        ``{t}`` begins the names of its temporaries and the built-ins it
        uses are written ``{type}``, ``{isinstance}``, ``{str}``, ``{int}``,
        ``{float}`` (a parameter may be named after one); it is true only for
        values that ``check`` accepts, and runs no code that could use up
        an iterator."""
        self._checks.append(check)
        self._guards.append(None if guard is None else (guard, values))
        return self

    # --- instruments ----------------------------------------------------------

    def _check_instrument(self, func_name, value, whole=None):
        if _is_instrument(value):
            return
        if not isinstance(value, str):
            self._fail(func_name, whole if whole is not None else value,
                       "expected an order_book_id or symbol text or an Instrument, got {}"
                       .format(type(value).__name__))
        env = Environment.get_instance()
        data_proxy = None if env is None else env.data_proxy
        if data_proxy is None:
            raise RuntimeError("{}: cannot check instrument {!r}: the environment has no "
                               "data proxy".format(func_name, value))
        if data_proxy.instruments(value) is None:
            self._fail(func_name, whole if whole is not None else value,
                       "unknown instrument {!r}".format(value))

    def _check_instruments(self, func_name, value):
        if isinstance(value, str) or _is_instrument(value):
            self._check_instrument(func_name, value)
            return
        if isinstance(value, (bytes, bytearray)) or not isinstance(value, Iterable):
            self._fail(func_name, value,
                       "expected an order_book_id or symbol, an Instrument, or an "
                       "iterable of them")
        for item in value:
            self._check_instrument(func_name, item, whole=value)

    # An exact text that the data proxy knows (the common value, tested
    # first), or an exact Instrument; the data proxy is asked as
    # _check_instrument asks it, through this module's Environment name read
    # at each call.
    _INSTRUMENT_GUARD = ("({t}kind := {type}({v})) is {str}"
                         " and ({t}env := {1}.Environment.get_instance()) is not None"
                         " and ({t}proxy := {t}env.data_proxy) is not None"
                         " and {t}proxy.instruments({v}) is not None"
                         " or {t}kind is {0}")

    def _add_instrument_check(self, check):
        return self._add(check, self._INSTRUMENT_GUARD, _instrument_class(),
                         sys.modules[__name__])

    def is_valid_instrument(self):
        """An Instrument, or the order_book_id or symbol of an instrument the
        data proxy knows."""
        return self._add_instrument_check(self._check_instrument)

    def are_valid_instruments(self):
        """One valid instrument (as ``is_valid_instrument``) or an iterable of
        them."""
        self._takes_items = True
        return self._add_instrument_check(self._check_instruments)

    def _are_valid_instruments(self, func_name, value):
        """Check ``value`` now, as ``are_valid_instruments`` would in a call
        of ``func_name``."""
        self._check_instruments(func_name, value)
        return True

    # --- types and numbers ----------------------------------------------------

    def is_instance_of(self, types):
        def check(func_name, value):
            if not isinstance(value, types):
                self._fail(func_name, value, "expected {}, got {}".format(
                    _type_names(types), type(value).__name__))
        if types is bool:
            # bool has no subclasses: its instances are the two truth values
            return self._add(check, "{v} is True or {v} is False")
        return self._add(check, "{isinstance}({v}, {0})", types)

    def _compare(self, bound, accept, relation, symbol):
        def check(func_name, value):
            try:
                ok = bool(accept(value, bound))
            except TypeError:
                ok = False
            if not ok:
                self._fail(func_name, value, "expected a value {} {!r}".format(relation, bound))
        if type(bound) is not int:
            return self._add(check)
        return self._add(check, "{type}({v}) is {int} and {v} " + symbol + " {0}", bound)

    def is_greater_than(self, low):
        return self._compare(low, operator.gt, "greater than", ">")

    def is_greater_or_equal_than(self, low):
        return self._compare(low, operator.ge, "greater than or equal to", ">=")

    def is_number(self):
        """A finite real number (not a truth value, NaN or an infinity)."""
        def check(func_name, value):
            kind = type(value)
            if kind is int:
                return
            if kind is not float:
                if isinstance(value, bool) or not isinstance(value, numbers.Real):
                    self._fail(func_name, value, "expected a number, got {}".format(
                        kind.__name__))
                if isinstance(value, numbers.Integral):
                    return
            if not _is_finite(value):
                self._fail(func_name, value, "expected a finite number")
        # x - x is 0.0 for a finite float, NaN for NaN and the infinities
        return self._add(check, ("{type}({v}) is {int} or {type}({v}) is {float}"
                                " and {v} - {v} == 0.0"))

    # --- names ----------------------------------------------------------------

    def is_valid_frequency(self):
        """A bar frequency: "<n>d" or "<n>m" with n >= 1, or "tick"."""
        def check(func_name, value):
            if type(value) is str and value in _COMMON_FREQUENCIES:
                return
            if not (isinstance(value, str)
                    and (value == "tick" or _FREQUENCY_PATTERN.fullmatch(value))):
                self._fail(func_name, value,
                           "expected a frequency such as '1d', '1m' or 'tick'")
        return self._add(check, "{type}({v}) is {str} and {v} in {0}",
                         _COMMON_FREQUENCIES)

    def are_valid_fields(self, valid_fields, ignore_none=False):
        """One name of ``valid_fields`` or an iterable of at least one such
        name (None is accepted when ``ignore_none`` is true)."""
        self._takes_items = True

        def check(func_name, value):
            if value is None and ignore_none:
                return
            if isinstance(value, str):
                if value not in valid_fields:
                    self._fail(func_name, value, "{!r} is not one of {}".format(
                        value, _choices_text(valid_fields)))
                return
            if value is None or isinstance(value, (bytes, bytearray)) \
                    or not isinstance(value, Iterable):
                self._fail(func_name, value, "expected a name or a list of names of {}"
                           .format(_choices_text(valid_fields)))
            empty = True
            for item in value:
                empty = False
                if not isinstance(item, str) or item not in valid_fields:
                    self._fail(func_name, value, "{!r} is not one of {}".format(
                        item, _choices_text(valid_fields)))
            if empty:
                self._fail(func_name, value, "expected at least one name of {}".format(
                    _choices_text(valid_fields)))
        # the check's own test of a text, as it makes it
        guard = "{type}({v}) is {str} and {v} in {0}"
        return self._add(check, "{v} is None or " + guard if ignore_none else guard,
                         valid_fields)

    def is_in(self, container, ignore_none=False):
        """A member of ``container`` (None is accepted when ``ignore_none`` is
        true)."""
        def check(func_name, value):
            if value is None and ignore_none:
                return
            try:
                ok = value in container
            except TypeError:  # an unhashable value is in no set
                ok = False
            if not ok:
                self._fail(func_name, value, "expected one of {}".format(
                    _choices_text(container)))
        # a text is looked up in a set of texts without a TypeError
        guards = ["{v} is None"] if ignore_none else []
        if type(container) in (set, frozenset):
            guards.append("{type}({v}) is {str} and {v} in {0}")
        return self._add(check, " or ".join(guards) or None, container)

    def is_valid_date(self, ignore_none=False):
        """A date, a date-time, a pandas Timestamp or a text that reads as a
        date (None is accepted when ``ignore_none`` is true)."""
        def check(func_name, value):
            if value is None and ignore_none:
                return
            if isinstance(value, datetime.date):
                if _is_missing_date(value):
                    self._fail(func_name, value, "expected a date, got a missing date")
                return
            if isinstance(value, str):
                try:
                    import pandas as pd
                    parsed = pd.Timestamp(value)
                except Exception:
                    parsed = None
                if parsed is not None and not _is_missing_date(parsed):
                    return
                self._fail(func_name, value, "the text does not read as a date")
            self._fail(func_name, value,
                       "expected a date, a datetime or a date text, got {}".format(
                           type(value).__name__))
        guard = "{type}({v}) is {0} or {type}({v}) is {1}"
        return self._add(check, "{v} is None or " + guard if ignore_none else guard,
                         datetime.date, datetime.datetime)


def _is_finite(value):
    try:
        return math.isfinite(value)
    except OverflowError:  # too large for a float, yet finite
        return True


def _choices_text(container):
    try:
        items = sorted(container, key=str)
    except TypeError:
        return repr(container)
    return "[{}]".format(", ".join(repr(i) for i in items))


def verify_that(arg_name):
    """A new rule on the parameter named ``arg_name``."""
    return ArgumentChecker(arg_name)


_P = inspect.Parameter


def apply_rules(*rules):
    """Decorator factory: check the named arguments of every call with
    ``rules`` before the function runs.

    The wrapper has the function's own signature, so a call that does not
    fit fails with the interpreter's own ``TypeError`` before any rule runs,
    and defaults are checked like given arguments. A one-shot iterator given
    to a rule whose checks go through its items is taken into a list first,
    and the function receives that list, so checking never uses up what the
    function is given.
    """
    def decorator(func):
        signature = inspect.signature(func)
        for rule in rules:
            param = signature.parameters.get(rule.arg_name)
            if param is None or param.kind in (_P.VAR_POSITIONAL, _P.VAR_KEYWORD):
                raise TypeError("apply_rules: {} has no parameter named {!r}".format(
                    getattr(func, "__qualname__", func), rule.arg_name))
        wrapper = forwarding_function(func, signature, _rule_lines(func, rules),
                                      "rules of {}".format(func.__name__))
        return functools.wraps(func)(wrapper)

    return decorator


def _rule_lines(func, rules):
    """The lines that run the checks of ``rules``, in order, on the
    parameters. A rule whose checks all have guards is one test: the guards
    together, and only when they do not all accept the value, the checks in
    order (each guard accepts only what its check accepts, so the first
    check that refuses the value still raises). Otherwise each check runs
    behind its own guard, when it has one. The rules are read now: checks
    added to a rule later do not change these lines."""
    checked = []
    for rule in rules:
        checks = tuple(rule.checks)
        guards = tuple(getattr(rule, "_guards", None) or [None] * len(checks))
        checked.append((rule.arg_name, checks, guards, rule.takes_items))
    func_name = func.__name__

    def prologue(prefix):
        namespace = {prefix + "name": func_name, prefix + "Iterator": Iterator}
        builtins = {}
        for builtin in (type, isinstance, str, int, float, list):
            builtins[builtin.__name__] = prefix + builtin.__name__
            namespace[prefix + builtin.__name__] = builtin
        lines = []

        def guard_text(r, c, guard):
            text, values = guard
            keys = []
            for i, value in enumerate(values):
                keys.append("{}g{}_{}_{}".format(prefix, r, c, i))
                namespace[keys[-1]] = value
            return "({})".format(text.format(*keys, v=name, t="{}t{}_{}_".format(prefix, r, c),
                                             **builtins))

        def call_lines(r, c, check, indent):
            check_name = "{}c{}_{}".format(prefix, r, c)
            namespace[check_name] = check
            out = []
            if takes_items:
                # a one-shot iterator is taken into a list before a check
                # goes through it (a guard never does)
                out.append("{0}if {1}isinstance({2}, {1}Iterator): {2} = {1}list({2})"
                           .format(indent, prefix, name))
            out.append("{}{}({}name, {})".format(indent, check_name, prefix, name))
            return out

        for r, (name, checks, guards, takes_items) in enumerate(checked):
            if checks and all(guard is not None for guard in guards):
                lines.append("    if not ({}):".format(" and ".join(
                    guard_text(r, c, guard) for c, guard in enumerate(guards))))
                for c, check in enumerate(checks):
                    lines.extend(call_lines(r, c, check, "        "))
                continue
            for c, (check, guard) in enumerate(zip(checks, guards)):
                indent = "    "
                if guard is not None:
                    lines.append("    if not {}:".format(guard_text(r, c, guard)))
                    indent = "        "
                lines.extend(call_lines(r, c, check, indent))
        return lines, namespace
    return prologue
