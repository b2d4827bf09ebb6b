// korvat.data.calendar_vault: the trading calendar of the bundle.
//
// The trading-dates table is a one-dimensional bcolz array of YYYYMMDD
// integers (any integer type). The store converts it once, in table order
// (nothing sorted, filtered or de-duplicated), into a pandas DatetimeIndex
// of midnight timestamps without a time zone, and hands out that very index.
// The index's dates are sealed (support/data/columns.hpp): no array reached
// through it (`values`, `asi8`, their `.base`) can be made writable or
// written. The index's own array can still be given new memory in place
// (`__setstate__` on a `.base`), as any pandas index's can: that changes the
// calendar for every later caller and strands the views handed out before
// (support/README.md says what is and is not kept from callers).
// A value that is not a date YYYYMMDD stops the construction with an error
// naming the table, the row and the value; a damaged chunk, one naming its
// file.
#include "support/data/bundle.hpp"
#include "support/data/columns.hpp"
#include "support/data/date_columns.hpp"
#include "support/binding/kv.hpp"

namespace {

const char *MOD = "korvat.data.calendar_vault";

void calendar_init(nb::handle self, nb::handle f) {
    nb::object table = kv::bundle::open_table(kv::global(KV_NAME("bcolz")), f);
    nb::object values = kv::bundle::all_rows(table, f);
    std::string name = kv::bundle::describe(f);
    nb::object stamps = kv::columns::sealed(kv::dates::midnights(values, name));
    if (!stamps.is_valid()) kv::raise(PyExc_RuntimeError, name + ": the dates could not be sealed");
    // Over the sealed dates themselves: pandas copies nothing.
    nb::object index = kv::global(KV_NAME("pd")).attr("DatetimeIndex")(stamps, nb::arg("copy") = false);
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
    kv::bind_module(m, "bcolz");
    kv::bind_module(m, "pandas", "pd");
    kv::bind_module(m, "numpy", "np");
    register_calendar_vault(m);
}
