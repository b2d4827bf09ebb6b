// korvat.data.calendar_vault: the trading calendar of the bundle.
//
// The trading-dates table is a one-dimensional bcolz array of YYYYMMDD
// integers (any integer type). The store converts it once, in table order
// (nothing sorted, filtered or de-duplicated), into a pandas DatetimeIndex
// of midnight timestamps without a time zone, and hands out that very index.
// A value that is not a date YYYYMMDD stops the construction with an error
// naming the table, the row and the value.
#include "support/bundle.hpp"
#include "support/kv.hpp"

namespace {

const char *MOD = "korvat.data.calendar_vault";

constexpr long long MICROS_PER_DAY = 86400LL * 1000000LL;

// The dates of `values` as a numpy datetime64[us] array.
nb::object to_datetimes(nb::handle values, nb::handle table_path) {
    std::string table = kv::bundle::describe(table_path);
    kv::bundle::Ints dates(values, table);
    Py_ssize_t n = dates.size();
    nb::object np = kv::global("np");
    nb::object out = np.attr("empty")(n, "datetime64[us]");
    nb::object as_ints = out.attr("view")("int64");
    Py_buffer view;
    kv::check_status(PyObject_GetBuffer(as_ints.ptr(), &view, PyBUF_CONTIG));
    auto *target = static_cast<long long *>(view.buf);
    bool ok = true;
    Py_ssize_t bad_row = 0;
    std::string bad_value;
    dates.visit([&]<typename T>() {
        for (Py_ssize_t i = 0; i < n && ok; ++i) {
            T v = dates.at<T>(i);
            std::int64_t days;
            bool fits = std::is_signed_v<T> || (unsigned long long)v <= (unsigned long long)INT64_MAX;
            if (fits && kv::bundle::epoch_days((std::int64_t)v, days)) {
                target[i] = days * MICROS_PER_DAY;
            } else {
                ok = false;
                bad_row = i;
                bad_value = std::to_string(v);
            }
        }
    });
    PyBuffer_Release(&view);
    if (!ok)
        kv::raise(PyExc_ValueError, table + ": row " + std::to_string(bad_row) + " holds " +
                                        bad_value + ", which is not a date YYYYMMDD");
    return out;
}

void calendar_init(nb::handle self, nb::handle f) {
    nb::object table = kv::bundle::open_table(kv::global("bcolz"), f);
    nb::object whole = kv::check(PySlice_New(nullptr, nullptr, nullptr));
    nb::object values = kv::check(PyObject_GetItem(table.ptr(), whole.ptr()));
    nb::object stamps = to_datetimes(values, f);
    nb::object index = kv::global("pd").attr("DatetimeIndex")(stamps);
    kv::setattr(self, KV_NAME("_dates"), index);
}

nb::object get_trading_calendar(nb::handle self) { return kv::getattr(self, KV_NAME("_dates")); }

void register_calendar_vault(nb::module_ &m) {
    m.attr("CalendarVault") = kv::declare_class("CalendarVault", MOD,
        "The trading days of the bundle as one pandas DatetimeIndex.", {
        kv::def("__init__", &calendar_init, nb::arg("f").none()),
        kv::def("get_trading_calendar", &get_trading_calendar,
                "The trading days (the store's own index, not a copy)."),
    });
}

} // namespace

KV_MODULE(calendar_vault, m) {
    kv::declare(m, {
        kv::value("bcolz", nb::module_::import_("bcolz")),
        kv::value("pd", nb::module_::import_("pandas")),
        kv::value("np", nb::module_::import_("numpy")),
    });
    register_calendar_vault(m);
}
