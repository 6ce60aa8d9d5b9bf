// Sink: where a writer's bytes go. Either a file written through one
// 65,536-byte output buffer, or a caller's ByteBuffer that grows in place
// (appending to memory needs no staging buffer and cannot fail). Every few
// MiB written to a file, a thread of the sink's own starts their write-back
// and makes them durable behind the writer, so that the flush that makes
// the file durable (the atomic save's fsync) finds most of them on the
// device already instead of waiting for them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "buffer.hpp"
#include "error.hpp"

namespace tessera {

inline constexpr std::size_t kOutputBufferSize = 65536;
// Write-back of a file is asked for each time this many more bytes are written.
inline constexpr std::size_t kWritebackStep = std::size_t{4} << 20;

class Sink {
public:
    // Creates the file, or empties it when it holds bytes, write-only and
    // not inherited by child processes, mode 0666 before the umask. A
    // failure is io (through Error::from_io), no offset.
    [[nodiscard]] static Result<Sink> open_file(const std::string& path);
    // Appends to `out`, which the caller keeps alive for the sink's lifetime.
    static Sink to_buffer(ByteBuffer& out);

    Sink(Sink&&) noexcept;
    Sink& operator=(Sink&&) noexcept;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink();  // closes a file; buffered bytes not flushed are dropped

    bool is_file() const { return fd_ >= 0; }

    // Writes the bytes at once, bypassing the output buffer (anything still
    // buffered goes first). A file write that makes no progress gives io
    // "failed to write whole buffer".
    [[nodiscard]] Result<void> write_direct(std::span<const std::uint8_t> bytes);

    // Buffered write: copied into the output buffer when it fits; otherwise
    // the buffer is flushed first, and the bytes are then buffered when they
    // are smaller than its capacity, or written directly when they are not.
    [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);

    // Hands the buffered bytes to the file. A write that makes no progress
    // gives io "failed to write the buffered data".
    [[nodiscard]] Result<void> flush();

    // Closes a file now (a failure to close is not reported); idempotent.
    void close();

private:
    Sink() = default;
    // Writes all n bytes to the file. A write that reports no progress would
    // loop forever, so it ends the write with `stalled` as the error text.
    [[nodiscard]] Result<void> write_all(const std::uint8_t* p, std::size_t n, const char* stalled);

    int fd_ = -1;
    ByteBuffer* memory_ = nullptr;     // target when not a file
    std::uint8_t* buffer_ = nullptr;   // file output buffer, kOutputBufferSize bytes
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;       // bytes handed to the file
    std::uint64_t written_back_ = 0;  // write-back asked for up to here
    class Flusher;
    std::unique_ptr<Flusher> flusher_;  // started once a file is a step long
};

}  // namespace tessera
