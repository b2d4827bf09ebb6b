// korvat.model.snapshot: the read-only view of an instrument's snapshot of
// the trading day so far, around a dictionary, a numpy record of one of the
// two snapshot layouts, or a Tick.
//
// The view keeps `_dt`, `_data` and `_instrument` in its instance dictionary
// and reads the record again on every property access.
#include "support/kv.hpp"
#include "support/record.hpp"

#include <datetime.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>
#include <string>

namespace {

const char *MOD = "korvat.model.snapshot";

// Borrowed: the module dictionary, for names looked up at the moment of use.
PyObject *g_module_dict = nullptr;
// Interned names (kept for the process).
PyObject *g_dt = nullptr, *g_data = nullptr, *g_instrument = nullptr;
PyObject *g_key_last = nullptr, *g_key_datetime = nullptr;
// Borrowed from the numpy module, kept alive by the module attribute `np`.
PyObject *g_true = nullptr, *g_false = nullptr;
// The numpy record reader, owned by the module (a capsule attribute).
kv::record::Reader *g_reader = nullptr;

nb::object module_global(const char *name) { return kv::global(g_module_dict, name); }

using kv::check;

// self.<name> for the instance fields: the instance dictionary first, the
// interpreter's attribute look-up otherwise (which raises as usual).
nb::object field(nb::handle self, PyObject *name) {
    PyObject **dictptr = _PyObject_GetDictPtr(self.ptr());
    if (dictptr && *dictptr) {
        PyObject *v = PyDict_GetItemWithError(*dictptr, name);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return check(PyObject_GetAttr(self.ptr(), name));
}

// Record keys registered with the reader, by their interned name.
const kv::record::Key &record_key(PyObject *name) {
    static std::vector<std::pair<PyObject *, std::unique_ptr<kv::record::Key>>> known;
    for (auto &[n, k] : known)
        if (n == name) return *k;
    known.emplace_back(name, std::make_unique<kv::record::Key>(PyUnicode_AsUTF8(name)));
    return *known.back().second;
}

// record[key] as the record's own item access answers it; a numpy row is
// read from its buffer, giving the numpy scalar its own access gives.
nb::object read(nb::handle record, PyObject *key) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *v = PyDict_GetItemWithError(record.ptr(), key);
        if (v) return nb::borrow(v);
        if (!PyErr_Occurred()) {
            nb::object args = nb::make_tuple(nb::handle(key));
            PyErr_SetObject(PyExc_KeyError, args.ptr());
        }
        throw nb::python_error();
    }
    if (g_reader->is_void(record.ptr()) && PyUnicode_CHECK_INTERNED(key))
        return g_reader->get(record, record_key(key));
    return check(PyObject_GetItem(record.ptr(), key));
}

nb::object data_field(nb::handle self, PyObject *key) { return read(field(self, g_data), key); }

// numpy.isnan(value): numpy's own truth values; floats (numpy.float64
// included) are answered here, anything else by numpy itself.
nb::object isnan_of(nb::handle value) {
    if (PyFloat_Check(value.ptr()))
        return nb::borrow(std::isnan(PyFloat_AS_DOUBLE(value.ptr())) ? g_true : g_false);
    return module_global("np").attr("isnan")(value);
}

bool truth(nb::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// ------------------------------------------------------------ properties

nb::object snap_isnan(nb::handle self) { return isnan_of(data_field(self, g_key_last)); }

nb::object snap_datetime(nb::handle self) {
    nb::object dt = field(self, g_dt);
    if (!dt.is_none()) return dt;
    if (truth(snap_isnan(self))) return nb::borrow((PyObject *)PyDateTimeAPI->DateTimeType).attr("min");
    nb::object value = data_field(self, g_key_datetime);
    // A record whose time is already a date-time (a Tick's) gives it as is.
    if (PyDateTime_Check(value.ptr())) return value;
    nb::object threshold = nb::int_(10000000000000000LL);
    int above = PyObject_RichCompareBool(value.ptr(), threshold.ptr(), Py_GT);
    if (above < 0) throw nb::python_error();
    if (above) return module_global("convert_ms_int_to_datetime")(value);
    return module_global("convert_int_to_datetime")(value);
}

nb::object snap_instrument(nb::handle self) { return field(self, g_instrument); }

nb::object snap_order_book_id(nb::handle self) {
    return field(self, g_instrument).attr("order_book_id");
}

// ------------------------------------------------------------ methods

void snap_init(nb::handle self, nb::handle instrument, nb::handle data, nb::handle dt) {
    if (PyObject_SetAttr(self.ptr(), g_dt, dt.ptr()) < 0) throw nb::python_error();
    nb::object record = data.is_none() ? check(PyObject_GetAttrString(self.ptr(), "_NANDict"))
                                       : nb::borrow(data);
    if (PyObject_SetAttr(self.ptr(), g_data, record.ptr()) < 0) throw nb::python_error();
    if (PyObject_SetAttr(self.ptr(), g_instrument, instrument.ptr()) < 0) throw nb::python_error();
}

bool is_tick(nb::handle record) {
    int r = PyObject_IsInstance(record.ptr(), module_global("Tick").ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object snap_repr(nb::handle self) {
    nb::str pair_fmt("{0}: {1}");
    nb::list pieces;
    auto add = [&](nb::handle name, nb::handle value) {
        pieces.append(pair_fmt.attr("format")(name, value));
    };
    add(nb::str("order_book_id"), nb::repr(snap_order_book_id(self)));
    add(nb::str("datetime"), nb::repr(snap_datetime(self)));
    nb::str sep(", ");
    if (truth(snap_isnan(self))) {
        add(nb::str("error"), nb::repr(nb::str("DATA UNAVAILABLE")));
        nb::object body = sep.attr("join")(pieces) + nb::str(" NaN SNAPSHOT");
        return nb::str("Snapshot({0})").attr("format")(body);
    }
    nb::object record = field(self, g_data);
    if (PyDict_Check(record.ptr())) {
        nb::list items = nb::list(module_global("six").attr("iteritems")(record));
        for (nb::handle item : items) {
            nb::object key = item[0];
            if (PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "datetime") == 0)
                continue;
            add(key, item[1]);
        }
    } else if (is_tick(record)) {
        return nb::repr(record).attr("replace")("Tick", "Snapshot");
    } else {
        nb::object names = record.attr("dtype").attr("names");
        for (nb::handle name : names) {
            if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "datetime") == 0)
                continue;
            add(name, read(record, name.ptr()));
        }
    }
    return nb::str("Snapshot({0})").attr("format")(sep.attr("join")(pieces));
}

nb::object snap_getitem(nb::handle self, nb::handle key) {
    nb::object d = check(PyObject_GenericGetDict(self.ptr(), nullptr));
    return check(PyObject_GetItem(d.ptr(), key.ptr()));
}

// The layout that fits an instrument: futures when its type is "Future".
nb::object layout_for(nb::handle instrument, const char *future_attr, const char *stock_attr) {
    nb::object cls = module_global("SnapshotObject");
    int future = PyObject_RichCompareBool(instrument.attr("type").ptr(), nb::str("Future").ptr(), Py_EQ);
    if (future < 0) throw nb::python_error();
    return cls.attr(future ? future_attr : stock_attr);
}

// A record-field property with its one-line documentation.
nb::object record_property(const char *name, const char *doc) {
    PyObject *key = kv::intern(name);
    nb::object getter = kv::method(name, [key](nb::handle self) { return data_field(self, key); });
    nb::handle prop((PyObject *)&PyProperty_Type);
    return prop(getter, nb::none(), nb::none(), nb::str(doc));
}

nb::object doc_property(nb::object getter, const char *doc) {
    nb::handle prop((PyObject *)&PyProperty_Type);
    nb::object p = prop(getter, nb::none(), nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
    if (!doc) nb::setattr(p, "__doc__", nb::none());   // not the getter's signature text
    return p;
}

} // namespace

NB_MODULE(snapshot, m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    g_module_dict = PyModule_GetDict(kv::keep(m));
    g_reader = &kv::record::Reader::install(m);
    g_dt = kv::intern("_dt");
    g_data = kv::intern("_data");
    g_instrument = kv::intern("_instrument");
    g_key_last = kv::intern("last");
    g_key_datetime = kv::intern("datetime");

    m.attr("six") = nb::module_::import_("six");
    m.attr("datetime") = nb::module_::import_("datetime");
    nb::object np = nb::module_::import_("numpy");
    m.attr("np") = np;
    g_true = kv::keep(np.attr("True_"));
    g_false = kv::keep(np.attr("False_"));
    m.attr("convert_int_to_datetime") =
        kv::import_attr("korvat.utils.datetime_func", "convert_int_to_datetime");
    m.attr("convert_ms_int_to_datetime") =
        kv::import_attr("korvat.utils.datetime_func", "convert_ms_int_to_datetime");
    m.attr("Tick") = kv::import_attr("korvat.model.tick", "Tick");

    nb::object type_type = nb::borrow((PyObject *)&PyType_Type);
    nb::tuple bases = nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type));
    m.attr("SnapshotObject") = kv::make_class(type_type, "SnapshotObject", bases, MOD, [&](nb::object &ns) {
        // Record layouts. `volume` is 64-bit: a day's share volume can pass
        // 2**31 - 1, which a 32-bit field would wrap silently.
        auto pair = [&](const char *name, const char *type) {
            return nb::make_tuple(nb::str(name), np.attr(type));
        };
        nb::list stock_fields;
        stock_fields.append(pair("datetime", "uint64"));
        stock_fields.append(pair("open", "float64"));
        stock_fields.append(pair("high", "float64"));
        stock_fields.append(pair("low", "float64"));
        stock_fields.append(pair("last", "float64"));
        stock_fields.append(pair("volume", "int64"));
        stock_fields.append(pair("total_turnover", "int64"));
        stock_fields.append(pair("prev_close", "float64"));
        nb::list future_fields = nb::borrow<nb::list>(check(PySequence_List(stock_fields.ptr())));
        future_fields.append(pair("open_interest", "int32"));
        future_fields.append(pair("prev_settlement", "float64"));
        auto names_of = [](nb::handle fields) {
            nb::list names;
            for (nb::handle p : fields) names.append(p[0]);
            return names;
        };
        nb::list stock_names = names_of(stock_fields);
        nb::list future_names = names_of(future_fields);
        ns["_STOCK_FIELDS"] = stock_fields;
        ns["_FUTURE_FIELDS"] = future_fields;
        ns["_STOCK_FIELD_NAMES"] = stock_names;
        ns["_FUTURE_FIELD_NAMES"] = future_names;
        ns["_STOCK_FIELD_DTYPE"] = np.attr("dtype")(stock_fields);
        ns["_FUTURE_FIELD_DTYPE"] = np.attr("dtype")(future_fields);
        nb::dict nan_dict;
        for (nb::handle name : future_names) nan_dict[name] = np.attr("nan");
        ns["_NANDict"] = nan_dict;

        ns["__init__"] = kv::method("__init__", &snap_init, nb::arg("instrument").none(),
                                    nb::arg("data").none(), nb::arg("dt").none() = nb::none());
        ns["fields_for_"] = kv::staticmethod(kv::function(
            "fields_for_",
            [](nb::handle instrument) {
                return layout_for(instrument, "_FUTURE_FIELD_NAMES", "_STOCK_FIELD_NAMES");
            },
            nb::arg("instrument").none()));
        ns["dtype_for_"] = kv::staticmethod(kv::function(
            "dtype_for_",
            [](nb::handle instrument) {
                return layout_for(instrument, "_FUTURE_FIELD_DTYPE", "_STOCK_FIELD_DTYPE");
            },
            nb::arg("instrument").none()));

        ns["open"] = record_property("open", "[float] 当日开盘价");
        ns["last"] = record_property("last", "[float] 当前最新价");
        ns["low"] = record_property("low", "[float] 截止到当前的最低价");
        ns["high"] = record_property("high", "[float] 截止到当前的最高价");
        ns["prev_close"] = record_property("prev_close", "[float] 昨日收盘价");
        ns["volume"] = record_property("volume", "[int] 截止到当前的成交量");
        ns["total_turnover"] = record_property("total_turnover", "[int] 截止到当前的成交额");
        ns["datetime"] = doc_property(kv::method("datetime", &snap_datetime),
                                      "[datetime.datetime] 当前快照数据的时间戳");
        ns["instrument"] = doc_property(kv::method("instrument", &snap_instrument), nullptr);
        ns["order_book_id"] = doc_property(kv::method("order_book_id", &snap_order_book_id),
                                           "[str] 合约代码");
        ns["prev_settlement"] = record_property("prev_settlement", "[float] 昨日结算价（期货专用）");
        ns["open_interest"] = record_property("open_interest", "[int] 截止到当前的持仓量（期货专用）");
        ns["isnan"] = doc_property(kv::method("isnan", &snap_isnan), nullptr);
        ns["__repr__"] = kv::method("__repr__", &snap_repr);
        ns["__getitem__"] = kv::method("__getitem__", &snap_getitem, nb::arg("key").none());
    });
}
