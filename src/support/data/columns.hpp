// Numeric columns of numpy arrays read from C++, and the kernels the stores
// run over them (scaling stored integers into prices, bar times from dates,
// scaling by ex-rights factors).
//
// Binding
//   `Column` is the one binding of a one-dimensional numeric column: an
//   object that is exactly a numpy ndarray (never a subclass: masked arrays
//   and the like define their own arithmetic) with one dimension and a
//   native-order bool, integer (1 to 8 bytes, signed or unsigned) or float
//   element type, any stride. `bind` reads its data pointer, length and
//   stride through the buffer protocol and answers false (no Python error)
//   for anything else, an array whose buffer numpy refuses (datetime64)
//   included; `bind_ints` does the same for an integer column and raises
//   TypeError naming the column otherwise. The buffer is held until the
//   Column is destroyed or released; take the length from the Column, never
//   from a number read elsewhere. Holding the buffer does not pin the
//   memory: `resize(..., refcheck=False)` reallocates an array even while its
//   buffer is exported, so a bound Column is never kept across a call that
//   can run Python code.
//   `Records::bind` does the same for a one-dimensional structured array,
//   with the field layout from `record.hpp`; a read-only binding reads the
//   data pointer, length, stride and write flag from the array itself
//   (numpy's C API) instead of exporting a buffer, under the same rules.
//
// Views
//   `field_rows(records, name, start, stop)` is `records[start:stop][name]`
//   made by numpy in one step (numpy's C API), for the hot paths that hand
//   out one column of a window of a structured array.
//
// Sealed arrays
//   A sealed array's memory is the storage of a bytes object, held by a
//   small `korvat.SealedMemory` object (its `.base`, a read-only buffer):
//   answers hold that object, whose head is a small object's, rather than
//   the bytes, whose head sits at the same offset of a page for every long
//   history. numpy never lets such an array, or any view of it, be made
//   writable again (`flags.writeable = True` fails all along the chain of
//   `.base`), so what a store shares through it cannot be changed from
//   Python short of ctypes. A read-only array numpy makes right over a bytes
//   object is as safe, and is taken for a sealed one too. `sealed_empty`
//   makes one to be filled in place, `sealed` turns an array into one (by a
//   copy unless it is one already).
//
// Answers cut from a sealed array
//   numpy lets any array it can reach be changed in place otherwise than
//   by a write: `a.__setstate__(...)` gives it new (writable) memory and
//   drops its base, so every view that reached the memory through `a`
//   then reads freed memory; `a.dtype = ...`, `a.shape = ...` change how
//   it is read; and a structured dtype itself can be renamed
//   (`dtype.names = ...`) or restated (`dtype.__setstate__`, item size
//   included) in place, for every array that holds it, and its fields
//   dictionary, which `dtype.__reduce__()` hands out itself, changed in
//   place. So what a store hands out of a sealed array never leads back to
//   the store's array or its dtype: the answer's `.base` is the sealed
//   memory itself (nothing can change it), and a structured answer has a dtype of
//   its own, which no other live object holds: a copy of the store's (its
//   names tuple shared with the store's until someone renames it, which
//   replaces it in the copy alone; its fields dictionary a copy of its
//   own), the copy of an earlier answer taken again once nothing holds it
//   or its dictionary and only if it still says what the store's says (the
//   store's dtype holding the very fields dictionary it held when the copy
//   was made, unchanged). A change to an answer then reaches that answer
//   alone. A store's dtype restated in place changes what the store
//   answers from then on; one whose fields were moved past the end of its
//   records has no answers (RuntimeError): they would read past its memory. `sealed_rows`
//   (a window), `field_rows` (one field of a window), `sealed_record` (one
//   row, a read-only record) and `sealed_answer`
//   (a view numpy made of a sealed array, such as a selection of fields,
//   made over the memory in the same way) make them; `answer_dtype` makes
//   such a dtype.
//
// Element types
//   `visit(span, f)` calls `f(T{})` with T the element type (bool as
//   std::uint8_t), chosen once, outside any loop over the elements;
//   `visit_ints` the same for integer and bool columns only.
//
// Arithmetic
//   Every kernel gives bit for bit what numpy gives for the same work: an
//   integer converted to double by the C conversion numpy uses, one IEEE
//   operation per numpy operation, in numpy's order, and numpy's rounding
//   (scale by the power of ten, round half to even, scale back). The source
//   that holds them is built with -ffp-contract=off so that no product is
//   fused into another operation.
//
// Everything here needs the GIL (binding) and is meant for one thread.
#pragma once

#include <nanobind/nanobind.h>

#include "support/data/record.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace nb = nanobind;

namespace kv::columns {

enum class Kind : std::uint8_t { Bool, Int, UInt, Float };

// numpy's ndarray type (for the exact-type test); set up by `init`.
PyTypeObject *ndarray_type();
// numpy's float64 and uint64 dtype objects (the singletons np.dtype("float64")
// and np.dtype("uint64") return).
PyObject *float64_dtype();
PyObject *uint64_dtype();
// Import numpy's types once. Binding does it when needed; a module that
// reads the three above calls it at initialisation.
void init();

// True for an object that is exactly numpy.ndarray.
inline bool is_exact_ndarray(PyObject *o) { return Py_TYPE(o) == ndarray_type(); }

// Elements of one numeric column: where they are, how many, how far apart.
struct Span {
    const char *data = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t stride = 0;
    Kind kind = Kind::Int;
    int size = 0;   // bytes per element

    // Elements [from, from + count).
    Span part(Py_ssize_t from, Py_ssize_t count) const {
        Span s = *this;
        s.data = data + from * stride;
        s.n = count;
        return s;
    }

    // Element i as a T (the element type given by visit).
    template <typename T> T at(Py_ssize_t i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
};

// An exported buffer, held until released.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { release(); }

    // `obj`'s buffer with `flags`: false (no Python error) when the exporter
    // refuses it with ValueError or BufferError (numpy does for kinds the
    // buffer protocol cannot describe, and for a write to a read-only
    // array); any other error is thrown.
    bool get(PyObject *obj, int flags);
    void release();
    const Py_buffer &view() const { return view_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

struct Column : Span {
    Column() = default;
    Column(const Column &) = delete;
    Column &operator=(const Column &) = delete;

    // See the header comment. False (no Python error set) when `obj` is not
    // such an array.
    bool bind(PyObject *obj, bool writable = false);
    // A read-only integer column (not bool), or TypeError "<what>: expected a
    // one-dimensional numpy array of integers ...".
    void bind_ints(nb::handle obj, const std::string &what);
    void release();

  private:
    Buffer buffer_;
};

// A one-dimensional structured array bound for reading and writing its
// fields in place.
struct Records {
    Records() = default;
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;

    // `obj` must be exactly numpy.ndarray, one-dimensional, with a
    // structured dtype of plain fields; false (no error) otherwise. The
    // layout comes from `reader`. A sealed array read whose elements no
    // longer lie within its memory is a RuntimeError (see `is_sealed`).
    bool bind(record::Reader &reader, PyObject *obj, bool writable);
    void release();

    // The field `name` when it is a native-order number of kind `kind` and
    // `size` bytes (no sub-array); -1 otherwise.
    int numeric_field(const char *name, Kind kind, int size) const;
    int numeric_field(int index, Kind kind, int size) const;
    // Any native-order bool/integer/float field: its kind and size.
    bool number_kind(int index, Kind &kind, int &size) const;
    // Field `index` of every record as a column, when it is one `visit`
    // reads (bool, 1- to 8-byte integer, float32 or float64, native order,
    // no sub-array); false otherwise. Valid while the records are bound.
    bool field(int index, Span &out) const;

    char *data = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t stride = 0;
    const record::Layout *layout = nullptr;
    bool readonly = false;   // numpy refuses writes to the array
    // Of a read-only binding of a sealed array (is_sealed), its sealed
    // memory (borrowed: the array holds it); null otherwise.
    PyObject *memory = nullptr;

  private:
    Buffer buffer_;
};

// `records[start:stop][name]` as one view: the rows [start, stop) of field
// `name` (an exact text) of `records`, an exact one-dimensional structured
// ndarray, with the field's own dtype object, sharing the memory of
// `records` (its base), writeable only when `records` is; of a sealed
// `records`, an answer as `sealed_rows` makes one (the sealed memory its base, a
// structured field's dtype its own). An invalid object
// (nothing made, no error set) when `records` is not such an array, has no
// such field or the field is a sub-array, or when the rows are not
// 0 <= start <= stop <= len(records): the caller then asks numpy.
nb::object field_rows(nb::handle records, nb::handle name, Py_ssize_t start, Py_ssize_t stop);

// A new read-only one-dimensional array of `n` uninitialised elements of
// `dtype` (a numpy dtype object) over new sealed memory, and in `data`
// where its elements start (C order); an invalid object (nothing made, no
// error set) when the elements would hold Python objects. The elements may be written through `data` only until
// the array is handed to any other code, Python code included: until then
// nothing else holds the memory, so filling it is still building it.
nb::object sealed_empty(Py_ssize_t n, nb::handle dtype, char *&data);

// True when `array` is a numpy array whose memory nothing can make
// writable: neither it nor any array on its `.base` chain is writeable or
// owns its memory, and the chain ends at sealed memory or a bytes object.
// RuntimeError when such an array's elements no longer lie within that
// memory (its dtype or shape was changed in place): nothing reads it then.
bool is_sealed(nb::handle array);

// The names tuple, fields dictionary and item size of a structured numpy
// dtype, as the dtype holds them now (borrowed); false for any other object.
// Reads the dtype's own members: no Python code runs.
bool dtype_parts(PyObject *dtype, PyObject *&names, PyObject *&fields, Py_ssize_t &itemsize);

// The type of numpy's structured dtypes when their objects lay out the
// three members above where `record::DescrMembers` says (numpy 2's layout,
// checked against its header when this library is built), for the record
// reader, which compares them on every read; null on a numpy that lays
// them out otherwise.
PyTypeObject *structured_type();

// The dtype of an answer: for a structured `dtype`, a copy that no other
// live object holds (see the header comment; a field that is itself
// structured keeps its dtype object), `dtype` itself for any other (numpy's
// dtypes without fields cannot be changed in place).
nb::object answer_dtype(nb::handle dtype);

// The rows [start, stop) of the sealed one-dimensional exact ndarray
// `array` as an answer: a read-only view whose base is the sealed memory and
// whose dtype is its own (see the header comment). An invalid object
// (nothing made, no error set) when `array` is no such array or the rows
// are not 0 <= start <= stop <= len(array): the caller then asks numpy.
nb::object sealed_rows(nb::handle array, Py_ssize_t start, Py_ssize_t stop);

// Row `i` of such an array with a structured dtype as an answer: a
// read-only numpy.void over the row, as numpy makes it, whose `.base` is
// the sealed memory itself and whose dtype is its own. `array` is bound
// read-only in `bound` just before, no Python code run since: the memory
// its binding found is taken as it is. Invalid, as above, otherwise (an
// array that is not sealed included).
nb::object sealed_record(const Records &bound, nb::handle array, Py_ssize_t i);

// `answer` made by numpy from a sealed array (a field, a selection of
// fields, a slice of a window), as an answer: the same view over the
// sealed memory itself, with a dtype of its own when structured (the one
// numpy made for `answer` alone, when nothing else holds `answer`, that
// dtype or its fields dictionary: a selection of fields). Any other object
// (an array with memory of its own, an adjusted copy, None) is returned as
// it is.
nb::object sealed_answer(nb::handle answer);

// `array` (exactly numpy.ndarray) as a sealed array of the same dtype and
// shape: itself when it is sealed, else a sealed copy of it. An invalid
// object (nothing made, no error set) when it cannot be sealed: not an
// exact ndarray, or elements that hold Python objects.
nb::object sealed(nb::handle array);

// ------------------------------------------------------- element types

template <typename F> auto visit_ints(const Span &c, F &&f) -> decltype(f(std::int64_t{})) {
    switch (c.kind) {
    case Kind::Bool: return f(std::uint8_t{});
    case Kind::Int:
        switch (c.size) {
        case 1: return f(std::int8_t{});
        case 2: return f(std::int16_t{});
        case 4: return f(std::int32_t{});
        default: return f(std::int64_t{});
        }
    case Kind::UInt:
        switch (c.size) {
        case 1: return f(std::uint8_t{});
        case 2: return f(std::uint16_t{});
        case 4: return f(std::uint32_t{});
        default: return f(std::uint64_t{});
        }
    case Kind::Float: break;
    }
    return decltype(f(std::int64_t{}))();
}

template <typename F> auto visit(const Span &c, F &&f) -> decltype(f(std::int64_t{})) {
    if (c.kind == Kind::Float) return c.size == 4 ? f(float{}) : f(double{});
    return visit_ints(c, std::forward<F>(f));
}

// -------------------------------------------------------------- kernels
// `out` points at the first element of a float64 (or uint64) destination of
// `in.n` elements `out_stride` bytes apart.

// out[i] = double(in[i]) * multiplier, rounded to `decimals` places as
// numpy.round does when `decimals` is 1..22 (0: not rounded).
void scale(const Span &in, double multiplier, int decimals, char *out, Py_ssize_t out_stride);

// out[i] = double(in[i]): the stored value unchanged in a float64 field.
void to_double(const Span &in, char *out, Py_ssize_t out_stride);

// out[i] = uint64(in[i]) * k with unsigned wrap-around (integer kinds only),
// as numpy writes a column into a uint64 field and multiplies in place.
void times_u64(const Span &in, std::uint64_t k, char *out, Py_ssize_t out_stride);

// out[i] = in[i], element by element, for a destination of the same kind
// and size.
void copy_same(const Span &in, char *out, Py_ssize_t out_stride);

// The value of element i as a signed 128-bit integer (integer and bool
// kinds).
inline __int128 int_at(const Span &c, Py_ssize_t i) {
    return visit_ints(c, [&](auto zero) -> __int128 { return c.at<decltype(zero)>(i); });
}
double double_at(const Span &c, Py_ssize_t i);

// Calls f(i, value) for every element of an integer or bool column, value
// being a signed 128-bit integer (so every stored integer compares exactly);
// the element type is chosen once, outside the loop.
template <typename F> void each_int(const Span &c, F &&f) {
    visit_ints(c, [&](auto zero) {
        using T = decltype(zero);
        for (Py_ssize_t i = 0; i < c.n; ++i) f(i, static_cast<__int128>(c.at<T>(i)));
    });
}

// The number of elements of an ascending integer column below `key` (side
// "left") or not above it (side "right"), by binary search; the elements and
// the key compare exactly, whatever the column's width and sign.
inline Py_ssize_t search(const Span &c, __int128 key, bool right) {
    return visit_ints(c, [&](auto zero) -> Py_ssize_t {
        using T = decltype(zero);
        Py_ssize_t lo = 0, hi = c.n;
        while (lo < hi) {
            Py_ssize_t mid = lo + (hi - lo) / 2;
            const __int128 v = c.at<T>(mid);
            if (v < key || (right && v == key)) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    });
}

// search() started at `hint` (clamped to 0..c.n): on an ascending column
// the same answer, in a few steps when it lies near the hint (probes
// double their distance from it until they pass the answer, then halve).
// On a column that is not ascending the answer may differ from search()'s.
inline Py_ssize_t search_from(const Span &c, __int128 key, bool right, Py_ssize_t hint) {
    return visit_ints(c, [&](auto zero) -> Py_ssize_t {
        using T = decltype(zero);
        auto before = [&](Py_ssize_t i) {
            const __int128 v = c.at<T>(i);
            return v < key || (right && v == key);
        };
        // Every element below lo comes before the key, none from hi on.
        Py_ssize_t lo = 0, hi = c.n;
        const Py_ssize_t h = hint < 0 ? 0 : hint > c.n ? c.n : hint;
        if (h < c.n && before(h)) {
            lo = h + 1;
            for (Py_ssize_t step = 1; lo + step - 1 < c.n; step *= 2) {
                const Py_ssize_t i = lo + step - 1;
                if (!before(i)) {
                    hi = i;
                    break;
                }
                lo = i + 1;
            }
        } else {
            hi = h;
            for (Py_ssize_t step = 1; hi - step >= 0; step *= 2) {
                const Py_ssize_t i = hi - step;
                if (before(i)) {
                    lo = i + 1;
                    break;
                }
                hi = i;
            }
        }
        while (lo < hi) {
            const Py_ssize_t mid = lo + (hi - lo) / 2;
            if (before(mid)) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    });
}

// Whether an integer column never decreases.
inline bool ascending(const Span &c) {
    return visit_ints(c, [&](auto zero) -> bool {
        using T = decltype(zero);
        for (Py_ssize_t i = 1; i < c.n; ++i)
            if (c.at<T>(i) < c.at<T>(i - 1)) return false;
        return true;
    });
}

// The decimal text of an integer.
std::string int_text(__int128 v);

} // namespace kv::columns
