// ByteSource: the input of a read. Either a file descriptor or a read
// function (a caller's stream), read through one 65,536-byte buffer or into
// a window the caller lends, or an in-memory byte string. It counts the
// bytes it has handed out (position), which is the offset attached to read
// failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "error.hpp"

namespace tessera {

inline constexpr std::size_t kIoBufferSize = 65536;

// Reads up to `capacity` bytes into `dst`: the count (0 at the end of the
// data) or a negative errno. The source retries -EINTR.
using ReadFunction = std::int64_t (*)(void* context, std::uint8_t* dst, std::size_t capacity);

class ByteSource {
public:
    // Opens the file read-only, not inherited by child processes. A failure to open is io (or
    // unexpected_eof, through Error::from_io) without offset.
    [[nodiscard]] static Result<ByteSource> open_file(const std::string& path);
    // Reads from memory the caller keeps alive for the source's lifetime.
    static ByteSource from_memory(std::span<const std::uint8_t> bytes);
    // Pulls bytes through `read`, which the caller keeps callable (and
    // `context` alive) for the source's lifetime. A buffer that cannot be
    // obtained gives Error::allocation_failure().
    [[nodiscard]] static Result<ByteSource> from_function(ReadFunction read, void* context);

    ByteSource(ByteSource&&) noexcept;
    ByteSource& operator=(ByteSource&&) noexcept;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
    ~ByteSource();  // closes a file

    // Reads exactly n bytes into dst. If the source ends first:
    // unexpected_eof with offset = bytes the source held; on an OS error: io
    // with offset = position at the failing read. Interrupted reads are retried.
    [[nodiscard]] Result<void> read_exact(std::uint8_t* dst, std::size_t n);

    // Returns a view of the next n bytes and consumes them, or the same errors
    // as read_exact. The view is valid until the next call on the source;
    // `scratch` receives the bytes when they are not contiguous in the source.
    [[nodiscard]] Result<std::span<const std::uint8_t>> read_view(std::size_t n, std::uint8_t* scratch);

    // Whether at least one more byte is available, without consuming it.
    // An OS error gives io at the current position.
    [[nodiscard]] Result<bool> has_more();

    std::uint64_t position() const { return position_; }
    // Counts the bytes handed out from here on from `position`: for a source
    // whose next bytes are those found at that offset of the whole input.
    void rebase(std::uint64_t position) { position_ = position; }
    // A memory source: the views read_view returns stay valid as long as the
    // caller's bytes do, not only until the next call. A file or a read
    // function refills its buffer, so it never lends for longer.
    bool in_memory() const { return !streams(); }

    // A file or a read function reads into `window` from here on, instead of
    // its own buffer: the bytes it holds and has not handed out yet move to
    // the window's start (when they fit; else the source goes back to its
    // own buffer), and reads then append to the window, a buffer's worth at
    // a time up to `read_ahead` bytes from its start, or as far as a request
    // needs. A view read_view returns of bytes inside
    // the window stays valid as long as the window's bytes do, so a caller
    // that keeps views needs no copy of them. A request that would pass the
    // window's end leaves it: the source goes back to its own buffer, and
    // the window's bytes are not touched again. A memory source ignores this.
    void read_into(std::span<std::uint8_t> window, std::size_t read_ahead);
    // Bytes handed out from the current window (0 without one).
    std::size_t window_used() const { return window_ != nullptr ? static_cast<std::size_t>(cur_ - window_) : 0; }

private:
    ByteSource() = default;
    [[nodiscard]] Result<std::size_t> fill();  // refill the file buffer; 0 at end of file
    // read_exact once the buffered bytes run short: drains them, then reads the file.
    [[nodiscard]] Result<void> read_exact_slow(std::uint8_t* dst, std::size_t n);
    // One read from the file or the read function, retried while interrupted:
    // the count (0 at end) or a negative errno.
    std::int64_t read_some(std::uint8_t* dst, std::size_t n);
    bool streams() const { return fd_ >= 0 || read_ != nullptr; }
    // Whether n more bytes can be read into the window; leaves it when they cannot.
    bool window_fits(std::size_t n);
    // One read appended to the window, at least `least` bytes of room and up
    // to the read-ahead end: the count, 0 at the end of the data.
    [[nodiscard]] Result<std::size_t> fill_window(std::size_t least);
    // Makes n bytes available in the window (window_fits(n) holds).
    [[nodiscard]] Result<void> extend_window(std::size_t n);

    int fd_ = -1;
    ReadFunction read_ = nullptr;
    void* context_ = nullptr;
    std::uint8_t* buffer_ = nullptr;  // file buffer of kIoBufferSize bytes
    const std::uint8_t* cur_ = nullptr;  // unread bytes: [cur_, end_)
    const std::uint8_t* end_ = nullptr;
    std::uint64_t position_ = 0;
    std::uint8_t* window_ = nullptr;  // the caller's window, when reading into one
    std::size_t window_size_ = 0;
    std::size_t read_ahead_ = 0;
};

}  // namespace tessera
