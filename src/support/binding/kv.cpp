/*
 * Builds Python classes, descriptors and function objects through the CPython API and nanobind,
 * for extension modules that want them to behave like ones written in Python. Classes go through
 * make_class, which prepares a namespace, lets a filler write into it and then calls the
 * metaclass; the table functions feed it their entries in order. C methods need a finished class,
 * so declare_class reserves their names first and installs the descriptors afterwards. Function
 * objects share one lazily created heap type, held in a process-wide pointer, whose instances
 * either forward to a Python callable or run a C++ body. Signing and naming functions then write
 * into the instance dictionary.
 */
#include "support/binding/kv.hpp"

#include <cstring>
#include <structmember.h>

namespace kv {

nb::object import_attr(const char *module, const char *name) {
    return nb::module_::import_(module).attr(name);
}

// Names are bound one at a time in list order, so when one is missing, those before it stay bound
// in `m`.
nb::object bind_from(nb::handle m, const char *module, std::initializer_list<HostName> names) {
    nb::object source = nb::module_::import_(module);
    for (const HostName &n : names) {
        nb::object value = find_attr(source, nb::str(n.name).ptr());
        if (!value.is_valid())
            raise(PyExc_ImportError,
                  std::string("cannot import name '") + n.name + "' from '" + module + "'");
        nb::setattr(m, n.as, value);
    }
    return source;
}

nb::object bind_module(nb::handle m, const char *module, const char *as) {
    if (!as) {
        // Without an alias the name would be bound as written, and a global called "a.b" can't be
        // read by an ordinary name lookup. A dotted path therefore has to come with `as`.
        if (std::strchr(module, '.'))
            raise(PyExc_ImportError,
                  std::string("bind_module: the dotted module ") + module + " needs a global name");
        as = module;
    }
    nb::object mod = nb::module_::import_(module);
    nb::setattr(m, as, mod);
    return mod;
}

// ------------------------------------------------------- class building

nb::object make_class(nb::handle meta, const char *name, nb::handle bases,
                      const char *module, const Filler &fill, const char *doc,
                      const char *qualname) {
    nb::str pyname(name);
    nb::object ns;
    // A metaclass may supply its own namespace type here; the fallback is a plain dict, as for a
    // Python class statement.
    if (nb::object prepare = find_attr(meta, KV_NAME("__prepare__")); prepare.is_valid())
        ns = prepare(pyname, bases);
    else
        ns = nb::dict();
    // Item assignment goes through the namespace's own __setitem__ (the
    // enum namespace records members there), never PyDict_SetItem.
    nb::object &d = ns;
    d["__module__"] = nb::str(module);
    d["__qualname__"] = nb::str(qualname ? qualname : name);
    if (doc)
        d["__doc__"] = nb::str(doc);
    else
        d["__doc__"] = nb::none();
    // The filler runs after the three standard names are set, so it can replace `__module__`,
    // `__qualname__` or `__doc__` by assigning them again.
    if (fill) fill(d);
    return meta(pyname, bases, ns);
}

nb::object make_abc(const char *name, nb::handle bases, const char *module,
                    const Filler &fill, const char *doc) {
    nb::object meta = import_attr("abc", "ABCMeta");
    return make_class(meta, name, bases, module, fill, doc);
}

nb::object make_enum(nb::handle base, const char *name, const Members &members,
                     const char *module, const Filler &fill, const char *doc) {
    nb::object meta = import_attr("enum", "EnumType");
    nb::tuple bases = nb::make_tuple(base);
    return make_class(meta, name, bases, module, [&](nb::object &ns) {
        // The enum namespace records member order on assignment.
        for (auto &[k, v] : members) ns[nb::str(k.c_str())] = v;
        // Members go in before the filler's names. The enum namespace also turns an ordinary value
        // assigned here into a member, while descriptors such as functions and properties stay
        // attributes.
        if (fill) fill(ns);
    }, doc);
}

namespace {

// Tells apart the two kinds of entry that carry `defs`: method descriptors, which can't exist
// before their class, and raw properties, which can.
bool holds_c_methods(const Entry &e) { return e.defs && !e.raw_properties; }

// The descriptor of C method `def` in class `cls`.
nb::object c_method_descriptor(nb::handle cls, PyMethodDef *def) {
    auto *tp = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (def->ml_flags & METH_CLASS) return check(PyDescr_NewClassMethod(tp, def));
    return check(PyDescr_NewMethod(tp, def));
}

// `ns[name] = value` for every entry; C methods hold their places with None.
void fill_places(nb::object &ns, Table entries) {
    // For a table of `a`, C methods `b` and `c`, then `d`, the namespace gets the keys a, b, c, d
    // with None under b and c. Overwriting a dict key later keeps its position, which is what
    // preserves the declared order.
    for (const Entry &e : entries) {
        if (!e.defs) {
            ns[e.name] = e.value;
            continue;
        }
        for (std::size_t i = 0; i < e.count; ++i)
            ns[e.defs[i].ml_name] = e.raw_properties ? raw_property(&e.defs[i]) : nb::none();
    }
}

} // namespace

// The whole table is checked before anything is written, so a refused table leaves `ns` untouched.
void fill(nb::object &ns, Table entries) {
    for (const Entry &e : entries)
        if (holds_c_methods(e))
            raise(PyExc_TypeError, std::string("the C method ") + e.name +
                                       " needs its class: declare it with declare_class");
    fill_places(ns, entries);
}

// Unlike `fill`, this checks each entry as it reaches it, so entries ahead of a refused one are
// already set on `m`.
void declare(nb::handle m, Table entries) {
    for (const Entry &e : entries) {
        if (!e.defs) {
            nb::setattr(m, e.name, e.value);
            continue;
        }
        if (!e.raw_properties && !PyType_Check(m.ptr()))
            raise(PyExc_TypeError, std::string("the C method ") + e.name + " needs a class");
        for (std::size_t i = 0; i < e.count; ++i)
            nb::setattr(m, e.defs[i].ml_name,
                        e.raw_properties ? raw_property(&e.defs[i])
                                         : c_method_descriptor(m, &e.defs[i]));
    }
}

nb::object declare_class(nb::handle meta, const char *name, nb::handle bases, const char *module,
                         const char *doc, Table entries, const char *qualname) {
    // While the metaclass runs, C methods are still None. `__init_subclass__` hooks see that None,
    // and ABCMeta counts such a name as implemented because None carries no abstract flag.
    nb::object cls = make_class(meta, name, bases, module,
                                [&](nb::object &ns) { fill_places(ns, entries); }, doc, qualname);
    // Second pass: each None placeholder is replaced by the real descriptor, now that there is a
    // class to create it for.
    for (const Entry &e : entries)
        if (holds_c_methods(e))
            for (std::size_t i = 0; i < e.count; ++i)
                nb::setattr(cls, e.defs[i].ml_name, c_method_descriptor(cls, &e.defs[i]));
    return cls;
}

nb::object object_bases() { return nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)); }

nb::object declare_class(const char *name, const char *module, const char *doc, Table entries) {
    return declare_class(type_meta(), name, object_bases(), module, doc, entries);
}

nb::object property(nb::handle getter, nb::handle setter) {
    nb::object prop = nb::borrow(reinterpret_cast<PyObject *>(&PyProperty_Type));
    // None counts as no setter, so a caller can pass an optional setter straight through and get a
    // read-only property.
    if (setter.is_valid() && !setter.is_none()) return prop(getter, setter);
    return prop(getter);
}

nb::object staticmethod(nb::handle fn) {
    return nb::steal(PyStaticMethod_New(fn.ptr()));
}

nb::object classmethod(nb::handle fn) {
    return nb::steal(PyClassMethod_New(fn.ptr()));
}

// ------------------------------------------------ C API method tables

nb::object builtin_function(nb::handle m, PyMethodDef *def) {
    // The module's name is passed as the function's `__module__`. CPython keeps the pointer to
    // `def` instead of copying it, so the definition must outlive the function.
    nb::object name = check(PyModule_GetNameObject(m.ptr()));
    return check(PyCFunction_NewEx(def, m.ptr(), name.ptr()));
}

nb::object raw_property(PyMethodDef *def) {
    // With no self object the C getter receives null as its first argument; the property passes
    // the instance as the single METH_O argument.
    nb::object getter = check(PyCFunction_NewEx(def, nullptr, nullptr));
    return property(getter);
}

nb::object getset_descriptor(PyTypeObject *owner, PyGetSetDef *def) {
    return check(PyDescr_NewGetSet(owner, def));
}

// ---------------------------------------------- attribute-carrying callables

namespace {

// Instance layout shared by both kinds of function. The offsets of `dict`, `vectorcall` and
// `weaklist` are published in `af_members`, and `impl` and `data` are plain pointers that the
// collector and the deallocator leave alone.
struct AttrFunction {
    PyObject_HEAD
    PyObject *target;
    PyObject *dict;
    vectorcallfunc vectorcall;
    NativeCall impl;     // native_function: the C++ body; null for attr_function
    const void *data;
    PyObject *weaklist;  // weak references, as a Python function takes them
};

PyTypeObject *attr_function_type = nullptr;   // immortal static-lifetime heap type

// `nargsf` is forwarded unmasked: its offset flag lets the target borrow the slot before `args`, a
// permission our own caller gave.
PyObject *af_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                        PyObject *kwnames) {
    auto *f = reinterpret_cast<AttrFunction *>(self);
    return PyObject_Vectorcall(f->target, args, nargsf, kwnames);
}

// The body receives `nargsf` with the flag bit still in it and must extract the count with
// PyVectorcall_NARGS. It reports failure by returning null with an error set, since a C++
// exception isn't caught here.
PyObject *native_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    auto *f = reinterpret_cast<AttrFunction *>(self);
    // The body may run code that drops this function, and clearing it would release its target, so
    // the call holds its own reference. A null target passes through as null.
    PyObject *target = Py_XNewRef(f->target);
    PyObject *result = f->impl(target, f->data, args, nargsf, kwnames);
    Py_XDECREF(target);
    return result;
}

PyObject *af_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

// Reading through the class gives the function itself, through an instance a bound method. The
// type's method-descriptor flag lets the interpreter skip the bound method and pass the instance
// as first argument, so both routes must mean the same call.
PyObject *af_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int af_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<AttrFunction *>(self);
    // Instances of a heap type own a reference to it, so the type must be visited for cycles
    // through it to be collectable.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->target);
    Py_VISIT(f->dict);
    return 0;
}

int af_clear(PyObject *self) {
    auto *f = reinterpret_cast<AttrFunction *>(self);
    Py_CLEAR(f->target);
    Py_CLEAR(f->dict);
    return 0;
}

void af_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // The order matters: untrack first so the collector never walks a half-destroyed object, clear
    // weak references while the fields are intact, and release the type last because `tp_free` is
    // read from it.
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<AttrFunction *>(self)->weaklist) PyObject_ClearWeakRefs(self);
    af_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Falls from a string `__qualname__` to a string `__name__` to the bare address. Only a missing
// attribute leads to the fallback; another error is passed on to the caller.
PyObject *af_repr(PyObject *self) {
    PyObject *name = PyObject_GetAttrString(self, "__qualname__");
    if (!name && !clear_expected({PyExc_AttributeError})) return nullptr;
    if (!name || !PyUnicode_Check(name)) {
        Py_XDECREF(name);
        name = PyObject_GetAttrString(self, "__name__");
        if (!name && !clear_expected({PyExc_AttributeError})) return nullptr;
    }
    if (!name || !PyUnicode_Check(name)) {
        Py_XDECREF(name);
        return PyUnicode_FromFormat("<function at %p>", self);
    }
    PyObject *r = PyUnicode_FromFormat("<function %U at %p>", name, self);
    Py_DECREF(name);
    return r;
}

// Functions copy as themselves and pickle by reference, as Python functions
// do: `__reduce__` answers the qualified name, and pickle stores the module
// and that name after checking that they lead back to this very object.
PyObject *af_reduce(PyObject *self, PyObject *) {
    // The qualified name comes first because a function inside a class, say "Bus.add", is found
    // from the module by that path and not by "add" alone.
    for (const char *attribute : {"__qualname__", "__name__"}) {
        PyObject *name = PyObject_GetAttrString(self, attribute);
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (PyUnicode_Check(name)) return name;
        Py_DECREF(name);
    }
    PyErr_SetString(PyExc_TypeError,
                    "cannot pickle 'korvat.function' object: it has no name to be found by");
    return nullptr;
}

// Serves both copy methods: the second argument is null for `__copy__` and the memo for
// `__deepcopy__`, and is ignored either way.
PyObject *af_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }

PyMethodDef af_methods[] = {
    {"__reduce__", (PyCFunction)af_reduce, METH_NOARGS, nullptr},
    {"__copy__", (PyCFunction)af_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", (PyCFunction)af_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// PyType_FromSpec recognises these three names and sets the type's matching offsets from them.
// Without them attributes would have no dictionary to go to, vectorcall would not find its pointer
// and weak references would be refused.
PyMemberDef af_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(AttrFunction, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(AttrFunction, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(AttrFunction, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef af_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject *get_attr_function_type() {
    if (attr_function_type) return attr_function_type;
    static PyType_Slot slots[] = {
        {Py_tp_call, (void *)af_call},
        {Py_tp_descr_get, (void *)af_descr_get},
        {Py_tp_traverse, (void *)af_traverse},
        {Py_tp_clear, (void *)af_clear},
        {Py_tp_dealloc, (void *)af_dealloc},
        {Py_tp_repr, (void *)af_repr},
        {Py_tp_methods, (void *)af_methods},
        {Py_tp_members, (void *)af_members},
        {Py_tp_getset, (void *)af_getset},
        {0, nullptr}};
    // Py_TPFLAGS_BASETYPE is left out, so the type can't be subclassed; `is_attr_function` relies
    // on this when it compares the exact type.
    static PyType_Spec type_spec = {
        "korvat.function", sizeof(AttrFunction), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR,
        slots};
    PyObject *t = PyType_FromSpec(&type_spec);
    if (!t) throw nb::python_error();
    // Kept for the life of the process (one for every module); instances
    // hold their own reference to the type.
    attr_function_type = reinterpret_cast<PyTypeObject *>(t);
    return attr_function_type;
}

} // namespace

nb::object attr_function(nb::handle fn) {
    PyTypeObject *tp = get_attr_function_type();
    // `tp_alloc` returns zeroed memory, which is why `weaklist` needs no assignment and a
    // collection during the setup below meets only null or valid fields.
    PyObject *o = tp->tp_alloc(tp, 0);
    if (!o) throw nb::python_error();
    auto *f = reinterpret_cast<AttrFunction *>(o);
    Py_INCREF(fn.ptr());
    f->target = fn.ptr();
    f->dict = PyDict_New();
    f->vectorcall = af_vectorcall;
    f->impl = nullptr;
    f->data = nullptr;
    // Ownership is taken before the dictionary is checked, so a throw from here on frees the
    // half-built object through `af_dealloc`, which accepts null fields.
    nb::object res = nb::steal(o);
    if (!f->dict) throw nb::python_error();
    // The values are copied once, at wrapping time; later changes to `fn` don't show here. An
    // attribute that `fn` lacks is simply left out.
    for (const char *a : {"__name__", "__qualname__", "__doc__", "__module__"}) {
        PyObject *v = PyObject_GetAttrString(fn.ptr(), a);
        if (v) {
            nb::object held = nb::steal(v);
            check_status(PyDict_SetItemString(f->dict, a, v));
        } else {
            clear_only({PyExc_AttributeError});
        }
    }
    return res;
}

// The dictionary starts empty, so until the caller names the function its repr shows just the
// address and pickling it fails for want of a name.
nb::object native_function(NativeCall impl, const void *data, nb::handle target) {
    PyTypeObject *tp = get_attr_function_type();
    PyObject *o = tp->tp_alloc(tp, 0);
    if (!o) throw nb::python_error();
    auto *f = reinterpret_cast<AttrFunction *>(o);
    f->target = Py_XNewRef(target.ptr());
    f->dict = PyDict_New();
    f->vectorcall = native_vectorcall;
    f->impl = impl;
    f->data = data;
    nb::object res = nb::steal(o);
    if (!f->dict) throw nb::python_error();
    return res;
}

nb::object abstract_method(nb::handle fn) {
    // An existing function object is flagged in place, so other holders of it see the flag too;
    // wrapping leaves the original callable unmarked.
    nb::object f = is_attr_function(fn) ? nb::borrow(fn) : attr_function(fn);
    nb::setattr(f, "__isabstractmethod__", nb::bool_(true));
    return f;
}

bool is_attr_function(nb::handle obj) {
    // The type pointer is null until the first function object is made, and until then the answer
    // is false for any object.
    return attr_function_type && Py_TYPE(obj.ptr()) == attr_function_type;
}

nb::object attr_function_target(nb::handle obj) {
    if (!is_attr_function(obj)) raise(PyExc_TypeError, "not a korvat function object");
    PyObject *target = reinterpret_cast<AttrFunction *>(obj.ptr())->target;
    return nb::borrow(target ? target : Py_None);
}

void set_function_names(nb::handle fn, const char *module, const char *qualname) {
    nb::setattr(fn, "__module__", nb::str(module));
    if (qualname) nb::setattr(fn, "__qualname__", nb::str(qualname));
}

// For `self`, then `when` with the literal 'pre', and `rest` set, the text grows from "(" to
// "(self", "(self, when='pre'" and finally "(self, when='pre', *args, **kwargs)".
std::string text_signature(const char *who, const Params &params, bool rest) {
    std::string text = "(";
    bool seen_default = false, literal = true;
    for (const Param &p : params) {
        if (text.size() > 1) text += ", ";
        text += p.name;
        if (p.default_literal) {
            seen_default = true;
            // An empty literal discards the text at the end, but the loop carries on so that a
            // required parameter after a default is still reported.
            if (!*p.default_literal) literal = false;
            text += "=";
            text += p.default_literal;
        } else if (seen_default) {
            raise(PyExc_RuntimeError,
                  std::string(who) + ": a required parameter follows a default");
        }
    }
    if (rest) text += params.empty() ? "*args, **kwargs" : ", *args, **kwargs";
    text += ")";
    return literal ? text : std::string();
}

void sign_function(nb::handle fn, const char *module, const char *qualname, const Params &params,
                   const char *doc, bool rest) {
    // Built before anything is assigned, so a bad parameter list raises while `fn` is still
    // unchanged.
    std::string signature = text_signature(qualname, params, rest);
    set_function_names(fn, module, qualname);
    if (!signature.empty()) nb::setattr(fn, "__text_signature__", nb::str(signature.c_str()));
    // A null `doc` stores None, which also replaces a docstring that `attr_function` copied from
    // the wrapped callable.
    nb::setattr(fn, "__doc__", doc ? nb::object(nb::str(doc)) : nb::none());
}

nb::object signed_function(nb::handle fn, const char *module, const char *qualname,
                           const Params &params, const char *doc) {
    nb::object f = attr_function(fn);
    sign_function(f, module, qualname, params, doc);
    return f;
}

// ------------------------------------------------ C++ storage for classes

PyTypeObject *make_type(nb::handle m, const char *qualified, int basicsize,
                        std::initializer_list<PyType_Slot> slots,
                        std::initializer_list<PyType_Slot> extra) {
    // In 3.11 the type name and the slots given to CPython must outlive the
    // type: kept for the process.
    char *name = strdup(qualified);
    auto *all = new std::vector<PyType_Slot>;
    // `slots` come before `extra`, and a documentation slot with a null pointer is dropped, so
    // callers can pass an optional docstring through unchecked.
    for (auto list : {slots, extra})
        for (const PyType_Slot &slot : list)
            if (slot.slot != Py_tp_doc || slot.pfunc) all->push_back(slot);
    // The terminator must be the last push: the spec below keeps `all->data()`, and growing the
    // vector afterwards could move the array.
    all->push_back({0, nullptr});
    auto *type_spec = new PyType_Spec{name, basicsize, 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                      all->data()};
    PyObject *t = PyType_FromModuleAndSpec(m.ptr(), type_spec, nullptr);
    if (!t) throw nb::python_error();
    // The module owns the type through an attribute.
    const char *dot = strrchr(name, '.');
    // "korvat.model.order._OrderStorage" is bound as `_OrderStorage`; a name without a dot is used
    // whole. The attribute takes its own reference, separate from the one returned.
    if (PyObject_SetAttrString(m.ptr(), dot ? dot + 1 : name, t) < 0) {
        Py_DECREF(t);
        throw nb::python_error();
    }
    // The reference from PyType_FromModuleAndSpec is kept for the life of
    // the process: the C++ global that points at the type stays valid
    // whatever happens to the module attribute.
    return reinterpret_cast<PyTypeObject *>(t);
}

nb::object field_descriptor(PyTypeObject *owner, const char *name) {
    // Looks in the type's own dictionary and not in its bases, and accepts just getset
    // descriptors, so a method of the same name is refused. The lookup lends its result, hence the
    // new reference on return.
    PyObject *d = PyDict_GetItemString(owner->tp_dict, name);
    if (!d || !Py_IS_TYPE(d, &PyGetSetDescr_Type))
        raise(PyExc_RuntimeError, std::string(owner->tp_name) + " has no field " + name);
    return nb::borrow(d);
}

} // namespace kv
