// Whether a fast path may still run C++ in place of an object its module
// made and put where Python code can replace it: a method or a property on a
// class, a class attribute, a module global. A subclass that overrides the
// method, an instance that shadows it in its dictionary, a class with a
// `__getattribute__` or `__getattr__` of its own, a test or a mod that
// rebinds the module's function: each makes the check answer no, and the
// fast path then reads the attribute and calls what it finds, as Python
// code would.
//
// Every such check is made here, and so is every read a fast path makes
// past the attribute protocol once it may (an attribute as the class
// hierarchy holds it, an instance dictionary): the interpreter's private
// look-ups are used in own.cpp and nowhere else. None of these runs Python
// code, except the search of an instance dictionary, which compares a key of
// the same hash as the name.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace kv {

// Whether objects of `tp` read attributes the plain way
// (`object.__getattribute__`): no `__getattribute__` or `__getattr__` of
// their own, so a read answers what the class hierarchy and the instance
// dictionary hold. A shortcut past an attribute read is for such types only.
inline bool reads_attributes_plainly(PyTypeObject *tp) {
    return tp->tp_getattro == PyObject_GenericGetAttr;
}

// True when `obj.name` is still answered by `own`, the object the module put
// on obj's class under `name` (a method, a class method, a property, bound to
// `obj` by the read), told without reading the attribute: `obj` reads
// attributes the plain way, its class hierarchy resolves `name` to `own`
// (no subclass replaced it) and, unless `own` is a data descriptor (which
// comes before the instance), `obj`'s instance dictionary has no `name` of
// its own. The dictionary is held while it is searched. A check that held
// is remembered: the next one for the same class, name and own object, on
// an instance whose dictionary is the one searched last, is told by the
// versions of the class and the dictionary (any change to either, or to a
// base of the class, makes the next call check again).
bool is_own_attr(nb::handle obj, PyObject *name, PyObject *own);

// True when `cls.name`, as cls's class hierarchy holds it (no subclass
// replaced it), is still `own`.
bool is_own_class_attr(PyTypeObject *cls, PyObject *name, PyObject *own);

// True when `obj.name` is a plain field of obj's instance dictionary: obj
// reads and assigns attributes the plain way and no class of its hierarchy
// holds anything under `name` (no property or other descriptor, no class
// attribute), so a read or a write of the field may go straight to the
// dictionary. A class that puts a property there makes it answer no.
bool is_plain_field(nb::handle obj, PyObject *name);

// True when `bound`, an attribute read from `self`, is the function `own`
// bound to `self` as a method (what a read answers even through a
// `__getattribute__` of the class's own that hands the method on).
inline bool is_own_method_of(nb::handle bound, nb::handle self, PyObject *own) {
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
           PyMethod_GET_FUNCTION(bound.ptr()) == own;
}

// True when `found`, a module global (or any name) read at call time, is
// still `own`, the object the module bound there.
inline bool is_own(nb::handle found, PyObject *own) { return found.ptr() == own; }

// ------------------------------------- reads past the attribute protocol

// The attribute `name` as tp's class hierarchy holds it (the class's own
// dictionary, then its bases' in order: where the interpreter finds a
// descriptor or a special method), unbound; an invalid object when no class
// of the hierarchy has one.
nb::object class_attr(PyTypeObject *tp, PyObject *name);

// `obj`'s instance dictionary, held; an invalid object when it has none
// (yet). Read it directly only where `reads_attributes_plainly` and the
// class hierarchy say a read of the attribute would answer from it.
nb::object instance_dict(nb::handle obj);

// ------------------------------------------- a class as it was

// A class remembered as it was at one moment, told at call time by one
// comparison: the interpreter gives a class a new version tag whenever it or
// one of its bases changes (an attribute assigned or deleted, a special
// method or a base replaced) and never gives out a tag twice. A check that
// depends on a class alone (`is_own_class_attr`, `is_plain_field`,
// `reads_attributes_plainly`) that held for the class as remembered holds
// for it while it is unchanged. Kept in a static of a call site or beside a
// type the module made; the class itself is not held (it is only compared).
class ClassVersion {
public:
    // Remember `type` as it is now. A class the interpreter keeps no version
    // of (it ran out of tags) is never told unchanged.
    void remember(PyTypeObject *type);

    // Whether `type` is the class remembered, unchanged since.
    bool unchanged(PyTypeObject *type) const {
        return type == type_ && version_ != 0 && type->tp_version_tag == version_ &&
               PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
    }

    // Whether `checks()` (true or false), which depend on the class `type`
    // alone, hold for it: at once for the class remembered while it is
    // unchanged, otherwise by running them, remembering `type` when they
    // hold. One object per set of checks.
    template <typename Checks> bool holds(PyTypeObject *type, Checks &&checks) {
        if (unchanged(type)) return true;
        if (!checks()) return false;
        remember(type);
        return true;
    }

private:
    PyTypeObject *type_ = nullptr;
    unsigned int version_ = 0;
};

// ------------------------------------------- a class's method, past the instance

// `obj.name(*args, **kwargs)` with `name` as obj's class hierarchy holds it,
// bound as the attribute protocol binds it (a function becomes a method of
// obj), but past any entry `name` of obj's instance dictionary: what a
// function put there in place of the class's method calls for a call it
// does not serve itself, or once the class's method is no longer the one it
// stands in for. The arguments are a vectorcall's, as received. AttributeError
// when no class of the hierarchy has `name`. A new reference, or null with
// the error set.
PyObject *call_class_method(nb::handle obj, PyObject *name, PyObject *const *args,
                            size_t nargsf, PyObject *kwnames);

} // namespace kv
