// Row record payload decoder. Every check (preamble, descriptor, the chunks
// of every plane, trailing bytes, float32 markers) runs before the first
// value is written, so a damaged payload leaves the caller's row as it was.
// The planes are then assembled into doubles by one loop per descriptor form.
#include "decode.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace tessera {
namespace {

constexpr std::uint8_t kPreamble = 0x80;
constexpr std::uint8_t kZeroRow = 0x00;
constexpr std::uint8_t kFullDouble = 0xFF;
constexpr std::uint8_t kSingle = 0xF8;

// Powers of ten up to 10^15 are exact doubles, so one division by an entry
// rounds the same way as dividing by the exact power.
constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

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

// Value i is the double whose bit pattern has byte k = plane k[i].
void assemble_doubles(const PlaneBuffer& planes, std::size_t n, double* __restrict out) {
    const std::uint8_t* __restrict p0 = planes.plane(0);
    const std::uint8_t* __restrict p1 = planes.plane(1);
    const std::uint8_t* __restrict p2 = planes.plane(2);
    const std::uint8_t* __restrict p3 = planes.plane(3);
    const std::uint8_t* __restrict p4 = planes.plane(4);
    const std::uint8_t* __restrict p5 = planes.plane(5);
    const std::uint8_t* __restrict p6 = planes.plane(6);
    const std::uint8_t* __restrict p7 = planes.plane(7);
    for (std::size_t i = 0; i < n; ++i) {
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

void assemble_singles(const PlaneBuffer& planes, std::size_t n, double* __restrict out) {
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

// Value i = M / 10^e negated when bit 0 of the scale byte is set, for one
// exponent e shared by the row; returns false (having written garbage) when
// a value with a non-zero magnitude has another exponent.
bool assemble_fixed_shared_exponent(const PlaneBuffer& planes, std::uint8_t e, std::size_t n,
                                    double* __restrict out) {
    const std::uint8_t* __restrict p0 = planes.plane(0);
    const std::uint8_t* __restrict p1 = planes.plane(1);
    const std::uint8_t* __restrict p2 = planes.plane(2);
    const std::uint8_t* __restrict p3 = planes.plane(3);
    const std::uint8_t* __restrict p4 = planes.plane(4);
    const double divisor = kPow10[e];
    std::uint32_t other_exponent = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t m = magnitude(p0, p1, p2, p3, i);
        const std::uint32_t s = p4[i];
        // A zero magnitude gives +0.0 whatever its exponent.
        other_exponent |= static_cast<std::uint32_t>(m != 0) & static_cast<std::uint32_t>((s >> 4) != e);
        const double v = to_double(m) / divisor;
        // Negation flips the sign bit only, so a zero magnitude gives -0.0.
        const std::uint64_t sign = static_cast<std::uint64_t>(s & 1) << 63;
        out[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ sign);
    }
    return other_exponent == 0;
}

void assemble_fixed(const PlaneBuffer& planes, bool scaled, std::size_t n, double* __restrict out) {
    const std::uint8_t* __restrict p0 = planes.plane(0);
    const std::uint8_t* __restrict p1 = planes.plane(1);
    const std::uint8_t* __restrict p2 = planes.plane(2);
    const std::uint8_t* __restrict p3 = planes.plane(3);
    if (!scaled) {
        for (std::size_t i = 0; i < n; ++i) out[i] = to_double(magnitude(p0, p1, p2, p3, i));
        return;
    }
    // Rows written by the encoder have one exponent (the table's decimals) on
    // every non-zero magnitude and 0 on zeros, so the largest exponent is
    // normally the only one that matters, and one divisor serves the row.
    const std::uint8_t* __restrict p4 = planes.plane(4);
    std::uint8_t top = 0;
    for (std::size_t i = 0; i < n; ++i) top = std::max(top, static_cast<std::uint8_t>(p4[i] >> 4));
    if (assemble_fixed_shared_exponent(planes, top, n, out)) return;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t s = p4[i];
        const double v = to_double(magnitude(p0, p1, p2, p3, i)) / kPow10[s >> 4];
        const std::uint64_t sign = static_cast<std::uint64_t>(s & 1) << 63;
        out[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ sign);
    }
}

}  // namespace

Result<void> decode_row(TypeCode type_code, std::span<const std::uint8_t> payload, PlaneBuffer& planes,
                        std::span<double> out) {
    const std::size_t n = out.size();
    assert(planes.stride() >= n);
    if (payload.size() < 3) [[unlikely]] return fail(Error::unexpected_eof());
    if (payload[0] != kPreamble || payload[1] != kPreamble) [[unlikely]]
        return fail(Error::invalid_preamble(payload[0], payload[1]));
    const std::uint8_t d = payload[2];
    const std::span<const std::uint8_t> rest = payload.subspan(3);

    if (d == kZeroRow) {
        if (!rest.empty()) [[unlikely]] return fail(Error::trailing_bytes());
        std::fill(out.begin(), out.end(), 0.0);
        return {};
    }
    if (d == kFullDouble || type_code.kind == TypeCode::Kind::double_) {
        if (auto r = decode_planes(rest, d, 8, planes, n); !r) [[unlikely]] return r;
        assemble_doubles(planes, n, out.data());
        return {};
    }
    if (type_code.kind == TypeCode::Kind::single) {
        if (d != kSingle) [[unlikely]] return fail(Error::invalid_descriptor(type_code, d));
        if (auto r = decode_planes(rest, d, 5, planes, n); !r) [[unlikely]] return r;
        const std::uint8_t* marker = planes.plane(4);
        const std::uint8_t* bad = std::find_if(marker, marker + n, [](std::uint8_t b) { return b != 0xFF; });
        if (bad != marker + n) [[unlikely]]
            return fail(Error::invalid_float32_marker(static_cast<std::uint64_t>(bad - marker), *bad));
        assemble_singles(planes, n, out.data());
        return {};
    }
    // Fixed point: the table's own number of decimals plays no part, every
    // value carries its exponent in its scale byte.
    if (d & 0x07) [[unlikely]] return fail(Error::invalid_descriptor(type_code, d));
    if (auto r = decode_planes(rest, d, 5, planes, n); !r) [[unlikely]] return r;
    assemble_fixed(planes, (d & 0x08) != 0, n, out.data());
    return {};
}

}  // namespace tessera
