// korvat.utils.folder_keeper: the persist provider that keeps each state in
// a file of its own, named by its key, in one directory.
//
// A key must name a file inside the directory: empty keys, absolute paths,
// keys with a path separator or NUL, "." and "..", keys shaped like the
// provider's temporary files, and keys whose lone surrogates would make them
// share another key's file name (or no name at all) are refused with
// ValueError before anything is opened, so keys and files map one to one.
// A state is written to a temporary file in the same directory,
// flushed to disk and renamed over the old file, so a failed write never
// leaves a truncated or emptied state behind: the key keeps its previous
// content. The new file keeps the permission bits of the file it replaces;
// a new key's file gets the mode a plain open(path, "wb") gives (0666 less
// the umask).
//
// `load` answers None only when the file or its directory is missing; any
// other read error is raised, so it is never taken for "nothing stored" (the
// next persist would overwrite a good state). Only a regular file is read: the
// file is opened without blocking and its kind is taken from the opened
// descriptor, so a FIFO, a device or a socket under a key is refused with an
// OSError naming the key instead of blocking or reading without end.
//
// A writer killed between creating its temporary file and renaming it leaves
// that file behind. Files of exactly the temporary naming that were last
// written more than an hour ago can no longer belong to a live write (a write
// renames its file as soon as it is flushed): they are removed when a keeper
// starts and, at most every few minutes, when it stores.
//
// The directory is kept as given and resolved against the current
// directory at each call. File work runs without the GIL.
#include "support/binding/kv.hpp"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <exception>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *MOD = "korvat.utils.folder_keeper";

using kv::check;

// Temporary files are named TEMP_PREFIX + 16 hexadecimal digits; no key may
// begin with it.
constexpr const char TEMP_PREFIX[] = ".korvat-tmp-";
constexpr size_t TEMP_DIGITS = 16;

// A temporary file last written this long ago belongs to no live write.
constexpr time_t STALE_AGE = 60 * 60;   // seconds
// How often a storing keeper looks for such files in its directory.
constexpr std::chrono::minutes SWEEP_INTERVAL{5};

// load() of a key whose file is not a regular file.
constexpr int NOT_REGULAR = -1;

// ValueError with `format` filled with the key (and what else it names).
template <typename... More>
[[noreturn]] void refuse(const char *format, nb::handle key, More... more) {
    nb::object text = nb::str(format).attr("format")(key, more...);
    kv::raise_object(check(PyObject_CallOneArg(PyExc_ValueError, text.ptr())));
}

// The file-system bytes of a key, one to one: the key must come back from
// them unchanged. A lone surrogate stands for an undecodable byte of a file
// name (os.fsencode), so a key like "\udcc3\udca9" would encode to the name
// of "é" and replace that key's state: refused, as is a key that does not
// encode at all (a surrogate no byte stands for). Every key without lone
// surrogates keeps the name it always had.
nb::object encoded_name(nb::handle key) {
    PyObject *encoded = PyUnicode_EncodeFSDefault(key.ptr());
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        nb::python_error error;
        refuse("persist key {!r} cannot be a file name: {}", key, nb::str(error.value()));
    }
    nb::object name = nb::steal(encoded);
    nb::object back = check(
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded)));
    // Two str (a subclass's own __eq__ is not called): no code runs.
    const int order = PyUnicode_Compare(back.ptr(), key.ptr());
    if (order == -1 && PyErr_Occurred()) throw nb::python_error();
    if (order != 0)
        refuse("persist key {!r} has no file name of its own: its lone surrogates encode to the "
               "file name of the key {!r}",
               key, back);
    return name;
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
    nb::object encoded = encoded_name(key);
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

// `work()` with the GIL released. A C++ exception it throws is thrown again
// once the GIL is held again, so a failed allocation becomes MemoryError
// with the GIL held, never without it.
template <typename F> int without_gil(F &&work) {
    int result = 0;
    std::exception_ptr failure;
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        result = work();
    } catch (const std::bad_alloc &) {
        no_memory = true;
    } catch (const std::length_error &) {   // a size beyond what a string can hold
        no_memory = true;
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (no_memory) {
        PyErr_NoMemory();
        throw nb::python_error();
    }
    if (failure) std::rethrow_exception(failure);
    return result;
}

// ------------------------------------------------------ without the GIL

const char HEX[] = "0123456789abcdef";

std::string temp_name() {
    thread_local std::mt19937_64 random{std::random_device{}() ^ ((uint64_t)getpid() << 32)};
    uint64_t v = random();
    std::string name = TEMP_PREFIX;
    for (size_t i = 0; i < TEMP_DIGITS; ++i, v >>= 4) name += HEX[v & 0xf];
    return name;
}

// A name that temp_name() makes: the prefix and exactly 16 lower-case
// hexadecimal digits.
bool is_temp_name(const char *name) {
    const size_t prefix = sizeof TEMP_PREFIX - 1;
    if (std::strncmp(name, TEMP_PREFIX, prefix) != 0) return false;
    const char *digits = name + prefix;
    for (size_t i = 0; i < TEMP_DIGITS; ++i)
        if (!digits[i] || !std::strchr(HEX, digits[i])) return false;
    return digits[TEMP_DIGITS] == 0;
}

// Remove the temporary files in `dir` ("" or ending in '/') that no live
// write can rename any more: regular files of exactly the temporary naming,
// last written more than STALE_AGE ago. Nothing else is touched, and a file
// that cannot be examined or removed is left alone. False when the directory
// could not be read.
bool sweep_leftovers(const std::string &dir) {
    int dfd;
    do {
        dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dfd < 0 && errno == EINTR);
    if (dfd < 0) return false;
    DIR *listing = ::fdopendir(dfd);
    if (!listing) {
        ::close(dfd);
        return false;
    }
    const time_t now = ::time(nullptr);
    while (const dirent *entry = ::readdir(listing)) {
        if (!is_temp_name(entry->d_name)) continue;
        struct stat st;
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        // A time in the future (a clock set back) counts as recent.
        if (st.st_mtime > now || now - st.st_mtime < STALE_AGE) continue;
        ::unlinkat(dfd, entry->d_name, 0);
    }
    ::closedir(listing);
    return true;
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
//
// The new file takes the permission bits of a regular file it replaces (it
// is made with them, and given back the bits the umask took, before anything
// is written); a new key's file is made with 0666, less the umask, as a
// plain open(path, "wb") makes it.
int replace_file(const std::string &target, const char *data, size_t size) {
    const std::string dir = target.substr(0, target.rfind('/') + 1);
    struct stat old;
    const bool keep_mode = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + temp_name();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    keep_mode ? old.st_mode & 0777 : 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return errno;
    }
    if (fd < 0) return EEXIST;
    // The umask can only have taken bits away; a file system that keeps no
    // modes leaves the file as it made it.
    struct stat made;
    if (keep_mode && ::fstat(fd, &made) == 0 && (made.st_mode & 0777) != (old.st_mode & 0777))
        (void)::fchmod(fd, old.st_mode & 0777);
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

// The whole content of the regular file `path`; 0, the errno of the
// failure, or NOT_REGULAR for any other kind of file (EISDIR for a
// directory). The file is opened without blocking (a FIFO without a writer
// would block the open) and its kind read from the opened descriptor, so it
// cannot change between the check and the read. A failed allocation throws.
int read_file(const std::string &path, std::string &content) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        return error;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : NOT_REGULAR;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    size_t capacity = st.st_size > 0 ? (size_t)st.st_size + 1 : 4096;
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
    content.resize(used);
    return error;
}

// ---------------------------------------------- leftovers of killed writers

// The directory part of a key's path ("" or ending in '/').
std::string directory_of(const std::string &path) { return path.substr(0, path.rfind('/') + 1); }

// When this process last swept each directory (as the keeper names it);
// read and written with the GIL held.
std::unordered_map<std::string, std::chrono::steady_clock::time_point> &last_sweeps() {
    static auto *sweeps =
        new std::unordered_map<std::string, std::chrono::steady_clock::time_point>();
    return *sweeps;
}

// Sweep `dir` now (`always`) or when it was not swept for SWEEP_INTERVAL.
void sweep(const std::string &dir, bool always) {
    const auto now = std::chrono::steady_clock::now();
    auto &sweeps = last_sweeps();
    auto found = sweeps.find(dir);
    if (!always && found != sweeps.end() && now - found->second < SWEEP_INTERVAL) return;
    bool done = without_gil([&] { return sweep_leftovers(dir) ? 1 : 0; }) != 0;
    if (done) sweeps[dir] = now;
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
    sweep(directory_of(file_path(self, "")), true);
}

void keeper_store(nb::handle self, nb::handle key, nb::handle value) {
    if (!PyBytes_Check(value.ptr())) kv::raise(PyExc_AssertionError, "value must be bytes");
    const std::string target = file_path(self, file_name(key));
    nb::object keep = nb::borrow(value);   // bytes are immutable: safe to read without the GIL
    const char *data = PyBytes_AS_STRING(value.ptr());
    const size_t size = (size_t)PyBytes_GET_SIZE(value.ptr());
    int error = without_gil([&] { return replace_file(target, data, size); });
    if (error) raise_os_error(error, target);
    sweep(directory_of(target), false);
}

nb::object keeper_load(nb::handle self, nb::handle key, nb::handle /*large_file*/) {
    const std::string path = file_path(self, file_name(key));
    std::string content;
    int error = without_gil([&] { return read_file(path, content); });
    // A missing file, or a missing directory (or a file in its place).
    if (error == ENOENT || error == ENOTDIR) return nb::none();
    if (error == NOT_REGULAR) {
        nb::object name =
            check(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
        nb::object text = nb::str("the file of persist key {!r} is not a regular file: {}")
                              .attr("format")(key, name);
        kv::raise_object(check(PyObject_CallOneArg(PyExc_OSError, text.ptr())));
    }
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
                "missing; OSError when the key names anything but a regular file.\n"
                "large_file has no effect."),
    });
}

} // namespace

KV_MODULE(folder_keeper, m) {
    kv::bind_module(m, "os");
    kv::bind_from(m, "korvat.interface", {"AbstractPersistProvider"});

    register_folder_keeper(m);
}
