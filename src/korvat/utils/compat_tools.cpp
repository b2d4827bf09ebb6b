// korvat.utils.compat_tools: text-encoding helpers and the memoising
// decorator whose caches can all be emptied at once.
//
// `lru_cache(...)` wraps the standard functools.lru_cache: every function it
// memoises is appended to the module's `cached_functions` registry, and
// `clear_all_cached_functions()` calls `cache_clear` on each entry.
#include "support/kv.hpp"

#include <nanobind/stl/string.h>

namespace {

const char *MOD = "korvat.utils.compat_tools";

// The module as it stands in sys.modules: its attributes are read at call
// time, the way a Python module reads its globals.
nb::object this_module() { return kv::loaded_module(KV_NAME("korvat.utils.compat_tools")); }

nb::object from_utf8(nb::handle string) {
    PyObject *decode = PyObject_GetAttrString(string.ptr(), "decode");
    if (!decode) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(string);
    }
    nb::object fn = nb::steal(decode);
    PyObject *text = PyObject_CallOneArg(fn.ptr(), KV_NAME("utf-8"));
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(string);
    }
    return nb::steal(text);
}

// Apply the standard factory with the remembered arguments to `func`, record
// the memoised function in the registry and return it.
nb::object memoise(nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::object module = this_module();
    nb::object factory = module.attr("origin_lru_cache");
    nb::object kw = nb::steal(PyDict_Copy(kwargs.ptr()));
    if (!kw.is_valid()) throw nb::python_error();
    nb::object make = nb::steal(PyObject_Call(factory.ptr(), args.ptr(), kw.ptr()));
    if (!make.is_valid()) throw nb::python_error();
    nb::object cached = make(func);
    nb::object registry = module.attr("cached_functions");
    registry.attr("append")(cached);
    return cached;
}

nb::object lru_cache(nb::args args, nb::kwargs kwargs) {
    nb::object params = nb::make_tuple(args, kwargs);
    nb::object impl = nb::cpp_function(
        [params](nb::handle func) {
            return memoise(func, nb::tuple(params)[0], nb::tuple(params)[1]);
        },
        nb::name("decorator"), nb::arg("func").none());
    // A function object with a __dict__, named like the closure it stands for.
    nb::object decorator = kv::attr_function(impl);
    nb::setattr(decorator, "__name__", nb::str("decorator"));
    nb::setattr(decorator, "__qualname__", nb::str("lru_cache.<locals>.decorator"));
    nb::setattr(decorator, "__module__", nb::str(MOD));
    nb::setattr(decorator, "__doc__", nb::none());
    nb::setattr(decorator, "__text_signature__", nb::str("(func)"));
    return decorator;
}

void clear_all_cached_functions() {
    nb::object registry = this_module().attr("cached_functions");
    for (nb::handle fn : registry) fn.attr("cache_clear")();
}

} // namespace

NB_MODULE(compat_tools, m) {
    m.attr("six") = nb::module_::import_("six");

    // Under CPython 3 every text is already what the callers want.
    m.def("to_utf8", [](nb::handle string) { return nb::borrow(string); }, nb::arg("string").none(),
          "Return the argument unchanged (texts are already Unicode).");
    m.def("from_utf8", &from_utf8, nb::arg("string").none(),
          "Decode UTF-8 bytes to text; anything without a usable decode() is returned as is.");

    m.attr("origin_lru_cache") = kv::import_attr("functools", "lru_cache");
    m.attr("cached_functions") = nb::list();

    m.def("lru_cache", &lru_cache,
          "lru_cache(*args, **kwargs)\n--\n\n"
          "Decorator factory: memoise with functools.lru_cache(*args, **kwargs) and\n"
          "record the memoised function so that clear_all_cached_functions() empties it.");
    m.def("clear_all_cached_functions", &clear_all_cached_functions,
          "Empty the cache of every function memoised through lru_cache.");

    m.attr("signature") = kv::import_attr("inspect", "signature");
}
