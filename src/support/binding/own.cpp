#include "support/binding/own.hpp"
#include "support/binding/py.hpp"

#include <cstdint>

namespace kv {

namespace {

// What is_own_attr found lately, per class, name and own object (a small
// table by their addresses; nothing held, only compared): the class as it
// was when its part of the check held (told by its version tag, which the
// interpreter changes with any change of the class or a base and never
// gives out twice) and the instance dictionary last searched without
// `name` (told by its version the same way).
struct OwnSeen {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    PyObject *name = nullptr, *own = nullptr;
    bool data_descriptor = false;
    PyObject *dict = nullptr;
    std::uint64_t dict_version = 0;
};
constexpr int own_seen_bits = 8;
OwnSeen g_own_seen[1 << own_seen_bits];

OwnSeen &own_seen_slot(PyTypeObject *type, PyObject *name, PyObject *own) {
    const std::uint64_t mixed =
        ((std::uint64_t)(std::uintptr_t)type ^ ((std::uint64_t)(std::uintptr_t)name << 1) ^
         ((std::uint64_t)(std::uintptr_t)own << 2)) *
        0x9E3779B97F4A7C15ull;
    return g_own_seen[mixed >> (64 - own_seen_bits)];
}

} // namespace

bool is_own_attr(nb::handle obj, PyObject *name, PyObject *own) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    OwnSeen &seen = own_seen_slot(type, name, own);
    if (!(seen.type == type && seen.name == name && seen.own == own && seen.version != 0 &&
          type->tp_version_tag == seen.version &&
          PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))) {
        // The look-up gives the class a version tag when it has none.
        if (!reads_attributes_plainly(type) || _PyType_Lookup(type, name) != own) return false;
        seen = OwnSeen{type,
                       PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0,
                       name, own, Py_TYPE(own)->tp_descr_set != nullptr};
    }
    if (seen.data_descriptor) return true;   // a data descriptor answers first
    nb::object dict = instance_dict(obj);
    if (!dict.is_valid()) return true;
    const std::uint64_t version = dict_version(dict.ptr());
    if (seen.dict == dict.ptr() && version != 0 && seen.dict_version == version) return true;
    if (check_status(PyDict_Contains(dict.ptr(), name))) return false;
    // Remembered unless the search changed the dictionary (a key's
    // comparison runs code) or code it ran took the slot over.
    if (dict_version(dict.ptr()) == version && seen.type == type && seen.name == name &&
        seen.own == own) {
        seen.dict = dict.ptr();
        seen.dict_version = version;
    }
    return true;
}

bool is_own_class_attr(PyTypeObject *cls, PyObject *name, PyObject *own) {
    return _PyType_Lookup(cls, name) == own;
}

bool is_plain_field(nb::handle obj, PyObject *name) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    return reads_attributes_plainly(type) && type->tp_setattro == PyObject_GenericSetAttr &&
           !_PyType_Lookup(type, name);
}

PyObject *call_class_method(nb::handle obj, PyObject *name, PyObject *const *args,
                            size_t nargsf, PyObject *kwnames) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    nb::object found = class_attr(type, name);   // held: binding it may run code
    if (!found.is_valid()) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                     type->tp_name, name);
        return nullptr;
    }
    if (PyFunction_Check(found.ptr()))
        return call_with_first(found.ptr(), obj.ptr(), args, nargsf, kwnames);
    descrgetfunc get = Py_TYPE(found.ptr())->tp_descr_get;
    if (!get) return PyObject_Vectorcall(found.ptr(), args, nargsf, kwnames);
    nb::object bound = nb::steal(get(found.ptr(), obj.ptr(), (PyObject *)type));
    if (!bound.is_valid()) return nullptr;
    return PyObject_Vectorcall(bound.ptr(), args, nargsf, kwnames);
}

void ClassVersion::remember(PyTypeObject *type) {
    // A look-up gives the class a version tag when it has none.
    static PyObject *const any_name = intern("__class__");
    _PyType_Lookup(type, any_name);
    type_ = type;
    version_ = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

nb::object class_attr(PyTypeObject *tp, PyObject *name) {
    return nb::borrow(_PyType_Lookup(tp, name));
}

nb::object instance_dict(nb::handle obj) {
    PyObject **dict_ptr = _PyObject_GetDictPtr(obj.ptr());
    return nb::borrow(dict_ptr ? *dict_ptr : nullptr);
}

// Declared in py.hpp with the other attribute reads; defined here because
// it asks the interpreter's look-up that makes no AttributeError for an
// attribute a plain read finds absent.
nb::object find_attr(nb::handle obj, PyObject *name) {
    PyObject *found = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name, &found) < 0) throw nb::python_error();
    return nb::steal(found);
}

} // namespace kv
