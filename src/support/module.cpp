#include "support/module.hpp"

namespace kv {

namespace {

// This shared library's module namespace: a strong reference kept for the
// life of the process (a static may only hold what is never released).
PyObject *g_namespace = nullptr;
bool g_initialised = false;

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

void init_once(nb::module_ &m, void (*reg)(nb::module_ &)) {
    if (g_initialised) {
        // Copy from a snapshot of the items: the copy may run Python code
        // (a key's __eq__), which must not see a dictionary changing under it.
        nb::object items = nb::steal(PyDict_Items(g_namespace));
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
    Py_XSETREF(g_namespace, ns);
    reg(m);
    g_initialised = true;
}

} // namespace detail

PyObject *module_namespace() noexcept { return g_namespace; }

PyObject *find_global(PyObject *name) noexcept {
    PyObject *v = g_namespace ? PyDict_GetItemWithError(g_namespace, name) : nullptr;
    if (v) return Py_NewRef(v);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

nb::object global(PyObject *name) {
    PyObject *v = find_global(name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object global(PyObject *globals, PyObject *name) {
    PyObject *v = globals ? PyDict_GetItemWithError(globals, name) : nullptr;
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object global(const char *name) {
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key.is_valid()) throw nb::python_error();
    return global(key.ptr());
}

nb::object current_env() {
    static PyObject *const env_name = PyUnicode_InternFromString("Environment");
    static PyObject *const get_instance = PyUnicode_InternFromString("get_instance");
    nb::object env_cls = global(env_name);
    nb::object env = nb::steal(PyObject_CallMethodNoArgs(env_cls.ptr(), get_instance));
    if (!env.is_valid()) throw nb::python_error();
    return env;
}

} // namespace kv
