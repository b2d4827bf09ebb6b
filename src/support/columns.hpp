// Numeric columns of numpy arrays read from C++, and the kernels the stores
// run over them (scaling stored integers into prices, bar times from dates,
// scaling by ex-rights factors).
//
// Binding
//   `Column::bind` takes an object that is exactly a numpy ndarray (never a
//   subclass: masked arrays and the like define their own arithmetic) with
//   one dimension and a native-order bool, integer or float element type,
//   and reads its data pointer, length and stride through the buffer
//   protocol. The buffer is held until the Column is destroyed or released:
//   bind, compute and release with no Python code in between, and take the
//   length from the Column, never from a number read elsewhere.
//   `Records::bind` does the same for a one-dimensional structured array,
//   with the field layout from `record.hpp`.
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

#include "support/record.hpp"

#include <cstdint>
#include <cstring>

namespace nb = nanobind;

namespace kv::columns {

enum class Kind : std::uint8_t { Bool, Int, UInt, Float };

// numpy's ndarray type (for the exact-type test); set up by `init`.
PyTypeObject *ndarray_type();
// numpy's float64 and uint64 dtype objects (the singletons np.dtype("float64")
// and np.dtype("uint64") return).
PyObject *float64_dtype();
PyObject *uint64_dtype();
// Import numpy's types once (any module calls it at initialisation).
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
};

struct Column : Span {
    Column() = default;
    Column(const Column &) = delete;
    Column &operator=(const Column &) = delete;
    ~Column() { release(); }

    // See the header comment. Returns false (no Python error set) when `obj`
    // is not such an array; throws nb::python_error when numpy refuses.
    bool bind(PyObject *obj, bool writable = false);
    void release();

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// A one-dimensional structured array bound for reading and writing its
// fields in place.
struct Records {
    Records() = default;
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    ~Records() { release(); }

    // `obj` must be exactly numpy.ndarray, one-dimensional, with a
    // structured dtype; false (no error) otherwise. The layout comes from
    // `reader`.
    bool bind(record::Reader &reader, PyObject *obj, bool writable);
    void release();

    // The field `name` when it is a native-order number of kind `kind` and
    // `size` bytes (no sub-array); -1 otherwise.
    int numeric_field(const char *name, Kind kind, int size) const;
    int numeric_field(int index, Kind kind, int size) const;
    // Any native-order bool/integer/float field: its kind and size.
    bool number_kind(int index, Kind &kind, int &size) const;

    char *data = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t stride = 0;
    const record::Layout *layout = nullptr;
    bool readonly = false;   // numpy refuses writes to the array

  private:
    Py_buffer view_{};
    bool held_ = false;
};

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
__int128 int_at(const Span &c, Py_ssize_t i);
double double_at(const Span &c, Py_ssize_t i);

// Calls f(i, value) for every element of an integer or bool column, value
// being a signed 128-bit integer (so every stored integer compares exactly);
// the element type is chosen once, outside the loop.
template <typename F> void each_int(const Span &c, F &&f) {
    auto run = [&](auto zero) {
        using T = decltype(zero);
        for (Py_ssize_t i = 0; i < c.n; ++i) {
            T v;
            std::memcpy(&v, c.data + i * c.stride, sizeof v);
            f(i, static_cast<__int128>(v));
        }
    };
    switch (c.kind) {
    case Kind::Bool: return run(std::uint8_t{});
    case Kind::Int:
        switch (c.size) {
        case 1: return run(std::int8_t{});
        case 2: return run(std::int16_t{});
        case 4: return run(std::int32_t{});
        default: return run(std::int64_t{});
        }
    case Kind::UInt:
        switch (c.size) {
        case 1: return run(std::uint8_t{});
        case 2: return run(std::uint16_t{});
        case 4: return run(std::uint32_t{});
        default: return run(std::uint64_t{});
        }
    case Kind::Float: return;
    }
}

} // namespace kv::columns
