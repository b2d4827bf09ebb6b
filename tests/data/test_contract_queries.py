"""Instrument queries over a fixed list of instruments."""
import datetime as dt

import pandas as pd
import pytest

from korvat.data.contract_queries import ContractQueries
from korvat.model.instrument import Instrument


def ins(order_book_id, symbol=None, type_="CS", listed="2005-01-04", de_listed="0000-00-00",
        **extra):
    record = {"order_book_id": order_book_id, "symbol": symbol or order_book_id, "type": type_,
              "listed_date": listed, "de_listed_date": de_listed}
    record.update(extra)
    return Instrument(record)


def future(order_book_id, listed, de_listed, underlying="IF"):
    return ins(order_book_id, type_="Future", listed=listed, de_listed=de_listed,
               underlying_symbol=underlying)


@pytest.fixture
def book():
    """Instruments with the look-up quirks side by side; by id for the tests."""
    items = [
        ins("000300.XSHG", "HS300", "INDX"),
        ins("000905.XSHG", "ZZ500", "INDX"),
        ins("SSE180.INDX", "SSE180", "INDX"),
        ins("000010.XSHG", "SZ180", "INDX"),
        ins("000001.XSHE", "PAYH", sector_code="Financials", industry_code="J66"),
        ins("000002.XSHE", "WK", sector_code="RealEstate", industry_code="K70"),
        ins("600000.XSHG", "PFYH", sector_code="Financials", industry_code="J66"),
        ins("510050.XSHG", "PAYH2", "ETF", sector_code="Financials", industry_code="J66"),
        ins("000003.XSHE", "TWIN"),
        ins("000004.XSHE", "TWIN"),                 # shares a symbol: the later one wins
        ins("000005.XSHE", "HS300"),                # after 000300.XSHG, with its symbol
        ins("000006.XSHE", "000001.XSHE"),          # a symbol equal to another's id
        ins("CSI.INDX", "CSI", "INDX"),
    ]
    return items


@pytest.fixture
def queries(book):
    return ContractQueries(book)


def by_id(book, order_book_id):
    return [i for i in book if i.order_book_id == order_book_id][-1]


@pytest.mark.parametrize("key, expected", [
    ("000001.XSHE", "000001.XSHE"),
    ("PAYH", "000001.XSHE"),
    ("TWIN", "000004.XSHE"),            # the later of two sharing a symbol
    ("HS300", "000300.XSHG"),           # the fixed correction beats a later stock
    ("ZZ500", "000905.XSHG"),
    ("SSE180", "000010.XSHG"),          # an index symbol led to another instrument
    ("SSE180.INDX", "SSE180.INDX"),     # found by its id
    ("CSI", None),                      # ids ending in INDX are not in the symbol map
    ("CSI.INDX", "CSI.INDX"),
    ("payh", None),                     # case counts
    ("NOPE", None),
])
def test_single_look_up(queries, book, key, expected):
    found = queries.instruments(key)
    assert found is (None if expected is None else by_id(book, expected))
    assert queries._instrument(key) is found


def test_an_id_wins_over_an_equal_symbol(queries, book):
    assert queries.instruments("000001.XSHE") is by_id(book, "000001.XSHE")
    assert queries._sym_id_map["000001.XSHE"] == "000006.XSHE"


def test_a_later_duplicate_id_replaces_the_value_at_the_first_place():
    first, other, second = ins("A.XSHE", "A1"), ins("B.XSHE"), ins("A.XSHE", "A2")
    queries = ContractQueries(iter([first, other, second]))
    assert queries.instruments("A.XSHE") is second
    assert queries.all_instruments(None) == [second, other]
    assert queries.instruments("A2") is second
    # the replaced record is gone, its symbol too
    assert queries.instruments("A1") is None


@pytest.mark.parametrize("present, corrected", [
    (["000300.XSHG", "000905.XSHG", "SSE180.INDX"], ["HS300", "ZZ500", "SSE180"]),
    (["000905.XSHG", "SSE180.INDX"], []),            # no 000300.XSHG: no correction at all
    (["000300.XSHG", "SSE180.INDX"], ["HS300"]),     # stops at the missing 000905.XSHG
    (["000300.XSHG", "000905.XSHG"], ["HS300", "ZZ500"]),
])
def test_fixed_corrections_stop_at_the_first_missing_index(present, corrected):
    symbols = {"000300.XSHG": "HS300", "000905.XSHG": "ZZ500", "SSE180.INDX": "SSE180"}
    items = [ins(i, symbols[i], "INDX") for i in present]
    # stocks listed after the indexes that share their symbols
    items += [ins("60000%d.XSHG" % n, s) for n, s in enumerate(["HS300", "ZZ500", "SSE180"])]
    queries = ContractQueries(items)
    expected = {"HS300": "000300.XSHG", "ZZ500": "000905.XSHG", "SSE180": "000010.XSHG"}
    for symbol, target in expected.items():
        got = queries._sym_id_map[symbol]
        assert (got == target) == (symbol in corrected), symbol


def test_sse180_symbol_finds_nothing_without_000010(book):
    queries = ContractQueries([i for i in book if i.order_book_id != "000010.XSHG"])
    assert queries._sym_id_map["SSE180"] == "000010.XSHG"
    assert queries.instruments("SSE180") is None


@pytest.mark.parametrize("keys, expected", [
    (["000001.XSHE", "NOPE", "000001.XSHE"], ["000001.XSHE", "000001.XSHE"]),
    (("WK", "PAYH"), ["000002.XSHE", "000001.XSHE"]),
    ((k for k in ["CSI.INDX"]), ["CSI.INDX"]),
    ([], []),
])
def test_many_look_ups_keep_the_order_and_drop_the_unknown(queries, book, keys, expected):
    found = queries.instruments(keys)
    assert isinstance(found, list)
    assert found == [by_id(book, i) for i in expected]


@pytest.mark.parametrize("types, day, expected", [
    (None, None, "all"),
    (set(), None, []),
    ({"ETF"}, None, ["510050.XSHG"]),
    (["INDX", "ETF"], None, ["000300.XSHG", "000905.XSHG", "SSE180.INDX", "000010.XSHG",
                             "510050.XSHG", "CSI.INDX"]),
])
def test_all_instruments_by_type(queries, book, types, day, expected):
    got = [i.order_book_id for i in queries.all_instruments(types, day)]
    if expected == "all":
        expected = list(dict.fromkeys(i.order_book_id for i in book))
    assert got == expected


@pytest.mark.parametrize("day, listed", [
    (dt.datetime(2010, 3, 1, 0, 0), True),                  # listing day
    (dt.datetime(2010, 3, 1, 23, 59, 59, 999999), True),
    (pd.Timestamp("2012-06-29 15:00"), True),                # de-listing day, afternoon
    (dt.datetime(2012, 6, 29, 23, 59, 59, 1), True),
    (dt.datetime(2010, 2, 28, 23, 59), False),               # the day before listing
    (pd.Timestamp("2012-06-30"), False),                     # the day after de-listing
])
def test_all_instruments_on_a_day_count_both_ends(day, listed):
    item = ins("000007.XSHE", listed="2010-03-01", de_listed="2012-06-29")
    queries = ContractQueries([item])
    assert queries.all_instruments(None, day) == ([item] if listed else [])
    assert queries.all_instruments(["CS"], dt=day) == ([item] if listed else [])


def test_all_instruments_take_the_types_container_membership():
    class OnlyEtf:
        asked = []

        def __contains__(self, item):
            self.asked.append(item)
            return item == "ETF"

    queries = ContractQueries([ins("A"), ins("B", type_="ETF"), ins("C", listed="2020-01-02")])
    types = OnlyEtf()
    assert [i.order_book_id for i in queries.all_instruments(types, dt.datetime(2019, 1, 1))] \
        == ["B"]
    # the date test comes first: C, not yet listed, is never asked about
    assert types.asked == ["CS", "ETF"]


def test_sector_and_industry_answer_stocks_only():
    queries = ContractQueries([
        ins("000001.XSHE", sector_code="Financials", industry_code="J66"),
        ins("510050.XSHG", type_="ETF", sector_code="Financials", industry_code="J66"),
        ins("000300.XSHG", type_="INDX"),   # no code attributes: passed over, not asked
        ins("000002.XSHE", sector_code="RealEstate", industry_code="K70"),
        ins("600000.XSHG", sector_code="Financials", industry_code="J66"),
    ])
    assert queries.sector("Financials") == ["000001.XSHE", "600000.XSHG"]
    assert queries.industry("J66") == ["000001.XSHE", "600000.XSHG"]
    assert queries.industry("K70") == ["000002.XSHE"]
    assert queries.sector("Nothing") == []


def test_a_stock_without_the_code_is_an_error():
    queries = ContractQueries([ins("000001.XSHE")])
    with pytest.raises(AttributeError, match="sector_code"):
        queries.sector("Financials")


CONTRACTS = [
    future("IF1703", "2016-07-18", "2017-03-17"),
    future("IF1701", "2016-05-23", "2017-01-20"),
    future("IF88", "2010-04-16", "0000-00-00"),
    future("IF99", "2010-04-16", "0000-00-00"),
    future("IF1702", "2017-01-23", "2017-02-17"),
    future("IC1701", "2016-05-23", "2017-01-20", underlying="IC"),
    future("IF1706", "2016-10-24", "0000-00-00"),      # not de-listed yet
]


@pytest.mark.parametrize("day, expected", [
    (dt.datetime(2017, 1, 20, 14, 59, 59), ["IF1701", "IF1703", "IF1706"]),  # IF1701's last day
    (dt.datetime(2017, 1, 20, 14, 59, 59, 500000), ["IF1701", "IF1703", "IF1706"]),  # below the second
    (pd.Timestamp("2017-01-20 09:30:00.25"), ["IF1701", "IF1703", "IF1706"]),
    (dt.datetime(2017, 1, 23, 9, 0), ["IF1702", "IF1703", "IF1706"]),   # IF1702's listing day
    (dt.datetime(2016, 5, 22), []),                                      # before any listing
    (dt.datetime(2017, 3, 18), ["IF1706"]),
])
def test_future_contracts_listed_on_a_day(day, expected):
    queries = ContractQueries(CONTRACTS)
    assert queries.get_future_contracts("IF", day) == expected
    assert queries.get_future_contracts(underlying="IF", date=day) == expected


def test_future_contracts_of_an_unknown_underlying():
    assert ContractQueries(CONTRACTS).get_future_contracts("XX", dt.datetime(2017, 1, 3)) == []


@pytest.mark.parametrize("call, error", [
    (lambda q: q.all_instruments(None, "2017-01-03"), AttributeError),     # no date()
    (lambda q: q.instruments([["not", "hashable"]]), TypeError),
    (lambda q: q.instruments(42), TypeError),
    (lambda q: q.get_future_contracts("IF", dt.date(2017, 1, 3)), TypeError),
    (lambda q: q.all_instruments(), TypeError),
    (lambda q: q.sector("a", "b"), TypeError),
])
def test_bad_arguments_reach_the_caller(call, error):
    with pytest.raises(error):
        call(ContractQueries(CONTRACTS))


def test_a_record_without_a_symbol_fails_construction():
    with pytest.raises(AttributeError, match="symbol"):
        ContractQueries([Instrument({"order_book_id": "X", "type": "CS"})])


def test_results_are_new_lists_of_the_shared_instruments(queries, book):
    first = queries.all_instruments(None)
    first.clear()
    assert len(queries.all_instruments(None)) == len(book) and first == []
    assert queries.all_instruments({"ETF"})[0] is by_id(book, "510050.XSHG")


def test_subclasses_combine_with_their_own_state(book):
    class Proxy(ContractQueries):
        def __init__(self, source):
            self.source = source
            super().__init__(source)

    proxy = Proxy(book)
    assert proxy.instruments("PAYH") is by_id(book, "000001.XSHE")
    assert proxy.source is book
    # the queries read the fields at every call
    proxy._instruments = {"Z": book[0]}
    assert proxy.all_instruments(None) == [book[0]]
    assert proxy.instruments("Z") is book[0]
