#include "support/plain/regular_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::files {

namespace {

Found judge(const struct stat &st, std::uint64_t limit) {
    Found found;
    if (!S_ISREG(st.st_mode)) {
        found.taken = Taken::NotRegular;
        found.kind = kind_of((unsigned)st.st_mode);
        return found;
    }
    found.size = st.st_size > 0 ? (std::uint64_t)st.st_size : 0;
    found.taken = found.size > limit ? Taken::TooLarge : Taken::Yes;
    return found;
}

Found failed(int error) {
    Found found;
    found.taken = error == ENOENT ? Taken::Missing : Taken::Failed;
    found.error = error;
    return found;
}

} // namespace

const char *kind_of(unsigned mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "not a regular file";
    }
}

Found look(const char *path, std::uint64_t limit) {
    struct stat st;
    if (::stat(path, &st) != 0) return failed(errno);
    return judge(st, limit);
}

Found look_entry(const char *path) {
    struct stat st;
    if (::lstat(path, &st) != 0) return failed(errno);
    return judge(st, UINT64_MAX);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

Found RegularFile::open(const char *path, std::uint64_t limit) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // A device is not even opened (opening one may act on it).
    Found found = look(path, limit);
    if (found.taken != Taken::Yes) return found;
    // The path may have changed since: opened without waiting (a FIFO put in
    // its place would otherwise wait for a writer), then looked at again.
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failed(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    found = judge(st, limit);
    if (found.taken != Taken::Yes) {
        ::close(fd);
        return found;
    }
    fd_ = fd;
    size_ = found.size;
    return found;
}

long long read_at(int fd, std::uint64_t offset, void *to, std::size_t n, int &error) {
    auto *out = static_cast<unsigned char *>(to);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, out + done, n - done, (off_t)(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return -1;
        }
        if (got == 0) break;   // the end of the file
        done += (std::size_t)got;
    }
    return (long long)done;
}

long long RegularFile::read_at(std::uint64_t offset, void *to, std::size_t n, int &error) const {
    return files::read_at(fd_, offset, to, n, error);
}

int RegularFile::release() {
    const int fd = fd_;
    fd_ = -1;
    // Reads of a regular file never wait: whoever takes the descriptor
    // reads it as one opened the plain way.
    const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

} // namespace kv::files
