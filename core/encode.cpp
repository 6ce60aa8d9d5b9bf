// Row record payload encoder. Picks the descriptor form of a row, converts
// its values into byte planes in one pass (gathering which planes hold a
// non-zero byte in the same loop) and compresses the planes. Fixed point and
// single precision fall back to the exact full double form for the whole row
// as soon as one value does not fit; the per-value loops record that in a
// flag instead of leaving early, so that they can run sixteen values at a
// time (SSE2, the x86-64 baseline, with a value-by-value tail and fallback),
// and the row is redone only in that rare case. Every vector step is the same
// IEEE operation as its scalar twin, so both give the same bits.
#include "encode.hpp"
#include "platform.hpp"
#include "simd.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(TESSERA_AVX2)
#include <immintrin.h>
#elif defined(TESSERA_SSE2)
#include <emmintrin.h>
#endif

namespace tessera {
namespace {

constexpr double kMaxMagnitude = 4294967295.0;  // 2^32 - 1
// Adding 2^52 to a magnitude below 2^52 leaves no fraction bits, so the
// addition itself rounds to an integer, to nearest with ties to even in the
// default rounding mode: the same result as nearbyint, without its call.
constexpr double kRoundShift = 4503599627370496.0;  // 2^52

void append_header(ByteBuffer& out, std::uint8_t descriptor) {
    std::uint8_t* o = out.extend(3);
    o[0] = kPreamble;
    o[1] = kPreamble;
    o[2] = descriptor;
}

// Whether the 64 values at v all compare equal to zero, 2 or 4 to an
// instruction: not-equal is true for NaN as well as for any non-zero value,
// and false for both zeros, as the scalar comparison is.
#if defined(TESSERA_SSE2)
inline bool zero_block_sse2(const double* v) {
    const __m128d zero = _mm_setzero_pd();
    __m128d any = _mm_setzero_pd();
    for (std::size_t j = 0; j < 64; j += 4) {
        any = _mm_or_pd(any, _mm_or_pd(_mm_cmpneq_pd(_mm_loadu_pd(v + j), zero),
                                       _mm_cmpneq_pd(_mm_loadu_pd(v + j + 2), zero)));
    }
    return _mm_movemask_pd(any) == 0;
}
#endif

#if defined(TESSERA_AVX2)
TESSERA_TARGET_AVX2 inline bool zero_block_avx2(const double* v) {
    const __m256d zero = _mm256_setzero_pd();
    __m256d any = _mm256_setzero_pd();
    for (std::size_t j = 0; j < 64; j += 8) {
        any = _mm256_or_pd(any, _mm256_or_pd(_mm256_cmp_pd(_mm256_loadu_pd(v + j), zero, _CMP_NEQ_UQ),
                                             _mm256_cmp_pd(_mm256_loadu_pd(v + j + 4), zero, _CMP_NEQ_UQ)));
    }
    return _mm256_movemask_pd(any) == 0;
}
#endif

inline bool zero_block_scalar(const double* v) {
    bool zero = true;
    for (std::size_t j = 0; j < 64; ++j) zero &= v[j] == 0.0;
    return zero;
}

// +0.0 and -0.0 count as zero, NaN does not. Checked in blocks so that a
// row with an early non-zero value is rejected at once.
template <bool (*kZeroBlock)(const double*)>
inline bool zero_row_in_blocks(std::span<const double> row) {
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    for (; i + kBlock <= row.size(); i += kBlock) {
        for (std::size_t j = 0; j < kBlock; j += 16) prefetch_values_ahead<false>(row.data() + i + j);
        if (!kZeroBlock(row.data() + i)) return false;
    }
    for (; i < row.size(); ++i) {
        if (row[i] != 0.0) return false;
    }
    return true;
}

#if defined(TESSERA_AVX2)
TESSERA_TARGET_AVX2_FLAT bool is_zero_row_avx2(std::span<const double> row) {
    return zero_row_in_blocks<zero_block_avx2>(row);
}
#endif

bool is_zero_row(std::span<const double> row, SimdLevel level) {
#if defined(TESSERA_AVX2)
    if (level >= SimdLevel::avx2) return is_zero_row_avx2(row);
#endif
#if defined(TESSERA_SSE2)
    if (level >= SimdLevel::sse2) return zero_row_in_blocks<zero_block_sse2>(row);
#endif
    (void)level;
    return zero_row_in_blocks<zero_block_scalar>(row);
}

#if defined(TESSERA_SSE2)
// Interleaves the bytes of a and b: the low halves into a, the high into b.
inline void unpack_pair(__m128i& a, __m128i& b) {
    const __m128i low = _mm_unpacklo_epi8(a, b);
    b = _mm_unpackhi_epi8(a, b);
    a = low;
}

// Byte k of the sixteen doubles at v to p[k] + i, k = 0..7: a 16 x 8 byte
// transpose in four rounds of unpacks, 32 shuffles for 16 values (the
// compiler's vectorisation of the loop below takes several times as many
// instructions to pick the bytes apart). Byte k of value v starts in register
// v / 2 at position 8 (v % 2) + k. Unpacking registers j and j + bit moves the
// top bit of the position into that bit of the register number and the
// register bit into the bottom of the position; rounds on bits 4, 2, 1 and 4
// leave byte k of values 0..15, in order, in register 4 (k % 2) + 2 (k / 4) +
// (k / 2) % 2. Returns the OR of the bit patterns, two to a register.
inline __m128i split_doubles_block(const double* v, std::uint8_t* const* p, std::size_t i) {
    __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 2));
    __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4));
    __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 6));
    __m128i r4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8));
    __m128i r5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 10));
    __m128i r6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 12));
    __m128i r7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 14));
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(r0, r1), _mm_or_si128(r2, r3)),
                                     _mm_or_si128(_mm_or_si128(r4, r5), _mm_or_si128(r6, r7)));
    // Register bit 4.
    unpack_pair(r0, r4);
    unpack_pair(r1, r5);
    unpack_pair(r2, r6);
    unpack_pair(r3, r7);
    // Register bit 2.
    unpack_pair(r0, r2);
    unpack_pair(r1, r3);
    unpack_pair(r4, r6);
    unpack_pair(r5, r7);
    // Register bit 1.
    unpack_pair(r0, r1);
    unpack_pair(r2, r3);
    unpack_pair(r4, r5);
    unpack_pair(r6, r7);
    // Register bit 4.
    unpack_pair(r0, r4);
    unpack_pair(r1, r5);
    unpack_pair(r2, r6);
    unpack_pair(r3, r7);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[0] + i), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[1] + i), r4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[2] + i), r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[3] + i), r5);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[4] + i), r2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[5] + i), r6);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[6] + i), r3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[7] + i), r7);
    return any;
}
#endif

// With SSE2 the blocks of sixteen do the work and the value-by-value loop
// only the tail. Elsewhere that loop is the whole split, and the plane
// pointers are restrict-qualified parameters so that the compiler may
// vectorise it (it needs to know that no plane overlaps the row or another
// plane). Returns the OR of all bit patterns.
std::uint64_t split_doubles_kernel(const double* __restrict v, std::size_t n, std::uint8_t* __restrict p0,
                                   std::uint8_t* __restrict p1, std::uint8_t* __restrict p2,
                                   std::uint8_t* __restrict p3, std::uint8_t* __restrict p4,
                                   std::uint8_t* __restrict p5, std::uint8_t* __restrict p6,
                                   std::uint8_t* __restrict p7, SimdLevel level) {
    std::uint64_t any = 0;
    std::size_t i = 0;
#if defined(TESSERA_SSE2)
    if (level >= SimdLevel::sse2) {
        std::uint8_t* const p[8] = {p0, p1, p2, p3, p4, p5, p6, p7};
        __m128i block_any = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            prefetch_values_ahead<false>(v + i);
            block_any = _mm_or_si128(block_any, split_doubles_block(v + i, p, i));
        }
        std::uint64_t halves[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), block_any);
        any = halves[0] | halves[1];
    }
#endif
    (void)level;
    for (; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, v + i, sizeof bits);
        any |= bits;
        p0[i] = static_cast<std::uint8_t>(bits);
        p1[i] = static_cast<std::uint8_t>(bits >> 8);
        p2[i] = static_cast<std::uint8_t>(bits >> 16);
        p3[i] = static_cast<std::uint8_t>(bits >> 24);
        p4[i] = static_cast<std::uint8_t>(bits >> 32);
        p5[i] = static_cast<std::uint8_t>(bits >> 40);
        p6[i] = static_cast<std::uint8_t>(bits >> 48);
        p7[i] = static_cast<std::uint8_t>(bits >> 56);
    }
    return any;
}

// Splits the bit patterns of the row into planes 0..7 and returns a mask with
// bit 7-k set when plane k holds a non-zero byte.
std::uint8_t split_doubles(std::span<const double> row, PlaneBuffer& planes, SimdLevel level) {
    const std::uint64_t any =
        split_doubles_kernel(row.data(), row.size(), planes.plane(0), planes.plane(1), planes.plane(2),
                             planes.plane(3), planes.plane(4), planes.plane(5), planes.plane(6), planes.plane(7),
                             level);
    std::uint8_t present = 0;
    for (int k = 0; k < 8; ++k) {
        if ((any >> (8 * k)) & 0xFF) present |= static_cast<std::uint8_t>(0x80 >> k);
    }
    return present;
}

// Appends planes 0..count-1 whose bit (7-k) is set in `present`.
void append_planes(const PlaneBuffer& planes, std::uint8_t present, int count, std::size_t n, ByteBuffer& out,
                   SimdLevel level) {
    for (int k = 0; k < count; ++k) {
        if (present & (0x80 >> k)) encode_plane_padded({planes.plane(k), n}, out, level);
    }
}

void encode_full_double(std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out, SimdLevel level) {
    split_doubles(row, planes, level);
    append_header(out, kFullDouble);
    append_planes(planes, kFullDouble, 8, row.size(), out, level);
}

void encode_selective_double(std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out,
                             SimdLevel level) {
    const std::uint8_t present = split_doubles(row, planes, level);
    append_header(out, present);
    append_planes(planes, present, 8, row.size(), out, level);
}

#if defined(TESSERA_SSE2)
// Writes byte k of sixteen 32-bit words (four to a register, in order) to
// p[k] + i for k = 0..3: a 16 x 4 byte transpose in three rounds of unpacks.
inline void store_transposed(const __m128i* m, std::uint8_t* const* p, std::size_t i) {
    const __m128i t0 = _mm_unpacklo_epi8(m[0], m[1]);
    const __m128i t1 = _mm_unpackhi_epi8(m[0], m[1]);
    const __m128i t2 = _mm_unpacklo_epi8(m[2], m[3]);
    const __m128i t3 = _mm_unpackhi_epi8(m[2], m[3]);
    const __m128i u0 = _mm_unpacklo_epi8(t0, t1);
    const __m128i u1 = _mm_unpackhi_epi8(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi8(t2, t3);
    const __m128i u3 = _mm_unpackhi_epi8(t2, t3);
    const __m128i w0 = _mm_unpacklo_epi8(u0, u1);  // byte 0 of words 0-7, then byte 1
    const __m128i w1 = _mm_unpackhi_epi8(u0, u1);  // bytes 2 and 3 of words 0-7
    const __m128i w2 = _mm_unpacklo_epi8(u2, u3);
    const __m128i w3 = _mm_unpackhi_epi8(u2, u3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[0] + i), _mm_unpacklo_epi64(w0, w2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[1] + i), _mm_unpackhi_epi64(w0, w2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[2] + i), _mm_unpacklo_epi64(w1, w3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[3] + i), _mm_unpackhi_epi64(w1, w3));
}

// The low and the high 32-bit halves of four 64-bit lanes (two registers).
inline __m128i low_halves(__m128d a, __m128d b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(a), _mm_castpd_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i high_halves(__m128d a, __m128d b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(a), _mm_castpd_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}
#endif

// A NaN keeps its sign and the top of its fraction and is made quiet; done by
// hand so that the stored bits do not depend on how the FPU narrows NaNs.
inline std::uint32_t narrow_nan(std::uint64_t bits) {
    return static_cast<std::uint32_t>((bits >> 32) & 0x80000000u) | 0x7FC00000u |
           static_cast<std::uint32_t>((bits >> 29) & 0x003FFFFFu);
}

// One value in single precision: its bit pattern, and whether a finite value
// became infinite.
inline std::uint32_t narrow_one(double v, bool& overflow) {
    const std::uint64_t db = std::bit_cast<std::uint64_t>(v);
    // Round to nearest even (the default mode); a finite double at or above
    // the single range becomes infinite here.
    const std::uint32_t converted = std::bit_cast<std::uint32_t>(static_cast<float>(v));
    const bool is_nan = (db & 0x7FFFFFFFFFFFFFFFULL) > 0x7FF0000000000000ULL;
    const bool was_finite = (db & 0x7FF0000000000000ULL) != 0x7FF0000000000000ULL;
    overflow |= was_finite & ((converted & 0x7FFFFFFFu) == 0x7F800000u);
    return is_nan ? narrow_nan(db) : converted;
}

#if defined(TESSERA_SSE2)
// Sixteen values in single precision. The x86 conversion treats NaNs exactly
// as narrow_nan does (sign and top of the fraction kept, quiet bit set), so
// here the hardware result serves for every value.
inline void narrow_block(const double* v, std::size_t i, __m128i& overflow, std::uint8_t* const* p) {
    const __m128d magnitude_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m128d infinity = _mm_set1_pd(std::numeric_limits<double>::infinity());
    const __m128 single_magnitude_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 single_infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128i bits[4];
    for (int q = 0; q < 4; ++q) {
        const __m128d d0 = _mm_loadu_pd(v + i + 4 * q);
        const __m128d d1 = _mm_loadu_pd(v + i + 4 * q + 2);
        const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(d0), _mm_cvtpd_ps(d1));
        // Finite doubles (not NaN, not infinite) that became infinite singles.
        const __m128i finite = low_halves(_mm_cmplt_pd(_mm_and_pd(d0, magnitude_mask), infinity),
                                          _mm_cmplt_pd(_mm_and_pd(d1, magnitude_mask), infinity));
        const __m128i became_infinite =
            _mm_castps_si128(_mm_cmpeq_ps(_mm_and_ps(f, single_magnitude_mask), single_infinity));
        overflow = _mm_or_si128(overflow, _mm_and_si128(finite, became_infinite));
        bits[q] = _mm_castps_si128(f);
    }
    store_transposed(bits, p, i);
}
#endif

void encode_single(std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out, SimdLevel level) {
    const std::size_t n = row.size();
    std::uint8_t* const p[4] = {planes.plane(0), planes.plane(1), planes.plane(2), planes.plane(3)};
    bool overflow = false;
    std::size_t i = 0;
#if defined(TESSERA_SSE2)
    if (level >= SimdLevel::sse2) {
        __m128i block_overflow = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            prefetch_values_ahead<false>(row.data() + i);
            narrow_block(row.data(), i, block_overflow, p);
        }
        overflow = _mm_movemask_epi8(block_overflow) != 0;
    }
#endif
    for (; i < n; ++i) {
        const std::uint32_t fb = narrow_one(row[i], overflow);
        p[0][i] = static_cast<std::uint8_t>(fb);
        p[1][i] = static_cast<std::uint8_t>(fb >> 8);
        p[2][i] = static_cast<std::uint8_t>(fb >> 16);
        p[3][i] = static_cast<std::uint8_t>(fb >> 24);
    }
    if (overflow) [[unlikely]] {
        encode_full_double(row, planes, out, level);
        return;
    }
    std::memset(planes.plane(4), 0xFF, n);
    append_header(out, kSingle);
    append_planes(planes, 0xF8, 5, n, out, level);
}

struct FixedSplit {
    bool unfit = false;               // a value needs the full double form
    std::uint32_t any_magnitude = 0;  // OR of all magnitudes
    std::uint8_t any_scale = 0;       // OR of all scale bytes
};

// One value of the fixed-point split. r = v * 10^d rounded half to even; the
// magnitude goes to planes 0-3, the scale byte (exponent nibble and sign, 0
// for a zero magnitude) to plane 4.
inline void split_fixed_one(double v, double scale, std::uint8_t exponent, FixedSplit& acc,
                            std::uint8_t* const* p, std::size_t i) {
    const double x = v * scale;
    const double shifted = std::fabs(x) + kRoundShift;
    const double rounded = shifted - kRoundShift;
    // NaN, infinities and magnitudes beyond 2^32 - 1 (which covers every
    // |x| >= 2^52, where the shift stops being exact) all fail this test.
    acc.unfit |= !(rounded <= kMaxMagnitude);
    // For rounded < 2^52 the low bits of the shifted pattern are the integer.
    const std::uint32_t m = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(shifted));
    const std::uint8_t negative = static_cast<std::uint8_t>(std::bit_cast<std::uint64_t>(x) >> 63);
    const std::uint8_t s = m != 0 ? static_cast<std::uint8_t>(exponent | negative) : std::uint8_t{0};
    acc.any_magnitude |= m;
    acc.any_scale |= s;
    p[0][i] = static_cast<std::uint8_t>(m);
    p[1][i] = static_cast<std::uint8_t>(m >> 8);
    p[2][i] = static_cast<std::uint8_t>(m >> 16);
    p[3][i] = static_cast<std::uint8_t>(m >> 24);
    p[4][i] = s;
}

#if defined(TESSERA_SSE2)
// Sixteen values of the fixed-point split, the same arithmetic as
// split_fixed_one on two lanes at a time. The magnitudes (low halves of the
// shifted patterns) are gathered four to a register and transposed into the
// four byte planes.
inline void split_fixed_block(const double* v, std::size_t i, __m128d scale, __m128i exponent, __m128i& unfit,
                              __m128i& any_magnitude, __m128i& any_scale, std::uint8_t* const* p) {
    const __m128d sign_bit = _mm_set1_pd(-0.0);
    const __m128d shift = _mm_set1_pd(kRoundShift);
    // As in split_fixed_avx2: s <= 2^52 + limit exactly when s - 2^52 <= limit.
    const __m128d shifted_limit = _mm_set1_pd(kRoundShift + kMaxMagnitude);
    __m128i m[4];
    __m128i negative[4];
    for (int q = 0; q < 4; ++q) {
        const __m128d x0 = _mm_mul_pd(_mm_loadu_pd(v + i + 4 * q), scale);
        const __m128d x1 = _mm_mul_pd(_mm_loadu_pd(v + i + 4 * q + 2), scale);
        const __m128d s0 = _mm_add_pd(_mm_andnot_pd(sign_bit, x0), shift);
        const __m128d s1 = _mm_add_pd(_mm_andnot_pd(sign_bit, x1), shift);
        // cmpnle is true for NaN as well: !(rounded <= limit).
        unfit = _mm_or_si128(unfit, _mm_castpd_si128(_mm_cmpnle_pd(s0, shifted_limit)));
        unfit = _mm_or_si128(unfit, _mm_castpd_si128(_mm_cmpnle_pd(s1, shifted_limit)));
        m[q] = low_halves(s0, s1);
        negative[q] = _mm_srli_epi32(high_halves(x0, x1), 31);
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i s[4];
    for (int q = 0; q < 4; ++q) {
        s[q] = _mm_andnot_si128(_mm_cmpeq_epi32(m[q], zero), _mm_or_si128(exponent, negative[q]));
        any_magnitude = _mm_or_si128(any_magnitude, m[q]);
        any_scale = _mm_or_si128(any_scale, s[q]);
    }
    store_transposed(m, p, i);
    // Scale bytes are at most 0x91, so the saturating packs keep them as they are.
    const __m128i scale_bytes = _mm_packus_epi16(_mm_packs_epi32(s[0], s[1]), _mm_packs_epi32(s[2], s[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[4] + i), scale_bytes);
}

inline std::uint32_t or_lanes(__m128i v) {
    v = _mm_or_si128(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_or_si128(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}
#endif

#if defined(TESSERA_AVX2)
// The low 32-bit halves of the four lanes of a and then of b, in order. The
// in-lane shuffle gives values 0, 1, 4, 5 | 2, 3, 6, 7; the qword permute
// puts them back in order.
TESSERA_TARGET_AVX2 inline __m256i low_halves_avx2(__m256d a, __m256d b) {
    const __m256 mixed = _mm256_shuffle_ps(_mm256_castpd_ps(a), _mm256_castpd_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_permute4x64_epi64(_mm256_castps_si256(mixed), _MM_SHUFFLE(3, 1, 2, 0));
}
TESSERA_TARGET_AVX2 inline __m256i high_halves_avx2(__m256d a, __m256d b) {
    const __m256 mixed = _mm256_shuffle_ps(_mm256_castpd_ps(a), _mm256_castpd_ps(b), _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_permute4x64_epi64(_mm256_castps_si256(mixed), _MM_SHUFFLE(3, 1, 2, 0));
}

TESSERA_TARGET_AVX2 inline std::uint32_t or_lanes_avx2(__m256i v) {
    __m128i x = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_or_si128(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_or_si128(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

// The blocks of sixteen of split_fixed with four lanes to an instruction:
// the same multiplication, shift, comparison and bit picking as
// split_fixed_block. The magnitudes of eight values (one register) are
// grouped by byte within each half with a byte shuffle, and the halves'
// groups interleaved with a dword permute, so that byte k of values 0-7 is
// one 8-byte piece; the pieces of the two registers pair up into the planes.
// Returns where the value-by-value tail starts.
TESSERA_TARGET_AVX2 std::size_t split_fixed_avx2(const double* v, std::size_t n, double scale_value,
                                                 std::uint8_t exponent_value, FixedSplit& acc,
                                                 std::uint8_t* const* p) {
    const __m256d scale = _mm256_set1_pd(scale_value);
    const __m256i exponent = _mm256_set1_epi32(exponent_value);
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d shift = _mm256_set1_pd(kRoundShift);
    // rounded = s - 2^52 <= limit exactly when the high half of s's bit
    // pattern is that of 2^52: below 2^53 the low 52 bits hold the integer,
    // so the high half is 0x43300000 for 0 .. 2^32 - 1 and more above; from
    // 2^53 on, for infinity and for NaN (positive here) it is more too. The
    // largest high half seen decides, unsigned.
    const __m256i fit_high = _mm256_set1_epi32(0x43300000);
    __m256i high_max = fit_high;
    const __m256i by_byte = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                             0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i halves_together = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i any_magnitude = _mm256_setzero_si256();
    __m256i any_scale = _mm256_setzero_si256();
    // In locals: the byte stores could alias the array, which would have the
    // pointers loaded again for every block.
    std::uint8_t* const p0 = p[0];
    std::uint8_t* const p1 = p[1];
    std::uint8_t* const p2 = p[2];
    std::uint8_t* const p3 = p[3];
    std::uint8_t* const p4 = p[4];
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        prefetch_values_ahead<false>(v + i);
        __m256d x[4];
        __m256d s[4];
        for (int q = 0; q < 4; ++q) {
            x[q] = _mm256_mul_pd(_mm256_loadu_pd(v + i + 4 * q), scale);
            s[q] = _mm256_add_pd(_mm256_andnot_pd(sign_bit, x[q]), shift);
        }
        __m256i m[2];
        __m256i scale_dwords[2];
        for (int h = 0; h < 2; ++h) {
            // The high halves in any order: only their maximum counts.
            high_max = _mm256_max_epu32(
                high_max, _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(s[2 * h]),
                                                                _mm256_castpd_ps(s[2 * h + 1]), _MM_SHUFFLE(3, 1, 3, 1))));
            m[h] = low_halves_avx2(s[2 * h], s[2 * h + 1]);
            const __m256i negative = _mm256_srli_epi32(high_halves_avx2(x[2 * h], x[2 * h + 1]), 31);
            scale_dwords[h] = _mm256_andnot_si256(_mm256_cmpeq_epi32(m[h], _mm256_setzero_si256()),
                                                  _mm256_or_si256(exponent, negative));
            any_magnitude = _mm256_or_si256(any_magnitude, m[h]);
            any_scale = _mm256_or_si256(any_scale, scale_dwords[h]);
            m[h] = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(m[h], by_byte), halves_together);
        }
        const __m256i planes02 = _mm256_unpacklo_epi64(m[0], m[1]);
        const __m256i planes13 = _mm256_unpackhi_epi64(m[0], m[1]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p0 + i), _mm256_castsi256_si128(planes02));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p1 + i), _mm256_castsi256_si128(planes13));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p2 + i), _mm256_extracti128_si256(planes02, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p3 + i), _mm256_extracti128_si256(planes13, 1));
        // Scale bytes are at most 0x91, so the saturating packs keep them as
        // they are; the packs work within halves, giving values 0-3, 8-11,
        // 4-7, 12-15, which one dword shuffle puts in order.
        const __m256i words = _mm256_packs_epi32(scale_dwords[0], scale_dwords[1]);
        const __m128i bytes =
            _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p4 + i), _mm_shuffle_epi32(bytes, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    const __m256i over = _mm256_xor_si256(high_max, fit_high);
    acc.unfit |= !_mm256_testz_si256(over, over);
    acc.any_magnitude |= or_lanes_avx2(any_magnitude);
    acc.any_scale = static_cast<std::uint8_t>(acc.any_scale | or_lanes_avx2(any_scale));
    return i;
}
#endif

FixedSplit split_fixed(std::uint8_t decimals, std::span<const double> row, PlaneBuffer& planes, SimdLevel level) {
    const std::size_t n = row.size();
    const double scale = kPow10[decimals];
    const std::uint8_t exponent = static_cast<std::uint8_t>(decimals << 4);
    std::uint8_t* const p[5] = {planes.plane(0), planes.plane(1), planes.plane(2), planes.plane(3),
                                planes.plane(4)};
    FixedSplit acc;
    std::size_t i = 0;
#if defined(TESSERA_AVX2)
    if (level >= SimdLevel::avx2) i = split_fixed_avx2(row.data(), n, scale, exponent, acc, p);
#endif
#if defined(TESSERA_SSE2)
    if (level == SimdLevel::sse2) {
        const __m128d vscale = _mm_set1_pd(scale);
        const __m128i vexponent = _mm_set1_epi32(exponent);
        __m128i unfit = _mm_setzero_si128();
        __m128i any_magnitude = _mm_setzero_si128();
        __m128i any_scale = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            prefetch_values_ahead<false>(row.data() + i);
            split_fixed_block(row.data(), i, vscale, vexponent, unfit, any_magnitude, any_scale, p);
        }
        acc.unfit = _mm_movemask_epi8(unfit) != 0;
        acc.any_magnitude = or_lanes(any_magnitude);
        acc.any_scale = static_cast<std::uint8_t>(or_lanes(any_scale));
    }
#endif
    (void)level;
    for (; i < n; ++i) split_fixed_one(row[i], scale, exponent, acc, p, i);
    return acc;
}

void encode_fixed(std::uint8_t decimals, std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out,
                  SimdLevel level) {
    const FixedSplit split = split_fixed(decimals, row, planes, level);
    if (split.unfit) [[unlikely]] {
        encode_full_double(row, planes, out, level);
        return;
    }
    std::uint8_t present = 0;
    for (int k = 0; k < 4; ++k) {
        if ((split.any_magnitude >> (8 * k)) & 0xFF) present |= static_cast<std::uint8_t>(0x80 >> k);
    }
    if (split.any_scale != 0) present |= 0x08;
    append_header(out, present);
    append_planes(planes, present, 5, row.size(), out, level);
}

}  // namespace

void encode_row(TypeCode type_code, std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out) {
    encode_row(type_code, row, planes, out, simd_level());
}

void encode_row(TypeCode type_code, std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out,
                SimdLevel level) {
    assert(planes.stride() >= row.size());
    level = std::min(level, supported_simd_level());
    if (is_zero_row(row, level)) {
        append_header(out, kZeroRow);
        return;
    }
    switch (type_code.kind) {
        case TypeCode::Kind::double_: encode_selective_double(row, planes, out, level); return;
        case TypeCode::Kind::single: encode_single(row, planes, out, level); return;
        case TypeCode::Kind::fixed:
            // Validation refuses more than nine decimals; should such a code
            // still arrive, its exponent has no scale nibble, so the row is
            // stored exactly instead.
            if (type_code.decimals > 9) [[unlikely]] {
                encode_full_double(row, planes, out, level);
                return;
            }
            encode_fixed(type_code.decimals, row, planes, out, level);
            return;
    }
}

}  // namespace tessera
