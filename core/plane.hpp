// Byte planes: a row of values split into planes (byte k of every value),
// each compressed as a sequence of run and literal chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "buffer.hpp"
#include "error.hpp"

namespace tessera {

inline constexpr std::size_t kMaxChunkCount = 32767;

// Row payload constants shared by the decoder and the encoder.
inline constexpr std::uint8_t kPreamble = 0x80;    // both preamble bytes
inline constexpr std::uint8_t kZeroRow = 0x00;     // descriptor: every value +0.0
inline constexpr std::uint8_t kFullDouble = 0xFF;  // descriptor: all eight planes of the doubles
inline constexpr std::uint8_t kSingle = 0xF8;      // descriptor: single precision with marker plane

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
    __builtin_prefetch(reinterpret_cast<const void*>(at), kForWrite ? 1 : 0);
    __builtin_prefetch(reinterpret_cast<const void*>(at + 64), kForWrite ? 1 : 0);
}

// Bytes past the end of a plane that decode_plane_padded may overwrite. A
// PlaneBuffer keeps this much room after its last plane.
inline constexpr std::size_t kPlaneSlack = 32;

// Scratch for eight planes of `stride` bytes, owned by one reader or writer
// and reused for every row. Allocated zero-filled, with kPlaneSlack bytes of
// room after the last plane.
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
    std::uint8_t* bytes_ = nullptr;  // 8 * stride + kPlaneSlack bytes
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

// Two planes of n bytes each, from the fronts of in_a and in_b, decoded
// side by side as decode_plane_padded decodes one (with its padding), for
// speed. Sets the input bytes each used and returns true, or returns false
// when either plane is damaged: decode_plane_padded on that plane tells how.
[[nodiscard]] bool decode_plane_pair_padded(std::span<const std::uint8_t> in_a, std::uint8_t* plane_a,
                                            std::size_t& used_a, std::span<const std::uint8_t> in_b,
                                            std::uint8_t* plane_b, std::size_t& used_b, std::size_t n);

// Appends the chunk sequence of `plane` (deterministic run/literal rule).
void encode_plane(std::span<const std::uint8_t> plane, ByteBuffer& out);

}  // namespace tessera
