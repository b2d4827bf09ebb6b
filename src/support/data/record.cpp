#include "support/data/record.hpp"
#include "support/binding/py.hpp"
#include "support/data/columns.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kv::record {

namespace {

// Field names registered in the process (one registry for every module, as
// there is one reader and one set of layouts).
std::vector<std::string> &key_names() {
    static std::vector<std::string> names;
    return names;
}

// Past this many distinct dtype objects the identity map is emptied (the
// layouts themselves stay: equal dtypes find them again by their layout).
constexpr std::size_t identity_limit = 512;

[[noreturn]] void fail() { throw nb::python_error(); }

PyObject *attr(PyObject *obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj, name);
    if (!r) fail();
    return r;
}

double half_to_double(std::uint16_t h) {
    int sign = (h >> 15) & 1;
    int exp = (h >> 10) & 0x1f;
    int mant = h & 0x3ff;
    double v;
    if (exp == 0)
        v = std::ldexp((double)mant, -24);
    else if (exp == 31)
        v = mant ? std::numeric_limits<double>::quiet_NaN()
                 : std::numeric_limits<double>::infinity();
    else
        v = std::ldexp((double)(mant | 0x400), exp - 25);
    return sign ? -v : v;
}

} // namespace

// ------------------------------------------------------------------ Key

Key::Key(const char *name) : name_(name) {
    auto &names = key_names();
    id_ = (int)names.size();
    names.push_back(name_);
}

PyObject *Key::py_name() const {
    if (!py_name_) {
        py_name_ = PyUnicode_InternFromString(name_.c_str());
        if (!py_name_) fail();
    }
    return py_name_;
}

// --------------------------------------------------------------- Layout

Layout::~Layout() {
    for (auto &f : fields_) {
        Py_XDECREF(f.py_name);
        Py_XDECREF(f.scalar_type);
    }
}

int Layout::find(std::string_view name) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].name == name) return (int)i;
    return -1;
}

int Layout::resolve(const Key &key) const {
    int id = key.id();
    if (id >= (int)by_key_.size()) by_key_.resize(id + 1, unresolved);
    by_key_[id] = find(key.name());
    return by_key_[id];
}

// -------------------------------------------------------------- Binding

void Binding::clear() noexcept {
    PyObject *old[4] = {record, dtype, state.names, keep};
    record = dtype = keep = nullptr;
    state = Stated{};
    layout = nullptr;
    data = nullptr;
    for (PyObject *o : old) Py_XDECREF(o);
}

int Binding::traverse(visitproc visit, void *arg) const {
    Py_VISIT(record);
    Py_VISIT(dtype);
    Py_VISIT(state.names);
    Py_VISIT(keep);
    return 0;
}

// --------------------------------------------------------------- Reader

Reader::Reader() {
    nb::module_ np = nb::module_::import_("numpy");
    void_type_ = attr(np.ptr(), "void");
    record_type_ = attr(np.ptr(), "record");
    ndarray_type_ = attr(np.ptr(), "ndarray");
    true_ = attr(np.ptr(), "True_");
    false_ = attr(np.ptr(), "False_");
    by_layout_ = PyDict_New();
    if (!by_layout_) fail();
    if (PyTypeObject *type = columns::structured_type())
        structured_type_ = (PyTypeObject *)Py_NewRef((PyObject *)type);   // kept, as numpy's types are
}

Reader *Reader::made_ = nullptr;

Reader &Reader::make() {
    made_ = new Reader();
    return *made_;
}

Reader *Reader::make_if_numpy_loaded() {
    PyObject *np = PyImport_GetModule(nb::str("numpy").ptr());
    if (!np) {
        if (PyErr_Occurred()) fail();
        return nullptr;
    }
    Py_DECREF(np);
    return &make();
}

bool Reader::stated_otherwise(PyObject *dtype, Stated &out) const {
    if (!columns::dtype_parts(dtype, out.names, out.fields, out.itemsize)) return false;
    out.version = dict_version(out.fields);
    return out.version != 0;
}

bool Reader::unchanged_otherwise(PyObject *dtype, const Stated &was) const {
    Stated now;
    return stated_otherwise(dtype, now) && now == was;
}

const Layout &Reader::layout(PyObject *dtype, Stated *state) {
    // The dtype asked for last, as the identity map holds it (the map's
    // strong references keep both objects alive while they are there).
    for (const Last &last : last_)
        if (dtype == last.dtype && unchanged(dtype, last.state)) {
            if (state) *state = last.state;
            return *last.layout;
        }
    return find_layout(dtype, state);
}

const Layout &Reader::find_layout(PyObject *dtype, Stated *state) {
    Stated now;
    if (!stated(dtype, now)) {
        // No numpy dtype: nothing is remembered of it.
        forget_last();
        nb::object names;
        const Layout &l = build(dtype, names);
        if (state) *state = Stated{};
        return l;
    }
    auto it = by_identity_.find(dtype);
    if (it != by_identity_.end() && it->second.state == now) {
        remember_last(Last{dtype, it->second.state, it->second.layout});
        if (state) *state = now;
        return *it->second.layout;
    }
    Verified *set = verified_set(now.fields);
    for (std::size_t w = 0; w < verified_ways; ++w) {
        const Verified &v = set[w];
        if (v.fields == now.fields && v.version == now.version && v.names == now.names &&
            v.itemsize == now.itemsize) {
            if (state) *state = now;
            return *v.layout;
        }
    }
    auto found = by_parts_.find(Parts{now.names, now.itemsize});
    if (found != by_parts_.end() && same_items(found->second.fields, now.fields)) {
        for (std::size_t w = verified_ways - 1; w > 0; --w) set[w] = set[w - 1];
        set[0] = Verified{now.fields, now.names, now.version, now.itemsize, found->second.layout};
        if (state) *state = now;
        return *found->second.layout;
    }
    return build_and_remember(dtype, now, state);
}

// The layout of `dtype` read afresh, and remembered by the dtype's identity
// (and by its parts) only when the dtype states after the reads what it
// stated before them: the reads may run code.
const Layout &Reader::build_and_remember(PyObject *dtype, const Stated &before, Stated *state) {
    forget_last();
    nb::object fields_read;
    if (PyDict_CheckExact(before.fields)) {
        fields_read = nb::steal(PyDict_Copy(before.fields));
        if (!fields_read.is_valid()) fail();
    }
    nb::object names;
    const Layout &l = build(dtype, names);
    Stated after;
    if (!stated(dtype, after) || after != before || names.ptr() != before.names ||
        before.itemsize != l.itemsize()) {
        if (state) *state = Stated{};
        return l;
    }
    if (fields_read.is_valid()) remember_parts(dtype, names.ptr(), std::move(fields_read), l);
    if (by_identity_.size() >= identity_limit && !by_identity_.count(dtype)) {
        // Release after emptying: a dtype's release can run Python code
        // (its metadata's), which may come back here.
        std::unordered_map<PyObject *, Seen> dropped;
        dropped.swap(by_identity_);
        for (auto &[k, v] : dropped) {
            Py_DECREF(v.state.names);
            Py_DECREF(k);
        }
    }
    // Looked for again: build() and the releases may have run code.
    Stated kept = before;
    kept.names = names.inc_ref().ptr();
    auto it = by_identity_.find(dtype);
    if (it != by_identity_.end()) {
        PyObject *old = it->second.state.names;
        it->second = Seen{&l, kept};
        Py_DECREF(old);
    } else {
        by_identity_.emplace(Py_NewRef(dtype), Seen{&l, kept});
    }
    remember_last(Last{dtype, kept, &l});
    if (state) *state = kept;
    return l;
}

void Reader::remember_parts(PyObject *dtype, PyObject *names, nb::object fields_read, const Layout &l) {
    PyObject *now_names = nullptr, *fields = nullptr;
    Py_ssize_t itemsize = 0;
    // Only when what build() read is what the dtype holds now.
    if (!columns::dtype_parts(dtype, now_names, fields, itemsize) || now_names != names ||
        itemsize != l.itemsize() || !same_items(fields_read.ptr(), fields))
        return;
    if (by_parts_.count(Parts{names, itemsize})) return;
    if (by_parts_.size() >= identity_limit) {
        // Released after emptying, as the identity map is.
        std::unordered_map<Parts, Made, PartsHash> dropped;
        dropped.swap(by_parts_);
        for (std::size_t i = 0; i < verified_count; ++i) verified_[i] = Verified{};
        for (auto &[k, v] : dropped) {
            Py_DECREF(k.names);
            Py_DECREF(v.fields);
        }
    }
    by_parts_.emplace(Parts{Py_NewRef(names), itemsize}, Made{fields_read.release().ptr(), &l});
}

const Layout &Reader::build(PyObject *dtype, nb::object &names) {
    names = nb::steal(attr(dtype, "names"));
    if (names.is_none() || !PyTuple_Check(names.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected a structured numpy dtype, got %R", dtype);
        fail();
    }
    nb::object fields = nb::steal(attr(dtype, "fields"));
    nb::object itemsize = nb::steal(attr(dtype, "itemsize"));

    // The exact layout: item size, then name, field dtype text, shape and
    // offset of every field. Equal layouts share one Layout whatever the
    // dtype object.
    Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
    nb::object parts = nb::steal(PyTuple_New(n + 1));
    if (!parts.is_valid()) fail();
    PyTuple_SET_ITEM(parts.ptr(), 0, itemsize.inc_ref().ptr());
    std::vector<nb::object> entries(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *name = PyTuple_GET_ITEM(names.ptr(), i);
        PyObject *entry = PyObject_GetItem(fields.ptr(), name);   // (dtype, offset[, title])
        if (!entry) fail();
        entries[i] = nb::steal(entry);
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2) {
            PyErr_Format(PyExc_TypeError, "unexpected field description %R in %R", entry, dtype);
            fail();
        }
        nb::object fstr = nb::steal(attr(PyTuple_GET_ITEM(entry, 0), "str"));
        nb::object shape = nb::steal(attr(PyTuple_GET_ITEM(entry, 0), "shape"));
        PyObject *t = PyTuple_Pack(4, name, fstr.ptr(), shape.ptr(), PyTuple_GET_ITEM(entry, 1));
        if (!t) fail();
        PyTuple_SET_ITEM(parts.ptr(), i + 1, t);
    }
    PyObject *known = PyDict_GetItemWithError(by_layout_, parts.ptr());
    if (known) return *layouts_[PyLong_AsSsize_t(known)];
    if (PyErr_Occurred()) fail();

    auto l = std::make_unique<Layout>();
    l->itemsize_ = PyLong_AsSsize_t(itemsize.ptr());
    if (l->itemsize_ < 0) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "negative item size in %R", dtype);
        fail();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *entry = entries[i].ptr();
        PyObject *fdt = PyTuple_GET_ITEM(entry, 0);
        // Owned by the layout from here: released with it on any failure.
        Field &f = l->fields_.emplace_back();
        f.py_name = Py_NewRef(PyTuple_GET_ITEM(names.ptr(), i));
        Py_ssize_t len = 0;
        const char *s = PyUnicode_AsUTF8AndSize(f.py_name, &len);
        if (!s) fail();
        f.name.assign(s, (std::size_t)len);
        f.offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
        if (f.offset == -1 && PyErr_Occurred()) fail();
        f.scalar_type = attr(fdt, "type");
        nb::object kind = nb::steal(attr(fdt, "kind"));
        const char *k = PyUnicode_AsUTF8(kind.ptr());
        if (!k) fail();
        f.kind = k[0];
        nb::object fsize = nb::steal(attr(fdt, "itemsize"));
        f.size = PyLong_AsSsize_t(fsize.ptr());
        if (f.size == -1 && PyErr_Occurred()) fail();
        // Every read stays inside the record's item size.
        if (f.offset < 0 || f.size < 0 || f.offset > l->itemsize_ - f.size) {
            PyErr_Format(PyExc_ValueError, "field %R of %R lies outside its record", f.py_name, dtype);
            fail();
        }
        nb::object native = nb::steal(attr(fdt, "isnative"));
        f.swap = !kv::truth(native.ptr());
        nb::object sub = nb::steal(attr(fdt, "subdtype"));
        f.subarray = !sub.is_none();
        check_fast(f);
    }
    layouts_.push_back(std::move(l));
    nb::object index = nb::steal(PyLong_FromSsize_t((Py_ssize_t)layouts_.size() - 1));
    if (!index.is_valid() || PyDict_SetItem(by_layout_, parts.ptr(), index.ptr()) < 0) fail();
    return *layouts_.back();
}

// Decide whether the scalar of a field can be built here from raw bytes.
// numpy's scalar objects are PyObject_HEAD followed by the C value; that is
// verified once per scalar type on an instance numpy made itself.
void Reader::check_fast(Field &f) {
    f.fast = Fast::None;
    if (f.subarray) return;
    Fast want = Fast::None;
    if (f.kind == 'b' && f.size == 1) {
        f.fast = Fast::Bool;
        return;
    }
    if (f.kind == 'f' && (f.size == 2 || f.size == 4 || f.size == 8)) want = Fast::Float;
    else if (f.kind == 'i' && (f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8)) want = Fast::Int;
    else if (f.kind == 'u' && (f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8)) want = Fast::UInt;
    if (want == Fast::None) return;

    auto known = scalar_ok_.find(f.scalar_type);
    if (known != scalar_ok_.end()) {
        if (known->second) f.fast = want;
        return;
    }
    bool ok = false;
    auto *tp = (PyTypeObject *)f.scalar_type;
    if (PyType_Check(f.scalar_type) && tp->tp_itemsize == 0 && !PyType_IS_GC(tp) &&
        tp->tp_alloc != nullptr &&
        tp->tp_basicsize == (Py_ssize_t)(sizeof(PyObject) + 8) && f.size <= 8) {
        // numpy's own instance holding 3
        nb::object three = nb::steal(PyLong_FromLong(3));
        nb::object ref = nb::steal(PyObject_CallOneArg(f.scalar_type, three.ptr()));
        if (!ref.is_valid()) {
            kv::clear_only({PyExc_Exception});
        } else if (Py_TYPE(ref.ptr()) == tp) {
            unsigned char expect[8] = {0};
            if (want == Fast::Float) {
                if (f.size == 8) { double d = 3.0; std::memcpy(expect, &d, 8); }
                else if (f.size == 4) { float d = 3.0f; std::memcpy(expect, &d, 4); }
                else { std::uint16_t h = 0x4200; std::memcpy(expect, &h, 2); }
            } else {
                std::int64_t v = 3;   // little and big endian alike: take the low bytes
                if constexpr (std::endian::native == std::endian::little)
                    std::memcpy(expect, &v, (std::size_t)f.size);
                else
                    std::memcpy(expect, reinterpret_cast<unsigned char *>(&v) + (8 - f.size),
                                (std::size_t)f.size);
            }
            ok = std::memcmp(reinterpret_cast<unsigned char *>(ref.ptr()) + sizeof(PyObject),
                             expect, (std::size_t)f.size) == 0;
        }
    }
    scalar_ok_.emplace(f.scalar_type, ok);   // numpy's scalar types live as long as numpy
    if (ok) f.fast = want;
}

bool Reader::bind(PyObject *record, View &out) {
    out = View();
    if (!is_void(record)) {
        if (!PyObject_TypeCheck(record, (PyTypeObject *)ndarray_type_)) return false;
        nb::object nd = nb::steal(attr(record, "ndim"));
        long ndim = PyLong_AsLong(nd.ptr());
        if (ndim == -1 && PyErr_Occurred()) fail();
        if (ndim != 0) return false;
    }
    nb::object dt = nb::steal(attr(record, "dtype"));
    {
        nb::object now = nb::steal(attr(dt.ptr(), "names"));
        if (now.is_none()) return false;
    }
    Stated state;
    const Layout &l = layout(dt.ptr(), &state);
    // Held at once: the names are the dtype's, and what follows may run code.
    nb::object names = nb::borrow(state.names);

    Py_buffer buf;
    if (PyObject_GetBuffer(record, &buf, PyBUF_SIMPLE) == 0) {
        const char *p = static_cast<const char *>(buf.buf);
        Py_ssize_t len = buf.len;
        PyBuffer_Release(&buf);
        if (len < l.itemsize()) {
            PyErr_Format(PyExc_ValueError, "numpy record exposes %zd bytes, its dtype needs %zd",
                         len, l.itemsize());
            fail();
        }
        out.data = p;
    } else {
        // numpy refuses the buffer protocol for datetime64 fields.
        if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError))
            fail();
        PyErr_Clear();
        // The interface's data pointer is trusted from numpy's own types
        // only: a subclass could override the attribute (or the dtype it
        // describes). Such a record is read by its own item access.
        PyTypeObject *tp = Py_TYPE(record);
        if (tp != (PyTypeObject *)void_type_ && tp != (PyTypeObject *)record_type_ &&
            tp != (PyTypeObject *)ndarray_type_)
            return false;
        nb::object ai = nb::steal(attr(record, "__array_interface__"));
        if (!PyDict_Check(ai.ptr())) {
            PyErr_SetString(PyExc_ValueError, "numpy record has no array interface");
            fail();
        }
        nb::object data = nb::borrow(PyDict_GetItemString(ai.ptr(), "data"));
        if (!data.is_valid() || !PyTuple_Check(data.ptr()) || PyTuple_GET_SIZE(data.ptr()) < 1) {
            PyErr_SetString(PyExc_ValueError, "numpy record has no data pointer");
            fail();
        }
        void *p = PyLong_AsVoidPtr(PyTuple_GET_ITEM(data.ptr(), 0));
        if (!p) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "numpy record has no data pointer");
            fail();
        }
        out.data = static_cast<const char *>(p);
        // The interface may describe a temporary array: keep it alive.
        PyObject *ref = PyDict_GetItemString(ai.ptr(), "__ref");
        out.keep = nb::borrow(ref ? ref : record);
    }
    out.layout = &l;
    out.dtype = std::move(dt);
    out.names = std::move(names);
    out.state = state;
    return true;
}

PyObject *Reader::read_unbound(PyObject *record, Binding &cache, const Key &key) {
    if (!is_void(record)) return nullptr;
    View view;
    try {
        if (!bind(record, view)) return nullptr;
    } catch (nb::python_error &e) {
        // numpy's own item access answers (or raises) instead; only an
        // error that always passes (an interrupt) passes from here.
        if (kv::always_passes(e)) e.restore();
        return nullptr;
    }
    const Layout *layout = view.layout;
    const char *data = view.data;
    nb::object keep = view.keep;   // the data's owner when it is not the record, for this read
    // Commit: fill the binding, then release what it held before (which may
    // run Python code that uses the binding again). A dtype that changed
    // while its layout was read leaves no binding: the layout is for this
    // read alone.
    Binding old = cache;
    if (!view.state.names) {
        cache = Binding{};
        old.clear();
        return read_field(record, *layout, data, key);
    }
    cache.record = Py_NewRef(record);
    cache.dtype = view.dtype.release().ptr();
    cache.state = view.state;
    cache.state.names = view.names.release().ptr();
    cache.keep = view.keep.release().ptr();
    cache.layout = layout;
    cache.data = data;
    old.clear();
    return read_field(record, *layout, data, key);
}

void Reader::copy_raw(const char *data, const Field &f, unsigned char *out) {
    std::memcpy(out, data + f.offset, (std::size_t)f.size);
    if (f.swap) std::reverse(out, out + f.size);
}

PyObject *Reader::scalar(PyObject *record, const Layout &layout, const char *data, int field) {
    const Field &f = layout.fields()[field];
    switch (f.fast) {
    case Fast::Float:
    case Fast::Int:
    case Fast::UInt: {
        auto *tp = (PyTypeObject *)f.scalar_type;
        PyObject *obj = tp->tp_alloc(tp, 0);
        if (!obj) return nullptr;
        copy_raw(data, f, reinterpret_cast<unsigned char *>(obj) + sizeof(PyObject));
        return obj;
    }
    case Fast::Bool:
        return Py_NewRef(data[f.offset] ? true_ : false_);
    case Fast::None:
        break;
    }
    if (!is_void(record)) {
        // a 0-d array: the field of its scalar, as a row would give it
        PyObject *empty = PyTuple_New(0);
        if (!empty) return nullptr;
        PyObject *row = PyObject_GetItem(record, empty);
        Py_DECREF(empty);
        if (!row) return nullptr;
        PyObject *r = PyObject_GetItem(row, f.py_name);
        Py_DECREF(row);
        return r;
    }
    return PyObject_GetItem(record, f.py_name);
}

bool Reader::is_numeric(const View &view, int field) const {
    const Field &f = view.layout->fields()[field];
    if (f.subarray) return false;
    switch (f.kind) {
    case 'f': return f.size == 2 || f.size == 4 || f.size == 8;
    case 'i': case 'u': case 'M': case 'm':
        return f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8;
    case 'b': return f.size == 1;
    default: return false;
    }
}

double Reader::as_double(const View &view, int field) const {
    const Field &f = view.layout->fields()[field];
    if (!is_numeric(view, field)) return std::numeric_limits<double>::quiet_NaN();
    unsigned char raw[8] = {0};
    copy_raw(view, f, raw);
    switch (f.kind) {
    case 'f':
        if (f.size == 8) { double d; std::memcpy(&d, raw, 8); return d; }
        if (f.size == 4) { float d; std::memcpy(&d, raw, 4); return d; }
        { std::uint16_t h; std::memcpy(&h, raw, 2); return half_to_double(h); }
    case 'b':
        return raw[0] ? 1.0 : 0.0;
    case 'u':
        switch (f.size) {
        case 1: return raw[0];
        case 2: { std::uint16_t v; std::memcpy(&v, raw, 2); return v; }
        case 4: { std::uint32_t v; std::memcpy(&v, raw, 4); return v; }
        default: { std::uint64_t v; std::memcpy(&v, raw, 8); return (double)v; }
        }
    default:
        return (double)as_int64(view, field);
    }
}

std::int64_t Reader::as_int64(const View &view, int field) const {
    const Field &f = view.layout->fields()[field];
    if (!is_numeric(view, field)) return 0;
    unsigned char raw[8] = {0};
    copy_raw(view, f, raw);
    switch (f.kind) {
    case 'f': {
        // truncated toward zero; NaN reads as 0, out-of-range values saturate
        double d = as_double(view, field);
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return (std::int64_t)d;
    }
    case 'b': return raw[0] ? 1 : 0;
    case 'u':
        switch (f.size) {
        case 1: return raw[0];
        case 2: { std::uint16_t v; std::memcpy(&v, raw, 2); return v; }
        case 4: { std::uint32_t v; std::memcpy(&v, raw, 4); return v; }
        default: { std::uint64_t v; std::memcpy(&v, raw, 8); return (std::int64_t)v; }
        }
    default:   // i, M, m
        switch (f.size) {
        case 1: { std::int8_t v; std::memcpy(&v, raw, 1); return v; }
        case 2: { std::int16_t v; std::memcpy(&v, raw, 2); return v; }
        case 4: { std::int32_t v; std::memcpy(&v, raw, 4); return v; }
        default: { std::int64_t v; std::memcpy(&v, raw, 8); return v; }
        }
    }
}

nb::object Reader::get(nb::handle record, const Key &key) {
    View view;
    bool bound;
    try {
        bound = bind(record.ptr(), view);
    } catch (nb::python_error &e) {
        if (kv::always_passes(e)) throw;
        bound = false;   // numpy's own item access answers (or raises) instead
    }
    if (bound) {
        int i = view.layout->index(key);
        if (i >= 0) {
            PyObject *r = scalar(record.ptr(), view, i);
            if (!r) fail();
            return nb::steal(r);
        }
    }
    PyObject *r = PyObject_GetItem(record.ptr(), key.py_name());
    if (!r) fail();
    return nb::steal(r);
}

} // namespace kv::record
