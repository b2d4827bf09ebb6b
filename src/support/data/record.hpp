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
//     item size, byte order and scalar type. Built once per distinct layout
//     and kept for the life of the process, so a `const Layout *` never
//     dangles.
//   * `Reader`: one per process, whatever module asks (`Reader::instance()`),
//     made on first use and kept for the process like any module-level
//     global. It finds layouts by dtype identity first (a map holding strong
//     references to the dtypes it has seen, emptied when it grows large) and
//     then by the exact layout (names, offsets and field dtype strings), so
//     the many equal dtype objects of a long run share one `Layout`.
//   * A dtype can change in place: `dtype.names = (...)` renames its fields
//     (positionally; numpy then holds a new names tuple and a new fields
//     dictionary), `dtype.__setstate__(...)` restates it whole (it may hand
//     the dtype its own names tuple back, with other offsets), and the
//     fields dictionary itself, which `dtype.__reduce__()` hands out, can be
//     changed in place. A layout depends on the names, the fields dictionary
//     and the item size alone, so everything cached by dtype identity keeps
//     the dtype's `Stated`: its names tuple (a strong reference, so the
//     identity cannot be reused), its fields dictionary with that
//     dictionary's version (the interpreter gives every state of every
//     dictionary a version of its own, so the dictionary is only compared,
//     never held), and its item size; it is used only while the dtype still
//     states exactly that. On numpy's structured dtypes the check reads those
//     members where numpy's own header places them (`columns.hpp` says
//     where), a few comparisons; any other dtype object is read through
//     numpy's C API, and an object that is no numpy dtype is never cached.
//   * `View`: a record bound to its layout and its data pointer for one read.
//     The pointer comes from the buffer protocol, whose length is checked
//     against the layout's item size; where numpy refuses the buffer
//     protocol (datetime64/timedelta64 fields) it comes from
//     `__array_interface__` of numpy's own record types only (a subclass
//     could make that attribute say anything), whose `__ref` entry the view
//     then keeps alive.
//     Fields are read with memcpy: records may be packed and unaligned, and
//     fields in non-native byte order are swapped.
//   * `Binding`: a view kept between reads of the same `numpy.void` row (the
//     views' hot paths). It holds strong references to the row, its dtype and
//     the dtype's names when bound, with the rest of the dtype's `Stated`;
//     `Reader::read` uses it only for that row and only while the dtype's
//     fields dictionary is the one bound, unchanged (a field read by its
//     name reads its entry there, and nothing else), and binds again
//     otherwise.
//   * `Key`: a field name registered once (a static). `Layout::index(key)`
//     resolves it to a field index and remembers the answer per layout, so
//     the hot path does no string comparison.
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
// Validity: a `View` is valid for one read while its record lives. A
// `Binding` is checked on every use (`Reader::read`).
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

// A field name registered once for O(1) lookup in every layout. Keys are
// statics: each one adds an entry to every layout it is resolved in.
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

    Py_ssize_t itemsize() const { return itemsize_; }
    const std::vector<Field> &fields() const { return fields_; }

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

    Py_ssize_t itemsize_ = 0;
    std::vector<Field> fields_;
    mutable std::vector<int> by_key_;
};

// Where numpy 2 keeps the names tuple, the fields dictionary and the item
// size (an npy_intp) in a structured dtype object: the offsets of those
// members of its header's `_PyArray_LegacyDescr`, which columns.cpp, built
// with that header, checks these against.
struct DescrMembers {
    static constexpr Py_ssize_t itemsize = 40, fields = 96, names = 104;
};

// What a structured dtype states about its layout: its names tuple, its
// fields dictionary with that dictionary's version, and its item size.
// Borrowed: whoever keeps one holds the names (the fields dictionary is
// only compared, never followed: a dictionary made since at the same
// address has another version). Two equal states give the same layout.
struct Stated {
    PyObject *names = nullptr;
    PyObject *fields = nullptr;
    std::uint64_t version = 0;
    Py_ssize_t itemsize = 0;

    bool operator==(const Stated &) const = default;
};

// A record bound to its layout and data, for one read.
struct View {
    const Layout *layout = nullptr;
    const char *data = nullptr;
    nb::object dtype;   // the record's dtype when bound
    nb::object names;   // that dtype's names when bound (the state's, held)
    Stated state;       // what that dtype stated when bound; empty when it changed meanwhile
    nb::object keep;    // keeps the data alive when it came from __array_interface__

    explicit operator bool() const { return layout != nullptr; }
};

// A numpy row bound for repeated reads. Plain data holding owned references,
// so that it can live inside a raw CPython object (zeroed memory is an empty
// binding); its owner calls `clear` when it goes and reports it to the
// garbage collector with `traverse`.
struct Binding {
    PyObject *record = nullptr;   // the row (owned)
    PyObject *dtype = nullptr;    // its dtype (owned)
    Stated state;                 // what the dtype stated when bound, never empty (its names owned)
    PyObject *keep = nullptr;     // what keeps the data alive, or null (owned)
    const Layout *layout = nullptr;
    const char *data = nullptr;

    // Empty the binding first, then release what it held (a release may run
    // Python code, which then finds an empty binding).
    void clear() noexcept;
    int traverse(visitproc visit, void *arg) const;
};

class Reader {
  public:
    // The reader of the process (one for every module), made on first use
    // (imports numpy) and kept for the life of the process.
    static Reader &instance() { return made_ ? *made_ : make(); }
    // The reader when it exists or numpy is imported already, else null
    // (without an error): for modules that must not import numpy themselves.
    static Reader *if_numpy_loaded() { return made_ ? made_ : make_if_numpy_loaded(); }

    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // True for a numpy.void (or numpy.record) object.
    bool is_void(PyObject *obj) const { return PyObject_TypeCheck(obj, (PyTypeObject *)void_type_); }

    // The layout of a structured dtype as it is now; a Python error for
    // other dtypes. `state`, when given, receives what the dtype states, the
    // layout being that state's (its names borrowed from the dtype, which
    // the caller holds), or an empty state when the dtype changed while the
    // layout was read (the layout is then for this read alone).
    const Layout &layout(PyObject *dtype, Stated *state = nullptr);

    // What `dtype`, a structured numpy dtype, states now (borrowed); false
    // for any other object. No Python code runs.
    bool stated(PyObject *dtype, Stated &out) const {
        if (Py_IS_TYPE(dtype, structured_type_)) {
            out.names = member(dtype, names_offset_);
            out.fields = member(dtype, fields_offset_);
            out.version = version_of(out.fields);
            std::memcpy(&out.itemsize, reinterpret_cast<const char *>(dtype) + itemsize_offset_,
                        sizeof out.itemsize);
            return out.names && out.version;
        }
        return stated_otherwise(dtype, out);
    }

    // Bind `record` (a numpy.void with a structured dtype, or a 0-d
    // structured ndarray). Returns false without a Python error set when
    // `record` is not one, or is a subclass whose data numpy exposes only
    // through `__array_interface__`; throws nb::python_error when numpy
    // fails to expose its data or exposes fewer bytes than its dtype needs.
    bool bind(PyObject *record, View &out);

    // The field `key` of `record` through `cache`, for a numpy.void row with
    // a structured dtype: a new reference (`record[name]`'s own error for a
    // field the row lacks), or null with an error set. Null without an error
    // when `record` is not such a row, or numpy cannot expose its data: the
    // caller then asks the record itself. `record` must be held by the caller.
    PyObject *read(PyObject *record, Binding &cache, const Key &key) {
        // No Python code runs from here when the field is built from its
        // bytes, so the binding's data pointer is used as it is.
        if (record == cache.record && reads_unchanged(cache.dtype, cache.state))
            return read_field(record, *cache.layout, cache.data, key);
        return read_unbound(record, cache, key);
    }

    // The float field `key` of `record` as a double, straight from the
    // bytes of the row `cache` holds bound: 1 when so read, 0 when it is not
    // (a row other than the bound one, a changed dtype, a missing or
    // non-float field: the caller then reads the field with `read`). The
    // value is the one the field's scalar holds.
    int read_float(PyObject *record, const Binding &cache, const Key &key, double &out) {
        if (record != cache.record || !reads_unchanged(cache.dtype, cache.state)) return 0;
        const int i = cache.layout->index(key);
        if (i < 0 || cache.layout->fields()[i].fast != Fast::Float) return 0;
        View view;
        view.layout = cache.layout;
        view.data = cache.data;
        out = as_double(view, i);
        return 1;
    }

    // The integer field `key` of `record` straight from the bytes of the row
    // `cache` holds bound, as `read_float` reads a float: 1 when so read, 0
    // when it is not (as there, and for a field that is no plain signed or
    // unsigned integer, or an unsigned value past the int64 range).
    int read_int(PyObject *record, const Binding &cache, const Key &key, std::int64_t &out) {
        if (record != cache.record || !reads_unchanged(cache.dtype, cache.state)) return 0;
        const int i = cache.layout->index(key);
        if (i < 0) return 0;
        const Field &f = cache.layout->fields()[i];
        if (f.kind != 'i' && f.kind != 'u') return 0;
        View view;
        view.layout = cache.layout;
        view.data = cache.data;
        out = as_int64(view, i);
        return f.kind == 'u' && out < 0 ? 0 : 1;
    }

    // Field values (see header comment). `field` is an index into
    // view.layout->fields(). `record` is the object the view was bound to.
    PyObject *scalar(PyObject *record, const View &view, int field) {   // new reference or nullptr + error
        return scalar(record, *view.layout, view.data, field);
    }
    PyObject *scalar(PyObject *record, const Layout &layout, const char *data, int field);
    double as_double(const View &view, int field) const;
    std::int64_t as_int64(const View &view, int field) const;
    bool is_numeric(const View &view, int field) const;   // as_double/as_int64 are meaningful

    // Convenience: the field `key` of `record` as numpy's field access gives
    // it; raises numpy's own error for a missing field. A record that cannot
    // be bound is asked itself.
    nb::object get(nb::handle record, const Key &key);

  private:
    Reader();
    ~Reader() = delete;   // kept for the process
    static Reader &make();
    static Reader *make_if_numpy_loaded();
    static Reader *made_;   // never destroyed: holds numpy's types, as a global would
    // numpy's structured dtypes (objects of exactly this type, which
    // columns::structured_type gives) are read at the offsets of
    // `DescrMembers`; no type is read so when numpy's layout is not known.
    PyTypeObject *structured_type_ = nullptr;
    static constexpr Py_ssize_t names_offset_ = DescrMembers::names;
    static constexpr Py_ssize_t fields_offset_ = DescrMembers::fields;
    static constexpr Py_ssize_t itemsize_offset_ = DescrMembers::itemsize;
    static PyObject *member(PyObject *dtype, Py_ssize_t offset) {
        PyObject *v;
        std::memcpy(&v, reinterpret_cast<const char *>(dtype) + offset, sizeof v);
        return v;
    }
    // The version of a fields dictionary (0 for anything else), as
    // kv::dict_version reads it (binding/py.hpp, which this layer does not
    // include).
    static std::uint64_t version_of(PyObject *fields) {
        return fields && PyDict_Check(fields) ? reinterpret_cast<PyDictObject *>(fields)->ma_version_tag : 0;
    }
    bool stated_otherwise(PyObject *dtype, Stated &out) const;
    // Whether `dtype` still states `was`, a state `stated` gave (the empty
    // state is never asked about).
    bool unchanged(PyObject *dtype, const Stated &was) const {
        if (!Py_IS_TYPE(dtype, structured_type_)) return unchanged_otherwise(dtype, was);
        Py_ssize_t itemsize;
        std::memcpy(&itemsize, reinterpret_cast<const char *>(dtype) + itemsize_offset_, sizeof itemsize);
        return member(dtype, names_offset_) == was.names && itemsize == was.itemsize &&
               reads_unchanged(dtype, was);
    }
    // Whether a row bound when its dtype stated `was` (a state `stated`
    // gave) still reads as that dtype now says: a field read by its name
    // reads the offset and type of its entry in the fields dictionary, so
    // what the reads depend on is that dictionary alone, still the one
    // bound and unchanged (the names tuple and the item size play no part:
    // the bound layout reads within the row's bytes, which the binding
    // holds). A structured dtype holds a dictionary for its fields and
    // nothing else (numpy refuses anything else), so the object found at
    // the address of `was`'s dictionary is read as one.
    bool reads_unchanged(PyObject *dtype, const Stated &was) const {
        if (!Py_IS_TYPE(dtype, structured_type_)) return unchanged_otherwise(dtype, was);
        PyObject *fields = member(dtype, fields_offset_);
        return fields == was.fields &&
               reinterpret_cast<const PyDictObject *>(fields)->ma_version_tag == was.version;
    }
    bool unchanged_otherwise(PyObject *dtype, const Stated &was) const;
    PyObject *read_field(PyObject *record, const Layout &layout, const char *data, const Key &key) {
        int i = layout.index(key);
        if (i < 0) return PyObject_GetItem(record, key.py_name());   // numpy's own error
        return scalar(record, layout, data, i);
    }
    PyObject *read_unbound(PyObject *record, Binding &cache, const Key &key);
    const Layout &build(PyObject *dtype, nb::object &names);
    [[gnu::noinline]] const Layout &find_layout(PyObject *dtype, Stated *state);
    const Layout &build_and_remember(PyObject *dtype, const Stated &before, Stated *state);
    void check_fast(Field &f);
    void copy_raw(const View &view, const Field &f, unsigned char *out) const {
        copy_raw(view.data, f, out);
    }
    static void copy_raw(const char *data, const Field &f, unsigned char *out);

    struct Seen {
        const Layout *layout;
        Stated state;   // its names owned
    };

    PyObject *void_type_ = nullptr;     // numpy.void
    PyObject *record_type_ = nullptr;   // numpy.record
    PyObject *ndarray_type_ = nullptr;  // numpy.ndarray
    PyObject *true_ = nullptr;          // numpy.True_
    PyObject *false_ = nullptr;         // numpy.False_
    PyObject *by_layout_ = nullptr;     // dict: layout key tuple -> index into layouts_
    std::vector<std::unique_ptr<Layout>> layouts_;
    std::unordered_map<PyObject *, Seen> by_identity_;   // strong refs on keys
    // Layouts by what a structured dtype is made of: its names tuple, its
    // item size and what its fields dictionary holds. The dtypes made for
    // the answers of a sealed array (columns.hpp), one per answer, share
    // the names of the store's dtype and hold copies of its fields
    // dictionary: found here without holding any of them. An entry holds
    // the names (a strong reference, so that an address is not taken for a
    // new object's) and a copy of the fields dictionary as it was read, of
    // its own (no one else can change it), which a dtype's must still
    // match, key for key and value for value.
    struct Parts {
        PyObject *names;
        Py_ssize_t itemsize;
        bool operator==(const Parts &o) const { return names == o.names && itemsize == o.itemsize; }
    };
    struct PartsHash {
        std::size_t operator()(const Parts &p) const {
            return std::hash<const void *>()(p.names) * 31 + (std::size_t)p.itemsize;
        }
    };
    struct Made {
        PyObject *fields;   // owned: the copy the layout was read from
        const Layout *layout;
    };
    std::unordered_map<Parts, Made, PartsHash> by_parts_;
    void remember_parts(PyObject *dtype, PyObject *names, nb::object fields, const Layout &l);
    // Fields dictionaries found to match an entry of by_parts_, by address
    // (two ways to a set, the newer first): a dictionary at that address
    // with the version read then (kv::dict_version) still matches, so a
    // dtype made for an answer and asked for again is not walked again.
    // No reference is held: a dictionary made since at the same address
    // has another version. The names are an entry's (by_parts_ holds
    // them); emptied with by_parts_.
    struct Verified {
        PyObject *fields = nullptr, *names = nullptr;
        std::uint64_t version = 0;
        Py_ssize_t itemsize = 0;
        const Layout *layout = nullptr;
    };
    static constexpr int verified_set_bits = 11;
    static constexpr std::size_t verified_ways = 2;
    static constexpr std::size_t verified_count = verified_ways << verified_set_bits;
    std::unique_ptr<Verified[]> verified_ = std::make_unique<Verified[]>(verified_count);
    Verified *verified_set(PyObject *fields) {
        return &verified_[verified_ways *
                          (((std::uintptr_t)fields * 0x9E3779B97F4A7C15ull) >> (64 - verified_set_bits))];
    }
    // The entries of by_identity_ found or made last (their dtypes and
    // names, as the map holds them), the newer first: a query that reads
    // two stores in turn (a history and its factors) finds both. Emptied
    // before the map changes.
    struct Last {
        PyObject *dtype = nullptr;
        Stated state;
        const Layout *layout = nullptr;
    } last_[2];
    void remember_last(const Last &last) {
        last_[1] = last_[0];
        last_[0] = last;
    }
    void forget_last() { last_[0] = last_[1] = Last{}; }
    std::unordered_map<PyObject *, bool> scalar_ok_;     // scalar type -> fast path verified
};

} // namespace kv::record
