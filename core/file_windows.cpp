// The file layer on Windows: the C runtime's descriptors, opened through the
// wide-character call (a narrow name would be read in the ANSI code page,
// and a user in Zürich could not open their file), in binary mode (text
// mode would translate newline bytes) and not inherited by child processes.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "platform.hpp"

namespace tessera::file {
namespace {

// _read and _write take an unsigned int count and return an int: larger
// requests come back short and the callers loop.
constexpr std::size_t kMaxCount = std::size_t{1} << 30;

int open_wide(const std::string& path, int flags) {
    const std::optional<std::u16string> wide = utf16_path(path);
    if (!wide) return -EINVAL;
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");
    int fd = -1;
    const errno_t failed = _wsopen_s(&fd, reinterpret_cast<const wchar_t*>(wide->c_str()),
                                     flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (failed != 0) return -failed;
    return fd;
}

}  // namespace

int open_read(const std::string& path) { return open_wide(path, _O_RDONLY); }

int open_write(const std::string& path) { return open_wide(path, _O_WRONLY | _O_CREAT | _O_TRUNC); }

std::int64_t read(int fd, std::uint8_t* dst, std::size_t n) {
    if (n > kMaxCount) n = kMaxCount;
    const int got = _read(fd, dst, static_cast<unsigned>(n));
    return got >= 0 ? got : -errno;
}

std::int64_t write(int fd, const std::uint8_t* src, std::size_t n) {
    if (n > kMaxCount) n = kMaxCount;
    const int put = _write(fd, src, static_cast<unsigned>(n));
    return put >= 0 ? put : -errno;
}

// Windows starts writing cached data on its own schedule and offers no
// call to start it for a range; the final flush does it all.
void start_writeback(int, std::uint64_t, std::uint64_t) {}

void flush(int fd) { (void)_commit(fd); }

void close(int fd) { _close(fd); }

}  // namespace tessera::file
#endif
