#include "support/bundle.hpp"

#include "support/columns.hpp"
#include "support/py.hpp"

#include <type_traits>

namespace kv::bundle {

std::string describe(nb::handle path) {
    PyObject *s = PyObject_Str(path.ptr());
    if (!s) {
        PyErr_Clear();
        s = PyObject_Repr(path.ptr());
        if (!s) {
            PyErr_Clear();
            return "<table>";
        }
    }
    nb::object text = nb::steal(s);
    const char *c = PyUnicode_AsUTF8(text.ptr());
    if (!c) {
        PyErr_Clear();
        return "<table>";
    }
    return c;
}

nb::object open_table(nb::handle bcolz, nb::handle path) {
    try {
        return bcolz.attr("open")(path, "r");
    } catch (nb::python_error &e) {
        kv::add_note(e, "while opening the table " + describe(path));
        throw;
    }
}

nb::object column(nb::handle cols, const char *name, const std::string &table) {
    nb::object found = kv::find_item(cols, nb::str(name));
    if (!found.is_valid()) kv::raise(PyExc_KeyError, table + " has no column '" + name + "'");
    return found;
}

bool epoch_days(std::int64_t v, std::int64_t &days) {
    if (v < 10000101 || v > 99991231) return false;
    std::int64_t y = v / 10000, m = v / 100 % 100, d = v % 100;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > month_days[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
    // Days from civil (proleptic Gregorian calendar).
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    days = era * 146097 + doe - 719468;
    return true;
}

nb::object midnights(nb::handle values, const std::string &table) {
    constexpr std::int64_t micros_per_day = 86400LL * 1000000LL;
    columns::Column dates;
    dates.bind_ints(values, table);
    nb::object out = nb::module_::import_("numpy").attr("empty")(dates.n, "datetime64[us]");
    nb::object counts = out.attr("view")("int64");
    columns::Column target;
    if (!target.bind(counts.ptr(), true) || target.kind != columns::Kind::Int || target.size != 8 ||
        target.n != dates.n)
        raise(PyExc_RuntimeError, "numpy did not give a datetime64[us] array of the dates' length");
    char *to = const_cast<char *>(target.data);
    Py_ssize_t bad = -1;
    columns::visit_ints(dates, [&](auto zero) {
        using T = decltype(zero);
        for (Py_ssize_t i = 0; i < dates.n; ++i) {
            T v = dates.at<T>(i);
            std::int64_t days;
            bool fits = std::is_signed_v<T> || (unsigned long long)v <= (unsigned long long)INT64_MAX;
            if (!fits || !epoch_days((std::int64_t)v, days)) {
                bad = i;
                return;
            }
            std::int64_t stamp = days * micros_per_day;
            std::memcpy(to + i * target.stride, &stamp, sizeof stamp);
        }
    });
    if (bad >= 0)
        raise(PyExc_ValueError, table + ": row " + std::to_string(bad) + " holds " +
                                    columns::int_text(columns::int_at(dates, bad)) +
                                    ", which is not a date YYYYMMDD");
    return out;
}

} // namespace kv::bundle
