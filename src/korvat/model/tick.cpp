// korvat.model.tick: the read-only view of one level-5 tick record.
//
// A Tick keeps its order_book_id and its record by reference; every property
// reads the record again when it is read. Dictionaries are read with the
// dictionary's own lookup; a numpy structured row is read from its buffer
// (bound once, when the record is set) and answers the same numpy scalars
// as the row's own field access; any other record through its item access.
#include "support/kv.hpp"
#include "support/record.hpp"

#include <cstdint>
#include <string>

namespace {

const char *MOD = "korvat.model.tick";

// Borrowed: the module and its dictionary (the host function is looked up
// there at the moment of use).
PyObject *g_module = nullptr;
PyObject *g_module_dict = nullptr;
PyObject *g_convert_name = nullptr;   // interned "convert_date_time_ms_int_to_datetime"

// The numpy record reader, installed on the module the first time a record
// may be a numpy row (numpy is imported by then): a module that never sees
// one does not import numpy.
kv::record::Reader *g_reader = nullptr;

kv::record::Reader *reader_if_numpy() {
    if (g_reader) return g_reader;
    PyObject *np = PyImport_GetModule(nb::str("numpy").ptr());
    if (!np) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nullptr;
    }
    Py_DECREF(np);
    g_reader = &kv::record::Reader::install(g_module);
    return g_reader;
}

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

// Record keys: registered with the record reader, interned for dictionaries.
std::vector<kv::record::Key> &keys() {
    static std::vector<kv::record::Key> k = [] {
        std::vector<kv::record::Key> v;
        v.reserve(N_FIELDS + 2);
        for (const char *f : FIELDS) v.emplace_back(f);
        v.emplace_back("date");
        v.emplace_back("time");
        return v;
    }();
    return k;
}
constexpr int KEY_DATE = N_FIELDS;
constexpr int KEY_TIME = N_FIELDS + 1;
PyObject *g_key_names[N_FIELDS + 2];

struct TickState {
    PyObject *order_book_id = nullptr;   // owned
    PyObject *record = nullptr;          // owned
    kv::record::View view;               // bound when the record is a numpy row

    TickState(PyObject *id, PyObject *rec) {
        set_order_book_id(id);
        set_record(rec);
    }
    TickState(const TickState &) = delete;
    TickState &operator=(const TickState &) = delete;
    ~TickState() { clear(); }

    void set_record(PyObject *rec) {
        Py_XINCREF(rec);
        Py_XSETREF(record, rec);
        bind();
    }
    // A numpy row is bound to its layout and data once; a record numpy
    // cannot expose is read through its own item access instead. So is a
    // 0-d structured array, whose own field access answers 0-d arrays, not
    // scalars.
    void bind() {
        view.reset();
        if (!record || PyDict_CheckExact(record)) return;
        kv::record::Reader *reader = reader_if_numpy();
        if (!reader || !reader->is_void(record)) return;
        try {
            if (!reader->bind(record, view)) view.reset();
        } catch (nb::python_error &) {
            view.reset();
        }
    }
    void set_order_book_id(PyObject *id) {
        Py_XINCREF(id);
        Py_XSETREF(order_book_id, id);
    }
    int traverse(visitproc visit, void *arg) {
        Py_VISIT(order_book_id);
        Py_VISIT(record);
        if (view.keep.is_valid()) Py_VISIT(view.keep.ptr());
        return 0;
    }
    void clear() {
        view.reset();
        Py_CLEAR(order_book_id);
        Py_CLEAR(record);
    }
};

using Store = kv::Storage<TickState>;

// The state of an initialised Tick, or null with an exception set.
TickState *state_of(PyObject *self) {
    if (!Store::type || !PyObject_TypeCheck(self, Store::type)) {
        PyErr_Format(PyExc_TypeError, "expected a Tick object, got %s", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    auto *s = reinterpret_cast<Store *>(self);
    if (!s->ready) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s object is not initialised: call super().__init__(order_book_id, tick) "
                     "in the __init__ of a subclass of Tick",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return &s->value();
}

// record[key], as the record's own item access answers it (new reference or
// null with the record's error set).
PyObject *read_record(TickState &st, int key_index) {
    PyObject *record = st.record;
    PyObject *key = g_key_names[key_index];
    if (!record) {   // only after the garbage collector has cleared the tick
        PyErr_SetString(PyExc_RuntimeError, "the Tick has no record");
        return nullptr;
    }
    if (PyDict_CheckExact(record)) {
        PyObject *v = PyDict_GetItemWithError(record, key);
        if (v) {
            Py_INCREF(v);
            return v;
        }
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
    if (st.view) {
        try {
            if (!st.view.stable && !g_reader->bind(record, st.view)) return PyObject_GetItem(record, key);
            int i = st.view.layout->index(keys()[key_index]);
            // A field the layout lacks: numpy's own error from the row.
            if (i < 0) return PyObject_GetItem(record, key);
            return g_reader->scalar(record, st.view, i);
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
    }
    return PyObject_GetItem(record, key);
}

PyObject *get_field(PyObject *self, void *closure) {
    // The getset descriptor has already checked that `self` is a Tick.
    auto *s = reinterpret_cast<Store *>(self);
    if (!s->ready) {
        state_of(self);   // sets the "not initialised" error
        return nullptr;
    }
    return read_record(s->value(), (int)(intptr_t)closure);
}

PyObject *get_datetime(PyObject *self, void *) {
    TickState *st = state_of(self);
    if (!st) return nullptr;
    PyObject *conv = kv::find_global(g_module_dict, g_convert_name);
    if (!conv) return nullptr;
    Py_INCREF(conv);
    PyObject *result = nullptr;
    PyObject *date = read_record(*st, KEY_DATE);
    if (date) {
        PyObject *time = read_record(*st, KEY_TIME);
        if (time) {
            PyObject *args[2] = {date, time};
            result = PyObject_Vectorcall(conv, args, 2, nullptr);
            Py_DECREF(time);
        }
        Py_DECREF(date);
    }
    Py_DECREF(conv);
    return result;
}

PyObject *get_order_book_id(PyObject *self, void *) {
    TickState *st = state_of(self);
    if (!st) return nullptr;
    return Py_NewRef(st->order_book_id ? st->order_book_id : Py_None);
}

int set_order_book_id(PyObject *self, PyObject *value, void *) {
    TickState *st = state_of(self);
    if (!st) return -1;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete the order_book_id of a Tick");
        return -1;
    }
    st->set_order_book_id(value);
    return 0;
}

PyObject *get_record(PyObject *self, void *) {
    TickState *st = state_of(self);
    if (!st) return nullptr;
    return Py_NewRef(st->record ? st->record : Py_None);
}

int set_record(PyObject *self, PyObject *value, void *) {
    TickState *st = state_of(self);
    if (!st) return -1;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete the record of a Tick");
        return -1;
    }
    try {
        st->set_record(value);
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    }
    return 0;
}

// ------------------------------------------------------------ methods

void tick_init(nb::handle self, nb::handle order_book_id, nb::handle tick) {
    Store::init(self, order_book_id.ptr(), tick.ptr());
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
    TickState *st = state_of(self.ptr());
    if (!st) throw nb::python_error();
    nb::handle cls((PyObject *)Py_TYPE(self.ptr()));
    auto or_none = [](PyObject *o) { return nb::borrow(o ? o : Py_None); };
    nb::object args = nb::make_tuple(or_none(st->order_book_id), or_none(st->record));
    PyObject **dictptr = _PyObject_GetDictPtr(self.ptr());
    if (dictptr && *dictptr && PyDict_GET_SIZE(*dictptr) > 0)
        return nb::make_tuple(cls, args, nb::borrow(*dictptr));
    return nb::make_tuple(cls, args);
}

PyGetSetDef g_field_defs[N_FIELDS + 1];
PyGetSetDef g_misc_defs[] = {
    {"order_book_id", get_order_book_id, nullptr, "合约代码", nullptr},
    {"datetime", get_datetime, nullptr, "tick 的时间", nullptr},
    {"_order_book_id", get_order_book_id, set_order_book_id, nullptr, nullptr},
    {"_tick", get_record, set_record, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

nb::object descriptor(PyTypeObject *owner, PyGetSetDef *def) {
    PyObject *d = PyDescr_NewGetSet(owner, def);
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

} // namespace

NB_MODULE(tick, m) {
    g_module = kv::keep(m);
    g_module_dict = PyModule_GetDict(m.ptr());
    g_convert_name = kv::intern("convert_date_time_ms_int_to_datetime");
    m.attr("convert_date_time_ms_int_to_datetime") =
        kv::import_attr("korvat.utils.datetime_func", "convert_date_time_ms_int_to_datetime");

    for (int i = 0; i < N_FIELDS + 2; ++i) g_key_names[i] = keys()[i].py_name();
    for (int i = 0; i < N_FIELDS; ++i)
        g_field_defs[i] = {FIELDS[i], get_field, nullptr, FIELD_DOCS[i], (void *)(intptr_t)i};
    g_field_defs[N_FIELDS] = {nullptr, nullptr, nullptr, nullptr, nullptr};

    PyTypeObject *storage = kv::make_storage_type<TickState>(m, "korvat.model.tick._TickStorage", "Tick");
    // The storage type is an implementation detail: Tick (through its bases)
    // keeps it alive, and only Tick is a name of the module.
    nb::object storage_obj = nb::borrow((PyObject *)storage);
    nb::delattr(m, "_TickStorage");

    nb::object type_type = nb::borrow((PyObject *)&PyType_Type);
    m.attr("Tick") = kv::make_class(type_type, "Tick", nb::make_tuple(storage_obj), MOD, [&](nb::object &ns) {
        ns["__init__"] = kv::method("__init__", &tick_init, nb::arg("order_book_id").none(),
                                    nb::arg("tick").none());
        ns["order_book_id"] = descriptor(storage, &g_misc_defs[0]);
        ns["datetime"] = descriptor(storage, &g_misc_defs[1]);
        for (int i = 0; i < N_FIELDS; ++i) ns[FIELDS[i]] = descriptor(storage, &g_field_defs[i]);
        ns["_order_book_id"] = descriptor(storage, &g_misc_defs[2]);
        ns["_tick"] = descriptor(storage, &g_misc_defs[3]);
        ns["__repr__"] = kv::method("__repr__", &tick_repr);
        ns["__getitem__"] = kv::method("__getitem__", &tick_getitem, nb::arg("key").none());
        ns["__reduce__"] = kv::method("__reduce__", &tick_reduce);
    });
}
