"""Package initialisers and the small utilities of korvat.utils."""
import functools
import importlib
import sys

import pytest

from korvat import const
from korvat.utils import (id_gen, instrument_type_str2enum, merge_dicts, to_industry_code,
                          to_sector_name, unwrapper)


@pytest.mark.parametrize("text, member", [
    ("CS", "CS"), ("INDX", "INDX"), ("ETF", "ETF"), ("LOF", "LOF"),
    ("PublicFund", "PUBLIC_FUND"), ("Future", "FUTURE"),
    ("FenjiA", "FENJI_A"), ("FenjiB", "FENJI_B"), ("FenjiMu", "FENJI_MU"),
])
def test_instrument_type_texts_map_to_members(text, member):
    assert instrument_type_str2enum(text) is const.INSTRUMENT_TYPE[member]


@pytest.mark.parametrize("text", ["FUTURE", "Stock", "", None, ["CS"]])
def test_unknown_instrument_type_text_is_a_clear_error(text):
    with pytest.raises(ValueError, match="unknown instrument type"):
        instrument_type_str2enum(text)


def test_id_gen_gives_independent_successive_ids():
    orders, trades = id_gen(), id_gen()
    first = [next(orders) for _ in range(3)]
    assert first[1] == first[0] + 1 and first[2] == first[0] + 2
    t0 = next(trades)
    assert next(trades) == t0 + 1  # drawing orders did not move the trade sequence
    assert next(orders) == first[2] + 1


def test_merge_dicts_later_ones_win():
    merged = merge_dicts([("a", 1), ("b", 2)], (("b", 3),), {"c": 4})
    assert merged == {"a": 1, "b": 3, "c": 4}


def test_unwrapper_finds_the_innermost_function():
    def body(x):
        return x

    @functools.wraps(body)
    def middle(*a):
        return body(*a)

    @functools.wraps(middle)
    def outer(*a):
        return middle(*a)

    assert unwrapper(outer) is body
    assert unwrapper(body) is body


def test_unwrapper_stops_on_a_cycle():
    def a():
        pass

    def b():
        pass

    a.__wrapped__, b.__wrapped__ = b, a
    assert unwrapper(a) in (a, b)


@pytest.mark.parametrize("text, name", [
    ("Energy", "Energy"), ("energy", "Energy"), ("能源", "Energy"),
    ("information technology", "InformationTechnology"), ("Industrials", "Industrials"),
    ("NoSuchSector", "NoSuchSector"),
])
def test_to_sector_name(text, name):
    assert to_sector_name(text) == name


@pytest.mark.parametrize("text, code", [
    ("A01", "A01"), ("a01", "A01"), ("农业", "A01"), ("综合", "S90"), ("Z99", "Z99"),
])
def test_to_industry_code(text, code):
    assert to_industry_code(text) == code


@pytest.mark.parametrize("package, attr", [
    ("korvat", "const"),
    ("korvat.data", "tenor_tools"),
    ("korvat.api", "names"),
])
def test_submodules_are_read_as_package_attributes(package, attr):
    pkg = importlib.import_module(package)
    assert getattr(pkg, attr) is sys.modules[package + "." + attr]


def test_unknown_package_attribute_is_an_attribute_error():
    import korvat
    assert not hasattr(korvat, "no_such_module")
    with pytest.raises(AttributeError, match="no_such_module"):
        korvat.no_such_module


def test_public_fund_commission_has_buy_and_sell_rates():
    from korvat.data.public_fund_commission import PUBLIC_FUND_COMMISSION
    assert PUBLIC_FUND_COMMISSION
    for fund_type, terms in PUBLIC_FUND_COMMISSION.items():
        assert set(terms) == {"Buy", "Sell"}, fund_type
        assert 0 <= terms["Sell"] <= terms["Buy"] < 0.05


def test_valid_names_cover_the_strategy_vocabulary():
    from korvat.api import names
    assert {"0S", "1M", "1Y", "10Y", "50Y"} <= names.VALID_TENORS
    assert {"datetime", "open", "close", "volume", "settlement"} <= names.VALID_HISTORY_FIELDS
    assert {"CS", "Future", "INDX", "ETF", "LOF", "PublicFund", "Stock", "Fund"} \
        <= names.VALID_INSTRUMENT_TYPES
