// The file layer on POSIX systems: open(2), read(2), write(2) and close(2)
// on descriptors opened close-on-exec, and Linux's sync_file_range(2) to
// start write-back early.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform.hpp"

namespace tessera::file {
namespace {

// macOS refuses counts above INT_MAX with EINVAL, and Linux moves at most
// about 2 GiB per call anyway; larger requests come back short, as read(2)
// and write(2) may, and the callers loop.
constexpr std::size_t kMaxCount = std::size_t{1} << 30;

int open_retrying(const char* path, int flags) {
    for (;;) {
        const int fd = ::open(path, flags | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EINTR) return -errno;
    }
}

}  // namespace

int open_read(const std::string& path) { return open_retrying(path.c_str(), O_RDONLY); }

// Not opened with O_TRUNC: on ext4 truncating a file, even an empty one,
// marks it so that its close starts write-back of everything written and
// waits for the allocation (8-50 ms for a 100 MB file), and an atomic save
// hands over a temporary file it has just created empty. A file that holds
// bytes is emptied after the open instead, so nothing of it survives.
int open_write(const std::string& path) {
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT);
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        const int failed = errno;
        ::close(fd);
        return -failed;
    }
    return fd;
}

std::int64_t read(int fd, std::uint8_t* dst, std::size_t n) {
    if (n > kMaxCount) n = kMaxCount;
    for (;;) {
        const ssize_t got = ::read(fd, dst, n);
        if (got >= 0) return got;
        if (errno != EINTR) return -errno;
    }
}

std::int64_t write(int fd, const std::uint8_t* src, std::size_t n) {
    if (n > kMaxCount) n = kMaxCount;
    for (;;) {
        const ssize_t put = ::write(fd, src, n);
        if (put >= 0) return put;
        if (errno != EINTR) return -errno;
    }
}

void start_writeback([[maybe_unused]] int fd, [[maybe_unused]] std::uint64_t offset,
                     [[maybe_unused]] std::uint64_t length) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#endif
}

void flush(int fd) {
#if defined(__APPLE__)
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
#else
    while (::fdatasync(fd) != 0 && errno == EINTR) {
    }
#endif
}

// Not retried on EINTR: on Linux the descriptor is released either way, and
// a second close could release a descriptor another thread has just opened.
void close(int fd) { ::close(fd); }

}  // namespace tessera::file
#endif
