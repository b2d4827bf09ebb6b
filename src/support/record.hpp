// Reading fields of numpy structured records from C++.
//
// A "record" here is one row of a numpy structured array (a `numpy.void`,
// or its subclass `numpy.record`) or a 0-d structured `ndarray`. The market
// data views (bars, ticks, snapshots) wrap such rows and read one field per
// property access; this header gives them that read without going through
// the record's own Python-level `record[name]`.
//
// How it works
//   * `Layout`: what `dtype.fields` says about a structured dtype, flattened
//     into C++: for every field its name, byte offset, numpy kind character,
//     item size, byte order and scalar type. Built once per distinct layout.
//   * `Reader`: the per-module cache of layouts. Lookup is by dtype identity
//     first (a small map holding strong references to the dtypes it has
//     seen, flushed when it grows large) and then by the exact layout
//     (names, offsets and field dtype strings), so the many equal dtype
//     objects of a long run share one `Layout`. A `Reader` lives in a
//     capsule stored as a module attribute: it keeps its Python references
//     alive with the module and releases them when the module goes away.
//     Code may keep a plain `Reader *` in a static (a borrowed pointer).
//   * `View`: a record bound to its layout and its data pointer. The pointer
//     comes from the buffer protocol; where numpy refuses the buffer
//     protocol (datetime64/timedelta64 fields) it comes from
//     `__array_interface__`, whose `__ref` entry the view then keeps alive.
//     Fields are read with memcpy: records may be packed and unaligned, and
//     fields in non-native byte order are swapped.
//   * `Key`: a field name registered once (typically a function-local
//     static). `Layout::index(key)` resolves it to a field index and
//     remembers the answer per layout, so the hot path does no string
//     comparison.
//
// Values
//   * `as_double`, `as_int64`: the raw field as a C++ number (any integer,
//     bool or float kind; datetime64/timedelta64 as their int64 count;
//     `as_int64` truncates floats toward zero, saturates, and reads NaN as
//     0). Fields that are not numbers read as NaN / 0: check `is_numeric`.
//   * `scalar`: a new reference to the same numpy scalar that `record[name]`
//     returns for a `numpy.void` row: same type, same value (bool fields give
//     numpy's own `True_`/`False_`). Built directly from the raw bytes for
//     the float16/32/64, signed and unsigned integer and bool kinds, after a
//     one-time check that numpy's scalar objects have the expected memory
//     layout; for every other kind (datetime, bytes, str, object, complex,
//     long double, sub-arrays, nested records) it asks the record itself,
//     `record[name]`, so the answer is always numpy's own.
//     For a 0-d ndarray record numpy's own `record[name]` returns a 0-d
//     array; `scalar` returns the scalar (`record[()][name]`).
//
// Validity: a `View` bound to a `numpy.void` stays valid as long as the
// record object lives (a row holds its array; its data and dtype cannot
// change). A view bound to a 0-d ndarray (`stable == false`) must be bound
// again on each use, as an array's dtype may be reassigned.
//
// Everything here needs the GIL and is meant for one thread at a time.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;

namespace kv::record {

// A field name registered once for O(1) lookup in every layout.
class Key {
  public:
    explicit Key(const char *name);
    int id() const { return id_; }
    const std::string &name() const { return name_; }
    // The name as an interned Python string (created on first use, kept for
    // the life of the process, like every interned string).
    PyObject *py_name() const;

  private:
    std::string name_;
    int id_;
    mutable PyObject *py_name_ = nullptr;
};

enum class Fast : std::uint8_t {
    None,     // ask the record itself
    Float,    // float16/32/64 scalar from raw bytes
    Int,      // signed integer scalar
    UInt,     // unsigned integer scalar
    Bool,     // numpy.True_ / numpy.False_
};

struct Field {
    std::string name;
    PyObject *py_name = nullptr;      // owned by the Layout
    Py_ssize_t offset = 0;
    Py_ssize_t size = 0;               // itemsize of the field
    char kind = 'V';                   // numpy kind: f i u b M m S U V O c
    bool swap = false;                 // stored in non-native byte order
    bool subarray = false;             // the field has a shape (ndarray values)
    PyObject *scalar_type = nullptr;   // owned by the Layout: field dtype.type
    Fast fast = Fast::None;
};

class Layout {
  public:
    Layout() = default;
    Layout(const Layout &) = delete;
    Layout &operator=(const Layout &) = delete;
    ~Layout();

    PyObject *dtype() const { return dtype_; }   // the dtype it was built from
    Py_ssize_t itemsize() const { return itemsize_; }
    const std::vector<Field> &fields() const { return fields_; }
    // The field names in dtype order, as a tuple (dtype.names).
    PyObject *names() const { return names_; }

    // Field index or -1.
    int find(std::string_view name) const;
    int index(const Key &key) const {
        int id = key.id();
        if (id < (int)by_key_.size() && by_key_[id] != unresolved) return by_key_[id];
        return resolve(key);
    }

  private:
    friend class Reader;
    static constexpr int unresolved = -2;
    int resolve(const Key &key) const;

    PyObject *dtype_ = nullptr;
    PyObject *names_ = nullptr;
    Py_ssize_t itemsize_ = 0;
    std::vector<Field> fields_;
    mutable std::vector<int> by_key_;
};

// A record bound to its layout and data.
struct View {
    const Layout *layout = nullptr;
    const char *data = nullptr;
    bool stable = false;   // true for numpy.void rows (see header comment)
    nb::object keep;       // keeps the data alive when it came from __array_interface__

    explicit operator bool() const { return layout != nullptr; }
    void reset() {
        layout = nullptr;
        data = nullptr;
        stable = false;
        keep.reset();
    }
};

class Reader {
  public:
    // Create the reader of module `m`, stored in the module attribute `attr`
    // (a capsule), or return the one already there.
    static Reader &install(nb::handle m, const char *attr = "_record_reader");

    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader();

    // True for a numpy.void (or numpy.record) object.
    bool is_void(PyObject *obj) const { return PyObject_TypeCheck(obj, (PyTypeObject *)void_type_); }
    // True for a numpy.void with a structured dtype, or a 0-d structured ndarray.
    bool is_record(PyObject *obj);

    // The layout of a structured dtype; a Python error for other dtypes.
    const Layout &layout(PyObject *dtype);

    // Bind `record` (see is_record). Returns false without a Python error
    // set when `record` is not a structured numpy record; throws
    // nb::python_error when numpy fails to expose its data.
    bool bind(PyObject *record, View &out);

    // Field values (see header comment). `field` is an index into
    // view.layout->fields(). `record` is the object the view was bound to.
    PyObject *scalar(PyObject *record, const View &view, int field);   // new reference or nullptr + error
    double as_double(const View &view, int field) const;
    std::int64_t as_int64(const View &view, int field) const;
    bool is_numeric(const View &view, int field) const;   // as_double/as_int64 are meaningful

    // Convenience: the field `key` of `record` as numpy's field access gives
    // it; raises numpy's own error for a missing field.
    nb::object get(nb::handle record, const Key &key);

  private:
    Reader();
    static void capsule_free(PyObject *cap);
    const Layout &build(PyObject *dtype);
    void check_fast(Field &f);
    void copy_raw(const View &view, const Field &f, unsigned char *out) const;

    PyObject *void_type_ = nullptr;     // numpy.void
    PyObject *ndarray_type_ = nullptr;  // numpy.ndarray
    PyObject *true_ = nullptr;          // numpy.True_
    PyObject *false_ = nullptr;         // numpy.False_
    PyObject *by_layout_ = nullptr;     // dict: layout key tuple -> index into layouts_
    std::vector<std::unique_ptr<Layout>> layouts_;
    std::unordered_map<PyObject *, const Layout *> by_identity_;   // strong refs on keys
    std::unordered_map<PyObject *, bool> scalar_ok_;               // scalar type -> fast path verified
};

} // namespace kv::record
