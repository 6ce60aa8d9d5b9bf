// Byte planes and their run/literal chunk compression. decode_plane expands
// one plane from the front of a payload; encode_plane writes the one chunking
// that every writer of the format agrees on, so equal rows give equal bytes.
//
// The encoder finds where runs of three or more equal bytes start and end,
// from bitmaps of equal neighbours, and writes each chunk as it meets those
// places, lowest first; planes too long for that (beyond any zone count) are
// scanned in whole 8-byte words instead: runs are found by comparing a word
// against the broadcast byte, and the end of a literal by looking for three
// equal bytes in a row across eight positions at once. The decoder writes short chunks
// as fixed-size blocks when the plane has room after it
// (decode_plane_padded), since sparse rows consist of little else; a
// PlaneStream walks all the planes of a row that way as one chain of chunks,
// so that several rows' chains can advance side by side.
#include "plane.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(TESSERA_AVX2)
#include <immintrin.h>
#elif defined(TESSERA_SSE2)
#include <emmintrin.h>
#endif

namespace tessera {

// calloc rather than new[]: the planes must start zero-filled, and for large
// zone counts calloc hands out pages that are already zero without touching them.
PlaneBuffer::PlaneBuffer(std::size_t stride) : stride_(stride) {
    static_assert(kStreamSlack >= kPlaneSlack);
    bytes_ = static_cast<std::uint8_t*>(std::calloc(8 * stride + kStreamSlack, 1));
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
// encode_plane_padded reads up to kShortLiteral bytes past a plane, which
// the slack after a PlaneBuffer's last plane covers.
static_assert(kShortLiteral <= kStreamSlack);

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

// Writes kPlaneSlack bytes of `byte` at dst. Runs in sparse planes are
// nearly all of zeros, which need no broadcast.
inline void fill_block(std::uint8_t* dst, std::uint8_t byte) {
#if defined(TESSERA_SSE2)
    static_assert(kPlaneSlack == 32);
    __m128i v = _mm_setzero_si128();
    if (byte != 0) [[unlikely]] v = _mm_set1_epi64x(static_cast<long long>(kOnes * byte));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), v);
#else
    std::memset(dst, byte, kPlaneSlack);
#endif
}

// How a PlaneStream writes a run as one block of kStreamSlack bytes, by
// vector level. The run byte is read once: the stores might alias it, and
// would make the compiler load it again for every block.
struct ScalarFill {
    static void block(std::uint8_t* dst, const std::uint8_t* byte) { std::memset(dst, *byte, kStreamSlack); }
};

#if defined(TESSERA_SSE2)
struct Sse2Fill {
    static void block(std::uint8_t* dst, const std::uint8_t* byte) {
        static_assert(kStreamSlack == 64);
        // Runs in sparse planes are nearly all of zeros, which need no broadcast.
        const std::uint8_t b = *byte;
        __m128i v = _mm_setzero_si128();
        if (b != 0) [[unlikely]] v = _mm_set1_epi64x(static_cast<long long>(kOnes * b));
        for (std::size_t k = 0; k < kStreamSlack; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), v);
    }
};
#endif

#if defined(TESSERA_AVX2)
struct Avx2Fill {
    // A broadcast straight from memory: no branch on the byte.
    TESSERA_TARGET_AVX2 static void block(std::uint8_t* dst, const std::uint8_t* byte) {
        const __m256i v = _mm256_set1_epi8(static_cast<char>(*byte));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), v);
    }
};
#endif

// Short chunks dominate sparse rows, where a call to memset or memcpy per
// chunk costs more than the bytes it moves, and every check costs as much as
// the copy. So while the input holds a whole header, run byte and a
// kPlaneSlack-byte block, a chunk needs only two checks: that its count lies
// in 1..n-filled (count - 1 wraps for 0), and whether it is short. Short
// chunks are written as one block that may reach past the plane's end.
// Everything else, and the last chunks near the input's end, take the
// checked path.
struct PlaneCursor {
    const std::uint8_t* ip;
    std::uint8_t* op;
    std::size_t remaining;
    // Headers at addresses up to this one leave a whole header and block to
    // read (0, below every address, when the input is too short for any).
    std::uintptr_t fast_limit;

    PlaneCursor(std::span<const std::uint8_t> in, std::size_t n, std::uint8_t* plane)
        : ip(in.data()),
          op(plane),
          remaining(n),
          fast_limit(in.size() >= 2 + kPlaneSlack
                         ? reinterpret_cast<std::uintptr_t>(in.data() + in.size()) - (2 + kPlaneSlack)
                         : 0) {}

    // Decodes one short chunk (or a run and the short literal after it);
    // false, having changed nothing, when the next chunk needs the checked path.
    [[gnu::always_inline]] inline bool fast_chunk() {
        if (reinterpret_cast<std::uintptr_t>(ip) > fast_limit) return false;
        const std::uint32_t header = load_u16le(ip);
        const std::uint32_t count = header & 0x7FFF;
        // count - 1 wraps for a count of 0, failing both tests.
        const std::size_t count_less_one = std::size_t{count} - 1;
        if (count_less_one >= remaining || count_less_one >= kPlaneSlack) [[unlikely]] return false;
        if (header & 0x8000) {
            fill_block(op, ip[2]);
            op += count;
            remaining -= count;
            // Sparse planes alternate runs with short literals. The header
            // after a run sits at a known place, so it is read alongside the
            // run's rather than after it, and a run and the literal after it
            // cost one trip round the loop.
            const std::uint8_t* const next = ip + 3;
            ip = next;
            if (reinterpret_cast<std::uintptr_t>(next) <= fast_limit) {
                const std::uint32_t header2 = load_u16le(next);
                const std::size_t count2_less_one = std::size_t{header2} - 1;
                // A clear run flag with a count of 1..kShortLiteral within
                // the plane; header2 >= 0x8000 fails the test.
                if (count2_less_one < remaining && count2_less_one < kShortLiteral) {
                    std::memcpy(op, next + 2, kShortLiteral);
                    ip = next + 2 + header2;
                    op += header2;
                    remaining -= header2;
                }
            }
            return true;
        }
        std::memcpy(op, ip + 2, kPlaneSlack);
        // With the run flag clear the header is the count; using it as it
        // stands keeps the mask off the chain of loads from one header to
        // the next.
        ip += 2 + header;
        op += count;
        remaining -= count;
        return true;
    }

    // One chunk with every check.
    [[gnu::always_inline]] inline ChunkStatus checked_chunk(const std::uint8_t* iend, std::size_t n,
                                                            std::uint8_t* plane) {
        std::size_t filled = n - remaining;
        const ChunkStatus status = decode_chunk_checked(ip, iend, n, filled, plane);
        op = plane + filled;
        remaining = n - filled;
        return status;
    }
};

template <bool kPadded>
Result<std::size_t> decode_plane_impl(std::span<const std::uint8_t> in, std::size_t n, std::uint8_t* plane) {
    const std::uint8_t* const iend = in.data() + in.size();
    PlaneCursor c(in, n, plane);
    while (c.remaining != 0) {
        if (kPadded && c.fast_chunk()) [[likely]] continue;
        const ChunkStatus status = c.checked_chunk(iend, n, plane);
        if (status != ChunkStatus::ok) [[unlikely]] return chunk_error(status, c.ip, n, n - c.remaining);
    }
    return static_cast<std::size_t>(c.ip - in.data());
}

// The stream's chunk loop. The checks of the padded plane decoder are split
// so that a short chunk costs few: the loop stops, changing nothing, at the
// end of the current plane, near the end of the input, and at a chunk that
// is not short (or has a count of 0), and goes on when a chunk took its
// plane past the end; step_slowly sorts these out. A chunk that passes the
// end ends the loop with the plane's pointer beyond it, its block written
// less than kStreamSlack bytes past the plane (the slack of a PlaneBuffer, or
// the start of a later plane, which is decoded or cleared later).
template <class Fill>
struct StreamRegisters {
    const std::uint8_t* ip;
    std::uint8_t* op;
    std::uint8_t* end;
    std::uintptr_t fast_limit;
    std::uintptr_t warm;

    // Asks for the next bytes of where the row's values will go. Decoding
    // the planes is bound by its own instructions and leaves the memory idle,
    // while the assembly writes a whole row at once and waits on reading its
    // lines; spread over the chunk loop, those reads overlap with the
    // decoding (a 5,000-zone table decoded 20 % faster). A sparse row takes
    // about one trip round the loop per 3 to 4 values, 24 to 32 bytes of
    // values; rows with more chunks warm past their end, where the next rows
    // of the table usually go. A prefetch never faults, wherever it points.
    [[gnu::always_inline]] inline void warm_up() {
        prefetch<true>(reinterpret_cast<const void*>(warm));
        warm += 32;
    }

    // One short chunk (or a run and the short literal after it); false,
    // having changed nothing, when the loop has to stop.
    [[gnu::always_inline]] inline bool step() {
        if (reinterpret_cast<std::uintptr_t>(ip) > fast_limit) [[unlikely]] return false;
        // The load between the two tests keeps the compiler from merging them
        // into one through flag-setting instructions.
        const std::size_t header = load_u16le(ip);
        if (op >= end) [[unlikely]] return false;
        // Runs of 1..kStreamSlack (headers 0x8001..0x8040) first: sparse
        // planes alternate runs with short literals, and most trips round the
        // loop start with a run. One block of 64 bytes covers nearly every
        // zero run of a row at 90 % zeros; with 32, one run in 25 left this
        // path, each time at the cost of a mispredicted branch.
        const std::size_t run_less_one = header - 0x8001;
        if (run_less_one < kStreamSlack) [[likely]] {
            Fill::block(op, ip + 2);
            op += run_less_one + 1;
            // The header after a run sits at a known place, so it is read
            // alongside the run's rather than after it, and a run and the
            // literal after it cost one trip. The fast limit leaves room for
            // both: 3 + 2 + kShortLiteral bytes. A clear run flag with a
            // count of 1..kShortLiteral passes the test (a set flag fails
            // it); a run that ends the plane leaves the next plane's first
            // chunk to the next trip.
            const std::size_t header2 = load_u16le(ip + 3);
            if (header2 - 1 < kShortLiteral && op < end) [[likely]] {
                std::memcpy(op, ip + 5, kShortLiteral);
                ip += 5 + header2;
                op += header2;
            } else {
                ip += 3;
            }
            return true;
        }
        // count - 1 wraps for a count of 0.
        if (header - 1 < kPlaneSlack) {
            // With the run flag clear the header is the count.
            std::memcpy(op, ip + 2, kPlaneSlack);
            ip += 2 + header;
            op += header;
            return true;
        }
        // Longer chunks that stay within the plane: zero runs longer than a
        // block are common in sparse planes, long literals in denser ones.
        // A run is filled block by block (the last block reaching less than
        // kStreamSlack bytes past the plane), or by memset beyond a few
        // blocks; a literal is copied exactly, from bytes that can be read
        // (fast_limit + 2 + kPlaneSlack is where the input, or its
        // zero-padded copy, ends).
        const std::size_t count = header & 0x7FFF;
        if (count == 0 || count > static_cast<std::size_t>(end - op)) return false;
        if (header & 0x8000) {
            if (count <= 4 * kStreamSlack) {
                for (std::size_t k = 0; k < count; k += kStreamSlack) Fill::block(op + k, ip + 2);
            } else {
                std::memset(op, ip[2], count);
            }
            ip += 3;
        } else {
            if (count > fast_limit + kPlaneSlack - reinterpret_cast<std::uintptr_t>(ip)) return false;
            std::memcpy(op, ip + 2, count);
            ip += 2 + count;
        }
        op += count;
        return true;
    }
};

}  // namespace

void PlaneStream::start(std::span<const std::uint8_t> in, std::uint8_t present, int count, PlaneBuffer& planes,
                        std::size_t n, const void* out) {
    warm_ = reinterpret_cast<std::uintptr_t>(out);
    ip_ = in.data();
    in_end_ = in.data() + in.size();
    fast_limit_ = in.size() >= 2 + kPlaneSlack ? reinterpret_cast<std::uintptr_t>(in_end_) - (2 + kPlaneSlack) : 0;
    planes_ = &planes;
    n_ = n;
    plane_ = -1;
    count_ = count;
    present_ = present;
    in_tail_ = false;
    state_ = State::running;
    next_plane();
}

// Zero-fills the absent planes after the current one and moves to the next
// present plane, or ends the row. Clearing a plane only now, after the one
// before it, keeps its bytes clear of that plane's padding.
void PlaneStream::next_plane() {
    for (++plane_; plane_ < count_; ++plane_) {
        std::uint8_t* const start = planes_->plane(plane_);
        if (present_ & (0x80 >> plane_)) {
            op_ = start;
            end_ = start + n_;
            return;
        }
        std::memset(start, 0, n_);
    }
    state_ = ip_ == in_end_ ? State::done : State::failed;
}

void PlaneStream::step_slowly() {
    if (op_ >= end_) {
        if (op_ != end_) [[unlikely]] {
            state_ = State::failed;
            return;
        }
        next_plane();
        return;
    }
    if (reinterpret_cast<std::uintptr_t>(ip_) > fast_limit_ && !in_tail_) {
        // Fewer than 2 + kPlaneSlack bytes are left: the loop goes on over a
        // zero-padded copy of them. Chunks that read past their end land in
        // the zeros, whose count of 0 stops the loop, and leave the input
        // position beyond the copy's end, which the end of the row and the
        // checked path both reject.
        const auto left = static_cast<std::size_t>(in_end_ - ip_);
        std::memcpy(tail_, ip_, left);
        std::memset(tail_ + left, 0, kTailSize - left);
        ip_ = tail_;
        in_end_ = tail_ + left;
        fast_limit_ = reinterpret_cast<std::uintptr_t>(tail_ + kTailSize) - (2 + kPlaneSlack);
        in_tail_ = true;
        return;
    }
    std::uint8_t* const start = planes_->plane(plane_);
    std::size_t filled = static_cast<std::size_t>(op_ - start);
    if (decode_chunk_checked(ip_, in_end_, n_, filled, start) != ChunkStatus::ok) [[unlikely]] {
        state_ = State::failed;
        return;
    }
    op_ = start + filled;
}

template <class Fill>
void advance_streams(PlaneStream& a, PlaneStream& b) {
    // The pointers live in locals for the loop: fields reached through a
    // reference would be stored and reloaded around every byte store.
    auto registers = [](const PlaneStream& s) {
        return StreamRegisters<Fill>{s.ip_, s.op_, s.end_, s.fast_limit_, s.warm_};
    };
    auto keep = [](PlaneStream& s, const StreamRegisters<Fill>& r) {
        s.ip_ = r.ip;
        s.op_ = r.op;
        s.warm_ = r.warm;
    };
    // The slow step of one stream; whether it still runs.
    auto step_slowly = [&](PlaneStream& s, StreamRegisters<Fill>& r) {
        keep(s, r);
        s.step_slowly();
        r = registers(s);
        return s.state_ == PlaneStream::State::running;
    };
    StreamRegisters<Fill> ra = registers(a);
    StreamRegisters<Fill> rb = registers(b);
    for (;;) {
        if (!ra.step() && !step_slowly(a, ra)) [[unlikely]] break;
        ra.warm_up();
        if (!rb.step() && !step_slowly(b, rb)) [[unlikely]] break;
        rb.warm_up();
    }
    keep(a, ra);
    keep(b, rb);
}

template <class Fill>
void finish_stream(PlaneStream& s) {
    while (s.state_ == PlaneStream::State::running) {
        StreamRegisters<Fill> r{s.ip_, s.op_, s.end_, s.fast_limit_, s.warm_};
        while (r.step()) r.warm_up();
        s.ip_ = r.ip;
        s.op_ = r.op;
        s.warm_ = r.warm;
        s.step_slowly();
    }
}

#if defined(TESSERA_AVX2)
TESSERA_TARGET_AVX2_FLAT void advance_streams_avx2(PlaneStream& a, PlaneStream& b) { advance_streams<Avx2Fill>(a, b); }
TESSERA_TARGET_AVX2_FLAT void finish_stream_avx2(PlaneStream& s) { finish_stream<Avx2Fill>(s); }
#endif

void advance_plane_streams(PlaneStream& a, PlaneStream& b, SimdLevel level) {
#if defined(TESSERA_AVX2)
    if (level >= SimdLevel::avx2) return advance_streams_avx2(a, b);
#endif
#if defined(TESSERA_SSE2)
    if (level >= SimdLevel::sse2) return advance_streams<Sse2Fill>(a, b);
#endif
    (void)level;
    advance_streams<ScalarFill>(a, b);
}

void finish_plane_stream(PlaneStream& s, SimdLevel level) {
#if defined(TESSERA_AVX2)
    if (level >= SimdLevel::avx2) return finish_stream_avx2(s);
#endif
#if defined(TESSERA_SSE2)
    if (level >= SimdLevel::sse2) return finish_stream<Sse2Fill>(s);
#endif
    (void)level;
    finish_stream<ScalarFill>(s);
}

namespace {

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

// Planes up to this size are chunked from bitmaps of their runs' bounds
// (encode_plane_mapped). Below 32767 bytes no chunk can reach the count
// limit, so every stretch of three or more equal bytes is exactly one run
// chunk and every gap between them one literal. Every writable zone count
// fits; longer planes are scanned.
constexpr std::size_t kMappedPlaneMax = kMaxChunkCount - 1;
// Bit q (0..63) of `pair` is set when b[q] == b[q+1], of `triple` when
// b[q] == b[q+1] == b[q+2]. Reads b[0 .. 65]. One function per vector
// level, the same bits from each.
struct ScalarMasks {
    static void equal(const std::uint8_t* b, std::uint64_t& pair, std::uint64_t& triple) {
        std::uint64_t e = 0;
        std::uint64_t t = 0;
        for (int q = 0; q < 64; ++q) {
            const bool equal = b[q] == b[q + 1];
            e |= static_cast<std::uint64_t>(equal) << q;
            t |= static_cast<std::uint64_t>(equal && b[q + 1] == b[q + 2]) << q;
        }
        pair = e;
        triple = t;
    }
    static std::size_t lowest(std::uint64_t bits) { return static_cast<std::size_t>(std::countr_zero(bits)); }
};

#if defined(TESSERA_SSE2)
struct Sse2Masks {
    static void equal(const std::uint8_t* b, std::uint64_t& pair, std::uint64_t& triple) {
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
    }
    static std::size_t lowest(std::uint64_t bits) { return static_cast<std::size_t>(std::countr_zero(bits)); }
};
#endif

#if defined(TESSERA_AVX2)
struct Avx2Masks {
    TESSERA_TARGET_AVX2 static void equal(const std::uint8_t* b, std::uint64_t& pair, std::uint64_t& triple) {
        std::uint64_t e = 0;
        std::uint64_t t = 0;
        for (int k = 0; k < 2; ++k) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * k));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * k + 1));
            const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * k + 2));
            const __m256i xy = _mm256_cmpeq_epi8(x, y);
            const auto m1 = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(xy)));
            const auto m2 = static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_and_si256(xy, _mm256_cmpeq_epi8(y, z)))));
            e |= m1 << (32 * k);
            t |= m2 << (32 * k);
        }
        pair = e;
        triple = t;
    }
    // tzcnt gives 64 for no bit at all, as countr_zero must, without the
    // test for zero that countr_zero otherwise costs.
    TESSERA_TARGET_AVX2 static std::size_t lowest(std::uint64_t bits) { return _tzcnt_u64(bits); }
};
#endif

// Bit q of the two maps for the 64 plane positions from 64 w on; positions
// whose comparison would pass the plane's end get no bit.
template <class Masks>
inline void equal_masks_at(const std::uint8_t* b, std::size_t n, std::size_t w, std::uint64_t& pair,
                           std::uint64_t& triple) {
    const std::size_t from = w * 64;
    if (from + 66 <= n) [[likely]] {
        Masks::equal(b + from, pair, triple);
        return;
    }
    // The last words come from a copy, so that no load passes the end.
    std::uint8_t tail[64 + 16] = {};
    const std::size_t have = std::min<std::size_t>(n - std::min(n, from), 66);
    std::memcpy(tail, b + from, have);
    Masks::equal(tail, pair, triple);
    const auto below = [](std::size_t bits) {
        return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    };
    pair &= have >= 1 ? below(have - 1) : 0;
    triple &= have >= 2 ? below(have - 2) : 0;
}

// The chunking rule, decided a word of 64 plane positions at a time instead
// of chunk by chunk. From two bitmaps (b[q] == b[q+1]; b[q] == b[q+1] ==
// b[q+2]) a run starts at q when three equal bytes start there and b[q-1]
// differs, and has its last byte at q when b[q-2] == b[q-1] == b[q] !=
// b[q+1]. The two kinds of position never coincide and alternate along the
// plane, so the set bits of one map, lowest first, are each run's first and
// last byte in turn: a first byte closes the literal before it (when there is
// a gap), a last byte writes the run. A run may start in one word and end in
// a later one. Sparse planes alternate short runs and literals every few
// bytes, and deciding each chunk with data-dependent branches cost far more
// than these bit operations. With kPadded the caller lets kShortLiteral bytes
// past the plane's end be read, so that every short literal goes as one
// block.
template <class Masks, bool kPadded>
inline void encode_plane_mapped(std::span<const std::uint8_t> plane, ByteBuffer& out) {
    const std::size_t n = plane.size();
    const std::uint8_t* const b = plane.data();
    assert(n >= 1 && n <= kMappedPlaneMax);

    // Room for the worst case, taken at once: a one-byte literal before every
    // minimal run gives 6 bytes for 4, the last literal 2 more; and
    // kShortLiteral bytes for a block copy.
    const std::size_t worst = n + n / 2 + 2 + kShortLiteral;
    const std::size_t size_before = out.size();
    std::uint8_t* const first = out.extend(worst);
    std::uint8_t* op = first;

    // Bytes b[pos .. pos + kShortLiteral) may be read as a block when the
    // plane holds them or the caller allows reading past its end.
    const std::size_t block_limit = kPadded ? n : (n >= kShortLiteral ? n - kShortLiteral + 1 : 0);
    std::size_t pos = 0;  // where the next literal would start
    // For the run whose last byte is still to come: 0x8001 minus its first
    // byte, so that its header is its last byte plus this.
    std::size_t run_header_base = 0;
    bool open = false;             // whether there is such a run
    std::uint64_t pair_carry = 0;  // the previous word's pair bits
    std::uint64_t triple_carry = 0;
    // The literal before a run: in sparse planes nearly always there and
    // short, so its header and a 16-byte block go out without a branch on its
    // length (the room taken above has kShortLiteral bytes to spare).
    auto close_literal = [&](std::size_t run_start) {
        run_header_base = 0x8001 - run_start;
        const std::size_t c = run_start - pos;
        if (c - 1 < kShortLiteral && (kPadded || pos < block_limit)) [[likely]] {
            store_u16le(op, static_cast<std::uint16_t>(c));
            std::memcpy(op + 2, b + pos, kShortLiteral);
            op += 2 + c;
        } else if (c != 0) {
            op = put_literal(op, b + pos, c, false);
        }
    };
    auto put_run_to = [&](std::size_t run_last) {
        store_u16le(op, static_cast<std::uint16_t>(run_last + run_header_base));
        op[2] = b[run_last];
        op += 3;
        pos = run_last + 1;
    };
    const std::size_t words = (n + 63) / 64;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t p, t;
        equal_masks_at<Masks>(b, n, w, p, t);
        const std::uint64_t p1 = (p << 1) | (pair_carry >> 63);    // bit q: b[q-1] == b[q]
        const std::uint64_t t2 = (t << 2) | (triple_carry >> 62);  // bit q: b[q-2] == b[q-1] == b[q]
        pair_carry = p;
        triple_carry = t;
        std::uint64_t bounds = (t & ~p1) | (t2 & ~p);
        const std::size_t base = w * 64;
        if (open) {
            if (bounds == 0) continue;
            put_run_to(base + Masks::lowest(bounds));
            bounds &= bounds - 1;
            open = false;
        }
        while (bounds != 0) {
            close_literal(base + Masks::lowest(bounds));
            bounds &= bounds - 1;
            if (bounds == 0) {
                open = true;
                break;
            }
            put_run_to(base + Masks::lowest(bounds));
            bounds &= bounds - 1;
        }
    }
    assert(!open);
    if (pos != n) op = put_literal(op, b + pos, n - pos, pos < block_limit);
    out.truncate(size_before + static_cast<std::size_t>(op - first));
}

#if defined(TESSERA_AVX2)
template <bool kPadded>
TESSERA_TARGET_AVX2_FLAT void encode_plane_mapped_avx2(std::span<const std::uint8_t> plane, ByteBuffer& out) {
    encode_plane_mapped<Avx2Masks, kPadded>(plane, out);
}
#endif

template <bool kPadded>
void encode_plane_at(std::span<const std::uint8_t> plane, ByteBuffer& out, SimdLevel level) {
    if (plane.size() - 1 >= kMappedPlaneMax) {  // 0 wraps
        encode_plane_scanned(plane, out);
        return;
    }
    level = std::min(level, supported_simd_level());
#if defined(TESSERA_AVX2)
    if (level >= SimdLevel::avx2) {
        encode_plane_mapped_avx2<kPadded>(plane, out);
        return;
    }
#endif
#if defined(TESSERA_SSE2)
    if (level >= SimdLevel::sse2) {
        encode_plane_mapped<Sse2Masks, kPadded>(plane, out);
        return;
    }
#endif
    encode_plane_mapped<ScalarMasks, kPadded>(plane, out);
}

}  // namespace

Result<std::size_t> decode_plane(std::span<const std::uint8_t> in, std::size_t n, std::uint8_t* plane) {
    return decode_plane_impl<false>(in, n, plane);
}

Result<std::size_t> decode_plane_padded(std::span<const std::uint8_t> in, std::size_t n, std::uint8_t* plane) {
    return decode_plane_impl<true>(in, n, plane);
}

void encode_plane(std::span<const std::uint8_t> plane, ByteBuffer& out) { encode_plane(plane, out, simd_level()); }

void encode_plane(std::span<const std::uint8_t> plane, ByteBuffer& out, SimdLevel level) {
    encode_plane_at<false>(plane, out, level);
}

void encode_plane_padded(std::span<const std::uint8_t> plane, ByteBuffer& out, SimdLevel level) {
    encode_plane_at<true>(plane, out, level);
}

}  // namespace tessera
