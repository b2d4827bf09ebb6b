// Helpers every korvat extension module uses to build real Python classes
// (enumerations, abstract interfaces, C++-backed subclassable bases) and
// function objects that carry attributes.
#pragma once

#include <nanobind/nanobind.h>
#include "support/binding/module.hpp"
#include "support/binding/py.hpp"
#include <nanobind/stl/string.h>

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace kv {

// ------------------------------------------------------- class building

using Filler = std::function<void(nb::object &ns)>;

// Build a class by calling `meta(name, bases, ns)`. The namespace comes from
// `meta.__prepare__(name, bases)` when the metaclass has one, and `fill`
// puts methods, properties and attributes into it in declaration order
// (assign with `ns["name"] = value` on the nb::object, which calls the
// namespace's own __setitem__).
// `__module__` and `__qualname__` are set so instances and members pickle.
nb::object make_class(nb::handle meta, const char *name, nb::handle bases,
                      const char *module, const Filler &fill = {},
                      const char *doc = nullptr, const char *qualname = nullptr);

// `abc.ABCMeta(name, bases, ns)`: an abstract interface or a base that
// Python subclasses. Mark abstract operations with `abstract_method`.
nb::object make_abc(const char *name, nb::handle bases, const char *module,
                    const Filler &fill = {}, const char *doc = nullptr);

// An `enum.Enum` subclass of `base` (an enumeration class without members)
// with members in the given order.
using Members = std::vector<std::pair<std::string, nb::object>>;
nb::object make_enum(nb::handle base, const char *name, const Members &members,
                     const char *module, const Filler &fill = {},
                     const char *doc = nullptr);

// A method for a class namespace: a nanobind function whose first argument
// is `self`; it binds like a Python function.
template <typename F, typename... Extra>
nb::object method(const char *name, F &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name),
                            extra...);
}

// A plain (unbound) function object, e.g. for a staticmethod or module attr.
template <typename F, typename... Extra>
nb::object function(const char *name, F &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
}

// builtins.property(getter[, setter]); visible to `vars(cls)` and
// `isinstance(x, property)`.
nb::object property(nb::handle getter, nb::handle setter = nb::handle());
nb::object staticmethod(nb::handle fn);
nb::object classmethod(nb::handle fn);

// A parameter that takes any object, None included, as a Python parameter
// does (nanobind refuses None unless told): `kv::arg("name")`, with a default
// `kv::arg("safe_mode") = false`.
inline auto arg(const char *name) { return nb::arg(name).none(); }

// ---------------------------------------------------- declaration tables

// Classes and modules are declared as tables of (name, object) entries fed to
// one loop, in declaration order:
//   kv::declare_class(type_meta, "Portfolio", bases, MOD, "doc", {
//       kv::def("order", &order, nb::arg("order_book_id").none(), ..., "doc"),
//       kv::prop("accounts", &accounts, "doc"),
//       kv::value("__abandon_properties__", names),
//   });
//   kv::declare(m, { kv::module_fn(m, "import_mod", &import_mod, nb::arg("mod_name").none()) });
// C API definitions take their places in a table too (`c_methods`,
// `raw_properties`, below): a class' body reads in one table, in order.
struct Entry {
    const char *name;
    nb::object value;
    // A run of `count` C API definitions from `defs` in place of a value:
    // method descriptors, made once the class exists, or raw properties.
    PyMethodDef *defs = nullptr;
    std::size_t count = 0;
    bool raw_properties = false;
};
using Table = std::initializer_list<Entry>;

// `ns[name] = value` for every entry (through the namespace's own __setitem__).
// C methods need their class: they are declared with declare_class or
// declare(cls, ...), never into a bare namespace (TypeError).
void fill(nb::object &ns, Table entries);
// `setattr(m, name, value)` for every entry; C methods only when `m` is a class.
void declare(nb::handle m, Table entries);
// make_class over a table. A C method keeps its place in the class body:
// the place is held while the namespace is filled and the method descriptor
// takes it as soon as the class exists (the metaclass must keep the
// namespace's order and values, as `type` and `abc.ABCMeta` do; not `enum`).
nb::object declare_class(nb::handle meta, const char *name, nb::handle bases, const char *module,
                         const char *doc, Table entries, const char *qualname = nullptr);
// A plain class: made by `type`, with `object` as its only base.
nb::object declare_class(const char *name, const char *module, const char *doc, Table entries);
// The metaclass and the bases of a plain class: `type` and `(object,)`.
inline nb::handle type_meta() { return (PyObject *)&PyType_Type; }
nb::object object_bases();

inline Entry value(const char *name, nb::object v) { return {name, std::move(v)}; }
// A method (first parameter self).
template <typename F, typename... Extra> Entry def(const char *name, F &&f, const Extra &...extra) {
    return {name, method(name, std::forward<F>(f), extra...)};
}
// A read-only builtins.property over getter(self).
template <typename F, typename... Extra>
Entry prop(const char *name, F &&getter, const Extra &...extra) {
    return {name, property(method(name, std::forward<F>(getter), extra...))};
}
// An abstract operation (a method carrying __isabstractmethod__).
template <typename F, typename... Extra>
Entry abstract(const char *name, F &&f, const Extra &...extra);
// A method handed out as a callback (an event listener): it binds as a
// Python function does, so `obj.name` is a real bound method (types.MethodType)
// equal to the next one read, and a bus or a caller can compare or remove it.
// `qualname` is "Class.name". Defined below attr_function.
template <typename F, typename... Extra>
Entry callback_def(const char *module, const char *qualname, const char *name, F &&f,
                   const Extra &...extra);

// ------------------------------------------------ C API method tables

// Methods written against the C API, as table entries: for methods on a
// measured hot path, and for classes whose operations must carry no
// docstring (a nanobind function always shows its signature). Each
// PyMethodDef (static; a table may end with a zeroed entry) becomes a
// method descriptor of the class, a class method with METH_CLASS:
//   kv::declare_class("EventBus", MOD, nullptr, {kv::c_methods(bus_methods)});
//   kv::def(...), kv::c_method(get_bar_def), kv::def(...),
inline Entry c_method(PyMethodDef &def) { return {def.ml_name, nb::object(), &def, 1}; }
template <std::size_t N> Entry c_methods(PyMethodDef (&defs)[N]) {
    std::size_t n = N > 0 && !defs[N - 1].ml_name ? N - 1 : N;
    return {n ? defs[0].ml_name : "", nb::object(), defs, n};
}
// The definition of a raw property's getter `fn(nullptr, obj)` (METH_O).
constexpr PyMethodDef getter_def(const char *name, PyCFunction fn, const char *doc) {
    return {name, fn, METH_O, doc};
}
// Raw properties (`raw_property`) in table order, one per PyMethodDef.
template <std::size_t N> Entry raw_properties(PyMethodDef (&defs)[N]) {
    std::size_t n = N > 0 && !defs[N - 1].ml_name ? N - 1 : N;
    return {n ? defs[0].ml_name : "", nb::object(), defs, n, true};
}

// A builtin function of module `m` from a static PyMethodDef (`__self__` the
// module, `__module__` its name), as CPython makes a C module's functions.
// Unlike a nanobind function it pickles by reference (module and name),
// which is what a rebuild function named in a pickle needs.
nb::object builtin_function(nb::handle m, PyMethodDef *def);

// builtins.property over a raw METH_O getter (`def`, static): the cheapest
// property read the interpreter offers, for measured hot getters. Its
// `__doc__` is the getter's.
nb::object raw_property(PyMethodDef *def);

// The attribute slot `def` (static) of the type `owner` as a descriptor, to
// put in a class namespace where a table declares the class' members in
// order.
nb::object getset_descriptor(PyTypeObject *owner, PyGetSetDef *def);

// A module function: a function of module `m` (its `__module__` and
// `__qualname__` set, as a nanobind function made without a scope lacks
// them):
//   kv::declare(m, { kv::module_fn(m, "import_mod", &import_mod, nb::arg("mod_name").none()) });
// nanobind binds such a function in `m` as it is made, so where the order of
// the module's names matters, a table of them follows the values bound
// before them (rather than sharing a table with those values).
template <typename F, typename... Extra>
Entry module_fn(nb::handle m, const char *name, F &&f, const Extra &...extra) {
    return {name, nb::cpp_function(std::forward<F>(f), nb::scope(m), nb::name(name), extra...)};
}

// ---------------------------------------------- attribute-carrying callables

// Wrap any callable in a function object with an instance `__dict__` that
// binds as a method (descriptor `__get__` -> bound method). It copies
// `__name__`, `__qualname__`, `__doc__` and `__module__` from `fn` when
// present. Used for abstract methods and for decorators that must carry
// `__wrapped__` or flags. Like a Python function it copies (shallow or deep)
// as itself and pickles by reference: the module and `__qualname__` it
// carries must lead back to it.
nb::object attr_function(nb::handle fn);
// `fn` marked abstract (`__isabstractmethod__ = True`): an attr_function is
// marked itself, any other callable wrapped by attr_function first.
nb::object abstract_method(nb::handle fn);
// A function object of the same kind whose call runs C++ directly:
// `impl(target, data, args, nargsf, kwnames)` on the vectorcall arguments.
// `target` is an object the function holds (null when none is given) and
// hands to every call, with a strong reference for the call's length;
// `data` is static data the function points at, never owned (a declaration
// table entry). Names, `__doc__` and `__text_signature__` are set by the
// caller; `attr_function_target` answers `target`.
using NativeCall = PyObject *(*)(PyObject *target, const void *data, PyObject *const *args,
                                 size_t nargsf, PyObject *kwnames);
nb::object native_function(NativeCall impl, const void *data, nb::handle target = nb::handle());
// True when `obj` is an attr_function or a native_function.
bool is_attr_function(nb::handle obj);
// The callable an attr_function forwards to.
nb::object attr_function_target(nb::handle obj);

// Set `__module__` and `__qualname__` (when `qualname` is given) on a
// function object of a module. For attr_function objects (and Python
// functions); a nanobind function's `__module__` cannot be assigned, so wrap
// it in attr_function first.
void set_function_names(nb::handle fn, const char *module, const char *qualname);

// The parameters of a function written in C++, as its Python form would
// declare them: each name with the literal of its default ("None", "'pre'",
// "{}"; null: required). A default with no literal form (an object the
// module made) is `no_literal`: the function then carries no text signature
// and its docstring says what it takes.
struct Param {
    const char *name;
    const char *default_literal = nullptr;
};
using Params = std::vector<Param>;
inline constexpr const char *no_literal = "";

// The `__text_signature__` of `params` ("(self, node, module='')"; with
// `rest`, "*args, **kwargs" after them), or "" when a default has no
// literal form. RuntimeError naming `who` when a required parameter follows
// one with a default.
std::string text_signature(const char *who, const Params &params, bool rest = false);

// Name, document and sign the function object `fn` (an attr_function or a
// native_function) in place: `__module__`, `__qualname__`, `__doc__` (None
// for a null `doc`) and `__text_signature__` from `params`.
void sign_function(nb::handle fn, const char *module, const char *qualname, const Params &params,
                   const char *doc = nullptr, bool rest = false);

// A function that introspects like a Python one: `fn` wrapped by
// attr_function and signed by sign_function, so inspect.signature and help()
// read its parameters. It binds as a method in a class (list `self` first).
// The one way a function of a module body gets a signature: the strategy API
// tables, the interfaces and the import sandbox all make theirs here.
nb::object signed_function(nb::handle fn, const char *module, const char *qualname,
                           const Params &params, const char *doc = nullptr);

template <typename F, typename... Extra>
Entry abstract(const char *name, F &&f, const Extra &...extra) {
    return {name, abstract_method(method(name, std::forward<F>(f), extra...))};
}

template <typename F, typename... Extra>
Entry callback_def(const char *module, const char *qualname, const char *name, F &&f,
                   const Extra &...extra) {
    nb::object fn = attr_function(method(name, std::forward<F>(f), extra...));
    set_function_names(fn, module, qualname);
    return {name, std::move(fn)};
}

// ----------------------------------------- the field list of a C++ state

// Release what `field` holds after emptying it, so that code run by the
// release (a __del__) finds the field empty, never pointing at a freed object.
inline void clear_field(nb::object &field) noexcept {
    nb::object old = std::move(field);
}

// The members of a C++ state that hold Python references are declared once,
// in the state's field list, and all the rest is made from it: the attribute
// slots through which Python reads and assigns them, and the garbage
// collector's traverse and clear:
//
//   struct LedgerState {
//       nb::object positions, total_cash;
//       kv::record::Binding cache;
//       static constexpr auto fields() {
//           return kv::fields(kv::field("_positions", &LedgerState::positions, "doc"),
//                             kv::read_only("_total_cash", &LedgerState::total_cash, "doc"),
//                             kv::held(&LedgerState::cache));
//       }
//   };
//
// The entries:
//   field(name, &T::m, doc[, view])      an attribute read and assigned (an nb::object member)
//   read_only(name, &T::m, doc[, view])  an attribute read only
//   held(&T::m)                          no attribute: an nb::object member (or one of its
//                                        subclasses), or a member with its own
//                                        `traverse(visit, arg)` and `clear()` (a record binding)
//   row(&T::m, names)                    a `PyObject *m[N]` whose element i is the attribute
//                                        names[i]; never null (None when empty)
// A member is listed once (the collector must see each reference once); a
// second attribute over the same member (a public read of a private field)
// is a property of the class. A field that holds nothing (never assigned, or
// emptied by the garbage collector) reads as a missing attribute
// (AttributeError); an entry with a
// view answers `view(value)` instead (a new reference, or null with an error
// set; `value` is null when the field holds nothing): `kv::none_if_empty`,
// `kv::read_only_dict`. Deleting a field raises AttributeError.
//
// A state lives in a storage type (`Storage<T>`, below), in a raw type
// (`RawType<Self>`, field_object.hpp) or in a nanobind class (`GcSlots<T>`).
// Clearing empties every field before it releases any, so code a release runs
// (a __del__) finds the whole state empty.

using FieldView = PyObject *(*)(PyObject *value);

// None for an empty field, else the value.
inline PyObject *none_if_empty(PyObject *value) { return Py_NewRef(value ? value : Py_None); }
// A read-only proxy of a dictionary (None for an empty field).
inline PyObject *read_only_dict(PyObject *value) {
    return value ? PyDictProxy_New(value) : Py_NewRef(Py_None);
}

template <typename T> struct Field {
    const char *name;
    nb::object T::*member;
    const char *doc;
    bool writable;
    FieldView view;
};
template <typename T, typename M> struct Held {
    M T::*member;
};
template <typename T, std::size_t N> struct FieldRow {
    static constexpr std::size_t size = N;
    PyObject *(T::*member)[N];
    const char *const *names;
};
template <typename... E> struct FieldList {
    std::tuple<E...> entries;
};

template <typename T>
constexpr Field<T> field(const char *name, nb::object T::*member, const char *doc = nullptr,
                         FieldView view = nullptr) {
    return {name, member, doc, true, view};
}
template <typename T>
constexpr Field<T> read_only(const char *name, nb::object T::*member, const char *doc = nullptr,
                             FieldView view = nullptr) {
    return {name, member, doc, false, view};
}
template <typename T, typename M> constexpr Held<T, M> held(M T::*member) { return {member}; }
template <typename T, std::size_t N>
constexpr FieldRow<T, N> row(PyObject *(T::*member)[N], const char *const *names) {
    return {member, names};
}
template <typename... E> constexpr FieldList<E...> fields(E... entries) { return {{entries...}}; }

// The field list of T, for the life of the process.
template <typename T> inline constexpr auto field_list = T::fields();

namespace field_detail {

template <typename E> struct Kind { static constexpr int value = 0; };   // Held
template <typename T> struct Kind<Field<T>> { static constexpr int value = 1; };
template <typename T, std::size_t N> struct Kind<FieldRow<T, N>> { static constexpr int value = 2; };

template <typename E> constexpr int kind = Kind<std::remove_cvref_t<E>>::value;

template <typename M> constexpr bool is_object = std::is_base_of_v<nb::handle, M>;

template <typename T, typename M> constexpr std::size_t objects_of(const Held<T, M> &) {
    return is_object<M> ? 1 : 0;
}
template <typename T> constexpr std::size_t objects_of(const Field<T> &) { return 1; }
template <typename T, std::size_t N> constexpr std::size_t objects_of(const FieldRow<T, N> &) {
    return N;
}
template <typename T, typename M> constexpr std::size_t attributes_of(const Held<T, M> &) {
    return 0;
}
template <typename T> constexpr std::size_t attributes_of(const Field<T> &) { return 1; }
template <typename T, std::size_t N> constexpr std::size_t attributes_of(const FieldRow<T, N> &) {
    return N;
}

// How many references the fields of T hold at most, and how many attributes they make.
template <typename T> constexpr std::size_t object_count() {
    return std::apply([](const auto &...e) { return (std::size_t{0} + ... + objects_of(e)); },
                      field_list<T>.entries);
}
template <typename T> constexpr std::size_t attribute_count() {
    return std::apply([](const auto &...e) { return (std::size_t{0} + ... + attributes_of(e)); },
                      field_list<T>.entries);
}

template <typename T, typename M>
int visit(T &v, const Held<T, M> &e, visitproc visit, void *arg) {
    if constexpr (is_object<M>) {
        Py_VISIT((v.*e.member).ptr());
        return 0;
    } else {
        return (v.*e.member).traverse(visit, arg);
    }
}
template <typename T> int visit(T &v, const Field<T> &e, visitproc visit, void *arg) {
    Py_VISIT((v.*e.member).ptr());
    return 0;
}
template <typename T, std::size_t N>
int visit(T &v, const FieldRow<T, N> &e, visitproc visit, void *arg) {
    for (PyObject *o : v.*e.member) Py_VISIT(o);
    return 0;
}

// Moves what a field holds into `out` (advanced), leaving the field empty: an
// element of a row None (null when `final`, as the object goes).
template <typename T, typename M>
void empty(T &v, const Held<T, M> &e, nb::object *&out, bool) {
    if constexpr (is_object<M>) *out++ = std::move(v.*e.member);
}
template <typename T> void empty(T &v, const Field<T> &e, nb::object *&out, bool) {
    *out++ = std::move(v.*e.member);
}
template <typename T, std::size_t N>
void empty(T &v, const FieldRow<T, N> &e, nb::object *&out, bool final) {
    for (PyObject *&o : v.*e.member)
        *out++ = nb::steal(std::exchange(o, final ? nullptr : Py_NewRef(Py_None)));
}
template <typename T, typename M> void clear_own(T &v, const Held<T, M> &e) {
    if constexpr (!is_object<M>) (v.*e.member).clear();
}
template <typename T> void clear_own(T &, const Field<T> &) {}
template <typename T, std::size_t N> void clear_own(T &, const FieldRow<T, N> &) {}

} // namespace field_detail

// The garbage collector's traverse over the fields of `v`.
template <typename T> int traverse_fields(T &v, visitproc visit, void *arg) {
    int r = 0;
    std::apply([&](const auto &...e) { ((r = r ? r : field_detail::visit(v, e, visit, arg)), ...); },
               field_list<T>.entries);
    return r;
}

// Empty every field of `v`, then release what they held. `final` (the
// object goes) leaves the elements of a row null rather than None.
template <typename T> void clear_fields(T &v, bool final = false) noexcept {
    std::array<nb::object, field_detail::object_count<T>()> released;
    nb::object *out = released.data();
    std::apply([&](const auto &...e) { (field_detail::empty(v, e, out, final), ...); },
               field_list<T>.entries);
    std::apply([&](const auto &...e) { (field_detail::clear_own(v, e), ...); },
               field_list<T>.entries);
}   // `released` goes here

// The values of the attribute fields of `v` (`field` and `read_only`
// entries) in list order, None for an empty one: the form in which a state
// travels in a pickle.
template <typename T> nb::tuple field_values(const T &v) {
    constexpr std::size_t n = std::apply(
        [](const auto &...e) { return (std::size_t{0} + ... + (field_detail::kind<decltype(e)> == 1)); },
        field_list<T>.entries);
    nb::object out = nb::steal(PyTuple_New((Py_ssize_t)n));
    if (!out.is_valid()) throw nb::python_error();
    Py_ssize_t i = 0;
    std::apply(
        [&](const auto &...e) {
            auto put = [&](const auto &entry) {
                if constexpr (field_detail::kind<decltype(entry)> == 1)
                    PyTuple_SET_ITEM(out.ptr(), i++, Py_NewRef(or_none(v.*entry.member)));
            };
            (put(e), ...);
        },
        field_list<T>.entries);
    return nb::borrow<nb::tuple>(out);
}

// The attribute slots of the fields of T. `Access` finds the state of an
// instance (the descriptor has checked its type):
//   static T *state(PyObject *self);             // null with an error set
//   static T *state_to_assign(PyObject *self);   // the same, for an assignment
namespace field_detail {

template <typename T, std::size_t I> constexpr const auto &entry() {
    return std::get<I>(field_list<T>.entries);
}

template <typename T, typename Access, std::size_t I> PyObject *get(PyObject *self, void *) {
    constexpr const Field<T> &e = entry<T, I>();
    T *s = Access::state(self);
    if (!s) return nullptr;
    PyObject *v = (s->*e.member).ptr();
    if constexpr (e.view != nullptr) {
        return e.view(v);
    } else {
        if (!v)
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%.100s'",
                         Py_TYPE(self)->tp_name, e.name);
        return Py_XNewRef(v);
    }
}

inline int refuse_delete(PyObject *self, const char *name) {
    PyErr_Format(PyExc_AttributeError, "cannot delete the field %s of a %s object", name,
                 _PyType_Name(Py_TYPE(self)));
    return -1;
}

template <typename T, typename Access, std::size_t I>
int set(PyObject *self, PyObject *value, void *) {
    constexpr const Field<T> &e = entry<T, I>();
    if (!value) return refuse_delete(self, e.name);
    T *s = Access::state_to_assign(self);
    if (!s) return -1;
    // The new value is in place before the old one is released.
    nb::object old = std::move(s->*e.member);
    s->*e.member = nb::borrow(value);
    return 0;
}

template <typename T, typename Access, std::size_t I> PyObject *get_row(PyObject *self, void *i) {
    constexpr const auto &e = entry<T, I>();
    T *s = Access::state(self);
    if (!s) return nullptr;
    PyObject *v = (s->*e.member)[reinterpret_cast<std::size_t>(i)];
    return Py_NewRef(v ? v : Py_None);
}

template <typename T, typename Access, std::size_t I>
int set_row(PyObject *self, PyObject *value, void *i) {
    constexpr const auto &e = entry<T, I>();
    const auto k = reinterpret_cast<std::size_t>(i);
    if (!value) return refuse_delete(self, e.names[k]);
    T *s = Access::state_to_assign(self);
    if (!s) return -1;
    Py_INCREF(value);
    Py_XSETREF((s->*e.member)[k], value);
    return 0;
}

template <typename T, typename Access, std::size_t I> void add_def(PyGetSetDef *&out) {
    constexpr const auto &e = entry<T, I>();
    if constexpr (kind<decltype(e)> == 1) {
        *out++ = {e.name, &get<T, Access, I>, e.writable ? &set<T, Access, I> : nullptr, e.doc,
                  nullptr};
    } else if constexpr (kind<decltype(e)> == 2) {
        for (std::size_t k = 0; k < std::remove_cvref_t<decltype(e)>::size; ++k)
            *out++ = {e.names[k], &get_row<T, Access, I>, &set_row<T, Access, I>, nullptr,
                      reinterpret_cast<void *>(k)};
    }
}

template <typename T, typename Access, std::size_t... I>
void add_defs(PyGetSetDef *&out, std::index_sequence<I...>) {
    (add_def<T, Access, I>(out), ...);
}

} // namespace field_detail

// The attribute slots of the fields of T followed by `extra`, ended by a
// zeroed entry; made once and kept for the process.
template <typename T, typename Access>
PyGetSetDef *field_getset(std::initializer_list<PyGetSetDef> extra = {}) {
    static PyGetSetDef *defs = [&] {
        auto *d = new PyGetSetDef[field_detail::attribute_count<T>() + extra.size() + 1]();
        PyGetSetDef *out = d;
        field_detail::add_defs<T, Access>(
            out, std::make_index_sequence<std::tuple_size_v<
                     std::remove_cvref_t<decltype(field_list<T>.entries)>>>{});
        for (const PyGetSetDef &x : extra) *out++ = x;
        return d;
    }();
    return defs;
}

// The attribute `name` that a raw or storage type made for one of its
// fields, to put in a class namespace where a table declares the class'
// members in order (the same descriptor object).
nb::object field_descriptor(PyTypeObject *owner, const char *name);

// A heap type from the helper library (a storage type, a raw type) named
// `qualified` (e.g. "korvat.model.order._OrderStorage"), bound in module
// `m` under its last part; the reference it returns is kept for the process.
// Its flags are Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC.
PyTypeObject *make_type(nb::handle m, const char *qualified, int basicsize,
                        std::initializer_list<PyType_Slot> slots,
                        std::initializer_list<PyType_Slot> extra = {});

// ------------------------------------------------ C++ storage for classes

// A heap type holding a C++ `T` after PyObject_HEAD, made to be the first
// base of a public class built by its metaclass:
// declare_class(type_or_ABCMeta, name, (storage, *bases), ...). It has no
// tp_new, so `object.__new__` runs (and performs the abstract check); the
// public class' `__init__` constructs `T` with `Storage<T>::init`. The
// public class gives instances their `__dict__` and weak references. T
// declares its field list (`T::fields()`, above): its attributes are
// attributes of the storage type. A Python subclass whose `__init__` skipped
// the base initialiser reads a field as if the attribute were missing
// (AttributeError naming the missing call); an assignment before it (which
// then sets the fields anew) first makes a default-constructed T, where T
// has one.
template <typename T> struct Storage {
    PyObject_HEAD
    bool ready;
    alignas(T) unsigned char buf[sizeof(T)];

    static inline PyTypeObject *type = nullptr;   // set by make_storage_type
    static inline const char *public_name = "object";

    T &value() { return *std::launder(reinterpret_cast<T *>(buf)); }

    // The state of an initialised instance, or null with AttributeError set
    // (the base initialiser never ran). `self` is an instance of the type.
    static T *find(PyObject *self) {
        auto *s = reinterpret_cast<Storage *>(self);
        if (s->ready) return &s->value();
        PyErr_Format(PyExc_AttributeError,
                     "%s object is not initialised: call super().__init__() in the __init__ "
                     "of a subclass of %s",
                     Py_TYPE(self)->tp_name, public_name);
        return nullptr;
    }

    // The C++ state of `self`, or a TypeError (not an instance) /
    // AttributeError (the base initialiser never ran).
    static T &get(PyObject *self) {
        if (!type || !PyObject_TypeCheck(self, type))
            raise(PyExc_TypeError, std::string("expected a ") + public_name +
                                       " object, got " + Py_TYPE(self)->tp_name);
        T *s = find(self);
        if (!s) throw nb::python_error();
        return *s;
    }
    static T &get(nb::handle self) { return get(self.ptr()); }

    // True for an initialised instance of the storage type.
    static bool check(nb::handle obj) {
        return type && PyObject_TypeCheck(obj.ptr(), type) &&
               reinterpret_cast<Storage *>(obj.ptr())->ready;
    }

    // (Re)construct the C++ state of `self` in place. A state replaced is
    // released only once the new one is in place, so code its release runs
    // (a __del__) sees a complete object.
    template <typename... A> static T &init(nb::handle self, A &&...args) {
        if (!type || !PyObject_TypeCheck(self.ptr(), type))
            raise(PyExc_TypeError, std::string("expected a ") + public_name + " object");
        auto *s = reinterpret_cast<Storage *>(self.ptr());
        if constexpr (std::is_move_constructible_v<T> && std::is_swappable_v<T>) {
            T fresh(std::forward<A>(args)...);
            if (s->ready) {
                std::swap(s->value(), fresh);   // moves only: nothing is released here
            } else {
                new (s->buf) T(std::move(fresh));
                s->ready = true;
            }
            clear_fields(fresh, true);   // `fresh` is now the old state
            return s->value();
        } else {
            if (s->ready) {
                s->ready = false;
                destroy(s->value());
            }
            new (s->buf) T(std::forward<A>(args)...);
            s->ready = true;
            return s->value();
        }
    }

    // How the field attributes find the state.
    struct Access {
        static T *state(PyObject *self) { return find(self); }
        static T *state_to_assign(PyObject *self) {
            if constexpr (std::is_default_constructible_v<T>) {
                if (!reinterpret_cast<Storage *>(self)->ready)
                    return guarded<T *>(nullptr, [&] { return &init(self); });
            }
            return find(self);
        }
    };

    // Release what the fields hold (a record binding included), then end T.
    static void destroy(T &v) {
        clear_fields(v, true);
        v.~T();
    }

    static void dealloc(PyObject *self) {
        PyTypeObject *tp = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        auto *s = reinterpret_cast<Storage *>(self);
        if (s->ready) {
            s->ready = false;
            destroy(s->value());
        }
        tp->tp_free(self);
        Py_DECREF(tp);
    }
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        // A heap type's instances hold their type; a Python subclass' own
        // traverse leaves that visit to its heap-type base.
        Py_VISIT(Py_TYPE(self));
        auto *s = reinterpret_cast<Storage *>(self);
        return s->ready ? traverse_fields(s->value(), visit, arg) : 0;
    }
    static int clear(PyObject *self) {
        auto *s = reinterpret_cast<Storage *>(self);
        if (s->ready) clear_fields(s->value());
        return 0;
    }
};

// Create the storage type of T named `qualified` (e.g.
// "korvat.model.order._OrderStorage") in module `m`, with the attributes of
// T's fields.
template <typename T>
PyTypeObject *make_storage_type(nb::handle m, const char *qualified, const char *public_name) {
    using S = Storage<T>;
    S::public_name = public_name;
    S::type = make_type(m, qualified, (int)sizeof(S),
                        {{Py_tp_dealloc, (void *)&S::dealloc},
                         {Py_tp_traverse, (void *)&S::traverse},
                         {Py_tp_clear, (void *)&S::clear},
                         {Py_tp_getset, (void *)field_getset<T, typename S::Access>()}});
    return S::type;
}

// ------------------------------------------------------------ small utils

// A reference to `obj` held for the life of the process: for the borrowed
// pointers a module keeps in C++ globals (its own namespace, enumeration
// members, classes, descriptors used as identity guards), so they stay valid
// even when the module attribute that held them is rebound or the module is
// dropped from sys.modules. Returns `obj`.
inline PyObject *keep(PyObject *obj) {
    Py_XINCREF(obj);
    return obj;
}
inline PyObject *keep(nb::handle obj) { return keep(obj.ptr()); }

// `import module; return module.attr(name)`: a value C++ keeps for itself
// (a C++ global); a name the module's code reads is bound with bind_from.
nb::object import_attr(const char *module, const char *name);

// ------------------------------------------------------------ host names

// The host names a module's code reads are bound as its globals at import,
// in the order a reader of the module expects them, as the Python
// statements would:
//   kv::bind_module(m, "six");                              // import six
//   kv::bind_module(m, "numpy", "np");                      // import numpy as np
//   kv::bind_from(m, "korvat.environment", {"Environment"}); // from ... import Environment
//   kv::bind_from(m, "korvat.utils.i18n", {{"_", "gettext"}}); // from ... import gettext as _
// and read at call time with `kv::global(KV_NAME("Environment"))`.
struct HostName {
    const char *as;     // the module global
    const char *name;   // the attribute of the source module
    HostName(const char *name) : as(name), name(name) {}
    HostName(const char *as, const char *name) : as(as), name(name) {}
};
// `from module import name, other as alias, ...`; answers the source module.
// A name the module lacks is an ImportError, as the statement raises.
nb::object bind_from(nb::handle m, const char *module, std::initializer_list<HostName> names);
// `import module [as as]`; a dotted module is always given its global's
// name (`import korvat.api.names as names`). Answers the module.
nb::object bind_module(nb::handle m, const char *module, const char *as = nullptr);

// ------------------------------------------- nanobind classes and the GC

// Garbage-collector slots for a nanobind class whose C++ value holds Python
// references (an iterator holding its container, say), so that reference
// cycles through it are collected:
//   nb::class_<It>(m, "_It", nb::type_slots(kv::GcSlots<It>::slots))
// `T` declares its field list (`T::fields()`, above; `held` entries).
template <typename T> struct GcSlots {
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nb::inst_ready(self)) return 0;
        return traverse_fields(*nb::inst_ptr<T>(self), visit, arg);
    }
    static int clear(PyObject *self) {
        if (nb::inst_ready(self)) clear_fields(*nb::inst_ptr<T>(self));
        return 0;
    }
    static inline PyType_Slot slots[] = {
        {Py_tp_traverse, (void *)&GcSlots::traverse},
        {Py_tp_clear, (void *)&GcSlots::clear},
        {0, nullptr},
    };
};

} // namespace kv
