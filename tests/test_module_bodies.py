"""What a module body binds: host names as its import statements would, C
methods at their places in the class body, and signatures that inspect reads."""
import importlib
import inspect
import subprocess
import sys
import types

import pytest


def resolve(path):
    module, _, rest = path.partition(":")
    obj = importlib.import_module(module)
    for part in rest.split(".") if rest else ():
        obj = vars(obj)[part] if isinstance(obj, type) else getattr(obj, part)
    return obj


# (module, its global, the module it comes from, the name there; None: the module itself)
HOST_NAMES = [
    ("korvat.model.bar", "_", "korvat.utils.i18n", "gettext"),
    ("korvat.model.bar", "np", "numpy", None),
    ("korvat.api.core_verbs", "logger", "korvat.utils.logger", "user_log"),
    ("korvat.api.core_verbs", "sector_code", "korvat.model.instrument", "SectorCode"),
    ("korvat.api.core_verbs", "names", "korvat.api.names", None),
    ("korvat.api.extra_verbs", "instruments", "korvat.api.core_verbs", "instruments"),
    ("korvat.utils.compat_tools", "origin_lru_cache", "functools", "lru_cache"),
    ("korvat.utils.i18n", "os", "os.path", None),
    ("korvat.utils.wire_codec", "json", "simplejson", None),
    ("korvat.utils.exception", "const", "korvat.const", None),
    ("korvat.data.mainland_specs", "MARGIN_TYPE", "korvat.const", "MARGIN_TYPE"),
    ("korvat.data.feed_hub", "adjust_bars", "korvat.data.adjust", "adjust_bars"),
    ("korvat.data.feed_hub", "PublicFundDayBarConverter", "korvat.data.converter",
     "PublicFundDayBarConverter"),
    ("korvat.events", "defaultdict", "collections", "defaultdict"),
]


@pytest.mark.parametrize("module,name,source,attr", HOST_NAMES)
def test_host_names_are_what_the_import_statement_binds(module, name, source, attr):
    bound = vars(importlib.import_module(module))[name]
    origin = importlib.import_module(source)
    assert bound is (origin if attr is None else getattr(origin, attr))


# A name its source lacks stops the import as `from source import name` does
# (the extension's initialisation error carries it as its cause).
MISSING = [
    ("korvat.const", "MARGIN_TYPE", "korvat.data.mainland_specs"),
    ("korvat.utils.datetime_func", "convert_date_time_ms_int_to_datetime", "korvat.model.tick"),
]


@pytest.mark.parametrize("source,name,module", MISSING)
def test_a_name_missing_from_its_source_is_an_import_error(source, name, module):
    code = (
        f"import importlib, {source} as s\n"
        f"del s.{name}\n"
        f"try:\n"
        f"    importlib.import_module({module!r})\n"
        f"except ImportError as e:\n"
        f"    print(e.__cause__)\n"
        f"else:\n"
        f"    print('imported')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.strip()
    assert out == f"cannot import name {name!r} from {source!r}"


MethodDescriptor = type(str.join)
ClassMethodDescriptor = type(vars(dict)["fromkeys"])

# (class, member, the member before it, the member after it, its kind)
C_MEMBERS = [
    ("korvat.data.feed_hub:FeedHub", "get_bar", "_filtered_day_bars", "get_settle_price",
     MethodDescriptor),
    ("korvat.data.feed_hub:FeedHub", "get_ex_cum_factor", "_are_fields_valid", "history_bars",
     MethodDescriptor),
    ("korvat.data.feed_hub:FeedHub", "history_bars", "get_ex_cum_factor", "get_yield_curve",
     MethodDescriptor),
    ("korvat.data.contract_queries:ContractQueries", "instruments", "_instrument",
     "get_future_contracts", MethodDescriptor),
    ("korvat.data.day_lookup:DayLookup", "get_days", "_get_set", "contains", MethodDescriptor),
    ("korvat.model.bar:BarMap", "__getitem__", "__len__", "dt", MethodDescriptor),
    ("korvat.model.bar:BarObject", "INDEX_MAP", "unit_net_value", "basis_spread", dict),
    ("korvat.model.bar:BarObject", "mavg", "suspended", "vwap", MethodDescriptor),
    ("korvat.model.bar:BarObject", "open", "__module__", "close", property),
    ("korvat.model.order:Order", "__from_create__", "__module__", "order_id_gen",
     ClassMethodDescriptor),
    ("korvat.model.order:Order", "fill", "set_pending_cancel", "mark_rejected", MethodDescriptor),
    ("korvat.model.trade:Trade", "__from_create__", "__module__", "trade_id_gen",
     ClassMethodDescriptor),
    ("korvat.events:EventBus", "add_listener", "__init__", "prepend_listener", MethodDescriptor),
]


@pytest.mark.parametrize("cls,name,before,after,kind", C_MEMBERS)
def test_c_members_stand_at_their_places_in_the_class_body(cls, name, before, after, kind):
    klass = resolve(cls)
    names = list(vars(klass))
    i = names.index(name)
    assert names[i - 1:i + 2] == [before, name, after]
    assert type(vars(klass)[name]) is kind


def test_c_methods_keep_their_text_signature_and_docstring():
    FeedHub = resolve("korvat.data.feed_hub:FeedHub")
    DayLookup = resolve("korvat.data.day_lookup:DayLookup")
    assert str(inspect.signature(DayLookup.get_days)) == "(self, /, order_book_id)"
    assert DayLookup.get_days.__doc__.startswith("The instrument's set of days")
    assert str(inspect.signature(FeedHub.get_bar)) == "(self, /, instrument, dt, frequency)"
    Bar = resolve("korvat.model.bar:BarObject")
    assert vars(Bar)["open"].__doc__ == "[float] opening price of the bar"


# (function, the signature inspect reads)
SIGNATURES = [
    ("korvat.utils.exception:CustomError.add_stack_info",
     "(self, filename, lineno, func_name, code, local_variables={})"),
    ("korvat.utils.exception:ModifyExceptionFromType.__init__",
     "(self, exc_from_type, force=False)"),
    ("korvat.utils.exception:patch_user_exc", "(exc_val, force=False)"),
    ("korvat.utils.repr:property_repr", "(inst)"),
    ("korvat.utils.algo_intake_aid:compile_strategy", "(source_code, strategy, scope)"),
    ("korvat.utils.transformer:Transformer.visit_Import", "(self, node, module='')"),
    ("korvat.utils.transformer:ast_parse", "(code, safe_mode=True)"),
    ("korvat.interface:Persistable.__subclasshook__", "(cls, C)"),
    ("korvat.interface:AbstractMod.tear_down", "(self, code, exception=None)"),
    ("korvat.core.algo_intake:FileAlgoIntake.load", "(self, scope, safe_mode=False)"),
]


@pytest.mark.parametrize("path,signature", SIGNATURES)
def test_signed_functions_read_their_signature(path, signature):
    fn = resolve(path)
    if isinstance(fn, (classmethod, staticmethod)):
        fn = fn.__func__
    assert fn.__text_signature__ == signature
    assert fn.__qualname__ == path.partition(":")[2]


def test_a_default_without_a_literal_leaves_the_signature_to_the_docstring():
    reset = resolve("korvat.utils.transformer:Transformer._reset_dis")
    assert "__text_signature__" not in vars(reset)
    assert reset.__doc__.startswith("_reset_dis(self, dis_import=DIS_ALLOWED_IMPORT,")
    assert isinstance(reset.__get__(object()), types.MethodType)
