// korvat.data.tenor_tools: the tenors of the yield curve named by their
// length in days, and the tenor of a holding period.
//
// YIELD_CURVE_TENORS maps a day count to its tenor text (a month counts 30
// days, a year 365); YIELD_CURVE_DURATION lists the day counts in ascending
// order. get_tenor_for(start_date, end_date) answers the tenor with the
// largest day count not above the period's whole days, so "0S" for less
// than 30 days (and for an end before the start) and "50Y" from 18250 days
// on.
#include "support/binding/kv.hpp"

#include <climits>

namespace {

struct Tenor {
    long long days;
    const char *name;
};

// Ascending by day count.
constexpr Tenor TENORS[] = {
    {0, "0S"},     {30, "1M"},    {60, "2M"},    {90, "3M"},    {180, "6M"},   {270, "9M"},
    {365, "1Y"},   {730, "2Y"},   {1095, "3Y"},  {1460, "4Y"},  {1825, "5Y"},  {2190, "6Y"},
    {2555, "7Y"},  {2920, "8Y"},  {3285, "9Y"},  {3650, "10Y"}, {5475, "15Y"}, {7300, "20Y"},
    {10950, "30Y"}, {14600, "40Y"}, {18250, "50Y"},
};
constexpr int N_TENORS = sizeof(TENORS) / sizeof(TENORS[0]);

// The tenor texts, made once: the table and every answer share them.
PyObject *tenor_name(int i) {
    static PyObject *names[N_TENORS] = {};
    if (!names[i]) names[i] = kv::intern(TENORS[i].name);
    return names[i];
}

nb::object get_tenor_for(nb::handle start_date, nb::handle end_date) {
    nb::object delta = kv::check(PyNumber_Subtract(end_date.ptr(), start_date.ptr()));
    nb::object days_value = kv::getattr(delta, KV_NAME("days"));
    nb::object days_int = nb::steal(PyNumber_Index(days_value.ptr()));
    if (!days_int.is_valid()) {
        kv::clear_only({PyExc_TypeError});
        kv::raise(PyExc_TypeError,
                  std::string("get_tenor_for: the difference of the two dates has days of type ") +
                      Py_TYPE(days_value.ptr())->tp_name + ", expected an integer");
    }
    int overflow = 0;
    long long days = PyLong_AsLongLongAndOverflow(days_int.ptr(), &overflow);
    if (days == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) days = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    int taken = 0;
    for (int i = 0; i < N_TENORS && days >= TENORS[i].days; ++i) taken = i;
    return nb::borrow(tenor_name(taken));
}

} // namespace

KV_MODULE(tenor_tools, m) {
    nb::dict tenors;
    for (int i = 0; i < N_TENORS; ++i) tenors[nb::int_(TENORS[i].days)] = nb::borrow(tenor_name(i));
    nb::list durations;
    for (int i = 0; i < N_TENORS; ++i) durations.append(nb::int_(TENORS[i].days));
    kv::declare(m, {
        kv::value("YIELD_CURVE_TENORS", tenors),
        kv::value("YIELD_CURVE_DURATION", durations),
    });
    kv::declare(m, {
        kv::module_fn(m, "get_tenor_for", &get_tenor_for, nb::arg("start_date").none(),
                      nb::arg("end_date").none(),
                      "The tenor text of the period from start_date to end_date: the one with the\n"
                      "largest day count not above the period's whole days."),
    });
}
