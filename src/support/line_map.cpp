/*
 * Checks a table's map of ids to row ranges and reads single ranges back from the checked copy.
 * checked_line_map walks the items, turns both bounds of each into Python ints through bound, and
 * stores them in a new dictionary only once they pass. line_range unpacks its values with no type
 * checks, so it must be given that dictionary and no other. Failures leave as a pending Python
 * exception carried by nb::python_error.
 */
#include "support/line_map.hpp"

#include "support/py.hpp"

namespace kv {

namespace {

[[noreturn]] void bad_entry(nb::handle table, nb::handle key, nb::handle value) {
    PyErr_Format(PyExc_ValueError,
                 "line_map of table %R: the entry of %R is not a pair of row numbers: %R",
                 table.ptr(), key.ptr(), value.ptr());
    throw nb::python_error();
}

// An integer bound of a range as a Python int (operator.index), or the
// entry's error.
nb::object bound(nb::handle table, nb::handle key, nb::handle value, nb::handle item) {
    PyObject *i = PyNumber_Index(item.ptr());
    if (!i) {
        // Only a TypeError becomes the entry's ValueError; another exception raised by the
        // conversion passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        bad_entry(table, key, value);
    }
    return nb::steal(i);
}

} // namespace

nb::object checked_line_map(nb::handle line_map, Py_ssize_t rows, nb::handle table) {
    // A str or a list can be subscripted and so passes PyMapping_Check too; the further tests turn
    // them away.
    if (!PyMapping_Check(line_map.ptr()) || PyUnicode_Check(line_map.ptr()) ||
        PySequence_Check(line_map.ptr()) && !PyDict_Check(line_map.ptr())) {
        PyErr_Format(PyExc_ValueError, "line_map of table %R is not a mapping of ids to row ranges: %R",
                     table.ptr(), line_map.ptr());
        throw nb::python_error();
    }
    // A snapshot of the items: the checks below may run Python code.
    nb::object items = check(PyMapping_Items(line_map.ptr()));
    nb::object out = check(PyDict_New());
    nb::object rows_obj = check(PyLong_FromSsize_t(rows));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
            raise(PyExc_ValueError, "line_map items are not (id, range) pairs");
        nb::object key = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
        nb::object value = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
        // Without the bytes test, a two-byte value such as b"\x01\x05" would pass as the range [1,
        // 5).
        if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr()))
            bad_entry(table, key, value);
        nb::object seq = check(PySequence_Tuple(value.ptr()));
        if (PyTuple_GET_SIZE(seq.ptr()) != 2) bad_entry(table, key, value);
        nb::object start = bound(table, key, value, PyTuple_GET_ITEM(seq.ptr(), 0));
        nb::object end = bound(table, key, value, PyTuple_GET_ITEM(seq.ptr(), 1));
        nb::object zero = check(PyLong_FromLong(0));
        // Compared as Python ints, so a bound too large for Py_ssize_t is refused, not overflowed.
        // With 10 rows, (3, 10) and the empty (4, 4) pass; (5, 3) and (8, 11) fail.
        bool ok = check_status(PyObject_RichCompareBool(zero.ptr(), start.ptr(), Py_LE)) &&
                  check_status(PyObject_RichCompareBool(start.ptr(), end.ptr(), Py_LE)) &&
                  check_status(PyObject_RichCompareBool(end.ptr(), rows_obj.ptr(), Py_LE));
        if (!ok) {
            PyErr_Format(PyExc_ValueError,
                         "line_map of table %R: the rows of %R, [%S, %S), lie outside the "
                         "table's %zd rows",
                         table.ptr(), key.ptr(), start.ptr(), end.ptr(), rows);
            throw nb::python_error();
        }
        nb::object range = check(PyTuple_Pack(2, start.ptr(), end.ptr()));
        // Should two items have equal keys, the later range replaces the earlier.
        check_status(PyDict_SetItem(out.ptr(), key.ptr(), range.ptr()));
    }
    return out;
}

bool line_range(nb::handle index, nb::handle key, Py_ssize_t &start, Py_ssize_t &end) {
    PyObject *v = PyDict_GetItemWithError(index.ptr(), key.ptr());
    if (!v) {
        // A null result means either an absent key or a failed lookup; only the pending error
        // tells them apart.
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    // Values are tuples of two ints that checked_line_map made; nothing
    // else can be stored in a dictionary only the store holds.
    start = PyLong_AsSsize_t(PyTuple_GET_ITEM(v, 0));
    // Neither conversion can overflow: both bounds lie between 0 and a row count that is itself a
    // Py_ssize_t.
    end = PyLong_AsSsize_t(PyTuple_GET_ITEM(v, 1));
    return true;
}

} // namespace kv
