// Byte planes and their run/literal chunk compression. decode_plane expands
// one plane from the front of a payload; encode_plane writes the one chunking
// that every writer of the format agrees on, so equal rows give equal bytes.
//
// The encoder decides its chunks from two bitmaps of the plane (where a byte
// equals the next, where three equal bytes start); planes beyond the maps'
// size are scanned in whole 8-byte words instead: runs are found by comparing
// a word against the broadcast byte, and the end of a literal by looking for
// three equal bytes in a row across eight positions at once. The
// decoder writes short chunks as fixed-size blocks when the plane has room
// after it (decode_plane_padded), since sparse rows consist of little else.
#include "plane.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
constexpr std::size_t kShortLiteral = 16;

// Chunk writers shared by both encoders; each returns the position after the
// chunk. A short literal goes as one fixed-size block when the caller says
// both sides have the room; the bytes past it are overwritten or cut off later.
inline std::uint8_t* put_run(std::uint8_t* op, std::size_t r, std::uint8_t byte) {
    op[0] = static_cast<std::uint8_t>(r & 0xFF);
    op[1] = static_cast<std::uint8_t>((r >> 8) | 0x80);
    op[2] = byte;
    return op + 3;
}

inline std::uint8_t* put_literal(std::uint8_t* op, const std::uint8_t* src, std::size_t c, bool block_fits) {
    op[0] = static_cast<std::uint8_t>(c & 0xFF);
    op[1] = static_cast<std::uint8_t>((c >> 8) & 0x7F);
    if (c <= kShortLiteral && block_fits) {
        std::memcpy(op + 2, src, kShortLiteral);
    } else {
        std::memcpy(op + 2, src, c);
    }
    return op + 2 + c;
}

inline std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

// zero_bytes marks the high bit of every zero byte of v, and possibly of bytes
// above a zero byte (the borrow of the subtraction), never below one, so the
// lowest mark is exact: first_zero_byte gives its index, 0..7.
inline std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
inline std::size_t first_zero_byte(std::uint64_t marks) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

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

enum class ChunkStatus : std::uint8_t { ok, eof, zero_count, plane_size };

// One chunk with every check, in the order that decides which error a
// damaged chunk reports.
inline ChunkStatus decode_chunk_checked(const std::uint8_t*& ip, const std::uint8_t* iend, std::size_t n,
                                        std::size_t& filled, std::uint8_t* plane) {
    if (iend - ip < 2) [[unlikely]] return ChunkStatus::eof;
    const std::size_t header = load_u16le(ip);
    const std::size_t count = header & 0x7FFF;
    if (count == 0) [[unlikely]] return ChunkStatus::zero_count;
    if (count > n - filled) [[unlikely]] return ChunkStatus::plane_size;
    if (header & 0x8000) {
        if (iend - ip < 3) [[unlikely]] return ChunkStatus::eof;
        std::memset(plane + filled, ip[2], count);
        ip += 3;
    } else {
        if (static_cast<std::size_t>(iend - ip) - 2 < count) [[unlikely]] return ChunkStatus::eof;
        std::memcpy(plane + filled, ip + 2, count);
        ip += 2 + count;
    }
    filled += count;
    return ChunkStatus::ok;
}

[[gnu::cold, gnu::noinline]] Result<std::size_t> chunk_error(ChunkStatus status, const std::uint8_t* ip,
                                                             std::size_t n, std::size_t filled) {
    switch (status) {
        case ChunkStatus::zero_count: return std::unexpected(Error::zero_run_count());
        case ChunkStatus::plane_size:
            return std::unexpected(
                Error::plane_size(static_cast<std::uint16_t>(n), filled + (load_u16le(ip) & 0x7FFF)));
        case ChunkStatus::ok:
        case ChunkStatus::eof: break;
    }
    return std::unexpected(Error::unexpected_eof());
}

// Writes kPlaneSlack bytes of `byte` at dst.
inline void fill_block(std::uint8_t* dst, std::uint8_t byte) {
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi64x(static_cast<long long>(kOnes * byte));
    static_assert(kPlaneSlack == 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), v);
#else
    std::memset(dst, byte, kPlaneSlack);
#endif
}

// Short chunks dominate sparse rows, where a call to memset or memcpy per
// chunk costs more than the bytes it moves, and every check costs as much as
// the copy. So while the input holds a whole header, run byte and a
// kPlaneSlack-byte block, a chunk needs only two checks: that its count lies
// in 1..n-filled (count - 1 wraps for 0), and whether it is short. Short
// chunks are written as one block that may reach past the plane's end.
// Everything else, and the last chunks near the input's end, take the
// checked path.
template <bool kPadded>
Result<std::size_t> decode_plane_impl(std::span<const std::uint8_t> in, std::size_t n, std::uint8_t* plane) {
    const std::uint8_t* const begin = in.data();
    const std::uint8_t* ip = begin;
    const std::uint8_t* const iend = begin + in.size();
    std::uint8_t* op = plane;
    std::size_t remaining = n;
    // Headers at addresses up to this one leave a whole header and block to
    // read (0, below every address, when the input is too short for any).
    const std::uintptr_t fast_limit = in.size() >= 2 + kPlaneSlack
                                          ? reinterpret_cast<std::uintptr_t>(iend) - (2 + kPlaneSlack)
                                          : 0;
    while (remaining != 0) {
        if (kPadded && reinterpret_cast<std::uintptr_t>(ip) <= fast_limit) {
            const std::uint32_t header = load_u16le(ip);
            const std::uint32_t count = header & 0x7FFF;
            // count - 1 wraps for a count of 0, failing both tests.
            const std::size_t count_less_one = std::size_t{count} - 1;
            if (count_less_one < remaining && count_less_one < kPlaneSlack) [[likely]] {
                if (header & 0x8000) {
                    fill_block(op, ip[2]);
                    op += count;
                    remaining -= count;
                    // Sparse planes alternate runs with short literals. The
                    // header after a run sits at a known place, so it is read
                    // alongside the run's rather than after it, and a run and
                    // the literal after it cost one trip round the loop.
                    const std::uint8_t* const next = ip + 3;
                    ip = next;
                    if (reinterpret_cast<std::uintptr_t>(next) <= fast_limit) {
                        const std::uint32_t header2 = load_u16le(next);
                        const std::size_t count2_less_one = std::size_t{header2} - 1;
                        // A clear run flag with a count of 1..kShortLiteral
                        // within the plane; header2 >= 0x8000 fails the test.
                        if (count2_less_one < remaining && count2_less_one < kShortLiteral) {
                            std::memcpy(op, next + 2, kShortLiteral);
                            ip = next + 2 + header2;
                            op += header2;
                            remaining -= header2;
                        }
                    }
                    continue;
                } else {
                    std::memcpy(op, ip + 2, kPlaneSlack);
                    // With the run flag clear the header is the count; using
                    // it as it stands keeps the mask off the chain of loads
                    // from one header to the next.
                    ip += 2 + header;
                }
                op += count;
                remaining -= count;
                continue;
            }
        }
        std::size_t filled = n - remaining;
        const ChunkStatus status = decode_chunk_checked(ip, iend, n, filled, plane);
        if (status != ChunkStatus::ok) [[unlikely]] return chunk_error(status, ip, n, filled);
        op = plane + filled;
        remaining = n - filled;
    }
    return static_cast<std::size_t>(ip - begin);
}

void encode_plane_scanned(std::span<const std::uint8_t> plane, ByteBuffer& out) {
    const std::size_t n = plane.size();
    const std::uint8_t* const b = plane.data();
    // Enough for a plane without runs (one chunk header per 32767 bytes), taken
    // in one step; runs only shrink it. Alternating short literals and minimal
    // runs can need more, and the buffer grows for them below. Chunks are
    // written through a local pointer and the size is settled at the end:
    // stores through the buffer's own fields, which any byte store might
    // alias, would otherwise be reloaded after every chunk.
    std::size_t room = n + 2 * ((n + kMaxChunkCount - 1) / kMaxChunkCount);
    std::uint8_t* op = out.extend(room);
    std::uint8_t* oend = op + room;
    auto make_room = [&](std::size_t need) {
        if (static_cast<std::size_t>(oend - op) >= need) [[likely]] return;
        out.truncate(static_cast<std::size_t>(op - out.data()));
        room = std::max(need, room);
        op = out.extend(room);
        oend = op + room;
    };
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t lim = std::min(n, pos + kMaxChunkCount);
        const std::size_t r = run_length(b, pos, lim);
        if (r >= 3) {
            make_room(3);
            op = put_run(op, r, b[pos]);
            pos += r;
            continue;
        }
        // The literal runs up to the next run of three or more (found whole,
        // not capped at 32767) or up to 32767 bytes, whichever comes first.
        // No run of three starts inside [pos, pos + r): r < 3 was maximal.
        const std::size_t end = find_triple(b, pos + r, lim, n);
        const std::size_t c = end - pos;
        assert(c >= 1 && c <= kMaxChunkCount);
        make_room(c + 2);
        op = put_literal(op, b + pos, c,
                         n - pos >= kShortLiteral && static_cast<std::size_t>(oend - op) >= 2 + kShortLiteral);
        pos = end;
    }
    out.truncate(static_cast<std::size_t>(op - out.data()));
}

// Planes up to this size are chunked from bitmaps (encode_plane_masked); the
// two maps then take 8 KiB of stack. Every writable zone count fits.
constexpr std::size_t kMaskedPlaneMax = 32768;
constexpr std::size_t kMaskWords = kMaskedPlaneMax / 64;

// Bit q (0..63) of `pair` is set when b[q] == b[q+1], of `triple` when
// b[q] == b[q+1] == b[q+2]. Reads b[0 .. 65].
inline void equal_masks(const std::uint8_t* b, std::uint64_t& pair, std::uint64_t& triple) {
#if defined(__SSE2__)
    std::uint64_t e = 0;
    std::uint64_t t = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k + 1));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k + 2));
        const __m128i xy = _mm_cmpeq_epi8(x, y);
        const auto m1 = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(xy)));
        const auto m2 = static_cast<std::uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(xy, _mm_cmpeq_epi8(y, z)))));
        e |= m1 << (16 * k);
        t |= m2 << (16 * k);
    }
    pair = e;
    triple = t;
#else
    std::uint64_t e = 0;
    std::uint64_t t = 0;
    for (int q = 0; q < 64; ++q) {
        const bool equal = b[q] == b[q + 1];
        e |= static_cast<std::uint64_t>(equal) << q;
        t |= static_cast<std::uint64_t>(equal && b[q + 1] == b[q + 2]) << q;
    }
    pair = e;
    triple = t;
#endif
}

// The chunking rule of encode_plane_scanned, decided from two bitmaps of the
// plane instead of by scanning bytes at every chunk: a run of three or more
// starts exactly where a triple bit is set, its length is one more than the
// pair bits set from there on, and a literal ends at the next triple bit. The
// maps cost a fraction of an instruction per byte, so sparse planes, which
// alternate short runs and literals every few bytes, no longer pay a scan
// with data-dependent branches for each chunk.
void encode_plane_masked(std::span<const std::uint8_t> plane, ByteBuffer& out) {
    const std::size_t n = plane.size();
    const std::uint8_t* const b = plane.data();
    assert(n >= 1 && n <= kMaskedPlaneMax);
    std::uint64_t pair[kMaskWords + 1];
    std::uint64_t triple[kMaskWords + 1];
    const std::size_t words = (n + 63) / 64;
    std::size_t w = 0;
    for (; w * 64 + 66 <= n; ++w) equal_masks(b + w * 64, pair[w], triple[w]);
    for (; w < words; ++w) {
        // The last one or two words come from a copy, so that no load passes
        // the plane's end; bits that compare beyond it are cleared.
        std::uint8_t tail[64 + 16] = {};
        const std::size_t have = n - w * 64;  // 1..65
        std::memcpy(tail, b + w * 64, have);
        equal_masks(tail, pair[w], triple[w]);
        const auto below = [](std::size_t bits) {
            return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        };
        pair[w] &= below(have - 1);
        triple[w] &= have >= 2 ? below(have - 2) : 0;
    }
    pair[words] = 0;  // stops the count of a run that reaches the plane's end
    triple[words] = 0;

    // Room for the worst case, taken at once: a one-byte literal before every
    // minimal run gives 6 bytes for 4, a literal cut at 32767 bytes 2 more,
    // the last literal 2 more; and kShortLiteral bytes for a block copy.
    const std::size_t worst = n + n / 2 + 2 * (n / kMaxChunkCount + 2) + kShortLiteral;
    const std::size_t start = out.size();
    std::uint8_t* const first = out.extend(worst);
    std::uint8_t* op = first;
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t lim = std::min(n, pos + kMaxChunkCount);
        std::size_t word = pos >> 6;
        const unsigned shift = pos & 63;
        const std::uint64_t triples = triple[word] >> shift;
        if (triples & 1) {
            std::size_t ones = static_cast<std::size_t>(std::countr_one(pair[word] >> shift));
            if (ones == 64 - shift) {
                std::size_t more;
                do {
                    more = static_cast<std::size_t>(std::countr_one(pair[++word]));
                    ones += more;
                } while (more == 64);
            }
            const std::size_t r = std::min(ones + 1, lim - pos);
            op = put_run(op, r, b[pos]);
            pos += r;
            continue;
        }
        // A literal up to the next triple (found whole, not capped at 32767)
        // or lim. None starts at pos + 1 when b[pos] == b[pos + 1], since it
        // would start at pos, so the search may begin there in every case.
        std::size_t end = n;
        if (const std::uint64_t later = triples >> 1; later != 0) {
            end = pos + 1 + static_cast<std::size_t>(std::countr_zero(later));
        } else {
            for (std::size_t tw = word + 1; tw < words; ++tw) {
                if (triple[tw] != 0) {
                    end = tw * 64 + static_cast<std::size_t>(std::countr_zero(triple[tw]));
                    break;
                }
            }
        }
        end = std::min(end, lim);
        const std::size_t c = end - pos;
        op = put_literal(op, b + pos, c, n - pos >= kShortLiteral);
        pos = end;
    }
    out.truncate(start + static_cast<std::size_t>(op - first));
}

}  // namespace

Result<std::size_t> decode_plane(std::span<const std::uint8_t> in, std::size_t n, std::uint8_t* plane) {
    return decode_plane_impl<false>(in, n, plane);
}

Result<std::size_t> decode_plane_padded(std::span<const std::uint8_t> in, std::size_t n, std::uint8_t* plane) {
    return decode_plane_impl<true>(in, n, plane);
}

void encode_plane(std::span<const std::uint8_t> plane, ByteBuffer& out) {
    if (plane.size() - 1 < kMaskedPlaneMax) {  // 1..kMaskedPlaneMax bytes (0 wraps)
        encode_plane_masked(plane, out);
    } else {
        encode_plane_scanned(plane, out);
    }
}

}  // namespace tessera
