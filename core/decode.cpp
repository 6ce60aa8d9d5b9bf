// Row record payload decoder. Every check (preamble, descriptor, the chunks
// of every plane, trailing bytes, float32 markers) runs before the first
// value is written, so a damaged payload leaves the caller's row as it was.
// The planes are then assembled into doubles by one loop per descriptor form;
// the fixed-point loop runs sixteen values at a time with SSE2 where the
// target has it, doing the same IEEE division as the scalar tail, except in
// sparse rows, where only the values that are not zero are computed.
#include "decode.hpp"
#include "platform.hpp"
#include "simd.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cassert>
#include <cstring>
#include <optional>

#if defined(TESSERA_AVX2)
#include <immintrin.h>
#elif defined(TESSERA_SSE2)
#include <emmintrin.h>
#endif

namespace tessera {
namespace {

[[gnu::cold, gnu::noinline]] Result<void> fail(Error e) { return std::unexpected(std::move(e)); }

// Decodes the planes 0..count-1 whose bit (bit 7-k for plane k) is set in
// `present`, back to back from the front of `rest`, and zero-fills the
// others. The planes must use up `rest` exactly. Ascending order matters: a
// padded plane may spill into the start of the next, which comes later.
Result<void> decode_planes(std::span<const std::uint8_t> rest, std::uint8_t present, int count,
                           PlaneBuffer& planes, std::size_t n) {
    std::size_t used = 0;
    for (int k = 0; k < count; ++k) {
        std::uint8_t* plane = planes.plane(k);
        if (present & (0x80 >> k)) {
            auto r = decode_plane_padded(rest.subspan(used), n, plane);
            if (!r) [[unlikely]] return fail(std::move(r).error());
            used += *r;
        } else {
            std::memset(plane, 0, n);
        }
    }
    if (used != rest.size()) [[unlikely]] return fail(Error::trailing_bytes());
    return {};
}

// Whether every marker byte is 0xFF: an AND over the plane, which vectorises,
// where looking for the first bad byte would not.
bool all_markers(const std::uint8_t* __restrict marker, std::size_t n) {
    std::uint8_t all = 0xFF;
    for (std::size_t i = 0; i < n; ++i) all &= marker[i];
    return all == 0xFF;
}

#if defined(TESSERA_SSE2)
// Sixteen doubles from planes 0-7 at p + i: an 8 x 16 byte transpose in three
// rounds of unpacks (bytes into 16-bit pairs, pairs into 32-bit quads, quads
// into 64-bit patterns), 24 shuffles for 16 values. The compiler vectorises
// the scalar loop below only by widening every byte to 64 bits and shifting
// it into place, which costs several times as many instructions.
inline void assemble_doubles_block(const std::uint8_t* const* p, std::size_t i, double* out) {
    __m128i b[8];
    for (int k = 0; k < 8; ++k) b[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[k] + i));
    // Bytes k and k+1 of values 0-7 (lo) and 8-15 (hi).
    const __m128i b01_lo = _mm_unpacklo_epi8(b[0], b[1]), b01_hi = _mm_unpackhi_epi8(b[0], b[1]);
    const __m128i b23_lo = _mm_unpacklo_epi8(b[2], b[3]), b23_hi = _mm_unpackhi_epi8(b[2], b[3]);
    const __m128i b45_lo = _mm_unpacklo_epi8(b[4], b[5]), b45_hi = _mm_unpackhi_epi8(b[4], b[5]);
    const __m128i b67_lo = _mm_unpacklo_epi8(b[6], b[7]), b67_hi = _mm_unpackhi_epi8(b[6], b[7]);
    // Low (bytes 0-3) and high (bytes 4-7) halves of values 4j..4j+3.
    const __m128i low[4] = {_mm_unpacklo_epi16(b01_lo, b23_lo), _mm_unpackhi_epi16(b01_lo, b23_lo),
                            _mm_unpacklo_epi16(b01_hi, b23_hi), _mm_unpackhi_epi16(b01_hi, b23_hi)};
    const __m128i high[4] = {_mm_unpacklo_epi16(b45_lo, b67_lo), _mm_unpackhi_epi16(b45_lo, b67_lo),
                             _mm_unpacklo_epi16(b45_hi, b67_hi), _mm_unpackhi_epi16(b45_hi, b67_hi)};
    for (int j = 0; j < 4; ++j) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4 * j), _mm_unpacklo_epi32(low[j], high[j]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4 * j + 2), _mm_unpackhi_epi32(low[j], high[j]));
    }
}
#endif

// Value i is the double whose bit pattern has byte k = plane k[i].
void assemble_doubles(const PlaneBuffer& planes, std::size_t n, double* __restrict out, SimdLevel level) {
    const std::uint8_t* __restrict p0 = planes.plane(0);
    const std::uint8_t* __restrict p1 = planes.plane(1);
    const std::uint8_t* __restrict p2 = planes.plane(2);
    const std::uint8_t* __restrict p3 = planes.plane(3);
    const std::uint8_t* __restrict p4 = planes.plane(4);
    const std::uint8_t* __restrict p5 = planes.plane(5);
    const std::uint8_t* __restrict p6 = planes.plane(6);
    const std::uint8_t* __restrict p7 = planes.plane(7);
    std::size_t i = 0;
#if defined(TESSERA_SSE2)
    if (level >= SimdLevel::sse2) {
        const std::uint8_t* const p[8] = {p0, p1, p2, p3, p4, p5, p6, p7};
        for (; i + 16 <= n; i += 16) {
            prefetch_values_ahead<true>(out + i);
            assemble_doubles_block(p, i, out);
        }
    }
#endif
    (void)level;
    for (; i < n; ++i) {
        const std::uint64_t bits =
            static_cast<std::uint64_t>(p0[i]) | (static_cast<std::uint64_t>(p1[i]) << 8) |
            (static_cast<std::uint64_t>(p2[i]) << 16) | (static_cast<std::uint64_t>(p3[i]) << 24) |
            (static_cast<std::uint64_t>(p4[i]) << 32) | (static_cast<std::uint64_t>(p5[i]) << 40) |
            (static_cast<std::uint64_t>(p6[i]) << 48) | (static_cast<std::uint64_t>(p7[i]) << 56);
        out[i] = std::bit_cast<double>(bits);
    }
}

// Widening through the FPU would set the quiet bit of a signalling NaN; the
// format promises the bits through unchanged, so NaNs are widened by hand
// (sign, all-ones exponent, fraction moved to the top of the wider field).
// Every other single converts exactly.
inline double widen_single(std::uint32_t fb) {
    const double converted = static_cast<double>(std::bit_cast<float>(fb));
    const std::uint64_t nan_bits = (static_cast<std::uint64_t>(fb & 0x80000000u) << 32) |
                                   0x7FF0000000000000ULL |
                                   (static_cast<std::uint64_t>(fb & 0x007FFFFFu) << 29);
    // A mask rather than a branch keeps the loop vectorisable.
    const std::uint64_t is_nan = -static_cast<std::uint64_t>((fb & 0x7FFFFFFFu) > 0x7F800000u);
    return std::bit_cast<double>((nan_bits & is_nan) | (std::bit_cast<std::uint64_t>(converted) & ~is_nan));
}

void assemble_singles_loop(const PlaneBuffer& planes, std::size_t n, double* __restrict out) {
    const std::uint8_t* __restrict p0 = planes.plane(0);
    const std::uint8_t* __restrict p1 = planes.plane(1);
    const std::uint8_t* __restrict p2 = planes.plane(2);
    const std::uint8_t* __restrict p3 = planes.plane(3);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t fb = static_cast<std::uint32_t>(p0[i]) | (static_cast<std::uint32_t>(p1[i]) << 8) |
                                 (static_cast<std::uint32_t>(p2[i]) << 16) |
                                 (static_cast<std::uint32_t>(p3[i]) << 24);
        out[i] = widen_single(fb);
    }
}

#if defined(TESSERA_AVX2)
// The same loop compiled for AVX2: four singles widened an instruction.
TESSERA_TARGET_AVX2_FLAT void assemble_singles_avx2(const PlaneBuffer& planes, std::size_t n,
                                                    double* __restrict out) {
    assemble_singles_loop(planes, n, out);
}
#endif

void assemble_singles(const PlaneBuffer& planes, std::size_t n, double* __restrict out, SimdLevel level) {
#if defined(TESSERA_AVX2)
    if (level >= SimdLevel::avx2) return assemble_singles_avx2(planes, n, out);
#endif
    (void)level;
    assemble_singles_loop(planes, n, out);
}

inline std::uint32_t magnitude(const std::uint8_t* __restrict p0, const std::uint8_t* __restrict p1,
                               const std::uint8_t* __restrict p2, const std::uint8_t* __restrict p3,
                               std::size_t i) {
    return static_cast<std::uint32_t>(p0[i]) | (static_cast<std::uint32_t>(p1[i]) << 8) |
           (static_cast<std::uint32_t>(p2[i]) << 16) | (static_cast<std::uint32_t>(p3[i]) << 24);
}

// Exact for every 32-bit magnitude, and a conversion that baseline SIMD has.
inline double to_double(std::uint32_t m) {
    return static_cast<double>(static_cast<std::int32_t>(m ^ 0x80000000u)) + 2147483648.0;
}

#if defined(TESSERA_SSE2)
// The four planes' bytes of values i..i+15 interleaved into 32-bit
// magnitudes (m[j]: values i+4j..i+4j+3), and 0xFF in the bytes of values
// whose magnitude is zero.
inline __m128i interleave_magnitudes(const std::uint8_t* const* p, std::size_t i, __m128i* m) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1] + i));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[2] + i));
    const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[3] + i));
    const __m128i lo_a = _mm_unpacklo_epi8(b0, b1);
    const __m128i lo_b = _mm_unpackhi_epi8(b0, b1);
    const __m128i hi_a = _mm_unpacklo_epi8(b2, b3);
    const __m128i hi_b = _mm_unpackhi_epi8(b2, b3);
    m[0] = _mm_unpacklo_epi16(lo_a, hi_a);
    m[1] = _mm_unpackhi_epi16(lo_a, hi_a);
    m[2] = _mm_unpacklo_epi16(lo_b, hi_b);
    m[3] = _mm_unpackhi_epi16(lo_b, hi_b);
    const __m128i any = _mm_or_si128(_mm_or_si128(b0, b1), _mm_or_si128(b2, b3));
    return _mm_cmpeq_epi8(any, _mm_setzero_si128());
}

// How sixteen magnitudes become doubles at out + i, divided by one divisor
// or not, by vector level; each returns interleave_magnitudes' zero mask.
struct Sse2Magnitudes {
    // Each magnitude becomes a double by placing it under the exponent of
    // 2^52 and subtracting 2^52 (exact below 2^52): two values an
    // instruction, with no unsigned conversion in the baseline.
    static __m128i store(const std::uint8_t* const* p, std::size_t i, bool divide, double divisor, double* out) {
        __m128i m[4];
        const __m128i zero = interleave_magnitudes(p, i, m);
        const __m128i shift_hi = _mm_set1_epi32(0x43300000);
        const __m128d shift = _mm_set1_pd(4503599627370496.0);  // 2^52
        const __m128d vdivisor = _mm_set1_pd(divisor);
        for (int j = 0; j < 4; ++j) {
            __m128d lo = _mm_sub_pd(_mm_castsi128_pd(_mm_unpacklo_epi32(m[j], shift_hi)), shift);
            __m128d hi = _mm_sub_pd(_mm_castsi128_pd(_mm_unpackhi_epi32(m[j], shift_hi)), shift);
            if (divide) {
                lo = _mm_div_pd(lo, vdivisor);
                hi = _mm_div_pd(hi, vdivisor);
            }
            _mm_storeu_pd(out + i + 4 * j, lo);
            _mm_storeu_pd(out + i + 4 * j + 2, hi);
        }
        return zero;
    }
};

#if defined(TESSERA_AVX2)
struct Avx2Magnitudes {
    // Four values an instruction: a signed conversion of the magnitude with
    // its top bit flipped, plus 2^31 (both exact). The divider takes four
    // doubles in about the time it takes two, and it bounds dense rows.
    TESSERA_TARGET_AVX2 static __m128i store(const std::uint8_t* const* p, std::size_t i, bool divide,
                                             double divisor, double* out) {
        __m128i m[4];
        const __m128i zero = interleave_magnitudes(p, i, m);
        const __m128i top = _mm_set1_epi32(static_cast<int>(0x80000000u));
        const __m256d half_range = _mm256_set1_pd(2147483648.0);  // 2^31
        const __m256d vdivisor = _mm256_set1_pd(divisor);
        for (int j = 0; j < 4; ++j) {
            __m256d v = _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(m[j], top)), half_range);
            if (divide) v = _mm256_div_pd(v, vdivisor);
            _mm256_storeu_pd(out + i + 4 * j, v);
        }
        return zero;
    }
};
#endif

// Values i..i+15 with a set bit in `negative` change sign (bit j: value i + j).
inline void negate(double* out, std::size_t i, unsigned negative) {
    while (negative != 0) {
        const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(negative));
        out[j] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(out[j]) ^ 0x8000000000000000ULL);
        negative &= negative - 1;
    }
}
#endif

#if defined(TESSERA_SSE2)
// The vector part of assemble_fixed_shared_exponent: whole blocks of sixteen
// from i = 0 on. Returns where it stopped; `fits_all` is cleared when a value
// with a non-zero magnitude has another exponent.
template <bool kScaled, class Magnitudes>
std::size_t shared_exponent_blocks(const std::uint8_t* const* p, std::uint8_t e, bool sparse, std::size_t n,
                                   double* __restrict out, bool& fits_all) {
    const double divisor = kPow10[e];
    const __m128i exponent_nibble = _mm_set1_epi8(static_cast<char>(e << 4));
    __m128i fits = _mm_set1_epi8(-1);
    std::uint64_t undivided = 0;  // values i - 64 + j for bit j, not yet divided
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        prefetch_values_ahead<true>(out + i);
        const __m128i zero = Magnitudes::store(p, i, kScaled && !sparse, divisor, out);
        if constexpr (kScaled) {
            if (sparse) {
                const auto nonzero = ~static_cast<unsigned>(_mm_movemask_epi8(zero)) & 0xFFFFu;
                undivided |= static_cast<std::uint64_t>(nonzero) << (i & 63);
            }
            // A value fits when its magnitude is zero or the high nibble of
            // its scale byte is e.
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[4] + i));
            const __m128i same =
                _mm_cmpeq_epi8(_mm_and_si128(s, _mm_set1_epi8(static_cast<char>(0xF0))), exponent_nibble);
            fits = _mm_and_si128(fits, _mm_or_si128(same, zero));
            // Negative values are rare in these tables; flip signs only in a
            // block that has one. Bit 0 of each scale byte moves to bit 7.
            negate(out, i,
                   static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(_mm_and_si128(s, _mm_set1_epi8(1)), 7))));
            if ((i & 63) == 48 || i + 32 > n) {
                const std::size_t base = i & ~std::size_t{63};
                while (undivided != 0) {
                    const std::size_t j = base + static_cast<std::size_t>(std::countr_zero(undivided));
                    out[j] /= divisor;
                    undivided &= undivided - 1;
                }
            }
        }
    }
    fits_all = _mm_movemask_epi8(fits) == 0xFFFF;
    return i;
}

#if defined(TESSERA_AVX2)
template <bool kScaled>
TESSERA_TARGET_AVX2_FLAT std::size_t shared_exponent_blocks_avx2(const std::uint8_t* const* p, std::uint8_t e,
                                                                 bool sparse, std::size_t n, double* __restrict out,
                                                                 bool& fits_all) {
    return shared_exponent_blocks<kScaled, Avx2Magnitudes>(p, e, sparse, n, out, fits_all);
}
#endif

template <bool kScaled>
std::size_t shared_exponent_vector(const std::uint8_t* const* p, std::uint8_t e, bool sparse, std::size_t n,
                                   double* __restrict out, bool& fits_all, SimdLevel level) {
#if defined(TESSERA_AVX2)
    if (level >= SimdLevel::avx2) return shared_exponent_blocks_avx2<kScaled>(p, e, sparse, n, out, fits_all);
#endif
    if (level >= SimdLevel::sse2) return shared_exponent_blocks<kScaled, Sse2Magnitudes>(p, e, sparse, n, out, fits_all);
    return 0;
}
#endif

// Value i = M / 10^e, negated when bit 0 of the scale byte is set, for one
// exponent e shared by the row (with kScaled false: M, the scale plane being
// absent). Returns false, having written values of no meaning, when a value
// with a non-zero magnitude has another exponent.
//
// The divider bounds this loop, so in a sparse row (three zeros in four or
// more) values are stored undivided and only the non-zero ones are divided
// afterwards, one by one, sixty-four values at a time so that the loop over
// them ends (mispredicted) rarely. The choice is made once per row: made
// per block, it would be mispredicted all along a row of middling density. A zero magnitude divided gives
// itself, and a negated quotient equals the quotient of the negated
// magnitude (rounding to nearest is symmetric), so the order of sign and
// division does not matter.
template <bool kScaled>
bool assemble_fixed_shared_exponent(const std::uint8_t* const* p, std::uint8_t e, [[maybe_unused]] bool sparse,
                                    std::size_t n, double* __restrict out, SimdLevel level) {
    const double divisor = kPow10[e];
    bool fits = true;
    std::size_t i = 0;
#if defined(TESSERA_SSE2)
    i = shared_exponent_vector<kScaled>(p, e, sparse, n, out, fits, level);
#endif
    (void)level;
    bool other_exponent = !fits;
    for (; i < n; ++i) {
        const std::uint32_t m = magnitude(p[0], p[1], p[2], p[3], i);
        if constexpr (!kScaled) {
            out[i] = to_double(m);
            continue;
        }
        const std::uint8_t s = p[4][i];
        // A zero magnitude gives +0.0 whatever its exponent.
        other_exponent |= (m != 0) & ((s >> 4) != e);
        const double v = to_double(m) / divisor;
        // Negation flips the sign bit only, so a zero magnitude gives -0.0.
        const std::uint64_t sign = static_cast<std::uint64_t>(s & 1) << 63;
        out[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ sign);
    }
    return !other_exponent;
}

// Divisor by scale byte: 10^e for the exponent nibble, negative when the
// sign bit is set. Dividing by -10^e gives the bits of the negated quotient
// (rounding to nearest is symmetric, and 0 / -10^e is -0.0), so one
// division yields the value.
constexpr std::array<double, 256> kSignedDivisors = [] {
    std::array<double, 256> d{};
    for (std::size_t s = 0; s < 256; ++s) d[s] = (s & 1) ? -kPow10[s >> 4] : kPow10[s >> 4];
    return d;
}();

// The value at i by the format's definition: M / 10^e, negated when bit 0 of
// the scale byte is set (with kScaled false: M, the scale plane being
// absent). The paths that divide many values by one shared 10^e give the
// same bits: the division is the same IEEE operation.
template <bool kScaled>
inline double fixed_value(const std::uint8_t* const* p, std::size_t i) {
    const auto m = static_cast<double>(static_cast<std::int64_t>(magnitude(p[0], p[1], p[2], p[3], i)));
    if constexpr (!kScaled) return m;
    return m / kSignedDivisors[p[4][i]];
}

#if defined(TESSERA_SSE2)
// The two vector steps of a sparse row's 64-value groups, by level: which
// of the values i + j (bit j, j < 64) have a magnitude or scale byte that is
// not zero, and zeros for the 64 values at out. The zeros' stores share the
// loop with the prefetches: on their own they would become a call to
// memset, which does not overlap with the values' computation.
struct Sse2Groups {
    template <bool kScaled>
    static std::uint64_t nonzero(const std::uint8_t* const* p, std::size_t i) {
        std::uint64_t nonzero = 0;
        for (std::size_t j = 0; j < 64; j += 16) {
            __m128i any =
                _mm_or_si128(_mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + i + j)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1] + i + j))),
                             _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[2] + i + j)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[3] + i + j))));
            if constexpr (kScaled)
                any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[4] + i + j)));
            const auto zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())));
            nonzero |= static_cast<std::uint64_t>(~zero & 0xFFFFu) << j;
        }
        return nonzero;
    }

    static void clear(double* out) {
        for (std::size_t j = 0; j < 64; j += 16) {
            prefetch_values_ahead<true>(out + j);
            for (std::size_t k = 0; k < 16; k += 2) _mm_storeu_pd(out + j + k, _mm_setzero_pd());
        }
    }
};

#if defined(TESSERA_AVX2)
struct Avx2Groups {
    template <bool kScaled>
    TESSERA_TARGET_AVX2 static std::uint64_t nonzero(const std::uint8_t* const* p, std::size_t i) {
        std::uint64_t nonzero = 0;
        for (std::size_t j = 0; j < 64; j += 32) {
            // (A lambda for the loads would not share the target attribute.)
            __m256i any = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[0] + i + j));
            for (int k = 1; k < (kScaled ? 5 : 4); ++k)
                any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[k] + i + j)));
            const auto zero =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(any, _mm256_setzero_si256())));
            nonzero |= static_cast<std::uint64_t>(~zero) << j;
        }
        return nonzero;
    }

    TESSERA_TARGET_AVX2 static void clear(double* out) {
        for (std::size_t j = 0; j < 64; j += 16) {
            prefetch_values_ahead<true>(out + j);
            for (std::size_t k = 0; k < 16; k += 4) _mm256_storeu_pd(out + j + k, _mm256_setzero_pd());
        }
    }
};
#endif

// Computes the values i + j with a bit j in `wanted` into dst[j]; returns
// how many.
template <bool kScaled>
inline std::size_t compute_group(const std::uint8_t* const* p, std::size_t i, std::uint64_t wanted, double* dst) {
    std::size_t computed = 0;
    for (; wanted != 0; wanted &= wanted - 1, ++computed) {
        const auto j = static_cast<std::size_t>(std::countr_zero(wanted));
        dst[j] = fixed_value<kScaled>(p, i + j);
    }
    return computed;
}

// Whether a 64-value group is dense enough for the shared-exponent path:
// more than 16 values to compute. The bits are counted in the register (the
// baseline instruction set has no population count).
inline bool dense_group(std::uint64_t nonzero) {
    std::uint64_t x = nonzero - ((nonzero >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return ((x * 0x0101010101010101ULL) >> 56) > 16;
}
#endif

// Rows of mostly zeros (the usual trip table) are written as zeros, with
// only the values whose magnitude or scale byte is not zero computed one by
// one, each with its own exponent: that skips assembling, converting and
// sign-fixing the zeros, and the pass that looks for a shared exponent.
// Returns how many values it wrote: n, or fewer (at a 64-value boundary)
// when the row proves dense, in its first 64 values or once more than a
// quarter of the values so far needed computing; the caller assembles the
// rest as a dense row. The last values, fewer than 64, are done as one group
// too: 64 bytes can be read from any position of planes 0-4 of a
// PlaneBuffer, which has three more planes and kStreamSlack bytes after them.
//
// The zeros go out with ordinary stores, a group at a time. Non-temporal
// stores, which skip reading the destination's lines first, made a table
// decoded over and over into one destination 10-20 % faster from 2,000
// zones, but a read into a fresh store (whose pages the kernel zeroes
// through the cache as they are first written) 5-8 % slower; a memset of
// the row before its values gained nothing.
#if defined(TESSERA_SSE2)
template <bool kScaled, class Groups>
std::size_t assemble_fixed_sparse_groups(const std::uint8_t* const* p, std::size_t n, double* __restrict out) {
    std::size_t i = 0;
    if (n >= 64 && dense_group(Groups::template nonzero<kScaled>(p, 0))) return 0;
    std::size_t computed = 0;
    for (; i + 64 <= n; i += 64) {
        Groups::clear(out + i);
        computed += compute_group<kScaled>(p, i, Groups::template nonzero<kScaled>(p, i), out + i);
        if (4 * computed > i + 64 + 64) [[unlikely]] return i + 64;
    }
    static_assert(kStreamSlack >= 63);
    if (i < n) {
        const std::size_t count = n - i;  // 1..63
        std::fill(out + i, out + n, 0.0);
        compute_group<kScaled>(p, i, Groups::template nonzero<kScaled>(p, i) & ((std::uint64_t{1} << count) - 1),
                               out + i);
    }
    return n;
}
#endif

#if defined(TESSERA_AVX2)
template <bool kScaled>
TESSERA_TARGET_AVX2_FLAT std::size_t assemble_fixed_sparse_avx2(const std::uint8_t* const* p, std::size_t n,
                                                                double* __restrict out) {
    return assemble_fixed_sparse_groups<kScaled, Avx2Groups>(p, n, out);
}
#endif

template <bool kScaled>
std::size_t assemble_fixed_sparse(const std::uint8_t* const* p, std::size_t n, double* __restrict out,
                                  SimdLevel level) {
#if defined(TESSERA_AVX2)
    if (level >= SimdLevel::avx2) return assemble_fixed_sparse_avx2<kScaled>(p, n, out);
#endif
#if defined(TESSERA_SSE2)
    if (level >= SimdLevel::sse2) return assemble_fixed_sparse_groups<kScaled, Sse2Groups>(p, n, out);
#endif
    (void)level;
    for (std::size_t i = 0; i < n; ++i) out[i] = fixed_value<kScaled>(p, i);
    return n;
}

// A dense row, from the values at p[k] + 0 on: n values.
void assemble_fixed_dense(const std::uint8_t* const* p, bool scaled, std::size_t n, double* __restrict out,
                          SimdLevel level) {
    if (!scaled) {
        assemble_fixed_shared_exponent<false>(p, 0, false, n, out, level);
        return;
    }
    // Rows written by the encoder have one exponent (the table's decimals) on
    // every non-zero magnitude and 0 on zeros, so the largest exponent is
    // normally the only one that matters, and one divisor serves the row.
    // The same pass counts the zero magnitudes, which decide how to divide.
    const std::uint8_t* __restrict p4 = p[4];
    std::uint8_t top = 0;
    std::size_t zeros = 0;
    std::size_t i = 0;
#if defined(TESSERA_SSE2)
    {
        __m128i high = _mm_setzero_si128();
        __m128i sums = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            high = _mm_max_epu8(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p4 + i)));
            const __m128i any =
                _mm_or_si128(_mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + i)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1] + i))),
                             _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[2] + i)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[3] + i))));
            // Zero magnitudes counted as bytes of 1 summed (the target may
            // lack a population count instruction).
            const __m128i zero = _mm_and_si128(_mm_cmpeq_epi8(any, _mm_setzero_si128()), _mm_set1_epi8(1));
            sums = _mm_add_epi64(sums, _mm_sad_epu8(zero, _mm_setzero_si128()));
        }
        alignas(16) std::uint8_t highs[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(highs), high);
        for (const std::uint8_t h : highs) top = std::max(top, static_cast<std::uint8_t>(h >> 4));
        zeros = static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i < n; ++i) top = std::max(top, static_cast<std::uint8_t>(p4[i] >> 4));
    if (assemble_fixed_shared_exponent<true>(p, top, 4 * zeros >= 3 * n, n, out, level)) return;

    // Exponents that vary within the row: one divisor per value.
    for (std::size_t j = 0; j < n; ++j) out[j] = fixed_value<true>(p, j);
}

void assemble_fixed(const PlaneBuffer& planes, bool scaled, std::size_t n, double* __restrict out,
                    SimdLevel level) {
    const std::uint8_t* p[5] = {planes.plane(0), planes.plane(1), planes.plane(2), planes.plane(3),
                                planes.plane(4)};
    const std::size_t done =
        scaled ? assemble_fixed_sparse<true>(p, n, out, level) : assemble_fixed_sparse<false>(p, n, out, level);
    if (done == n) return;
    for (const std::uint8_t*& plane : p) plane += done;
    assemble_fixed_dense(p, scaled, n - done, out + done, level);
}

// What the preamble and descriptor say about a payload: how its values are
// assembled and which planes follow.
enum class Form : std::uint8_t { zero, doubles, singles, fixed };

struct Layout {
    Form form = Form::zero;
    std::uint8_t descriptor = 0;
    int count = 0;  // planes 0..count-1, present where their bit is set
    std::span<const std::uint8_t> rest;
};

// The checks before any plane: preamble, then the descriptor for the type code.
inline Result<Layout> read_layout(TypeCode type_code, std::span<const std::uint8_t> payload) {
    if (payload.size() < 3) [[unlikely]] return std::unexpected(Error::unexpected_eof());
    if (payload[0] != kPreamble || payload[1] != kPreamble) [[unlikely]]
        return std::unexpected(Error::invalid_preamble(payload[0], payload[1]));
    const std::uint8_t d = payload[2];
    const std::span<const std::uint8_t> rest = payload.subspan(3);
    if (d == kZeroRow) {
        if (!rest.empty()) [[unlikely]] return std::unexpected(Error::trailing_bytes());
        return Layout{Form::zero, d, 0, rest};
    }
    if (d == kFullDouble || type_code.kind == TypeCode::Kind::double_) return Layout{Form::doubles, d, 8, rest};
    if (type_code.kind == TypeCode::Kind::single) {
        if (d != kSingle) [[unlikely]] return std::unexpected(Error::invalid_descriptor(type_code, d));
        return Layout{Form::singles, d, 5, rest};
    }
    // Fixed point: the table's own number of decimals plays no part, every
    // value carries its exponent in its scale byte.
    if (d & 0x07) [[unlikely]] return std::unexpected(Error::invalid_descriptor(type_code, d));
    return Layout{Form::fixed, d, 5, rest};
}

// The checks after the planes, then the values.
inline Result<void> assemble(const Layout& layout, const PlaneBuffer& planes, std::span<double> out,
                             SimdLevel level) {
    const std::size_t n = out.size();
    switch (layout.form) {
        case Form::zero: std::fill(out.begin(), out.end(), 0.0); break;
        case Form::doubles: assemble_doubles(planes, n, out.data(), level); break;
        case Form::singles:
            if (!all_markers(planes.plane(4), n)) [[unlikely]] {
                const std::uint8_t* marker = planes.plane(4);
                const std::uint8_t* bad =
                    std::find_if(marker, marker + n, [](std::uint8_t b) { return b != 0xFF; });
                return fail(Error::invalid_float32_marker(static_cast<std::uint64_t>(bad - marker), *bad));
            }
            assemble_singles(planes, n, out.data(), level);
            break;
        case Form::fixed: assemble_fixed(planes, (layout.descriptor & 0x08) != 0, n, out.data(), level); break;
    }
    return {};
}

}  // namespace

Result<void> decode_row(TypeCode type_code, std::span<const std::uint8_t> payload, PlaneBuffer& planes,
                        std::span<double> out) {
    return decode_row(type_code, payload, planes, out, simd_level());
}

Result<void> decode_row(TypeCode type_code, std::span<const std::uint8_t> payload, PlaneBuffer& planes,
                        std::span<double> out, SimdLevel level) {
    assert(planes.stride() >= out.size());
    level = std::min(level, supported_simd_level());
    TESSERA_ASSIGN(const Layout layout, read_layout(type_code, payload));
    if (layout.count != 0) {
        if (auto r = decode_planes(layout.rest, layout.descriptor, layout.count, planes, out.size()); !r)
            [[unlikely]]
            return r;
    }
    return assemble(layout, planes, out, level);
}

RowsDecoder::RowsDecoder(std::size_t zone_count) : zone_count_(zone_count), a_(zone_count), b_(zone_count) {}

std::expected<void, RowsFailure> RowsDecoder::decode(std::span<const RowJob> jobs) {
    return decode(jobs, simd_level());
}

std::expected<void, RowsFailure> RowsDecoder::decode(std::span<const RowJob> jobs, SimdLevel level) {
    const std::size_t n = zone_count_;
    level = std::min(level, supported_simd_level());
    std::optional<RowsFailure> failure;
    // Decodes a row alone, with planes that no lane is using, and notes its
    // error (decode_row's, the one to report) if it has one.
    auto decode_one = [&](std::size_t index, PlaneBuffer& planes) {
        const RowJob& job = jobs[index];
        auto r = decode_row(job.type_code, job.payload, planes, {job.out, n}, level);
        if (r || (failure && failure->index < index)) [[likely]] return;
        failure = RowsFailure{index, std::move(r).error()};
    };

    // Fixed-point rows go through two lanes, each decoding one row's
    // planes as a stream of chunks; the two streams advance side by side, and
    // a lane whose row is complete assembles it and takes the next such row.
    struct Lane {
        PlaneBuffer* planes = nullptr;
        PlaneStream stream;
        Layout layout;
        std::size_t index = 0;
        bool busy = false;
    };
    Lane lanes[2];
    lanes[0].planes = &a_;
    lanes[1].planes = &b_;
    auto finish = [&](Lane& lane) {
        lane.busy = false;
        if (lane.stream.state() == PlaneStream::State::done) [[likely]] {
            (void)assemble(lane.layout, *lane.planes, {jobs[lane.index].out, n}, level);
        } else {
            decode_one(lane.index, *lane.planes);
        }
    };
    auto idle_planes = [&]() -> PlaneBuffer& { return lanes[0].busy ? *lanes[1].planes : *lanes[0].planes; };

    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const RowJob& job = jobs[i];
        auto layout = read_layout(job.type_code, job.payload);
        if (!layout) [[unlikely]] {
            decode_one(i, idle_planes());
            continue;
        }
        if (layout->form == Form::zero) {
            std::fill(job.out, job.out + n, 0.0);
            continue;
        }
        // Fixed-point rows take the lanes: the planes of sparse and middling
        // rows are chains of short chunks, where overlapping two chains pays,
        // and the long literals of dense rows cost the same either way.
        // Planes of doubles and singles are mostly long literals, and two
        // rows' planes at once only crowd the cache.
        if (layout->form != Form::fixed) {
            decode_one(i, idle_planes());
            continue;
        }
        Lane& lane = lanes[0].busy ? lanes[1] : lanes[0];
        lane.stream.start(layout->rest, layout->descriptor, layout->count, *lane.planes, n, job.out);
        lane.layout = *layout;
        lane.index = i;
        lane.busy = true;
        if (!(lanes[0].busy && lanes[1].busy)) continue;
        advance_plane_streams(lanes[0].stream, lanes[1].stream, level);
        for (Lane& l : lanes) {
            if (l.stream.state() != PlaneStream::State::running) finish(l);
        }
    }
    for (Lane& l : lanes) {
        if (!l.busy) continue;
        finish_plane_stream(l.stream, level);
        finish(l);
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace tessera
