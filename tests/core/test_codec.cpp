// Row codec: payload bytes against values, bit for bit, in both directions;
// the decoder's failures with their fields (and the row left untouched); the
// fall-backs of the encoder; and seeded round trips for every type code with
// the rounding of each code computed here independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decode.hpp"
#include "encode.hpp"
#include "simd_levels.hpp"
#include "support.hpp"

namespace tessera {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::hex;

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const TypeCode kD = TypeCode::double_();
const TypeCode kS = TypeCode::single();
TypeCode fixed(int d) { return TypeCode::fixed(static_cast<std::uint8_t>(d)); }

std::vector<TypeCode> all_type_codes() {
    std::vector<TypeCode> codes;
    for (int d = 0; d <= 9; ++d) codes.push_back(fixed(d));
    codes.push_back(kS);
    codes.push_back(kD);
    return codes;
}

Bytes encode(TypeCode tc, const std::vector<double>& row) {
    PlaneBuffer planes(row.size());
    ByteBuffer out;
    encode_row(tc, row, planes, out);
    return Bytes(out.data(), out.data() + out.size());
}

Result<std::vector<double>> decode(TypeCode tc, const Bytes& payload, std::size_t n) {
    PlaneBuffer planes(n);
    std::vector<double> row(n, 42.0);
    TESSERA_TRY(decode_row(tc, payload, planes, row));
    return row;
}

// Element-wise on the bit patterns, so that -0.0 and NaN payloads count.
::testing::AssertionResult same_bits(const std::vector<double>& got, const std::vector<double>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (bits_of(got[i]) != bits_of(want[i])) {
            return ::testing::AssertionFailure() << "index " << i << ": got " << got[i] << " (0x" << std::hex
                                                 << bits_of(got[i]) << "), want " << want[i] << " (0x"
                                                 << bits_of(want[i]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Values and payloads that the encoder writes and the decoder reads back.

struct Example {
    const char* name;
    TypeCode type_code;
    std::vector<double> values;   // what is encoded
    std::string payload;          // what the encoder writes
    std::vector<double> decoded;  // what reading that payload gives; empty = values
};

const std::string kFiveE8AndOne =
    "80 80 FF 02 00 00 00 02 00 00 00 02 00 00 00 02 00 00 00 02 00 65 00 02 00 CD 00 02 00 BD F0 02 00 41 3F";

const Example kExamples[] = {
    {"fixed2_scale_plane", fixed(2), {1.5, 0, -2.25, 1.5}, "80 80 88 04 00 96 00 E1 96 04 00 20 00 21 20", {}},
    {"single_runs", kS, {1.0, 1.0, 1.0}, "80 80 F8 03 80 00 03 80 00 03 80 80 03 80 3F 03 80 FF", {}},
    {"double_top_planes", kD, {1.0, 2.0}, "80 80 03 02 00 F0 00 02 00 3F 40", {}},
    {"fixed0_run_and_literal", fixed(0), {3, 3, 3, 3, 7}, "80 80 80 04 80 03 01 00 07", {}},
    {"fixed1_overflow_full_double", fixed(1), {5e8, 1.0}, kFiveE8AndOne, {}},
    {"double_plane7_only", kD, {3.0517578125e-05}, "80 80 01 01 00 3F", {}},
    // Half-even rounding after one multiplication: 12.5 -> 12; 0.135 * 100 is
    // just above 13.5; 1.005 * 100 just below 100.5; -0.4 -> -0.0, scale 0.
    {"fixed2_rounding", fixed(2), {0.125, 0.135, 1.005, -0.004},
     "80 80 88 04 00 0C 0E 64 00 03 80 20 01 00 00", {0.12, 0.14, 1.0, 0.0}},
    {"fixed2_ties_to_even", fixed(2), {0.375, 0.625, 2.5}, "80 80 88 03 00 26 3E FA 03 80 20", {0.38, 0.62, 2.5}},
    {"fixed0_negative_zero_dropped", fixed(0), {-0.4, 0.6}, "80 80 80 02 00 00 01", {0.0, 1.0}},
    {"fixed0_largest_magnitude", fixed(0), {4294967295.0, 1.0},
     "80 80 F0 02 00 FF 01 02 00 FF 00 02 00 FF 00 02 00 FF 00", {}},
    {"fixed3_nan_full_double", fixed(3), {kNaN, 1.0},
     "80 80 FF 02 00 00 00 02 00 00 00 02 00 00 00 02 00 00 00 02 00 00 00 02 00 00 00 02 00 F8 F0 02 00 7F 3F",
     {}},
    {"single_precision_loss", kS, {0.1, -2.0}, "80 80 F8 02 00 CD 00 02 00 CC 00 02 00 CC 00 02 00 3D C0 02 00 FF FF",
     {0.10000000149011612, -2.0}},
    {"double_negative_zeros_are_zero_row", kD, {-0.0, 0.0}, "80 80 00", {0.0, 0.0}},
    {"double_negative_zero_kept", kD, {-0.0, 1.0}, "80 80 03 02 00 00 F0 02 00 80 3F", {}},
    {"fixed5_zero_row", fixed(5), {0, 0, 0}, "80 80 00", {}},
    {"single_zero_row", kS, {0.0, -0.0}, "80 80 00", {0.0, 0.0}},
    {"fixed2_all_round_to_zero", fixed(2), {0.004, -0.004}, "80 80 00", {0.0, 0.0}},
    // Bits 7-k for planes 0, 6 and 7 of a signalling NaN with payload 1.
    {"double_signalling_nan", kD, {from_bits(0x7FF0000000000001)}, "80 80 83 01 00 01 01 00 F0 01 00 7F", {}},
    // Single precision keeps the sign and the top of the payload of a NaN and
    // makes it quiet.
    {"single_nan_payload", kS, {from_bits(0xFFF4000020000000)},
     "80 80 F8 01 00 01 01 00 00 01 00 E0 01 00 FF 01 00 FF", {from_bits(0xFFFC000020000000)}},
    {"single_infinities", kS, {-kInf, kInf},
     "80 80 F8 02 00 00 00 02 00 00 00 02 00 80 80 02 00 FF 7F 02 00 FF FF", {}},
    // Below the single range: a subnormal single, then zeros that keep their sign.
    {"single_underflow", kS, {1e-40, 1e-46, -1e-46},
     "80 80 F8 03 00 C2 00 00 03 00 16 00 00 03 00 01 00 00 03 00 00 00 80 03 80 FF",
     {static_cast<double>(std::bit_cast<float>(0x000116C2u)), 0.0, -0.0}},
    {"single_largest_finite", kS, {3.4028235677973362e+38},
     "80 80 F8 01 00 FF 01 00 FF 01 00 7F 01 00 7F 01 00 FF", {3.4028234663852886e+38}},
    {"double_smallest_subnormal", kD, {from_bits(1)}, "80 80 80 01 00 01", {}},
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.name; }

class CodecExample : public testing::TestWithParam<Example> {};

TEST_P(CodecExample, EncodesToThePayload) {
    const Example& e = GetParam();
    EXPECT_EQ(encode(e.type_code, e.values), hex(e.payload));
}

TEST_P(CodecExample, DecodesThePayload) {
    const Example& e = GetParam();
    auto row = decode(e.type_code, hex(e.payload), e.values.size());
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_TRUE(same_bits(*row, e.decoded.empty() ? e.values : e.decoded));
}

INSTANTIATE_TEST_SUITE_P(Rows, CodecExample, testing::ValuesIn(kExamples),
                         [](const testing::TestParamInfo<Example>& test_info) { return std::string(test_info.param.name); });

// ---------------------------------------------------------------------------
// Forms that only the decoder meets.

struct DecodeOnly {
    const char* name;
    TypeCode type_code;
    std::string payload;
    std::vector<double> values;
};

const DecodeOnly kDecodeOnly[] = {
    {"fixed_exponent_15", fixed(2), "80 80 88 01 00 01 01 00 F0", {1e-15}},
    {"fixed_scale_bits_1_to_3_ignored", fixed(2), "80 80 88 01 00 05 01 00 0E", {5.0}},
    {"fixed_scale_plane_only_negative_zero", fixed(2), "80 80 08 01 00 01", {-0.0}},
    {"fixed_no_scale_plane_ignores_decimals", fixed(9), "80 80 80 01 00 07", {7.0}},
    {"fixed_full_magnitude_negative", fixed(0), "80 80 F8 01 00 FF 01 00 FF 01 00 FF 01 00 FF 01 00 91",
     {-(4294967295.0 / 1e9)}},
    // Per-value exponents and signs in one row.
    {"fixed_mixed_exponents", fixed(3), "80 80 88 03 80 07 03 00 00 11 30", {7.0, -0.7, 0.007}},
    // Planes present although all their bytes are zero; chunks split where
    // the encoder would not split them.
    {"fixed_zero_planes_present", fixed(1),
     "80 80 F8 01 80 05 01 80 05 01 00 00 03 80 00 03 80 00 03 80 00 02 80 10 01 00 00",
     {0.5, 0.5, 0.0}},
    {"double_plane_as_single_byte_chunks", kD, "80 80 01 01 00 3F 01 80 40", {3.0517578125e-05, 2.0}},
    // A signalling single NaN widens without becoming quiet.
    {"single_signalling_nan", kS, "80 80 F8 01 00 01 01 00 00 01 00 80 01 00 7F 01 00 FF",
     {from_bits(0x7FF0000020000000)}},
};

void PrintTo(const DecodeOnly& c, std::ostream* os) { *os << c.name; }

class DecodeOnlyForm : public testing::TestWithParam<DecodeOnly> {};

TEST_P(DecodeOnlyForm, GivesTheValues) {
    const DecodeOnly& c = GetParam();
    auto row = decode(c.type_code, hex(c.payload), c.values.size());
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_TRUE(same_bits(*row, c.values));
}

INSTANTIATE_TEST_SUITE_P(Rows, DecodeOnlyForm, testing::ValuesIn(kDecodeOnly),
                         [](const testing::TestParamInfo<DecodeOnly>& test_info) { return std::string(test_info.param.name); });

TEST(DecodeRow, ZeroRowAndFullDoubleFormAreValidForEveryTypeCode) {
    for (TypeCode tc : all_type_codes()) {
        auto zeros = decode(tc, hex("80 80 00"), 3);
        ASSERT_TRUE(zeros.has_value()) << tc.display() << ": " << zeros.error().message();
        EXPECT_TRUE(same_bits(*zeros, {0.0, 0.0, 0.0})) << tc.display();
        auto full = decode(tc, hex(kFiveE8AndOne), 2);
        ASSERT_TRUE(full.has_value()) << tc.display() << ": " << full.error().message();
        EXPECT_TRUE(same_bits(*full, {5e8, 1.0})) << tc.display();
    }
}

TEST(DecodeRow, PerValueExponentsAndSignsAcrossALongRow) {
    // Every magnitude 7, with exponents 0..15 and signs varying along the
    // row: in whole blocks of sixteen only (n = 32), and in a tail as well.
    const double pow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    for (int n : {32, 40}) {
        char header[64];
        std::snprintf(header, sizeof header, "80 80 88 %02X 80 07 %02X 00", n, n);
        std::string payload = header;
        std::vector<double> want;
        for (int i = 0; i < n; ++i) {
            const int e = (i * 7) % 16;
            const bool negative = i % 3 == 1;
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02X", (e << 4) | (negative ? 1 : 0));
            payload += byte;
            want.push_back(negative ? -(7.0 / pow10[e]) : 7.0 / pow10[e]);
        }
        auto row = decode(fixed(2), hex(payload), static_cast<std::size_t>(n));
        ASSERT_TRUE(row.has_value()) << row.error().message();
        EXPECT_TRUE(same_bits(*row, want)) << "n=" << n;
    }
}

TEST(DecodeRow, ReusedPlaneBufferNeedsNoClearing) {
    // A row with every plane non-zero, then rows whose absent planes must read
    // as zero, all through one buffer wider than the row.
    PlaneBuffer planes(16);
    std::vector<double> row(2);
    ASSERT_TRUE(decode_row(kD, hex(kFiveE8AndOne), planes, row).has_value());
    ASSERT_TRUE(decode_row(kD, hex("80 80 03 02 00 F0 00 02 00 3F 40"), planes, row).has_value());
    EXPECT_TRUE(same_bits(row, {1.0, 2.0}));
    ASSERT_TRUE(decode_row(fixed(2), hex("80 80 80 02 00 05 06"), planes, row).has_value());
    EXPECT_TRUE(same_bits(row, {5.0, 6.0}));
}

// ---------------------------------------------------------------------------
// Failures: kind and fields, no offset, and the output row untouched.

struct Failure {
    const char* name;
    TypeCode type_code;
    std::size_t n;
    std::string payload;
    ErrorKind kind;
    std::vector<std::uint64_t> fields;  // numeric payload fields in catalogue order
};

const std::string kSingleRuns = "80 80 F8 03 80 00 03 80 00 03 80 00 03 80 00 ";

// Bytes enough that the damaged chunk is not near the end of the payload.
std::string filler(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " 01";
    return out;
}

const Failure kFailures[] = {
    {"empty_payload", kD, 3, "", ErrorKind::unexpected_eof, {}},
    {"preamble_only", kD, 3, "80 80", ErrorKind::unexpected_eof, {}},
    {"bad_preamble", kD, 3, "80 81 00", ErrorKind::invalid_preamble, {0x80, 0x81}},
    {"bad_first_preamble_byte", kS, 3, "7F 00 F8", ErrorKind::invalid_preamble, {0x7F, 0x00}},
    {"zero_row_with_trailing_byte", kD, 3, "80 80 00 00", ErrorKind::trailing_bytes, {}},
    {"single_descriptor_not_f8", kS, 3, "80 80 88", ErrorKind::invalid_descriptor, {0x88}},
    {"fixed_descriptor_low_bits", fixed(2), 3, "80 80 84", ErrorKind::invalid_descriptor, {0x84}},
    // The descriptor is judged before any plane is read.
    {"fixed_descriptor_before_planes", fixed(7), 3, "80 80 F9 00 00", ErrorKind::invalid_descriptor, {0xF9}},
    {"run_past_plane_end", kD, 3, "80 80 80 04 80 00", ErrorKind::plane_size, {3, 4}},
    {"second_chunk_past_plane_end", kD, 3, "80 80 80 02 00 01 02 02 80 07", ErrorKind::plane_size, {3, 4}},
    {"literal_past_plane_end", fixed(0), 3, "80 80 80 05 00 01 02 03 04 05", ErrorKind::plane_size, {3, 5}},
    {"zero_count_literal", kD, 3, "80 80 80 00 00", ErrorKind::zero_run_count, {}},
    {"zero_count_far_from_end", kD, 3, "80 80 80 00 00" + filler(40), ErrorKind::zero_run_count, {}},
    {"zero_count_run_far_from_end", kD, 40, "80 80 80 10 80 05 00 80" + filler(40), ErrorKind::zero_run_count, {}},
    {"run_past_plane_end_far_from_end", kD, 3, "80 80 80 04 80 00" + filler(40), ErrorKind::plane_size, {3, 4}},
    {"literal_past_plane_end_far_from_end", kD, 40, "80 80 80 10 80 05 19 00" + filler(40), ErrorKind::plane_size,
     {40, 41}},
    {"zero_count_run", kD, 3, "80 80 80 00 80 05", ErrorKind::zero_run_count, {}},
    {"run_without_byte", kD, 3, "80 80 80 03 80", ErrorKind::unexpected_eof, {}},
    {"literal_cut_short", kD, 3, "80 80 80 02 00 01", ErrorKind::unexpected_eof, {}},
    {"chunk_header_cut_short", kD, 3, "80 80 80 01 00 05 01", ErrorKind::unexpected_eof, {}},
    // A plane that ends short of n because the payload ends is end of data,
    // never a size mismatch.
    {"plane_short_of_n", kD, 3, "80 80 80 01 00 05", ErrorKind::unexpected_eof, {}},
    {"later_plane_missing", kS, 3, "80 80 F8 03 80 00 03 80 00", ErrorKind::unexpected_eof, {}},
    {"bad_marker", kS, 3, kSingleRuns + "03 00 FF FE FF", ErrorKind::invalid_float32_marker, {1, 0xFE}},
    {"trailing_checked_before_marker", kS, 3, kSingleRuns + "03 00 FF FE FF 00", ErrorKind::trailing_bytes, {}},
    {"marker_zero_at_start", kS, 2, "80 80 F8 02 80 00 02 80 00 02 80 00 02 80 00 02 80 00",
     ErrorKind::invalid_float32_marker, {0, 0x00}},
    {"full_double_trailing", fixed(1), 2, kFiveE8AndOne + " 00", ErrorKind::trailing_bytes, {}},
    {"selective_double_trailing", kD, 1, "80 80 01 01 00 3F 01", ErrorKind::trailing_bytes, {}},
    {"fixed_trailing", fixed(0), 5, "80 80 80 04 80 03 01 00 07 80", ErrorKind::trailing_bytes, {}},
    // Eight planes of a selective double row, but the last one missing.
    {"full_double_last_plane_missing", kD, 1,
     "80 80 FF 01 00 00 01 00 00 01 00 00 01 00 00 01 00 00 01 00 00 01 00 F0", ErrorKind::unexpected_eof, {}},
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class DecodeFailure : public testing::TestWithParam<Failure> {};

TEST_P(DecodeFailure, ReportsTheErrorAndLeavesTheRowUntouched) {
    const Failure& f = GetParam();
    PlaneBuffer planes(f.n);
    std::vector<double> row(f.n, 42.0);
    const auto result = decode_row(f.type_code, hex(f.payload), planes, row);
    ASSERT_FALSE(result.has_value());
    const Error& e = result.error();
    EXPECT_EQ(e.kind(), f.kind) << e.message();
    EXPECT_FALSE(e.offset().has_value());
    for (std::size_t i = 0; i < f.fields.size(); ++i) EXPECT_EQ(e.field(i), f.fields[i]) << "field " << i;
    if (f.kind == ErrorKind::invalid_descriptor) {
        EXPECT_EQ(e.type_code(), f.type_code);
    }
    for (double v : row) EXPECT_EQ(v, 42.0);
}

INSTANTIATE_TEST_SUITE_P(Rows, DecodeFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& test_info) { return std::string(test_info.param.name); });

TEST(DecodeRow, ErrorMessagesNameTheFields) {
    auto r = decode(kS, hex(kSingleRuns + "03 00 FF FE FF"), 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid float32 marker byte: index 1, expected 0xFF, got 0xFE");
    auto d = decode(fixed(2), hex("80 80 84"), 3);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), "invalid descriptor byte for type code '2': got 0x84");
}

// ---------------------------------------------------------------------------
// Encoder fall-backs and buffer behaviour.

TEST(EncodeRow, FallsBackToTheFullDoubleFormForTheWholeRow) {
    struct Case {
        TypeCode tc;
        std::vector<double> row;
        std::uint8_t descriptor;
    };
    const Case cases[] = {
        {fixed(0), {4294967295.5, 1.0}, 0xFF},   // rounds to 2^32
        {fixed(0), {4294967294.5, 1.0}, 0xF0},   // ties to even: 4294967294 fits
        {fixed(0), {-4294967295.4, 1.0}, 0xF8},  // the sign lives in the scale byte
        {fixed(2), {1.0, kInf}, 0xFF},
        {fixed(2), {-kInf, 1.0}, 0xFF},
        {fixed(2), {1.0, from_bits(0x7FF0000000000001)}, 0xFF},
        {fixed(2), {1e300, 1.0}, 0xFF},  // the product overflows to infinity
        {fixed(9), {4.3, 1.0}, 0xFF},    // 4.3e9 > 2^32 - 1
        {fixed(9), {4.29, 1.0}, 0xF8},
        {kS, {1e39, 1.0}, 0xFF},
        {kS, {-3.4028235677973366e+38}, 0xFF},  // rounds up to infinity
        {kS, {3.4028235677973362e+38}, 0xF8},
        {kS, {kNaN, 1.0}, 0xF8},
        {kS, {-kInf, 1.0}, 0xF8},
        {kD, {kNaN, kInf}, 0x03},
    };
    // Rows long enough to be handled sixteen values at a time, with one
    // value that does not fit among the first sixteen.
    auto long_row = [](double odd_one) {
        std::vector<double> row(21, 1.25);
        row[3] = odd_one;
        return row;
    };
    const Case long_cases[] = {
        {fixed(2), long_row(kNaN), 0xFF},
        {fixed(2), long_row(-kInf), 0xFF},
        {fixed(2), long_row(42949672.96), 0xFF},
        {fixed(2), long_row(42949672.95), 0xF8},
        {kS, long_row(-1e39), 0xFF},
        {kS, long_row(kNaN), 0xF8},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(long_cases), std::end(long_cases));
    for (const Case& c : all) {
        const Bytes payload = encode(c.tc, c.row);
        EXPECT_EQ(payload.at(2), c.descriptor) << c.tc.display() << " " << c.row[0];
        auto back = decode(c.tc, payload, c.row.size());
        ASSERT_TRUE(back.has_value()) << back.error().message();
        if (c.descriptor == 0xFF) {
            EXPECT_TRUE(same_bits(*back, c.row)) << c.tc.display() << " " << c.row[0];
        }
    }
    // The next row starts afresh.
    PlaneBuffer planes(2);
    ByteBuffer out;
    encode_row(fixed(0), std::vector<double>{4294967295.5, 1.0}, planes, out);
    const std::size_t first = out.size();
    encode_row(fixed(0), std::vector<double>{3.0, 1.0}, planes, out);
    EXPECT_EQ(out.data()[2], 0xFF);
    EXPECT_EQ(Bytes(out.data() + first, out.data() + out.size()), hex("80 80 80 02 00 03 01"));
}

TEST(EncodeRow, FullDoubleFormKeepsAllZeroPlanes) {
    // 1e39 and 1.0 have zero bytes in planes 0..3; the full form still writes them.
    const Bytes payload = encode(kS, {1e39, 1.0});
    ASSERT_EQ(payload.at(2), 0xFF);
    auto back = decode(kS, payload, 2);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(same_bits(*back, {1e39, 1.0}));
    // 3 header bytes + 8 planes of at least 3 bytes each.
    EXPECT_GE(payload.size(), 3u + 8 * 3);
}

TEST(EncodeRow, AppendsWithoutAllocatingPerRow) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-1e6, 1e6);
    const std::size_t n = 5000;
    std::vector<double> row(n);
    PlaneBuffer planes(n);
    ByteBuffer out;
    out.push_back(0x99);
    // The widest row there is: eight literal planes.
    for (double& v : row) v = value(rng);
    encode_row(kD, row, planes, out);
    EXPECT_EQ(out.data()[0], 0x99);
    EXPECT_EQ(out.data()[1], 0x80);
    const std::size_t capacity = out.capacity();
    const std::uint8_t* storage = out.data();
    for (int r = 0; r < 200; ++r) {
        for (double& v : row) v = (r % 3 == 0) ? 0.0 : value(rng);
        out.clear();
        encode_row(all_type_codes()[static_cast<std::size_t>(r) % 12], row, planes, out);
        ASSERT_EQ(out.capacity(), capacity) << "row " << r;
        ASSERT_EQ(out.data(), storage) << "row " << r;
    }
}

// ---------------------------------------------------------------------------
// Seeded round trips.

// What a row reads back as after encoding with `tc`, computed from the
// rounding rules directly (not through the codec).
std::vector<double> expected_after(TypeCode tc, const std::vector<double>& row) {
    bool all_zero = true;
    for (double v : row) all_zero &= (v == 0.0);
    if (all_zero) return std::vector<double>(row.size(), 0.0);
    std::vector<double> out(row.size());
    if (tc.kind == TypeCode::Kind::double_) return row;
    if (tc.kind == TypeCode::Kind::single) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            const float f = static_cast<float>(row[i]);
            if (std::isfinite(row[i]) && std::isinf(f)) return row;
            out[i] = static_cast<double>(f);
        }
        return out;
    }
    const double scale = std::pow(10.0, tc.decimals);
    for (std::size_t i = 0; i < row.size(); ++i) {
        const double r = std::nearbyint(row[i] * scale);
        if (!std::isfinite(row[i]) || !(std::fabs(r) <= 4294967295.0)) return row;
        out[i] = r == 0.0 ? 0.0 : r / scale;
    }
    return out;
}

double random_special(std::mt19937_64& rng) {
    switch (rng() % 8) {
        case 0: return -0.0;
        case 1: return from_bits(0x7FF0000000000000ULL | (rng() & 0x800FFFFFFFFFFFFFULL) | 1);  // NaN, any payload
        case 2: return (rng() & 1) ? kInf : -kInf;
        case 3: return from_bits((rng() & 0x800FFFFFFFFFFFFFULL) | 1);  // subnormal
        case 4: return std::numeric_limits<double>::denorm_min();
        case 5: return 1e-40;  // subnormal as a single
        case 6: return 0.5;
        default: return -0.0;
    }
}

// Row generators, each aimed at a different part of the codec.
enum class Shape { decimals, ties, wide, specials, sparse, constant, zeros };

std::vector<double> make_row(Shape shape, std::size_t n, std::mt19937_64& rng) {
    std::vector<double> row(n);
    std::uniform_int_distribution<std::int64_t> k(-10'000'000, 10'000'000);
    std::uniform_int_distribution<int> p(0, 9);
    switch (shape) {
        case Shape::decimals:  // k / 10^p: exact for some codes, rounded for others
            for (double& v : row) v = static_cast<double>(k(rng)) / std::pow(10.0, p(rng));
            break;
        case Shape::ties:  // halves of the last kept digit, both signs
            for (double& v : row) v = (static_cast<double>(k(rng) % 2000) + 0.5) / std::pow(10.0, p(rng) % 4);
            break;
        case Shape::wide:  // any finite double: subnormals and fall-backs
            for (double& v : row) {
                std::uint64_t b = rng();
                if ((b & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL) b &= ~0x4000000000000000ULL;
                v = from_bits(b);
            }
            break;
        case Shape::specials:
            for (double& v : row) v = (rng() % 4 == 0) ? random_special(rng) : static_cast<double>(k(rng)) / 100.0;
            break;
        case Shape::sparse:  // mostly zeros of both signs: long runs
            for (double& v : row) {
                const auto r = rng() % 16;
                v = r == 0 ? static_cast<double>(k(rng)) / 1000.0 : (r == 1 ? -0.0 : 0.0);
            }
            break;
        case Shape::constant: {  // one run per plane, longer than 32767 for n > 32767
            const double c = static_cast<double>(k(rng)) / 100.0;
            for (double& v : row) v = c;
            if (n > 2) row[n / 2] = -c;
            break;
        }
        case Shape::zeros:
            for (double& v : row) v = (rng() & 1) ? -0.0 : 0.0;
            break;
    }
    return row;
}

// The round trips run with the kernels of every vector level in turn.
class RoundTripAtLevel : public test::AtSimdLevel {};

TEST_P(RoundTripAtLevel, EqualValuesGiveEqualResultsWhereverTheyStandInTheRow) {
    // Rows are processed sixteen values at a time with a value-by-value tail;
    // a value must come out the same in either part. Each of these values
    // appears among the first 16 and again in the tail.
    const std::vector<double> specials = {
        from_bits(0xFFF4000020000000), from_bits(0x7FF0000000000001), -kInf, kInf, -0.0,
        from_bits(1), 1e-40, 0.125, -2.675, 3.4028235677973362e+38, -1e-7};
    // Within the fixed-point limit for every number of decimals.
    const std::vector<double> finite = {-0.0, from_bits(1), 0.125, -2.675, 0.005, -0.0000000005, 4.294967295, -1e-7,
                                        1.5, -4.2949672945};
    for (TypeCode tc : all_type_codes()) {
        const std::vector<double>& values = tc.is_fixed() ? finite : specials;
        std::vector<double> row;
        for (std::size_t i = 0; i < 16; ++i) row.push_back(values[i % values.size()]);
        row.insert(row.end(), values.begin(), values.end());
        auto back = decode(tc, encode(tc, row), row.size());
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_TRUE(same_bits(*back, expected_after(tc, row))) << tc.display();
        if (tc.is_fixed()) {
            EXPECT_NE(encode(tc, row).at(2), 0xFF) << tc.display();
        }
        for (std::size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(bits_of((*back)[i]), bits_of((*back)[16 + i % values.size()])) << tc.display() << " " << i;
        }
    }
}

TEST_P(RoundTripAtLevel, EveryTypeCodeReadsBackWithItsRoundingAndEncodesDeterministically) {
    const Shape shapes[] = {Shape::decimals, Shape::ties,     Shape::wide, Shape::specials,
                            Shape::sparse,   Shape::constant, Shape::zeros};
    // Up to the 32000 zones of a written file, and beyond that to rows only a
    // reader meets, where runs cross the 32767 chunk limit.
    const std::size_t sizes[] = {1, 2, 3, 5, 8, 31, 64, 257, 1000, 4099, 12345, 32000, 40000};
    constexpr std::size_t kMaxN = 40000;
    PlaneBuffer planes(kMaxN);   // shared and reused, as a reader or writer does
    PlaneBuffer scratch(kMaxN);  // a second buffer with other leftovers
    ByteBuffer out, again;
    std::vector<double> decoded(kMaxN);
    std::uint64_t seed = 1;
    int fallbacks = 0;
    for (TypeCode tc : all_type_codes()) {
        for (std::size_t n : sizes) {
            for (Shape shape : shapes) {
                std::mt19937_64 rng(seed++);
                const std::vector<double> row = make_row(shape, n, rng);
                out.clear();
                encode_row(tc, row, planes, out);
                const std::span<const std::uint8_t> payload = out.view();
                if (payload[2] == 0xFF && tc.kind != TypeCode::Kind::double_) ++fallbacks;

                // The same bytes from another buffer, appended after a prefix.
                again.clear();
                again.push_back(0x55);
                encode_row(tc, row, scratch, again);
                ASSERT_EQ(again.size(), payload.size() + 1);
                ASSERT_TRUE(std::equal(payload.begin(), payload.end(), again.data() + 1))
                    << tc.display() << " n=" << n << " shape=" << static_cast<int>(shape);

                std::span<double> target(decoded.data(), n);
                auto r = decode_row(tc, payload, planes, target);
                ASSERT_TRUE(r.has_value()) << tc.display() << " n=" << n << ": " << r.error().message();
                ASSERT_TRUE(same_bits(std::vector<double>(target.begin(), target.end()), expected_after(tc, row)))
                    << tc.display() << " n=" << n << " shape=" << static_cast<int>(shape);
            }
        }
    }
    // The generators must actually reach the fall-back path.
    EXPECT_GT(fallbacks, 50);
}

INSTANTIATE_TEST_SUITE_P(Levels, RoundTripAtLevel, testing::ValuesIn(test::all_simd_levels()),
                         test::simd_level_label);

// Values at the edges of each kernel: NaNs with payloads (quiet and
// signalling, both signs), both zeros, subnormals, infinities, the largest
// magnitude fixed point holds and the first one it does not, ties of the
// last decimal, and values that overflow a single.
std::vector<double> edge_values(int decimals) {
    const double scale = std::pow(10.0, decimals);
    return {
        0.0, -0.0, from_bits(0x7FF8000000000001), from_bits(0xFFF0000000000001), from_bits(0x7FF4000020000000),
        kNaN, kInf, -kInf, from_bits(1), from_bits(0x800FFFFFFFFFFFFF), std::numeric_limits<double>::min(),
        4294967295.0 / scale, -4294967295.0 / scale, 4294967295.4 / scale, 4294967295.5 / scale,
        4294967296.0 / scale, 0.5 / scale, 1.5 / scale, 2.5 / scale, -0.5 / scale, 0.49999999999999994 / scale,
        1e-40, 3.4028235677973366e+38, -3.5e+38, 1.0 / 3.0, 123.456, -7.0,
    };
}

// Rows of n values built from `pool`, sparse or dense, with the seed.
std::vector<double> edge_row(const std::vector<double>& pool, std::size_t n, bool sparse, std::mt19937_64& rng) {
    std::vector<double> row(n);
    std::uniform_int_distribution<std::int64_t> cents(-1'000'000, 1'000'000);
    for (double& v : row) {
        const auto pick = rng() % 16;
        if (sparse && pick < 13) {
            v = pick == 0 ? -0.0 : 0.0;
        } else if (pick == 15) {
            v = pool[rng() % pool.size()];
        } else {
            v = static_cast<double>(cents(rng)) / 100.0;
        }
    }
    return row;
}

// Each level's encoder writes the scalar level's bytes, and each level's
// decoders (one row, many rows) give the scalar level's bits, for every type
// code, at lengths around the 16-value blocks and 64-value groups (tails
// shorter than a vector) and beyond, with and without edge values. The
// scalar level itself is held to the rounding rules above.
TEST(RoundTrip, EveryLevelWritesTheSameBytesAndReadsTheSameBits) {
    std::vector<SimdLevel> levels;
    for (const SimdLevel level : test::all_simd_levels()) {
        if (level <= supported_simd_level()) levels.push_back(level);
    }
    std::vector<std::size_t> sizes;
    for (std::size_t n = 1; n <= 70; ++n) sizes.push_back(n);
    for (const std::size_t n : {127u, 128u, 129u, 1000u, 4111u}) sizes.push_back(n);
    std::mt19937_64 rng(0x51dd);
    int rows_seen = 0;
    for (const TypeCode tc : all_type_codes()) {
        const std::vector<double> pool = edge_values(tc.is_fixed() ? tc.decimals : 0);
        const std::vector<double> tame = {0.25, -1.5, 100.01};
        for (const std::size_t n : sizes) {
            PlaneBuffer planes(n);
            RowsDecoder decoder(n);
            for (int variant = 0; variant < 4; ++variant) {
                const std::vector<double> row = edge_row(variant < 2 ? tame : pool, n, variant % 2 == 0, rng);
                SCOPED_TRACE(testing::Message() << tc.display() << " n=" << n << " variant=" << variant);
                ByteBuffer reference;
                encode_row(tc, row, planes, reference, SimdLevel::scalar);
                const Bytes want(reference.data(), reference.data() + reference.size());
                std::vector<double> want_values(n, 42.0);
                ASSERT_TRUE(decode_row(tc, want, planes, want_values, SimdLevel::scalar).has_value());
                ASSERT_TRUE(same_bits(want_values, expected_after(tc, row)));
                for (const SimdLevel level : levels) {
                    SCOPED_TRACE(simd_level_name(level));
                    ByteBuffer out;
                    encode_row(tc, row, planes, out, level);
                    ASSERT_EQ(Bytes(out.data(), out.data() + out.size()), want);
                    std::vector<double> one(n, 42.0);
                    ASSERT_TRUE(decode_row(tc, want, planes, one, level).has_value());
                    ASSERT_TRUE(same_bits(one, want_values));
                    // Two copies of the row in one call, so that the lanes of
                    // the many-row decoder take one each.
                    std::vector<double> many(2 * n, 42.0);
                    const RowJob jobs[2] = {{tc, want, many.data()}, {tc, want, many.data() + n}};
                    ASSERT_TRUE(decoder.decode(jobs, level).has_value());
                    ASSERT_TRUE(same_bits({many.begin(), many.begin() + static_cast<std::ptrdiff_t>(n)}, want_values));
                    ASSERT_TRUE(same_bits({many.begin() + static_cast<std::ptrdiff_t>(n), many.end()}, want_values));
                }
                ++rows_seen;
            }
        }
    }
    EXPECT_EQ(rows_seen, 12 * 75 * 4);
}

// ---------------------------------------------------------------------------
// Many rows at once: RowsDecoder against decode_row, row by row.

// The payload with its planes chunked anew at random: runs (of any length)
// only over equal bytes, literals anywhere, long ones now and then. With
// `scales`, some scale bytes of a fixed-point payload are replaced first by
// ones the encoder never writes: other exponents, the sign of a zero, the
// ignored bits 1-3.
Bytes rechunk(TypeCode tc, const Bytes& payload, std::size_t n, bool scales, std::mt19937_64& rng) {
    const std::uint8_t d = payload[2];
    if (d == 0x00) return payload;
    const int count = (d == 0xFF || tc.kind == TypeCode::Kind::double_) ? 8 : 5;
    Bytes out(payload.begin(), payload.begin() + 3);
    std::size_t pos = 3;
    std::vector<std::uint8_t> plane(n);
    for (int k = 0; k < count; ++k) {
        if (!(d & (0x80 >> k))) continue;
        auto used = decode_plane(std::span(payload).subspan(pos), n, plane.data());
        EXPECT_TRUE(used.has_value());
        pos += *used;
        if (scales && k == 4 && tc.is_fixed()) {
            for (std::size_t i = 0; i < n; ++i) {
                if (rng() % 64 == 0) plane[i] = static_cast<std::uint8_t>(rng());
            }
        }
        for (std::size_t at = 0; at < n;) {
            std::size_t equal = 1;
            while (at + equal < n && plane[at + equal] == plane[at] && equal < kMaxChunkCount) ++equal;
            std::size_t c = 0;
            if (equal >= 2 && rng() % 16 != 0) {
                // Mostly the whole stretch, as the encoder would; sometimes
                // part of it, or a run of one.
                c = rng() % 2 == 0 ? equal : 1 + rng() % equal;
                out.insert(out.end(), {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>((c >> 8) | 0x80),
                                       plane[at]});
            } else {
                // Mostly up to the next three equal bytes, as the encoder
                // would; sometimes shorter, or on across zeros.
                std::size_t plain = 1;
                while (at + plain + 2 < n &&
                       !(plane[at + plain] == plane[at + plain + 1] && plane[at + plain] == plane[at + plain + 2]))
                    ++plain;
                if (at + plain + 2 >= n) plain = n - at;
                const std::size_t most = rng() % 8 == 0 ? 300 : (rng() % 2 == 0 ? 40 : plain);
                c = std::min(n - at, 1 + rng() % std::max(most, plain));
                if (rng() % 2 == 0) c = std::min(c, plain);
                out.insert(out.end(), {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>(c >> 8)});
                out.insert(out.end(), plane.begin() + static_cast<std::ptrdiff_t>(at),
                           plane.begin() + static_cast<std::ptrdiff_t>(at + c));
            }
            at += c;
        }
    }
    EXPECT_EQ(pos, payload.size());
    return out;
}

// A row whose density of non-zero values may change along it: mostly
// sparse rows (in some rows some values negative; some zeros -0.0), now and
// then one that turns dense part way.
std::vector<double> row_of_varying_density(std::size_t n, std::mt19937_64& rng) {
    std::vector<double> row(n, 0.0);
    const std::array sparse = {0.0, 0.01, 0.03, 0.1, 0.1, 0.2};
    const double before = sparse[rng() % sparse.size()];
    const double after = rng() % 8 == 0 ? 1.0 : sparse[rng() % sparse.size()];
    const std::size_t change = rng() % (n + 1);
    const std::uint64_t largest = rng() % 4 == 0 ? 4'000'000'000 : 1'000'000;
    // Without negative values a dense stretch has one long run in its scale
    // plane.
    const bool negatives = rng() % 2 == 0;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (unit(rng) >= (i < change ? before : after)) {
            if (rng() % 50 == 0) row[i] = -0.0;
            continue;
        }
        row[i] = static_cast<double>(1 + rng() % largest) / 100.0 * (negatives && rng() % 20 == 0 ? -1.0 : 1.0);
    }
    return row;
}

// Decodes the rows in one RowsDecoder call and one by one with decode_row's
// scalar kernels (the rule every level must give bit for bit): the same
// values for every row before the first failure, the same first failure. The destination's rows start one value into a buffer whose first
// and last values are guards (so with n odd they start at both 8-byte
// offsets mod 16).
void expect_rows_as_row_by_row(RowsDecoder& decoder, PlaneBuffer& planes, const std::vector<TypeCode>& codes,
                               const std::vector<Bytes>& payloads, std::size_t n) {
    const std::size_t rows = codes.size();
    std::vector<double> one(rows * n, -1.0);
    std::optional<std::size_t> first_failure;
    std::optional<Error> failure;
    for (std::size_t r = 0; r < rows && !failure; ++r) {
        auto done = decode_row(codes[r], payloads[r], planes, {one.data() + r * n, n}, SimdLevel::scalar);
        if (!done) {
            first_failure = r;
            failure = done.error();
        }
    }
    std::vector<double> many(rows * n + 2, -1.0);
    std::vector<RowJob> jobs;
    for (std::size_t r = 0; r < rows; ++r) jobs.push_back({codes[r], payloads[r], many.data() + 1 + r * n});
    auto done = decoder.decode(jobs);
    const auto good = static_cast<std::ptrdiff_t>(first_failure.value_or(rows) * n);
    EXPECT_TRUE(same_bits({many.begin() + 1, many.begin() + 1 + good}, {one.begin(), one.begin() + good}));
    EXPECT_EQ(bits_of(many.front()), bits_of(-1.0));
    EXPECT_EQ(bits_of(many.back()), bits_of(-1.0));
    ASSERT_EQ(done.has_value(), !failure.has_value());
    if (failure) {
        EXPECT_EQ(done.error().index, *first_failure);
        EXPECT_EQ(done.error().error.message(), failure->message());
    }
}

// Rows of every kind in one call, sparse fixed point above all, chunked in
// ways the encoder never chooses, some with other scale bytes, and damaged
// now and then where the chunk loop ends: near the end of the payload, or
// in a chunk header. Each row must decode as decode_row decodes it; on
// failure the first failing row gives its error, and the rows before it are
// decoded. The zone counts lie on both sides of a 64-value group, include
// rows shorter than one, and reach rows larger than the first-level cache.
class RowsDecoderAtLevel : public test::AtSimdLevel {};

TEST_P(RowsDecoderAtLevel, AnyChunkingAndDamageDecodeAsRowByRow) {
    const std::size_t zone_counts[] = {1, 2, 5, 10, 11, 17, 63, 64, 65, 129, 700, 5001};
    std::mt19937_64 rng(2024);
    int sparse_fixed = 0;  // fixed-point rows whose planes are mostly short chunks
    for (const std::size_t n : zone_counts) {
        PlaneBuffer planes(n);
        RowsDecoder decoder(n);
        for (int trial = 0; trial < (n > 1000 ? 8 : 40); ++trial) {
            SCOPED_TRACE(testing::Message() << "n " << n << " trial " << trial);
            const std::size_t rows = 1 + rng() % 9;
            std::vector<TypeCode> codes;
            std::vector<Bytes> payloads;
            for (std::size_t r = 0; r < rows; ++r) {
                const TypeCode tc = rng() % 8 == 0 ? all_type_codes()[rng() % 12] : fixed(static_cast<int>(rng() % 4));
                Bytes payload = rechunk(tc, encode(tc, row_of_varying_density(n, rng)), n, rng() % 3 == 0, rng);
                if (trial % 3 == 2 && rng() % 3 == 0) {
                    const std::size_t at = payload.size() - 1 - rng() % std::min<std::size_t>(payload.size(), 40);
                    switch (rng() % 3) {
                        case 0: payload.resize(at); break;
                        case 1: payload[at] ^= static_cast<std::uint8_t>(1 + rng() % 255); break;
                        default:
                            // A header at the payload's start: its count, run
                            // flag or a count of zero.
                            if (payload.size() > 4) payload[3 + rng() % 2] ^= static_cast<std::uint8_t>(rng());
                    }
                }
                sparse_fixed += tc.is_fixed() && payload.size() > 2 && payload[2] != 0xFF && payload[2] != 0 &&
                                5 * payload.size() < 3 * static_cast<std::size_t>(std::popcount(payload[2] & 0xF8u)) * n;
                codes.push_back(tc);
                payloads.push_back(std::move(payload));
            }

            expect_rows_as_row_by_row(decoder, planes, codes, payloads, n);
        }
    }
    // The generators must give the lanes enough sparse rows.
    EXPECT_GT(sparse_fixed, 300);
}

INSTANTIATE_TEST_SUITE_P(Levels, RowsDecoderAtLevel, testing::ValuesIn(test::all_simd_levels()),
                         test::simd_level_label);

// Damage that the lanes of sparse rows must notice themselves, in a row
// decoded between two good ones (n = 64, planes 0 and 4).
TEST(RowsDecoder, DamagedSparseRowsFailAsRowByRow) {
    constexpr std::size_t n = 64;
    const Bytes good = hex("80 80 88  3F 80 00 01 00 07  40 80 20");  // 63 zeros, 0.07
    const char* const damaged[] = {
        "80 80 88  28 80 00 1E 80 00  40 80 00",        // plane 0: runs of 40 and 30 pass n
        "80 80 88  40 80 00  28 80 00 1E 80 00",        // the same in the last plane
        "80 80 88  40 80 00  FF FF 00",                 // the longest run, past n
        "80 80 88  20 80 00 00 80 07  20 80 00 40 80 00",  // a run of count 0
        "80 80 88  20 80 00 00 00 20 80 00 40 80 00",   // a literal of count 0
        "80 80 88  3F 80 00 01 00",                     // a literal without its byte
        "80 80 88  40 80 00  40 80",                    // a run without its byte
        "80 80 88  40 80 00  40 80 00 00",              // a byte after the last plane
        "80 80 88  40 80 00",                           // the last plane missing
    };
    PlaneBuffer planes(n);
    RowsDecoder decoder(n);
    for (const char* bytes : damaged) {
        SCOPED_TRACE(bytes);
        const Bytes payload = hex(bytes);
        std::vector<double> row(n);
        ASSERT_FALSE(decode_row(fixed(2), payload, planes, row).has_value());
        expect_rows_as_row_by_row(decoder, planes, {fixed(2), fixed(2), fixed(2)}, {good, payload, good}, n);
    }
}

}  // namespace
}  // namespace tessera
