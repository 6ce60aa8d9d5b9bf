// Plane chunking: the fixed examples of the run/literal rule, the 32767
// splits in both kinds of chunk, a comparison of encode_plane with a plain
// byte-at-a-time transcription of the rule over many seeded planes (decoded
// back by both plane decoders), and decode_plane on chunkings the encoder
// never writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "plane.hpp"
#include "reference_chunker.hpp"
#include "simd_levels.hpp"
#include "support.hpp"

namespace tessera {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::hex;

Bytes encode(const Bytes& plane) {
    ByteBuffer out;
    encode_plane(plane, out);
    return Bytes(out.data(), out.data() + out.size());
}

Bytes repeat(std::size_t count, std::uint8_t byte) { return Bytes(count, byte); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes reference_encode(const Bytes& b) {
    Bytes out;
    reference::chunk_plane(b, out);
    return out;
}

// A plane made of stretches of equal bytes with the given lengths and a small
// alphabet, so that stretches often merge with their neighbours.
Bytes stretches(std::mt19937_64& rng, std::size_t n, std::size_t max_stretch, int alphabet) {
    Bytes out;
    std::uniform_int_distribution<std::size_t> len(1, max_stretch);
    std::uniform_int_distribution<int> byte(0, alphabet - 1);
    while (out.size() < n) {
        const std::size_t l = std::min(len(rng), n - out.size());
        out.insert(out.end(), l, static_cast<std::uint8_t>(byte(rng)));
    }
    return out;
}

struct PlaneCase {
    const char* name;
    Bytes plane;
    Bytes chunks;
};

void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.name; }

class EncodePlaneExample : public testing::TestWithParam<PlaneCase> {};

TEST_P(EncodePlaneExample, WritesTheChunksOfTheRule) {
    const PlaneCase& c = GetParam();
    EXPECT_EQ(encode(c.plane), c.chunks);
    Bytes decoded(c.plane.size(), 0xEE);
    auto used = decode_plane(c.chunks, decoded.size(), decoded.data());
    ASSERT_TRUE(used.has_value()) << used.error().message();
    EXPECT_EQ(*used, c.chunks.size());
    EXPECT_EQ(decoded, c.plane);
}

// Pairs of equal bytes never form a run of three, so such a plane is all literal.
Bytes pairs(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i / 2) % 2);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rule, EncodePlaneExample,
    testing::Values(
        PlaneCase{"run_then_literal", hex("05 05 07 07 07 07 09"), hex("02 00 05 05 04 80 07 01 00 09")},
        PlaneCase{"alternating_literal", hex("01 02 01 02 01 02"), hex("06 00 01 02 01 02 01 02")},
        PlaneCase{"pairs_then_run", hex("01 01 02 02 03 03 03"), hex("04 00 01 01 02 02 03 80 03")},
        PlaneCase{"run_of_40000_splits", repeat(40000, 0x11), hex("FF FF 11 41 9C 11")},
        PlaneCase{"single_byte", hex("00"), hex("01 00 00")},
        PlaneCase{"two_equal_bytes", hex("07 07"), hex("02 00 07 07")},
        PlaneCase{"exactly_three", hex("07 07 07"), hex("03 80 07")},
        // A run of 32767 + 1: the remainder of one byte opens a literal.
        PlaneCase{"run_remainder_one", repeat(32768, 0x22), hex("FF FF 22 01 00 22")},
        // A run of 32767 + 2 followed by a different byte: one literal of three.
        PlaneCase{"run_remainder_two", concat({repeat(32769, 0x22), hex("05")}),
                  hex("FF FF 22 03 00 22 22 05")},
        // A run of 32767 + 3: two runs.
        PlaneCase{"run_remainder_three", repeat(32770, 0x22), hex("FF FF 22 03 80 22")},
        // A literal stops before a run even when the run starts with its last byte.
        PlaneCase{"literal_before_run", hex("01 02 03 03 03 03 04"), hex("02 00 01 02 04 80 03 01 00 04")},
        // The run at the end of a plane counts only up to the plane's end.
        PlaneCase{"run_at_end", hex("09 05 05 05"), hex("01 00 09 03 80 05")}),
    [](const testing::TestParamInfo<PlaneCase>& test_info) { return std::string(test_info.param.name); });

TEST(EncodePlane, LiteralsSplitAt32767Bytes) {
    // 32767 bytes fill the first literal exactly; the cut may fall inside a
    // pair, leaving its second byte to the next literal.
    for (std::size_t n : {32767u, 32768u, 32769u, 40000u, 65534u, 65535u, 70000u}) {
        const Bytes plane = pairs(n);
        const Bytes chunks = encode(plane);
        std::size_t pos = 0, covered = 0;
        while (pos < chunks.size()) {
            const std::size_t count = chunks[pos] | ((chunks[pos + 1] & 0x7Fu) << 8u);
            ASSERT_EQ(chunks[pos + 1] & 0x80, 0) << "n=" << n;
            const std::size_t expected = std::min<std::size_t>(32767, n - covered);
            ASSERT_EQ(count, expected) << "n=" << n << " at " << covered;
            covered += count;
            pos += 2 + count;
        }
        EXPECT_EQ(covered, n);
        EXPECT_EQ(chunks, reference_encode(plane));
    }
}

TEST(EncodePlane, LiteralStopsAt32767EvenWithARunJustBeyond) {
    // A run that starts a few bytes after the cap must not pull the literal
    // past 32767 bytes, nor one that starts just before it be missed.
    for (std::size_t before = 32760; before <= 32780; ++before) {
        const Bytes plane = concat({pairs(before), repeat(5, 0x7E), hex("01")});
        const Bytes chunks = encode(plane);
        ASSERT_EQ(chunks, reference_encode(plane)) << "literal of " << before;
        const std::size_t first = chunks[0] | ((chunks[1] & 0x7Fu) << 8u);
        EXPECT_EQ(first, std::min<std::size_t>(before, 32767)) << "literal of " << before;
    }
}

// Every vector level's kernels (forced through the level argument), plain and
// reading past the plane's end, against the byte rule.
class EncodePlaneAtLevel : public test::AtSimdLevel {};

TEST_P(EncodePlaneAtLevel, MatchesTheByteRuleOnSeededPlanes) {
    std::mt19937_64 rng(0x5eed'0001);
    struct Shape {
        std::size_t max_stretch;
        int alphabet;
    };
    // Short stretches over few symbols make every boundary case of the rule
    // (pairs, runs of exactly three, literals ending just before a run);
    // long stretches make runs and literals that cross 32767.
    const Shape shapes[] = {{1, 256}, {2, 3}, {3, 2}, {4, 4}, {8, 2}, {40, 3}, {50000, 2}, {70000, 5}};
    // Every size up to 200 puts the plane's end at every position of a 64-byte
    // word; the larger ones cross the 32767 limits.
    std::vector<std::size_t> sizes;
    for (std::size_t n = 1; n <= 200; ++n) sizes.push_back(n);
    for (const std::size_t n : std::initializer_list<std::size_t>{1000, 4095, 4097, 32704, 32766, 32767, 32768, 32769, 65535, 100000}) sizes.push_back(n);
    // Sparse planes besides: zeros with bytes of any value strewn at 1 in 10
    // or 3 in 10 positions, the planes of a trip table.
    auto sparse = [&](std::size_t n, unsigned tenths) {
        Bytes out(n, 0);
        for (std::uint8_t& byte : out) {
            if (rng() % 10 < tenths) byte = static_cast<std::uint8_t>(rng());
        }
        return out;
    };
    const Shape kSparse10 = {0, 1};
    const Shape kSparse30 = {0, 3};
    std::vector<Shape> all_shapes(std::begin(shapes), std::end(shapes));
    all_shapes.push_back(kSparse10);
    all_shapes.push_back(kSparse30);
    for (const Shape& shape : all_shapes) {
        for (std::size_t n : sizes) {
            const Bytes plane = shape.max_stretch == 0 ? sparse(n, static_cast<unsigned>(shape.alphabet))
                                                       : stretches(rng, n, shape.max_stretch, shape.alphabet);
            ByteBuffer out;
            encode_plane(plane, out, GetParam());
            const Bytes chunks(out.data(), out.data() + out.size());
            ASSERT_EQ(chunks, reference_encode(plane)) << "n=" << n << " stretch=" << shape.max_stretch;
            // The row encoder's variant may read 16 bytes past the plane, as
            // a PlaneBuffer allows; none of them may reach the chunks.
            Bytes followed = plane;
            for (int k = 0; k < 16; ++k) followed.push_back(static_cast<std::uint8_t>(rng()));
            ByteBuffer padded_out;
            encode_plane_padded({followed.data(), n}, padded_out, GetParam());
            ASSERT_EQ(Bytes(padded_out.data(), padded_out.data() + padded_out.size()), chunks) << "n=" << n;
            // The plain decoder writes the plane's n bytes only; the padded
            // one may write up to kPlaneSlack bytes beyond, never further.
            Bytes decoded(n + 8, 0xEE);
            auto used = decode_plane(chunks, n, decoded.data());
            ASSERT_TRUE(used.has_value()) << used.error().message();
            ASSERT_EQ(*used, chunks.size());
            ASSERT_EQ(Bytes(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(n)), plane);
            ASSERT_EQ(Bytes(decoded.begin() + static_cast<std::ptrdiff_t>(n), decoded.end()), repeat(8, 0xEE));

            Bytes padded(n + kPlaneSlack + 8, 0xEE);
            auto padded_used = decode_plane_padded(chunks, n, padded.data());
            ASSERT_TRUE(padded_used.has_value()) << padded_used.error().message();
            ASSERT_EQ(*padded_used, chunks.size());
            ASSERT_EQ(Bytes(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(n)), plane);
            ASSERT_EQ(Bytes(padded.end() - 8, padded.end()), repeat(8, 0xEE));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EncodePlaneAtLevel, testing::ValuesIn(test::all_simd_levels()),
                         test::simd_level_label);

TEST(EncodePlane, AppendsAfterExistingBytesAndReservesOnce) {
    ByteBuffer out;
    out.push_back(0xAB);
    const Bytes plane = pairs(1000);
    encode_plane(plane, out);
    ASSERT_EQ(out.size(), 1 + 2 + 1000);
    EXPECT_EQ(out.data()[0], 0xAB);
    EXPECT_EQ(Bytes(out.data() + 1, out.data() + out.size()), encode(plane));

    // An all-literal plane fits exactly in the n + 2 * ceil(n / 32767) bytes
    // reserved up front, so the buffer grew in one step to that size.
    ByteBuffer fresh;
    const Bytes big = pairs(70000);
    encode_plane(big, fresh);
    EXPECT_EQ(fresh.size(), 70000u + 2 * 3);
    EXPECT_EQ(fresh.capacity(), 70000u + 2 * 3);
}

TEST(EncodePlane, GrowsBeyondTheReservationWhenChunksAreShort) {
    // Two literal bytes and a run of three, over and over: 7 bytes of chunks
    // for every 5 of plane, more than the n + 2 reserved up front.
    Bytes plane;
    for (int i = 0; i < 2000; ++i) plane.insert(plane.end(), {0x01, 0x02, 0x03, 0x03, 0x03});
    ByteBuffer out;
    out.push_back(0xAB);
    encode_plane(plane, out);
    const Bytes chunks(out.data() + 1, out.data() + out.size());
    EXPECT_EQ(chunks.size(), 2000u * 7);
    EXPECT_EQ(chunks, reference_encode(plane));
    EXPECT_EQ(out.data()[0], 0xAB);
    Bytes decoded(plane.size());
    auto used = decode_plane(chunks, decoded.size(), decoded.data());
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(decoded, plane);
}

TEST(DecodePlane, AcceptsAnyValidChunkingAndStopsAtTheNextPlane) {
    // Runs of one and two, a literal of zero bytes and a one-byte literal,
    // then the first bytes of the next plane, which must not be read.
    const Bytes chunks = hex("01 80 05 02 80 06 02 00 00 00 01 00 07 03 80 09");
    Bytes plane(6, 0xEE);
    auto used = decode_plane(chunks, 6, plane.data());
    ASSERT_TRUE(used.has_value()) << used.error().message();
    EXPECT_EQ(*used, 13u);
    EXPECT_EQ(plane, hex("05 06 06 00 00 07"));
}

TEST(DecodePlane, EmptyPlaneUsesNoInput) {
    const Bytes chunks = hex("01 80 05");
    auto used = decode_plane(chunks, 0, nullptr);
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(*used, 0u);
    auto from_nothing = decode_plane({}, 0, nullptr);
    ASSERT_TRUE(from_nothing.has_value());
    EXPECT_EQ(*from_nothing, 0u);
}

TEST(DecodePlane, WritesOnlyItsOwnBytes) {
    // A plane of 5 in a larger region: the bytes after it stay as they were.
    Bytes region(16, 0xEE);
    const Bytes chunks = hex("05 80 01");
    auto used = decode_plane(chunks, 5, region.data());
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(Bytes(region.begin(), region.begin() + 5), repeat(5, 0x01));
    EXPECT_EQ(Bytes(region.begin() + 5, region.end()), repeat(11, 0xEE));
}

TEST(PlaneBuffer, StartsZeroFilledAndMovesItsStorage) {
    PlaneBuffer planes(100);
    ASSERT_EQ(planes.stride(), 100u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(planes.plane(k), planes.plane(0) + 100 * k);
        for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(planes.plane(k)[i], 0) << k << " " << i;
    }
    planes.plane(7)[99] = 0x5A;
    std::uint8_t* storage = planes.plane(0);
    PlaneBuffer moved(std::move(planes));
    EXPECT_EQ(moved.plane(0), storage);
    EXPECT_EQ(moved.plane(7)[99], 0x5A);
    PlaneBuffer assigned(1);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.stride(), 100u);
    EXPECT_EQ(assigned.plane(0), storage);
}

}  // namespace
}  // namespace tessera
