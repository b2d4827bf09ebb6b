// korvat.utils.chart_vault: the store of the points of the user's plot
// series, series name -> {date-time: value}.
#include "support/kv.hpp"

namespace {

const char *MOD = "korvat.utils.chart_vault";

PyObject *plots_name() {
    static PyObject *const name = kv::intern("_plots");
    return name;
}

nb::object chart_init(nb::handle self) {
    nb::object defaultdict = nb::module_::import_(MOD).attr("defaultdict");
    nb::object plots = defaultdict(nb::handle(reinterpret_cast<PyObject *>(&PyDict_Type)));
    if (PyObject_SetAttr(self.ptr(), plots_name(), plots.ptr()) < 0) throw nb::python_error();
    return nb::none();
}

// _plots[series_name][dt] = value; the series is created on its first point.
nb::object add_plot(nb::handle self, nb::handle dt, nb::handle series_name, nb::handle value) {
    nb::object plots = kv::check(PyObject_GetAttr(self.ptr(), plots_name()));
    nb::object series = kv::check(PyObject_GetItem(plots.ptr(), series_name.ptr()));
    if (PyObject_SetItem(series.ptr(), dt.ptr(), value.ptr()) < 0) throw nb::python_error();
    return nb::none();
}

// The store itself, not a copy.
nb::object get_plots(nb::handle self) {
    return kv::check(PyObject_GetAttr(self.ptr(), plots_name()));
}

} // namespace

NB_MODULE(chart_vault, m) {
    m.attr("defaultdict") = kv::import_attr("collections", "defaultdict");

    nb::object type = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    nb::tuple bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    m.attr("ChartVault") = kv::make_class(type, "ChartVault", bases, MOD, [](nb::object &ns) {
        ns["__init__"] = kv::method("__init__", &chart_init);
        ns["add_plot"] = kv::method("add_plot", &add_plot, nb::arg("dt").none(),
                                    nb::arg("series_name").none(), nb::arg("value").none());
        ns["get_plots"] = kv::method("get_plots", &get_plots);
    });
}
