/*
 * Reads table rows into fresh numpy arrays and turns integer dates into timestamps. For rows, an
 * exact carray goes through carray_rows, which gathers every Python object it needs, then binds
 * raw buffers and fills the result from the decoded chunks and the tail. An invalid object from it
 * sends control to the column's own slicing, while Python errors propagate. Dates go one by one
 * through epoch_days, and the first bad row is raised after the loop. The cached class,
 * numpy.empty and scratch buffer are shared process-wide, so init_rows must run before
 * carray_rows.
 */
#include "support/bundle.hpp"

#include "support/blosc_frame.hpp"
#include "support/columns.hpp"
#include "support/kv.hpp"
#include "support/py.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace kv::bundle {

namespace {

// bcolz.carray and numpy.empty, kept for the process once first needed.
PyObject *g_carray = nullptr;
PyObject *g_np_empty = nullptr;

void init_rows() {
    // g_carray is assigned last and so vouches for both pointers: if an import or the class check
    // throws, it stays null and the next call tries again.
    if (g_carray) return;
    nb::object carray = nb::module_::import_("bcolz").attr("carray");
    if (!PyType_Check(carray.ptr())) raise(PyExc_TypeError, "bcolz.carray is not a class");
    g_np_empty = kv::keep(nb::module_::import_("numpy").attr("empty"));
    g_carray = kv::keep(carray);
}

// A count the carray reports, or -1 when it is not a plain integer that fits.
Py_ssize_t count_of(nb::handle column, PyObject *name) {
    nb::object value = kv::find_attr(column, name);
    if (!value.is_valid() || !PyLong_CheckExact(value.ptr())) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    // -1 is both a possible value and the error signal, so the error state decides. Overflow is
    // cleared and falls out as -1, which the caller's range checks reject; other errors propagate.
    if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
    }
    return n;
}

// The scratch buffer of the blocks being decoded, reused by every
// read (one thread at a time, under the GIL).
std::vector<unsigned char> g_scratch;

// The chunk-by-chunk read of `rows` for an exact carray; an invalid object
// when the column must slice itself.
nb::object carray_rows(nb::handle column, Py_ssize_t start, Py_ssize_t stop) {
    // Everything that can run Python code comes first.
    const Py_ssize_t length = PyObject_Length(column.ptr());
    if (length < 0) throw nb::python_error();
    const Py_ssize_t chunklen = count_of(column, KV_NAME("chunklen"));
    const Py_ssize_t leftover = count_of(column, KV_NAME("leftover_elements"));
    nb::object chunks = kv::find_attr(column, KV_NAME("chunks"));
    if (!chunks.is_valid()) return nb::object();
    const Py_ssize_t nchunks = PyObject_Length(chunks.ptr());
    if (nchunks < 0) throw nb::python_error();
    // With length 10 and chunklen 4 this accepts only 2 chunks and a leftover of 2. Comparing
    // nchunks with length / chunklen first keeps the product below from overflowing.
    if (chunklen <= 0 || leftover < 0 || leftover >= chunklen || nchunks > length / chunklen ||
        nchunks * chunklen != length - leftover || stop > length)
        return nb::object();
    const Py_ssize_t full = nchunks * chunklen;   // rows held in compressed chunks

    nb::object out = check(PyObject_CallFunction(g_np_empty, "nO", stop - start,
                                                 kv::getattr(column, KV_NAME("dtype")).ptr()));
    if (start == stop) return out;
    // Owns the compressed bytes, so the pointers taken from them below stay valid throughout
    // decoding. Rows [3, 9) of that carray collect chunks 0 and 1; row 8 comes from the tail.
    std::vector<nb::object> frames;
    for (Py_ssize_t k = start / chunklen; k < nchunks && k * chunklen < stop; ++k) {
        nb::object chunk = check(PySequence_GetItem(chunks.ptr(), k));
        nb::object getdata = kv::find_attr(chunk, KV_NAME("getdata"));
        if (!getdata.is_valid()) return nb::object();
        nb::object frame = check(PyObject_CallNoArgs(getdata.ptr()));
        if (!PyBytes_CheckExact(frame.ptr())) return nb::object();
        frames.push_back(std::move(frame));
    }
    nb::object tail;
    if (stop > full) tail = kv::getattr(column, KV_NAME("leftover_array"));

    // From here on no Python code runs until the buffers are released.
    columns::Column target, rest;
    // The decoder writes elements back to back, so the result must be writable, of the expected
    // length and without gaps between elements.
    if (!target.bind(out.ptr(), true) || target.n != stop - start || target.stride != target.size)
        return nb::object();
    const std::size_t itemsize = (std::size_t)target.size;
    if ((std::size_t)chunklen > (std::size_t)PY_SSIZE_T_MAX / itemsize) return nb::object();
    const std::size_t chunk_bytes = (std::size_t)chunklen * itemsize;
    auto *to = reinterpret_cast<unsigned char *>(const_cast<char *>(target.data));
    Py_ssize_t row = start;
    for (const nb::object &frame : frames) {
        const Py_ssize_t k = row / chunklen;
        // Each frame supplies rows up to its chunk's end or `stop`: for [3, 9) with chunklen 4,
        // first [3, 4), then [4, 8). A failed decode may leave `out` partly written, which is
        // harmless because it is dropped.
        const Py_ssize_t upto = std::min(stop, (k + 1) * chunklen);
        const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(frame.ptr()));
        if (!blosc::read_elements(bytes, (std::size_t)PyBytes_GET_SIZE(frame.ptr()), chunk_bytes, itemsize,
                                  (std::size_t)(row - k * chunklen), (std::size_t)(upto - row),
                                  to + (row - start) * itemsize, g_scratch))
            return nb::object();
        row = upto;
    }
    // Here row is at least `full`, so row - full indexes the tail from 0. As stop <= length, that
    // index stays below leftover, which rest.n must cover. The tail is copied by its own stride,
    // since it need not be contiguous.
    if (row < stop) {
        if (!rest.bind(tail.ptr()) || rest.kind != target.kind || rest.size != target.size ||
            rest.n < leftover || row < full)
            return nb::object();
        for (; row < stop; ++row)
            std::memcpy(to + (row - start) * itemsize, rest.data + (row - full) * rest.stride, itemsize);
    }
    return out;
}

} // namespace

nb::object rows(nb::handle column, Py_ssize_t start, Py_ssize_t stop) {
    init_rows();
    // A subclass could override slicing, so it goes to PySequence_GetSlice, as does a negative or
    // reversed range.
    if (start >= 0 && start <= stop && Py_TYPE(column.ptr()) == (PyTypeObject *)g_carray) {
        nb::object read = carray_rows(column, start, stop);
        if (read.is_valid()) return read;
    }
    return check(PySequence_GetSlice(column.ptr(), start, stop));
}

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
    // Owns the string whose UTF-8 bytes `c` borrows; the return value copies them before it is
    // released.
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
        // The error is already held by `e`, so the PyErr_Clear calls in describe cannot lose it.
        kv::add_note(e, "while opening the table " + describe(path));
        throw;
    }
}

nb::object column(nb::handle cols, const char *name, const std::string &table) {
    nb::object found = kv::find_item(cols, nb::str(name));
    if (!found.is_valid()) kv::raise(PyExc_KeyError, table + " has no column '" + name + "'");
    return found;
}

bool epoch_days(std::int64_t v, std::int64_t &days) {
    // These bounds keep the year within 1000 to 9999; month and day are still unchecked, so
    // 20241301 passes here and fails below.
    if (v < 10000101 || v > 99991231) return false;
    std::int64_t y = v / 10000, m = v / 100 % 100, d = v % 100;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > month_days[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
    // Days from civil (proleptic Gregorian calendar).
    y -= m <= 2;
    // Years now start in March, which puts a leap day last. For 20240229, y is 2023, era 5, yoe
    // 23, doy 365 and doe 8765, giving 5 * 146097 + 8765 - 719468 = 19782.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    days = era * 146097 + doe - 719468;
    return true;
}

nb::object midnights(nb::handle values, const std::string &table) {
    constexpr std::int64_t micros_per_day = 86400LL * 1000000LL;
    columns::Column dates;
    dates.bind_ints(values, table);
    nb::object out = nb::module_::import_("numpy").attr("empty")(dates.n, "datetime64[us]");
    // The view shares memory with `out`, so the int64 stamps written through it become the
    // datetimes returned.
    nb::object counts = out.attr("view")("int64");
    columns::Column target;
    if (!target.bind(counts.ptr(), true) || target.kind != columns::Kind::Int || target.size != 8 ||
        target.n != dates.n)
        raise(PyExc_RuntimeError, "numpy did not give a datetime64[us] array of the dates' length");
    char *to = const_cast<char *>(target.data);
    Py_ssize_t bad = -1;
    columns::visit_ints(dates, [&](auto zero) {
        using T = decltype(zero);
        for (Py_ssize_t i = 0; i < dates.n; ++i) {
            T v = dates.at<T>(i);
            std::int64_t days;
            // An unsigned value above INT64_MAX has no int64 equivalent, so it is refused before
            // the cast.
            bool fits = std::is_signed_v<T> || (unsigned long long)v <= (unsigned long long)INT64_MAX;
            if (!fits || !epoch_days((std::int64_t)v, days)) {
                // The return leaves only the lambda; `bad` carries the row out so that the error
                // is raised after the visit.
                bad = i;
                return;
            }
            // Dates before 1970 give negative stamps: 19691231 is day -1, or -86400000000
            // microseconds. Even year 9999 stays far inside int64.
            std::int64_t stamp = days * micros_per_day;
            std::memcpy(to + i * target.stride, &stamp, sizeof stamp);
        }
    });
    if (bad >= 0)
        raise(PyExc_ValueError, table + ": row " + std::to_string(bad) + " holds " +
                                    columns::int_text(columns::int_at(dates, bad)) +
                                    ", which is not a date YYYYMMDD");
    return out;
}

} // namespace kv::bundle
