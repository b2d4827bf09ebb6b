// korvat.utils.compat_tools: text-encoding helpers and the memoising
// decorator whose caches can all be emptied at once.
//
// `lru_cache(...)` wraps the standard functools.lru_cache: every function it
// memoises is appended to the module's `cached_functions` registry, and
// `clear_all_cached_functions()` calls `cache_clear` on each entry. The
// module's globals (`origin_lru_cache`, `cached_functions`) are read at call
// time, the way a Python module reads them.
#include "support/binding/kv.hpp"

namespace {

const char *MOD = "korvat.utils.compat_tools";

// Under CPython 3 every text is already what the callers want.
nb::object to_utf8(nb::handle string) { return nb::borrow(string); }

// `string.decode("utf-8")`; an argument without a decode attribute, or whose
// decode raises an attribute error, comes back as it is.
nb::object from_utf8(nb::handle string) {
    nb::object decode = kv::find_attr(string, KV_NAME("decode"));
    if (!decode.is_valid()) return nb::borrow(string);
    PyObject *text = PyObject_CallOneArg(decode.ptr(), KV_NAME("utf-8"));
    if (text) return nb::steal(text);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(string);
}

// Apply the standard factory with the remembered arguments to `func`, record
// the memoised function in the registry and return it.
nb::object memoise(nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::object factory = kv::global(KV_NAME("origin_lru_cache"));
    nb::object kw = kv::check(PyDict_Copy(kwargs.ptr()));
    nb::object make = kv::check(PyObject_Call(factory.ptr(), args.ptr(), kw.ptr()));
    nb::object cached = make(func);
    kv::global(KV_NAME("cached_functions")).attr("append")(cached);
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
    return kv::signed_function(impl, MOD, "lru_cache.<locals>.decorator", {{"func"}});
}

void clear_all_cached_functions() {
    // An iterator over the list, which a cache_clear may change.
    for (nb::handle fn : kv::global(KV_NAME("cached_functions"))) fn.attr("cache_clear")();
}

} // namespace

KV_MODULE(compat_tools, m) {
    kv::bind_module(m, "six");
    kv::declare(m, {
        kv::module_fn(m, "to_utf8", &to_utf8, nb::arg("string").none(),
                      "Return the argument unchanged (texts are already Unicode)."),
        kv::module_fn(m, "from_utf8", &from_utf8, nb::arg("string").none(),
                      "Decode UTF-8 bytes to text; anything without a usable decode() is "
                      "returned as is."),
    });
    kv::bind_from(m, "functools", {{"origin_lru_cache", "lru_cache"}});
    kv::declare(m, {kv::value("cached_functions", nb::list())});
    kv::declare(m, {
        kv::module_fn(m, "lru_cache", &lru_cache,
                      "lru_cache(*args, **kwargs)\n--\n\n"
                      "Decorator factory: memoise with functools.lru_cache(*args, **kwargs) "
                      "and\nrecord the memoised function so that clear_all_cached_functions() "
                      "empties it."),
        kv::module_fn(m, "clear_all_cached_functions", &clear_all_cached_functions,
                      "Empty the cache of every function memoised through lru_cache."),
    });
    kv::bind_from(m, "inspect", {"signature"});
}
