// korvat.utils.folder_keeper: the persist provider that keeps each state in
// a file of its own, named by its key, in one directory.
//
// A key must name a file inside the directory: empty keys, absolute paths,
// keys with a path separator or NUL, "." and "..", and keys shaped like the
// provider's temporary files are refused with ValueError before anything is
// opened. A state is written to a temporary file in the same directory,
// flushed to disk and renamed over the old file, so a failed write never
// leaves a truncated or emptied state behind: the key keeps its previous
// content. `load` answers None only when the file or its directory is
// missing; any other read error is raised, so it is never taken for "nothing
// stored" (the next persist would overwrite a good state).
//
// The directory is kept as given and resolved against the current
// directory at each call. File work runs without the GIL.
#include "support/kv.hpp"

#include <cerrno>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *MOD = "korvat.utils.folder_keeper";

using kv::check;

// Temporary files are named TEMP_PREFIX + 16 hexadecimal digits; no key may
// begin with it.
constexpr const char TEMP_PREFIX[] = ".korvat-tmp-";

[[noreturn]] void refuse(const char *format, nb::handle key) {
    nb::object text = nb::str(format).attr("format")(key);
    kv::raise_object(check(PyObject_CallOneArg(PyExc_ValueError, text.ptr())));
}

// The file-system name of a valid key.
std::string file_name(nb::handle key) {
    PyObject *k = key.ptr();
    if (!PyUnicode_Check(k))
        kv::raise(PyExc_TypeError,
                  std::string("a persist key is a str, got ") + Py_TYPE(k)->tp_name);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(k);
    if (n == 0) kv::raise(PyExc_ValueError, "a persist key must not be empty");
    const int kind = PyUnicode_KIND(k);
    const void *data = PyUnicode_DATA(k);
    if (PyUnicode_READ(kind, data, 0) == '/') refuse("persist key {!r} is an absolute path", key);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '/') refuse("persist key {!r} contains a path separator", key);
        if (c == 0) refuse("persist key {!r} contains a NUL character", key);
    }
    if (PyUnicode_CompareWithASCIIString(k, ".") == 0 ||
        PyUnicode_CompareWithASCIIString(k, "..") == 0)
        refuse("persist key {!r} names a directory, not a file", key);
    nb::object encoded = check(PyUnicode_EncodeFSDefault(k));
    std::string name(PyBytes_AS_STRING(encoded.ptr()), (size_t)PyBytes_GET_SIZE(encoded.ptr()));
    if (name.compare(0, sizeof TEMP_PREFIX - 1, TEMP_PREFIX) == 0)
        refuse(("persist key {!r} has the shape of a temporary file of FolderKeeper (it "
                "begins with '" + std::string(TEMP_PREFIX) + "')").c_str(), key);
    return name;
}

// os.path.join(self._path, name), as file-system bytes.
std::string file_path(nb::handle self, const std::string &name) {
    nb::object dir = kv::getattr(self, KV_NAME("_path"));
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(dir.ptr(), &encoded)) throw nb::python_error();
    nb::object keep = nb::steal(encoded);
    std::string path(PyBytes_AS_STRING(encoded), (size_t)PyBytes_GET_SIZE(encoded));
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

[[noreturn]] void raise_os_error(int error, const std::string &path) {
    nb::object name = check(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

// ------------------------------------------------------ without the GIL

std::string temp_name() {
    thread_local std::mt19937_64 random{std::random_device{}() ^ ((uint64_t)getpid() << 32)};
    static const char HEX[] = "0123456789abcdef";
    uint64_t v = random();
    std::string name = TEMP_PREFIX;
    for (int i = 0; i < 16; ++i, v >>= 4) name += HEX[v & 0xf];
    return name;
}

int write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += done;
        size -= (size_t)done;
    }
    return 0;
}

// Write `size` bytes to a new temporary file beside `target`, flush it to
// disk and rename it over `target`. Returns 0 or the errno of the failure;
// the temporary file never outlives a failure.
int replace_file(const std::string &target, const char *data, size_t size) {
    const std::string dir = target.substr(0, target.rfind('/') + 1);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + temp_name();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return errno;
    }
    if (fd < 0) return EEXIST;
    int error = write_all(fd, data, size);
    if (!error) {
        while (::fsync(fd) != 0) {
            if (errno != EINTR) {
                error = errno;
                break;
            }
        }
    }
    if (::close(fd) != 0 && !error && errno != EINTR) error = errno;
    if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error) ::unlink(temp.c_str());
    return error;
}

// The whole content of `path`; 0 or the errno of the failure.
int read_file(const std::string &path, std::string &content) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    size_t capacity = (::fstat(fd, &st) == 0 && st.st_size > 0) ? (size_t)st.st_size + 1 : 4096;
    content.resize(capacity);
    size_t used = 0;
    int error = 0;
    for (;;) {
        if (used == content.size()) content.resize(content.size() * 2);
        ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (got == 0) break;
        used += (size_t)got;
    }
    ::close(fd);
    content.resize(used);
    return error;
}

// ------------------------------------------------------------ FolderKeeper

void keeper_init(nb::handle self, nb::handle path) {
    kv::setattr(self, KV_NAME("_path"), path);
    try {
        kv::global(KV_NAME("os")).attr("makedirs")(path);
    } catch (nb::python_error &e) {
        // The directory may exist already; one that cannot be made shows
        // later, as the error of store().
        if (!e.matches(PyExc_OSError)) throw;
    }
}

void keeper_store(nb::handle self, nb::handle key, nb::handle value) {
    if (!PyBytes_Check(value.ptr())) kv::raise(PyExc_AssertionError, "value must be bytes");
    const std::string target = file_path(self, file_name(key));
    nb::object keep = nb::borrow(value);   // bytes are immutable: safe to read without the GIL
    const char *data = PyBytes_AS_STRING(value.ptr());
    const size_t size = (size_t)PyBytes_GET_SIZE(value.ptr());
    int error;
    Py_BEGIN_ALLOW_THREADS
    error = replace_file(target, data, size);
    Py_END_ALLOW_THREADS
    if (error) raise_os_error(error, target);
}

nb::object keeper_load(nb::handle self, nb::handle key, nb::handle /*large_file*/) {
    const std::string path = file_path(self, file_name(key));
    std::string content;
    int error;
    Py_BEGIN_ALLOW_THREADS
    error = read_file(path, content);
    Py_END_ALLOW_THREADS
    // A missing file, or a missing directory (or a file in its place).
    if (error == ENOENT || error == ENOTDIR) return nb::none();
    if (error) raise_os_error(error, path);
    return check(PyBytes_FromStringAndSize(content.data(), (Py_ssize_t)content.size()));
}

const char *KEEPER_DOC =
    "Persist provider that keeps each state in a file named by its key, in one\n"
    "directory (\"./persist\" by default).\n\n"
    "A key must be a plain file name. A state replaces the key's file in one step\n"
    "(written beside it, flushed to disk, renamed over it), so a failed store leaves\n"
    "the previous state in place.";

void register_folder_keeper(nb::module_ &m) {
    nb::object base = kv::global(KV_NAME("AbstractPersistProvider"));
    nb::handle meta = (PyObject *)Py_TYPE(base.ptr());
    m.attr("FolderKeeper") = kv::declare_class(meta, "FolderKeeper", nb::make_tuple(base), MOD,
                                               KEEPER_DOC, {
        kv::def("__init__", &keeper_init, nb::arg("path").none() = "./persist",
                "Keep states under path, creating the directory (and its parents) when\n"
                "it is missing."),
        kv::def("store", &keeper_store, nb::arg("key").none(), nb::arg("value").none(),
                "Keep the bytes value in the file of key, replacing its previous content."),
        kv::def("load", &keeper_load, nb::arg("key").none(), nb::arg("large_file").none() = false,
                "The bytes kept under key, or None when its file (or the directory) is\n"
                "missing. large_file has no effect."),
    });
}

} // namespace

KV_MODULE(folder_keeper, m) {
    m.attr("os") = nb::module_::import_("os");
    m.attr("AbstractPersistProvider") = kv::import_attr("korvat.interface", "AbstractPersistProvider");

    register_folder_keeper(m);
}
