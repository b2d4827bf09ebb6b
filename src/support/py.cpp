/*
 * Helpers that raise Python errors from C++ and repeat the interpreter's own iteration, unpacking
 * and argument binding. Failure is reported in two ways, and callers must not mix them up. Most
 * helpers throw nb::python_error once the Python error is set, while next_of and bind_args set the
 * error and return nullptr or false, as C API slots do. All of it needs the GIL.
 */
#include "support/py.hpp"

namespace kv {

void raise_bare(PyObject *type) {
    PyErr_SetNone(type);
    throw nb::python_error();
}

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// The type is read from the instance, so `exc` must be an exception object, not a class.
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
    // tp_iternext may end with null and no error set; StopIteration is filled in so that null here
    // always comes with an error.
    if (!v && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return v;
}

// The result is a separate list, so later changes to the mapping do not disturb a walk over it.
// Dict subclasses take the slower path because they may override items().
nb::list item_list(nb::handle mapping) {
    PyObject *items;
    if (PyDict_CheckExact(mapping.ptr())) {
        items = PyDict_Items(mapping.ptr());
    } else {
        nb::object view = check(PyObject_CallMethod(mapping.ptr(), "items", nullptr));
        items = PySequence_List(view.ptr());
    }
    return nb::steal<nb::list>(check(items).release());
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
    PyObject *o = item.ptr();
    // Borrowed items gain their own references, so the pair outlives the tuple. Tuples of another
    // length go on to the general path, which words the error.
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(o, 0)), nb::borrow(PyTuple_GET_ITEM(o, 1))};
    nb::object it = nb::steal(PyObject_GetIter(o));
    if (!it.is_valid()) {
        // Only a TypeError is reworded; anything else raised by __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(o)->tp_name);
        }
        throw nb::python_error();
    }
    nb::object parts[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw nb::python_error();
        }
        parts[i] = nb::steal(v);
    }
    // A third step proves the iterator is exhausted. Null means either the end or an error, hence
    // the check below.
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {std::move(parts[0]), std::move(parts[1])};
}

// Fills `out` with borrowed references, valid only while the caller's arguments live. Optional
// parameters not passed stay null. With `rest`, surplus positionals and unknown keywords are
// skipped without an error.
bool bind_args(const char *qualname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               const char *const *names, int n, int required, PyObject **out, bool counts_self,
               bool rest) {
    // Affects only the wording: with n = 1 and two arguments, a method reports "takes 2 positional
    // arguments but 3 were given".
    const int self_count = counts_self ? 1 : 0;
    for (int i = 0; i < n; ++i) out[i] = nullptr;
    Py_ssize_t given = nargs;
    if (rest && nargs > n) nargs = n;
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
            if (rest) continue;
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         qualname, key);
            return false;
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         qualname, names[slot]);
            return false;
        }
        // Keyword values follow the positionals in `args`: after two positionals, the first
        // keyword's value is args[2].
        out[slot] = args[given + k];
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

} // namespace kv
