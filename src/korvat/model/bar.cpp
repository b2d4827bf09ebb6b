// korvat.model.bar: the bar view handed to strategies (BarObject), the NaN
// record of a bar without data (NANDict) and the bar dictionary of the
// universe (BarMap).
//
// A BarObject reads its wrapped record on every property access. For a
// numpy row the read happens here, on the row's buffer, through the shared
// record reader; the answer is the very numpy scalar that `row[name]`
// gives. Dictionary records are read with the dictionary's own item access.
//
// Host objects (Environment, ExecutionContext, convert_int_to_datetime,
// system_log, patch_user_exc, gettext as `_`) are looked up among the
// module's globals at the moment of use, as Python code would, so a test or
// a mod that rebinds them is honoured.
#include "support/kv.hpp"
#include "support/record.hpp"

#include <structmember.h>

#include <cmath>
#include <string>

namespace {

const char *MOD = "korvat.model.bar";
using kv::record::Key;

// ------------------------------------------------------------ module globals

// Borrowed pointers, valid while the module lives: the module itself stays
// in sys.modules, numpy objects are owned by the numpy module (kept as the
// attribute `np`), the BAR_STATUS members by korvat.const (attribute
// BAR_STATUS), the BarObject type by the module attribute of that name.
struct Globals {
    PyObject *module = nullptr;
    PyObject *dict = nullptr;             // module __dict__
    kv::record::Reader *reader = nullptr;
    PyTypeObject *bar_type = nullptr;
    PyTypeObject *float64_type = nullptr;
    PyObject *nan = nullptr;              // numpy.nan
    PyObject *np_true = nullptr;
    PyObject *np_false = nullptr;
    PyObject *np_isnan = nullptr;
    PyObject *zero = nullptr;             // the int 0
    PyObject *status_error = nullptr, *status_up = nullptr, *status_down = nullptr,
             *status_normal = nullptr;
} g;

// Interned attribute and key names.
struct Names {
    PyObject *_dt, *_data, *_prev_close, *_prev_settlement, *_basis_spread, *_instrument;
    PyObject *order_book_id, *symbol, *type, *underlying_symbol, *INDEX_MAP;
    PyObject *get_instance, *trading_dt, *calendar_dt, *data_proxy, *config, *base, *frequency,
        *run_type, *date, *phase, *mean, *sum, *dtype, *names, *items, *close, *isnan_attr,
        *limit_up_attr, *limit_down_attr;
    PyObject *get_prev_close, *get_prev_settlement, *get_bar, *is_suspended,
        *get_previous_trading_date, *fast_history;
    PyObject *Environment, *ExecutionContext, *convert_int_to_datetime, *RUN_TYPE,
        *EXECUTION_PHASE, *NANDict, *np, *dot, *patch_user_exc, *system_log, *exception,
        *gettext, *PAPER_TRADING, *BEFORE_TRADING, *get_universe;
} n;

void intern_names() {
#define INTERN(x) n.x = kv::intern(#x)
    INTERN(_dt); INTERN(_data); INTERN(_prev_close); INTERN(_prev_settlement);
    INTERN(_basis_spread); INTERN(_instrument); INTERN(order_book_id); INTERN(symbol);
    INTERN(type); INTERN(underlying_symbol); INTERN(INDEX_MAP); INTERN(get_instance);
    INTERN(trading_dt); INTERN(calendar_dt); INTERN(data_proxy); INTERN(config);
    INTERN(base); INTERN(frequency); INTERN(run_type); INTERN(date); INTERN(phase);
    INTERN(mean); INTERN(sum); INTERN(dtype); INTERN(names); INTERN(items); INTERN(close);
    INTERN(get_prev_close); INTERN(get_prev_settlement); INTERN(get_bar);
    INTERN(is_suspended); INTERN(get_previous_trading_date); INTERN(fast_history);
    INTERN(Environment); INTERN(ExecutionContext); INTERN(convert_int_to_datetime);
    INTERN(RUN_TYPE); INTERN(EXECUTION_PHASE); INTERN(NANDict); INTERN(np); INTERN(dot);
    INTERN(patch_user_exc); INTERN(system_log); INTERN(exception); INTERN(PAPER_TRADING);
    INTERN(BEFORE_TRADING); INTERN(get_universe);
#undef INTERN
    n.isnan_attr = kv::intern("isnan");
    n.limit_up_attr = kv::intern("limit_up");
    n.limit_down_attr = kv::intern("limit_down");
    n.gettext = kv::intern("_");
}

// Record field names.
const Key K_open("open"), K_close("close"), K_low("low"), K_high("high"),
    K_settlement("settlement"), K_limit_up("limit_up"), K_limit_down("limit_down"),
    K_volume("volume"), K_total_turnover("total_turnover"), K_discount_rate("discount_rate"),
    K_acc_net_value("acc_net_value"), K_unit_net_value("unit_net_value"),
    K_open_interest("open_interest"), K_basis_spread("basis_spread"),
    K_prev_settlement("prev_settlement"), K_datetime("datetime"), K_prev_close("prev_close");

// A module global by name (new reference), as Python's global lookup finds it.
PyObject *global(PyObject *name) { return Py_XNewRef(kv::find_global(g.dict, name)); }

// Environment.get_instance() (new reference).
PyObject *environment() {
    PyObject *cls = global(n.Environment);
    if (!cls) return nullptr;
    PyObject *env = PyObject_CallMethodNoArgs(cls, n.get_instance);
    Py_DECREF(cls);
    return env;
}

// getattr chain helper: obj.a (new reference); steals nothing.
inline PyObject *getattr(PyObject *obj, PyObject *name) { return PyObject_GetAttr(obj, name); }

// ------------------------------------------------------------- BarObject

struct Bar {
    PyObject_HEAD
    PyObject *dict;
    PyObject *weaklist;
    // The numpy row the cached layout and data pointer were taken from
    // (strong reference), or null.
    PyObject *bound;
    PyObject *keep;
    const kv::record::Layout *layout;
    const char *data;
};

bool is_bar(PyObject *self) { return PyObject_TypeCheck(self, g.bar_type); }

PyObject *not_a_bar(PyObject *self) {
    PyErr_Format(PyExc_TypeError, "expected a BarObject, got %s", Py_TYPE(self)->tp_name);
    return nullptr;
}

// An instance attribute (new reference): the instance dictionary first, as
// for any attribute without a data descriptor, else the full lookup (which
// raises the interpreter's AttributeError).
PyObject *field(PyObject *self, PyObject *name) {
    PyObject *d = reinterpret_cast<Bar *>(self)->dict;
    if (d) {
        PyObject *v = PyDict_GetItemWithError(d, name);
        if (v) return Py_NewRef(v);
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(self, name);
}

int set_field(PyObject *self, PyObject *name, PyObject *value) {
    return PyObject_GenericSetAttr(self, name, value);
}

// Bind `rec` (a numpy row) to the bar's read cache. False when it cannot be
// read here (the caller then uses the record's own item access).
bool bind(Bar *b, PyObject *rec) {
    if (!g.reader->is_void(rec)) return false;
    kv::record::View view;
    try {
        if (!g.reader->bind(rec, view) || !view.stable) return false;
    } catch (nb::python_error &e) {
        return false;   // numpy's own item access will answer (or raise) instead
    }
    Py_XSETREF(b->bound, Py_NewRef(rec));
    Py_XSETREF(b->keep, view.keep.is_valid() ? view.keep.release().ptr() : nullptr);
    b->layout = view.layout;
    b->data = view.data;
    return true;
}

// record[key] (new reference), with the record's own error when it lacks
// the field.
PyObject *record_get(PyObject *self, PyObject *rec, const Key &key) {
    auto *b = reinterpret_cast<Bar *>(self);
    if (rec == b->bound || bind(b, rec)) {
        int i = b->layout->index(key);
        if (i >= 0) {
            kv::record::View view;
            view.layout = b->layout;
            view.data = b->data;
            return g.reader->scalar(rec, view, i);
        }
    } else if (PyDict_CheckExact(rec)) {
        PyObject *v = PyDict_GetItemWithError(rec, key.py_name());
        if (v) return Py_NewRef(v);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.py_name());
        return nullptr;
    }
    return PyObject_GetItem(rec, key.py_name());
}

// self._data[key] (new reference).
PyObject *data_get(PyObject *self, const Key &key) {
    if (!is_bar(self)) return not_a_bar(self);
    PyObject *rec = field(self, n._data);
    if (!rec) return nullptr;
    PyObject *v = record_get(self, rec, key);
    Py_DECREF(rec);
    return v;
}

// A property of self (new reference): computed here for a BarObject itself,
// through attribute lookup for a subclass that may override it.
using Getter = PyObject *(*)(PyObject *, PyObject *);
PyObject *prop(PyObject *self, PyObject *name, Getter direct) {
    if (Py_IS_TYPE(self, g.bar_type)) return direct(nullptr, self);
    return PyObject_GetAttr(self, name);
}

// True when a KeyError or ValueError is pending (and then clears it).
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
    return prop(self, n.close, &get_record<&K_close>);
}

PyObject *get_limit(PyObject *self, const Key &key) {
    PyObject *v = data_get(self, key);
    if (!v) {
        if (clear_missing_field()) return Py_NewRef(g.nan);
        return nullptr;
    }
    int nonzero;
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        nonzero = d != 0.0;   // NaN is unequal to 0
    } else {
        PyObject *cmp = PyObject_RichCompare(v, g.zero, Py_NE);
        nonzero = cmp ? PyObject_IsTrue(cmp) : -1;
        Py_XDECREF(cmp);
        if (nonzero < 0) {
            Py_DECREF(v);
            if (clear_missing_field()) return Py_NewRef(g.nan);
            return nullptr;
        }
    }
    if (nonzero) return v;
    Py_DECREF(v);
    return Py_NewRef(g.nan);
}
PyObject *get_limit_up(PyObject *, PyObject *self) { return get_limit(self, K_limit_up); }
PyObject *get_limit_down(PyObject *, PyObject *self) { return get_limit(self, K_limit_down); }

// numpy.isnan(value), answered here for floats.
PyObject *np_isnan(PyObject *v) {
    if (PyFloat_Check(v)) return Py_NewRef(std::isnan(PyFloat_AS_DOUBLE(v)) ? g.np_true : g.np_false);
    return PyObject_CallOneArg(g.np_isnan, v);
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
    if (Py_IS_TYPE(v, g.float64_type))
        r = Py_NewRef(PyFloat_AS_DOUBLE(v) > 0 ? g.np_true : g.np_false);
    else
        r = PyObject_RichCompare(v, g.zero, Py_GT);
    Py_DECREF(v);
    return r;
}

PyObject *get_datetime(PyObject *, PyObject *self) {
    if (!is_bar(self)) return not_a_bar(self);
    PyObject *dt = field(self, n._dt);
    if (!dt) return nullptr;
    if (dt != Py_None) return dt;
    Py_DECREF(dt);
    PyObject *raw = data_get(self, K_datetime);
    if (!raw) return nullptr;
    PyObject *conv = global(n.convert_int_to_datetime);
    PyObject *r = conv ? PyObject_CallOneArg(conv, raw) : nullptr;
    Py_XDECREF(conv);
    Py_DECREF(raw);
    return r;
}

PyObject *get_instrument(PyObject *, PyObject *self) {
    if (!is_bar(self)) return not_a_bar(self);
    return field(self, n._instrument);
}

PyObject *instrument_attr(PyObject *self, PyObject *name) {
    PyObject *inst = get_instrument(nullptr, self);
    if (!inst) return nullptr;
    PyObject *r = getattr(inst, name);
    Py_DECREF(inst);
    return r;
}
PyObject *get_order_book_id(PyObject *, PyObject *self) { return instrument_attr(self, n.order_book_id); }
PyObject *get_symbol(PyObject *, PyObject *self) { return instrument_attr(self, n.symbol); }

// ---- limit status

int truth(PyObject *v) {   // steals v
    if (!v) return -1;
    int t = PyObject_IsTrue(v);
    Py_DECREF(v);
    return t;
}

PyObject *get_bar_status(PyObject *, PyObject *self) {
    int t = truth(prop(self, n.isnan_attr, &get_isnan));
    if (t < 0) return nullptr;
    if (!t) {
        PyObject *up = prop(self, n.limit_up_attr, &get_limit_up);
        t = truth(up ? np_isnan(up) : nullptr);
        Py_XDECREF(up);
        if (t < 0) return nullptr;
    }
    if (t) return Py_NewRef(g.status_error);

    auto compare = [&](PyObject *limit_name, Getter limit, int op) -> int {
        PyObject *close = prop(self, n.close, &get_record<&K_close>);
        if (!close) return -1;
        PyObject *lim = prop(self, limit_name, limit);
        if (!lim) {
            Py_DECREF(close);
            return -1;
        }
        int r = PyObject_RichCompareBool(close, lim, op);
        Py_DECREF(close);
        Py_DECREF(lim);
        return r;
    };
    t = compare(n.limit_up_attr, &get_limit_up, Py_GE);
    if (t < 0) return nullptr;
    if (t) return Py_NewRef(g.status_up);
    t = compare(n.limit_down_attr, &get_limit_down, Py_LE);
    if (t < 0) return nullptr;
    return Py_NewRef(t ? g.status_down : g.status_normal);
}

// ---- values the record may lack, asked of the data proxy

// The record's `key`, else the stored field, else data_proxy.<query>(id, trading_dt), stored.
PyObject *record_or_query(PyObject *self, const Key &key, PyObject *stored_name, PyObject *query) {
    PyObject *v = data_get(self, key);
    if (v || !clear_missing_field()) return v;
    PyObject *stored = field(self, stored_name);
    if (!stored) return nullptr;
    if (stored != Py_None) return stored;
    Py_DECREF(stored);

    PyObject *env = environment();
    if (!env) return nullptr;
    PyObject *trading_dt = getattr(env, n.trading_dt);
    Py_DECREF(env);
    if (!trading_dt) return nullptr;
    env = environment();
    PyObject *proxy = env ? getattr(env, n.data_proxy) : nullptr;
    Py_XDECREF(env);
    PyObject *id = proxy ? instrument_attr(self, n.order_book_id) : nullptr;
    PyObject *r = nullptr;
    if (id) {
        PyObject *args[] = {proxy, id, trading_dt};
        r = PyObject_VectorcallMethod(query, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    Py_XDECREF(id);
    Py_XDECREF(proxy);
    Py_DECREF(trading_dt);
    if (!r) return nullptr;
    if (set_field(self, stored_name, r) < 0) {
        Py_DECREF(r);
        return nullptr;
    }
    Py_DECREF(r);
    return field(self, stored_name);
}

PyObject *get_prev_close(PyObject *, PyObject *self) {
    return record_or_query(self, K_prev_close, n._prev_close, n.get_prev_close);
}
PyObject *get_prev_settlement(PyObject *, PyObject *self) {
    return record_or_query(self, K_prev_settlement, n._prev_settlement, n.get_prev_settlement);
}

// 1 when `obj.a.b` == `value`, 0 when not, -1 on error.
int attr_equals(PyObject *obj, PyObject *a, PyObject *b, PyObject *value) {
    PyObject *x = getattr(obj, a);
    if (!x) return -1;
    PyObject *y = b ? getattr(x, b) : Py_NewRef(x);
    Py_DECREF(x);
    if (!y) return -1;
    int r = PyObject_RichCompareBool(y, value, Py_EQ);
    Py_DECREF(y);
    return r;
}

// A module-level constant through its enumeration, e.g. RUN_TYPE.PAPER_TRADING.
PyObject *member(PyObject *enum_name, PyObject *name) {
    PyObject *e = global(enum_name);
    if (!e) return nullptr;
    PyObject *m = getattr(e, name);
    Py_DECREF(e);
    return m;
}

PyObject *get_basis_spread(PyObject *, PyObject *self) {
    PyObject *v = data_get(self, K_basis_spread);
    if (v) return v;
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        return nullptr;
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    auto reraise = [&]() -> PyObject * {
        PyErr_Restore(et, ev, tb);
        return nullptr;
    };
    auto drop = [&]() {
        Py_XDECREF(et);
        Py_XDECREF(ev);
        Py_XDECREF(tb);
    };

    // Only a future in paper trading is answered without the field.
    PyObject *inst = get_instrument(nullptr, self);
    if (!inst) { drop(); return nullptr; }
    PyObject *future = PyUnicode_FromString("Future");
    int is_future = attr_equals(inst, n.type, nullptr, future);
    Py_DECREF(future);
    if (is_future < 0) { Py_DECREF(inst); drop(); return nullptr; }
    if (!is_future) { Py_DECREF(inst); return reraise(); }
    // config.base.run_type == RUN_TYPE.PAPER_TRADING
    PyObject *env = environment();
    PyObject *paper = env ? member(n.RUN_TYPE, n.PAPER_TRADING) : nullptr;
    PyObject *cfg = paper ? getattr(env, n.config) : nullptr;
    int is_paper = cfg ? attr_equals(cfg, n.base, n.run_type, paper) : -1;
    Py_XDECREF(cfg);
    Py_XDECREF(env);
    Py_XDECREF(paper);
    if (is_paper < 0) { Py_DECREF(inst); drop(); return nullptr; }
    if (!is_paper) { Py_DECREF(inst); return reraise(); }
    drop();

    PyObject *stored = field(self, n._basis_spread);
    if (!stored || stored != Py_None) { Py_DECREF(inst); return stored; }
    Py_DECREF(stored);

    PyObject *underlying = getattr(inst, n.underlying_symbol);
    Py_DECREF(inst);
    if (!underlying) return nullptr;
    int is_index = 0;
    for (const char *s : {"IH", "IC", "IF"}) {
        PyObject *t = PyUnicode_FromString(s);
        is_index = PyObject_RichCompareBool(underlying, t, Py_EQ);
        Py_DECREF(t);
        if (is_index != 0) break;
    }
    if (is_index < 0) { Py_DECREF(underlying); return nullptr; }

    PyObject *spread = nullptr;
    if (is_index) {
        PyObject *index_map = getattr(self, n.INDEX_MAP);
        PyObject *index_id = index_map ? PyObject_GetItem(index_map, underlying) : nullptr;
        Py_XDECREF(index_map);
        PyObject *e = index_id ? environment() : nullptr;
        PyObject *proxy = e ? getattr(e, n.data_proxy) : nullptr;
        Py_XDECREF(e);
        PyObject *index_bar = nullptr;
        if (proxy) {
            PyObject *minute = PyUnicode_FromString("1m");
            PyObject *args[] = {proxy, index_id, Py_None, minute};
            index_bar = PyObject_VectorcallMethod(n.get_bar, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
            Py_DECREF(minute);
        }
        Py_XDECREF(proxy);
        Py_XDECREF(index_id);
        if (index_bar) {
            PyObject *own = prop(self, n.close, &get_record<&K_close>);
            PyObject *theirs = own ? getattr(index_bar, n.close) : nullptr;
            spread = theirs ? PyNumber_Subtract(own, theirs) : nullptr;
            Py_XDECREF(own);
            Py_XDECREF(theirs);
            Py_DECREF(index_bar);
        }
    } else {
        spread = Py_NewRef(g.nan);
    }
    Py_DECREF(underlying);
    if (!spread) return nullptr;
    int rc = set_field(self, n._basis_spread, spread);
    Py_DECREF(spread);
    if (rc < 0) return nullptr;
    return field(self, n._basis_spread);
}

PyObject *get_suspended(PyObject *, PyObject *self) {
    int t = truth(prop(self, n.isnan_attr, &get_isnan));
    if (t < 0) return nullptr;
    if (t) Py_RETURN_TRUE;
    PyObject *env = environment();
    PyObject *proxy = env ? getattr(env, n.data_proxy) : nullptr;
    Py_XDECREF(env);
    if (!proxy) return nullptr;
    PyObject *id = instrument_attr(self, n.order_book_id);
    PyObject *raw = id ? data_get(self, K_datetime) : nullptr;
    PyObject *million = raw ? PyLong_FromLong(1000000) : nullptr;
    PyObject *q = million ? PyNumber_FloorDivide(raw, million) : nullptr;
    PyObject *date = q ? PyNumber_Long(q) : nullptr;
    PyObject *r = nullptr;
    if (date) {
        PyObject *args[] = {proxy, id, date};
        r = PyObject_VectorcallMethod(n.is_suspended, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    Py_XDECREF(date);
    Py_XDECREF(q);
    Py_XDECREF(million);
    Py_XDECREF(raw);
    Py_XDECREF(id);
    Py_DECREF(proxy);
    return r;
}

// ---- short histories

// The history behind mavg and vwap: data_proxy.fast_history(id, intervals,
// frequency, fields, end) with the end chosen by the run frequency and phase.
PyObject *history(PyObject *self, PyObject *args, PyObject *kwargs, const char *fname,
                  PyObject *fields) {
    static const char *kwlist_mavg[] = {"intervals", "frequency", nullptr};
    PyObject *intervals = nullptr, *frequency = nullptr;
    std::string fmt = std::string("O|O:") + fname;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt.c_str(), const_cast<char **>(kwlist_mavg),
                                     &intervals, &frequency))
        return nullptr;
    if (!is_bar(self)) return not_a_bar(self);

    nb::object freq = frequency ? nb::borrow(frequency) : nb::str("1d");
    nb::object day = nb::str("day"), minute = nb::str("minute"), d1 = nb::str("1d"),
               m1 = nb::str("1m");
    try {
        if (freq.equal(day)) freq = d1;
        if (freq.equal(minute)) freq = m1;

        nb::object env = nb::steal(environment());
        if (!env.is_valid()) throw nb::python_error();
        nb::object end = env.attr(nb::handle(n.calendar_dt));
        bool previous = env.attr("config").attr("base").attr("frequency").equal(m1) && freq.equal(d1);
        if (!previous) {
            nb::object ec = nb::steal(global(n.ExecutionContext));
            if (!ec.is_valid()) throw nb::python_error();
            nb::object before = nb::steal(member(n.EXECUTION_PHASE, n.BEFORE_TRADING));
            if (!before.is_valid()) throw nb::python_error();
            previous = ec.attr(nb::handle(n.phase))().equal(before);
        }
        nb::object proxy = env.attr(nb::handle(n.data_proxy));
        if (previous) {
            nb::object date = env.attr(nb::handle(n.calendar_dt)).attr(nb::handle(n.date))();
            end = proxy.attr(nb::handle(n.get_previous_trading_date))(date);
        }
        nb::object id = nb::steal(instrument_attr(self, n.order_book_id));
        if (!id.is_valid()) throw nb::python_error();
        return proxy.attr(nb::handle(n.fast_history))(id, nb::handle(intervals), freq,
                                                      nb::handle(fields), end)
            .release()
            .ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

PyObject *bar_mavg(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *close = PyUnicode_FromString("close");
    PyObject *bars = history(self, args, kwargs, "mavg", close);
    Py_DECREF(close);
    if (!bars) return nullptr;
    PyObject *r = PyObject_CallMethodNoArgs(bars, n.mean);
    Py_DECREF(bars);
    return r;
}

PyObject *bar_vwap(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *fields = Py_BuildValue("[ss]", "close", "volume");
    if (!fields) return nullptr;
    PyObject *bars = history(self, args, kwargs, "vwap", fields);
    Py_DECREF(fields);
    if (!bars) return nullptr;
    try {
        nb::object b = nb::steal(bars);
        nb::object volume = b[nb::str("volume")];
        nb::object total = volume.attr(nb::handle(n.sum))();
        if (total.equal(nb::int_(0))) return PyLong_FromLong(0);
        nb::object np = nb::steal(global(n.np));
        if (!np.is_valid()) throw nb::python_error();
        nb::object dot = np.attr(nb::handle(n.dot))(b[nb::str("close")], volume);
        PyObject *r = PyNumber_TrueDivide(dot.ptr(), total.ptr());
        return r;
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// ---- text form and item access

PyObject *bar_repr(PyObject *self) {
    try {
        nb::handle h(self);
        nb::list pairs;
        nb::object inst = nb::steal(get_instrument(nullptr, self));
        if (!inst.is_valid()) throw nb::python_error();
        auto repr = [](nb::handle o) { return nb::steal(PyObject_Repr(o.ptr())); };
        auto checked = [](nb::object o) {
            if (!o.is_valid()) throw nb::python_error();
            return o;
        };
        pairs.append(nb::make_tuple("symbol", checked(repr(inst.attr(nb::handle(n.symbol))))));
        pairs.append(nb::make_tuple("order_book_id", checked(repr(inst.attr(nb::handle(n.order_book_id))))));
        pairs.append(nb::make_tuple("datetime", checked(repr(h.attr("datetime")))));
        nb::object empty = nb::str("");
        auto join = [&](nb::list ps) {
            nb::list parts;
            for (nb::handle p : ps) {
                nb::object value = nb::steal(PyObject_Format(p[1].ptr(), empty.ptr()));
                if (!value.is_valid()) throw nb::python_error();
                parts.append(nb::str("{0}: {1}").format(p[0], value));
            }
            return nb::str(", ").attr("join")(parts);
        };
        int nan_bar = PyObject_IsTrue(h.attr("isnan").ptr());
        if (nan_bar < 0) throw nb::python_error();
        if (nan_bar) {
            pairs.append(nb::make_tuple("error", nb::str("'DATA UNAVAILABLE'")));
            nb::object text = join(pairs) + nb::str(" NaN BAR");
            return nb::str("Bar({0})").format(text).release().ptr();
        }
        nb::object rec = nb::steal(field(self, n._data));
        if (!rec.is_valid()) throw nb::python_error();
        nb::str dt_key("datetime");
        if (PyDict_Check(rec.ptr())) {
            for (nb::handle item : rec.attr(nb::handle(n.items))()) {
                nb::object key = item[0];
                if (key.equal(dt_key)) continue;
                pairs.append(nb::make_tuple(key, item[1]));
            }
        } else {
            for (nb::handle name : rec.attr(nb::handle(n.dtype)).attr(nb::handle(n.names))) {
                if (name.equal(dt_key)) continue;
                pairs.append(nb::make_tuple(name, rec[name]));
            }
        }
        return nb::str("Bar({0})").format(join(pairs)).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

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

int bar_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"instrument", "data", "dt", nullptr};
    PyObject *instrument, *data, *dt = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:BarObject", const_cast<char **>(kwlist),
                                     &instrument, &data, &dt))
        return -1;
    auto *b = reinterpret_cast<Bar *>(self);
    Py_CLEAR(b->bound);
    Py_CLEAR(b->keep);
    b->layout = nullptr;
    b->data = nullptr;
    PyObject *rec;
    if (data == Py_None) {
        rec = global(n.NANDict);
        if (!rec) return -1;
    } else {
        rec = Py_NewRef(data);
    }
    int rc = 0;
    rc = rc < 0 ? rc : set_field(self, n._dt, dt);
    rc = rc < 0 ? rc : set_field(self, n._data, rec);
    rc = rc < 0 ? rc : set_field(self, n._prev_close, Py_None);
    rc = rc < 0 ? rc : set_field(self, n._prev_settlement, Py_None);
    rc = rc < 0 ? rc : set_field(self, n._basis_spread, Py_None);
    rc = rc < 0 ? rc : set_field(self, n._instrument, instrument);
    Py_DECREF(rec);
    return rc;
}

int bar_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *b = reinterpret_cast<Bar *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(b->dict);
    Py_VISIT(b->bound);
    Py_VISIT(b->keep);
    return 0;
}

int bar_clear(PyObject *self) {
    auto *b = reinterpret_cast<Bar *>(self);
    Py_CLEAR(b->dict);
    Py_CLEAR(b->bound);
    Py_CLEAR(b->keep);
    b->layout = nullptr;
    b->data = nullptr;
    return 0;
}

void bar_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<Bar *>(self)->weaklist) PyObject_ClearWeakRefs(self);
    bar_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef bar_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Bar, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Bar, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef bar_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot bar_slots[] = {
    {Py_tp_init, (void *)bar_init},
    {Py_tp_dealloc, (void *)bar_dealloc},
    {Py_tp_traverse, (void *)bar_traverse},
    {Py_tp_clear, (void *)bar_clear},
    {Py_tp_repr, (void *)bar_repr},
    {Py_mp_subscript, (void *)bar_getitem},
    {Py_tp_members, (void *)bar_members},
    {Py_tp_getset, (void *)bar_getset},
    {Py_tp_doc, (void *)"A bar of one instrument: a read-only view of one bar record."},
    {0, nullptr}};

PyType_Spec bar_spec = {"korvat.model.bar.BarObject", sizeof(Bar), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, bar_slots};

// Property getters: C functions of one argument wrapped in builtins.property.
void add_property(PyObject *type, PyMethodDef *def) {
    nb::object fn = nb::steal(PyCFunction_NewEx(def, nullptr, nullptr));
    if (!fn.is_valid()) throw nb::python_error();
    nb::object p = kv::property(fn);
    if (def->ml_doc) nb::setattr(p, "__doc__", nb::str(def->ml_doc));
    if (PyObject_SetAttrString(type, def->ml_name, p.ptr()) < 0) throw nb::python_error();
}

void add_method(PyObject *type, PyMethodDef *def) {
    nb::object d = nb::steal(PyDescr_NewMethod((PyTypeObject *)type, def));
    if (!d.is_valid()) throw nb::python_error();
    if (PyObject_SetAttrString(type, def->ml_name, d.ptr()) < 0) throw nb::python_error();
}

#define KV_GETTER(name, fn, doc) PyMethodDef{name, (PyCFunction)(void (*)(void))(fn), METH_O, doc}

PyMethodDef bar_props[] = {
    KV_GETTER("open", (get_record<&K_open>), "[float] opening price of the bar"),
    KV_GETTER("close", (get_record<&K_close>), "[float] closing price of the bar"),
    KV_GETTER("low", (get_record<&K_low>), "[float] lowest price of the bar"),
    KV_GETTER("high", (get_record<&K_high>), "[float] highest price of the bar"),
    KV_GETTER("limit_up", get_limit_up, "[float] upper price limit of the day, NaN when there is none"),
    KV_GETTER("limit_down", get_limit_down, "[float] lower price limit of the day, NaN when there is none"),
    KV_GETTER("prev_close", get_prev_close, "[float] closing price of the previous trading day"),
    KV_GETTER("_bar_status", get_bar_status,
              "[BAR_STATUS] limit status of the bar; costly: computed anew at every read, read it once"),
    KV_GETTER("last", get_last, "[float] latest price, the close of the bar"),
    KV_GETTER("volume", (get_record<&K_volume>), "[float] volume traded up to the bar's time"),
    KV_GETTER("total_turnover", (get_record<&K_total_turnover>), "[float] turnover up to the bar's time"),
    KV_GETTER("discount_rate", (get_record<&K_discount_rate>), "[float] discount rate (funds)"),
    KV_GETTER("acc_net_value", (get_record<&K_acc_net_value>), "[float] accumulated net value (funds)"),
    KV_GETTER("unit_net_value", (get_record<&K_unit_net_value>), "[float] unit net value (funds)"),
    {nullptr, nullptr, 0, nullptr},   // INDEX_MAP goes here
    KV_GETTER("basis_spread", get_basis_spread, "[float] basis spread of an index future"),
    KV_GETTER("settlement", (get_record<&K_settlement>), "[float] settlement price (futures)"),
    KV_GETTER("prev_settlement", get_prev_settlement, "[float] settlement price of the previous trading day (futures)"),
    KV_GETTER("open_interest", (get_record<&K_open_interest>), "[float] open interest up to the bar's time (futures)"),
    KV_GETTER("datetime", get_datetime, "[datetime.datetime] time of the bar"),
    KV_GETTER("instrument", get_instrument, "[Instrument] the instrument of the bar"),
    KV_GETTER("order_book_id", get_order_book_id, "[str] order_book_id of the instrument"),
    KV_GETTER("symbol", get_symbol, "[str] symbol of the instrument"),
    KV_GETTER("is_trading", get_is_trading, "[bool] whether anything traded (volume above 0)"),
    KV_GETTER("isnan", get_isnan, "[bool] whether the bar has no data (its close is NaN)"),
    KV_GETTER("suspended", get_suspended, "[bool] whether the instrument is suspended on the bar's day"),
};

PyMethodDef bar_methods[] = {
    {"mavg", (PyCFunction)(void (*)(void))bar_mavg, METH_VARARGS | METH_KEYWORDS,
     "mavg(intervals, frequency='1d')\n--\n\nMean close of the last `intervals` bars."},
    {"vwap", (PyCFunction)(void (*)(void))bar_vwap, METH_VARARGS | METH_KEYWORDS,
     "vwap(intervals, frequency='1d')\n--\n\nVolume-weighted mean close of the last `intervals` bars "
     "(0 when nothing traded)."},
    {"__getstate__", (PyCFunction)bar_getstate, METH_NOARGS, "The instance attributes, for pickle."},
};

nb::object make_bar_object(nb::module_ &m) {
    PyObject *t = PyType_FromModuleAndSpec(m.ptr(), &bar_spec, nullptr);
    if (!t) throw nb::python_error();
    nb::object type = nb::steal(t);
    for (PyMethodDef &def : bar_props) {
        if (!def.ml_name) {
            nb::dict index_map;
            index_map["IF"] = "000300.XSHG";
            index_map["IH"] = "000016.XSHG";
            index_map["IC"] = "000905.XSHG";
            nb::setattr(type, "INDEX_MAP", index_map);
            continue;
        }
        add_property(t, &def);
    }
    for (PyMethodDef &def : bar_methods) add_method(t, &def);
    return type;
}

// ------------------------------------------------------------------ BarMap

// Raise `exc` after passing it through patch_user_exc.
[[noreturn]] void raise_user(nb::object exc) {
    nb::object patch = nb::steal(global(n.patch_user_exc));
    if (!patch.is_valid()) throw nb::python_error();
    kv::raise_object(patch(exc));
}

nb::object universe() {
    nb::object env = nb::steal(environment());
    if (!env.is_valid()) throw nb::python_error();
    return env.attr(nb::handle(n.get_universe))();
}

nb::object map_getitem(nb::handle self, nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        raise_user(nb::handle(PyExc_ValueError)(
            nb::str("invalid key {} (use order_book_id please)").format(key)));
    nb::object proxy = self.attr("_data_proxy");
    nb::object instrument = proxy.attr("instruments")(key);
    if (instrument.is_none())
        raise_user(nb::handle(PyExc_ValueError)(nb::str("invalid order book id or symbol: {}").format(key)));
    nb::object order_book_id = instrument.attr(nb::handle(n.order_book_id));
    nb::object cache = self.attr("_cache");
    PyObject *cached = PyObject_GetItem(cache.ptr(), order_book_id.ptr());
    if (cached) return nb::steal(cached);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();

    nb::object bar;
    try {
        bar = self.attr("_data_proxy").attr(nb::handle(n.get_bar))(
            order_book_id, self.attr("_dt"), self.attr("_frequency"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // As inside an `except` block: the logger sees the exception as the
        // one being handled, and the new error carries it as its context.
        nb::object caught = nb::borrow(e.value());
        PyObject *outer = PyErr_GetHandledException();
        PyErr_SetHandledException(caught.ptr());
        try {
            nb::object log = nb::steal(global(n.system_log));
            if (!log.is_valid()) throw nb::python_error();
            log.attr(nb::handle(n.exception))(caught);
            nb::object gettext = nb::steal(global(n.gettext));
            if (!gettext.is_valid()) throw nb::python_error();
            nb::object text = gettext(nb::str("id_or_symbols {} does not exist")).attr("format")(key);
            raise_user(nb::handle(PyExc_KeyError)(text));
        } catch (...) {
            PyErr_SetHandledException(outer);
            Py_XDECREF(outer);
            throw;
        }
    }
    if (bar.is_none()) {
        nb::object nan_dict = nb::steal(global(n.NANDict));
        if (!nan_dict.is_valid()) throw nb::python_error();
        return nb::handle((PyObject *)g.bar_type)(instrument, nan_dict, self.attr("_dt"));
    }
    if (PyObject_SetItem(cache.ptr(), order_book_id.ptr(), bar.ptr()) < 0) throw nb::python_error();
    return bar;
}

// The lazy iterators of keys(), values() and items(): the universe is
// fetched when the first item is asked for.
struct UniverseIter {
    enum Mode { Keys, Values, Items };
    nb::object map;
    Mode mode;
    nb::object it;   // iterator over the universe once started
    bool done = false;

    UniverseIter(nb::object m, Mode md) : map(std::move(m)), mode(md) {}

    nb::object next() {
        if (done || !map.is_valid()) throw nb::stop_iteration();
        if (!it.is_valid()) it = nb::steal(PyObject_GetIter(universe().ptr()));
        if (!it.is_valid()) throw nb::python_error();
        PyObject *entry = PyIter_Next(it.ptr());
        if (!entry) {
            if (PyErr_Occurred()) throw nb::python_error();
            done = true;
            it.reset();
            throw nb::stop_iteration();
        }
        nb::object key = nb::steal(entry);
        if (mode == Keys) return key;
        nb::object value = nb::steal(PyObject_GetItem(map.ptr(), key.ptr()));
        if (!value.is_valid()) throw nb::python_error();
        if (mode == Values) return value;
        return nb::make_tuple(key, value);
    }

    // Collected with the map it holds when the two form a cycle.
    int traverse(visitproc visit, void *arg) {
        Py_VISIT(map.ptr());
        Py_VISIT(it.ptr());
        return 0;
    }
    void clear() {
        map.reset();
        it.reset();
    }
};

nb::object make_bar_map() {
    nb::object type = nb::borrow((PyObject *)&PyType_Type);
    nb::tuple bases = nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type));
    return kv::make_class(type, "BarMap", bases, MOD, [](nb::object &ns) {
        ns["__init__"] = kv::method(
            "__init__",
            [](nb::handle self, nb::handle data_proxy, nb::handle frequency) {
                nb::setattr(self, "_dt", nb::none());
                nb::setattr(self, "_data_proxy", data_proxy);
                nb::setattr(self, "_frequency", frequency);
                nb::setattr(self, "_cache", nb::dict());
            },
            nb::arg("data_proxy").none(), nb::arg("frequency").none());
        ns["update_dt"] = kv::method(
            "update_dt",
            [](nb::handle self, nb::handle dt) {
                nb::setattr(self, "_dt", dt);
                self.attr("_cache").attr("clear")();
            },
            nb::arg("dt").none());
        ns["items"] = kv::method("items", [](nb::object self) {
            return UniverseIter(std::move(self), UniverseIter::Items);
        });
        ns["keys"] = kv::method("keys", [](nb::object self) {
            return UniverseIter(std::move(self), UniverseIter::Keys);
        });
        ns["values"] = kv::method("values", [](nb::object self) {
            return UniverseIter(std::move(self), UniverseIter::Values);
        });
        ns["__contains__"] = kv::method(
            "__contains__",
            [](nb::handle, nb::handle o) {
                int r = PySequence_Contains(universe().ptr(), o.ptr());
                if (r < 0) throw nb::python_error();
                return r == 1;
            },
            nb::arg("o").none());
        ns["__len__"] = kv::method("__len__", [](nb::handle) {
            Py_ssize_t size = PyObject_Size(universe().ptr());
            if (size < 0) throw nb::python_error();
            return size;
        });
        ns["__getitem__"] = kv::method("__getitem__", &map_getitem, nb::arg("key").none());
        ns["dt"] = kv::property(kv::method("dt", [](nb::handle self) { return self.attr("_dt"); }));
        ns["__repr__"] = kv::method("__repr__", [](nb::handle self) {
            nb::list keys = nb::steal<nb::list>(PySequence_List(self.attr("keys")().ptr()));
            if (!keys.is_valid()) throw nb::python_error();
            nb::object first = nb::steal(PyList_GetSlice(keys.ptr(), 0, 10));
            if (!first.is_valid()) throw nb::python_error();
            nb::object joined = nb::str(", ").attr("join")(first);
            nb::str more(nb::len(keys) > 10 ? " ..." : "");
            nb::object name = nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__");
            return nb::str("{}({})").format(name, joined + more);
        });
    });
}

} // namespace

NB_MODULE(bar, m) {
    intern_names();
    g.module = kv::keep(m);
    g.dict = PyModule_GetDict(m.ptr());
    g.reader = &kv::record::Reader::install(m);

    nb::module_ np = nb::module_::import_("numpy");
    m.attr("six") = nb::module_::import_("six");
    m.attr("np") = np;
    m.attr("ExecutionContext") = kv::import_attr("korvat.execution_context", "ExecutionContext");
    m.attr("Environment") = kv::import_attr("korvat.environment", "Environment");
    m.attr("RUN_TYPE") = kv::import_attr("korvat.const", "RUN_TYPE");
    m.attr("convert_int_to_datetime") =
        kv::import_attr("korvat.utils.datetime_func", "convert_int_to_datetime");
    m.attr("_") = kv::import_attr("korvat.utils.i18n", "gettext");
    m.attr("system_log") = kv::import_attr("korvat.utils.logger", "system_log");
    m.attr("patch_user_exc") = kv::import_attr("korvat.utils.exception", "patch_user_exc");
    nb::object EXECUTION_PHASE = kv::import_attr("korvat.const", "EXECUTION_PHASE");
    nb::object BAR_STATUS = kv::import_attr("korvat.const", "BAR_STATUS");
    m.attr("EXECUTION_PHASE") = EXECUTION_PHASE;
    m.attr("BAR_STATUS") = BAR_STATUS;

    g.float64_type = (PyTypeObject *)np.attr("float64").ptr();
    g.nan = kv::keep(np.attr("nan"));
    g.np_true = kv::keep(np.attr("True_"));
    g.np_false = kv::keep(np.attr("False_"));
    g.np_isnan = kv::keep(np.attr("isnan"));
    g.zero = PyLong_FromLong(0);   // a cached small int; this one reference is never released
    g.status_error = kv::keep(BAR_STATUS.attr("ERROR"));
    g.status_up = kv::keep(BAR_STATUS.attr("LIMIT_UP"));
    g.status_down = kv::keep(BAR_STATUS.attr("LIMIT_DOWN"));
    g.status_normal = kv::keep(BAR_STATUS.attr("NORMAL"));

    nb::list names;
    for (const char *s : {"open", "close", "low", "high", "settlement", "limit_up", "limit_down",
                          "volume", "total_turnover", "discount_rate", "acc_net_value",
                          "unit_net_value", "open_interest", "basis_spread", "prev_settlement",
                          "datetime"})
        names.append(nb::str(s));
    m.attr("NAMES") = names;
    nb::dict nan_dict;
    for (nb::handle name : names) nan_dict[name] = np.attr("nan");
    m.attr("NANDict") = nan_dict;

    nb::object bar_object = make_bar_object(m);
    g.bar_type = (PyTypeObject *)kv::keep(bar_object);
    m.attr("BarObject") = bar_object;

    nb::class_<UniverseIter>(m, "_UniverseIterator", nb::type_slots(kv::GcSlots<UniverseIter>::slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &UniverseIter::next);
    m.attr("BarMap") = make_bar_map();
}
