#include "support/binding/module.hpp"

namespace kv {

namespace {

// Attributes that belong to each module object itself, not to what the
// first initialisation made. `__doc__` is not one of them: the body sets the
// module's docstring, and a module imported again keeps it.
bool own_attribute(PyObject *key) {
    static const char *const names[] = {"__name__",   "__package__", "__loader__", "__spec__",
                                        "__file__",   "__path__",    "__cached__", "__builtins__"};
    if (!PyUnicode_Check(key)) return false;
    for (const char *n : names)
        if (PyUnicode_CompareWithASCIIString(key, n) == 0) return true;
    return false;
}

} // namespace

namespace detail {

void init_once(ModuleState &state, nb::detail::nb_internals *internals, nb::module_ &m,
               void (*reg)(nb::module_ &)) {
    // This library's own copies of nanobind's per-binary state, filled once:
    // every module of the domain hands in the same internals.
    if (!nb::detail::internals) {
        nb::detail::init_singletons();
        nb::detail::internals = internals;
    }
    if (state.initialised) {
        // Copy from a snapshot of the items: the copy may run Python code
        // (a key's __eq__), which must not see a dictionary changing under it.
        nb::object items = nb::steal(PyDict_Items(state.ns));
        if (!items.is_valid()) throw nb::python_error();
        PyObject *target = PyModule_GetDict(m.ptr());
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
            PyObject *key = PyTuple_GET_ITEM(pair, 0);
            if (own_attribute(key)) continue;
            if (PyDict_SetItem(target, key, PyTuple_GET_ITEM(pair, 1)) < 0)
                throw nb::python_error();
        }
        return;
    }
    PyObject *ns = PyModule_GetDict(m.ptr());
    Py_INCREF(ns);
    Py_XSETREF(state.ns, ns);
    reg(m);
    state.initialised = true;
}

PyObject *find_global(PyObject *ns, PyObject *name) noexcept {
    PyObject *v = ns ? PyDict_GetItemWithError(ns, name) : nullptr;
    if (v) return Py_NewRef(v);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

nb::object current_env(PyObject *ns) {
    static PyObject *const env_name = PyUnicode_InternFromString("Environment");
    static PyObject *const get_instance = PyUnicode_InternFromString("get_instance");
    PyObject *env_cls = find_global(ns, env_name);
    if (!env_cls) throw nb::python_error();
    nb::object cls = nb::steal(env_cls);
    nb::object env = nb::steal(PyObject_CallMethodNoArgs(cls.ptr(), get_instance));
    if (!env.is_valid()) throw nb::python_error();
    return env;
}

} // namespace detail

nb::object global(PyObject *globals, PyObject *name) {
    PyObject *v = globals ? PyDict_GetItemWithError(globals, name) : nullptr;
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object global(PyObject *globals, const char *name) {
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key.is_valid()) throw nb::python_error();
    return global(globals, key.ptr());
}

} // namespace kv
