/*
 * Turns a table's line_map attribute into a plain dict of (start, end) tuples and answers
 * questions about rows from it. checked_line_map does the validation once, against the table's row
 * count, and copies what it accepts into a new dict. row_ranges and row_owner accept only a dict
 * of that shape, which lets them read it without running Python code. line_range is more lenient
 * and also unpacks entries of other kinds. Ranges are half-open throughout, so an empty one holds
 * no row.
 */
#include "support/data/line_map.hpp"

#include "support/binding/py.hpp"

#include <algorithm>

namespace kv {

namespace {

// Throws in every case, so callers go on below it as if the entry were sound.
[[noreturn]] void not_a_pair(nb::handle path, nb::handle key, nb::handle value, Py_ssize_t rows) {
    PyErr_Format(PyExc_ValueError,
                 "line_map of table %S: the entry of %R is not a pair of row numbers [start, end] "
                 "with 0 <= start <= end <= %zd: %R",
                 path.ptr(), key.ptr(), rows, value.ptr());
    throw nb::python_error();
}

// One bound of an entry as a Python int (operator.index; a bool is no row
// number), or the entry's error.
nb::object bound(nb::handle path, nb::handle key, nb::handle value, nb::handle item, Py_ssize_t rows) {
    // A bool is an int to Python, so without this test True would pass as row 1.
    if (PyBool_Check(item.ptr())) not_a_pair(path, key, value, rows);
    PyObject *i = PyNumber_Index(item.ptr());
    if (!i) {
        // A TypeError means the item is no integer and becomes the entry's ValueError; another
        // error raised by its __index__ passes as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        not_a_pair(path, key, value, rows);
    }
    return nb::steal(i);
}

// The value of a bound within [0, rows], or -1.
Py_ssize_t row_number(nb::handle bound, Py_ssize_t rows) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(bound.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // A number too large for 64 bits sets overflow rather than an error, so it gets the same -1 as
    // one outside the table. The end may equal `rows`: a table of 10 rows allows [7, 10).
    return overflow || v < 0 || v > rows ? -1 : (Py_ssize_t)v;
}

// Calls f(key, start, end) for every entry of a dictionary made by
// checked_line_map until f answers true; reading it runs no Python code.
template <typename F> void each_checked(nb::handle index, F &&f) {
    // Only an exact dict is walked, since PyDict_Next reads the table directly. The keys and
    // values it hands out are borrowed, so f must not change the dict and must take a reference to
    // a key it keeps.
    if (!PyDict_CheckExact(index.ptr())) raise(PyExc_TypeError, "the row map is not a checked one");
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(index.ptr(), &pos, &key, &value)) {
        if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) != 2 ||
            !PyLong_CheckExact(PyTuple_GET_ITEM(value, 0)) || !PyLong_CheckExact(PyTuple_GET_ITEM(value, 1)))
            raise(PyExc_TypeError, "the row map is not a checked one");
        const Py_ssize_t s = PyLong_AsSsize_t(PyTuple_GET_ITEM(value, 0));
        const Py_ssize_t e = PyLong_AsSsize_t(PyTuple_GET_ITEM(value, 1));
        // -1 is both a possible value and the error mark, so the error indicator decides.
        if ((s == -1 || e == -1) && PyErr_Occurred()) throw nb::python_error();
        if (f(key, s, e)) return;
    }
}

} // namespace

nb::object line_map_of(nb::handle table, nb::handle path) {
    nb::object attrs = getattr(table, KV_NAME("attrs"));
    nb::object found = find_item(attrs, KV_NAME("line_map"));
    if (!found.is_valid()) {
        PyErr_Format(PyExc_KeyError, "%S carries no line_map attribute (order_book_id -> [start, end])",
                     path.ptr());
        throw nb::python_error();
    }
    return found;
}

nb::object checked_line_map(nb::handle line_map, Py_ssize_t rows, nb::handle path) {
    PyObject *map = line_map.ptr();
    // Strings and lists also answer yes to PyMapping_Check, so they are turned away by the tests
    // that follow it.
    if (!PyMapping_Check(map) || PyUnicode_Check(map) || (PySequence_Check(map) && !PyDict_Check(map))) {
        PyErr_Format(PyExc_ValueError,
                     "line_map of table %S is not a mapping of order_book_id to [start, end]: %R",
                     path.ptr(), map);
        throw nb::python_error();
    }
    // A snapshot of the items: the checks below may run Python code.
    nb::tuple items = item_tuple(line_map);
    nb::object out = check(PyDict_New());
    struct Held {
        Py_ssize_t start, end;
        nb::object key;
    };
    std::vector<Held> held;   // the non-empty ranges
    for (nb::handle item : items) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError,
                         "line_map of table %S: its items are not (order_book_id, [start, end]) pairs",
                         path.ptr());
            throw nb::python_error();
        }
        nb::object key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        nb::object value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        // Strings and bytes are sequences too: two bytes of values 1 and 2 would otherwise unpack
        // into the range [1, 2).
        if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr()))
            not_a_pair(path, key, value, rows);
        // The tuple is a copy that holds both items, so an __index__ run for the first bound
        // cannot change or free the second.
        nb::object pair = check(PySequence_Tuple(value.ptr()));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) not_a_pair(path, key, value, rows);
        nb::object start = bound(path, key, value, PyTuple_GET_ITEM(pair.ptr(), 0), rows);
        nb::object end = bound(path, key, value, PyTuple_GET_ITEM(pair.ptr(), 1), rows);
        Py_ssize_t s = row_number(start, rows), e = row_number(end, rows);
        // row_number has already held both bounds within the table, which leaves only their order
        // to check. The message prints the Python ints, as s or e may be -1 in place of the real
        // number.
        if (s < 0 || e < 0 || s > e) {
            PyErr_Format(PyExc_ValueError,
                         "line_map of table %S: the rows of %R, [%S, %S), are not a range of the "
                         "table's %zd rows (0 <= start <= end <= %zd)",
                         path.ptr(), key.ptr(), start.ptr(), end.ptr(), rows, rows);
            throw nb::python_error();
        }
        // An exact tuple, the shape each_checked asks for and line_range reads directly.
        nb::object range = check(PyTuple_Pack(2, start.ptr(), end.ptr()));
        check_status(PyDict_SetItem(out.ptr(), key.ptr(), range.ptr()));
        // An empty range stays in the result but skips the overlap check: [5, 5) may lie inside
        // another instrument's [0, 10).
        if (s < e) held.push_back({s, e, key});
    }
    // No row belongs to two instruments: by start, each range ends before
    // the next begins.
    std::sort(held.begin(), held.end(), [](const Held &a, const Held &b) { return a.start < b.start; });
    // Comparing neighbours is enough: once sorted by start, if each range ends by the start of the
    // next, it ends before all later ones too.
    for (std::size_t i = 1; i < held.size(); ++i) {
        const Held &a = held[i - 1], &b = held[i];
        // Ranges may touch: [0, 3) and [3, 7) pass since 3 < 3 is false, while [0, 4) and [3, 7)
        // fail.
        if (b.start < a.end) {
            PyErr_Format(PyExc_ValueError,
                         "line_map of table %S: the rows of %R, [%zd, %zd), overlap those of %R, "
                         "[%zd, %zd): no row belongs to two instruments",
                         path.ptr(), a.key.ptr(), a.start, a.end, b.key.ptr(), b.start, b.end);
            throw nb::python_error();
        }
    }
    return out;
}

std::vector<std::pair<Py_ssize_t, Py_ssize_t>> row_ranges(nb::handle index) {
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> out;
    each_checked(index, [&](PyObject *, Py_ssize_t s, Py_ssize_t e) {
        if (s < e) out.emplace_back(s, e);
        // False keeps the walk going, so that every entry is seen.
        return false;
    });
    // The dict keeps the order of the line_map, not that of the rows; pairs sort by start first.
    std::sort(out.begin(), out.end());
    return out;
}

nb::object row_owner(nb::handle index, Py_ssize_t row) {
    nb::object owner;
    each_checked(index, [&](PyObject *key, Py_ssize_t s, Py_ssize_t e) {
        // Each call scans the entries until one covers the row. As checked ranges do not overlap,
        // at most one can match, and a row in none leaves the owner invalid.
        if (s <= row && row < e) owner = nb::borrow(key);
        return owner.is_valid();
    });
    return owner;
}

bool line_range(nb::handle index, nb::handle key, Py_ssize_t &start, Py_ssize_t &end) {
    nb::object value = find_item(index, key);
    // A missing key is no error here; start and end are left untouched.
    if (!value.is_valid()) return false;
    PyObject *v = value.ptr();
    // Entries of checked_line_map's shape are read directly, with no copy and no call of
    // __index__.
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2 && PyLong_CheckExact(PyTuple_GET_ITEM(v, 0)) &&
        PyLong_CheckExact(PyTuple_GET_ITEM(v, 1))) {
        start = PyLong_AsSsize_t(PyTuple_GET_ITEM(v, 0));
        if (start == -1 && PyErr_Occurred()) throw nb::python_error();
        end = PyLong_AsSsize_t(PyTuple_GET_ITEM(v, 1));
        if (end == -1 && PyErr_Occurred()) throw nb::python_error();
        return true;
    }
    // An entry a caller wrote: unpacked as `s, e = entry` would be.
    nb::object pair = nb::steal(PySequence_Tuple(v));
    if (!pair.is_valid()) {
        // A value that cannot be iterated gets the ValueError below, which names the key; other
        // errors of its iteration pass.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
    }
    if (!pair.is_valid() || PyTuple_GET_SIZE(pair.ptr()) != 2) {
        PyErr_Format(PyExc_ValueError, "the row range of %R is %R, expected a pair [start, end]",
                     key.ptr(), v);
        throw nb::python_error();
    }
    // Both bounds are converted before either output is written, so a failure on the second leaves
    // start and end as they were. They are handed on as the entry gives them, not compared with
    // each other or with a table's length.
    Py_ssize_t bounds[2];
    for (int k = 0; k < 2; ++k) {
        nb::object i = check(PyNumber_Index(PyTuple_GET_ITEM(pair.ptr(), k)));
        bounds[k] = PyLong_AsSsize_t(i.ptr());
        if (bounds[k] == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    start = bounds[0];
    end = bounds[1];
    return true;
}

} // namespace kv
