// ByteSource: every byte of a read comes through here, from a file, a read
// function or memory, so that the position attached to errors is counted in one place.
// The fast paths (the bytes are already in memory or in the file buffer) are
// inline-sized; refilling, short data and OS errors live in cold paths.
#include "source.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform.hpp"

namespace tessera {

Result<ByteSource> ByteSource::open_file(const std::string& path) {
    const int fd = file::open_read(path);
    if (fd < 0) return std::unexpected(Error::from_io(OsError{-fd, {}, false}));

    // Nothing reads the buffer before fill() writes it, so no zero fill.
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(kIoBufferSize));
    if (buffer == nullptr) {
        file::close(fd);
        return std::unexpected(Error::allocation_failure(Error::Allocation::read_buffer));
    }
    ByteSource source;
    source.fd_ = fd;
    source.buffer_ = buffer;
    source.cur_ = buffer;
    source.end_ = buffer;
    return source;
}

Result<ByteSource> ByteSource::from_function(ReadFunction read, void* context) {
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(kIoBufferSize));
    if (buffer == nullptr) return std::unexpected(Error::allocation_failure(Error::Allocation::read_buffer));
    ByteSource source;
    source.read_ = read;
    source.context_ = context;
    source.buffer_ = buffer;
    source.cur_ = buffer;
    source.end_ = buffer;
    return source;
}

ByteSource ByteSource::from_memory(std::span<const std::uint8_t> bytes) {
    ByteSource source;
    source.cur_ = bytes.data();
    source.end_ = bytes.data() + bytes.size();
    return source;
}

ByteSource::ByteSource(ByteSource&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      read_(std::exchange(o.read_, nullptr)),
      context_(std::exchange(o.context_, nullptr)),
      buffer_(std::exchange(o.buffer_, nullptr)),
      cur_(std::exchange(o.cur_, nullptr)),
      end_(std::exchange(o.end_, nullptr)),
      position_(std::exchange(o.position_, 0)),
      window_(std::exchange(o.window_, nullptr)),
      window_size_(std::exchange(o.window_size_, 0)),
      read_ahead_(std::exchange(o.read_ahead_, 0)) {}

ByteSource& ByteSource::operator=(ByteSource&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) file::close(fd_);
        std::free(buffer_);
        fd_ = std::exchange(o.fd_, -1);
        read_ = std::exchange(o.read_, nullptr);
        context_ = std::exchange(o.context_, nullptr);
        buffer_ = std::exchange(o.buffer_, nullptr);
        cur_ = std::exchange(o.cur_, nullptr);
        end_ = std::exchange(o.end_, nullptr);
        position_ = std::exchange(o.position_, 0);
        window_ = std::exchange(o.window_, nullptr);
        window_size_ = std::exchange(o.window_size_, 0);
        read_ahead_ = std::exchange(o.read_ahead_, 0);
    }
    return *this;
}

ByteSource::~ByteSource() {
    // Closing may report EINTR or EIO for a read-only descriptor, but the
    // descriptor is released either way and nothing was written, so there is
    // nothing to retry or report.
    if (fd_ >= 0) file::close(fd_);
    std::free(buffer_);
}

std::int64_t ByteSource::read_some(std::uint8_t* dst, std::size_t n) {
    if (read_ == nullptr) return file::read(fd_, dst, n);
    for (;;) {
        const std::int64_t got = read_(context_, dst, n);
        if (got != -EINTR) return got;
    }
}

// Called only when the buffer is empty.
Result<std::size_t> ByteSource::fill() {
    const std::int64_t got = read_some(buffer_, kIoBufferSize);
    if (got < 0) [[unlikely]]
        return std::unexpected(Error::io(OsError{static_cast<int>(-got), {}, false}).with_offset(position_));
    cur_ = buffer_;
    end_ = buffer_ + got;
    return static_cast<std::size_t>(got);
}

Result<void> ByteSource::read_exact(std::uint8_t* dst, std::size_t n) {
    const auto avail = static_cast<std::size_t>(end_ - cur_);
    if (avail >= n) [[likely]] {
        if (n != 0) std::memcpy(dst, cur_, n);
        cur_ += n;
        position_ += n;
        return {};
    }
    return read_exact_slow(dst, n);
}

void ByteSource::read_into(std::span<std::uint8_t> window, std::size_t read_ahead) {
    const auto held = static_cast<std::size_t>(end_ - cur_);
    if (!streams()) return;
    if (held > window.size()) {
        window_ = nullptr;  // the bytes held are read from where they are
        return;
    }
    // memmove: the window may be the current one, its views no longer used.
    if (held != 0) std::memmove(window.data(), cur_, held);
    window_ = window.data();
    window_size_ = window.size();
    read_ahead_ = read_ahead < window.size() ? read_ahead : window.size();
    cur_ = window_;
    end_ = window_ + held;
}

bool ByteSource::window_fits(std::size_t n) {
    if (window_ == nullptr) return false;
    if (n <= window_size_ - static_cast<std::size_t>(cur_ - window_)) return true;
    // Back to the own buffer; the bytes held in the window are read from
    // where they are, and the window is never written again.
    window_ = nullptr;
    return false;
}

Result<std::size_t> ByteSource::fill_window(std::size_t least) {
    std::uint8_t* const at = window_ + (end_ - window_);
    const std::size_t ahead = read_ahead_ > static_cast<std::size_t>(end_ - window_)
                                  ? read_ahead_ - static_cast<std::size_t>(end_ - window_)
                                  : 0;
    // A buffer's worth at a time, as without a window: a batch that ends
    // early (a stream's call of one origin) then leaves at most that much
    // read ahead to move into the next window, and a caller's stream is
    // asked for no more than that per call.
    std::size_t want = ahead < kIoBufferSize ? ahead : kIoBufferSize;
    if (want < least) want = least;
    const std::int64_t got = read_some(at, want);
    if (got < 0) [[unlikely]]
        return std::unexpected(Error::io(OsError{static_cast<int>(-got), {}, false}).with_offset(position_));
    end_ += got;
    return static_cast<std::size_t>(got);
}

// The bytes held count as consumed when the data ends or fails first, as in
// read_exact.
Result<void> ByteSource::extend_window(std::size_t n) {
    while (static_cast<std::size_t>(end_ - cur_) < n) {
        auto got = fill_window(n - static_cast<std::size_t>(end_ - cur_));
        if (!got || *got == 0) [[unlikely]] {
            position_ += static_cast<std::size_t>(end_ - cur_);
            cur_ = end_;
            if (!got) return std::unexpected(std::move(got).error().with_offset(position_));
            return std::unexpected(Error::unexpected_eof().with_offset(position_));
        }
    }
    return {};
}

// The buffered bytes do not cover the request: hand out what is there, then
// go to the file. Each piece is counted as it arrives, so a short source
// reports the total it held and an OS error the position of the failing read.
Result<void> ByteSource::read_exact_slow(std::uint8_t* dst, std::size_t n) {
    if (window_fits(n)) {
        TESSERA_TRY(extend_window(n));
        std::memcpy(dst, cur_, n);
        cur_ += n;
        position_ += n;
        return {};
    }
    const auto avail = static_cast<std::size_t>(end_ - cur_);
    if (avail != 0) std::memcpy(dst, cur_, avail);
    cur_ = end_;
    position_ += avail;
    dst += avail;
    std::size_t remaining = n - avail;

    if (!streams()) return std::unexpected(Error::unexpected_eof().with_offset(position_));

    while (remaining != 0) {
        if (remaining >= kIoBufferSize) {
            // A whole buffer or more: straight into the destination, which
            // saves a copy and keeps large payloads out of the buffer.
            const std::int64_t got = read_some(dst, remaining);
            if (got < 0)
                return std::unexpected(
                    Error::io(OsError{static_cast<int>(-got), {}, false}).with_offset(position_));
            if (got == 0) return std::unexpected(Error::unexpected_eof().with_offset(position_));
            const auto g = static_cast<std::size_t>(got);
            position_ += g;
            dst += g;
            remaining -= g;
            continue;
        }
        TESSERA_ASSIGN(const std::size_t got, fill());
        if (got == 0) return std::unexpected(Error::unexpected_eof().with_offset(position_));
        const std::size_t take = got < remaining ? got : remaining;
        std::memcpy(dst, cur_, take);
        cur_ += take;
        position_ += take;
        dst += take;
        remaining -= take;
    }
    return {};
}

Result<std::span<const std::uint8_t>> ByteSource::read_view(std::size_t n, std::uint8_t* scratch) {
    const auto avail = static_cast<std::size_t>(end_ - cur_);
    if (avail >= n) [[likely]] {
        const std::uint8_t* p = cur_;
        cur_ += n;
        position_ += n;
        return std::span<const std::uint8_t>(p, n);
    }
    if (window_fits(n)) {
        TESSERA_TRY(extend_window(n));
        const std::uint8_t* p = cur_;
        cur_ += n;
        position_ += n;
        return std::span<const std::uint8_t>(p, n);
    }
    if (!streams() || n > kIoBufferSize) {
        TESSERA_TRY(read_exact_slow(scratch, n));
        return std::span<const std::uint8_t>(scratch, n);
    }

    // Slide the unread tail to the front of the buffer and read after it, so
    // that the view is still served from the buffer and the caller's payload
    // is not copied a second time. The tail is shorter than n, so this moves
    // no more than the scratch copy would.
    if (avail != 0 && cur_ != buffer_) std::memmove(buffer_, cur_, avail);
    cur_ = buffer_;
    end_ = buffer_ + avail;
    while (static_cast<std::size_t>(end_ - cur_) < n) {
        const auto filled = static_cast<std::size_t>(end_ - buffer_);
        const std::int64_t got = read_some(buffer_ + filled, kIoBufferSize - filled);
        if (got <= 0) [[unlikely]] {
            // Whatever arrived counts as consumed, as in read_exact.
            position_ += static_cast<std::size_t>(end_ - cur_);
            cur_ = end_;
            if (got == 0) return std::unexpected(Error::unexpected_eof().with_offset(position_));
            return std::unexpected(Error::io(OsError{static_cast<int>(-got), {}, false}).with_offset(position_));
        }
        end_ += got;
    }
    const std::uint8_t* p = cur_;
    cur_ += n;
    position_ += n;
    return std::span<const std::uint8_t>(p, n);
}

Result<bool> ByteSource::has_more() {
    if (cur_ != end_) return true;
    if (!streams()) return false;
    if (window_fits(1)) {
        TESSERA_ASSIGN(const std::size_t got, fill_window(1));
        return got != 0;
    }
    TESSERA_ASSIGN(const std::size_t got, fill());
    return got != 0;
}

}  // namespace tessera
