// korvat.model.bar: the bar view handed to strategies (BarObject), the NaN
// record of a bar without data (NANDict) and the bar dictionary of the
// universe (BarMap).
//
// A BarObject reads its wrapped record on every property access. For a
// numpy row the read happens here, on the row's buffer, through the shared
// record reader (whose binding to the last row read is checked on every
// read); the answer is the very numpy scalar that `row[name]` gives.
// Dictionary records are read with the dictionary's own item access.
//
// BarObject is a raw type: its record properties are read on every bar. Its
// queries to the host side (previous close and settlement, basis spread,
// suspension, short histories) and its text form are cold and use
// nanobind's object API.
//
// Host objects (Environment, ExecutionContext, convert_int_to_datetime,
// system_log, patch_user_exc, gettext as `_`) are module globals, read at the
// moment of use as Python code would, so a test or a mod that rebinds them is
// honoured.
//
// Its sources: this file (the module body and BarObject) and
// bar/bar_map.cpp (BarMap); bar/bar.hpp declares what they share.
#include "korvat/model/bar/bar.hpp"

#include "support/data/dates.hpp"
#include "support/data/date_values.hpp"

namespace korvat::model::bar {

using kv::record::Key;

HotObjects hot;

// Record field names.
const Key K_open("open"), K_close("close"), K_low("low"), K_high("high"),
    K_settlement("settlement"), K_limit_up("limit_up"), K_limit_down("limit_down"),
    K_volume("volume"), K_total_turnover("total_turnover"), K_discount_rate("discount_rate"),
    K_acc_net_value("acc_net_value"), K_unit_net_value("unit_net_value"),
    K_open_interest("open_interest"), K_basis_spread("basis_spread"),
    K_prev_settlement("prev_settlement"), K_datetime("datetime"), K_prev_close("prev_close");

// ------------------------------------------------------------- BarObject

// A raw type (support/binding/field_object.hpp): its attributes live in its
// instance dictionary, its one C++ field is the binding of the row last read.
struct Bar : kv::RawObject {
    kv::record::Binding cache;   // the numpy row last read

    static constexpr auto fields() { return kv::fields(kv::held(&Bar::cache)); }
};

bool is_bar(PyObject *self) { return PyObject_TypeCheck(self, hot.bar_type); }

PyObject *not_a_bar(PyObject *self) {
    PyErr_Format(PyExc_TypeError, "expected a BarObject, got %s", Py_TYPE(self)->tp_name);
    return nullptr;
}

// Whether `self` is a BarObject whose class is still as the module made it
// (nothing replaced on it since): its properties are then its own, and it
// holds nothing under the names of the instance fields.
bool as_made(PyObject *self) { return hot.bar_as_made.unchanged(Py_TYPE(self)); }

// An instance attribute (new reference). A bar whose class holds nothing
// under the name and reads attributes the plain way (kv::is_plain_field)
// answers from its instance dictionary first; anything else, and a name
// missing there, through the full lookup (which honours a property or an
// attribute access of the class's own, and raises the interpreter's
// AttributeError). The dictionary is held for the look-up: comparing `name`
// with a key of the same hash may run that key's __eq__, which may replace
// the bar's dictionary.
PyObject *field(PyObject *self, PyObject *name) {
    if (!as_made(self) && (!is_bar(self) || !kv::is_plain_field(self, name)))
        return PyObject_GetAttr(self, name);
    if (PyObject *d = Py_XNewRef(reinterpret_cast<Bar *>(self)->dict)) {
        PyObject *v = Py_XNewRef(PyDict_GetItemWithError(d, name));
        Py_DECREF(d);
        if (v) return v;
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(self, name);
}

int set_field(PyObject *self, PyObject *name, PyObject *value) {
    return PyObject_GenericSetAttr(self, name, value);
}

// record[key] (new reference), with the record's own error when it lacks
// the field. `rec` is held by the caller.
PyObject *record_get(PyObject *self, PyObject *rec, const Key &key) {
    if (PyDict_CheckExact(rec)) {
        PyObject *v = PyDict_GetItemWithError(rec, key.py_name());
        if (v) return Py_NewRef(v);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.py_name());
        return nullptr;
    }
    PyObject *v = hot.reader->read(rec, reinterpret_cast<Bar *>(self)->cache, key);
    if (v || PyErr_Occurred()) return v;
    return PyObject_GetItem(rec, key.py_name());
}

// self._data[key] (new reference).
PyObject *data_get(PyObject *self, const Key &key) {
    if (!is_bar(self)) return not_a_bar(self);
    PyObject *rec = field(self, KV_NAME("_data"));
    if (!rec) return nullptr;
    PyObject *v = record_get(self, rec, key);
    Py_DECREF(rec);
    return v;
}

// A property the class was made with, read by the other properties: its
// name and the property object itself (both kept at registration).
using Getter = PyObject *(*)(PyObject *, PyObject *);
struct OwnProperty {
    const char *text;
    PyObject *name = nullptr;
    PyObject *own = nullptr;
};
OwnProperty own_close{"close"}, own_isnan{"isnan"}, own_limit_up{"limit_up"},
    own_limit_down{"limit_down"};

// The property `p` of self (new reference): computed here by `Direct`, the
// C function behind it, while it is still the class's own (kv::is_own_attr),
// through the attribute once a subclass or the class itself replaced it.
template <Getter Direct> PyObject *prop(PyObject *self, const OwnProperty &p) {
    if (as_made(self) || kv::is_own_attr(self, p.name, p.own)) return Direct(nullptr, self);
    return PyObject_GetAttr(self, p.name);
}

// True when a KeyError or ValueError is pending (and then clears it): the
// record lacks the field.
bool clear_missing_field() {
    if (PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

// ---- record properties

template <const Key *K> PyObject *get_record(PyObject *, PyObject *self) {
    return data_get(self, *K);
}

PyObject *get_last(PyObject *, PyObject *self) {
    return prop<&get_record<&K_close>>(self, own_close);
}

PyObject *get_limit(PyObject *self, const Key &key) {
    PyObject *v = data_get(self, key);
    if (!v) {
        if (clear_missing_field()) return Py_NewRef(hot.nan);
        return nullptr;
    }
    int nonzero;
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        nonzero = d != 0.0;   // NaN is unequal to 0
    } else {
        PyObject *cmp = PyObject_RichCompare(v, hot.zero, Py_NE);
        nonzero = cmp ? PyObject_IsTrue(cmp) : -1;
        Py_XDECREF(cmp);
        if (nonzero < 0) {
            Py_DECREF(v);
            if (clear_missing_field()) return Py_NewRef(hot.nan);
            return nullptr;
        }
    }
    if (nonzero) return v;
    Py_DECREF(v);
    return Py_NewRef(hot.nan);
}
PyObject *get_limit_up(PyObject *, PyObject *self) { return get_limit(self, K_limit_up); }
PyObject *get_limit_down(PyObject *, PyObject *self) { return get_limit(self, K_limit_down); }

// numpy.isnan(value), answered here for floats.
PyObject *np_isnan(PyObject *v) {
    if (PyFloat_Check(v)) return Py_NewRef(std::isnan(PyFloat_AS_DOUBLE(v)) ? hot.np_true : hot.np_false);
    return PyObject_CallOneArg(hot.np_isnan, v);
}

PyObject *get_isnan(PyObject *, PyObject *self) {
    PyObject *close = data_get(self, K_close);
    if (!close) return nullptr;
    PyObject *r = np_isnan(close);
    Py_DECREF(close);
    return r;
}

PyObject *get_is_trading(PyObject *, PyObject *self) {
    PyObject *v = data_get(self, K_volume);
    if (!v) return nullptr;
    PyObject *r;
    if (Py_IS_TYPE(v, hot.float64_type))
        r = Py_NewRef(PyFloat_AS_DOUBLE(v) > 0 ? hot.np_true : hot.np_false);
    else
        r = PyObject_RichCompare(v, hot.zero, Py_GT);
    Py_DECREF(v);
    return r;
}

PyObject *get_datetime(PyObject *, PyObject *self) {
    if (!is_bar(self)) return not_a_bar(self);
    PyObject *dt = field(self, KV_NAME("_dt"));
    if (!dt) return nullptr;
    if (dt != Py_None) return dt;
    Py_DECREF(dt);
    PyObject *raw = data_get(self, K_datetime);
    if (!raw) return nullptr;
    PyObject *conv = kv::find_global(KV_NAME("convert_int_to_datetime"));
    PyObject *r = conv ? PyObject_CallOneArg(conv, raw) : nullptr;
    Py_XDECREF(conv);
    Py_DECREF(raw);
    return r;
}

PyObject *get_instrument(PyObject *, PyObject *self) {
    if (!is_bar(self)) return not_a_bar(self);
    return field(self, KV_NAME("_instrument"));
}

PyObject *instrument_attr(PyObject *self, PyObject *name) {
    PyObject *inst = get_instrument(nullptr, self);
    if (!inst) return nullptr;
    PyObject *r = PyObject_GetAttr(inst, name);
    Py_DECREF(inst);
    return r;
}
PyObject *get_order_book_id(PyObject *, PyObject *self) {
    return instrument_attr(self, KV_NAME("order_book_id"));
}
PyObject *get_symbol(PyObject *, PyObject *self) { return instrument_attr(self, KV_NAME("symbol")); }

// ---- limit status

// bool(v) for a new reference (released here); -1 on error or a null v.
int truth_of(PyObject *v) {
    if (!v) return -1;
    int t = PyObject_IsTrue(v);
    Py_DECREF(v);
    return t;
}

// `self.close <op> self.<limit>` (-1 on error), the close read first.
template <Getter Limit> int close_against(PyObject *self, const OwnProperty &limit, int op) {
    PyObject *close = prop<&get_record<&K_close>>(self, own_close);
    if (!close) return -1;
    PyObject *lim = prop<Limit>(self, limit);
    if (!lim) {
        Py_DECREF(close);
        return -1;
    }
    int r = PyObject_RichCompareBool(close, lim, op);
    Py_DECREF(close);
    Py_DECREF(lim);
    return r;
}

PyObject *get_bar_status(PyObject *, PyObject *self) {
    int t = truth_of(prop<&get_isnan>(self, own_isnan));
    if (t < 0) return nullptr;
    if (!t) {
        PyObject *up = prop<&get_limit_up>(self, own_limit_up);
        t = truth_of(up ? np_isnan(up) : nullptr);
        Py_XDECREF(up);
        if (t < 0) return nullptr;
    }
    if (t) return Py_NewRef(hot.status_error);

    t = close_against<&get_limit_up>(self, own_limit_up, Py_GE);
    if (t < 0) return nullptr;
    if (t) return Py_NewRef(hot.status_up);
    t = close_against<&get_limit_down>(self, own_limit_down, Py_LE);
    if (t < 0) return nullptr;
    return Py_NewRef(t ? hot.status_down : hot.status_normal);
}

// ---- values the record may lack, asked of the host side (cold paths)

// The record's `key` into `out`; false (the error cleared) when the record
// lacks the field; any other error is raised.
bool record_field(nb::handle self, const Key &key, nb::object &out) {
    PyObject *v = data_get(self.ptr(), key);
    if (v) {
        out = nb::steal(v);
        return true;
    }
    if (clear_missing_field()) return false;
    throw nb::python_error();
}

nb::object instance_field(nb::handle self, PyObject *name) {
    return kv::check(field(self.ptr(), name));
}

void store_field(nb::handle self, PyObject *name, nb::handle value) {
    kv::check_status(set_field(self.ptr(), name, value.ptr()));
}

// The record's `key`, else the stored field, else
// data_proxy.<query>(order_book_id, trading_dt), stored.
nb::object record_or_query(nb::handle self, const Key &key, PyObject *stored_name,
                           const char *query) {
    nb::object v;
    if (record_field(self, key, v)) return v;
    nb::object stored = instance_field(self, stored_name);
    if (!stored.is_none()) return stored;
    nb::object trading_dt = kv::current_env().attr("trading_dt");
    nb::object proxy = kv::current_env().attr("data_proxy");
    nb::object id = instance_field(self, KV_NAME("_instrument")).attr("order_book_id");
    nb::object answer = proxy.attr(query)(id, trading_dt);
    store_field(self, stored_name, answer);
    return instance_field(self, stored_name);
}

nb::object prev_close(nb::handle self) {
    return record_or_query(self, K_prev_close, KV_NAME("_prev_close"), "get_prev_close");
}
nb::object prev_settlement(nb::handle self) {
    return record_or_query(self, K_prev_settlement, KV_NAME("_prev_settlement"),
                           "get_prev_settlement");
}

// The record's basis spread; else, for a future in paper trading, the one
// computed once against the index's minute bar (NaN for a future that is no
// index future); otherwise the record's own error.
nb::object basis_spread(nb::handle self) {
    if (PyObject *raw = data_get(self.ptr(), K_basis_spread)) return nb::steal(raw);
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw nb::python_error();
    nb::python_error missing;   // raised again outside the case

    nb::object inst = instance_field(self, KV_NAME("_instrument"));
    if (!kv::equal(inst.attr("type"), nb::str("Future"))) throw missing;
    nb::object env = kv::current_env();
    nb::object paper = kv::global(KV_NAME("RUN_TYPE")).attr("PAPER_TRADING");
    if (!kv::equal(env.attr("config").attr("base").attr("run_type"), paper)) throw missing;

    nb::object stored = instance_field(self, KV_NAME("_basis_spread"));
    if (!stored.is_none()) return stored;

    nb::object underlying = inst.attr("underlying_symbol");
    bool is_index = false;
    for (const char *s : {"IH", "IC", "IF"})
        if (kv::equal(underlying, nb::str(s))) {
            is_index = true;
            break;
        }
    nb::object spread;
    if (is_index) {
        nb::object index_id = self.attr("INDEX_MAP")[underlying];
        nb::object proxy = kv::current_env().attr("data_proxy");
        nb::object index_bar = proxy.attr("get_bar")(index_id, nb::none(), "1m");
        nb::object own = kv::check(prop<&get_record<&K_close>>(self.ptr(), own_close));
        nb::object theirs = index_bar.attr("close");
        spread = own - theirs;
    } else {
        spread = nb::borrow(hot.nan);
    }
    store_field(self, KV_NAME("_basis_spread"), spread);
    return instance_field(self, KV_NAME("_basis_spread"));
}

// The day YYYYMMDD of a record time YYYYMMDDHHMMSS: int(raw // 1000000),
// worked out here (support/data/dates.hpp) for a Python or numpy unsigned
// integer.
nb::object day_of(nb::handle raw) {
    PyObject *r = raw.ptr();
    if (PyLong_CheckExact(r) || Py_IS_TYPE(r, hot.uint64_type)) {
        nb::object index = kv::check(PyNumber_Index(r));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow && v >= 0) return kv::check(PyLong_FromLongLong(kv::dates::day_of_time(v)));
    }
    return kv::check(PyNumber_Long(raw.floor_div(nb::int_(kv::dates::CLOCK)).ptr()));
}

// bool(self.isnan). While isnan is the class's own, a bar whose row is
// bound already (the strategy read a field of it, isnan most likely)
// answers from the close's bytes, without making its scalar again; anything
// else as isnan answers.
bool close_is_nan(PyObject *self) {
    if (as_made(self) || kv::is_own_attr(self, own_isnan.name, own_isnan.own)) {
        nb::object rec = kv::check(field(self, KV_NAME("_data")));
        double close = 0;
        int read = PyDict_CheckExact(rec.ptr())
                       ? 0
                       : hot.reader->read_float(rec.ptr(), reinterpret_cast<Bar *>(self)->cache, K_close,
                                                close);
        if (read < 0) throw nb::python_error();
        if (read > 0) return std::isnan(close);
    }
    return kv::truth(kv::check(prop<&get_isnan>(self, own_isnan)));
}

// day_of(the record's datetime). A bar whose row is bound reads a
// non-negative integer time from its bytes, without making its scalar;
// anything else as day_of answers. (The record is the bar's `_data` either
// way: field() honours a class that answers it its own way.)
nb::object record_day(PyObject *self) {
    if (is_bar(self)) {
        nb::object rec = kv::check(field(self, KV_NAME("_data")));
        std::int64_t time = 0;
        int read = PyDict_CheckExact(rec.ptr())
                       ? 0
                       : hot.reader->read_int(rec.ptr(), reinterpret_cast<Bar *>(self)->cache,
                                              K_datetime, time);
        if (read < 0) throw nb::python_error();
        if (read > 0 && time >= 0) return kv::check(PyLong_FromLongLong(kv::dates::day_of_time(time)));
    }
    return day_of(kv::check(data_get(self, K_datetime)));
}

// Every bar asks this once: the environment, the data proxy and the
// instrument are read as Python code reads them, without the
// look-ups of nanobind's object API.
nb::object suspended(nb::handle self) {
    if (close_is_nan(self.ptr())) return nb::borrow(Py_True);
    nb::object proxy = kv::getattr(kv::current_env(), KV_NAME("data_proxy"));
    nb::object id = kv::getattr(instance_field(self, KV_NAME("_instrument")),
                                KV_NAME("order_book_id"));
    nb::object date = record_day(self.ptr());
    PyObject *args[] = {proxy.ptr(), id.ptr(), date.ptr()};
    return kv::check(PyObject_VectorcallMethod(KV_NAME("is_suspended"), args,
                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A cold property getter: F over nanobind objects, as a METH_O function.
template <nb::object (*F)(nb::handle)> PyObject *cold(PyObject *, PyObject *self) {
    if (!is_bar(self)) return not_a_bar(self);
    return kv::guard([&] { return F(self); });
}

// ---- short histories

// The history behind mavg and vwap: data_proxy.fast_history(id, intervals,
// frequency, fields, end) with the end chosen by the run frequency and phase.
nb::object history(nb::handle self, nb::handle intervals, nb::object freq, nb::handle fields) {
    if (freq.equal(nb::str("day"))) freq = nb::str("1d");
    if (freq.equal(nb::str("minute"))) freq = nb::str("1m");

    nb::object env = kv::current_env();
    nb::object end = env.attr("calendar_dt");
    bool previous =
        env.attr("config").attr("base").attr("frequency").equal(nb::str("1m")) &&
        freq.equal(nb::str("1d"));
    if (!previous) {
        nb::object before = kv::global(KV_NAME("EXECUTION_PHASE")).attr("BEFORE_TRADING");
        previous = kv::global(KV_NAME("ExecutionContext")).attr("phase")().equal(before);
    }
    nb::object proxy = env.attr("data_proxy");
    if (previous) {
        nb::object date = env.attr("calendar_dt").attr("date")();
        end = kv::dates::history_end_before(proxy, date);
    }
    nb::object id = instance_field(self, KV_NAME("_instrument")).attr("order_book_id");
    return proxy.attr("fast_history")(id, intervals, freq, fields, end);
}

const char *const HISTORY_PARAMS[] = {"intervals", "frequency"};

template <bool Vwap>
PyObject *bar_history(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *in[2];
    if (!kv::bind_args(Vwap ? "BarObject.vwap" : "BarObject.mavg", args, nargs, kwnames,
                       HISTORY_PARAMS, 2, 1, in, true))
        return nullptr;
    if (!is_bar(self)) return not_a_bar(self);
    return kv::guard([&]() -> nb::object {
        nb::object freq = in[1] ? nb::borrow(in[1]) : nb::str("1d");
        if (!Vwap) return history(self, in[0], freq, nb::str("close")).attr("mean")();
        nb::list fields;
        fields.append(nb::str("close"));
        fields.append(nb::str("volume"));
        nb::object bars = history(self, in[0], freq, fields);
        nb::object volume = bars[nb::str("volume")];
        nb::object total = volume.attr("sum")();
        if (total.equal(nb::int_(0))) return nb::int_(0);
        nb::object dot = kv::global(KV_NAME("np")).attr("dot")(bars[nb::str("close")], volume);
        return kv::check(PyNumber_TrueDivide(dot.ptr(), total.ptr()));
    });
}

// ---- text form and item access

nb::object bar_repr_(nb::handle self) {
    nb::list pairs;
    nb::object inst = instance_field(self, KV_NAME("_instrument"));
    pairs.append(nb::make_tuple("symbol", nb::repr(inst.attr("symbol"))));
    pairs.append(nb::make_tuple("order_book_id", nb::repr(inst.attr("order_book_id"))));
    pairs.append(nb::make_tuple("datetime", nb::repr(self.attr("datetime"))));
    nb::object empty = nb::str("");
    auto join = [&](nb::list ps) {
        nb::list parts;
        for (nb::handle p : ps) {
            nb::object value = kv::check(PyObject_Format(nb::object(p[1]).ptr(), empty.ptr()));
            parts.append(nb::str("{0}: {1}").format(p[0], value));
        }
        return nb::str(", ").attr("join")(parts);
    };
    if (kv::truth(self.attr("isnan"))) {
        pairs.append(nb::make_tuple("error", nb::str("'DATA UNAVAILABLE'")));
        nb::object text = join(pairs) + nb::str(" NaN BAR");
        return nb::str("Bar({0})").format(text);
    }
    nb::object rec = instance_field(self, KV_NAME("_data"));
    nb::str dt_key("datetime");
    if (PyDict_Check(rec.ptr())) {
        for (nb::handle item : kv::global(KV_NAME("six")).attr("iteritems")(rec)) {
            nb::object key = item[0];
            if (key.equal(dt_key)) continue;
            pairs.append(nb::make_tuple(key, item[1]));
        }
    } else {
        for (nb::handle name : rec.attr("dtype").attr("names")) {
            if (name.equal(dt_key)) continue;
            pairs.append(nb::make_tuple(name, rec[name]));
        }
    }
    return nb::str("Bar({0})").format(join(pairs));
}

PyObject *bar_repr(PyObject *self) { return kv::guard([&] { return bar_repr_(self); }); }

PyObject *bar_getitem(PyObject *self, PyObject *key) {
    PyObject *d = PyObject_GenericGetDict(self, nullptr);
    if (!d) return nullptr;
    PyObject *r = PyObject_GetItem(d, key);
    Py_DECREF(d);
    return r;
}

PyObject *bar_getstate(PyObject *self, PyObject *) {
    return PyObject_GenericGetDict(self, nullptr);
}

// ---- construction and lifetime

const char *const INIT_PARAMS[] = {"instrument", "data", "dt"};

int bar_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *in[3];
    if (!kv::bind_args("BarObject.__init__", args, kwargs, INIT_PARAMS, 3, 2, in, true)) return -1;
    // Own references: releasing the old binding may run Python code.
    nb::object instrument = nb::borrow(in[0]), data = nb::borrow(in[1]);
    nb::object dt = nb::borrow(in[2] ? in[2] : Py_None);
    reinterpret_cast<Bar *>(self)->cache.clear();
    PyObject *rec;
    if (data.is_none()) {
        rec = kv::find_global(KV_NAME("NANDict"));
        if (!rec) return -1;
    } else {
        rec = Py_NewRef(data.ptr());
    }
    int rc = 0;
    rc = rc < 0 ? rc : set_field(self, KV_NAME("_dt"), dt.ptr());
    rc = rc < 0 ? rc : set_field(self, KV_NAME("_data"), rec);
    rc = rc < 0 ? rc : set_field(self, KV_NAME("_prev_close"), Py_None);
    rc = rc < 0 ? rc : set_field(self, KV_NAME("_prev_settlement"), Py_None);
    rc = rc < 0 ? rc : set_field(self, KV_NAME("_basis_spread"), Py_None);
    rc = rc < 0 ? rc : set_field(self, KV_NAME("_instrument"), instrument.ptr());
    Py_DECREF(rec);
    return rc;
}

// Calling the class. A bar is built for every instrument of every bar time,
// so BarObject itself is made here without the argument tuple and the
// attribute look-ups of the generic path: the new instance's dictionary is
// filled at once, as __init__ fills it. A subclass, the class once its
// __new__ or __init__ was replaced, and a call that does not fit go through
// the generic path (its __new__ and __init__).
PyObject *bar_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *in[3] = {nullptr, nullptr, nullptr};
    if (type != (PyObject *)hot.bar_type ||
        (!hot.bar_as_made.unchanged(hot.bar_type) &&
         (hot.bar_type->tp_new != hot.bar_new || hot.bar_type->tp_init != bar_init)) ||
        nargs > 3 || nargs < 2 || (kwnames && PyTuple_GET_SIZE(kwnames)))
        return kv::call_with_tuple(PyType_Type.tp_call, type, args, nargsf, kwnames);
    for (Py_ssize_t i = 0; i < nargs; ++i) in[i] = args[i];
    PyObject *rec = in[1] == Py_None ? kv::find_global(KV_NAME("NANDict")) : Py_NewRef(in[1]);
    if (!rec) return nullptr;
    nb::object data = nb::steal(rec);
    nb::object self = nb::steal(hot.bar_type->tp_alloc(hot.bar_type, 0));
    if (!self.is_valid()) return nullptr;
    PyObject *d = _PyDict_NewPresized(6);
    if (!d) return nullptr;
    reinterpret_cast<Bar *>(self.ptr())->dict = d;
    PyObject *const fields[][2] = {{KV_NAME("_dt"), in[2] ? in[2] : Py_None},
                                   {KV_NAME("_data"), data.ptr()},
                                   {KV_NAME("_prev_close"), Py_None},
                                   {KV_NAME("_prev_settlement"), Py_None},
                                   {KV_NAME("_basis_spread"), Py_None},
                                   {KV_NAME("_instrument"), in[0]}};
    for (auto &f : fields)
        if (PyDict_SetItem(d, f[0], f[1]) < 0) return nullptr;
    return self.release().ptr();
}


// The class body in order: properties (C functions of one argument wrapped
// in builtins.property) up to INDEX_MAP, INDEX_MAP, the other properties,
// then the methods.
PyMethodDef bar_props_head[] = {
    kv::getter_def("open", get_record<&K_open>, "[float] opening price of the bar"),
    kv::getter_def("close", get_record<&K_close>, "[float] closing price of the bar"),
    kv::getter_def("low", get_record<&K_low>, "[float] lowest price of the bar"),
    kv::getter_def("high", get_record<&K_high>, "[float] highest price of the bar"),
    kv::getter_def("limit_up", get_limit_up, "[float] upper price limit of the day, NaN when there is none"),
    kv::getter_def("limit_down", get_limit_down, "[float] lower price limit of the day, NaN when there is none"),
    kv::getter_def("prev_close", cold<prev_close>, "[float] closing price of the previous trading day"),
    kv::getter_def("_bar_status", get_bar_status,
              "[BAR_STATUS] limit status of the bar; costly: computed anew at every read, read it once"),
    kv::getter_def("last", get_last, "[float] latest price, the close of the bar"),
    kv::getter_def("volume", get_record<&K_volume>, "[float] volume traded up to the bar's time"),
    kv::getter_def("total_turnover", get_record<&K_total_turnover>, "[float] turnover up to the bar's time"),
    kv::getter_def("discount_rate", get_record<&K_discount_rate>, "[float] discount rate (funds)"),
    kv::getter_def("acc_net_value", get_record<&K_acc_net_value>, "[float] accumulated net value (funds)"),
    kv::getter_def("unit_net_value", get_record<&K_unit_net_value>, "[float] unit net value (funds)"),
};

PyMethodDef bar_props_tail[] = {
    kv::getter_def("basis_spread", cold<basis_spread>, "[float] basis spread of an index future"),
    kv::getter_def("settlement", get_record<&K_settlement>, "[float] settlement price (futures)"),
    kv::getter_def("prev_settlement", cold<prev_settlement>,
              "[float] settlement price of the previous trading day (futures)"),
    kv::getter_def("open_interest", get_record<&K_open_interest>, "[float] open interest up to the bar's time (futures)"),
    kv::getter_def("datetime", get_datetime, "[datetime.datetime] time of the bar"),
    kv::getter_def("instrument", get_instrument, "[Instrument] the instrument of the bar"),
    kv::getter_def("order_book_id", get_order_book_id, "[str] order_book_id of the instrument"),
    kv::getter_def("symbol", get_symbol, "[str] symbol of the instrument"),
    kv::getter_def("is_trading", get_is_trading, "[bool] whether anything traded (volume above 0)"),
    kv::getter_def("isnan", get_isnan, "[bool] whether the bar has no data (its close is NaN)"),
    kv::getter_def("suspended", cold<suspended>, "[bool] whether the instrument is suspended on the bar's day"),
};

PyMethodDef bar_methods[] = {
    {"mavg", (PyCFunction)(void (*)(void))bar_history<false>, METH_FASTCALL | METH_KEYWORDS,
     "mavg(intervals, frequency='1d')\n--\n\nMean close of the last `intervals` bars."},
    {"vwap", (PyCFunction)(void (*)(void))bar_history<true>, METH_FASTCALL | METH_KEYWORDS,
     "vwap(intervals, frequency='1d')\n--\n\nVolume-weighted mean close of the last `intervals` bars "
     "(0 when nothing traded)."},
    {"__getstate__", (PyCFunction)bar_getstate, METH_NOARGS, "The instance attributes, for pickle."},
};

void register_bar_object(nb::module_ &m) {
    nb::object type = nb::borrow((PyObject *)kv::RawType<Bar>::make(
        m, "korvat.model.bar.BarObject",
        "A bar of one instrument: a read-only view of one bar record.",
        {{Py_tp_init, (void *)bar_init},
         {Py_tp_repr, (void *)bar_repr},
         {Py_mp_subscript, (void *)bar_getitem}},
        bar_vectorcall));
    nb::dict index_map;
    index_map["IF"] = "000300.XSHG";
    index_map["IH"] = "000016.XSHG";
    index_map["IC"] = "000905.XSHG";
    kv::declare(type, {
        kv::raw_properties(bar_props_head),
        kv::value("INDEX_MAP", index_map),
        kv::raw_properties(bar_props_tail),
        kv::c_methods(bar_methods),
    });
    hot.bar_type = (PyTypeObject *)kv::keep(type);
    hot.bar_new = hot.bar_type->tp_new;
    for (OwnProperty *p : {&own_close, &own_isnan, &own_limit_up, &own_limit_down}) {
        p->name = kv::intern(p->text);
        p->own = kv::keep(kv::class_attr(hot.bar_type, p->name));
    }
    hot.bar_as_made.remember(hot.bar_type);
    m.attr("BarObject") = type;
}

// ------------------------------------------------------------ module level

// The module's imports, in the order a reader of the module expects them.
void bind_host_names(nb::module_ &m) {
    kv::bind_module(m, "six");
    kv::bind_module(m, "numpy", "np");
    kv::bind_from(m, "korvat.execution_context", {"ExecutionContext"});
    kv::bind_from(m, "korvat.environment", {"Environment"});
    kv::bind_from(m, "korvat.const", {"RUN_TYPE"});
    kv::bind_from(m, "korvat.utils.datetime_func", {"convert_int_to_datetime"});
    kv::bind_from(m, "korvat.utils.i18n", {{"_", "gettext"}});
    kv::bind_from(m, "korvat.utils.logger", {"system_log"});
    kv::bind_from(m, "korvat.utils.exception", {"patch_user_exc"});
    kv::bind_from(m, "korvat.const", {"EXECUTION_PHASE", "BAR_STATUS"});
}

const char *const BAR_FIELDS[] = {"open", "close", "low", "high", "settlement", "limit_up",
                                  "limit_down", "volume", "total_turnover", "discount_rate",
                                  "acc_net_value", "unit_net_value", "open_interest",
                                  "basis_spread", "prev_settlement", "datetime"};

// NAMES, NANDict, and what the hot paths keep of numpy and BAR_STATUS.
void register_tables(nb::module_ &m) {
    nb::object np = m.attr("np");
    nb::object status = m.attr("BAR_STATUS");
    hot.reader = &kv::record::Reader::instance();
    hot.float64_type = (PyTypeObject *)kv::keep(np.attr("float64"));
    hot.uint64_type = (PyTypeObject *)kv::keep(np.attr("uint64"));
    hot.nan = kv::keep(np.attr("nan"));
    hot.np_true = kv::keep(np.attr("True_"));
    hot.np_false = kv::keep(np.attr("False_"));
    hot.np_isnan = kv::keep(np.attr("isnan"));
    hot.zero = kv::keep(nb::int_(0));
    hot.status_error = kv::keep(status.attr("ERROR"));
    hot.status_up = kv::keep(status.attr("LIMIT_UP"));
    hot.status_down = kv::keep(status.attr("LIMIT_DOWN"));
    hot.status_normal = kv::keep(status.attr("NORMAL"));

    nb::list names;
    nb::dict nan_dict;
    for (const char *s : BAR_FIELDS) {
        names.append(nb::str(s));
        nan_dict[s] = np.attr("nan");
    }
    kv::declare(m, {kv::value("NAMES", names), kv::value("NANDict", nan_dict)});
}

} // namespace korvat::model::bar

using namespace korvat::model::bar;


KV_MODULE(bar, m) {
    bind_host_names(m);
    register_tables(m);
    register_bar_object(m);
    register_bar_map(m);
}
