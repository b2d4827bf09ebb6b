#include "support/bundle.hpp"

#include "support/py.hpp"

#include <bit>
#include <limits>
#include <type_traits>

namespace kv::bundle {

std::string describe(nb::handle path) {
    PyObject *s = PyObject_Str(path.ptr());
    if (!s) {
        PyErr_Clear();
        s = PyObject_Repr(path.ptr());
        if (!s) {
            PyErr_Clear();
            return "<table>";
        }
    }
    nb::object text = nb::steal(s);
    const char *c = PyUnicode_AsUTF8(text.ptr());
    if (!c) {
        PyErr_Clear();
        return "<table>";
    }
    return c;
}

nb::object open_table(nb::handle bcolz, nb::handle path) {
    try {
        return bcolz.attr("open")(path, "r");
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_Exception)) {
            nb::object note = nb::str(("while opening the table " + describe(path)).c_str());
            PyObject *r = PyObject_CallMethod(e.value().ptr(), "add_note", "O", note.ptr());
            if (r) Py_DECREF(r);
            else PyErr_Clear();
        }
        throw;
    }
}

namespace {

std::string repr_of(PyObject *o) {
    PyObject *r = PyObject_Repr(o);
    if (!r) {
        PyErr_Clear();
        return "<unprintable>";
    }
    nb::object text = nb::steal(r);
    const char *c = PyUnicode_AsUTF8(text.ptr());
    if (!c) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return c;
}

// An exact-enough integer for a row number: an int (not a bool) within
// Py_ssize_t. Reads the raw value; runs no Python code.
bool row_number(PyObject *o, Py_ssize_t &out) {
    if (!PyLong_Check(o) || PyBool_Check(o)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (overflow || v > PY_SSIZE_T_MAX || v < PY_SSIZE_T_MIN) return false;
    out = (Py_ssize_t)v;
    return true;
}

[[noreturn]] void bad_entry(const std::string &table, PyObject *key, PyObject *value,
                            Py_ssize_t rows) {
    kv::raise(PyExc_ValueError,
              table + ": line_map entry " + repr_of(key) + " is " + repr_of(value) +
                  "; expected [start, end] with 0 <= start <= end <= " + std::to_string(rows) +
                  " (the table's number of rows)");
}

void check_entry(const std::string &table, PyObject *key, PyObject *value, Py_ssize_t rows) {
    if (!(PyList_Check(value) || PyTuple_Check(value)) || PySequence_Fast_GET_SIZE(value) != 2)
        bad_entry(table, key, value, rows);
    Py_ssize_t start, end;
    if (!row_number(PySequence_Fast_GET_ITEM(value, 0), start) ||
        !row_number(PySequence_Fast_GET_ITEM(value, 1), end))
        bad_entry(table, key, value, rows);
    if (start < 0 || start > end || end > rows) bad_entry(table, key, value, rows);
}

} // namespace

nb::object read_line_map(nb::handle table, nb::handle path, Py_ssize_t rows) {
    std::string name = describe(path);
    nb::object attrs = table.attr("attrs");
    PyObject *found = PyObject_GetItem(attrs.ptr(), KV_NAME("line_map"));
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        kv::raise(PyExc_KeyError,
                  name + " carries no line_map attribute (order_book_id -> [start, end])");
    }
    nb::object line_map = nb::steal(found);
    if (!PyDict_Check(line_map.ptr()))
        kv::raise(PyExc_TypeError, name + ": line_map is a " + Py_TYPE(line_map.ptr())->tp_name +
                                       ", expected a mapping of order_book_id to [start, end]");
    // A snapshot of the items: the checks below then hold no pointer into
    // the dictionary's storage.
    nb::object items = nb::steal(PyDict_CheckExact(line_map.ptr())
                                     ? PyDict_Items(line_map.ptr())
                                     : PyMapping_Items(line_map.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
            kv::raise(PyExc_TypeError, name + ": line_map items are not (key, value) pairs");
        check_entry(name, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), rows);
    }
    return line_map;
}

bool row_range(nb::handle index, nb::handle order_book_id, Py_ssize_t &start, Py_ssize_t &end) {
    PyObject *found;
    if (PyDict_CheckExact(index.ptr())) {
        found = PyDict_GetItemWithError(index.ptr(), order_book_id.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        Py_INCREF(found);
    } else {
        found = PyObject_GetItem(index.ptr(), order_book_id.ptr());
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
            return false;
        }
    }
    nb::object value = nb::steal(found);
    nb::object pair = nb::steal(PySequence_Tuple(value.ptr()));
    if (!pair.is_valid() || PyTuple_GET_SIZE(pair.ptr()) != 2) {
        PyErr_Clear();
        kv::raise(PyExc_ValueError, "the row map entry of " + repr_of(order_book_id.ptr()) +
                                        " is " + repr_of(value.ptr()) +
                                        ", expected a pair [start, end]");
    }
    Py_ssize_t bounds[2];
    for (int k = 0; k < 2; ++k) {
        nb::object item = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), k));
        nb::object index_value = nb::steal(PyNumber_Index(item.ptr()));
        if (!index_value.is_valid()) throw nb::python_error();
        bounds[k] = PyLong_AsSsize_t(index_value.ptr());
        if (bounds[k] == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    start = bounds[0];
    end = bounds[1];
    return true;
}

bool epoch_days(std::int64_t v, std::int64_t &days) {
    if (v < 10000101 || v > 99991231) return false;
    std::int64_t y = v / 10000, m = v / 100 % 100, d = v % 100;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > month_days[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
    // Days from civil (proleptic Gregorian calendar).
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    days = era * 146097 + doe - 719468;
    return true;
}

Ints::Ints(nb::handle array, const std::string &what) {
    if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        kv::raise(PyExc_TypeError, what + ": expected a one-dimensional array of integers, got " +
                                       Py_TYPE(array.ptr())->tp_name);
    }
    bound_ = true;
    const char *fmt = view_.format ? view_.format : "B";
    bool native = true;
    if (*fmt == '@' || *fmt == '=') ++fmt;
    else if (*fmt == '<' || *fmt == '>' || *fmt == '!') {
        const bool little = std::endian::native == std::endian::little;
        native = (*fmt == '<') == little;
        ++fmt;
    }
    char c = *fmt;
    bool ok = native && view_.ndim == 1 && fmt[1] == '\0';
    bool is_signed = c == 'b' || c == 'h' || c == 'i' || c == 'l' || c == 'q' || c == 'n';
    bool is_unsigned = c == 'B' || c == 'H' || c == 'I' || c == 'L' || c == 'Q' || c == 'N';
    ok = ok && (is_signed || is_unsigned);
    switch (view_.itemsize) {
    case 1: kind_ = is_signed ? Kind::I8 : Kind::U8; break;
    case 2: kind_ = is_signed ? Kind::I16 : Kind::U16; break;
    case 4: kind_ = is_signed ? Kind::I32 : Kind::U32; break;
    case 8: kind_ = is_signed ? Kind::I64 : Kind::U64; break;
    default: ok = false;
    }
    if (!ok) {
        std::string got = std::string("elements of format '") +
                          (view_.format ? view_.format : "?") + "' in " +
                          std::to_string(view_.ndim) + " dimension(s)";
        PyBuffer_Release(&view_);
        bound_ = false;
        kv::raise(PyExc_TypeError, what + ": expected a one-dimensional array of integers in "
                                          "native byte order, got " + got);
    }
    base_ = static_cast<const char *>(view_.buf);
    size_ = view_.shape ? view_.shape[0] : view_.len / view_.itemsize;
    stride_ = view_.strides ? view_.strides[0] : view_.itemsize;
}

Ints::~Ints() {
    if (bound_) PyBuffer_Release(&view_);
}

Py_ssize_t search(const Ints &ints, std::int64_t key, bool right) {
    return ints.visit([&]<typename T>() -> Py_ssize_t {
        // Compare in the signedness of the element type without wrapping.
        auto below = [&](T v) {
            if constexpr (std::is_signed_v<T>) return (std::int64_t)v < key;
            else return key >= 0 && (std::uint64_t)v < (std::uint64_t)key;
        };
        auto not_above = [&](T v) {
            if constexpr (std::is_signed_v<T>) return (std::int64_t)v <= key;
            else return key >= 0 && (std::uint64_t)v <= (std::uint64_t)key;
        };
        Py_ssize_t lo = 0, hi = ints.size();
        while (lo < hi) {
            Py_ssize_t mid = lo + (hi - lo) / 2;
            T v = ints.at<T>(mid);
            if (right ? not_above(v) : below(v)) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    });
}

} // namespace kv::bundle
