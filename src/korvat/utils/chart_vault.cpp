// korvat.utils.chart_vault: the store of the points of the user's plot
// series, series name -> {date-time: value}.
#include "support/binding/kv.hpp"

namespace {

const char *MOD = "korvat.utils.chart_vault";

PyObject *plots_name() { return KV_NAME("_plots"); }

// _plots = defaultdict(dict), through the module's `defaultdict`.
nb::object chart_init(nb::handle self) {
    nb::object plots =
        kv::global(KV_NAME("defaultdict"))(nb::handle(reinterpret_cast<PyObject *>(&PyDict_Type)));
    kv::setattr(self, plots_name(), plots);
    return nb::none();
}

// _plots[series_name][dt] = value; the series is created on its first point.
nb::object add_plot(nb::handle self, nb::handle dt, nb::handle series_name, nb::handle value) {
    nb::object plots = kv::getattr(self, plots_name());
    nb::object series = kv::check(PyObject_GetItem(plots.ptr(), series_name.ptr()));
    kv::check_status(PyObject_SetItem(series.ptr(), dt.ptr(), value.ptr()));
    return nb::none();
}

// The store itself, not a copy.
nb::object get_plots(nb::handle self) { return kv::getattr(self, plots_name()); }

void register_chart_vault(nb::module_ &m) {
    m.attr("ChartVault") = kv::declare_class("ChartVault", MOD, nullptr, {
        kv::def("__init__", &chart_init),
        kv::def("add_plot", &add_plot, nb::arg("dt").none(), nb::arg("series_name").none(),
                nb::arg("value").none()),
        kv::def("get_plots", &get_plots),
    });
}

} // namespace

KV_MODULE(chart_vault, m) {
    kv::bind_from(m, "collections", {"defaultdict"});
    register_chart_vault(m);
}
