// Module initialisation and the C++ interfaces modules export to each other.
//
// KV_MODULE(name, m) { register_x(m); ... }
//   Declares the extension module `name` (the last part of its dotted path).
//   The body runs once per process: it makes the module's classes, tables and
//   functions and records the module's namespace (see `module_namespace`).
//   When the module is imported again (after it was removed from
//   sys.modules, or through importlib.reload) the new module object gets the
//   very objects the first initialisation made, as CPython does for its own
//   single-phase extension modules; nothing in C++ is made twice, so objects
//   built before stay valid and every C++ global keeps pointing at live
//   objects.
//   A failure of the body comes out of the import as nanobind reports it,
//   an ImportError ("Encountered an error while initializing the
//   extension.") with the failure as its cause, except for the errors that
//   always pass out (py.hpp): an interrupt, an exit request, MemoryError and
//   RecursionError leave the import as they are, so that Ctrl-C while a
//   module initialises is a KeyboardInterrupt, not a broken import. A module
//   whose body failed is initialised afresh at its next import.
//
// Module globals read at call time
//   A module binds the host names it uses as its own globals at import (as
//   `from korvat.environment import Environment` would in Python) and C++
//   code reads them from the module's namespace when it needs them, so a
//   test or a mod that rebinds one is honoured: `kv::global(KV_NAME("Environment"))`.
//   The namespace is the dictionary of the first module object, kept for the
//   life of the process.
//
// C++ interfaces between modules (capsules)
//   A module that owns a C++ type other modules need (the trade's field row,
//   the account storage) publishes one struct of pointers through a capsule:
//       struct TradeApi { static constexpr const char *capsule = "korvat.model.trade._C_API";
//                         static constexpr int version = 1; int abi; PyTypeObject *type; ... };
//       static TradeApi api{TradeApi::version, ...};  kv::export_api(m, &api);
//   and a user fetches it once, at its own initialisation:
//       const TradeApi *trade = kv::import_api<TradeApi>();
//   The struct is a static of the owning module and the owner is
//   initialised once, so the pointer stays valid for the process. Types are
//   recognised by the identity of the type object the owner published
//   (PyObject_TypeCheck / Py_IS_TYPE), never by their name or size.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace nb = nanobind;

namespace kv {

// ------------------------------------------------------------ modules

namespace detail {
// What each extension module keeps of its own: the namespace of its first
// module object (a strong reference kept for the process) and whether its
// body ran. Hidden, so every module has its own copy, never the helper
// library's nor another module's.
struct ModuleState {
    PyObject *ns = nullptr;
    bool initialised = false;
};
[[gnu::visibility("hidden")]] inline ModuleState this_module;

// Run `reg` on the first initialisation of the module whose state is
// `state`; on a later one copy the first module's attributes into `m`.
// `internals` is the module's nanobind state (one per domain): the helper
// library, a shared library of its own, takes it from the first module that
// loads it, as nanobind has each binary keep its own pointer.
void init_once(ModuleState &state, nb::detail::nb_internals *internals, nb::module_ &m,
               void (*reg)(nb::module_ &));

// The module's execution slot: init_once on `m`, its failure set as the
// pending error (see KV_MODULE) and -1 returned.
int exec_module(ModuleState &state, nb::detail::nb_internals *internals, PyObject *m,
                void (*reg)(nb::module_ &)) noexcept;

// find_global and current_env on the module namespace `ns` (null: not set up).
PyObject *find_global(PyObject *ns, PyObject *name) noexcept;
nb::object current_env(PyObject *ns);
} // namespace detail

// The value bound to `name` in another module's namespace `globals` (its
// `__dict__`, kept by the caller), read at call time like this module's own
// globals: NameError "name '<name>' is not defined" when it holds none. A
// null `globals` (that module not set up yet) holds nothing.
nb::object global(PyObject *globals, PyObject *name);
nb::object global(PyObject *globals, const char *name);

// The calling module's own namespace, read by the functions below, exists in
// the module only: the helper library has no module of its own, so its code
// is handed the namespace it reads (as `global(globals, name)` is).
#ifndef KV_SUPPORT_BUILD
// The namespace (module `__dict__`) of this extension module, kept for the
// process; null before the module's initialisation began.
inline PyObject *module_namespace() noexcept { return detail::this_module.ns; }

// The value bound to `name` in this module's namespace, as a new reference,
// or null with NameError "name '<name>' is not defined" set.
inline PyObject *find_global(PyObject *name) noexcept {
    return detail::find_global(module_namespace(), name);
}

// find_global as an owned object; the error as nb::python_error.
inline nb::object global(PyObject *name) {
    PyObject *v = find_global(name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}
inline nb::object global(const char *name) {
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key.is_valid()) throw nb::python_error();
    return global(key.ptr());
}

// `Environment.get_instance()` through the module's `Environment` global.
inline nb::object current_env() { return detail::current_env(module_namespace()); }
#endif

// The module `name` as it stands in sys.modules, or an invalid object when it
// is not loaded (nothing is imported).
inline nb::object find_module(PyObject *name) {
    PyObject *m = PyImport_GetModule(name);
    if (!m && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(m);
}

// ------------------------------------------------------ exported C APIs

// Publish `api` (a static struct with `capsule` and `version`, whose first
// member is the int `abi`) as the module attribute `_C_API`.
template <typename Api> void export_api(nb::module_ &m, Api *api) {
    static_assert(requires { Api::capsule; Api::version; api->abi; });
    api->abi = Api::version;
    nb::object cap = nb::steal(PyCapsule_New(api, Api::capsule, nullptr));
    if (!cap.is_valid()) throw nb::python_error();
    m.attr("_C_API") = cap;
}

// The pointer of the capsule `name` ("package.module.attribute"), as
// PyCapsule_Import finds it, the module imported first: PyCapsule_Import
// turns any failure of that import into its own ImportError, an interrupt
// or an exit request among them, where this lets it out as it came. For a
// C API taken at initialisation, numpy's and the datetime module's
// (`PyDateTimeAPI = static_cast<PyDateTime_CAPI *>(kv::import_capsule(
// PyDateTime_CAPSULE_NAME))`) as well as the modules' own.
void *import_capsule(const char *name);

// The struct published by the module named in `Api::capsule` (imported if
// needed), or ImportError when the module publishes another version.
template <typename Api> const Api *import_api() {
    auto *api = static_cast<Api *>(import_capsule(Api::capsule));
    if (api->abi != Api::version) {
        PyErr_Format(PyExc_ImportError, "%s has version %d, expected %d", Api::capsule, api->abi,
                     Api::version);
        throw nb::python_error();
    }
    return api;
}

// import_api for a module that is not to be imported for it: the struct
// when the owning module is already loaded, else null (checked again at the
// next call). For a user whose own imports must not grow, and whose fast
// path only applies to objects the owner made, so that the owner must be
// loaded for it to matter.
template <typename Api> const Api *find_api() {
    static const Api *found = nullptr;
    if (found) return found;
    // The owner's name, interned once and kept for the process.
    static PyObject *const name = [] {
        std::string_view capsule(Api::capsule);
        std::string module(capsule.substr(0, capsule.rfind('.')));
        PyObject *s = PyUnicode_InternFromString(module.c_str());
        if (!s) throw nb::python_error();
        return s;
    }();
    if (!find_module(name).is_valid()) return nullptr;
    found = import_api<Api>();
    return found;
}

} // namespace kv

// NB_MODULE's multi-phase initialisation, with an execution slot of the
// library's own (detail::exec_module), which reports a failure as nanobind
// does but for the errors that always pass out.
#define KV_MODULE(name, variable)                                                                  \
    static void kv_register_##name(nb::module_ &);                                                 \
    static int kv_exec_##name(PyObject *m) {                                                       \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                 \
        if (!::nanobind::detail::internals) return -1;                                             \
        return ::kv::detail::exec_module(::kv::detail::this_module, ::nanobind::detail::internals, \
                                         m, &kv_register_##name);                                  \
    }                                                                                              \
    static PyObject *kv_module_def_##name = nullptr;                                               \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                           \
    extern "C" PyObject *PyInit_##name(void) {                                                     \
        ::nanobind::detail::init_singletons();                                                     \
        if (!::nanobind::detail::nb_backend_init(#name)) return nullptr;                           \
        if (!kv_module_def_##name)                                                                 \
            kv_module_def_##name =                                                                 \
                NB_CALL(module_new)(#name, nullptr, (void *)kv_exec_##name, NB_ABI_MINOR_TAG);     \
        return kv_module_def_##name;                                                               \
    }                                                                                              \
    static void kv_register_##name(nb::module_ &variable)
