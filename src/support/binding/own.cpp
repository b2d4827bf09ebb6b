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
