// Reading a file that comes from outside only when it is a regular file, and
// never more of it than asked for.
//
// A path may name a FIFO (opening it for reading waits for a writer), a
// device (/dev/zero never ends), a directory or a socket, itself or through
// a symbolic link. `RegularFile::open` follows the links, looks at what the
// path names before opening it (a device is never opened), opens it without
// waiting, and looks again at what it opened: it takes the file only when
// that is a regular file, at most `limit` bytes long. Reads then ask for a
// given number of bytes at a given offset, and answer fewer only at the end
// of the file.
//
// `look(path, ...)` says the same of a path without opening it, `look_entry`
// of the entry at the path itself.
//
// Plain C++ over POSIX calls (no Python), for any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::files {

enum class Taken {
    Yes,          // a regular file within the limit
    Missing,      // nothing at the path (`error` is ENOENT)
    NotRegular,   // something else than a regular file: `kind` says what
    TooLarge,     // a regular file longer than the limit
    Failed,       // the system refused (`error` holds errno)
};

// What `look` and `open` found: `kind` ("a FIFO", "a directory", ...) for
// NotRegular, `error` (errno) for Missing and Failed, `size` for Yes and
// TooLarge.
struct Found {
    Taken taken = Taken::Failed;
    int error = 0;
    std::uint64_t size = 0;
    const char *kind = "";
};

// What the path names, links followed (nothing is opened).
Found look(const char *path, std::uint64_t limit = UINT64_MAX);

// The same of the entry at the path itself, a last symbolic link not
// followed: Failed when a folder on the way cannot be searched (or the
// system fails otherwise), never for a link there that cannot be followed
// (one to itself), which is found as what it is.
Found look_entry(const char *path);

class RegularFile {
public:
    RegularFile() = default;
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;
    ~RegularFile();

    // Opens `path` for reading when it is a regular file of at most `limit`
    // bytes; on anything else nothing stays open.
    Found open(const char *path, std::uint64_t limit = UINT64_MAX);

    // Reads up to `n` bytes at `offset` into `to`: the count read (fewer
    // than `n` only at the end of the file), or -1 with errno in `error`.
    long long read_at(std::uint64_t offset, void *to, std::size_t n, int &error) const;

    // The file's size when it was opened.
    std::uint64_t size() const { return size_; }

    // The open descriptor, handed over to the caller (who closes it; its
    // reads may wait again, as those of any descriptor), or -1.
    int release();

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Reads up to `n` bytes at `offset` of the open descriptor `fd` into `to`,
// as RegularFile::read_at does.
long long read_at(int fd, std::uint64_t offset, void *to, std::size_t n, int &error);

// "a FIFO", "a directory", ... for the file type bits of `st_mode`.
const char *kind_of(unsigned mode);

} // namespace kv::files
