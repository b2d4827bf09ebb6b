"""The default futures terms by underlying symbol and hedge type."""
import copy
import pickle

import pytest

from korvat.const import COMMISSION_TYPE, MARGIN_TYPE, NIGHT_TRADING_NS
from korvat.data import mainland_specs
from korvat.data.mainland_specs import CN_FUTURE_INFO

HEDGES = ["hedge", "speculation", "arbitrage"]
KEYS = ["short_margin_ratio", "close_commission_today_ratio", "commission_type",
        "close_commission_ratio", "margin_type", "long_margin_ratio", "open_commission_ratio"]
NUMBERS = [k for k in KEYS if k.endswith("ratio")]


def leaves():
    for symbol, by_hedge in CN_FUTURE_INFO.items():
        for hedge in HEDGES:
            yield symbol, hedge, by_hedge[hedge]


def test_module_names_only_the_table_and_its_enumerations():
    names = {n for n in vars(mainland_specs) if not n.startswith("__")}
    assert names == {"COMMISSION_TYPE", "MARGIN_TYPE", "CN_FUTURE_INFO"}
    assert mainland_specs.COMMISSION_TYPE is COMMISSION_TYPE
    assert mainland_specs.MARGIN_TYPE is MARGIN_TYPE


def test_shape_and_order_of_the_table():
    symbols = list(CN_FUTURE_INFO)
    assert len(symbols) == len(set(symbols)) == 57
    assert symbols[:4] == ["SM", "SR", "JD", "T"] and symbols[-4:] == ["NI", "HC", "ZN", "SC"]
    assert type(CN_FUTURE_INFO) is dict
    for symbol, hedge, leaf in leaves():
        assert list(CN_FUTURE_INFO[symbol]) == HEDGES
        assert type(leaf) is dict and list(leaf) == KEYS
        assert all(type(leaf[k]) is float for k in NUMBERS), (symbol, hedge)
        assert leaf["commission_type"] in (COMMISSION_TYPE.BY_MONEY, COMMISSION_TYPE.BY_VOLUME)
        assert leaf["margin_type"] in (MARGIN_TYPE.BY_MONEY, None)


def test_invariants_of_every_leaf():
    for symbol, hedge, leaf in leaves():
        assert leaf["long_margin_ratio"] == leaf["short_margin_ratio"]
        assert leaf["open_commission_ratio"] == leaf["close_commission_ratio"]
        assert (leaf["margin_type"] is None) == (leaf["long_margin_ratio"] == 0.0), (symbol, hedge)
        types = {CN_FUTURE_INFO[symbol][h]["commission_type"] for h in HEDGES}
        assert len(types) == 1, symbol
    speculation = [CN_FUTURE_INFO[s]["speculation"] for s in CN_FUTURE_INFO]
    assert sum(l["commission_type"] is COMMISSION_TYPE.BY_MONEY for l in speculation) == 19
    assert all(l["margin_type"] is MARGIN_TYPE.BY_MONEY for l in speculation)
    assert sum(leaf["margin_type"] is None for _, _, leaf in leaves()) == 51


def terms(margin, ctype, open_close, close_today, margin_type=MARGIN_TYPE.BY_MONEY):
    return {"short_margin_ratio": margin, "close_commission_today_ratio": close_today,
            "commission_type": ctype, "close_commission_ratio": open_close,
            "margin_type": margin_type, "long_margin_ratio": margin,
            "open_commission_ratio": open_close}


BY_MONEY, BY_VOLUME = COMMISSION_TYPE.BY_MONEY, COMMISSION_TYPE.BY_VOLUME
INDEX_HEDGE = terms(0.2, BY_MONEY, 0.000025, 0.000115)


@pytest.mark.parametrize("symbol, hedge, expected", [
    ("SM", "arbitrage", terms(0.0, BY_VOLUME, 3.0, 0.0, None)),
    ("SM", "speculation", terms(0.05, BY_VOLUME, 3.0, 0.0)),
    ("IF", "speculation", terms(0.4, BY_MONEY, 0.000023, 0.0023)),
    ("IF", "hedge", INDEX_HEDGE),
    ("IF", "arbitrage", INDEX_HEDGE),
    ("IH", "arbitrage", INDEX_HEDGE),
    ("IC", "hedge", INDEX_HEDGE),
    ("T", "arbitrage", terms(0.02, BY_VOLUME, 3.0, 0.0)),
    ("TF", "arbitrage", terms(0.012, BY_VOLUME, 3.0, 3.0)),
    ("SC", "arbitrage", terms(0.07, BY_VOLUME, 20.0, 0.0)),
    ("RB", "speculation", terms(0.06, BY_MONEY, 0.000045, 0.0)),
    ("RU", "speculation", terms(0.08, BY_MONEY, 0.000045, 0.000045)),
    ("CF", "speculation", terms(0.05, BY_VOLUME, 4.3, 0.0)),
    ("AU", "hedge", terms(0.06, BY_VOLUME, 10.0, 0.0)),
    ("CU", "arbitrage", terms(0.0, BY_MONEY, 0.000025, 0.0, None)),
    ("JD", "hedge", terms(0.08, BY_MONEY, 0.00015, 0.00015)),
    ("PP", "speculation", terms(0.05, BY_MONEY, 0.00005, 0.000025)),
])
def test_terms_of_a_symbol(symbol, hedge, expected):
    leaf = CN_FUTURE_INFO[symbol][hedge]
    assert leaf == expected
    assert leaf["commission_type"] is expected["commission_type"]


@pytest.mark.parametrize("path", [("AP",), ("CY",), ("IF", "Speculation"), ("IF", "speculation", "margin")])
def test_unknown_keys_raise_key_error(path):
    with pytest.raises(KeyError):
        value = CN_FUTURE_INFO
        for key in path:
            value = value[key]


def test_every_level_is_a_plain_dictionary_and_every_leaf_its_own():
    for by_hedge in CN_FUTURE_INFO.values():
        assert type(by_hedge) is dict
    ids = {id(leaf) for _, _, leaf in leaves()}
    assert len(ids) == 171
    # a look-up answers the stored dictionary itself
    assert CN_FUTURE_INFO["IF"]["hedge"] is CN_FUTURE_INFO["IF"]["hedge"]
    assert CN_FUTURE_INFO["IF"]["hedge"] is not CN_FUTURE_INFO["IF"]["arbitrage"]


@pytest.fixture
def restore_table():
    saved = copy.deepcopy(CN_FUTURE_INFO)
    yield
    CN_FUTURE_INFO.clear()
    CN_FUTURE_INFO.update(saved)


def test_a_change_of_the_terms_is_seen_by_every_later_reader(restore_table):
    CN_FUTURE_INFO["IF"]["speculation"]["close_commission_ratio"] = 77.0
    assert CN_FUTURE_INFO["IF"]["speculation"]["close_commission_ratio"] == 77.0
    replaced = terms(0.1, BY_MONEY, 0.0001, 0.0)
    CN_FUTURE_INFO["IF"]["hedge"] = replaced
    assert CN_FUTURE_INFO["IF"]["hedge"] is replaced
    del CN_FUTURE_INFO["SM"]["arbitrage"]
    assert list(CN_FUTURE_INFO["SM"]) == ["hedge", "speculation"]
    # the other leaves keep their values
    assert CN_FUTURE_INFO["IH"]["speculation"]["close_commission_ratio"] == 0.000023


def test_copies_and_pickles_are_independent_plain_dictionaries():
    for clone in (copy.deepcopy(CN_FUTURE_INFO), pickle.loads(pickle.dumps(CN_FUTURE_INFO))):
        assert type(clone["IF"]) is dict and clone == CN_FUTURE_INFO
        clone["IF"]["hedge"]["open_commission_ratio"] = 9.0
        assert CN_FUTURE_INFO["IF"]["hedge"]["open_commission_ratio"] == 0.000025


def test_the_outer_table_stays_a_plain_mutable_dictionary():
    CN_FUTURE_INFO["AP"] = {"speculation": {"open_commission_ratio": 1.0}}
    try:
        assert CN_FUTURE_INFO["AP"]["speculation"]["open_commission_ratio"] == 1.0
    finally:
        del CN_FUTURE_INFO["AP"]


def test_night_symbols_are_known_symbols():
    assert set(NIGHT_TRADING_NS) - set(CN_FUTURE_INFO) == {"CY"}
