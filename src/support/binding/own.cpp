#include "support/binding/own.hpp"
#include "support/binding/py.hpp"

namespace kv {

bool is_own_attr(nb::handle obj, PyObject *name, PyObject *own) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (!reads_attributes_plainly(type) || _PyType_Lookup(type, name) != own) return false;
    if (Py_TYPE(own)->tp_descr_set) return true;   // a data descriptor answers first
    nb::object dict = instance_dict(obj);
    if (!dict.is_valid()) return true;
    return check_status(PyDict_Contains(dict.ptr(), name)) == 0;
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
