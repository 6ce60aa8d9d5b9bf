// Byte planes: a row of values split into planes (byte k of every value),
// each compressed as a sequence of run and literal chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "buffer.hpp"
#include "error.hpp"
#include "format.hpp"
#include "platform.hpp"
#include "simd.hpp"

namespace tessera {

// Powers of ten up to 10^15 are exact doubles, so one division (or
// multiplication) by an entry rounds the same way as by the exact power.
inline constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The per-value loops of the encoder and the decoder stream through a row of
// doubles, sixteen at a time, between bursts of plane work; on their own the
// loads (encoding) and the stores (decoding) keep waiting on memory: on a
// 720 MB matrix that was a quarter of the encoding time, a tenth of the
// decoding. Each block of sixteen values (two 64-byte lines) asks for the
// lines 2 KiB ahead, running on into whatever follows the row, which is
// usually touched soon after. The address is formed as an integer: it may
// lie past the row's end, and a prefetch never faults.
template <bool kForWrite>
inline void prefetch_values_ahead(const double* block) {
    constexpr std::uintptr_t kAhead = 2048;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block) + kAhead;
    prefetch<kForWrite>(reinterpret_cast<const void*>(at));
    prefetch<kForWrite>(reinterpret_cast<const void*>(at + 64));
}

// Bytes past the end of a plane that decode_plane_padded may overwrite.
inline constexpr std::size_t kPlaneSlack = 32;
// Bytes past the end of a plane that a PlaneStream may overwrite: it fills
// runs of up to this many bytes as one block.
inline constexpr std::size_t kStreamSlack = 64;

// Scratch for eight planes of `stride` bytes, owned by one reader or writer
// and reused for every row. Allocated zero-filled, with kStreamSlack bytes
// of room after the last plane (which covers kPlaneSlack).
class PlaneBuffer {
public:
    explicit PlaneBuffer(std::size_t stride);
    PlaneBuffer(PlaneBuffer&&) noexcept;
    PlaneBuffer& operator=(PlaneBuffer&&) noexcept;
    PlaneBuffer(const PlaneBuffer&) = delete;
    PlaneBuffer& operator=(const PlaneBuffer&) = delete;
    ~PlaneBuffer();

    std::size_t stride() const { return stride_; }
    std::uint8_t* plane(int k) { return bytes_ + static_cast<std::size_t>(k) * stride_; }
    const std::uint8_t* plane(int k) const { return bytes_ + static_cast<std::size_t>(k) * stride_; }

private:
    std::uint8_t* bytes_ = nullptr;  // 8 * stride + kStreamSlack bytes
    std::size_t stride_ = 0;
};

// Expands one plane of n bytes from the front of `in`; returns the input
// bytes its chunks used.
[[nodiscard]] Result<std::size_t> decode_plane(std::span<const std::uint8_t> in, std::size_t n,
                                               std::uint8_t* plane);

// As decode_plane, but chunks of up to kPlaneSlack bytes are written as whole
// blocks that may reach kPlaneSlack bytes past the plane's n bytes: into the
// next plane of a PlaneBuffer (so decode its planes in ascending order) or
// into the slack after the last one.
[[nodiscard]] Result<std::size_t> decode_plane_padded(std::span<const std::uint8_t> in, std::size_t n,
                                                      std::uint8_t* plane);

// The planes of one row, decoded in ascending order from the front of its
// payload as decode_plane_padded decodes each, but with blocks that may reach
// kStreamSlack bytes past a plane, the absent ones zero-filled: a row's
// planes as one stream of chunks that can advance alongside other rows'
// streams. Plane k (of 0..count-1) is present
// when bit 0x80 >> k of `present` is set; the planes must use up the input
// exactly. A stream that fails tells nothing about why: decode_row on the
// same payload does.
class PlaneStream {
public:
    enum class State : std::uint8_t { running, done, failed };

    PlaneStream() = default;
    // Its last chunks are read from a copy inside the stream.
    PlaneStream(const PlaneStream&) = delete;
    PlaneStream& operator=(const PlaneStream&) = delete;

    // Starts on the planes of a new row; a stream is reused row after row.
    // `out`, where the row's values will go, is brought into the cache bit
    // by bit while the planes are decoded (it is never written here).
    void start(std::span<const std::uint8_t> in, std::uint8_t present, int count, PlaneBuffer& planes,
               std::size_t n, const void* out);

    State state() const { return state_; }

private:
    template <class Fill>
    friend void advance_streams(PlaneStream& a, PlaneStream& b);
    template <class Fill>
    friend void finish_stream(PlaneStream& s);

    // After the chunk loop stops: the next plane, the end of the row, the
    // switch to the copy of the input's last bytes, or one chunk with every
    // check.
    void step_slowly();
    void next_plane();

    static constexpr std::size_t kTailSize = 80;

    const std::uint8_t* ip_ = nullptr;  // the next chunk header
    std::uint8_t* op_ = nullptr;        // where the current plane goes on
    std::uint8_t* end_ = nullptr;       // the current plane's end
    // Chunk headers at addresses up to this one leave a whole header and a
    // kPlaneSlack-byte block to read (0, below every address, when the input
    // is shorter than that).
    std::uintptr_t fast_limit_ = 0;
    std::uintptr_t warm_ = 0;  // the next bytes of the row's values to ask for
    const std::uint8_t* in_end_ = nullptr;
    PlaneBuffer* planes_ = nullptr;
    std::size_t n_ = 0;
    int plane_ = 0;  // the current plane
    int count_ = 0;
    std::uint8_t present_ = 0;
    bool in_tail_ = false;
    State state_ = State::done;
    // The input's last bytes (fewer than 2 + kPlaneSlack), zero-padded, so
    // that the chunk loop can read whole blocks to the end of the row.
    std::uint8_t tail_[kTailSize] = {};
};

// Advances both streams side by side until at least one of them is no longer
// running. Within a plane each chunk header's address depends on a load of
// the previous one; two rows' chains overlap in the core. `level` (at most
// the supported one) chooses the kernels; the planes are the same.
void advance_plane_streams(PlaneStream& a, PlaneStream& b, SimdLevel level);

// Runs a stream to its end.
void finish_plane_stream(PlaneStream& s, SimdLevel level);

// Appends the chunk sequence of `plane` (deterministic run/literal rule).
void encode_plane(std::span<const std::uint8_t> plane, ByteBuffer& out);
// The same with the kernels of one vector level (at most the supported one);
// the bytes are the same at every level.
void encode_plane(std::span<const std::uint8_t> plane, ByteBuffer& out, SimdLevel level);
// The same bytes, from a plane that may be read 16 bytes past its end (any
// plane of a PlaneBuffer), so that short literals are copied as whole blocks.
void encode_plane_padded(std::span<const std::uint8_t> plane, ByteBuffer& out, SimdLevel level);

}  // namespace tessera
