#include "support/data/columns.hpp"

#include "support/binding/py.hpp"
#include "support/plain/cpu.hpp"

// numpy's C API, for the views numpy cannot make in one Python-level step.
// Only this file includes it; its table is imported by init().
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace kv::columns {

namespace {

PyTypeObject *g_ndarray = nullptr;   // kept for the process (see init)
PyObject *g_float64 = nullptr;
PyObject *g_uint64 = nullptr;

// The answers of sealed arrays (below, with the sealed arrays).
PyObject *sealed_storage(PyObject *obj);
PyArray_Descr *answer_descr(PyArray_Descr *d);
nb::object view_over(PyObject *storage, PyArray_Descr *descr, int nd, npy_intp *dims,
                     npy_intp *strides, char *data);

// numpy's powers of ten for round(): exact doubles up to 1e22.
constexpr double p10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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
        bool native = (c == '<') == little_endian();
        if (!native) return false;
        c = *++fmt;
    }
    if (!c || fmt[1] != '\0') return false;
    switch (c) {
    case '?': kind = Kind::Bool; return true;
    case 'b': case 'h': case 'i': case 'l': case 'q': kind = Kind::Int; return true;
    case 'B': case 'H': case 'I': case 'L': case 'Q': kind = Kind::UInt; return true;
    case 'f': case 'd': kind = Kind::Float; return true;
    default: return false;
    }
}

template <typename T> T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void store(char *p, T v) { std::memcpy(p, &v, sizeof v); }

// Calls f(i, double(value)) for every element, the conversion being the C
// one numpy uses for the column's type.
template <typename F> void each_double(const Span &c, F &&f) {
    visit(c, [&](auto zero) {
        using T = decltype(zero);
        for (Py_ssize_t i = 0; i < c.n; ++i) f(i, static_cast<double>(c.at<T>(i)));
    });
}

// ---------------------------------------------------------- sealed memory

// The memory of sealed arrays: a bytes object (nothing can change it) held
// by a small object of this type, which is the base of the arrays made over
// it and of every answer cut from them. Answers take their reference on
// this object rather than on the bytes: a long history's bytes object is
// allocated apart, its head at the same offset of a page as every other
// history's, and touching hundreds of such heads in turn (a reference
// taken and given back per answer) misses the cache each time. Its buffer
// is the memory, read-only.
struct SealedMemory {
    PyObject_HEAD
    PyObject *bytes;   // owned
    char *begin;
    Py_ssize_t size;
};
PyTypeObject *g_sealed_memory = nullptr;   // kept for the process

void sealed_memory_dealloc(PyObject *self) {
    Py_CLEAR(reinterpret_cast<SealedMemory *>(self)->bytes);
    Py_TYPE(self)->tp_free(self);
}

int sealed_memory_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    auto *m = reinterpret_cast<SealedMemory *>(self);
    return PyBuffer_FillInfo(view, self, m->begin, m->size, 1, flags);   // refuses a writable one
}

PyObject *sealed_memory_repr(PyObject *self) {
    return PyUnicode_FromFormat("<sealed memory of %zd bytes>",
                                reinterpret_cast<SealedMemory *>(self)->size);
}

// The type, a static one (made ready once, kept for the process): nothing
// sets attributes on it, and nothing but new_sealed_memory makes one.
PyTypeObject *make_sealed_memory_type() {
    static PyBufferProcs buffer = {sealed_memory_getbuffer, nullptr};
    static PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "korvat.SealedMemory";
    type.tp_basicsize = sizeof(SealedMemory);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_dealloc = sealed_memory_dealloc;
    type.tp_repr = sealed_memory_repr;
    type.tp_as_buffer = &buffer;
    type.tp_doc = "The read-only memory of arrays a store shares.";
    if (PyType_Ready(&type) < 0) throw nb::python_error();
    return &type;
}

// New sealed memory of `size` bytes (not cleared); `data` is where it starts.
nb::object new_sealed_memory(Py_ssize_t size, char *&data) {
    nb::object bytes = nb::steal(PyBytes_FromStringAndSize(nullptr, size));
    if (!bytes.is_valid()) throw nb::python_error();
    PyObject *obj = g_sealed_memory->tp_alloc(g_sealed_memory, 0);
    if (!obj) throw nb::python_error();
    auto *m = reinterpret_cast<SealedMemory *>(obj);
    m->begin = data = PyBytes_AS_STRING(bytes.ptr());
    m->size = size;
    m->bytes = bytes.release().ptr();
    return nb::steal(obj);
}

} // namespace

void init() {
    if (g_ndarray) return;
    if (!g_sealed_memory) g_sealed_memory = make_sealed_memory_type();
    nb::module_ np = nb::module_::import_("numpy");
    // Kept for the process: numpy is never unloaded, and these are its own
    // singletons.
    g_ndarray = reinterpret_cast<PyTypeObject *>(nb::object(np.attr("ndarray")).release().ptr());
    g_float64 = nb::object(np.attr("dtype")("float64")).release().ptr();
    g_uint64 = nb::object(np.attr("dtype")("uint64")).release().ptr();
    // numpy's table through _import_array, which lets a failure out as it
    // came (an interrupt among them): PyArray_ImportNumPyAPI prints it and
    // replaces it with an ImportError.
    if (!PyArray_API && _import_array() < 0) throw nb::python_error();
}

PyTypeObject *ndarray_type() { return g_ndarray; }
PyObject *float64_dtype() { return g_float64; }
PyObject *uint64_dtype() { return g_uint64; }

// ----------------------------------------------------------------- views

nb::object field_rows(nb::handle records, nb::handle name, Py_ssize_t start, Py_ssize_t stop) {
    init();
    PyObject *obj = records.ptr();
    if (!is_exact_ndarray(obj) || !PyUnicode_CheckExact(name.ptr())) return nb::object();
    auto *array = reinterpret_cast<PyArrayObject *>(obj);
    PyArray_Descr *descr = PyArray_DESCR(array);
    if (PyArray_NDIM(array) != 1 || !PyDataType_HASFIELDS(descr)) return nb::object();
    const npy_intp length = PyArray_DIM(array, 0);
    if (start < 0 || start > stop || stop > length) return nb::object();
    // dtype.fields[name] is (field dtype, offset) or (field dtype, offset, title).
    PyObject *entry = PyDict_GetItemWithError(PyDataType_FIELDS(descr), name.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 ||
        !PyArray_DescrCheck(PyTuple_GET_ITEM(entry, 0)) || !PyLong_Check(PyTuple_GET_ITEM(entry, 1)))
        return nb::object();
    auto *field = reinterpret_cast<PyArray_Descr *>(PyTuple_GET_ITEM(entry, 0));
    const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    if (offset == -1 && PyErr_Occurred()) throw nb::python_error();
    if (PyDataType_HASSUBARRAY(field) || offset < 0 ||
        offset + PyDataType_ELSIZE(field) > PyDataType_ELSIZE(descr))
        return nb::object();
    npy_intp dims[1] = {stop - start};
    npy_intp strides[1] = {PyArray_STRIDE(array, 0)};
    char *data = PyArray_BYTES(array) + offset + (stop > start ? start * strides[0] : 0);
    // Of a sealed array, an answer as the other answers are made (see
    // sealed_rows): over the sealed memory itself, with a dtype of its own.
    if (PyObject *storage = sealed_storage(obj))
        return view_over(storage, answer_descr(field), 1, dims, strides, data);
    Py_INCREF(field);   // PyArray_NewFromDescr takes a reference
    nb::object view = nb::steal(PyArray_NewFromDescr(&PyArray_Type, field, 1, dims, strides, data,
                                                     PyArray_FLAGS(array) & NPY_ARRAY_WRITEABLE,
                                                     nullptr));
    if (!view.is_valid()) throw nb::python_error();
    Py_INCREF(obj);   // PyArray_SetBaseObject takes a reference
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(view.ptr()), obj) < 0)
        throw nb::python_error();
    return view;
}

// ---------------------------------------------------------- sealed arrays

namespace {

// A read-only array of `dtype` and `shape` over new sealed memory, which
// becomes its base; `data` is where that memory starts.
nb::object over_new_memory(PyArray_Descr *descr, int ndim, const npy_intp *dims, char *&data) {
    if (PyDataType_REFCHK(descr))
        raise(PyExc_TypeError, "a sealed array cannot hold Python objects");
    npy_intp count = 1;
    for (int i = 0; i < ndim; ++i) {
        if (dims[i] < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
        if (dims[i] != 0 && count > NPY_MAX_INTP / dims[i]) raise(PyExc_MemoryError, "array too large");
        count *= dims[i];
    }
    const npy_intp itemsize = PyDataType_ELSIZE(descr);
    if (itemsize != 0 && count > (PY_SSIZE_T_MAX - 64) / itemsize)
        raise(PyExc_MemoryError, "array too large");
    nb::object storage = new_sealed_memory(count * itemsize, data);
    Py_INCREF(descr);   // PyArray_NewFromDescr takes a reference
    // Flags 0: the memory is not writeable (numpy works out the rest).
    nb::object out = nb::steal(PyArray_NewFromDescr(&PyArray_Type, descr, ndim,
                                                    const_cast<npy_intp *>(dims), nullptr, data, 0,
                                                    nullptr));
    if (!out.is_valid()) throw nb::python_error();
    // PyArray_SetBaseObject takes the reference it is given.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(out.ptr()), storage.release().ptr()) < 0)
        throw nb::python_error();
    return out;
}

} // namespace

nb::object sealed_empty(Py_ssize_t n, nb::handle dtype, char *&data) {
    init();
    if (!PyArray_DescrCheck(dtype.ptr())) raise(PyExc_TypeError, "sealed_empty needs a numpy dtype");
    if (PyDataType_REFCHK(reinterpret_cast<PyArray_Descr *>(dtype.ptr()))) return nb::object();
    const npy_intp dims[1] = {n};
    return over_new_memory(reinterpret_cast<PyArray_Descr *>(dtype.ptr()), 1, dims, data);
}

namespace {

// Where the memory of sealed memory or of a bytes object (an array over
// one, as numpy makes it, is sealed as well) lies.
struct Extent {
    const char *begin, *end;
};
Extent extent_of(PyObject *memory) {
    if (Py_IS_TYPE(memory, g_sealed_memory)) {
        const auto *m = reinterpret_cast<const SealedMemory *>(memory);
        return {m->begin, m->begin + m->size};
    }
    return {PyBytes_AS_STRING(memory), PyBytes_AS_STRING(memory) + PyBytes_GET_SIZE(memory)};
}

[[noreturn]] void moved_out() {
    raise(PyExc_RuntimeError, "a shared array no longer lies within its memory: its dtype or "
                              "shape was changed in place");
}

// The sealed memory that holds the elements of `array` when it is sealed
// (borrowed: `array` holds it through its chain of `.base`), else null.
// RuntimeError when the array is sealed but its elements no longer lie
// within that memory: its dtype or shape was changed in place, so reading
// it would read past the memory.
PyObject *sealed_storage(PyObject *obj) {
    auto *top = reinterpret_cast<PyArrayObject *>(obj);
    // The common case on the hot paths: an exact one-dimensional array
    // right over the memory.
    if (is_exact_ndarray(obj) && PyArray_NDIM(top) == 1 &&
        !(PyArray_FLAGS(top) & (NPY_ARRAY_WRITEABLE | NPY_ARRAY_OWNDATA))) {
        PyObject *base = PyArray_BASE(top);
        if (base && Py_IS_TYPE(base, g_sealed_memory)) {
            const npy_intp n = PyArray_DIM(top, 0), step = PyArray_STRIDE(top, 0);
            if (n == 0) return base;
            const char *first = PyArray_BYTES(top), *past = first + PyArray_ITEMSIZE(top);
            if (step < 0) first += (n - 1) * step;
            else past += (n - 1) * step;
            const Extent memory = extent_of(base);
            if (first >= memory.begin && past <= memory.end) return base;
            moved_out();
        }
    }
    // An exact ndarray is told without a walk of the type's bases.
    auto is_array = [](PyObject *o) { return Py_IS_TYPE(o, &PyArray_Type) || PyArray_Check(o); };
    if (!is_array(obj)) return nullptr;
    // The chain numpy walks when it is asked to make an array writable.
    for (;;) {
        auto *a = reinterpret_cast<PyArrayObject *>(obj);
        if (PyArray_ISWRITEABLE(a) || PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA)) return nullptr;
        obj = PyArray_BASE(a);
        if (!obj) return nullptr;
        if (Py_IS_TYPE(obj, g_sealed_memory) || PyBytes_CheckExact(obj)) break;
        if (!is_array(obj)) return nullptr;
    }
    // The bytes the elements take: from the lowest to past the highest.
    const char *first = PyArray_BYTES(top), *past = first + PyArray_ITEMSIZE(top);
    const int nd = PyArray_NDIM(top);
    const npy_intp *dims = PyArray_DIMS(top), *steps = PyArray_STRIDES(top);
    for (int i = 0; i < nd; ++i) {
        if (dims[i] == 0) return obj;   // no element: nothing is read
        if (steps[i] < 0) first += (dims[i] - 1) * steps[i];
        else past += (dims[i] - 1) * steps[i];
    }
    const Extent memory = extent_of(obj);
    if (first < memory.begin || past > memory.end) moved_out();
    return obj;
}

// Whether two dtypes say the same in every member numpy reads (all but
// the reference count, the cached hash and the fields dictionary, which
// the caller compares): `answer`, made as a copy of `source`, has not been
// renamed or restated since, nor `source`.
bool same_descr(PyArray_Descr *answer, PyArray_Descr *source) {
    if (PyArray_RUNTIME_VERSION >= NPY_2_0_API_VERSION) {
        // numpy 2's layout read directly: the members from the type object
        // to the metadata lie side by side.
        const auto *x = reinterpret_cast<const _PyArray_LegacyDescr *>(answer);
        const auto *y = reinterpret_cast<const _PyArray_LegacyDescr *>(source);
        constexpr std::size_t from = offsetof(_PyArray_LegacyDescr, typeobj);
        constexpr std::size_t to = offsetof(_PyArray_LegacyDescr, metadata) + sizeof(PyObject *);
        return std::memcmp(reinterpret_cast<const char *>(x) + from,
                           reinterpret_cast<const char *>(y) + from, to - from) == 0 &&
               x->names == y->names && !x->subarray && !y->subarray && !x->c_metadata &&
               !y->c_metadata;
    }
    return answer->typeobj == source->typeobj && answer->kind == source->kind &&
           answer->type == source->type && answer->byteorder == source->byteorder &&
           answer->type_num == source->type_num &&
           PyDataType_FLAGS(answer) == PyDataType_FLAGS(source) &&
           PyDataType_ELSIZE(answer) == PyDataType_ELSIZE(source) &&
           PyDataType_ALIGNMENT(answer) == PyDataType_ALIGNMENT(source) &&
           PyDataType_METADATA(answer) == PyDataType_METADATA(source) &&
           PyDataType_NAMES(answer) == PyDataType_NAMES(source) &&
           !PyDataType_SUBARRAY(answer) && !PyDataType_SUBARRAY(source) &&
           !PyDataType_C_METADATA(answer) && !PyDataType_C_METADATA(source);
}

// Where a structured dtype keeps its fields dictionary.
PyObject *&fields_member(PyArray_Descr *d) {
#if NPY_FEATURE_VERSION >= NPY_2_0_API_VERSION
    return reinterpret_cast<_PyArray_LegacyDescr *>(d)->fields;
#else
    if (PyArray_RUNTIME_VERSION >= NPY_2_0_API_VERSION)
        return reinterpret_cast<_PyArray_LegacyDescr *>(d)->fields;
    return reinterpret_cast<PyArray_DescrProto *>(d)->fields;
#endif
}

// The answer dtypes made last for each store dtype, kept in a table by the
// store dtype's address: a store makes one dtype per memoised history, a
// few thousand histories are asked for in turn, and a dtype made for one
// answer alone (a window cut into a new array) must not push out one asked
// for every day. An entry keeps the last two copies made of its store
// dtype: a caller that keeps each answer until it asks for the next (a bar
// of the day before, replaced by today's) finds one of them free again. A
// store dtype has two places (two Fibonacci hashes of its address, as
// objects of one size sit at a few offsets of their pools): it is looked
// for in both, and a new one takes an empty place, else one whose store
// dtype nothing else holds any more, else the one asked for longest ago.
// The table holds the store dtypes and the copies it keeps (strong
// references, so an address is never taken for a new object's); an entry
// whose store dtype nothing else holds is also emptied by a sweep, one
// entry looked at per new copy. Kept for the process. An entry fills one
// cache line: a look-up mostly reads one.
constexpr int copies_per_entry = 2;
struct alignas(64) AnswerEntry {
    PyArray_Descr *source = nullptr;
    PyArray_Descr *answer[copies_per_entry] = {};
    // The version of each answer's fields dictionary as the copy was made,
    // and of the store dtype's then: the interpreter gives every state of
    // every dictionary a version of its own, so a dictionary with that
    // version is the very one, unchanged (neither is held or followed
    // otherwise). A copy says what its store dtype says while the store
    // dtype still holds that dictionary, unchanged, and the members
    // same_descr compares.
    std::uint64_t fields_version[copies_per_entry] = {};
    std::uint64_t source_version[copies_per_entry] = {};
    std::uint32_t used = 0;   // g_answer_clock when last asked for
    std::uint8_t next = 0;    // the copy replaced next when none is free
};
static_assert(sizeof(AnswerEntry) == 64, "an answer entry fills one cache line");
constexpr int answer_entry_bits = 12;
constexpr std::size_t answer_entry_count = std::size_t{1} << answer_entry_bits;
AnswerEntry *const g_answer_entries = new AnswerEntry[answer_entry_count];
std::uint32_t g_answer_clock = 0;   // wraps: ages are told by unsigned difference
std::size_t g_answer_sweep = 0;     // the next entry looked at for a store dtype gone

// The two places of a store dtype.
std::size_t answer_place(const PyArray_Descr *d, int which) {
    const std::uint64_t mixed = (std::uint64_t)(std::uintptr_t)d *
                                (which ? 0xC2B2AE3D27D4EB4Full : 0x9E3779B97F4A7C15ull);
    return (std::size_t)(mixed >> (64 - answer_entry_bits));
}

// Whether copy `k` of `e`, made of `d`, may be handed out again: nothing
// but the table holds it or its fields (the dictionary is the copy's
// alone), that dictionary is the one, unchanged, the copy was made with,
// `d` still holds the fields dictionary it held then, unchanged (a dtype
// restated in place with its own names keeps every member same_descr
// compares), and the copy still says what `d` says otherwise.
bool reusable(const AnswerEntry &e, int k, PyArray_Descr *d) {
    PyArray_Descr *c = e.answer[k];
    if (!c || Py_REFCNT(c) != 1) return false;
    PyObject *fields = fields_member(c);
    // (a version is never 0: what is not a dictionary matches none)
    const std::uint64_t source_version = kv::dict_version(fields_member(d));
    return fields && Py_REFCNT(fields) == 1 && kv::dict_version(fields) == e.fields_version[k] &&
           source_version != 0 && source_version == e.source_version[k] && same_descr(c, d);
}

PyArray_Descr *new_answer(PyArray_Descr *d, AnswerEntry *found, AnswerEntry *first,
                          AnswerEntry *second);

// The dtype of an answer (new reference): `d` itself when it has no fields
// (numpy's other dtypes cannot be changed in place), else a dtype no other
// live object holds: a copy made for an earlier answer of `d` once nothing
// holds it or its fields dictionary any more (its answer is gone) and it
// still says what `d` says, or a new copy. A copy holds the names tuple of
// `d` (a tuple: renaming or restating a dtype replaces it in that dtype
// alone) and a fields dictionary of its own: numpy hands a dtype's
// dictionary itself to anyone who asks (`dtype.__reduce__()`), and a change
// made to it in place (a field moved past the record's end) then reaches
// every array that holds the dtype. A field that is itself structured
// keeps its own dtype object, shared (the stores' records have none).
PyArray_Descr *answer_descr(PyArray_Descr *d) {
    if (!PyDataType_HASFIELDS(d)) {
        Py_INCREF(d);
        return d;
    }
    AnswerEntry *const first = &g_answer_entries[answer_place(d, 0)];
    AnswerEntry *found = first->source == d ? first : nullptr;
    AnswerEntry *second = nullptr;
    if (!found) {
        second = &g_answer_entries[answer_place(d, 1)];
        if (second->source == d) found = second;
    }
    if (found) {
        found->used = ++g_answer_clock;
        for (int k = 0; k < copies_per_entry; ++k)
            if (reusable(*found, k, d)) {
                Py_INCREF(found->answer[k]);
                return found->answer[k];
            }
    }
    return new_answer(d, found, first, second);
}

// Whether every field of `fields` (a structured dtype's dictionary, an
// exact dict no one else holds: nothing here runs code) lies within an
// item of `itemsize` bytes, as numpy makes every structured dtype; false
// for an entry that is no (field dtype, offset[, title]).
bool fields_within_item(PyObject *fields, Py_ssize_t itemsize) {
    Py_ssize_t pos = 0;
    PyObject *key, *entry;
    while (PyDict_Next(fields, &pos, &key, &entry)) {
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 ||
            !PyArray_DescrCheck(PyTuple_GET_ITEM(entry, 0)) || !PyLong_Check(PyTuple_GET_ITEM(entry, 1)))
            return false;
        int overflow = 0;
        const long long offset = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(entry, 1), &overflow);
        const auto *field = reinterpret_cast<PyArray_Descr *>(PyTuple_GET_ITEM(entry, 0));
        if (overflow || offset < 0 || offset > (long long)(itemsize - PyDataType_ELSIZE(field)))
            return false;
    }
    return true;
}

// A new copy of `d` for answer_descr, kept in `found` (the entry of `d`)
// or, when `d` has none, in one of its two places, `first` and `second`.
[[gnu::noinline]] PyArray_Descr *new_answer(PyArray_Descr *d, AnswerEntry *found,
                                            AnswerEntry *first, AnswerEntry *second) {
    if (!second) second = &g_answer_entries[answer_place(d, 1)];
    PyArray_Descr *copy = PyArray_DescrNew(d);
    if (!copy) throw nb::python_error();
    PyObject *fields = PyDict_Copy(fields_member(d));
    if (!fields) {
        Py_DECREF(copy);
        throw nb::python_error();
    }
    Py_SETREF(fields_member(copy), fields);   // the shared one stays d's: no code runs
    // A store dtype whose fields were moved past its item in place (numpy
    // checks none of that) would have its answers read past their memory.
    if (!fields_within_item(fields, PyDataType_ELSIZE(d))) {
        Py_DECREF(copy);
        moved_out();
    }
    // The table changes before anything is released (a release may run
    // code, which may come back here).
    AnswerEntry left;   // what leaves the table
    if (!found) {
        // An empty place, else one whose store dtype is gone, else the one
        // asked for longest ago.
        auto rank = [](const AnswerEntry &e) -> std::uint64_t {
            if (!e.source) return ~std::uint64_t{0};
            if (Py_REFCNT(e.source) == 1) return ~std::uint64_t{0} - 1;
            return (std::uint32_t)(g_answer_clock - e.used);   // its age
        };
        found = rank(*second) > rank(*first) ? second : first;
        left = *found;
        *found = AnswerEntry{};
        Py_INCREF(d);
        found->source = d;
        found->used = ++g_answer_clock;
    }
    const int k = found->next;
    found->next = (std::uint8_t)((k + 1) % copies_per_entry);
    PyArray_Descr *replaced_answer = found->answer[k];
    Py_INCREF(copy);
    found->answer[k] = copy;
    found->fields_version[k] = kv::dict_version(fields);
    found->source_version[k] = kv::dict_version(fields_member(d));
    // One entry of the table looked at for a store dtype gone.
    AnswerEntry gone;
    AnswerEntry &swept = g_answer_entries[g_answer_sweep++ % answer_entry_count];
    if (swept.source && Py_REFCNT(swept.source) == 1) {
        gone = swept;
        swept = AnswerEntry{};
    }
    Py_XDECREF(replaced_answer);
    for (AnswerEntry *e : {&left, &gone}) {
        for (int j = 0; j < copies_per_entry; ++j) Py_XDECREF(e->answer[j]);
        Py_XDECREF(e->source);
    }
    return copy;
}

// The structured dtype of `array` (a new reference) when it is that
// array's alone, as numpy makes one for a selection of fields: nothing but
// `array`, which nothing but its caller holds, holds the dtype or its
// fields dictionary, so an answer that takes it in place of `array` shares
// it with no one, as a copy would not either; null otherwise. Such a dtype
// is made afresh for every answer: copying it, and keeping the copy in the
// table above for a dtype gone the moment the answer is made, would fill
// the table with what is gone. RuntimeError when its fields reach past its
// item (see new_answer).
PyArray_Descr *descr_alone(PyObject *array) {
    PyArray_Descr *d = PyArray_DESCR(reinterpret_cast<PyArrayObject *>(array));
    if (Py_REFCNT(array) != 1 || Py_REFCNT(d) != 1 || !PyDataType_HASFIELDS(d)) return nullptr;
    PyObject *fields = fields_member(d);
    if (!PyDict_CheckExact(fields) || Py_REFCNT(fields) != 1) return nullptr;
    if (!fields_within_item(fields, PyDataType_ELSIZE(d))) moved_out();
    Py_INCREF(d);
    return d;
}

// A new read-only view of `nd` dimensions over `data` with the dtype
// `descr` (a reference it takes over) whose base is the sealed memory
// `storage`.
nb::object view_over(PyObject *storage, PyArray_Descr *descr, int nd, npy_intp *dims,
                     npy_intp *strides, char *data) {
    nb::object view = nb::steal(
        PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, strides, data, 0, nullptr));
    if (!view.is_valid()) throw nb::python_error();
    Py_INCREF(storage);   // PyArray_SetBaseObject takes a reference
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(view.ptr()), storage) < 0)
        throw nb::python_error();
    return view;
}

} // namespace

bool is_sealed(nb::handle array) {
    init();
    return sealed_storage(array.ptr()) != nullptr;
}

bool dtype_parts(PyObject *dtype, PyObject *&names, PyObject *&fields, Py_ssize_t &itemsize) {
    init();
    if (!PyArray_DescrCheck(dtype)) return false;
    auto *d = reinterpret_cast<PyArray_Descr *>(dtype);
    if (!PyDataType_HASFIELDS(d)) return false;
    names = PyDataType_NAMES(d);
    fields = PyDataType_FIELDS(d);
    itemsize = PyDataType_ELSIZE(d);
    return names && fields;
}

PyTypeObject *structured_type() {
    init();
    static_assert(offsetof(_PyArray_LegacyDescr, names) == record::DescrMembers::names &&
                      offsetof(_PyArray_LegacyDescr, fields) == record::DescrMembers::fields &&
                      offsetof(_PyArray_LegacyDescr, elsize) == record::DescrMembers::itemsize &&
                      sizeof(npy_intp) == sizeof(Py_ssize_t),
                  "the record reader reads numpy's structured dtypes where its header lays them out");
    if (PyArray_RUNTIME_VERSION < NPY_2_0_API_VERSION) return nullptr;
    nb::list layout;
    layout.append(nb::make_tuple("a", nb::handle(g_float64)));
    PyArray_Descr *made = nullptr;
    if (!PyArray_DescrConverter(layout.ptr(), &made)) throw nb::python_error();
    nb::object probe = nb::steal(reinterpret_cast<PyObject *>(made));
    return PyDataType_HASFIELDS(made) ? Py_TYPE(probe.ptr()) : nullptr;
}

nb::object answer_dtype(nb::handle dtype) {
    init();
    if (!PyArray_DescrCheck(dtype.ptr())) raise(PyExc_TypeError, "answer_dtype needs a numpy dtype");
    return nb::steal(reinterpret_cast<PyObject *>(
        answer_descr(reinterpret_cast<PyArray_Descr *>(dtype.ptr()))));
}

nb::object sealed_rows(nb::handle array, Py_ssize_t start, Py_ssize_t stop) {
    init();
    PyObject *obj = array.ptr();
    if (!is_exact_ndarray(obj)) return nb::object();
    auto *a = reinterpret_cast<PyArrayObject *>(obj);
    if (PyArray_NDIM(a) != 1 || start < 0 || start > stop || stop > PyArray_DIM(a, 0))
        return nb::object();
    PyObject *storage = sealed_storage(obj);
    if (!storage) return nb::object();
    npy_intp dims[1] = {stop - start};
    npy_intp strides[1] = {PyArray_STRIDE(a, 0)};
    char *data = PyArray_BYTES(a) + (stop > start ? start * strides[0] : 0);
    return view_over(storage, answer_descr(PyArray_DESCR(a)), 1, dims, strides, data);
}

namespace {

// Row `i` of `a` (an exact one-dimensional sealed array with a structured
// dtype, `i` within it) as an answer over `memory`, its sealed memory.
nb::object record_over(PyArrayObject *a, PyObject *memory, Py_ssize_t i) {
    PyObject *obj = reinterpret_cast<PyObject *>(a);
    // The memory and the row as they are now: what answer_descr releases
    // may run code.
    nb::object held = nb::borrow(memory);
    char *data = PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0);
    nb::object dtype = nb::steal(reinterpret_cast<PyObject *>(answer_descr(PyArray_DESCR(a))));
    // numpy's row of `array` (a record over its memory, with its flags:
    // read-only), with the dtype of its own...
    nb::object row = nb::steal(PyArray_Scalar(data, reinterpret_cast<PyArray_Descr *>(dtype.ptr()), obj));
    if (!row.is_valid()) throw nb::python_error();
    if (!PyObject_TypeCheck(row.ptr(), &PyVoidArrType_Type))
        raise(PyExc_RuntimeError, "numpy made no record of a structured row");
    auto *record = reinterpret_cast<PyVoidScalarObject *>(row.ptr());
    if (record->base != obj || (record->flags & (NPY_ARRAY_OWNDATA | NPY_ARRAY_WRITEABLE)))
        raise(PyExc_RuntimeError, "numpy made a record of a sealed row that is not a view of it");
    // ...whose base is the sealed memory itself, which nothing can change:
    // the record holds the memory it reads, whatever becomes of `array`. numpy
    // reads a record's base only to keep it alive and to answer `.base`
    // (a record's own view of its memory has the record as its base).
    Py_SETREF(record->base, held.release().ptr());
    return row;
}

// Whether row `i` of `obj` may be made a record: an exact one-dimensional
// array with a structured dtype that holds the row.
bool record_row(PyObject *obj, Py_ssize_t i) {
    if (!is_exact_ndarray(obj)) return false;
    auto *a = reinterpret_cast<PyArrayObject *>(obj);
    return PyArray_NDIM(a) == 1 && i >= 0 && i < PyArray_DIM(a, 0) &&
           PyDataType_HASFIELDS(PyArray_DESCR(a));
}

} // namespace

nb::object sealed_record(const Records &bound, nb::handle array, Py_ssize_t i) {
    PyObject *obj = array.ptr();
    if (!bound.memory || !record_row(obj, i)) return nb::object();
    return record_over(reinterpret_cast<PyArrayObject *>(obj), bound.memory, i);
}

nb::object sealed_answer(nb::handle answer) {
    init();
    PyObject *obj = answer.ptr();
    if (!is_exact_ndarray(obj)) return nb::borrow(answer);
    auto *a = reinterpret_cast<PyArrayObject *>(obj);
    PyObject *storage = sealed_storage(obj);
    if (!storage || (PyArray_BASE(a) == storage && !PyDataType_HASFIELDS(PyArray_DESCR(a))))
        return nb::borrow(answer);
    PyArray_Descr *descr = descr_alone(obj);
    return view_over(storage, descr ? descr : answer_descr(PyArray_DESCR(a)), PyArray_NDIM(a),
                     PyArray_DIMS(a), PyArray_STRIDES(a), PyArray_BYTES(a));
}

nb::object sealed(nb::handle array) {
    init();
    if (!is_exact_ndarray(array.ptr())) return nb::object();
    if (is_sealed(array)) return nb::borrow(array);
    auto *a = reinterpret_cast<PyArrayObject *>(array.ptr());
    if (PyDataType_REFCHK(PyArray_DESCR(a))) return nb::object();
    // The elements in C order, then copied as they are into new memory.
    nb::object source = PyArray_IS_C_CONTIGUOUS(a)
                            ? nb::borrow(array)
                            : nb::steal(PyArray_NewCopy(a, NPY_CORDER));
    if (!source.is_valid()) throw nb::python_error();
    auto *src = reinterpret_cast<PyArrayObject *>(source.ptr());
    char *data = nullptr;
    nb::object out = over_new_memory(PyArray_DESCR(src), PyArray_NDIM(src), PyArray_DIMS(src), data);
    const npy_intp bytes = PyArray_NBYTES(src);
    if (bytes > 0) std::memcpy(data, PyArray_DATA(src), (size_t)bytes);
    return out;
}

// ---------------------------------------------------------------- Buffer

bool Buffer::get(PyObject *obj, int flags) {
    release();
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_BufferError))
            throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    held_ = true;
    return true;
}

void Buffer::release() {
    if (held_) {
        held_ = false;
        PyBuffer_Release(&view_);
    }
}

// ---------------------------------------------------------------- Column

bool Column::bind(PyObject *obj, bool writable) {
    release();
    init();
    if (!is_exact_ndarray(obj)) return false;
    if (!buffer_.get(obj, PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0))) return false;
    const Py_buffer &v = buffer_.view();
    Kind k;
    if (v.ndim != 1 || !parse_format(v.format, k) || (k == Kind::Bool && v.itemsize != 1) ||
        (k == Kind::Float && v.itemsize != 4 && v.itemsize != 8) ||
        ((k == Kind::Int || k == Kind::UInt) && v.itemsize != 1 && v.itemsize != 2 && v.itemsize != 4 &&
         v.itemsize != 8)) {
        release();
        return false;
    }
    data = static_cast<const char *>(v.buf);
    n = v.shape[0];
    stride = v.strides[0];
    kind = k;
    size = (int)v.itemsize;
    return true;
}

void Column::bind_ints(nb::handle obj, const std::string &what) {
    if (bind(obj.ptr()) && (kind == Kind::Int || kind == Kind::UInt)) return;
    release();
    std::string got;
    if (is_exact_ndarray(obj.ptr())) {
        // numpy's own attributes of an exact ndarray: no user code runs.
        nb::object dtype = nb::str(obj.attr("dtype"));
        nb::object ndim = nb::str(obj.attr("ndim"));
        got = std::string("an array of ") + nb::str(dtype).c_str() + " in " + nb::str(ndim).c_str() +
              " dimension(s)";
    } else {
        got = std::string("a ") + Py_TYPE(obj.ptr())->tp_name;
    }
    raise(PyExc_TypeError,
          what + ": expected a one-dimensional numpy array of integers in native byte order, got " + got);
}

void Column::release() {
    buffer_.release();
    data = nullptr;
    n = 0;
}

// --------------------------------------------------------------- Records

bool Records::bind(record::Reader &reader, PyObject *obj, bool writable) {
    release();
    init();
    if (!is_exact_ndarray(obj)) return false;
    // The array's own descriptor: an exact ndarray's `dtype` is that object,
    // and a structured one is what has fields (`dtype.names` not None).
    auto *array = reinterpret_cast<PyArrayObject *>(obj);
    PyArray_Descr *descr = PyArray_DESCR(array);
    if (!PyDataType_HASFIELDS(descr)) return false;
    // Held across the layout look-up, which may call into numpy.
    nb::object dtype = nb::borrow(reinterpret_cast<PyObject *>(descr));
    const record::Layout &l = reader.layout(dtype.ptr());
    // Only plain numbers: numpy refuses the buffer protocol for some other
    // kinds (datetime64), and those go through numpy itself anyway.
    for (const record::Field &f : l.fields())
        if (f.kind != 'b' && f.kind != 'i' && f.kind != 'u' && f.kind != 'f' && f.kind != 'V' &&
            f.kind != 'S' && f.kind != 'U')
            return false;
    if (!writable) {
        // A read: the array's own data pointer, length, stride and
        // write flag, as its buffer would give them, without exporting one
        // (an exact ndarray; nothing here runs Python code). The descriptor
        // is checked again: the look-up above may have run Python code.
        if (PyArray_DESCR(array) != descr || PyArray_NDIM(array) != 1 ||
            PyDataType_ELSIZE(descr) != l.itemsize())
            return false;
        // A sealed array whose dtype or shape was changed in place to reach
        // past its memory is refused (RuntimeError) before anything is read.
        memory = sealed_storage(obj);
        data = PyArray_BYTES(array);
        n = PyArray_DIM(array, 0);
        stride = PyArray_STRIDE(array, 0);
        layout = &l;
        readonly = !PyArray_ISWRITEABLE(array);
        return true;
    }
    if (!buffer_.get(obj, PyBUF_STRIDES | PyBUF_WRITABLE)) return false;
    const Py_buffer &v = buffer_.view();
    if (v.ndim != 1 || v.itemsize != l.itemsize()) {
        release();
        return false;
    }
    data = static_cast<char *>(v.buf);
    n = v.shape[0];
    stride = v.strides[0];
    layout = &l;
    readonly = v.readonly != 0;
    return true;
}

void Records::release() {
    buffer_.release();
    data = nullptr;
    n = 0;
    layout = nullptr;
    readonly = false;
    memory = nullptr;
}

bool Records::number_kind(int index, Kind &kind, int &size) const {
    if (!layout || index < 0 || index >= (int)layout->fields().size()) return false;
    const record::Field &f = layout->fields()[index];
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

bool Records::field(int index, Span &out) const {
    Kind k;
    int s;
    if (!number_kind(index, k, s)) return false;
    const bool readable = k == Kind::Float ? s == 4 || s == 8
                          : k == Kind::Bool ? s == 1
                                            : s == 1 || s == 2 || s == 4 || s == 8;
    if (!readable) return false;
    out.data = data + layout->fields()[index].offset;
    out.n = n;
    out.stride = stride;
    out.kind = k;
    out.size = s;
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
    if constexpr (Contiguous) {
        is = sizeof(T);
        os = sizeof(double);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        double y = static_cast<double>(load<T>(src + i * is)) * m;
        if constexpr (Round) y = std::rint(y * f) / f;
        store(dst + i * os, y);
    }
}

template <typename T>
[[gnu::always_inline]] inline void scale_typed(const Span &in, double m, int decimals, char *out,
                                               Py_ssize_t os) {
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
    if (kv::cpu::has_avx2()) return scale_avx2(in, multiplier, decimals, out, out_stride);
#endif
    scale_any(in, multiplier, decimals, out, out_stride);
}

void to_double(const Span &in, char *out, Py_ssize_t out_stride) {
    each_double(in, [&](Py_ssize_t i, double v) { store(out + i * out_stride, v); });
}

void times_u64(const Span &in, std::uint64_t k, char *out, Py_ssize_t out_stride) {
    // Not an integer column: callers go through numpy.
    visit_ints(in, [&](auto zero) {
        using T = decltype(zero);
        for (Py_ssize_t i = 0; i < in.n; ++i) {
            // As numpy casts to uint64: signed values through int64.
            std::uint64_t v;
            if constexpr (std::is_signed_v<T>) v = (std::uint64_t)(std::int64_t)in.at<T>(i);
            else v = in.at<T>(i);
            store(out + i * out_stride, v * k);
        }
    });
}

void copy_same(const Span &in, char *out, Py_ssize_t out_stride) {
    const int sz = in.size;
    for (Py_ssize_t i = 0; i < in.n; ++i) std::memcpy(out + i * out_stride, in.data + i * in.stride, sz);
}

double double_at(const Span &c, Py_ssize_t i) {
    return visit(c, [&](auto zero) -> double { return static_cast<double>(c.at<decltype(zero)>(i)); });
}

std::string int_text(__int128 v) {
    if (v < 0) return std::to_string((long long)v);
    return std::to_string((unsigned long long)v);
}

} // namespace kv::columns
