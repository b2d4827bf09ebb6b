// korvat.utils.import_tools: import of a module (a mod) by its dotted name,
// with a framed report in the system log when the import fails.
#include "support/binding/kv.hpp"

namespace {

const char *FRAME = "******************************";

nb::object import_mod(nb::handle mod_name) {
    try {
        nb::object import_module = kv::import_attr("importlib", "import_module");
        return import_module(mod_name);
    } catch (nb::python_error &e) {
        // Only ordinary failures are reported; an exit request or a
        // keyboard interrupt passes as it is.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = kv::global(KV_NAME("system_log")).attr("error");
        error(FRAME);
        error("Mod Import Error: {}, error: {}", mod_name, e.value());
        error(FRAME);
        throw;   // the same exception, with its traceback
    }
}

} // namespace

KV_MODULE(import_tools, m) {
    kv::bind_from(m, "korvat.utils.logger", {"system_log"});
    kv::declare(m, {kv::module_fn(m, "import_mod", &import_mod, nb::arg("mod_name").none())});
}
