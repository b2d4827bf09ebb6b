/*
 * Turns date-like Python values into day codes, in C for plain values and through Python's own
 * arithmetic for the rest. A date object is split into its parts first, and parts read by
 * attribute go on to the three-part overload. The end of a history comes from the proxy instead,
 * and pandas is imported only when the proxy has no earlier day.
 */
#include "support/data/date_values.hpp"

#include "support/binding/kv.hpp"
#include "support/binding/py.hpp"
#include "support/data/dates.hpp"

#include <datetime.h>

namespace kv::dates {

namespace {

// The parts of an exact int within the range whose code fits 64 bits.
bool small_int(PyObject *v, long long &out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    // Parts below 2^40, about 1.1e12, keep the year's term near 1.1e16, far inside 64 bits, so
    // day_code cannot overflow on them.
    const long long lim = 1LL << 40;
    return !overflow && out > -lim && out < lim;
}

}   // namespace

nb::object day_code_of(nb::handle year, nb::handle month, nb::handle day) {
    long long y, m, d;
    if (small_int(year.ptr(), y) && small_int(month.ptr(), m) && small_int(day.ptr(), d))
        return kv::check(PyLong_FromLongLong(day_code(y, m, d)));
    nb::object k10000 = nb::int_(10000), k100 = nb::int_(100);
    nb::object a = kv::check(PyNumber_Multiply(year.ptr(), k10000.ptr()));
    nb::object b = kv::check(PyNumber_Multiply(month.ptr(), k100.ptr()));
    nb::object ab = kv::check(PyNumber_Add(a.ptr(), b.ptr()));
    return kv::check(PyNumber_Add(ab.ptr(), day.ptr()));
}

nb::object day_code_of(nb::handle date) {
    // This source's own pointer to the datetime C API (one per source).
    if (!PyDateTimeAPI) {
        // The exact type checks below read this pointer, so it must be set before them.
        PyDateTimeAPI = static_cast<PyDateTime_CAPI *>(kv::import_capsule(PyDateTime_CAPSULE_NAME));
    }
    PyObject *e = date.ptr();
    // Subclasses, a pandas Timestamp among them, fail the exact checks and are read by attribute.
    if (PyDateTime_CheckExact(e) || PyDate_CheckExact(e))
        return kv::check(PyLong_FromLongLong(
            day_code(PyDateTime_GET_YEAR(e), PyDateTime_GET_MONTH(e), PyDateTime_GET_DAY(e))));
    nb::object y = kv::getattr(date, KV_NAME("year"));
    nb::object m = kv::getattr(date, KV_NAME("month"));
    nb::object d = kv::getattr(date, KV_NAME("day"));
    return day_code_of(y, m, d);
}

nb::object history_end_before(nb::handle proxy, nb::handle date) {
    try {
        return kv::call_method(proxy, KV_NAME("get_previous_trading_date"), date);
    } catch (nb::python_error &e) {
        // Only the host's proxy says "no such day" with NoTradingDate; its
        // module is loaded once such a proxy exists.
        nb::object host = kv::find_module(KV_NAME("korvat.data_proxy"));
        // While the module is not loaded there is no class to match, and the proxy's error goes on
        // unchanged.
        nb::object none_there = host.is_valid() ? kv::find_attr(host, KV_NAME("NoTradingDate")) : nb::object();
        if (!none_there.is_valid() || !e.matches(none_there)) throw;
    }
    nb::object timestamp = kv::import_attr("pandas", "Timestamp");
    // For 2015-01-05 this is midnight of that day, and the subtraction below gives 2015-01-04
    // 00:00.
    nb::object day = kv::check(PyObject_CallOneArg(timestamp.ptr(), date.ptr()));
    nb::object one_day = kv::import_attr("pandas", "Timedelta")(nb::arg("days") = 1);
    return kv::check(PyNumber_Subtract(day.ptr(), one_day.ptr()));
}

}   // namespace kv::dates
