"""Hostile user code against the instrument queries and the default data
source: keys, instruments, containers and dates that change or free what is
being walked or looked up."""
import atexit
import datetime as dt
import gc
import os
import shutil
import tempfile

from korvat.data.contract_queries import ContractQueries

# What the cases write (a bundle, a table) goes into one folder, removed
# when the process ends.
ROOT = tempfile.mkdtemp(prefix="kv-cases-")
atexit.register(shutil.rmtree, ROOT, True)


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


def case_field_reads_survive_a_field_name_that_replaces_the_other_field():
    """The queries read both fields of their instance dictionary at once; a
    field stored under a text key whose comparison replaces the other field
    (freeing the map read a moment before) leaves the reads to the
    dictionary as it is after."""
    a, b = Rec("A", "SA"), Rec("B", "SB")
    queries = ContractQueries([a])
    fields = queries.__dict__

    class Swapping(str):
        def __hash__(self):
            return str.__hash__(self)

        def __eq__(self, other):
            fields["_instruments"] = {"B": b}
            gc.collect()
            return str.__eq__(self, other)

    fields[Swapping("_sym_id_map")] = fields.pop("_sym_id_map")
    for _ in range(2):
        fields["_instruments"] = {"A": a}
        assert queries.instruments("B") is b
        assert queries.instruments("A") is None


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


# ---------------------------------------------------------------- data source

def _bundle():
    import importlib.util
    import pathlib
    path = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "make_bundle.py"
    found = importlib.util.spec_from_file_location("make_bundle", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.make_bundle(os.path.join(ROOT, "bundle"))


_HUB = []


def _hub():
    if not _HUB:
        from korvat.data.feed_hub import FeedHub
        _HUB.append(FeedHub(_bundle()))
    return _HUB[0]


def _stock(hub, order_book_id="000001.XSHE"):
    return [i for i in hub.get_all_instruments() if i.order_book_id == order_book_id][0]


def _forget(hub):
    """Drop every memoised history and the day-bar stores themselves."""
    from korvat.utils.compat_tools import clear_all_cached_functions
    clear_all_cached_functions()
    gc.collect()


class Wiping:
    """An instrument whose attributes drop the memoised histories when read."""

    def __init__(self, real, hub):
        self.__dict__["_real"] = real
        self.__dict__["_hub"] = hub

    def __getattr__(self, name):
        _forget(self._hub)
        return getattr(self._real, name)


def case_history_survives_an_instrument_that_drops_the_histories():
    import numpy as np
    hub = _hub()
    real = _stock(hub)
    day = dt.datetime(2016, 8, 1)
    for fields, kw in [("close", {"adjust_orig": day}), (None, {"adjust_type": "post"}),
                       (["close", "volume"], {"adjust_orig": day}), ("datetime", {})]:
        want = hub.history_bars(real, 30, "1d", fields, day, **kw)
        got = hub.history_bars(Wiping(real, hub), 30, "1d", fields, day, **kw)
        np.testing.assert_array_equal(got, want)
    assert hub.get_bar(Wiping(real, hub), day, "1d") == hub.get_bar(real, day, "1d")


class Named(str):
    """A field name whose comparison drops the memoised histories."""
    hub = None

    def __eq__(self, other):
        _forget(Named.hub)
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def case_history_survives_field_names_that_drop_the_histories():
    hub = _hub()
    Named.hub = hub
    real = _stock(hub)
    day = dt.datetime(2016, 8, 1)
    got = hub.history_bars(real, 10, "1d", [Named("close"), Named("datetime")], day,
                           adjust_orig=day)
    assert got.dtype.names == ("close", "datetime") and len(got) == 10
    assert len(hub.history_bars(real, 10, "1d", Named("close"), day, adjust_orig=day)) == 10


class Moment(dt.datetime):
    """A date-time whose day is read through properties that drop the
    memoised histories and shrink the arrays that numpy lets go."""
    hub = None

    @property
    def year(self):
        _forget(Moment.hub)
        return dt.datetime.year.__get__(self)


def case_history_survives_a_date_that_drops_the_histories():
    hub = _hub()
    Moment.hub = hub
    real = _stock(hub)
    when = Moment(2016, 8, 1)
    got = hub.history_bars(real, 10, "1d", "close", when, adjust_orig=when)
    assert len(got) == 10
    assert hub.get_bar(real, when, "1d") is not None


class Count:
    """A bar count whose conversion drops the histories and tries to shrink
    the one being cut."""
    hub = None
    real = None

    def __index__(self):
        bars = Count.hub._filtered_day_bars(Count.real)
        _forget(Count.hub)
        try:
            bars.resize(0, refcheck=False)
        except ValueError:
            pass
        return 10


def case_history_survives_a_count_that_shrinks_the_history():
    hub = _hub()
    real = _stock(hub)
    Count.hub, Count.real = hub, real
    day = dt.datetime(2016, 8, 1)
    got = hub.history_bars(real, Count(), "1d", "close", day, adjust_orig=day)
    assert len(got) <= 10


class Reloading(str):
    """An order_book_id whose comparison, once armed, loads another,
    one-row table into the data source's factor store while the store looks
    the id up."""
    store = None
    path = None

    __hash__ = str.__hash__

    def __eq__(self, other):
        if Reloading.store is not None:
            store, Reloading.store = Reloading.store, None
            store.__init__(Reloading.path)
            gc.collect()
        return str.__eq__(self, other)


def case_history_survives_a_factor_store_reloaded_during_the_look_up():
    import bcolz
    import numpy as np
    hub = _hub()
    real = _stock(hub)
    path = os.path.join(ROOT, "one.bcolz")     # written again by each call
    rows = np.array([(20100101000000, 3.0)],
                    dtype=[("start_date", "<u8"), ("ex_cum_factor", "<f8")])
    table = bcolz.ctable(rows, rootdir=path, mode="w")
    table.attrs["line_map"] = {"000001.XSHE": [0, 1]}
    table.flush()
    day = dt.datetime(2016, 8, 1)
    want = hub.history_bars(real, 10, "1d", "close", day, adjust_orig=day)
    reads = []

    def arm_on_the_second_read():     # the first is the day-bar store's
        reads.append(1)
        if len(reads) == 2:
            Reloading.store, Reloading.path = hub._ex_cum_factor, path

    instrument = Rec(Reloading("000001.XSHE"), hook=arm_on_the_second_read)
    got = hub.history_bars(instrument, 10, "1d", "close", day, adjust_orig=day)
    assert len(reads) >= 2 and Reloading.store is None    # the reload ran
    assert len(hub._ex_cum_factor._table) == 1
    # the look-up answered from the rows it started with
    np.testing.assert_array_equal(got, want)


def case_history_survives_a_field_check_that_drops_the_histories():
    # The instance's own field check runs between reading the history and
    # cutting it.
    import numpy as np
    from korvat.data.feed_hub import FeedHub
    hub = _hub()
    real = _stock(hub)
    day = dt.datetime(2016, 8, 1)
    want = hub.history_bars(real, 10, "1d", "close", day, adjust_orig=day)

    def forgetting(fields, valid_fields):
        _forget(hub)
        return FeedHub._are_fields_valid(fields, valid_fields)

    hub._are_fields_valid = forgetting
    try:
        for fields in ("close", None, ["close"], {"close", "datetime"}):
            got = hub.history_bars(real, 10, "1d", fields, day, adjust_orig=day)
            assert len(got) == 10
        np.testing.assert_array_equal(hub.history_bars(real, 10, "1d", "close", day,
                                                       adjust_orig=day), want)
    finally:
        del hub._are_fields_valid


class Shrinking(str):
    """A field name whose comparison empties the set of names it is in and
    drops the memoised histories."""
    names = None
    hub = None

    __hash__ = str.__hash__

    def __eq__(self, other):
        if Shrinking.names:
            Shrinking.names.clear()
            _forget(Shrinking.hub)
        return str.__eq__(self, other)


def case_history_survives_a_set_of_names_emptied_while_ordered():
    hub = _hub()
    real = _stock(hub)
    day = dt.datetime(2016, 8, 1)
    names = {Shrinking("close"), Shrinking("open")}
    Shrinking.names, Shrinking.hub = names, hub
    try:
        got = hub.history_bars(real, 10, "1d", names, day, adjust_orig=day)
    except (RuntimeError, ValueError):
        pass            # the set changed size under the walk, or no name was left
    else:
        assert got is None or len(got) <= 10
    Shrinking.names = None


def case_proxy_queries_survive_queries_that_undo_the_proxy():
    import numpy as np
    from korvat.data.contract_queries import ContractQueries
    from korvat.data_proxy import DataProxy
    from korvat.model import bar as bar_module

    hub = _hub()
    day = dt.datetime(2016, 3, 17, 15)

    class Undoing(ContractQueries):
        """Looks the instrument up after removing what the proxy installed,
        putting `source` behind it and dropping every memoised history."""
        source = hub
        armed = False

        def instruments(self, key):
            if Undoing.armed:
                for name in ("get_bar", "history_bars", "is_suspended"):
                    proxy.__dict__.pop(name, None)
                proxy.__dict__["_data_source"] = Undoing.source
                _forget(hub)
            return super().instruments(key)

    proxy = DataProxy(hub, Undoing(hub.get_all_instruments()))
    installed = {name: vars(proxy)[name] for name in ("get_bar", "history_bars", "is_suspended")}
    want_bar = installed["get_bar"]("000001.XSHE", day)
    want_closes = installed["history_bars"]("000001.XSHE", 5, "1d", "close", day, adjust_orig=day)
    for _ in range(2):
        assert installed["is_suspended"]("600000.XSHG", 20160317) is True
    Undoing.armed = True
    got_bar = installed["get_bar"]("000001.XSHE", day)
    assert type(got_bar) is bar_module.BarObject and got_bar._data == want_bar._data
    np.testing.assert_array_equal(
        installed["history_bars"]("000001.XSHE", 5, "1d", "close", day, adjust_orig=day),
        want_closes)
    assert installed["is_suspended"]("600000.XSHG", 20160317) is True
    # no source behind the proxy once the instrument is found: the method's
    # own error
    Undoing.source = None
    for call in (lambda: installed["get_bar"]("000001.XSHE", day),
                 lambda: installed["history_bars"]("000001.XSHE", 5, "1d", "close", day)):
        try:
            call()
        except AttributeError:
            pass
        else:
            raise AssertionError("a proxy without a source answered")
    del installed, proxy
    gc.collect()


def case_proxy_bar_class_that_undoes_the_proxy():
    from korvat.data_proxy import DataProxy
    from korvat.model import bar as bar_module

    hub = _hub()
    day = dt.datetime(2016, 3, 17, 15)
    proxy = DataProxy(hub)
    proxy.instruments("000001.XSHE")
    get_bar = vars(proxy)["get_bar"]
    real = bar_module.BarObject

    class Bar(real):
        def __init__(self, instrument, data, dt=None):
            proxy.__dict__.clear()
            _forget(hub)
            super().__init__(instrument, data, dt)

    bar_module.BarObject = Bar
    try:
        bar = get_bar("000001.XSHE", day)
    finally:
        bar_module.BarObject = real
    assert type(bar) is Bar and bar.close > 0
    # the functions hold their proxy weakly: without it they refuse
    del proxy
    gc.collect()
    try:
        get_bar("000001.XSHE", day)
    except ReferenceError:
        pass
    else:
        raise AssertionError("a query answered for a proxy that is gone")


def case_proxy_queries_survive_a_class_method_that_drops_the_proxy():
    """The method of the proxy's class that the installed functions call
    takes itself off the class, clears the proxy's dictionary and drops the
    last other reference to the proxy; or a descriptor of the class takes
    itself off the class while it binds."""
    from korvat.data_proxy import DataProxy

    hub = _hub()
    day = dt.datetime(2016, 3, 17, 15)

    class Own(DataProxy):
        pass

    proxies = []

    def dropping(name):
        own = getattr(DataProxy, name)

        def method(self, *args, **kwargs):
            delattr(Own, name)
            self.__dict__.clear()
            proxies.clear()
            gc.collect()
            return own(self, *args, **kwargs)
        return method

    class Binding:
        def __init__(self, name):
            self.name = name

        def __get__(self, obj, cls=None):
            delattr(Own, self.name)
            proxies.clear()
            gc.collect()
            return getattr(obj, self.name)   # the installed function again

    calls = {"get_bar": ("000001.XSHE", day), "is_suspended": ("600000.XSHG", 20160317),
             "history_bars": ("000001.XSHE", 3, "1d", "close", day)}
    for name, args in calls.items():
        kwargs = {"adjust_orig": day} if name == "history_bars" else {}
        for replacement in (dropping(name), Binding(name)):
            proxies[:] = [Own(hub)]
            proxies[0].instruments("000001.XSHE")
            installed = vars(proxies[0])[name]
            setattr(Own, name, replacement)
            try:
                installed(*args, **kwargs)
            except (ReferenceError, AttributeError):
                pass   # the proxy's fields went away under the call
            assert name not in vars(Own)
    del installed
    gc.collect()


def case_proxy_instruments_survive_a_field_name_that_empties_the_proxy():
    """A key of the proxy's dictionary with the hash of the name of its
    contract queries, whose comparison with it empties the dictionary and
    drops the queries; and the same in the queries' dictionary while their
    `instruments` is looked for."""
    from korvat.data.contract_queries import ContractQueries
    from korvat.data_proxy import DataProxy

    hub = _hub()

    class Clearing(str):
        """A text that has the hash of `mimic` and, compared, empties
        `target`."""
        target = None

        def __hash__(self):
            return hash(self.mimic)

        def __eq__(self, other):
            if Clearing.target is not None:
                target, Clearing.target = Clearing.target, None
                target.clear()
                gc.collect()
            return False

    for name, holder in (("_contract_queries", "proxy"), ("instruments", "queries")):
        proxy = DataProxy(hub, ContractQueries(hub.get_all_instruments()))
        dictionary = vars(proxy) if holder == "proxy" else vars(proxy._contract_queries)
        key = Clearing("x")
        key.mimic = name
        value = dictionary.pop(name, None)
        dictionary[key] = None        # met first by a search for `name`
        if value is not None:
            dictionary[name] = value
        Clearing.target = dictionary
        try:
            found = proxy.instruments("000001.XSHE")
        except (AttributeError, TypeError):
            pass   # the fields went away under the call
        else:
            assert found is None or found.order_book_id == "000001.XSHE"
        del proxy, dictionary, key, value
        gc.collect()
