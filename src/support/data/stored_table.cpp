#include "support/data/stored_table.hpp"

#include "support/plain/blosc_frame.hpp"
#include "support/plain/regular_file.hpp"
#include "support/binding/kv.hpp"
#include "support/binding/py.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <list>
#include <unistd.h>

namespace kv::bundle {

namespace {

nb::object path_join(std::initializer_list<nb::handle> parts) {
    nb::object join = kv::import_attr("os.path", "join");
    nb::list args;
    for (nb::handle p : parts) args.append(p);
    return kv::check(PyObject_CallObject(join.ptr(), nb::tuple(args).ptr()));
}

nb::object path_join(nb::handle dir, std::initializer_list<const char *> names) {
    nb::list args;
    args.append(dir);
    for (const char *n : names) args.append(nb::str(n));
    return kv::check(PyObject_CallObject(kv::import_attr("os.path", "join").ptr(), nb::tuple(args).ptr()));
}

// A path in the file system's own bytes (a text path encoded as the
// interpreter encodes it for the system, undecodable bytes given back).
std::string fs_bytes(nb::handle path) {
    nb::object fs = kv::check(PyOS_FSPath(path.ptr()));
    nb::object bytes = PyUnicode_Check(fs.ptr()) ? kv::check(PyUnicode_EncodeFSDefault(fs.ptr())) : fs;
    if (!PyBytes_Check(bytes.ptr())) raise(PyExc_TypeError, describe(path) + " is not a path");
    std::string out(PyBytes_AS_STRING(bytes.ptr()), (std::size_t)PyBytes_GET_SIZE(bytes.ptr()));
    if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, describe(path) + ": embedded null byte");
    return out;
}

// The OSError of `error` (an errno) naming `file`, with `note` (if any).
[[noreturn]] void raise_errno(int error, nb::handle file, const std::string &note) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.ptr());
    nb::python_error e;
    if (!note.empty()) kv::add_note(e, note);
    throw e;
}

// `type(message)`, raised from the error `inner`.
[[noreturn]] void raise_from(PyObject *type, const std::string &message, nb::handle inner) {
    const std::string told = describe(nb::handle((PyObject *)Py_TYPE(inner.ptr())).attr("__name__")) + ": " +
                             describe(inner);
    nb::object error = kv::check(PyObject_CallOneArg(type, nb::str((message + " (" + told + ")").c_str()).ptr()));
    PyException_SetCause(error.ptr(), Py_NewRef(inner.ptr()));
    PyException_SetContext(error.ptr(), Py_NewRef(inner.ptr()));
    raise_object(error);
}

// `type(message)`, raised from the error being handled.
[[noreturn]] void raise_from(PyObject *type, const std::string &message, nb::python_error &cause) {
    raise_from(type, message, cause.value());
}

// A file that was not taken (`subject` names it: "<table>: the file <f>").
[[noreturn]] void refuse_file(const files::Found &found, nb::handle file, const std::string &subject,
                              std::uint64_t limit) {
    switch (found.taken) {
    case files::Taken::NotRegular:
        raise(PyExc_ValueError, subject + " is " + found.kind + ", not a regular file");
    case files::Taken::TooLarge:
        raise(PyExc_ValueError, subject + " holds " + std::to_string(found.size) + " bytes, more than the " +
                                    std::to_string(limit) + " a file of its kind may hold");
    default:
        raise_errno(found.error, file, "while reading " + subject);
    }
}

// The JSON document of a metadata file, read as bcolz reads it (ASCII
// text), once it is found to be a regular file of at most `limit` bytes.
nb::object read_json(nb::handle file, std::uint64_t limit, const std::string &at) {
    const std::string subject = at + ": the file " + describe(file);
    files::RegularFile f;
    const files::Found found = f.open(fs_bytes(file).c_str(), limit);
    if (found.taken != files::Taken::Yes) refuse_file(found, file, subject, limit);
    std::vector<char> data((std::size_t)found.size);
    int error = 0;
    const long long got = f.read_at(0, data.data(), data.size(), error);
    if (got < 0) raise_errno(error, file, "while reading " + subject);
    PyObject *text = PyUnicode_DecodeASCII(data.data(), (Py_ssize_t)got, "strict");
    if (!text) {
        nb::python_error e;
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        raise_from(PyExc_ValueError, subject + " is not ASCII text", e);
    }
    nb::object held = nb::steal(text);
    try {
        return kv::check(PyObject_CallOneArg(imports().json_loads, held.ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        raise_from(PyExc_ValueError, subject + " holds no JSON document", e);
    }
}

// A value read from a file, for messages: its ASCII repr, cut short.
std::string shown(nb::handle v) {
    if (!v.is_valid()) return "nothing";
    nb::object text = kv::check(PyObject_ASCII(v.ptr()));
    const std::string all = describe(text);
    return all.size() > 60 ? all.substr(0, 57) + "..." : all;
}

// The JSON object of a metadata file.
nb::object read_json_object(nb::handle file, std::uint64_t limit, const std::string &at) {
    nb::object doc = read_json(file, limit, at);
    if (!PyDict_CheckExact(doc.ptr()))
        raise(PyExc_ValueError, at + ": the file " + describe(file) + " holds " + shown(doc) + ", not a JSON object");
    return doc;
}

// An entry of an exact dict (from json.loads: its keys are exact texts, so
// the look-up runs no Python code); invalid when absent.
nb::object entry(nb::handle dict, const char *key) {
    PyObject *v = PyDict_GetItemString(dict.ptr(), key);
    return v ? nb::borrow(v) : nb::object();
}

// An exact int (not a bool) that fits, or false.
bool exact_int(nb::handle v, long long &out) {
    if (!v.is_valid() || !PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0;
}

} // namespace

// The dtype's text as numpy reads a plain type's name ("uint32", "<f8",
// "datetime64[ns]"): an optional byte-order mark, a name, an optional unit.
// Nothing else reaches numpy (a text with commas or brackets of another
// shape is parsed as an expression there).
bool plain_dtype_text(const std::string &s) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, n = s.size();
    if (n == 0 || n > 32) return false;
    if (s[0] == '<' || s[0] == '>' || s[0] == '=' || s[0] == '|') i = 1;
    if (i >= n || !letter(s[i])) return false;
    while (i < n && (letter(s[i]) || digit(s[i]))) ++i;
    if (i == n) return true;
    if (s[i] != '[' || s[n - 1] != ']' || i + 2 >= n) return false;
    for (++i; i < n - 1; ++i)
        if (!letter(s[i]) && !digit(s[i])) return false;
    return true;
}

namespace {

// The dtype meta/storage gives, judged by check_dtype.
nb::object stored_dtype(nb::handle value, const Origin &origin, const std::string &file) {
    const std::string at = where(origin);
    const char *text = value.is_valid() && PyUnicode_CheckExact(value.ptr()) ? PyUnicode_AsUTF8(value.ptr()) : nullptr;
    if (!text && PyErr_Occurred()) kv::clear_only({PyExc_UnicodeError});
    if (!text || !plain_dtype_text(text))
        raise(PyExc_ValueError, at + ": " + file + " gives the dtype " + shown(value) +
                                    ", which is not the name of a plain fixed-size type");
    nb::object dtype;
    try {
        dtype = kv::check(PyObject_CallOneArg(imports().np_dtype, value.ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        raise_from(PyExc_ValueError, at + ": " + file + " gives the dtype " + shown(value) + ", unknown to numpy", e);
    }
    check_dtype(dtype, origin, file);
    return dtype;
}

// An int (a bool among them, as bcolz takes it) of at least `least`, of any
// size, or null where `none` allows it.
bool int_at_least(nb::handle v, long long least, bool none) {
    if (!v.is_valid()) return false;
    if (v.is_none()) return none;
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow > 0 || (overflow == 0 && n >= least);
}

// An int (a bool among them) that fits in 64 bits, or false.
bool int64_value(nb::handle v, long long &n) {
    if (!v.is_valid() || !PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0;
}

// The codecs of the Blosc library bcolz was built with, asked once.
nb::handle codec_names() {
    static PyObject *kept = nullptr;
    if (!kept) {
        nb::object names = kv::check(PyObject_CallNoArgs(kv::import_attr("bcolz", "blosc_compressor_list").ptr()));
        kept = kv::keep(kv::check(PySequence_Tuple(names.ptr())));
    }
    return kept;
}

// What bcolz reads of meta/storage besides the dtype and the chunk length,
// as bcolz takes it when it opens the column (the compression parameters
// matter only to writing, but a value bcolz refuses stops its opening): the
// compression parameters an object, their level null or a whole number, 0
// or more, their shuffle null, 0, 1 or 2, their codec (when given) null or
// the name of one bcolz was built with, their quantization (when given) null
// or a whole number, 0 or more; the expected length a whole number of 64
// bits; a default value. Anything else is a ValueError naming the file.
void check_storage_rest(nb::handle storage, const std::string &file, const std::string &at) {
    auto refuse = [&](const std::string &what, nb::handle value, const std::string &wanted) {
        raise(PyExc_ValueError, at + ": " + file +
                                    (value.is_valid() ? " gives the " + what + " as " + shown(value) + ", not " + wanted
                                                      : " gives no " + what));
    };
    nb::object cparams = entry(storage, "cparams");
    if (!cparams.is_valid() || !PyDict_CheckExact(cparams.ptr()))
        refuse("compression parameters (cparams)", cparams, "a JSON object of them");
    nb::object clevel = entry(cparams, "clevel");
    if (!int_at_least(clevel, 0, true)) refuse("compression level (cparams.clevel)", clevel, "a whole number, 0 or more");
    nb::object shuffle = entry(cparams, "shuffle");
    long long n = 0;
    if (!shuffle.is_valid() || (!shuffle.is_none() && (!int64_value(shuffle, n) || n < 0 || n > 2)))
        refuse("shuffle (cparams.shuffle)", shuffle, "0, 1 or 2");
    nb::object cname = entry(cparams, "cname");
    if (cname.is_valid() && !cname.is_none()) {
        const int known = PyUnicode_CheckExact(cname.ptr()) ? PySequence_Contains(codec_names().ptr(), cname.ptr()) : 0;
        if (known < 0) throw nb::python_error();
        if (!known) refuse("codec (cparams.cname)", cname, "one bcolz was built with " + shown(codec_names()));
    }
    nb::object quantize = entry(cparams, "quantize");
    if (quantize.is_valid() && !int_at_least(quantize, 0, true))
        refuse("quantization (cparams.quantize)", quantize, "a whole number, 0 or more");
    nb::object expectedlen = entry(storage, "expectedlen");
    if (!int64_value(expectedlen, n)) refuse("expected length (expectedlen)", expectedlen, "a whole number of 64 bits");
    if (!entry(storage, "dflt").is_valid()) refuse("default value (dflt)", nb::handle(), "");
}

enum class Chunk { Read, NotAFile, Damaged };

// A bloscpack header of 16 bytes, then the frame.
constexpr std::size_t PACK_HEADER = 16;

// The chunk file at `path` (the file system's bytes) opened into `f`, and
// its frame's header read and checked against the file's size and the
// column: `frame_size` is then the frame's size. NotAFile / Damaged with
// `why`; an error of the system in `error`. Nothing is read or set aside
// for the rest of the frame.
Chunk chunk_header(files::RegularFile &f, const std::string &path, std::size_t min_bytes, std::size_t max_bytes,
                   std::size_t typesize, std::size_t &frame_size, std::string &why, int &error) {
    error = 0;
    const files::Found found = f.open(path.c_str());
    if (found.taken == files::Taken::Missing) {
        why = "is missing";
        return Chunk::NotAFile;
    }
    if (found.taken == files::Taken::NotRegular) {
        why = std::string("is ") + found.kind + ", not a regular file";
        return Chunk::NotAFile;
    }
    if (found.taken != files::Taken::Yes) {
        error = found.error;
        return Chunk::Damaged;
    }
    unsigned char head[PACK_HEADER + blosc::HEADER_BYTES] = {};
    const long long got = f.read_at(0, head, sizeof head, error);
    if (got < 0) return Chunk::Damaged;
    // The bytes that may hold the frame: the file past its first header (as
    // few as were read, when the file ends within the frame's header).
    const std::uint64_t size = f.size();
    std::size_t available = size > PACK_HEADER ? (std::size_t)(size - PACK_HEADER) : 0;
    const std::size_t in_head = got > (long long)PACK_HEADER ? (std::size_t)got - PACK_HEADER : 0;
    if (in_head < blosc::HEADER_BYTES) available = in_head;
    return blosc::frame_extent(head + PACK_HEADER, available, min_bytes, max_bytes, typesize, frame_size, &why)
               ? Chunk::Read
               : Chunk::Damaged;
}

// The frame of the chunk file at `path` (the file system's bytes) into
// `frame`: its headers read first, the frame's size checked against the file
// and the column before the rest is read. NotAFile / Damaged with `why`; an
// error of the system in `error`.
Chunk read_chunk_file(const std::string &path, std::size_t min_bytes, std::size_t max_bytes,
                      std::size_t typesize, std::vector<unsigned char> &frame, std::string &why, int &error) {
    files::RegularFile f;
    std::size_t frame_size = 0;
    const Chunk header = chunk_header(f, path, min_bytes, max_bytes, typesize, frame_size, why, error);
    if (header != Chunk::Read) return header;
    frame.resize(frame_size);
    const long long done = f.read_at(PACK_HEADER, frame.data(), frame_size, error);
    if (done < 0) return Chunk::Damaged;
    if ((std::size_t)done != frame_size) {
        why = "the file ends " + std::to_string(frame_size - (std::size_t)done) + " bytes before its frame does";
        return Chunk::Damaged;
    }
    return Chunk::Read;
}

// The frames last read from chunk files, the latest first, each with the
// column it was read for (a weak reference to the column's array of the rows
// past its last full chunk, which lives as long as the open column): a frame
// is served again to the same open column alone, as bcolz keeps the last
// chunk read of each column. At most FRAMES_KEPT frames, of FRAME_BYTES_KEPT
// bytes in all but for the latest. The references are released as frames
// are dropped (no Python code runs: a weak reference has no callback), and
// left to the process at its end.
struct KeptFrame {
    PyObject *column;   // a weak reference, owned
    Py_ssize_t k;
    std::vector<unsigned char> frame;
};
constexpr std::size_t FRAMES_KEPT = 32;
constexpr std::size_t FRAME_BYTES_KEPT = 16u << 20;
std::list<KeptFrame> g_frames;
std::size_t g_frame_bytes = 0;

// The chunk file name `__<k>.blp` of a data folder.
std::string chunk_name(Py_ssize_t k) { return "__" + std::to_string(k) + ".blp"; }

// The rows [first, stop) of a sound frame of a codec the reader does not
// decode, decoded by bcolz from its bytes alone.
bool decode_foreign(const std::vector<unsigned char> &frame, nb::handle dtype, std::size_t first,
                    std::size_t stop, std::string &why) {
    nb::object bytes = kv::check(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(frame.data()), (Py_ssize_t)frame.size()));
    nb::object values;
    return decode_frame(bytes, dtype, first, stop, values, why);
}

// The chunk file of the rows past the last full chunk, as bcolz will
// decompress it when it opens the column: sound, and decoding to its bytes.
void check_last_chunk(const std::string &data_dir, nb::handle data_folder, Py_ssize_t k, long long leftover,
                      long long chunklen, nb::handle dtype, std::size_t itemsize, const Origin &origin) {
    std::vector<unsigned char> frame;
    std::string why;
    int error = 0;
    // bcolz writes the rows past the last full chunk alone; a chunk of up to
    // the chunk length holds them as well.
    const Chunk got = read_chunk_file(data_dir + chunk_name(k), (std::size_t)leftover * itemsize,
                                      (std::size_t)chunklen * itemsize, itemsize, frame, why, error);
    auto file = [&] { return path_join(data_folder, {chunk_name(k).c_str()}); };
    const std::string subject = where(origin) + ": the chunk file ";
    if (error) raise_errno(error, file(), "while reading " + subject + describe(file()));
    if (got == Chunk::NotAFile) raise(PyExc_ValueError, subject + describe(file()) + " " + why);
    if (got == Chunk::Read) {
        const std::size_t nbytes = blosc::frame_bytes(frame.data(), frame.size());
        if (nbytes % itemsize != 0) {
            why = "the frame decompresses to " + std::to_string(nbytes) + " bytes, not a whole number of " +
                  std::to_string(itemsize) + "-byte elements";
        } else {
            std::vector<unsigned char> out(nbytes), scratch;
            const blosc::Outcome outcome = blosc::read_elements(frame.data(), frame.size(), nbytes, itemsize, 0,
                                                                nbytes / itemsize, out.data(), scratch, &why);
            if (outcome == blosc::Outcome::Read) return;
            if (outcome == blosc::Outcome::Foreign && decode_foreign(frame, dtype, 0, nbytes / itemsize, why))
                return;
        }
    }
    raise(PyExc_ValueError, subject + describe(file()) + " is damaged: " + why);
}

// What a column's metadata files give, once checked (`read_column_meta`),
// for the check of its chunk files (`check_column_files`).
struct ColumnMeta {
    long long rows = 0, chunklen = 0, itemsize = 0;
    nb::object dtype;
    std::string sizes_name;   // the meta/sizes file, for messages
};

// The metadata of the column stored in `dir`: meta/sizes and meta/storage
// read and checked as the format allows. Nothing of its chunks is read.
ColumnMeta read_column_meta(nb::handle dir, const Origin &origin) {
    const std::string at = where(origin);
    nb::object sizes_file = path_join(dir, {"meta", "sizes"});
    nb::object storage_file = path_join(dir, {"meta", "storage"});
    const std::string sizes_name = describe(sizes_file), storage_name = describe(storage_file);

    nb::object sizes = read_json_object(sizes_file, METADATA_LIMIT, at);
    nb::object shape = entry(sizes, "shape");
    long long rows = 0;
    if (!shape.is_valid() || !PyList_CheckExact(shape.ptr()) || PyList_GET_SIZE(shape.ptr()) != 1 ||
        !exact_int(nb::borrow(PyList_GET_ITEM(shape.ptr(), 0)), rows))
        raise(PyExc_ValueError, at + ": " + sizes_name + " gives the shape " + shown(shape) +
                                    ", not one whole number of rows");
    if (rows < 0)
        raise(PyExc_ValueError, at + " holds a negative number of rows (" + std::to_string(rows) + ", in " +
                                    sizes_name + ")");
    for (const char *name : {"nbytes", "cbytes"}) {
        long long n;
        nb::object value = entry(sizes, name);
        if (!exact_int(value, n) || n < 0)
            raise(PyExc_ValueError, at + ": " + sizes_name + " gives " + name + " as " + shown(value) +
                                        ", not a whole number of bytes, 0 or more");
    }

    nb::object storage = read_json_object(storage_file, METADATA_LIMIT, at);
    nb::object dtype = stored_dtype(entry(storage, "dtype"), origin, storage_name);
    long long itemsize = 0;
    if (!exact_int(kv::getattr(dtype, KV_NAME("itemsize")), itemsize) || itemsize <= 0 || itemsize > 255)
        raise(PyExc_ValueError, at + ": " + storage_name + " gives a dtype of no usable element size");
    nb::object chunklen_value = entry(storage, "chunklen");
    long long chunklen = 0;
    if (!exact_int(chunklen_value, chunklen) || chunklen < 1 || chunklen > INT_MAX)
        raise(PyExc_ValueError, at + ": " + storage_name + " gives the chunk length " + shown(chunklen_value) +
                                    ", not a whole number of rows from 1 to " + std::to_string(INT_MAX));
    check_storage_rest(storage, storage_name, at);
    // A chunk is one Blosc frame, which holds at most 2**31 - 17 bytes.
    const std::uint64_t chunk_bytes = (std::uint64_t)chunklen * (std::uint64_t)itemsize;
    if (chunk_bytes > (std::uint64_t)INT_MAX - 16)
        raise(PyExc_ValueError, at + ": " + storage_name + " gives the chunk length " + std::to_string(chunklen) +
                                    " (" + std::to_string(chunk_bytes) + " bytes), more than a compressed chunk "
                                    "holds (" + std::to_string(INT_MAX - 16) + " bytes)");
    // bcolz sets a chunk aside for the rows past the last full chunk when it
    // opens the column, whatever it holds.
    const std::uint64_t column_bytes = (std::uint64_t)rows <= UINT64_MAX / (std::uint64_t)itemsize
                                           ? (std::uint64_t)rows * (std::uint64_t)itemsize
                                           : UINT64_MAX;
    if (chunk_bytes > std::max<std::uint64_t>(CHUNK_FLOOR, column_bytes))
        raise(PyExc_ValueError, at + ": " + storage_name + " gives the chunk length " + std::to_string(chunklen) +
                                    " (" + std::to_string(chunk_bytes) + " bytes), far more than the column's " +
                                    std::to_string(rows) + " rows take: opening it would set aside a chunk of "
                                    "that size");
    ColumnMeta meta;
    meta.rows = rows;
    meta.chunklen = chunklen;
    meta.itemsize = itemsize;
    meta.dtype = dtype;
    meta.sizes_name = sizes_name;
    return meta;
}

// The table's attributes file at `file` (bcolz parses it, once, when it
// opens the table: `check_opened` then looks at what it made of it): a
// regular file of at most what the attributes of a table of `rows` rows may
// take, its row map among them. An instrument's range holds one row or more
// and no row is in two ranges, so a row map lists at most `rows` instruments
// with rows, each in an entry `"<id>": [<start>, <end>], ` of at most
// ROW_MAP_ENTRY bytes; METADATA_LIMIT more leaves room for instruments with no
// rows and for other attributes. Never more than ATTRS_LIMIT.
void check_table_attributes(nb::handle file, long long rows, const std::string &at) {
    constexpr std::uint64_t ROW_MAP_ENTRY = 128;
    const std::uint64_t limit = std::min<std::uint64_t>(
        ATTRS_LIMIT, METADATA_LIMIT + (std::uint64_t)rows * ROW_MAP_ENTRY);
    const std::string subject = at + ": the file " + describe(file);
    files::RegularFile f;
    const files::Found found = f.open(fs_bytes(file).c_str(), limit);
    if (found.taken == files::Taken::TooLarge)
        raise(PyExc_ValueError, subject + " holds " + std::to_string(found.size) + " bytes, more than the " +
                                    std::to_string(limit) + " the attributes of a table of " + std::to_string(rows) +
                                    " rows may take (its row map among them)");
    if (found.taken != files::Taken::Yes) refuse_file(found, file, subject, limit);
}

// The files of the column stored in `dir` whose metadata `meta` gives: its
// data folder, every chunk file its shape and chunk length call for (each
// file's frame header read, checked against the file's size and the column),
// its attributes (the table's, for a table that is one column), and the
// chunk bcolz decompresses when it opens the column.
void check_column_files(nb::handle dir, const ColumnMeta &meta, const Origin &origin) {
    const std::string at = where(origin);
    const long long rows = meta.rows, chunklen = meta.chunklen;
    const std::size_t chunk_bytes = (std::size_t)chunklen * (std::size_t)meta.itemsize;
    // The chunk files the shape and the chunk length call for.
    nb::object data_folder = path_join(dir, {"data"});
    std::string data_dir = fs_bytes(data_folder);
    const files::Found folder = files::look(data_dir.c_str());
    if (folder.taken == files::Taken::NotRegular && std::strcmp(folder.kind, "a directory") != 0)
        raise(PyExc_ValueError, at + ": " + describe(data_folder) + " is " + folder.kind + ", not a folder");
    if (folder.taken == files::Taken::Yes)
        raise(PyExc_ValueError, at + ": " + describe(data_folder) + " is a regular file, not a folder");
    if (folder.taken == files::Taken::Missing || folder.taken == files::Taken::Failed)
        raise_errno(folder.error, data_folder, "while reading " + at + ": the folder of its chunk files");
    data_dir += '/';
    const Py_ssize_t full = (Py_ssize_t)(rows / chunklen);
    const long long leftover = rows % chunklen;
    // Every chunk file there and its frame's header sound: a few bytes of
    // each, read once. The rows past the last full chunk are looked at whole
    // below; a file of them counts as one more, missing or no regular file.
    for (Py_ssize_t k = 0; k < full + (leftover ? 1 : 0); ++k) {
        const std::string path = data_dir + chunk_name(k);
        std::string why;
        int error = 0;
        Chunk got = Chunk::Read;
        if (k < full) {
            files::RegularFile f;
            std::size_t frame_size = 0;
            got = chunk_header(f, path, chunk_bytes, chunk_bytes, (std::size_t)meta.itemsize, frame_size, why,
                               error);
        } else {
            const files::Found found = files::look(path.c_str());
            if (found.taken == files::Taken::Missing) {
                got = Chunk::NotAFile;
                why = "is missing";
            } else if (found.taken == files::Taken::NotRegular) {
                got = Chunk::NotAFile;
                why = std::string("is ") + found.kind + ", not a regular file";
            } else if (found.taken == files::Taken::Failed) {
                got = Chunk::Damaged;
                error = found.error;
            }
        }
        if (got == Chunk::Read) continue;
        nb::object file = path_join(data_folder, {chunk_name(k).c_str()});
        const std::string subject = at + ": the chunk file " + describe(file);
        if (error) {
            // The folder that cannot be searched, or the file that cannot be
            // read (a link in the folder that cannot be followed among them).
            if (files::look_entry(path.c_str()).taken == files::Taken::Failed)
                raise_errno(error, data_folder,
                            at + ": the folder " + describe(data_folder) + " cannot be searched for its chunk files");
            raise_errno(error, file, "while reading " + subject);
        }
        if (got == Chunk::NotAFile) raise(PyExc_ValueError, subject + " " + why);
        raise(PyExc_ValueError, subject + " is damaged: " + why);
    }

    nb::object attrs_file = path_join(dir, {"__attrs__"});
    if (origin.column.is_valid() && !origin.column.is_none())
        read_json_object(attrs_file, METADATA_LIMIT, at);
    else
        check_table_attributes(attrs_file, rows, at);

    if (leftover)
        check_last_chunk(data_dir, data_folder, full, leftover, chunklen, meta.dtype, (std::size_t)meta.itemsize,
                         origin);
}

void check_stored_column(nb::handle dir, const Origin &origin) {
    check_column_files(dir, read_column_meta(dir, origin), origin);
}

// A column's name in __rootdirs__: a folder of the table, so one plain name.
bool plain_name(nb::handle name) {
    if (!PyUnicode_CheckExact(name.ptr())) return false;
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!s) {
        kv::clear_only({PyExc_UnicodeError});
        return false;
    }
    const std::string text(s, (std::size_t)n);
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
           text.find('\0') == std::string::npos;
}

} // namespace

// The dtype objects found plain and native so far (numpy hands out one
// object per built-in type), kept for the process: each is judged once. A
// text or bytes type, plain for a value only, is never kept.
PyObject *g_plain_dtypes[16];
int g_plain_count = 0;

namespace {

// Whether a datetime64 or timedelta64 type counts in a unit of a zero
// multiplier ('0s'), by numpy's own reading of its unit.
bool zero_multiplier(nb::handle dtype) {
    nb::object unit = kv::check(PyObject_CallOneArg(imports().np_datetime_data, dtype.ptr()));
    long long count = 1;
    return PyTuple_CheckExact(unit.ptr()) && PyTuple_GET_SIZE(unit.ptr()) == 2 &&
           exact_int(nb::handle(PyTuple_GET_ITEM(unit.ptr(), 1)), count) && count == 0;
}

} // namespace

DtypeFit dtype_fit(nb::handle dtype, bool texts) {
    for (int i = 0; i < g_plain_count; ++i)
        if (g_plain_dtypes[i] == dtype.ptr()) return DtypeFit::Plain;
    nb::object kind = kv::getattr(dtype, KV_NAME("kind"));
    const char *k = PyUnicode_Check(kind.ptr()) ? PyUnicode_AsUTF8(kind.ptr()) : nullptr;
    if (!k && PyErr_Occurred()) kv::clear_only({PyExc_UnicodeError});
    const bool known = k && k[0] && k[1] == 0;
    const bool text = texts && known && (k[0] == 'U' || k[0] == 'S');
    long long itemsize = 0;
    const bool plain = known && (text || std::strchr("biufcmM", k[0])) &&
                       kv::getattr(dtype, KV_NAME("fields")).is_none() &&
                       kv::getattr(dtype, KV_NAME("subdtype")).is_none() &&
                       !kv::truth(kv::getattr(dtype, KV_NAME("hasobject"))) &&
                       exact_int(kv::getattr(dtype, KV_NAME("itemsize")), itemsize) &&
                       (itemsize > 0 || (text && itemsize == 0));
    if (plain && (k[0] == 'm' || k[0] == 'M') && zero_multiplier(dtype)) return DtypeFit::ZeroMultiplier;
    const bool native = plain && kv::truth(kv::getattr(dtype, KV_NAME("isnative")));
    if (native) {
        PyObject *np_dtype = imports().np_dtype;
        if (!text && g_plain_count < 16 && PyType_Check(np_dtype) &&
            PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)np_dtype))
            g_plain_dtypes[g_plain_count++] = kv::keep(dtype);
        return DtypeFit::Plain;
    }
    return plain ? DtypeFit::OtherOrder : DtypeFit::NotPlain;
}

void check_dtype(nb::handle dtype, const Origin &origin, const std::string &file) {
    const DtypeFit fit = dtype_fit(dtype);
    if (fit == DtypeFit::Plain) return;
    const std::string stored = file.empty() ? "the dtype '" + describe(dtype) + "'"
                                            : "the stored dtype '" + describe(dtype) + "' (in " + file + ")";
    if (fit == DtypeFit::NotPlain)
        raise(PyExc_ValueError, where(origin) + ": " + stored +
                                    " is not a plain fixed-size type: a bundle's columns hold booleans, integers, "
                                    "floats, complex numbers, datetime64 or timedelta64 values");
    if (fit == DtypeFit::ZeroMultiplier)
        raise(PyExc_ValueError, where(origin) + ": " + stored +
                                    " counts in a unit of a zero multiplier: numpy cannot convert such a value to "
                                    "another unit (comparing it with a date ends the process), and a bundle's "
                                    "dates and times count in units of a multiplier of 1 or more");
    raise(PyExc_ValueError, where(origin) + ": " + stored +
                                " is in the other byte order than this machine's: a bundle's columns are "
                                "stored in the machine's own byte order");
}

void check_stored(nb::handle path) {
    PyObject *fs = PyOS_FSPath(path.ptr());
    if (!fs) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return;   // not a path: bcolz says so
    }
    nb::object dir = nb::steal(fs);
    // Nothing there: the table library says so (a stand-in for bcolz may
    // read the path as its own). A path that cannot be followed (a link to
    // itself) is named.
    const files::Found there = files::look(fs_bytes(dir).c_str());
    if (there.taken == files::Taken::Missing) return;
    if (there.taken == files::Taken::Failed) raise_errno(there.error, dir, "");
    const Origin table{path, nb::handle()};
    nb::object roots = path_join(dir, {"__rootdirs__"});
    // bcolz opens a table as columns when __rootdirs__ exists, else as one.
    const files::Found found = files::look(fs_bytes(roots).c_str());
    if (found.taken == files::Taken::Missing) {
        check_stored_column(dir, table);
        return;
    }
    const std::string at = where(table);
    if (found.taken == files::Taken::Failed) raise_errno(found.error, roots, "while reading " + at);
    nb::object meta = read_json_object(roots, METADATA_LIMIT, at);
    nb::object names = entry(meta, "names");
    if (!names.is_valid() || !PyList_CheckExact(names.ptr()) || PyList_GET_SIZE(names.ptr()) == 0)
        raise(PyExc_ValueError, at + ": " + describe(roots) + " gives the columns " + shown(names) +
                                    ", not a list of their names");
    nb::object held = kv::check(PySequence_Tuple(names.ptr()));
    for (nb::handle name : held)
        if (!plain_name(name))
            raise(PyExc_ValueError, at + ": " + describe(roots) + " names the column " + shown(name) +
                                        ", not a plain name of a folder of the table");
    // Every column holds the table's rows (bcolz takes the first column's
    // length for the table's): compared before any chunk is read, so that
    // a column whose shape claims more rows than the table holds sets
    // nothing aside for them.
    std::vector<ColumnMeta> metas;
    for (nb::handle name : held) {
        metas.push_back(read_column_meta(path_join({dir, name}), {path, name}));
        if (metas.back().rows != metas.front().rows)
            raise(PyExc_ValueError, where({path, name}) + " holds " + std::to_string(metas.back().rows) +
                                        " rows (in " + metas.back().sizes_name + "), the table " +
                                        std::to_string(metas.front().rows) + " (its first column, " +
                                        shown(nb::handle(PyTuple_GET_ITEM(held.ptr(), 0))) +
                                        "): every column of a table holds its rows");
    }
    Py_ssize_t i = 0;
    for (nb::handle name : held) check_column_files(path_join({dir, name}), metas[(std::size_t)i++], {path, name});
    check_table_attributes(path_join(dir, {"__attrs__"}), metas.front().rows, at);
}

void attributes_unreadable(nb::python_error &e, nb::handle path) {
    // bcolz raises a plain OSError over whatever its parse of the file raised
    if (Py_TYPE(e.value().ptr()) != (PyTypeObject *)PyExc_OSError) return;
    nb::object inner = nb::steal(PyException_GetContext(e.value().ptr()));
    if (!inner.is_valid()) return;
    PyObject *fs = PyOS_FSPath(path.ptr());
    if (!fs) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return;
    }
    nb::object dir = nb::steal(fs);
    const std::string subject = where({path, nb::handle()}) + ": the file " +
                                describe(path_join(dir, {"__attrs__"}));
    if (PyObject_TypeCheck(inner.ptr(), (PyTypeObject *)PyExc_UnicodeDecodeError))
        raise_from(PyExc_ValueError, subject + " is not ASCII text", inner);
    if (PyObject_TypeCheck(inner.ptr(), (PyTypeObject *)PyExc_ValueError) ||
        PyObject_TypeCheck(inner.ptr(), (PyTypeObject *)PyExc_RecursionError))
        raise_from(PyExc_ValueError, subject + " holds no JSON document", inner);
    // not the file's fault (an interrupt, memory, the system): as it was;
    // anything else is bcolz's own failure, and its error stands
    if (kv::always_passes(inner) ||
        PyObject_TypeCheck(inner.ptr(), (PyTypeObject *)PyExc_OSError))
        reraise(inner);
}

void check_opened(nb::handle table, nb::handle path) {
    PyTypeObject *type = Py_TYPE(table.ptr());
    if (type != (PyTypeObject *)imports().carray && type != (PyTypeObject *)imports().ctable) return;
    nb::object attrs = kv::find_attr(table, KV_NAME("attrs"));
    nb::object parsed = attrs.is_valid() ? kv::find_attr(attrs, KV_NAME("attrs")) : nb::object();
    if (!parsed.is_valid() || PyDict_CheckExact(parsed.ptr())) return;
    nb::object dir = kv::check(PyOS_FSPath(path.ptr()));
    raise(PyExc_ValueError, where({path, nb::handle()}) + ": the file " + describe(path_join(dir, {"__attrs__"})) +
                                " holds " + shown(parsed) + ", not a JSON object");
}

bool ChunkFiles::bind(nb::handle column) {
    nb::object root = kv::find_attr(column, KV_NAME("rootdir"));
    if (!root.is_valid() || root.is_none()) return false;
    root_ = root;
    owner_ = kv::getattr(column, KV_NAME("leftover_array"));
    data_dir_ = fs_bytes(root_);
    if (data_dir_.empty() || data_dir_.back() != '/') data_dir_ += '/';
    data_dir_ += "data/";
    return true;
}

ChunkFiles::Outcome ChunkFiles::frame(Py_ssize_t k, std::size_t min_bytes, std::size_t max_bytes,
                                      std::size_t typesize, const std::vector<unsigned char> *&frame,
                                      std::string &why) {
    for (auto kept = g_frames.begin(); kept != g_frames.end(); ++kept) {
        if (kept->k != k || PyWeakref_GetObject(kept->column) != owner_.ptr()) continue;
        g_frames.splice(g_frames.begin(), g_frames, kept);
        frame = &g_frames.front().frame;
        std::size_t size;
        return blosc::frame_extent(frame->data(), frame->size(), min_bytes, max_bytes, typesize, size, &why)
                   ? Sound
                   : Damaged;
    }
    std::vector<unsigned char> read;
    int error = 0;
    const Chunk got = read_chunk_file(data_dir_ + chunk_name(k), min_bytes, max_bytes, typesize, read, why, error);
    if (error) {
        nb::object file = path_join(root_, {"data", chunk_name(k).c_str()});
        raise_errno(error, file, "while reading the chunk file " + describe(file));
    }
    if (got != Chunk::Read) return got == Chunk::NotAFile ? NotAFile : Damaged;
    PyObject *column = PyWeakref_NewRef(owner_.ptr(), nullptr);
    if (!column) throw nb::python_error();
    g_frame_bytes += read.size();
    g_frames.push_front({column, k, std::move(read)});
    while (g_frames.size() > 1 && (g_frames.size() > FRAMES_KEPT || g_frame_bytes > FRAME_BYTES_KEPT)) {
        g_frame_bytes -= g_frames.back().frame.size();
        Py_DECREF(g_frames.back().column);
        g_frames.pop_back();
    }
    frame = &g_frames.front().frame;
    return Sound;
}

bool decode_frame(nb::handle frame, nb::handle dtype, std::size_t first, std::size_t stop, nb::object &out,
                  std::string &why) {
    // chunk(data, atom, cparams, _memory, _compr): a chunk over compressed bytes.
    nb::object chunk = kv::check(PyObject_CallFunction(imports().chunk, "OOOOO", frame.ptr(), dtype.ptr(), Py_None,
                                                       Py_False, Py_True));
    nb::object range = kv::check(PySlice_New(nb::int_(first).ptr(), nb::int_(stop).ptr(), nullptr));
    try {
        out = kv::check(PyObject_GetItem(chunk.ptr(), range.ptr()));
    } catch (nb::python_error &e) {
        if (!kv::expected(e, {PyExc_RuntimeError})) throw;   // bcolz's "fatal error during Blosc decompression"
        why = "the frame does not decompress (" + describe(e.value()) + ")";
        return false;
    }
    return true;
}

nb::object open_regular(nb::handle path, std::uint64_t limit, const std::string &what) {
    const std::string subject = what + " " + describe(path);
    files::RegularFile f;
    const files::Found found = f.open(fs_bytes(path).c_str(), limit);
    if (found.taken != files::Taken::Yes) refuse_file(found, path, subject, limit);
    const int fd = f.release();
    PyObject *file = PyObject_CallFunction(kv::import_attr("io", "open").ptr(), "isiOOOO", fd, "rb", -1, Py_None,
                                           Py_None, Py_None, Py_True);
    if (!file) {
        nb::python_error e;
        ::close(fd);
        throw e;
    }
    return nb::steal(file);
}

} // namespace kv::bundle
