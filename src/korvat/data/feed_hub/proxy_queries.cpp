// korvat.data.feed_hub: the data proxy's per-bar queries (see feed_hub.cpp).
#include "korvat/data/feed_hub/feed_hub.hpp"

namespace korvat::data::feed_hub {

// ------------------------------------------------------------ the data proxy's per-bar queries
//
// The host's data proxy answers get_bar, history_bars and is_suspended for
// every instrument of every bar: it looks an order_book_id text up in its
// contract queries and hands the instrument to the data source.
// `_proxy_queries(proxy, queries, bar_module, own)` makes, for a proxy over a
// FeedHub, functions that answer those three calls as the proxy's own
// methods do, without their Python frames; the proxy puts them into its
// instance dictionary, in front of its class's methods. `own` are the
// host's own three methods (plain functions): a function serves a call only
// while the method the proxy's class answers under its name is still that
// one (a method replaced on the class, or on a subclass, later on included),
// and only the common call (an order_book_id text, a known instrument, the
// proxy still over this source and these queries); every other call goes to
// the class's method, whatever it is then: unknown ids, Instruments, other
// arguments, and every error message stay the method's own. They hold the
// proxy, whose dictionary holds them, by a weak reference (no cycle), and
// refuse with ReferenceError once it is gone. A copy of the proxy makes its
// own (the host leaves them out of the state it copies).
//
// What each does in place of the method:
//   * get_bar: the data source's get_bar (this module's own, called here,
//     while the source's method is the class's own), and the bar class that
//     `bar_module` binds at the time of the call around the record;
//   * history_bars: the data source's history_bars the same way;
//   * is_suspended(order_book_id, day) for an integer day the proxy has
//     found to be a date (its `_checked_days`, while its
//     `_integer_days_source` is this source): the instrument's suspension
//     days, straight from the day set when the store is exactly a DayLookup
//     with its own methods, else through the source's is_suspended.

// FeedHub's own hot methods and the day-set store's, for the identity
// tests (kept for the process).
PyObject *g_hub_get_bar = nullptr;
PyObject *g_hub_history_bars = nullptr;
PyObject *g_hub_is_suspended = nullptr;
PyTypeObject *g_day_lookup = nullptr;
PyObject *g_day_lookup_contains = nullptr;
PyObject *g_day_lookup_get_days = nullptr;

// What the three functions hold: one tuple, read on each call. The proxy,
// whose dictionary holds the functions, is held by a weak reference; the
// last three are the host's own methods.
enum FrontSlot { F_PROXY, F_SOURCE, F_QUERIES, F_BARS, F_GET_BAR, F_HISTORY, F_SUSPENDED, F_SIZE };
// The method name of each of the last three slots (interned at registration).
PyObject *g_method_names[F_SIZE];

// Positional arguments and keywords named by the interned `names` (as the
// caller's code makes them) into `out`; false for anything else, which the
// proxy's method then binds itself.
bool quick_bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                PyObject *const *names, int n, int required, PyObject **out) {
    if (nargs > n) return false;
    for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0, nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int i = 0;
        while (i < n && names[i] != key) ++i;
        if (i == n || out[i]) return false;
        out[i] = args[nargs + k];
    }
    for (int i = 0; i < required; ++i)
        if (!out[i]) return false;
    return true;
}

struct Front {
    PyObject *t;
    nb::object proxy_;   // held for the call

    // False, with ReferenceError set, when the proxy is gone.
    bool reach() {
        PyObject *p = PyWeakref_GetObject(at(F_PROXY));
        if (!p) return false;
        if (p == Py_None) {
            PyErr_SetString(PyExc_ReferenceError, "the data proxy of this query is gone");
            return false;
        }
        proxy_ = nb::borrow(p);
        return true;
    }
    PyObject *at(int i) const { return PyTuple_GET_ITEM(t, i); }
    PyObject *proxy() const { return proxy_.ptr(); }
    PyObject *source() const { return at(F_SOURCE); }

    // Whether this function may serve the call in place of the proxy's
    // method `slot`: the proxy's class reads attributes the plain way, still
    // answers that method with the host's own one (`at(slot)`, the one this
    // function was made with: functions made for one class with other own
    // methods ask about other ones), and holds nothing under the fields the
    // method reads, which are then read straight from the instance
    // dictionary. Checked once per version of the class and own method: the
    // class and the own method the checks last passed for are remembered
    // (the method only compared: while the class is unchanged it still holds
    // that very object).
    bool serves(int slot) const {
        struct Passed {
            kv::ClassVersion type;
            PyObject *own = nullptr;
        };
        static Passed passed[F_SIZE];
        PyTypeObject *type = Py_TYPE(proxy());
        PyObject *own = at(slot);
        Passed &last = passed[slot];
        if (last.own == own && last.type.unchanged(type)) return true;
        if (!kv::reads_attributes_plainly(type) ||
            !kv::is_own_class_attr(type, g_method_names[slot], own))
            return false;
        for (PyObject *name : {KV_NAME("_contract_queries"), KV_NAME("_data_source"),
                               KV_NAME("_integer_days_source"), KV_NAME("_checked_days")})
            if (!kv::is_plain_field(proxy(), name)) return false;
        last.type.remember(type);
        last.own = own;
        return true;
    }

    // The proxy's field `name` from its instance dictionary (null when it has
    // none there), once serves() said so; the dictionary is held for the
    // look-up.
    nb::object field(PyObject *name) const {
        nb::object dict = kv::instance_dict(proxy());
        if (!dict.is_valid()) return dict;
        PyObject *v = PyDict_GetItemWithError(dict.ptr(), name);
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(v);
    }

    // The instrument of the order_book_id text `id` as the proxy's method
    // `slot` finds it, while the proxy is still over these queries and, once
    // the instrument is found (the look-up may run code), still served here
    // and over this source; an invalid object otherwise, and None for an
    // unknown id.
    nb::object instrument(int slot, PyObject *id) const {
        if (field(KV_NAME("_contract_queries")).ptr() != at(F_QUERIES)) return nb::object();
        nb::object found = kv::call_method(at(F_QUERIES), KV_NAME("instruments"), id);
        if (!found.is_none() &&
            (!serves(slot) || field(KV_NAME("_data_source")).ptr() != source()))
            return nb::object();
        return found;
    }

    // The call as the proxy's class answers it, whatever its method is now.
    PyObject *fallback(int slot, PyObject *const *args, size_t nargsf, PyObject *kwnames) const {
        return kv::call_class_method(proxy(), g_method_names[slot], args, nargsf, kwnames);
    }

    // The common call of the query the proxy's method `slot` answers: its
    // arguments, named by `names` (the first `required` of them required),
    // bound into `in`, and the instrument its order_book_id text names. An
    // invalid object when the call is not the common one (`answer` is then
    // the method's answer) or failed (`answer` null, the error set).
    nb::object bind(int slot, PyObject *const *names, int n, int required, PyObject *const *args,
                    size_t nargsf, PyObject *kwnames, PyObject **in, PyObject *&answer) const {
        answer = nullptr;
        if (!serves(slot) ||
            !quick_bind(args, PyVectorcall_NARGS(nargsf), kwnames, names, n, required, in) ||
            !PyUnicode_CheckExact(in[0])) {
            answer = fallback(slot, args, nargsf, kwnames);
            return nb::object();
        }
        nb::object found;
        if (!kv::guarded(false, [&] {
                found = instrument(slot, in[0]);
                return true;
            }))
            return nb::object();
        if (!found.is_valid() || found.is_none()) {
            answer = fallback(slot, args, nargsf, kwnames);
            return nb::object();
        }
        return found;
    }
};

const char *const PROXY_GET_BAR_PARAMS[] = {"order_book_id", "dt", "frequency"};
const char *const PROXY_HISTORY_PARAMS[] = {"order_book_id", "bar_count", "frequency", "fields",
                                            "dt", "skip_suspended", "include_now",
                                            "adjust_type", "adjust_orig"};
PyObject *g_proxy_get_bar_names[3];
PyObject *g_proxy_history_names[9];

PyObject *proxy_get_bar(PyObject *target, const void *, PyObject *const *args, size_t nargsf,
                        PyObject *kwnames) {
    Front f{target};
    if (!f.reach()) return nullptr;
    PyObject *in[3], *answer;
    nb::object instrument =
        f.bind(F_GET_BAR, g_proxy_get_bar_names, 3, 2, args, nargsf, kwnames, in, answer);
    if (!instrument.is_valid()) return answer;
    return kv::guard([&]() -> nb::object {
        nb::handle source = f.source(), dt = in[1];
        nb::handle frequency = in[2] ? in[2] : KV_NAME("1d");
        nb::object record = kv::is_own_attr(source, KV_NAME("get_bar"), g_hub_get_bar)
                                ? get_bar_impl(source, instrument, dt, frequency)
                                : call_method(source, KV_NAME("get_bar"), instrument, dt, frequency);
        if (record.is_none()) return record;
        nb::object bar_class = getattr(f.at(F_BARS), KV_NAME("BarObject"));
        PyObject *stack[] = {instrument.ptr(), record.ptr()};
        return check(PyObject_Vectorcall(bar_class.ptr(), stack, 2, nullptr));
    });
}

PyObject *proxy_history_bars(PyObject *target, const void *, PyObject *const *args,
                             size_t nargsf, PyObject *kwnames) {
    Front f{target};
    if (!f.reach()) return nullptr;
    PyObject *in[9], *answer;
    nb::object instrument =
        f.bind(F_HISTORY, g_proxy_history_names, 9, 5, args, nargsf, kwnames, in, answer);
    if (!instrument.is_valid()) return answer;
    return kv::guard([&]() -> nb::object {
        nb::handle source = f.source();
        PyObject *skip = in[5] ? in[5] : Py_True, *include_now = in[6] ? in[6] : Py_False;
        PyObject *adjust_type = in[7] ? in[7] : KV_NAME("pre");
        PyObject *adjust_orig = in[8] ? in[8] : Py_None;
        if (kv::is_own_attr(source, KV_NAME("history_bars"), g_hub_history_bars))
            return history_bars_impl(source, instrument, in[1], in[2], in[3], in[4], skip,
                                     adjust_type, adjust_orig);
        static PyObject *const keywords = kv::keep(check(PyTuple_Pack(
            4, KV_NAME("skip_suspended"), KV_NAME("include_now"), KV_NAME("adjust_type"),
            KV_NAME("adjust_orig"))));
        PyObject *stack[] = {source.ptr(), instrument.ptr(), in[1], in[2], in[3], in[4],
                             skip,         include_now,      adjust_type, adjust_orig};
        return check(PyObject_VectorcallMethod(KV_NAME("history_bars"), stack,
                                               6 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
    });
}

PyObject *proxy_is_suspended(PyObject *target, const void *, PyObject *const *args,
                             size_t nargsf, PyObject *kwnames) {
    Front f{target};
    if (!f.reach()) return nullptr;
    if (!f.serves(F_SUSPENDED) || kwnames || PyVectorcall_NARGS(nargsf) != 2 ||
        !PyLong_CheckExact(args[1]))
        return f.fallback(F_SUSPENDED, args, nargsf, kwnames);
    PyObject *id = args[0], *day = args[1];
    int known = kv::guarded(-1, [&]() -> int {
        // The proxy's own method reads its source and those two fields alone.
        nb::object dict = kv::instance_dict(f.proxy());   // held: the look-ups compare keys
        if (!dict.is_valid()) return 0;
        PyObject *names[] = {KV_NAME("_data_source"), KV_NAME("_integer_days_source"),
                             KV_NAME("_checked_days")};
        nb::object values[3];
        for (int i = 0; i < 3; ++i) {
            PyObject *v = PyDict_GetItemWithError(dict.ptr(), names[i]);
            if (!v) {
                if (PyErr_Occurred()) throw nb::python_error();
                return 0;
            }
            values[i] = nb::borrow(v);
        }
        if (values[0].ptr() != f.source() || values[1].ptr() != f.source() ||
            !PySet_CheckExact(values[2].ptr()))
            return 0;
        return kv::check_status(PySet_Contains(values[2].ptr(), day));
    });
    if (known < 0) return nullptr;
    if (!known) return f.fallback(F_SUSPENDED, args, nargsf, kwnames);
    return kv::guard([&]() -> nb::object {
        nb::handle source = f.source();
        nb::object answer;
        if (kv::is_own_attr(source, KV_NAME("is_suspended"), g_hub_is_suspended)) {
            nb::object store = getattr(source, KV_NAME("_suspend_days"));
            if (Py_TYPE(store.ptr()) == g_day_lookup &&
                kv::is_own_attr(store, KV_NAME("contains"), g_day_lookup_contains) &&
                kv::is_own_attr(store, KV_NAME("get_days"), g_day_lookup_get_days)) {
                // A day YYYYMMDD is its own key in the instrument's day set.
                nb::object days = call_method(store, KV_NAME("get_days"), id);
                return nb::borrow(kv::check_status(PySequence_Contains(days.ptr(), day)) ? Py_True
                                                                                          : Py_False);
            }
        }
        nb::object dates = check(PyList_New(1));
        PyList_SET_ITEM(dates.ptr(), 0, Py_NewRef(day));
        answer = call_method(source, KV_NAME("is_suspended"), id, dates);
        nb::object first = check(PySequence_GetItem(answer.ptr(), 0));
        return nb::borrow(kv::truth(first) ? Py_True : Py_False);
    });
}

nb::object proxy_queries(nb::handle proxy, nb::handle queries, nb::handle bar_module,
                         nb::handle own) {
    nb::object f[3];
    kv::unpack(own, f, 3);
    nb::object source = getattr(proxy, KV_NAME("_data_source"));
    nb::object ref = check(PyWeakref_NewRef(proxy.ptr(), nullptr));
    nb::object state = nb::make_tuple(ref, source, queries, bar_module, f[0], f[1], f[2]);
    struct Made {
        const char *name;
        kv::NativeCall impl;
        const char *signature;
    };
    const Made made[] = {
        {"get_bar", &proxy_get_bar, "(order_book_id, dt, frequency='1d')"},
        {"history_bars", &proxy_history_bars,
         "(order_book_id, bar_count, frequency, fields, dt, skip_suspended=True, "
         "include_now=False, adjust_type='pre', adjust_orig=None)"},
        {"is_suspended", &proxy_is_suspended, "(order_book_id, dt)"},
    };
    nb::dict out;
    for (const Made &m : made) {
        nb::object fn = kv::native_function(m.impl, nullptr, state);
        nb::setattr(fn, "__name__", nb::str(m.name));
        kv::set_function_names(fn, MOD, m.name);
        nb::setattr(fn, "__doc__", getattr(nb::handle(f[&m - made]), KV_NAME("__doc__")));
        nb::setattr(fn, "__text_signature__", nb::str(m.signature));
        out[m.name] = fn;
    }
    return out;
}

void register_proxy_queries(nb::module_ &m) {
    for (int i = 0; i < 3; ++i) g_proxy_get_bar_names[i] = kv::intern(PROXY_GET_BAR_PARAMS[i]);
    for (int i = 0; i < 9; ++i) g_proxy_history_names[i] = kv::intern(PROXY_HISTORY_PARAMS[i]);
    PyTypeObject *hub = (PyTypeObject *)m.attr("FeedHub").ptr();
    g_method_names[F_GET_BAR] = kv::intern("get_bar");
    g_method_names[F_HISTORY] = kv::intern("history_bars");
    g_method_names[F_SUSPENDED] = kv::intern("is_suspended");
    g_hub_get_bar = kv::keep(kv::class_attr(hub, KV_NAME("get_bar")));
    g_hub_history_bars = kv::keep(kv::class_attr(hub, KV_NAME("history_bars")));
    g_hub_is_suspended = kv::keep(kv::class_attr(hub, KV_NAME("is_suspended")));
    nb::object day_lookup = m.attr("DayLookup");
    g_day_lookup = (PyTypeObject *)kv::keep(day_lookup);
    g_day_lookup_contains = kv::keep(kv::class_attr(g_day_lookup, KV_NAME("contains")));
    g_day_lookup_get_days = kv::keep(kv::class_attr(g_day_lookup, KV_NAME("get_days")));
    kv::declare(m, {kv::module_fn(
        m, "_proxy_queries", &proxy_queries, nb::arg("proxy").none(), nb::arg("queries").none(),
        nb::arg("bar_module").none(), nb::arg("own").none(),
        "For a data proxy over a FeedHub: its get_bar, history_bars and is_suspended\n"
        "made without their Python frames, as a dict of functions; `own` are the host's\n"
        "own three methods (plain functions): a function serves a call only while the\n"
        "proxy's class still answers that method, and hands every other call to the\n"
        "class's method.")});
}


} // namespace korvat::data::feed_hub
