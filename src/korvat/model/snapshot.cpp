// korvat.model.snapshot: the read-only view of an instrument's snapshot of
// the trading day so far, around a dictionary, a numpy record of one of the
// two snapshot layouts, or a Tick.
//
// The view keeps `_dt`, `_data` and `_instrument` in its instance dictionary
// and reads the record again on every property access. Nothing here is read
// on every bar: the class is a plain Python class of nanobind functions; a
// numpy row is read through the shared record reader.
#include "support/binding/kv.hpp"
#include "support/data/record.hpp"

#include <datetime.h>

#include <cmath>

namespace {

const char *MOD = "korvat.model.snapshot";

using kv::check;
using kv::record::Key;

// Record fields the properties read.
const Key K_open("open"), K_last("last"), K_low("low"), K_high("high"),
    K_prev_close("prev_close"), K_volume("volume"), K_total_turnover("total_turnover"),
    K_prev_settlement("prev_settlement"), K_open_interest("open_interest"),
    K_datetime("datetime");

// numpy's truth values, kept for the process.
PyObject *g_true = nullptr, *g_false = nullptr;

// record[key] as the record's own item access answers it; a numpy row is
// read from its buffer by the record reader, which gives the very numpy
// scalar the row's own access gives.
nb::object read(nb::handle record, const Key &key) {
    kv::record::Reader &reader = kv::record::Reader::instance();
    if (reader.is_void(record.ptr())) return reader.get(record, key);
    return record[nb::handle(key.py_name())];
}

nb::object data_field(nb::handle self, const Key &key) {
    return read(kv::getattr(self, KV_NAME("_data")), key);
}

// numpy.isnan(value): numpy's own truth values; floats (numpy.float64
// included) are answered here, anything else by numpy itself.
nb::object isnan_of(nb::handle value) {
    if (PyFloat_Check(value.ptr()))
        return nb::borrow(std::isnan(PyFloat_AS_DOUBLE(value.ptr())) ? g_true : g_false);
    return kv::global(KV_NAME("np")).attr("isnan")(value);
}

// ------------------------------------------------------------ properties

nb::object snap_isnan(nb::handle self) { return isnan_of(data_field(self, K_last)); }

nb::object snap_datetime(nb::handle self) {
    nb::object dt = kv::getattr(self, KV_NAME("_dt"));
    if (!dt.is_none()) return dt;
    if (kv::truth(snap_isnan(self))) return kv::global(KV_NAME("datetime")).attr("datetime").attr("min");
    nb::object value = data_field(self, K_datetime);
    // A record whose time is already a date-time (a Tick's) gives it as is.
    if (PyDateTime_Check(value.ptr())) return value;
    nb::object threshold = nb::int_(10000000000000000LL);
    if (kv::check_status(PyObject_RichCompareBool(value.ptr(), threshold.ptr(), Py_GT)))
        return kv::global(KV_NAME("convert_ms_int_to_datetime"))(value);
    return kv::global(KV_NAME("convert_int_to_datetime"))(value);
}

nb::object snap_instrument(nb::handle self) { return kv::getattr(self, KV_NAME("_instrument")); }

nb::object snap_order_book_id(nb::handle self) {
    return snap_instrument(self).attr("order_book_id");
}

// ------------------------------------------------------------ methods

void snap_init(nb::handle self, nb::handle instrument, nb::handle data, nb::handle dt) {
    kv::setattr(self, KV_NAME("_dt"), dt);
    nb::object record = data.is_none() ? self.attr("_NANDict") : nb::borrow(data);
    kv::setattr(self, KV_NAME("_data"), record);
    kv::setattr(self, KV_NAME("_instrument"), instrument);
}

bool is_tick(nb::handle record) {
    return kv::is_instance(record, kv::global(KV_NAME("Tick")));
}

bool is_datetime_key(nb::handle key) {
    return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "datetime") == 0;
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
    if (kv::truth(snap_isnan(self))) {
        add(nb::str("error"), nb::repr(nb::str("DATA UNAVAILABLE")));
        nb::object body = sep.attr("join")(pieces) + nb::str(" NaN SNAPSHOT");
        return nb::str("Snapshot({0})").attr("format")(body);
    }
    nb::object record = kv::getattr(self, KV_NAME("_data"));
    if (PyDict_Check(record.ptr())) {
        // A tuple: the walk runs user code (repr), which must find nothing
        // to change under it.
        nb::tuple items = nb::steal<nb::tuple>(kv::check(PySequence_Tuple(
            kv::global(KV_NAME("six")).attr("iteritems")(record).ptr())).release());
        for (nb::handle item : items) {
            nb::object key = item[0];
            if (is_datetime_key(key)) continue;
            add(key, item[1]);
        }
    } else if (is_tick(record)) {
        return nb::repr(record).attr("replace")("Tick", "Snapshot");
    } else {
        // The record's own field access: the very value a property gives.
        for (nb::handle name : record.attr("dtype").attr("names")) {
            if (is_datetime_key(name)) continue;
            add(name, record[name]);
        }
    }
    return nb::str("Snapshot({0})").attr("format")(sep.attr("join")(pieces));
}

nb::object snap_getitem(nb::handle self, nb::handle key) {
    return kv::getattr(self, KV_NAME("__dict__"))[key];
}

// The layout that fits an instrument: futures when its type is "Future".
nb::object layout_for(nb::handle instrument, const char *future_attr, const char *stock_attr) {
    nb::object cls = kv::global(KV_NAME("SnapshotObject"));
    bool future = kv::equal(instrument.attr("type"), nb::str("Future"));
    return cls.attr(future ? future_attr : stock_attr);
}

// A property with a one-line documentation text, or none.
kv::Entry documented(const char *name, nb::object getter, const char *doc) {
    nb::handle prop((PyObject *)&PyProperty_Type);
    nb::object p = prop(getter, nb::none(), nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
    if (!doc) nb::setattr(p, "__doc__", nb::none());   // not the getter's signature text
    return kv::value(name, p);
}

// A record-field property.
template <const Key *K> kv::Entry record_property(const char *doc) {
    return documented(K->name().c_str(),
                      kv::method(K->name().c_str(), [](nb::handle self) { return data_field(self, *K); }),
                      doc);
}

void bind_host_names(nb::module_ &m) {
    kv::bind_module(m, "six");
    kv::bind_module(m, "datetime");
    kv::bind_module(m, "numpy", "np");
    kv::bind_from(m, "korvat.utils.datetime_func",
                  {"convert_int_to_datetime", "convert_ms_int_to_datetime"});
    kv::bind_from(m, "korvat.model.tick", {"Tick"});
}

void register_snapshot(nb::module_ &m) {
    nb::object np = m.attr("np");
    g_true = kv::keep(np.attr("True_"));
    g_false = kv::keep(np.attr("False_"));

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
    nb::list future_names = names_of(future_fields);
    nb::dict nan_dict;
    for (nb::handle name : future_names) nan_dict[name] = np.attr("nan");

    m.attr("SnapshotObject") = kv::declare_class("SnapshotObject", MOD, nullptr, {
        kv::value("_STOCK_FIELDS", stock_fields),
        kv::value("_FUTURE_FIELDS", future_fields),
        kv::value("_STOCK_FIELD_NAMES", names_of(stock_fields)),
        kv::value("_FUTURE_FIELD_NAMES", future_names),
        kv::value("_STOCK_FIELD_DTYPE", np.attr("dtype")(stock_fields)),
        kv::value("_FUTURE_FIELD_DTYPE", np.attr("dtype")(future_fields)),
        kv::value("_NANDict", nan_dict),
        kv::def("__init__", &snap_init, nb::arg("instrument").none(), nb::arg("data").none(),
                nb::arg("dt").none() = nb::none()),
        kv::value("fields_for_", kv::staticmethod(kv::function(
            "fields_for_",
            [](nb::handle instrument) {
                return layout_for(instrument, "_FUTURE_FIELD_NAMES", "_STOCK_FIELD_NAMES");
            },
            nb::arg("instrument").none()))),
        kv::value("dtype_for_", kv::staticmethod(kv::function(
            "dtype_for_",
            [](nb::handle instrument) {
                return layout_for(instrument, "_FUTURE_FIELD_DTYPE", "_STOCK_FIELD_DTYPE");
            },
            nb::arg("instrument").none()))),
        record_property<&K_open>("[float] 当日开盘价"),
        record_property<&K_last>("[float] 当前最新价"),
        record_property<&K_low>("[float] 截止到当前的最低价"),
        record_property<&K_high>("[float] 截止到当前的最高价"),
        record_property<&K_prev_close>("[float] 昨日收盘价"),
        record_property<&K_volume>("[int] 截止到当前的成交量"),
        record_property<&K_total_turnover>("[int] 截止到当前的成交额"),
        documented("datetime", kv::method("datetime", &snap_datetime),
                   "[datetime.datetime] 当前快照数据的时间戳"),
        documented("instrument", kv::method("instrument", &snap_instrument), nullptr),
        documented("order_book_id", kv::method("order_book_id", &snap_order_book_id), "[str] 合约代码"),
        record_property<&K_prev_settlement>("[float] 昨日结算价（期货专用）"),
        record_property<&K_open_interest>("[int] 截止到当前的持仓量（期货专用）"),
        documented("isnan", kv::method("isnan", &snap_isnan), nullptr),
        kv::def("__repr__", &snap_repr),
        kv::def("__getitem__", &snap_getitem, nb::arg("key").none()),
    });
}

} // namespace

KV_MODULE(snapshot, m) {
    PyDateTimeAPI = static_cast<PyDateTime_CAPI *>(kv::import_capsule(PyDateTime_CAPSULE_NAME));
    bind_host_names(m);
    register_snapshot(m);
}
