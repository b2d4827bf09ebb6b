#include "support/data/bundle.hpp"

#include "support/plain/blosc_frame.hpp"
#include "support/data/columns.hpp"
#include "support/data/stored_table.hpp"
#include "support/binding/kv.hpp"
#include "support/binding/py.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv::bundle {

const Imports &imports() {
    static Imports kept{};
    if (kept.carray) return kept;
    nb::object bcolz = nb::module_::import_("bcolz");
    nb::object carray = bcolz.attr("carray"), ctable = bcolz.attr("ctable");
    nb::object chunk = kv::import_attr("bcolz.carray_ext", "chunk");
    if (!PyType_Check(carray.ptr()) || !PyType_Check(ctable.ptr()) || !PyType_Check(chunk.ptr()))
        raise(PyExc_TypeError, "bcolz.carray, bcolz.ctable or bcolz.carray_ext.chunk is not a class");
    Imports made{kv::keep(kv::import_attr("numpy", "dtype")), kv::keep(kv::import_attr("numpy", "empty")),
                 kv::keep(kv::import_attr("numpy", "datetime_data")), kv::keep(kv::import_attr("json", "loads")),
                 kv::keep(carray), kv::keep(ctable), kv::keep(chunk)};
    kept = made;
    return kept;
}

namespace {

// The scratch buffer of the blocks being decoded, reused by every
// read (one thread at a time, under the GIL).
std::vector<unsigned char> g_scratch;

bool has_length(nb::handle o) {
    PyTypeObject *t = Py_TYPE(o.ptr());
    return (t->tp_as_sequence && t->tp_as_sequence->sq_length) || (t->tp_as_mapping && t->tp_as_mapping->mp_length);
}

bool is_carray(nb::handle o) { return Py_TYPE(o.ptr()) == (PyTypeObject *)imports().carray; }
bool is_ctable(nb::handle o) { return Py_TYPE(o.ptr()) == (PyTypeObject *)imports().ctable; }

// A count the carray reports, or -1 when it is not a plain integer that fits.
Py_ssize_t count_of(nb::handle column, PyObject *name) {
    nb::object value = kv::find_attr(column, name);
    if (!value.is_valid() || !PyLong_CheckExact(value.ptr())) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
    }
    return n;
}

// The table of an origin for messages: the directory of an open table, or
// the path as given.
std::string table_text(nb::handle table) {
    if (!table.is_valid()) return "a bundle table";
    nb::object root = kv::find_attr(table, KV_NAME("rootdir"));
    return describe(root.is_valid() && !root.is_none() ? nb::handle(root) : table);
}

nb::object path_join(std::initializer_list<nb::handle> parts) {
    nb::object join = nb::module_::import_("os.path").attr("join");
    nb::list args;
    for (nb::handle p : parts) args.append(p);
    return kv::check(PyObject_CallObject(join.ptr(), nb::tuple(args).ptr()));
}

// The file that holds chunk `k` of a carray stored on disk.
std::string chunk_file(nb::handle column, Py_ssize_t k) {
    nb::object root = kv::find_attr(column, KV_NAME("rootdir"));
    if (!root.is_valid() || root.is_none()) return "of chunk " + std::to_string(k);
    nb::object name = nb::str(("__" + std::to_string(k) + ".blp").c_str());
    return describe(path_join({root, nb::str("data"), name}));
}

// ", in the chunk file <f>" of the compressed chunk, among those holding
// rows [start, stop) of a carray, that bcolz fails to read when asked for
// its rows alone (nothing when none fails so, or they cannot be told).
std::string failing_chunk(nb::handle column, Py_ssize_t start, Py_ssize_t stop) {
    const Py_ssize_t chunklen = count_of(column, KV_NAME("chunklen"));
    nb::object chunks = kv::find_attr(column, KV_NAME("chunks"));
    if (chunklen <= 0 || !chunks.is_valid() || stop <= start) return "";
    const Py_ssize_t nchunks = PyObject_Length(chunks.ptr());
    if (nchunks < 0) {
        if (PyErr_Occurred()) throw nb::python_error();
        return "";
    }
    for (Py_ssize_t k = start / chunklen; k < nchunks && k * chunklen < stop; ++k) {
        PyObject *part = PySequence_GetSlice(column.ptr(), std::max(start, k * chunklen),
                                             std::min(stop, (k + 1) * chunklen));
        if (part) {
            Py_DECREF(part);
            continue;
        }
        kv::clear_only({PyExc_Exception});   // the same failure, now placed
        return ", in the chunk file " + chunk_file(column, k);
    }
    return "";
}

[[noreturn]] void damaged(const Origin &origin, const std::string &file, const std::string &why) {
    raise(PyExc_ValueError, where(origin) + ": the chunk file " + file + " is damaged: " + why);
}

// An error of bcolz reading a chunk file: the file's own fault (too short
// for its headers, missing) becomes a ValueError naming it, the original
// chained as its cause; an error of the system (a file that cannot be
// opened, memory) keeps its type and gains a note.
[[noreturn]] void unreadable(nb::python_error &e, const Origin &origin, const std::string &file) {
    const std::string what = where(origin) + ": the chunk file " + file;
    if (kv::always_passes(e) || e.matches(PyExc_OSError)) {
        kv::add_note(e, "while reading " + what);
        throw;
    }
    nb::object cause = nb::borrow(e.value());
    std::string told = describe(nb::handle((PyObject *)Py_TYPE(cause.ptr())).attr("__name__")) + ": " +
                       describe(cause);
    nb::object error = kv::check(
        PyObject_CallOneArg(PyExc_ValueError, nb::str((what + " cannot be read (" + told + ")").c_str()).ptr()));
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
    raise_object(error);
}

// What a chunk frame of elements of `dtype` must hold: the bytes of one
// element, and the type size the frame gives them (0 when bcolz gives
// another one than the element size: texts, sub-arrays, large records).
void frame_layout(nb::handle dtype, std::size_t &itemsize, std::size_t &typesize) {
    nb::object size = kv::getattr(dtype, KV_NAME("itemsize"));
    Py_ssize_t n = PyLong_AsSsize_t(size.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    itemsize = n > 0 ? (std::size_t)n : 0;
    nb::object kind = kv::getattr(dtype, KV_NAME("kind"));
    nb::object sub = kv::getattr(dtype, KV_NAME("subdtype"));
    const char *k = PyUnicode_Check(kind.ptr()) ? PyUnicode_AsUTF8(kind.ptr()) : nullptr;
    if (!k && PyErr_Occurred()) kv::clear_only({PyExc_UnicodeError});
    const bool plain = k && k[0] && k[1] == 0 && std::strchr("biufcmM", k[0]) && sub.is_none();
    typesize = plain && itemsize <= 255 ? itemsize : 0;
}

// `array`, or its bytes (a view of numpy.uint8) when numpy offers no buffer
// of its kind (datetime64, complex numbers).
nb::object bytes_of(nb::object array) {
    columns::Column probe;
    if (probe.bind(array.ptr())) return array;
    return check(PyObject_CallMethod(array.ptr(), "view", "s", "u1"));
}

// The chunk-by-chunk read of `rows` for an exact carray; an invalid object
// when the column, held in memory, must slice itself (every chunk the rows
// touch then found sound). A carray stored on disk is read from its chunk
// files alone (stored_table.hpp): bcolz reads none of them.
nb::object carray_rows(nb::handle column, Py_ssize_t start, Py_ssize_t stop, const Origin &origin) {
    // Everything that can run Python code comes first, but for the decoding
    // of chunks of a codec read by bcolz, into an array only this call holds.
    const Py_ssize_t length = bundle::length(column, origin);
    stop = std::min(stop, length);
    start = std::min(start, stop);
    ChunkFiles files;
    const bool on_disk = files.bind(column);
    const Py_ssize_t chunklen = count_of(column, KV_NAME("chunklen"));
    const Py_ssize_t leftover = count_of(column, KV_NAME("leftover_elements"));
    nb::object chunks = kv::find_attr(column, KV_NAME("chunks"));
    Py_ssize_t nchunks = -1;
    if (chunks.is_valid()) {
        nchunks = PyObject_Length(chunks.ptr());
        if (nchunks < 0 && PyErr_Occurred()) throw nb::python_error();
    }
    nb::object dtype = kv::getattr(column, KV_NAME("dtype"));
    std::size_t itemsize, typesize;
    frame_layout(dtype, itemsize, typesize);
    if (chunklen <= 0 || leftover < 0 || leftover >= chunklen || nchunks < 0 || nchunks > length / chunklen ||
        nchunks * chunklen != length - leftover || itemsize == 0 ||
        (std::size_t)chunklen > (std::size_t)PY_SSIZE_T_MAX / itemsize) {
        if (on_disk)
            raise(PyExc_ValueError, where(origin) + ": its chunk length, chunk count and length disagree (" +
                                        std::to_string(chunklen) + ", " + std::to_string(nchunks) + ", " +
                                        std::to_string(length) + ")");
        return nb::object();
    }
    const Py_ssize_t full = nchunks * chunklen;   // rows held in compressed chunks
    const std::size_t chunk_bytes = (std::size_t)chunklen * itemsize;
    nb::object out = check(PyObject_CallFunction(imports().np_empty, "nO", stop - start, dtype.ptr()));
    if (start == stop) return out;
    nb::object raw = bytes_of(out);
    const Py_ssize_t first_chunk = start / chunklen;
    std::vector<nb::object> frames;   // of a carray held in memory
    for (Py_ssize_t k = first_chunk; !on_disk && k < nchunks && k * chunklen < stop; ++k) {
        nb::object frame;
        try {
            nb::object chunk = check(PySequence_GetItem(chunks.ptr(), k));
            nb::object getdata = kv::find_attr(chunk, KV_NAME("getdata"));
            if (!getdata.is_valid()) return nb::object();
            frame = check(PyObject_CallNoArgs(getdata.ptr()));
        } catch (nb::python_error &e) {
            unreadable(e, origin, chunk_file(column, k));
        }
        if (!PyBytes_CheckExact(frame.ptr())) return nb::object();   // a chunk held as values
        frames.push_back(std::move(frame));
    }
    nb::object tail;
    if (stop > full) tail = bytes_of(kv::getattr(column, KV_NAME("leftover_array")));

    // Rows of chunks of another codec, found sound: decoded by bcolz from
    // their frames once the others are read.
    struct Part {
        Py_ssize_t chunk;
        std::size_t first, count;
        unsigned char *to;
        nb::object frame;
    };
    std::vector<Part> foreign;
    Py_ssize_t fault_at = -1;   // the chunk found damaged
    std::string why;
    bool to_bcolz = false;
    columns::Column target;
    const bool decodable = target.bind(raw.ptr(), true) && target.stride == target.size &&
                           (std::size_t)target.n * (std::size_t)target.size == (std::size_t)(stop - start) * itemsize;
    auto *to = decodable ? reinterpret_cast<unsigned char *>(const_cast<char *>(target.data)) : nullptr;
    {
        // No Python code runs here: the frames are held bytes, or the frame
        // just read from a chunk file.
        columns::Column rest;
        to_bcolz = !decodable;
        Py_ssize_t row = start;
        for (Py_ssize_t k = first_chunk; decodable && k < nchunks && row < stop && row < full; ++k) {
            const Py_ssize_t upto = std::min(stop, (k + 1) * chunklen);
            const std::size_t first = (std::size_t)(row - k * chunklen), count = (std::size_t)(upto - row);
            unsigned char *into = to + (row - start) * itemsize;
            const unsigned char *bytes;
            std::size_t size;
            if (on_disk) {
                const std::vector<unsigned char> *frame = nullptr;
                const ChunkFiles::Outcome got = files.frame(k, chunk_bytes, chunk_bytes, typesize, frame, why);
                if (got == ChunkFiles::NotAFile)
                    raise(PyExc_ValueError, where(origin) + ": the chunk file " + chunk_file(column, k) + " " + why);
                if (got == ChunkFiles::Damaged) {
                    fault_at = k;
                    break;
                }
                bytes = frame->data();
                size = frame->size();
            } else {
                const nb::object &frame = frames[(std::size_t)(k - first_chunk)];
                bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(frame.ptr()));
                size = (std::size_t)PyBytes_GET_SIZE(frame.ptr());
            }
            const blosc::Outcome got =
                blosc::read_elements(bytes, size, chunk_bytes, itemsize, first, count, into, g_scratch, &why);
            if (got == blosc::Outcome::Damaged) {
                fault_at = k;
                break;
            }
            if (got == blosc::Outcome::Foreign) {
                nb::object held = on_disk ? check(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes),
                                                                            (Py_ssize_t)size))
                                          : frames[(std::size_t)(k - first_chunk)];
                foreign.push_back({k, first, count, into, std::move(held)});
            }
            row = upto;
        }
        if (decodable && fault_at < 0 && row < stop) {
            if (!rest.bind(tail.ptr()) || rest.kind != target.kind || rest.size != target.size ||
                rest.stride != rest.size ||
                (std::size_t)rest.n * (std::size_t)rest.size < (std::size_t)leftover * itemsize || row < full) {
                to_bcolz = true;
            } else {
                std::memcpy(to + (row - start) * itemsize, rest.data + (row - full) * itemsize,
                            (std::size_t)(stop - row) * itemsize);
            }
        }
        // bcolz reads only chunks found sound, every one the rows touch.
        for (std::size_t i = 0; to_bcolz && fault_at < 0 && i < frames.size(); ++i) {
            const nb::object &frame = frames[i];
            if (!blosc::well_formed(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(frame.ptr())),
                                    (std::size_t)PyBytes_GET_SIZE(frame.ptr()), chunk_bytes, chunk_bytes,
                                    typesize, &why))
                fault_at = first_chunk + (Py_ssize_t)i;
        }
    }
    if (fault_at >= 0) damaged(origin, chunk_file(column, fault_at), why);
    if (to_bcolz) {
        if (on_disk)
            raise(PyExc_RuntimeError, where(origin) + ": numpy gave no array of the rows' bytes to read them into");
        return nb::object();
    }
    // `out` is this call's alone: the code bcolz runs cannot reach it.
    for (const Part &part : foreign) {
        nb::object values;
        if (!decode_frame(part.frame, dtype, part.first, part.first + part.count, values, why))
            damaged(origin, chunk_file(column, part.chunk), why);
        columns::Column decoded;
        nb::object bytes = bytes_of(values);
        if (!decoded.bind(bytes.ptr()) || decoded.stride != decoded.size ||
            (std::size_t)decoded.n * (std::size_t)decoded.size != part.count * itemsize)
            raise(PyExc_RuntimeError, where(origin) + ": bcolz did not decode the rows asked of the chunk file " +
                                          chunk_file(column, part.chunk));
        std::memcpy(part.to, decoded.data, part.count * itemsize);
    }
    return out;
}

} // namespace

std::string where(const Origin &origin) {
    std::string text = table_text(origin.table);
    if (origin.column.is_valid() && !origin.column.is_none()) text += ", column " + describe(origin.column);
    return text;
}

Py_ssize_t length(nb::handle obj, const Origin &origin) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n >= 0) return n;
    if (PyErr_Occurred()) {
        nb::python_error e;
        kv::add_note(e, "while reading the length of " + where(origin));
        throw e;
    }
    raise(PyExc_ValueError, where(origin) + " holds a negative number of rows (" + std::to_string(n) + ")");
}

void check_lengths(nb::handle table, Py_ssize_t rows, nb::handle path) {
    nb::object cols = kv::find_attr(table, KV_NAME("cols"));
    if (!cols.is_valid()) return;   // a table that is one column
    nb::object names = check(PySequence_Tuple(kv::getattr(table, KV_NAME("names")).ptr()));
    const std::string name = table_text(path);
    for (nb::handle column_name : names) {
        nb::object column = kv::getitem(cols, column_name);
        if (!has_length(column)) continue;   // an object a caller made, read as it answers
        const Py_ssize_t n = length(column, {path, column_name});
        if (n != rows)
            raise(PyExc_ValueError, name + ": column " + describe(column_name) + " holds " + std::to_string(n) +
                                        " rows, the table " + std::to_string(rows));
    }
}

nb::object rows(nb::handle column, Py_ssize_t start, Py_ssize_t stop, const Origin &origin) {
    if (start >= 0 && start <= stop && is_carray(column)) {
        // Before anything of it is decompressed, or unpickled by bcolz.
        check_dtype(kv::getattr(column, KV_NAME("dtype")), origin, "");
        nb::object read = carray_rows(column, start, stop, origin);
        if (read.is_valid()) return read;
        try {
            return check(PySequence_GetSlice(column.ptr(), start, stop));
        } catch (nb::python_error &e) {
            kv::add_note(e, "while reading rows " + std::to_string(start) + " to " + std::to_string(stop) + " of " +
                                where(origin) + failing_chunk(column, start, stop));
            throw;
        }
    }
    return check(PySequence_GetSlice(column.ptr(), start, stop));
}

nb::object element(nb::handle column, Py_ssize_t i, const Origin &origin) {
    if (i < 0 || !is_carray(column)) return check(PySequence_GetItem(column.ptr(), i));
    nb::object one = rows(column, i, i + 1, origin);
    if (length(one, origin) != 1) raise(PyExc_IndexError, "index out of range");
    return check(PyObject_CallMethod(one.ptr(), "item", "n", (Py_ssize_t)0));
}

nb::object table_rows(nb::handle table, Py_ssize_t start, Py_ssize_t stop, nb::handle path) {
    if (start < 0 || start > stop || !is_ctable(table)) return check(PySequence_GetSlice(table.ptr(), start, stop));
    const Py_ssize_t n = length(table, {path, nb::handle()});
    check_lengths(table, n, path);
    stop = std::min(stop, n);
    start = std::min(start, stop);
    nb::object names = check(PySequence_Tuple(kv::getattr(table, KV_NAME("names")).ptr()));
    nb::object cols = kv::getattr(table, KV_NAME("cols"));
    nb::object dtype = kv::getattr(table, KV_NAME("dtype"));
    nb::object out = check(PyObject_CallFunction(imports().np_empty, "nO", stop - start, dtype.ptr()));
    for (nb::handle name : names) {
        nb::object values = rows(kv::getitem(cols, name), start, stop, {path, name});
        check_status(PyObject_SetItem(out.ptr(), name.ptr(), values.ptr()));
    }
    return out;
}

nb::object all_rows(nb::handle table, nb::handle path) {
    if (is_carray(table)) return rows(table, 0, length(table, {path, nb::handle()}), {path, nb::handle()});
    if (is_ctable(table)) return table_rows(table, 0, length(table, {path, nb::handle()}), path);
    nb::object whole = check(PySlice_New(nullptr, nullptr, nullptr));
    return check(PyObject_GetItem(table.ptr(), whole.ptr()));
}

nb::object open_table(nb::handle bcolz, nb::handle path) {
    try {
        check_stored(path);
        nb::object table;
        try {
            table = bcolz.attr("open")(path, "r");
        } catch (nb::python_error &e) {
            attributes_unreadable(e, path);
            throw;
        }
        check_opened(table, path);
        return table;
    } catch (nb::python_error &e) {
        kv::add_note(e, "while opening the table " + describe(path));
        throw;
    }
}

nb::object column(nb::handle cols, const char *name, const std::string &table) {
    nb::object found = kv::find_item(cols, nb::str(name));
    if (!found.is_valid()) kv::raise(PyExc_KeyError, table + " has no column '" + name + "'");
    return found;
}

std::string describe(nb::handle path) {
    // str() checks for a signal: an interrupt leaves here, never a fallback.
    PyObject *s = PyObject_Str(path.ptr());
    if (!s) {
        kv::clear_only({PyExc_Exception});
        s = PyObject_Repr(path.ptr());
        if (!s) {
            kv::clear_only({PyExc_Exception});
            return "<table>";
        }
    }
    // A path's undecodable bytes (surrogates) shown as escapes.
    nb::object text = nb::steal(s);
    PyObject *utf8 = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (!utf8) {
        kv::clear_only({PyExc_Exception});
        return "<table>";
    }
    nb::object held = nb::steal(utf8);
    return std::string(PyBytes_AS_STRING(utf8), (std::size_t)PyBytes_GET_SIZE(utf8));
}

} // namespace kv::bundle
