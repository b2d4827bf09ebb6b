// korvat.model.tick: the read-only view of one level-5 tick record.
//
// A Tick keeps its order_book_id and its record by reference; every property
// reads the record again when it is read. Dictionaries are read with the
// dictionary's own lookup; a numpy structured row is read from its buffer
// (through a binding to the row last read, checked on every read) and
// answers the same numpy scalars as the row's own field access; any other
// record through its item access. The property getters are raw getset
// descriptors: they are read on every tick.
#include "support/binding/kv.hpp"
#include "support/data/record.hpp"

#include <cstdint>
#include <string>

namespace {

const char *MOD = "korvat.model.tick";

// The record fields a Tick answers, in class order; each is also the name
// of the property that reads it.
const char *const FIELDS[] = {
    "open", "last", "high", "low", "prev_close",
    "volume", "total_turnover", "open_interest", "prev_settlement",
    "b1", "b2", "b3", "b4", "b5",
    "b1_v", "b2_v", "b3_v", "b4_v", "b5_v",
    "a1", "a2", "a3", "a4", "a5",
    "a1_v", "a2_v", "a3_v", "a4_v", "a5_v",
    "limit_up", "limit_down",
};
constexpr int N_FIELDS = sizeof(FIELDS) / sizeof(FIELDS[0]);

const char *const FIELD_DOCS[N_FIELDS] = {
    "当日开盘价", "最新价", "截至到当前的最高价", "截至到当前的最低价",
    "昨日收盘价",
    "截至到当前的成交量", "截至到当前的成交额", "截至到当前的持仓量（期货专用）",
    "昨日结算价（期货专用）",
    "买一价", "买二价", "买三价", "买四价", "买五价",
    "买一量", "买二量", "买三量", "买四量", "买五量",
    "卖一价", "卖二价", "卖三价", "卖四价", "卖五价",
    "卖一量", "卖二量", "卖三量", "卖四量", "卖五量",
    "涨停价", "跌停价",
};

// Record keys: registered with the record reader, interned for dictionaries
// (the fields, then "date" and "time").
const std::vector<kv::record::Key> KEYS = [] {
    std::vector<kv::record::Key> v;
    v.reserve(N_FIELDS + 2);
    for (const char *f : FIELDS) v.emplace_back(f);
    v.emplace_back("date");
    v.emplace_back("time");
    return v;
}();
constexpr int KEY_DATE = N_FIELDS;
constexpr int KEY_TIME = N_FIELDS + 1;
PyObject *g_key_names[N_FIELDS + 2];

struct TickState {
    nb::object order_book_id;
    nb::object record;
    kv::record::Binding cache;   // the numpy row last read

    TickState(nb::handle id, nb::handle rec) : order_book_id(nb::borrow(id)), record(nb::borrow(rec)) {}
    TickState(const TickState &) = delete;
    TickState &operator=(const TickState &) = delete;

    static constexpr auto fields() {
        return kv::fields(
            kv::field("_order_book_id", &TickState::order_book_id, nullptr, kv::none_if_empty),
            kv::field("_tick", &TickState::record, nullptr, kv::none_if_empty),
            kv::held(&TickState::cache));
    }
};

using Store = kv::Storage<TickState>;

// The state of an initialised Tick, or null with an exception set. A
// subclass whose __init__ skipped Tick's has no fields yet: reading one is a
// missing attribute, so hasattr() and getattr(tick, name, default) answer.
TickState *state_of(PyObject *self) {
    if (!Store::type || !PyObject_TypeCheck(self, Store::type)) {
        PyErr_Format(PyExc_TypeError, "expected a Tick object, got %s", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    auto *s = reinterpret_cast<Store *>(self);
    if (!s->ready) {
        PyErr_Format(PyExc_AttributeError,
                     "%s object is not initialised: call super().__init__(order_book_id, tick) "
                     "in the __init__ of a subclass of Tick",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return &s->value();
}

TickState &state(nb::handle self) {
    TickState *st = state_of(self.ptr());
    if (!st) throw nb::python_error();
    return *st;
}

// record[key], as the record's own item access answers it (new reference or
// null with the record's error set).
PyObject *read_record(TickState *st, int key_index) {
    PyObject *key = g_key_names[key_index];
    if (!st->record.is_valid()) {   // only after the garbage collector has cleared the tick
        PyErr_SetString(PyExc_RuntimeError, "the Tick has no record");
        return nullptr;
    }
    PyObject *record = st->record.ptr();
    // Held for the read, which may run Python code that replaces the tick's
    // record: a dictionary key of the same hash compared with `key` (its
    // __eq__), or a record's own item access.
    nb::object held = nb::borrow(record);
    if (PyDict_CheckExact(record)) {
        PyObject *v = PyDict_GetItemWithError(record, key);
        if (v) return Py_NewRef(v);
        if (!PyErr_Occurred()) {
            // The dictionary's own error: KeyError carrying the key.
            PyObject *args = PyTuple_Pack(1, key);
            if (args) {
                PyErr_SetObject(PyExc_KeyError, args);
                Py_DECREF(args);
            }
        }
        return nullptr;
    }
    PyObject *v = nullptr;
    try {
        // A numpy row is read here from its buffer; a module that never sees
        // one does not import numpy.
        if (kv::record::Reader *reader = kv::record::Reader::if_numpy_loaded())
            v = reader->read(record, st->cache, KEYS[key_index]);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    if (!v && !PyErr_Occurred()) v = PyObject_GetItem(record, key);
    return v;
}

PyObject *get_field(PyObject *self, void *closure) {
    // The getset descriptor has already checked that `self` is a Tick.
    auto *s = reinterpret_cast<Store *>(self);
    if (!s->ready) {
        state_of(self);   // sets the error
        return nullptr;
    }
    return read_record(&s->value(), (int)(intptr_t)closure);
}

PyObject *get_datetime(PyObject *self, void *) {
    if (!state_of(self)) return nullptr;
    return kv::guard([&] {
        nb::object conv = kv::global(KV_NAME("convert_date_time_ms_int_to_datetime"));
        // The state is looked up for each read: the first may run Python
        // code that initialises the tick again.
        nb::object date = kv::check(read_record(&state(self), KEY_DATE));
        nb::object time = kv::check(read_record(&state(self), KEY_TIME));
        return conv(date, time);
    });
}

PyObject *get_order_book_id(PyObject *self, void *) {
    TickState *st = state_of(self);
    if (!st) return nullptr;
    return Py_NewRef(kv::or_none(st->order_book_id));
}

// ------------------------------------------------------------ methods

void tick_init(nb::handle self, nb::handle order_book_id, nb::handle tick) {
    Store::init(self, order_book_id, tick);
}

nb::object tick_repr(nb::handle self) {
    // Read every public attribute in dir() order first, then build the text.
    nb::list names = nb::steal<nb::list>(PyObject_Dir(self.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    std::vector<std::pair<nb::object, nb::object>> pairs;
    for (nb::handle name : names) {
        if (PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) > 0 &&
            PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
            continue;
        pairs.emplace_back(nb::borrow(name), nb::getattr(self, name));
    }
    nb::object empty = nb::str("");
    nb::list pieces;
    nb::str pair_fmt("{0}: {1}");
    for (auto &[name, value] : pairs) pieces.append(pair_fmt.attr("format")(name, value));
    return nb::str("Tick({0})").attr("format")(nb::str(", ").attr("join")(pieces));
}

nb::object tick_getitem(nb::handle self, nb::handle key) {
    PyObject *v = PyObject_GetAttr(self.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object tick_reduce(nb::handle self) {
    TickState &st = state(self);
    nb::object args = nb::make_tuple(nb::borrow(kv::or_none(st.order_book_id)),
                                     nb::borrow(kv::or_none(st.record)));
    nb::handle cls((PyObject *)Py_TYPE(self.ptr()));
    nb::object attrs = nb::getattr(self, "__dict__", nb::none());
    if (PyDict_Check(attrs.ptr()) && PyDict_GET_SIZE(attrs.ptr()) > 0)
        return nb::make_tuple(cls, args, attrs);
    return nb::make_tuple(cls, args);
}

PyGetSetDef g_field_defs[N_FIELDS + 1];
PyGetSetDef g_misc_defs[] = {
    {"order_book_id", get_order_book_id, nullptr, "合约代码", nullptr},
    {"datetime", get_datetime, nullptr, "tick 的时间", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void register_tick(nb::module_ &m) {
    for (int i = 0; i < N_FIELDS + 2; ++i) g_key_names[i] = KEYS[i].py_name();
    for (int i = 0; i < N_FIELDS; ++i)
        g_field_defs[i] = {FIELDS[i], get_field, nullptr, FIELD_DOCS[i], (void *)(intptr_t)i};
    g_field_defs[N_FIELDS] = {nullptr, nullptr, nullptr, nullptr, nullptr};

    PyTypeObject *storage = kv::make_storage_type<TickState>(m, "korvat.model.tick._TickStorage", "Tick");
    // The storage type is an implementation detail: Tick (through its bases)
    // keeps it alive, and only Tick is a name of the module.
    nb::object storage_obj = nb::borrow((PyObject *)storage);
    nb::delattr(m, "_TickStorage");

    m.attr("Tick") = kv::make_class(kv::type_meta(), "Tick", nb::make_tuple(storage_obj), MOD, [&](nb::object &ns) {
        kv::fill(ns, {
            kv::def("__init__", &tick_init, nb::arg("order_book_id").none(), nb::arg("tick").none()),
            kv::value("order_book_id", kv::getset_descriptor(storage, &g_misc_defs[0])),
            kv::value("datetime", kv::getset_descriptor(storage, &g_misc_defs[1])),
        });
        for (int i = 0; i < N_FIELDS; ++i) ns[FIELDS[i]] = kv::getset_descriptor(storage, &g_field_defs[i]);
        kv::fill(ns, {
            kv::value("_order_book_id", kv::field_descriptor(storage, "_order_book_id")),
            kv::value("_tick", kv::field_descriptor(storage, "_tick")),
            kv::def("__repr__", &tick_repr),
            kv::def("__getitem__", &tick_getitem, nb::arg("key").none()),
            kv::def("__reduce__", &tick_reduce),
        });
    });
}

} // namespace

KV_MODULE(tick, m) {
    kv::bind_from(m, "korvat.utils.datetime_func", {"convert_date_time_ms_int_to_datetime"});
    register_tick(m);
}
