// korvat.data.day_lookup: per-instrument sets of days (ST days, suspended
// days, days without subscription or redemption) read from one day-set
// table of the bundle.
//
// The table is a one-dimensional bcolz array of YYYYMMDD integers whose
// attribute `line_map` gives each order_book_id its run of rows [start,
// end). The constructor reads the whole array (every chunk checked) and
// checks once every row range, and that each instrument's rows hold real
// days YYYYMMDD. An instrument's day set is a `set` of plain integers,
// built on first use by the memoised `_get_set(s, e)` (compat_tools'
// `lru_cache(None)`, so `clear_all_cached_functions()` empties it) and
// shared afterwards: callers must treat it as read-only.
//
// `contains(order_book_id, dates)` turns each date into its day before the
// look-up: an integer of any type (Python, numpy signed or unsigned of any
// width) above 100000000 is a date-time YYYYMMDDHHMMSS (divided by 1000000;
// so a date-time followed by milliseconds, divided the same way, matches no
// day), and otherwise the day itself; any other value must offer `year`,
// `month` and `day`. The per-date loop runs here, in C++.
#include "support/data/bundle.hpp"
#include "support/data/columns.hpp"
#include "support/data/date_columns.hpp"
#include "support/data/date_values.hpp"
#include "support/binding/kv.hpp"
#include "support/data/line_map.hpp"

#include <datetime.h>

#include <vector>

namespace {

const char *MOD = "korvat.data.day_lookup";

// numpy.integer, the base of numpy's integer scalar types (kept for the
// process).
PyObject *g_np_integer = nullptr;

// The day of an integer date whose value fits in a long long. `exact`: the
// element is an exact int, which then serves as its own key when it is a
// day already.
nb::object int_day(PyObject *element, long long v, bool exact) {
    if (exact && v <= kv::dates::DAY_CODE_LIMIT) return nb::borrow(element);
    return kv::check(PyLong_FromLongLong(kv::dates::day_of_either(v)));
}

// An integer beyond the long long range: the same rule in Python arithmetic.
nb::object big_int_day(nb::handle value) {
    if (PyObject_RichCompareBool(value.ptr(), nb::int_(kv::dates::DAY_CODE_LIMIT).ptr(), Py_GT) == 1) {
        nb::object divisor = nb::int_(kv::dates::CLOCK);
        return kv::check(PyNumber_FloorDivide(value.ptr(), divisor.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return kv::check(PyNumber_Index(value.ptr()));
}

nb::object integer_day(nb::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return big_int_day(value);
    return int_day(value.ptr(), v, PyLong_CheckExact(value.ptr()));
}

[[noreturn]] void not_a_date(nb::handle element) {
    std::string shown = nb::repr(element).c_str();
    kv::raise(PyExc_AttributeError,
              "'" + std::string(Py_TYPE(element.ptr())->tp_name) +
                  "' object has no attribute 'year': a date is an integer (YYYYMMDD or "
                  "YYYYMMDDHHMMSS) or an object with year, month and day, "
                  "got " + shown);
}

// year * 10000 + month * 100 + day of a date-like element.
nb::object calendar_day(nb::handle element) {
    PyObject *e = element.ptr();
    if (PyDateTime_CheckExact(e) || PyDate_CheckExact(e)) return kv::dates::day_code_of(element);
    nb::object y = kv::find_attr(element, KV_NAME("year"));
    if (!y.is_valid()) not_a_date(element);
    nb::object m = kv::getattr(element, KV_NAME("month"));
    nb::object d = kv::getattr(element, KV_NAME("day"));
    return kv::dates::day_code_of(y, m, d);
}

nb::object day_of(nb::handle element) {
    PyObject *e = element.ptr();
    if (PyLong_Check(e)) return integer_day(element);
    if (PyObject_TypeCheck(e, (PyTypeObject *)g_np_integer)) {
        nb::object as_int = kv::check(PyNumber_Index(e));
        return integer_day(as_int);
    }
    return calendar_day(element);
}

bool in_set(nb::handle day_set, nb::handle key) {
    int found = PyAnySet_CheckExact(day_set.ptr()) ? PySet_Contains(day_set.ptr(), key.ptr())
                                                  : PySequence_Contains(day_set.ptr(), key.ptr());
    return kv::check_status(found) != 0;
}

// ------------------------------------------------------------ DayLookup

void day_lookup_init(nb::handle self, nb::handle f) {
    nb::object table = kv::bundle::open_table(kv::global(KV_NAME("bcolz")), f);
    nb::object dates = kv::bundle::all_rows(table, f);
    Py_ssize_t rows;
    {
        kv::columns::Column check;
        check.bind_ints(dates, kv::bundle::describe(f));
        rows = check.n;
    }
    // `_index` is the map as read, once every range in it passed the check.
    nb::object index = kv::line_map_of(table, f);
    nb::object checked = kv::checked_line_map(index, rows, f);
    kv::dates::check_dates(dates, checked, f, nullptr, {kv::dates::Unit::Day});
    kv::setattr(self, KV_NAME("_index"), index);
    kv::setattr(self, KV_NAME("_dates"), dates);
}

// The set of the values of rows s to e - 1 of `_dates`, as plain integers.
nb::object get_set(nb::handle self, nb::handle s, nb::handle e) {
    nb::object dates = kv::getattr(self, KV_NAME("_dates"));
    nb::object range = kv::check(PySlice_New(s.ptr(), e.ptr(), nullptr));
    nb::object rows = kv::check(PyObject_GetItem(dates.ptr(), range.ptr()));
    kv::columns::Column values;
    values.bind_ints(rows, "DayLookup._dates");
    nb::object result = kv::check(PySet_New(nullptr));
    kv::columns::visit_ints(values, [&](auto zero) {
        using T = decltype(zero);
        for (Py_ssize_t i = 0; i < values.n; ++i) {
            T v = values.at<T>(i);
            PyObject *item = std::is_signed_v<T> ? PyLong_FromLongLong((long long)v)
                                                 : PyLong_FromUnsignedLongLong((unsigned long long)v);
            nb::object owned = kv::check(item);
            kv::check_status(PySet_Add(result.ptr(), owned.ptr()));
        }
    });
    return result;
}

nb::object cached_set(nb::handle self, Py_ssize_t s, Py_ssize_t e) {
    nb::object a = kv::check(PyLong_FromSsize_t(s)), b = kv::check(PyLong_FromSsize_t(e));
    PyObject *stack[] = {self.ptr(), a.ptr(), b.ptr()};
    return kv::check(PyObject_VectorcallMethod(KV_NAME("_get_set"), stack,
                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object get_days(nb::handle self, nb::handle order_book_id) {
    nb::object index = kv::getattr(self, KV_NAME("_index"));
    Py_ssize_t s, e;
    if (!kv::line_range(index, order_book_id, s, e)) return nb::list();
    return cached_set(self, s, e);
}

nb::object contains(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    nb::object index = kv::getattr(self, KV_NAME("_index"));
    Py_ssize_t s, e;
    if (!kv::line_range(index, order_book_id, s, e)) {
        Py_ssize_t n = PyObject_Length(dates.ptr());
        if (n < 0) throw nb::python_error();
        nb::object out = kv::check(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, Py_NewRef(Py_False));
        return out;
    }
    nb::object day_set = cached_set(self, s, e);
    // A tuple of the dates: what the loop reads cannot change under it. The
    // answers are kept here and the list made once no more code runs.
    nb::object items = kv::check(PySequence_Tuple(dates.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    std::vector<bool> found((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i)
        found[(size_t)i] = in_set(day_set, day_of(PyTuple_GET_ITEM(items.ptr(), i)));
    nb::object out = kv::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), i, Py_NewRef(found[(size_t)i] ? Py_True : Py_False));
    return out;
}

// get_days is asked for every bar (the data proxy's suspension of a day):
// a raw method that binds its own argument.
PyObject *get_days_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    static const char *const names[] = {"order_book_id"};
    static PyObject *const interned[] = {kv::intern("order_book_id")};
    PyObject *in[1];
    if (!kv::bind_args("DayLookup.get_days", args, nargs, kwnames, names, interned, 1, 1, in, true))
        return nullptr;
    return kv::guard([&] { return get_days(self, in[0]); });
}

PyMethodDef day_lookup_methods[] = {
    {"get_days", (PyCFunction)(void (*)(void))get_days_entry, METH_FASTCALL | METH_KEYWORDS,
     "get_days($self, order_book_id)\n--\n\n"
     "The instrument's set of days YYYYMMDD (shared: do not change it), or [] when\n"
     "the table does not list it."},
    {nullptr, nullptr, 0, nullptr}};

void register_day_lookup(nb::module_ &m) {
    nb::object lru_cache = kv::global(KV_NAME("lru_cache"));
    nb::object raw = kv::function("_get_set", &get_set, nb::arg("self").none(),
                                  nb::arg("s").none(), nb::arg("e").none(),
                                  "The set of the days in rows s to e - 1 (memoised).");
    nb::object memoised = lru_cache(nb::none())(raw);
    nb::object cls = kv::declare_class("DayLookup", MOD,
        "The days of each instrument in one day-set table of the bundle.", {
        kv::def("__init__", &day_lookup_init, nb::arg("f").none()),
        kv::value("_get_set", memoised),
        kv::c_methods(day_lookup_methods),
        kv::def("contains", &contains, nb::arg("order_book_id").none(), nb::arg("dates").none(),
                "A new list of booleans, one per date: whether that day is one of the\n"
                "instrument's days."),
    });
    m.attr("DayLookup") = cls;
}

} // namespace

KV_MODULE(day_lookup, m) {
    PyDateTimeAPI = static_cast<PyDateTime_CAPI *>(kv::import_capsule(PyDateTime_CAPSULE_NAME));
    g_np_integer = kv::keep(kv::import_attr("numpy", "integer"));
    kv::bind_module(m, "bcolz");
    kv::bind_module(m, "numpy", "np");
    kv::bind_from(m, "korvat.utils.compat_tools", {"lru_cache"});
    register_day_lookup(m);
}
