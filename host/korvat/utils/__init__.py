"""Small utilities shared by the engine and the host side."""
import importlib as _importlib
import inspect as _inspect
import itertools as _itertools
import keyword as _keyword
import time as _time
import types as _types
import weakref as _weakref

# The data source's instrument type texts and the INSTRUMENT_TYPE member
# names they stand for.
_TYPE_TEXT_TO_MEMBER_NAME = {
    "CS": "CS",
    "INDX": "INDX",
    "ETF": "ETF",
    "LOF": "LOF",
    "PublicFund": "PUBLIC_FUND",
    "Future": "FUTURE",
    "FenjiA": "FENJI_A",
    "FenjiB": "FENJI_B",
    "FenjiMu": "FENJI_MU",
}


def id_gen(start=None):
    """A new iterator of successive integer ids.

    By default the ids start from the current time in seconds times 10000,
    so the ids of a later process follow those of an earlier one.
    """
    if start is None:
        start = int(_time.time()) * 10000
    return _itertools.count(start)


def merge_dicts(*dict_args):
    """One new dictionary from mappings or sequences of (key, value) pairs;
    a later argument wins over an earlier one for the same key."""
    result = {}
    for pairs in dict_args:
        result.update(pairs)
    return result


def unwrapper(func):
    """The innermost function below ``func``'s chain of decorators, found
    through ``__wrapped__``."""
    seen = {id(func)}
    while True:
        inner = getattr(func, "__wrapped__", None)
        if inner is None or id(inner) in seen:
            return func
        seen.add(id(inner))
        func = inner


_P = _inspect.Parameter


# Every forwarding function made below, with what it was made from: the
# function it calls, its parameters (name and kind), its prologue and label,
# and its code and defaults as made (a function whose code or defaults were
# replaced since is no longer what was made). Weakly keyed: a dropped
# function leaves nothing behind.
_forwarders = _weakref.WeakKeyDictionary()


def _made_forwarder(func, params):
    """What the forwarding function ``func`` was made from, when it is one,
    unchanged since, with exactly the parameters ``params``; else None."""
    if type(func) is not _types.FunctionType:
        return None
    made = _forwarders.get(func)
    if made is None:
        return None
    target, kinds, prologue, label, code, defaults, kwdefaults = made
    if (func.__code__ is not code or func.__defaults__ is not defaults
            or func.__kwdefaults__ is not kwdefaults
            or kinds != [(p.name, p.kind) for p in params]):
        return None
    return target, prologue, label


def forwarding_function(func, signature, prologue, label):
    """A new plain function with the parameters of ``signature`` (names,
    kinds, defaults) that runs some lines of its own and then returns
    ``func`` called with its parameters as it received them.

    ``prologue(prefix)`` gives those lines (indented by four spaces, reading
    the parameters by name) and a dictionary of the other names they use.
    Every such name begins with ``prefix``, a text no parameter begins with.
    It may be called more than once, with other prefixes, and gives the same
    lines each time.

    Binding the arguments costs what a call of a Python function costs, and
    a call that does not fit ``signature`` fails with the interpreter's own
    ``TypeError`` before any line runs. The function is compiled from
    generated source named after ``label``; it is named after ``func`` where
    that is a usable name.

    When ``func`` is itself a forwarding function made here with the same
    parameters (one decorator over another: the phase check over the
    argument rules), calling it would only bind the same arguments again:
    its lines run in the new function's frame instead, after the new ones,
    and the function it calls is called directly. The result is the same;
    one frame less.
    """
    params = list(signature.parameters.values())
    taken = {p.name for p in params}
    prefix = "_kv_"
    while any(name.startswith(prefix) for name in taken):
        prefix += "_"
    inner = _made_forwarder(func, params)
    if inner is not None:
        func, inner_prologue, inner_label = inner
        outer_prologue, label = prologue, "{}; {}".format(label, inner_label)

        def prologue(prefix):
            lines, names = outer_prologue(prefix)
            # the inner lines' names begin with a longer prefix that none
            # of the outer names, nor a parameter, begins with
            inner_prefix = prefix + "i_"
            while any(name.startswith(inner_prefix) for name in names):
                inner_prefix += "_"
            more_lines, more_names = inner_prologue(inner_prefix)
            return list(lines) + list(more_lines), dict(names, **more_names)
    made_prologue = prologue
    lines, names = prologue(prefix)
    namespace = dict(names)
    namespace[prefix + "func"] = func

    text, call = [], []
    star_written = False
    for i, p in enumerate(params):
        if p.kind == _P.KEYWORD_ONLY and not star_written:
            text.append("*")
            star_written = True
        if p.kind == _P.VAR_POSITIONAL:
            text.append("*" + p.name)
            call.append("*" + p.name)
            star_written = True
        elif p.kind == _P.VAR_KEYWORD:
            text.append("**" + p.name)
            call.append("**" + p.name)
        else:
            item = p.name
            if p.default is not _P.empty:
                namespace["{}d{}".format(prefix, i)] = p.default
                item += "={}d{}".format(prefix, i)
            text.append(item)
            call.append(p.name if p.kind != _P.KEYWORD_ONLY else "{0}={0}".format(p.name))
        if p.kind == _P.POSITIONAL_ONLY and (
                i + 1 == len(params) or params[i + 1].kind != _P.POSITIONAL_ONLY):
            text.append("/")

    body = list(lines)
    body.append("    return {}func({})".format(prefix, ", ".join(call)))
    name = getattr(func, "__name__", None)
    if not isinstance(name, str) or not name.isidentifier() or _keyword.iskeyword(name) \
            or name in taken:
        name = prefix + "wrapper"
    source = "def {}({}):\n{}\n".format(name, ", ".join(text), "\n".join(body))
    exec(compile(source, "<{}>".format(label), "exec"), namespace)
    wrapper = namespace[name]
    _forwarders[wrapper] = (func, [(p.name, p.kind) for p in params], made_prologue, label,
                            wrapper.__code__, wrapper.__defaults__, wrapper.__kwdefaults__)
    return wrapper


def instrument_type_str2enum(type_str):
    """The INSTRUMENT_TYPE member of a data-source type text ("CS",
    "Future", "PublicFund", ...)."""
    try:
        member_name = _TYPE_TEXT_TO_MEMBER_NAME[type_str]
    except (KeyError, TypeError):
        raise ValueError(
            "unknown instrument type {!r}; expected one of {}".format(
                type_str, ", ".join(_TYPE_TEXT_TO_MEMBER_NAME))) from None
    from korvat.const import INSTRUMENT_TYPE
    return INSTRUMENT_TYPE[member_name]


def _instrument_tables():
    return _importlib.import_module("korvat.model.instrument")


def to_sector_name(s):
    """The sector name (as stored in an instrument's ``sector_code``) for a
    sector given by its name, English label or Chinese label, in any letter
    case; a text that names no sector is returned unchanged."""
    mod = _instrument_tables()
    key = s.strip().lower()
    for attr, item in vars(mod.SectorCode).items():
        if isinstance(item, mod.SectorCodeItem):
            if key in (item.name.lower(), item.en.lower()) or s.strip() == item.cn:
                return item.name
    return s


def to_industry_code(s):
    """The industry division code (such as "A01") for an industry given by
    its code, in any letter case, or by its Chinese name; a text that names
    no division is returned unchanged."""
    mod = _instrument_tables()
    key = s.strip()
    for attr, item in vars(mod.IndustryCode).items():
        if isinstance(item, mod.IndustryCodeItem):
            if key.upper() == item.code or key == item.name:
                return item.code
    return s
