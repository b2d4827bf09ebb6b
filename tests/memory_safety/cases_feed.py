"""Hostile user code against the instrument queries and the default data
source: keys, instruments, containers and dates that change or free what is
being walked or looked up."""
import datetime as dt
import gc

from korvat.data.contract_queries import ContractQueries


class Rec:
    """An instrument-like record whose attributes run code."""

    def __init__(self, order_book_id, symbol=None, type_="CS", hook=None):
        self._id = order_book_id
        self._symbol = symbol or order_book_id
        self.type = type_
        self.hook = hook
        self.listed_date = dt.datetime(2000, 1, 1)
        self.de_listed_date = dt.datetime(2999, 12, 31)
        self.sector_code = "S"
        self.industry_code = "I"
        self.underlying_symbol = "IF"

    @property
    def order_book_id(self):
        if self.hook:
            self.hook()
        return self._id

    @property
    def symbol(self):
        if self.hook:
            self.hook()
        return self._symbol


def case_construction_survives_a_source_list_emptied_while_read():
    items = []

    def empty():
        items.clear()
        gc.collect()

    items.extend([Rec("A", hook=empty), Rec("B"), Rec("C")])
    queries = ContractQueries(items)
    assert list(queries._instruments) == ["A"]
    assert queries.instruments("A").symbol == "A"


def case_symbol_map_survives_a_record_that_rebinds_the_fields():
    holder = {}

    def rebind():
        q = holder.get("q")
        if q is not None:
            q.__dict__.clear()

    a = Rec("A", hook=rebind)
    queries = ContractQueries([a, Rec("B")])
    holder["q"] = queries
    # the walk holds the instruments it took at its start; the record's
    # property empties the instance dictionary halfway through
    assert queries.sector("S") == ["A", "B"]
    assert vars(queries) == {}


class Evil(str):
    """A text key whose comparison empties the dictionaries it is looked up in."""
    victims = []

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        for victim in self.victims:
            victim.clear()
        gc.collect()
        return str.__eq__(self, other)


def case_look_up_survives_a_key_that_empties_the_maps():
    queries = ContractQueries([Rec(Evil("A"), "SA"), Rec("B", "SB")])
    Evil.victims = [queries._instruments, queries._sym_id_map]
    found = queries.instruments(["A", "SA", "SB", "B"])
    assert all(isinstance(f, Rec) for f in found)
    assert queries.instruments("SB") is None
    Evil.victims = []


def case_listing_walk_survives_a_types_container_that_drops_everything():
    queries = ContractQueries([Rec("A%d" % i) for i in range(50)])

    class Drop:
        def __contains__(self, item):
            queries.__dict__.clear()
            gc.collect()
            return True

    found = queries.all_instruments(Drop())
    assert [r.order_book_id for r in found] == ["A%d" % i for i in range(50)]


class Day:
    """A date-time whose date() empties the queries' instruments."""

    def __init__(self, queries):
        self.queries = queries

    def date(self):
        self.queries._instruments.clear()
        gc.collect()
        return dt.date(2017, 1, 3)


def case_listing_walk_survives_a_date_that_empties_the_instruments():
    queries = ContractQueries([Rec("A%d" % i) for i in range(20)])
    for rec in list(queries._instruments.values())[::2]:
        rec.listed_date = Day(queries)
    found = queries.all_instruments(None, dt.datetime(2017, 1, 3))
    assert len(found) == 20


class Underlying(str):
    def __eq__(self, other):
        Underlying.queries._instruments.clear()
        gc.collect()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def case_contract_walk_survives_an_underlying_that_empties_the_instruments():
    recs = [Rec("IF17%02d" % m, type_="Future") for m in range(1, 13)]
    queries = ContractQueries(recs)
    Underlying.queries = queries
    found = queries.get_future_contracts(Underlying("IF"), dt.datetime(2017, 1, 3))
    assert found == sorted(r._id for r in recs)
