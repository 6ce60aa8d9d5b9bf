// Byte planes and their run/literal chunk compression. decode_plane expands
// one plane from the front of a payload; encode_plane writes the one chunking
// that every writer of the format agrees on, so equal rows give equal bytes.
//
// Both directions scan whole 8-byte words where they can: runs are found by
// comparing a word against the broadcast byte, and the end of a literal by
// looking for three equal bytes in a row across eight positions at once.
#include "plane.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tessera {

// calloc rather than new[]: the planes must start zero-filled, and for large
// zone counts calloc hands out pages that are already zero without touching them.
PlaneBuffer::PlaneBuffer(std::size_t stride) : stride_(stride) {
    bytes_ = static_cast<std::uint8_t*>(std::calloc(8 * stride + kPlaneSlack, 1));
    if (bytes_ == nullptr) throw std::bad_alloc();
}

PlaneBuffer::PlaneBuffer(PlaneBuffer&& o) noexcept
    : bytes_(std::exchange(o.bytes_, nullptr)), stride_(std::exchange(o.stride_, 0)) {}

PlaneBuffer& PlaneBuffer::operator=(PlaneBuffer&& o) noexcept {
    if (this != &o) {
        std::free(bytes_);
        bytes_ = std::exchange(o.bytes_, nullptr);
        stride_ = std::exchange(o.stride_, 0);
    }
    return *this;
}

PlaneBuffer::~PlaneBuffer() { std::free(bytes_); }

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Index (0..7) of the lowest byte of v that is zero, given that one is. The
// borrow of the subtraction can only mark bytes above a true zero byte, so
// the lowest marked byte is exact.
inline std::size_t first_zero_byte(std::uint64_t zero_mask) {
    return static_cast<std::size_t>(std::countr_zero(zero_mask)) / 8;
}
inline std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Number of bytes equal to b[pos] from pos on, not past lim (pos < lim).
inline std::size_t run_length(const std::uint8_t* b, std::size_t pos, std::size_t lim) {
    const std::uint64_t pattern = kOnes * b[pos];
    std::size_t p = pos + 1;
    while (lim - p >= 8) {
        const std::uint64_t diff = load_u64(b + p) ^ pattern;
        if (diff != 0) return p + static_cast<std::size_t>(std::countr_zero(diff)) / 8 - pos;
        p += 8;
    }
    while (p < lim && b[p] == b[pos]) ++p;
    return p - pos;
}

// First p in [from, lim) that starts three equal bytes within the plane's n
// bytes, or lim when there is none. Such a p is always the start of a
// maximal run: were b[p-1] equal too, p-1 would have been found first (the
// caller guarantees that no run of three starts in [pos, from)).
inline std::size_t find_triple(const std::uint8_t* b, std::size_t from, std::size_t lim, std::size_t n) {
    std::size_t p = from;
    // The loads at p, p+1 and p+2 read b[p .. p+9], so n - p must be at least 10.
    while (p < lim && n - p >= 10) {
        const std::uint64_t x = load_u64(b + p);
        const std::uint64_t y = load_u64(b + p + 1);
        const std::uint64_t z = load_u64(b + p + 2);
        const std::uint64_t hits = zero_bytes((x ^ y) | (y ^ z));
        if (hits != 0) return std::min(p + first_zero_byte(hits), lim);
        p += 8;
    }
    for (; p < lim; ++p) {
        if (n - p >= 3 && b[p] == b[p + 1] && b[p] == b[p + 2]) return p;
    }
    return lim;
}

[[gnu::cold, gnu::noinline]] Result<std::size_t> fail_eof() { return std::unexpected(Error::unexpected_eof()); }
[[gnu::cold, gnu::noinline]] Result<std::size_t> fail_zero_count() {
    return std::unexpected(Error::zero_run_count());
}
[[gnu::cold, gnu::noinline]] Result<std::size_t> fail_plane_size(std::size_t n, std::size_t got) {
    return std::unexpected(Error::plane_size(static_cast<std::uint16_t>(n), got));
}

// Short chunks dominate sparse rows, where a call to memset or memcpy per
// chunk costs more than the bytes it moves. With room past the plane's end,
// a chunk of up to kPlaneSlack bytes becomes one fixed-size block instead.
template <bool kPadded>
Result<std::size_t> decode_plane_impl(std::span<const std::uint8_t> in, std::size_t n, std::uint8_t* plane) {
    const std::uint8_t* const begin = in.data();
    const std::uint8_t* ip = begin;
    const std::uint8_t* const iend = begin + in.size();
    std::size_t filled = 0;
    while (filled < n) {
        // Checks in the order that decides which error a damaged chunk reports.
        if (iend - ip < 2) [[unlikely]] return fail_eof();
        const std::size_t count = ip[0] | (static_cast<std::size_t>(ip[1] & 0x7F) << 8);
        if (count == 0) [[unlikely]] return fail_zero_count();
        if (count > n - filled) [[unlikely]] return fail_plane_size(n, filled + count);
        std::uint8_t* const dst = plane + filled;
        if (ip[1] & 0x80) {
            if (iend - ip < 3) [[unlikely]] return fail_eof();
            if (kPadded && count <= kPlaneSlack) {
                std::uint8_t block[kPlaneSlack];
                std::memset(block, ip[2], kPlaneSlack);
                std::memcpy(dst, block, kPlaneSlack);
            } else {
                std::memset(dst, ip[2], count);
            }
            ip += 3;
        } else {
            const std::size_t avail = static_cast<std::size_t>(iend - ip) - 2;
            if (avail < count) [[unlikely]] return fail_eof();
            // The block read may not pass the end of the input, only the write
            // the end of the plane.
            if (kPadded && count <= kPlaneSlack && avail >= kPlaneSlack) {
                std::memcpy(dst, ip + 2, kPlaneSlack);
            } else {
                std::memcpy(dst, ip + 2, count);
            }
            ip += 2 + count;
        }
        filled += count;
    }
    return static_cast<std::size_t>(ip - begin);
}

}  // namespace

Result<std::size_t> decode_plane(std::span<const std::uint8_t> in, std::size_t n, std::uint8_t* plane) {
    return decode_plane_impl<false>(in, n, plane);
}

Result<std::size_t> decode_plane_padded(std::span<const std::uint8_t> in, std::size_t n, std::uint8_t* plane) {
    return decode_plane_impl<true>(in, n, plane);
}

void encode_plane(std::span<const std::uint8_t> plane, ByteBuffer& out) {
    const std::size_t n = plane.size();
    const std::uint8_t* const b = plane.data();
    // Enough for a plane without runs (one chunk header per 32767 bytes); runs
    // only shrink it. Alternating short literals and minimal runs can exceed
    // this, and extend() grows the buffer for them.
    out.reserve_extra(n + 2 * ((n + kMaxChunkCount - 1) / kMaxChunkCount));
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t lim = std::min(n, pos + kMaxChunkCount);
        const std::size_t r = run_length(b, pos, lim);
        if (r >= 3) {
            std::uint8_t* o = out.extend(3);
            o[0] = static_cast<std::uint8_t>(r & 0xFF);
            o[1] = static_cast<std::uint8_t>((r >> 8) | 0x80);
            o[2] = b[pos];
            pos += r;
            continue;
        }
        // The literal runs up to the next run of three or more (found whole,
        // not capped at 32767) or up to 32767 bytes, whichever comes first.
        // No run of three starts inside [pos, pos + r): r < 3 was maximal.
        const std::size_t end = find_triple(b, pos + r, lim, n);
        const std::size_t c = end - pos;
        assert(c >= 1 && c <= kMaxChunkCount);
        std::uint8_t* o = out.extend(c + 2);
        o[0] = static_cast<std::uint8_t>(c & 0xFF);
        o[1] = static_cast<std::uint8_t>((c >> 8) & 0x7F);
        std::memcpy(o + 2, b + pos, c);
        pos = end;
    }
}

}  // namespace tessera
