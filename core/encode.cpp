// Row record payload encoder. Picks the descriptor form of a row, converts
// its values into byte planes in one pass (gathering which planes hold a
// non-zero byte in the same loop) and compresses the planes. Fixed point and
// single precision fall back to the exact full double form for the whole row
// as soon as one value does not fit; the per-value loops record that in a
// flag instead of leaving early, so the compiler can vectorise them, and the
// row is redone only in that rare case.
#include "encode.hpp"

#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

namespace tessera {
namespace {

constexpr std::uint8_t kPreamble = 0x80;
constexpr std::uint8_t kZeroRow = 0x00;
constexpr std::uint8_t kFullDouble = 0xFF;
constexpr std::uint8_t kSingle = 0xF8;

constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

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

// +0.0 and -0.0 count as zero, NaN does not. Checked in blocks so that a
// row with an early non-zero value is rejected at once.
bool is_zero_row(std::span<const double> row) {
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    for (; i + kBlock <= row.size(); i += kBlock) {
        bool zero = true;
        for (std::size_t j = 0; j < kBlock; ++j) zero &= row[i + j] == 0.0;
        if (!zero) return false;
    }
    for (; i < row.size(); ++i) {
        if (row[i] != 0.0) return false;
    }
    return true;
}

// Splits the bit patterns of the row into planes 0..7 and returns a mask with
// bit 7-k set when plane k holds a non-zero byte.
std::uint8_t split_doubles(std::span<const double> row, PlaneBuffer& planes) {
    const std::size_t n = row.size();
    const double* __restrict v = row.data();
    std::uint8_t* __restrict p0 = planes.plane(0);
    std::uint8_t* __restrict p1 = planes.plane(1);
    std::uint8_t* __restrict p2 = planes.plane(2);
    std::uint8_t* __restrict p3 = planes.plane(3);
    std::uint8_t* __restrict p4 = planes.plane(4);
    std::uint8_t* __restrict p5 = planes.plane(5);
    std::uint8_t* __restrict p6 = planes.plane(6);
    std::uint8_t* __restrict p7 = planes.plane(7);
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(v[i]);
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
    std::uint8_t present = 0;
    for (int k = 0; k < 8; ++k) {
        if ((any >> (8 * k)) & 0xFF) present |= static_cast<std::uint8_t>(0x80 >> k);
    }
    return present;
}

// Appends planes 0..count-1 whose bit (7-k) is set in `present`.
void append_planes(const PlaneBuffer& planes, std::uint8_t present, int count, std::size_t n, ByteBuffer& out) {
    for (int k = 0; k < count; ++k) {
        if (present & (0x80 >> k)) encode_plane({planes.plane(k), n}, out);
    }
}

void encode_full_double(std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out) {
    split_doubles(row, planes);
    append_header(out, kFullDouble);
    append_planes(planes, kFullDouble, 8, row.size(), out);
}

void encode_selective_double(std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out) {
    const std::uint8_t present = split_doubles(row, planes);
    append_header(out, present);
    append_planes(planes, present, 8, row.size(), out);
}

// A NaN keeps its sign and the top of its fraction and is made quiet; done by
// hand so that the stored bits do not depend on how the FPU narrows NaNs.
inline std::uint32_t narrow_nan(std::uint64_t bits) {
    return static_cast<std::uint32_t>((bits >> 32) & 0x80000000u) | 0x7FC00000u |
           static_cast<std::uint32_t>((bits >> 29) & 0x003FFFFFu);
}

void encode_single(std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out) {
    const std::size_t n = row.size();
    const double* __restrict v = row.data();
    std::uint8_t* __restrict p0 = planes.plane(0);
    std::uint8_t* __restrict p1 = planes.plane(1);
    std::uint8_t* __restrict p2 = planes.plane(2);
    std::uint8_t* __restrict p3 = planes.plane(3);
    bool overflow = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t db = std::bit_cast<std::uint64_t>(v[i]);
        // Round to nearest even (the default mode); a finite double at or
        // above the single range becomes infinite here.
        const std::uint32_t converted = std::bit_cast<std::uint32_t>(static_cast<float>(v[i]));
        const bool is_nan = (db & 0x7FFFFFFFFFFFFFFFULL) > 0x7FF0000000000000ULL;
        const bool was_finite = (db & 0x7FF0000000000000ULL) != 0x7FF0000000000000ULL;
        overflow |= was_finite & ((converted & 0x7FFFFFFFu) == 0x7F800000u);
        const std::uint32_t fb = is_nan ? narrow_nan(db) : converted;
        p0[i] = static_cast<std::uint8_t>(fb);
        p1[i] = static_cast<std::uint8_t>(fb >> 8);
        p2[i] = static_cast<std::uint8_t>(fb >> 16);
        p3[i] = static_cast<std::uint8_t>(fb >> 24);
    }
    if (overflow) [[unlikely]] {
        encode_full_double(row, planes, out);
        return;
    }
    std::memset(planes.plane(4), 0xFF, n);
    append_header(out, kSingle);
    append_planes(planes, 0xF8, 5, n, out);
}

void encode_fixed(std::uint8_t decimals, std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out) {
    const std::size_t n = row.size();
    const double scale = kPow10[decimals];
    const std::uint8_t exponent = static_cast<std::uint8_t>(decimals << 4);
    const double* __restrict v = row.data();
    std::uint8_t* __restrict p0 = planes.plane(0);
    std::uint8_t* __restrict p1 = planes.plane(1);
    std::uint8_t* __restrict p2 = planes.plane(2);
    std::uint8_t* __restrict p3 = planes.plane(3);
    std::uint8_t* __restrict p4 = planes.plane(4);
    bool unfit = false;
    std::uint32_t any_magnitude = 0;
    std::uint8_t any_scale = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = v[i] * scale;
        const double shifted = std::fabs(x) + kRoundShift;
        const double rounded = shifted - kRoundShift;
        // NaN, infinities and magnitudes beyond 2^32 - 1 (which covers every
        // |x| >= 2^52, where the shift stops being exact) all fail this test.
        unfit |= !(rounded <= kMaxMagnitude);
        // For rounded < 2^52 the low bits of the shifted pattern are the
        // integer itself.
        const std::uint32_t m = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(shifted));
        const std::uint8_t negative = static_cast<std::uint8_t>(std::bit_cast<std::uint64_t>(x) >> 63);
        const std::uint8_t s = m != 0 ? static_cast<std::uint8_t>(exponent | negative) : std::uint8_t{0};
        any_magnitude |= m;
        any_scale |= s;
        p0[i] = static_cast<std::uint8_t>(m);
        p1[i] = static_cast<std::uint8_t>(m >> 8);
        p2[i] = static_cast<std::uint8_t>(m >> 16);
        p3[i] = static_cast<std::uint8_t>(m >> 24);
        p4[i] = s;
    }
    if (unfit) [[unlikely]] {
        encode_full_double(row, planes, out);
        return;
    }
    std::uint8_t present = 0;
    for (int k = 0; k < 4; ++k) {
        if ((any_magnitude >> (8 * k)) & 0xFF) present |= static_cast<std::uint8_t>(0x80 >> k);
    }
    if (any_scale != 0) present |= 0x08;
    append_header(out, present);
    append_planes(planes, present, 5, n, out);
}

}  // namespace

void encode_row(TypeCode type_code, std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out) {
    assert(planes.stride() >= row.size());
    if (is_zero_row(row)) {
        append_header(out, kZeroRow);
        return;
    }
    switch (type_code.kind) {
        case TypeCode::Kind::double_: encode_selective_double(row, planes, out); return;
        case TypeCode::Kind::single: encode_single(row, planes, out); return;
        case TypeCode::Kind::fixed:
            // Validation refuses more than nine decimals; should such a code
            // still arrive, its exponent has no scale nibble, so the row is
            // stored exactly instead.
            if (type_code.decimals > 9) [[unlikely]] {
                encode_full_double(row, planes, out);
                return;
            }
            encode_fixed(type_code.decimals, row, planes, out);
            return;
    }
}

}  // namespace tessera
