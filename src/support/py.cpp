#include "support/py.hpp"

#include <vector>

namespace kv {

void raise_bare(PyObject *type) {
    PyErr_SetNone(type);
    throw nb::python_error();
}

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void raise_object(nb::handle exc) {
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

PyObject *intern(const char *s) {
    // One reference kept for the life of the process, never released.
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;
}

PyObject *next_of(PyObject *it) {
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it)->tp_name);
        return nullptr;
    }
    PyObject *v = (*Py_TYPE(it)->tp_iternext)(it);
    if (!v && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return v;
}

bool bind_args(const char *qualname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               const char *const *names, int n, int required, PyObject **out, bool counts_self) {
    const int self_count = counts_self ? 1 : 0;
    for (int i = 0; i < n; ++i) out[i] = nullptr;
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given",
                     qualname, n + self_count, n + self_count == 1 ? "" : "s",
                     nargs + self_count, nargs + self_count == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < n; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                slot = i;
                break;
            }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         qualname, key);
            return false;
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         qualname, names[slot]);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    std::string missing;
    int n_missing = 0;
    for (int i = 0; i < required; ++i)
        if (!out[i]) {
            if (n_missing) missing += ", ";
            missing += "'" + std::string(names[i]) + "'";
            ++n_missing;
        }
    if (n_missing) {
        PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s",
                     qualname, n_missing, n_missing == 1 ? "" : "s", missing.c_str());
        return false;
    }
    return true;
}

bool bind_args_kwargs(const char *qualname, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, const char *const *names, int n, int required,
                      PyObject **out, PyObject *rest, bool counts_self) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0)
        return bind_args(qualname, args, nargs, kwnames, names, n, required, out, counts_self);
    // The caller keeps `args` and `kwnames` alive for the call, so the
    // borrowed pointers stay valid while `rest` hashes its keys.
    std::vector<PyObject *> stack(args, args + nargs);
    nb::object known = nb::steal(PyList_New(0));
    if (!known.is_valid()) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        bool named = false;
        for (int i = 0; i < n && !named; ++i)
            named = PyUnicode_CompareWithASCIIString(key, names[i]) == 0;
        if (named) {
            stack.push_back(args[nargs + k]);
            if (PyList_Append(known.ptr(), key) < 0) return false;
        } else if (PyDict_SetItem(rest, key, args[nargs + k]) < 0) {
            return false;
        }
    }
    nb::object known_names = nb::steal(PyList_AsTuple(known.ptr()));
    if (!known_names.is_valid()) return false;
    return bind_args(qualname, stack.data(), nargs,
                     PyTuple_GET_SIZE(known_names.ptr()) ? known_names.ptr() : nullptr, names, n,
                     required, out, counts_self);
}

bool bind_call(const char *qualname, nb::handle args, nb::handle kwargs,
               const char *const *names, int n, int required, PyObject **out,
               bool counts_self) {
    if (!PyTuple_Check(args.ptr()) ||
        (kwargs.is_valid() && !kwargs.is_none() && !PyDict_Check(kwargs.ptr()))) {
        PyErr_Format(PyExc_TypeError, "%s(): arguments must be a tuple and a dict", qualname);
        return false;
    }
    Py_ssize_t nargs = PyTuple_GET_SIZE(args.ptr());
    std::vector<PyObject *> stack(&PyTuple_GET_ITEM(args.ptr(), 0),
                                  &PyTuple_GET_ITEM(args.ptr(), 0) + nargs);
    nb::object kwnames;
    if (kwargs.is_valid() && !kwargs.is_none() && PyDict_GET_SIZE(kwargs.ptr())) {
        // Reading the keywords runs no code: the pointers stay valid.
        kwnames = nb::steal(PyTuple_New(PyDict_GET_SIZE(kwargs.ptr())));
        if (!kwnames.is_valid()) return false;
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.ptr(), i++, key);
            stack.push_back(value);
        }
    }
    return bind_args(qualname, stack.data(), nargs, kwnames.is_valid() ? kwnames.ptr() : nullptr,
                     names, n, required, out, counts_self);
}

nb::object find_attr(nb::handle obj, PyObject *name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

void unpack(nb::handle item, nb::object *out, int n) {
    PyObject *o = item.ptr();
    // Exact tuples and lists of the right size hand over their items at once
    // (no code runs between reading and holding them).
    if (n > 0 && ((PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == n) ||
                  (PyList_CheckExact(o) && PyList_GET_SIZE(o) == n))) {
        PyObject **items = PyTuple_CheckExact(o) ? &PyTuple_GET_ITEM(o, 0) : &PyList_GET_ITEM(o, 0);
        // Hold every item before `out` lets go of what it held (whose
        // release may run code that changes a list).
        std::vector<nb::object> held;
        held.reserve((size_t)n);
        for (int i = 0; i < n; ++i) held.push_back(nb::borrow(items[i]));
        for (int i = 0; i < n; ++i) out[i] = std::move(held[(size_t)i]);
        return;
    }
    if (!Py_TYPE(o)->tp_iter && !PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(o)->tp_name);
        throw nb::python_error();
    }
    nb::object it = check(PyObject_GetIter(o));
    for (int i = 0; i < n; ++i) {
        PyObject *v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n,
                         i);
            throw nb::python_error();
        }
        out[i] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

} // namespace kv
