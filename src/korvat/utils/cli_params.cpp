// korvat.utils.cli_params: parameter types for the command-line interface.
#include "support/binding/kv.hpp"

namespace {

const char *MOD = "korvat.utils.cli_params";

nb::object date_init(nb::handle self, nb::handle tz) {
    nb::setattr(self, "tz", tz);
    return nb::none();
}

// A command-line value as a pandas Timestamp (no time zone). A value pandas
// cannot read, or reads as no date at all (NaT, from "" or "nat"), is
// reported as the command line's usage error for the parameter rather than
// a traceback or a missing date passed on as if it were one.
nb::object date_convert(nb::handle self, nb::handle value, nb::handle param, nb::handle ctx) {
    nb::object pd = kv::global(KV_NAME("pd"));
    nb::object stamp;
    try {
        stamp = pd.attr("Timestamp")(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_OverflowError))
            throw;
        nb::object message = nb::str("{!r} is not a valid date: {}").format(value, e.value());
        self.attr("fail")(message, param, ctx);
        throw;   // fail always raises; kept for a fail() that returns
    }
    if (stamp.is(pd.attr("NaT"))) {
        self.attr("fail")(nb::str("{!r} is not a valid date").format(value), param, ctx);
        kv::raise(PyExc_ValueError, nb::str("{!r} is not a valid date").format(value).c_str());
    }
    return stamp;
}

nb::object date_name(nb::handle self) {
    nb::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    return cls.attr("__name__").attr("upper")();
}

void register_date(nb::module_ &m) {
    nb::object base = m.attr("click").attr("ParamType");
    nb::object meta = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
    m.attr("Date") = kv::declare_class(meta, "Date", nb::make_tuple(base), MOD, nullptr, {
        kv::def("__init__", &date_init, nb::arg("tz").none() = nb::none()),
        kv::def("convert", &date_convert, nb::arg("value").none(), nb::arg("param").none(),
                nb::arg("ctx").none()),
        kv::prop("name", &date_name),
    });
}

} // namespace

KV_MODULE(cli_params, m) {
    kv::bind_module(m, "click");
    kv::bind_module(m, "pandas", "pd");
    register_date(m);
}
