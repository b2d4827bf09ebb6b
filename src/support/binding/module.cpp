#include "support/binding/module.hpp"
#include "support/binding/py.hpp"

#include <cstdint>
#include <new>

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

void *import_capsule(const char *name) {
    std::string_view dotted(name);
    const std::size_t dot = dotted.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string module(dotted.substr(0, dot));
        nb::object imported = nb::steal(PyImport_ImportModule(module.c_str()));
        if (!imported.is_valid()) throw nb::python_error();
    }
    void *pointer = PyCapsule_Import(name, 0);
    if (!pointer) throw nb::python_error();
    return pointer;
}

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

int exec_module(ModuleState &state, nb::detail::nb_internals *internals, PyObject *m,
                void (*reg)(nb::module_ &)) noexcept {
    try {
        nb::module_ module = nb::borrow<nb::module_>(m);
        init_once(state, internals, module, reg);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
        if (!always_passes(PyErr_Occurred()))
            nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

namespace {

// Globals read lately, by namespace and name (a small table by their
// addresses; nothing held): the value a namespace held under a name, with
// the namespace's version then. A dictionary gets a new version at every
// change and no two states of any dictionaries share one, so while the
// namespace's version is the one read, it still holds that very value
// (alive: the namespace holds it, and the caller holds the namespace).
struct GlobalSeen {
    PyObject *ns = nullptr, *name = nullptr, *value = nullptr;
    std::uint64_t version = 0;
};
constexpr int global_seen_bits = 9;
GlobalSeen g_global_seen[1 << global_seen_bits];

} // namespace

PyObject *find_global(PyObject *ns, PyObject *name) noexcept {
    if (!ns) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return nullptr;
    }
    const std::uint64_t mixed =
        ((std::uint64_t)(std::uintptr_t)ns ^ ((std::uint64_t)(std::uintptr_t)name << 1)) *
        0x9E3779B97F4A7C15ull;
    GlobalSeen &seen = g_global_seen[mixed >> (64 - global_seen_bits)];
    const std::uint64_t version = dict_version(ns);
    if (seen.ns == ns && seen.name == name && version != 0 && seen.version == version)
        return Py_NewRef(seen.value);
    PyObject *v = PyDict_GetItemWithError(ns, name);
    if (v) {
        // Remembered unless the look-up itself changed the namespace (a
        // key's comparison runs code).
        if (dict_version(ns) == version) seen = GlobalSeen{ns, name, v, version};
        return Py_NewRef(v);
    }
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
