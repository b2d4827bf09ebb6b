/*
 * Binds one-dimensional numpy arrays through the buffer protocol and runs numeric loops straight
 * over their memory. init has to run first, because both bind methods test against the ndarray
 * type it stores. A successful bind records the data pointer, length and stride, plus the element
 * kind and size for a column or the field layout for records, and holds the buffer until release.
 * The kernels then work from a Span alone, picking an element type from its kind and size where
 * they must interpret the values. They check neither bounds nor the room at the output, so both
 * are up to the caller.
 */
#include "support/columns.hpp"
#include "support/py.hpp"

#include <cmath>
#include <cstring>

namespace kv::columns {

namespace {

// Null until init has run; until then both bind methods return false without setting an error.
PyTypeObject *g_ndarray = nullptr;   // kept for the process (see init)
PyObject *g_float64 = nullptr;
PyObject *g_uint64 = nullptr;

// numpy's powers of ten for round(): exact doubles up to 1e22.
constexpr double p10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The first byte in memory of the 16-bit value 1 is 1 on a little-endian machine and 0 on a
// big-endian one.
bool little_endian() {
    const std::uint16_t one = 1;
    unsigned char b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// The element kind of a buffer format ("<I", "d", "?", "=q", ...); false for
// a non-native byte order or anything that is not one plain number.
bool parse_format(const char *fmt, Kind &kind) {
    if (!fmt) return false;
    char c = *fmt;
    if (c == '@' || c == '=') c = *++fmt;
    else if (c == '<' || c == '>' || c == '!') {
        // On a little-endian machine "<d" gives true == true and passes, while ">d" gives false ==
        // true and is refused. '!' means big-endian too, so it is treated like '>'.
        bool native = (c == '<') == little_endian();
        if (!native) return false;
        c = *++fmt;
    }
    // Exactly one type letter may remain. An empty format or a bare "<" stops at the first test,
    // which also keeps fmt[1] from being read past the terminator; "Zd" (complex) and "3i" stop at
    // the second.
    if (!c || fmt[1] != '\0') return false;
    switch (c) {
    case '?': kind = Kind::Bool; return true;
    // The letter settles only the kind. The width of 'l', for one, depends on the platform and the
    // prefix, so bind takes it from the buffer's itemsize.
    case 'b': case 'h': case 'i': case 'l': case 'q': kind = Kind::Int; return true;
    case 'B': case 'H': case 'I': case 'L': case 'Q': kind = Kind::UInt; return true;
    case 'f': case 'd': kind = Kind::Float; return true;
    default: return false;
    }
}

// Goes through memcpy because a strided element or a record field may sit at an unaligned address,
// where reading through a cast pointer would be undefined.
template <typename T> T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void store(char *p, T v) { std::memcpy(p, &v, sizeof v); }

// Calls f(i, double(value)) for every element, the conversion being the C
// one numpy uses for the column's type.
template <typename F> void each_double(const Span &c, F &&f) {
    const char *p = c.data;
    const Py_ssize_t s = c.stride, n = c.n;
#define KV_EACH(T)                                                                      \
    for (Py_ssize_t i = 0; i < n; ++i) f(i, static_cast<double>(load<T>(p + i * s)));   \
    return
    // KV_EACH ends in a return, so no case runs on into the next. A size that is not listed
    // reaches a break, and f is never called.
    switch (c.kind) {
    case Kind::Bool: KV_EACH(std::uint8_t);
    case Kind::Int:
        switch (c.size) {
        case 1: KV_EACH(std::int8_t);
        case 2: KV_EACH(std::int16_t);
        case 4: KV_EACH(std::int32_t);
        case 8: KV_EACH(std::int64_t);
        }
        break;
    case Kind::UInt:
        switch (c.size) {
        case 1: KV_EACH(std::uint8_t);
        case 2: KV_EACH(std::uint16_t);
        case 4: KV_EACH(std::uint32_t);
        case 8: KV_EACH(std::uint64_t);
        }
        break;
    case Kind::Float:
        switch (c.size) {
        case 4: KV_EACH(float);
        case 8: KV_EACH(double);
        }
        break;
    }
#undef KV_EACH
}

} // namespace

void init() {
    if (g_ndarray) return;
    nb::module_ np = nb::module_::import_("numpy");
    // Kept for the process: numpy is never unloaded, and these are its own
    // singletons.
    g_ndarray = reinterpret_cast<PyTypeObject *>(nb::object(np.attr("ndarray")).release().ptr());
    g_float64 = nb::object(np.attr("dtype")("float64")).release().ptr();
    g_uint64 = nb::object(np.attr("dtype")("uint64")).release().ptr();
}

PyTypeObject *ndarray_type() { return g_ndarray; }
PyObject *float64_dtype() { return g_float64; }
PyObject *uint64_dtype() { return g_uint64; }

// ---------------------------------------------------------------- Column

bool Column::bind(PyObject *obj, bool writable) {
    // The old buffer goes first, so a bind that fails leaves the column empty rather than still
    // bound to the previous array.
    release();
    if (!g_ndarray || !is_exact_ndarray(obj)) return false;
    // Asking for strides admits views that are not contiguous: a[::-1] over float64 arrives with a
    // stride of -8 and the pointer at its first logical element. With PyBUF_WRITABLE a read-only
    // array makes the request fail, which is thrown below.
    int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) throw nb::python_error();
    held_ = true;
    Kind k;
    // The number of dimensions is tested before shape[0] and strides[0] are read. The size tests
    // matter to the kernels: many of their switches take any size not listed as 8 bytes, so
    // another width let through here would be read wrongly.
    if (view_.ndim != 1 || !parse_format(view_.format, k) ||
        (k == Kind::Bool && view_.itemsize != 1) ||
        (k == Kind::Float && view_.itemsize != 4 && view_.itemsize != 8) ||
        ((k == Kind::Int || k == Kind::UInt) && view_.itemsize != 1 && view_.itemsize != 2 &&
         view_.itemsize != 4 && view_.itemsize != 8)) {
        release();
        return false;
    }
    data = static_cast<const char *>(view_.buf);
    n = view_.shape[0];
    stride = view_.strides[0];
    kind = k;
    size = (int)view_.itemsize;
    return true;
}

// May be called repeatedly, as held_ guards the single PyBuffer_Release. Stride, kind and size
// keep their old values; n == 0 is what makes the loops do nothing.
void Column::release() {
    if (held_) {
        held_ = false;
        PyBuffer_Release(&view_);
    }
    data = nullptr;
    n = 0;
}

// --------------------------------------------------------------- Records

bool Records::bind(record::Reader &reader, PyObject *obj, bool writable) {
    release();
    if (!g_ndarray || !is_exact_ndarray(obj)) return false;
    nb::object dtype = nb::steal(PyObject_GetAttr(obj, KV_NAME("dtype")));
    if (!dtype.is_valid()) throw nb::python_error();
    nb::object names = nb::steal(PyObject_GetAttr(dtype.ptr(), KV_NAME("names")));
    if (!names.is_valid()) throw nb::python_error();
    // A dtype without fields has None as its names, so a plain numeric array is turned away here,
    // before a layout is requested.
    if (names.is_none()) return false;
    const record::Layout &l = reader.layout(dtype.ptr());
    // Only plain numbers: numpy refuses the buffer protocol for some other
    // kinds (datetime64), and those go through numpy itself anyway.
    for (const record::Field &f : l.fields())
        if (f.kind != 'b' && f.kind != 'i' && f.kind != 'u' && f.kind != 'f' && f.kind != 'V' &&
            f.kind != 'S' && f.kind != 'U')
            return false;
    // No format is requested: the fields are described by the layout taken from the dtype, and
    // only the record size is compared with the buffer below.
    int flags = PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) throw nb::python_error();
    held_ = true;
    if (view_.ndim != 1 || view_.itemsize != l.itemsize()) {
        release();
        return false;
    }
    data = static_cast<char *>(view_.buf);
    n = view_.shape[0];
    stride = view_.strides[0];
    // Only the address is kept, so the layout that the reader returned must outlive every use of
    // this binding.
    layout = &l;
    // Can be true only after a bind with writable false, since a writable request on a read-only
    // array has already thrown.
    readonly = view_.readonly != 0;
    return true;
}

void Records::release() {
    if (held_) {
        held_ = false;
        PyBuffer_Release(&view_);
    }
    data = nullptr;
    n = 0;
    layout = nullptr;
    readonly = false;
}

bool Records::number_kind(int index, Kind &kind, int &size) const {
    // Negative and too large indexes both give false, so numeric_field can hand over an index
    // without testing it first.
    if (!layout || index < 0 || index >= (int)layout->fields().size()) return false;
    const record::Field &f = layout->fields()[index];
    // The loaders read one native-order value per element; a byte-swapped field or one holding
    // several values per record does not fit that.
    if (f.swap || f.subarray) return false;
    switch (f.kind) {
    case 'b': kind = Kind::Bool; break;
    case 'i': kind = Kind::Int; break;
    case 'u': kind = Kind::UInt; break;
    case 'f': kind = Kind::Float; break;
    default: return false;
    }
    size = (int)f.size;
    return true;
}

int Records::numeric_field(int index, Kind kind, int size) const {
    Kind k;
    int s;
    if (!number_kind(index, k, s) || k != kind || s != size) return -1;
    return index;
}

int Records::numeric_field(const char *name, Kind kind, int size) const {
    if (!layout) return -1;
    return numeric_field(layout->find(name), kind, size);
}

// --------------------------------------------------------------- kernels

namespace {

// One pass of scale(): element type T, rounded or not, strides given or
// (Contiguous) those of packed T in and packed float64 out, which lets the
// compiler use vector instructions.
template <typename T, bool Round, bool Contiguous>
[[gnu::always_inline]] inline void scale_run(const char *src, Py_ssize_t is, char *dst, Py_ssize_t os,
                                             Py_ssize_t n, double m, double f) {
    // Replaces the runtime strides with compile-time constants of the same value. The caller must
    // have checked that they match, as scale_typed does.
    if constexpr (Contiguous) {
        is = sizeof(T);
        os = sizeof(double);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        double y = static_cast<double>(load<T>(src + i * is)) * m;
        // With y = 0.125 and f = 100 the product is 12.5, rint takes the tie to the even 12, and
        // the result is 0.12. Multiplying by 1/f instead of dividing could change the last bit.
        if constexpr (Round) y = std::rint(y * f) / f;
        store(dst + i * os, y);
    }
}

template <typename T>
[[gnu::always_inline]] inline void scale_typed(const Span &in, double m, int decimals, char *out,
                                               Py_ssize_t os) {
    // Zero, negative and above 22 all mean no rounding, which also keeps the index inside p10.
    const bool round = decimals > 0 && decimals <= 22;
    const double f = round ? p10[decimals] : 1.0;
    const bool packed = in.stride == (Py_ssize_t)sizeof(T) && os == (Py_ssize_t)sizeof(double);
    if (round) {
        if (packed) scale_run<T, true, true>(in.data, in.stride, out, os, in.n, m, f);
        else scale_run<T, true, false>(in.data, in.stride, out, os, in.n, m, f);
    } else {
        if (packed) scale_run<T, false, true>(in.data, in.stride, out, os, in.n, m, f);
        else scale_run<T, false, false>(in.data, in.stride, out, os, in.n, m, f);
    }
}

// Forced inline, like the helpers it calls, so that the loops become part of scale_avx2 and are
// compiled with its instruction set as well as with the default one.
[[gnu::always_inline]] inline void scale_any(const Span &in, double m, int decimals, char *out,
                                             Py_ssize_t os) {
    switch (in.kind) {
    case Kind::Bool: return scale_typed<std::uint8_t>(in, m, decimals, out, os);
    case Kind::Int:
        switch (in.size) {
        case 1: return scale_typed<std::int8_t>(in, m, decimals, out, os);
        case 2: return scale_typed<std::int16_t>(in, m, decimals, out, os);
        case 4: return scale_typed<std::int32_t>(in, m, decimals, out, os);
        default: return scale_typed<std::int64_t>(in, m, decimals, out, os);
        }
    case Kind::UInt:
        switch (in.size) {
        case 1: return scale_typed<std::uint8_t>(in, m, decimals, out, os);
        case 2: return scale_typed<std::uint16_t>(in, m, decimals, out, os);
        case 4: return scale_typed<std::uint32_t>(in, m, decimals, out, os);
        default: return scale_typed<std::uint64_t>(in, m, decimals, out, os);
        }
    case Kind::Float:
        if (in.size == 4) return scale_typed<float>(in, m, decimals, out, os);
        return scale_typed<double>(in, m, decimals, out, os);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same code for processors with AVX2, where the rounding is one
// instruction (the same IEEE operation: round to nearest, ties to even)
// and the division works on four values at a time.
__attribute__((target("avx2"))) void scale_avx2(const Span &in, double m, int decimals, char *out,
                                                 Py_ssize_t os) {
    scale_any(in, m, decimals, out, os);
}
#endif

} // namespace

void scale(const Span &in, double multiplier, int decimals, char *out, Py_ssize_t out_stride) {
#if defined(__x86_64__) || defined(__i386__)
    // The processor is queried on the first call only. Both paths do the same IEEE operations, so
    // the choice affects speed and not results.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return scale_avx2(in, multiplier, decimals, out, out_stride);
#endif
    scale_any(in, multiplier, decimals, out, out_stride);
}

void to_double(const Span &in, char *out, Py_ssize_t out_stride) {
    each_double(in, [&](Py_ssize_t i, double v) { store(out + i * out_stride, v); });
}

void times_u64(const Span &in, std::uint64_t k, char *out, Py_ssize_t out_stride) {
    for (Py_ssize_t i = 0; i < in.n; ++i) {
        const char *p = in.data + i * in.stride;
        std::uint64_t v = 0;
        switch (in.kind) {
        case Kind::Bool: v = load<std::uint8_t>(p); break;
        case Kind::Int:
            switch (in.size) {
            // Widening through int64 extends the sign: -1 becomes 2^64 - 1, and times 3 it wraps
            // to 2^64 - 3, the 64-bit pattern of -3.
            case 1: v = (std::uint64_t)(std::int64_t)load<std::int8_t>(p); break;
            case 2: v = (std::uint64_t)(std::int64_t)load<std::int16_t>(p); break;
            case 4: v = (std::uint64_t)(std::int64_t)load<std::int32_t>(p); break;
            default: v = (std::uint64_t)load<std::int64_t>(p); break;
            }
            break;
        case Kind::UInt:
            switch (in.size) {
            case 1: v = load<std::uint8_t>(p); break;
            case 2: v = load<std::uint16_t>(p); break;
            case 4: v = load<std::uint32_t>(p); break;
            default: v = load<std::uint64_t>(p); break;
            }
            break;
        // Leaves the output untouched.
        case Kind::Float: return;   // not an integer column: callers go through numpy
        }
        store(out + i * out_stride, v * k);
    }
}

void copy_same(const Span &in, char *out, Py_ssize_t out_stride) {
    // Moves raw bytes with no conversion, so the kind is not looked at and the destination
    // elements must be in.size bytes wide.
    const int sz = in.size;
    for (Py_ssize_t i = 0; i < in.n; ++i) std::memcpy(out + i * out_stride, in.data + i * in.stride, sz);
}

// 128 bits hold both the negative int64 values and uint64 values up to 2^64 - 1, so columns of
// different signedness compare correctly. The index is not checked.
__int128 int_at(const Span &c, Py_ssize_t i) {
    const char *p = c.data + i * c.stride;
    switch (c.kind) {
    case Kind::Bool: return load<std::uint8_t>(p);
    case Kind::Int:
        switch (c.size) {
        case 1: return load<std::int8_t>(p);
        case 2: return load<std::int16_t>(p);
        case 4: return load<std::int32_t>(p);
        default: return load<std::int64_t>(p);
        }
    case Kind::UInt:
        switch (c.size) {
        case 1: return load<std::uint8_t>(p);
        case 2: return load<std::uint16_t>(p);
        case 4: return load<std::uint32_t>(p);
        default: return load<std::uint64_t>(p);
        }
    case Kind::Float: break;
    }
    // Reached for a float column, whose value is not read; a 0 from here is indistinguishable from
    // a stored zero.
    return 0;
}

double double_at(const Span &c, Py_ssize_t i) {
    const char *p = c.data + i * c.stride;
    switch (c.kind) {
    case Kind::Bool: return load<std::uint8_t>(p);
    case Kind::Int:
        switch (c.size) {
        case 1: return load<std::int8_t>(p);
        case 2: return load<std::int16_t>(p);
        case 4: return load<std::int32_t>(p);
        // 64-bit integers beyond 2^53 may be rounded: 2^53 + 1 comes back as 2^53. Use int_at
        // where exact values matter.
        default: return (double)load<std::int64_t>(p);
        }
    case Kind::UInt:
        switch (c.size) {
        case 1: return load<std::uint8_t>(p);
        case 2: return load<std::uint16_t>(p);
        case 4: return load<std::uint32_t>(p);
        default: return (double)load<std::uint64_t>(p);
        }
    case Kind::Float: return c.size == 4 ? (double)load<float>(p) : load<double>(p);
    }
    return 0.0;
}

} // namespace kv::columns
