// korvat.data.contract_queries: the instrument queries of a run over one
// fixed list of instruments.
//
// `ContractQueries(instruments)` keys the instruments by order_book_id
// (`_instruments`, first-seen order, a later duplicate replacing the value)
// and maps symbols to order_book_ids (`_sym_id_map`, index ids ending in
// "INDX" left out, with three fixed corrections for the big indexes). Both
// dictionaries live in the instance `__dict__`, like any plain Python
// class's fields, and are read at every call.
//
// A look-up is at most three dictionary look-ups. The listing queries walk a
// snapshot of the instruments taken at the start of the call, so user code
// run along the way (an attribute, a container's membership test) cannot
// pull the walk's storage away. Dates of the built-in `datetime` types are
// compared in C; anything else through its own `date()` and comparisons.
#include "support/binding/kv.hpp"
#include "support/data/dates.hpp"

#include <datetime.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

const char *MOD = "korvat.data.contract_queries";

using kv::check;
using kv::check_status;

// ------------------------------------------------------------ helpers

// `text.endswith(suffix)`; an exact text is tested in C.
bool ends_with(nb::handle text, const char *suffix) {
    nb::str s(suffix);
    if (PyUnicode_CheckExact(text.ptr()))
        return check_status((int)PyUnicode_Tailmatch(text.ptr(), s.ptr(), 0, PY_SSIZE_T_MAX, 1)) != 0;
    return kv::truth(text.attr("endswith")(s));
}

// `mapping.get(key)` as `key in mapping and mapping[key]` reads it: null
// (no error) when the key is absent. The mapping is held across both steps:
// the key's hash and comparisons may run code that drops it.
nb::object lookup(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) return kv::find_item(mapping, key);
    nb::object held = nb::borrow(mapping);
    if (!check_status(PySequence_Contains(held.ptr(), key.ptr()))) return nb::object();
    return check(PyObject_GetItem(held.ptr(), key.ptr()));
}

// The queries' fields, `self._instruments` and `self._sym_id_map`, and
// whether the instance holds an `instruments` of its own, as a queries
// object's instance dictionary holds them (support/binding/py.hpp): a run
// asks one queries object all along, whose dictionary does not change.
enum Entry { BY_ID, BY_SYMBOL, OWN_INSTRUMENTS };
PyObject *g_entry_names[3] = {};   // interned when the module is made
kv::DictEntries<3> g_entries;

// Whether objects of `type` read and assign both fields the plain way (no
// property or class attribute of that name, no attribute hooks of their
// own), so that a read may go straight to the instance dictionary.
bool plain_fields(PyTypeObject *type) {
    static kv::ClassVersion plain;   // the class, as the checks passed
    return plain.holds(type, [&] {
        return kv::reads_attributes_plainly(type) && type->tp_setattro == PyObject_GenericSetAttr &&
               !kv::class_attr(type, g_entry_names[BY_ID]).is_valid() &&
               !kv::class_attr(type, g_entry_names[BY_SYMBOL]).is_valid();
    });
}

// A field of the queries (BY_ID or BY_SYMBOL): straight from the instance
// dictionary while the class reads it the plain way, else through the
// attribute.
nb::object field(nb::handle self, Entry which) {
    if (plain_fields(Py_TYPE(self.ptr()))) {
        nb::object dict = kv::instance_dict(self);   // held: the entries are borrowed from it
        if (dict.is_valid()) {
            if (PyObject *const *entries = g_entries.read(dict.ptr(), g_entry_names)) {
                if (entries[which]) return nb::borrow(entries[which]);
            } else if (PyObject *v = PyDict_GetItemWithError(dict.ptr(), g_entry_names[which])) {
                return nb::borrow(v);
            } else if (PyErr_Occurred()) {
                throw nb::python_error();
            }
        }
    }
    return kv::getattr(self, g_entry_names[which]);
}

nb::object instruments_map(nb::handle self) { return field(self, BY_ID); }
nb::object symbol_map(nb::handle self) { return field(self, BY_SYMBOL); }

// The instruments in map order, as a new list (a snapshot of the values).
nb::object instrument_list(nb::handle self) {
    nb::object map = instruments_map(self);
    return check(PyMapping_Values(map.ptr()));
}

// ------------------------------------------------------------ calendar days

// The calendar day of a date-time, `x.date()`. The built-in date types give
// their day as the number YYYYMMDD without a call; anything else is asked for
// its `date()`, and the answer is kept as an object when it is not a
// built-in date.
struct Day {
    long key = -1;       // YYYYMMDD when known
    nb::object value;    // otherwise the object `date()` answered

    static long key_of(PyObject *d) {
        return (long)kv::dates::day_code(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d),
                                         PyDateTime_GET_DAY(d));
    }

    static Day of(nb::handle x) {
        Day day;
        if (PyDateTime_CheckExact(x.ptr())) {
            day.key = key_of(x.ptr());
            return day;
        }
        nb::object d = kv::getattr(x, KV_NAME("date"))();
        if (PyDate_CheckExact(d.ptr())) day.key = key_of(d.ptr());
        else day.value = std::move(d);
        return day;
    }

    nb::object object() const {
        if (value.is_valid()) return value;
        return check(PyDate_FromDate((int)kv::dates::year_of(key), (int)kv::dates::month_of(key),
                                     (int)kv::dates::day_in_month(key)));
    }
};

// `a <= b`, truth-tested.
bool day_le(const Day &a, const Day &b) {
    if (a.key >= 0 && b.key >= 0) return a.key <= b.key;
    nb::object x = a.object(), y = b.object();
    return check_status(PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_LE)) != 0;
}

// `a <= b` for date-times: two naive built-in date-times are compared in C,
// anything else through the interpreter.
bool moment_le(nb::handle a, nb::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (PyDateTime_CheckExact(x) && PyDateTime_CheckExact(y) &&
        PyDateTime_DATE_GET_TZINFO(x) == Py_None && PyDateTime_DATE_GET_TZINFO(y) == Py_None) {
        // (YYYYMMDDHHMMSS, microseconds), compared in this order
        auto stamp = [](PyObject *d) {
            return std::pair<std::int64_t, int>(
                kv::dates::time_code(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d),
                                     PyDateTime_DATE_GET_HOUR(d), PyDateTime_DATE_GET_MINUTE(d),
                                     PyDateTime_DATE_GET_SECOND(d)),
                PyDateTime_DATE_GET_MICROSECOND(d));
        };
        return stamp(x) <= stamp(y);
    }
    return check_status(PyObject_RichCompareBool(x, y, Py_LE)) != 0;
}

// ------------------------------------------------------------ ContractQueries

void queries_init(nb::handle self, nb::handle instruments) {
    nb::object by_id = check(PyDict_New());
    nb::object it = check(PyObject_GetIter(instruments.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object instrument = nb::steal(item);
        nb::object id = kv::getattr(instrument, KV_NAME("order_book_id"));
        check_status(PyDict_SetItem(by_id.ptr(), id.ptr(), instrument.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();

    nb::object by_symbol = check(PyDict_New());
    for (nb::handle pair : kv::item_tuple(by_id)) {
        auto [id, instrument] = kv::unpack_pair(pair);
        if (ends_with(id, "INDX")) continue;
        nb::object symbol = kv::getattr(instrument, KV_NAME("symbol"));
        check_status(PyDict_SetItem(by_symbol.ptr(), symbol.ptr(), id.ptr()));
    }

    // The symbols of the big indexes lead to these ids whatever else shares
    // them. The first id missing from the list ends the corrections.
    auto correct = [&](const char *owner, const char *target) {
        nb::str key(owner);
        PyObject *found = PyDict_GetItemWithError(by_id.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        nb::object instrument = nb::borrow(found);
        nb::object symbol = kv::getattr(instrument, KV_NAME("symbol"));
        check_status(PyDict_SetItem(by_symbol.ptr(), symbol.ptr(), nb::str(target).ptr()));
        return true;
    };
    if (correct("000300.XSHG", "000300.XSHG") && correct("000905.XSHG", "000905.XSHG"))
        correct("SSE180.INDX", "000010.XSHG");

    kv::setattr(self, KV_NAME("_instruments"), by_id);
    kv::setattr(self, KV_NAME("_sym_id_map"), by_symbol);
}

// The order_book_ids of the stocks whose `attr` equals `code`.
nb::list stocks_with(nb::handle self, PyObject *attr, nb::handle code) {
    nb::list out;
    for (nb::handle instrument : instrument_list(self)) {
        nb::object type = kv::getattr(instrument, KV_NAME("type"));
        if (!kv::equal(type, nb::handle(KV_NAME("CS")))) continue;
        nb::object value = kv::getattr(instrument, attr);
        if (kv::equal(value, code)) out.append(kv::getattr(instrument, KV_NAME("order_book_id")));
    }
    return out;
}

nb::list queries_sector(nb::handle self, nb::handle code) {
    return stocks_with(self, KV_NAME("sector_code"), code);
}

nb::list queries_industry(nb::handle self, nb::handle code) {
    return stocks_with(self, KV_NAME("industry_code"), code);
}

nb::list queries_all_instruments(nb::handle self, nb::handle types, nb::handle dt) {
    nb::object all = instrument_list(self);
    nb::list out;
    const bool any_day = dt.is_none();
    const bool any_type = types.is_none();
    Day day;
    if (!any_day) day = Day::of(dt);
    for (nb::handle instrument : all) {
        if (!any_day) {
            if (!day_le(Day::of(kv::getattr(instrument, KV_NAME("listed_date"))), day)) continue;
            if (!day_le(day, Day::of(kv::getattr(instrument, KV_NAME("de_listed_date"))))) continue;
        }
        if (!any_type) {
            nb::object type = kv::getattr(instrument, KV_NAME("type"));
            if (!check_status(PySequence_Contains(types.ptr(), type.ptr()))) continue;
        }
        out.append(instrument);
    }
    return out;
}

// The instrument of an order_book_id in `by_id`, the queries' map read at
// the start of the call, or, failing that, of a symbol; null when neither
// finds one.
nb::object find_from(nb::handle self, nb::object by_id, nb::handle key) {
    nb::object found = lookup(by_id, key);
    if (found.is_valid()) return found;
    nb::object id = lookup(symbol_map(self), key);
    if (!id.is_valid()) return nb::object();
    return lookup(by_id, id);
}

nb::object find_one(nb::handle self, nb::handle key) {
    return find_from(self, instruments_map(self), key);
}

nb::object queries_instrument(nb::handle self, nb::handle sym_or_id) {
    nb::object found = find_one(self, sym_or_id);
    return found.is_valid() ? found : nb::none();
}

nb::object queries_instruments(nb::handle self, nb::handle sym_or_ids) {
    if (PyUnicode_Check(sym_or_ids.ptr())) return queries_instrument(self, sym_or_ids);
    nb::list out;
    nb::object it = check(PyObject_GetIter(sym_or_ids.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object key = nb::steal(item);
        nb::object found = find_one(self, key);
        if (found.is_valid()) out.append(found);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::list queries_future_contracts(nb::handle self, nb::handle underlying, nb::handle date) {
    // Midnight of the day, the part below the second included: a contract
    // stays listed through its whole de-listing day.
    nb::object day = kv::getattr(date, KV_NAME("replace"))(
        nb::arg("hour") = 0, nb::arg("minute") = 0, nb::arg("second") = 0,
        nb::arg("microsecond") = 0);
    nb::list out;
    for (nb::handle instrument : instrument_list(self)) {
        nb::object type = kv::getattr(instrument, KV_NAME("type"));
        if (!kv::equal(type, nb::handle(KV_NAME("Future")))) continue;
        nb::object symbol = kv::getattr(instrument, KV_NAME("underlying_symbol"));
        if (!kv::equal(symbol, underlying)) continue;
        nb::object id = kv::getattr(instrument, KV_NAME("order_book_id"));
        if (ends_with(id, "88") || ends_with(id, "99")) continue;
        if (!moment_le(kv::getattr(instrument, KV_NAME("listed_date")), day)) continue;
        if (!moment_le(day, kv::getattr(instrument, KV_NAME("de_listed_date")))) continue;
        out.append(id);
    }
    check_status(PyList_Sort(out.ptr()));
    return out;
}

// `instruments` is asked on nearly every call of the strategy API (the
// argument rules and the body both resolve the instrument): a raw method
// that binds its own argument.
const char *const INSTRUMENTS_PARAMS[] = {"sym_or_ids"};

PyObject *instruments_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static PyObject *const interned[] = {kv::intern(INSTRUMENTS_PARAMS[0])};
    PyObject *in[1];
    if (!kv::bind_args("ContractQueries.instruments", args, nargs, kwnames, INSTRUMENTS_PARAMS,
                       interned, 1, 1, in, true))
        return nullptr;
    return kv::guard([&] { return queries_instruments(self, in[0]); });
}

PyMethodDef queries_methods[] = {
    {"instruments", (PyCFunction)(void (*)(void))instruments_entry, METH_FASTCALL | METH_KEYWORDS,
     "instruments($self, sym_or_ids)\n--\n\n"
     "For a text, its Instrument or None; for an iterable of texts, the list of\n"
     "the instruments found, in order."},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------ the data proxy's instruments
//
// The host's data proxy answers `instruments(id_or_symbols)` from its
// contract queries, for nearly every call of the strategy API and every
// `bar_dict[id]`. Its class's method is made here, a C method of the class
// (`_proxy_instruments_method(cls, contract_queries)`, for the class `cls`
// and its property `contract_queries`), so that it runs without Python
// frames while a method replaced on the class, or on a subclass, simply
// takes its place. It does what `self.contract_queries.instruments(
// id_or_symbols)` does: while the class's `contract_queries` is still the
// property it was made with, the instance's `_contract_queries` field (once
// set) is read straight from the instance dictionary; otherwise through the
// attribute.

// The property the method was made with, and ContractQueries' own
// `instruments` (kept for the process).
PyObject *g_proxy_contract_queries = nullptr;
PyObject *g_queries_instruments = nullptr;

// The proxy's queries as `self.contract_queries` reads them once they are
// built; an invalid object while they are not, or while the class reads
// them its own way.
nb::object proxy_queries_of(PyObject *self) {
    static kv::ClassVersion plain;   // the proxy's class, as the checks passed
    if (!plain.holds(Py_TYPE(self), [&] {
            return kv::is_own_class_attr(Py_TYPE(self), KV_NAME("contract_queries"),
                                         g_proxy_contract_queries) &&
                   kv::is_plain_field(self, KV_NAME("_contract_queries"));
        }))
        return nb::object();
    nb::object dict = kv::instance_dict(self);   // held: the entry is borrowed from it
    if (!dict.is_valid()) return dict;
    static kv::DictEntries<1> entries;   // the proxy's dictionary does not change in a run
    PyObject *const names[] = {KV_NAME("_contract_queries")};
    PyObject *v;
    if (PyObject *const *found = entries.read(dict.ptr(), names)) {
        v = found[0];
    } else {
        v = PyDict_GetItemWithError(dict.ptr(), names[0]);
        if (!v && PyErr_Occurred()) throw nb::python_error();
    }
    return nb::borrow(v && v != Py_None ? v : nullptr);
}

PyObject *proxy_instruments(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const char *const names[] = {"id_or_symbols"};
    static PyObject *const interned[] = {kv::intern(names[0])};
    PyObject *in[1];
    if (!kv::bind_args("DataProxy.instruments", args, nargs, kwnames, names, interned, 1, 1, in,
                       true))
        return nullptr;
    return kv::guard([&]() -> nb::object {
        nb::object queries = proxy_queries_of(self);
        if (!queries.is_valid()) queries = kv::getattr(self, KV_NAME("contract_queries"));
        // `queries.instruments(id_or_symbols)`: run here while that is the
        // class's own method and no entry of the instance shadows it (told
        // once per change of the instance dictionary: a run asks one
        // queries object all along).
        static kv::ClassVersion own_class;
        PyTypeObject *type = Py_TYPE(queries.ptr());
        if (own_class.holds(type, [&] {
                return kv::reads_attributes_plainly(type) &&
                       kv::is_own_class_attr(type, KV_NAME("instruments"), g_queries_instruments);
            })) {
            nb::object dict = kv::instance_dict(queries);   // held: the search compares keys
            if (!dict.is_valid()) return queries_instruments(queries, in[0]);
            PyObject *const *entries = g_entries.read(dict.ptr(), g_entry_names);
            // A text, with the map by id at hand: what queries_instrument does.
            if (entries && !entries[OWN_INSTRUMENTS] && entries[BY_ID] &&
                PyUnicode_Check(in[0]) && plain_fields(type)) {
                nb::object found = find_from(queries, nb::borrow(entries[BY_ID]), in[0]);
                return found.is_valid() ? found : nb::none();
            }
            if (entries ? !entries[OWN_INSTRUMENTS]
                        : !check_status(PyDict_Contains(dict.ptr(), g_entry_names[OWN_INSTRUMENTS])))
                return queries_instruments(queries, in[0]);
        }
        return kv::call_method(queries, KV_NAME("instruments"), in[0]);
    });
}

PyMethodDef proxy_instruments_def = {
    "instruments", (PyCFunction)(void (*)(void))proxy_instruments, METH_FASTCALL | METH_KEYWORDS,
    "instruments($self, id_or_symbols)\n--\n\n"
    "For a text the Instrument (or None); for a list the instruments found."};

nb::object proxy_instruments_method(nb::handle cls, nb::handle contract_queries) {
    if (!PyType_Check(cls.ptr())) kv::raise(PyExc_TypeError, "expected a class");
    g_proxy_contract_queries = kv::keep(contract_queries);
    return check(PyDescr_NewMethod((PyTypeObject *)cls.ptr(), &proxy_instruments_def));
}

const char *QUERIES_DOC =
    "The instrument queries of a run over one fixed list of instruments.\n\n"
    "Instruments are found by order_book_id or symbol, listed by type and date, and\n"
    "grouped by sector, industry and futures underlying.";

void register_queries(nb::module_ &m) {
    nb::handle type = (PyObject *)&PyType_Type;
    nb::tuple bases = nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type));
    nb::object cls = kv::declare_class(type, "ContractQueries", bases, MOD, QUERIES_DOC, {
        kv::def("__init__", &queries_init, nb::arg("instruments").none(),
                "Key the instruments (any iterable of Instrument) by order_book_id and\n"
                "map their symbols to order_book_ids."),
        kv::def("sector", &queries_sector, nb::arg("code").none(),
                "The order_book_ids of the stocks whose sector_code equals `code`."),
        kv::def("industry", &queries_industry, nb::arg("code").none(),
                "The order_book_ids of the stocks whose industry_code equals `code`."),
        kv::def("all_instruments", &queries_all_instruments, nb::arg("types").none(),
                nb::arg("dt").none() = nb::none(),
                "The instruments whose type is in `types` (None: every type) that are\n"
                "listed on the day of `dt` (None: any day), listing and de-listing days\n"
                "included."),
        kv::def("_instrument", &queries_instrument, nb::arg("sym_or_id").none(),
                "The instrument of an order_book_id or, failing that, of a symbol; None\n"
                "when neither finds one."),
        kv::c_methods(queries_methods),
        kv::def("get_future_contracts", &queries_future_contracts,
                nb::arg("underlying").none(), nb::arg("date").none(),
                "The sorted order_book_ids of the contracts of `underlying` listed on the\n"
                "day of `date` (continuous series ending in 88 or 99 left out)."),
    });
    m.attr("ContractQueries") = cls;
    g_queries_instruments =
        kv::keep(kv::class_attr((PyTypeObject *)cls.ptr(), KV_NAME("instruments")));
    g_entry_names[BY_ID] = KV_NAME("_instruments");
    g_entry_names[BY_SYMBOL] = KV_NAME("_sym_id_map");
    g_entry_names[OWN_INSTRUMENTS] = KV_NAME("instruments");
}

} // namespace

KV_MODULE(contract_queries, m) {
    PyDateTimeAPI = static_cast<PyDateTime_CAPI *>(kv::import_capsule(PyDateTime_CAPSULE_NAME));
    kv::bind_module(m, "six");
    register_queries(m);
    kv::declare(m, {kv::module_fn(
        m, "_proxy_instruments_method", &proxy_instruments_method, nb::arg("cls").none(),
        nb::arg("contract_queries").none(),
        "The data proxy's `instruments` method for its class `cls`, whose property\n"
        "`contract_queries` is given: `self.contract_queries.instruments(id_or_symbols)`\n"
        "without Python frames.")});
}
