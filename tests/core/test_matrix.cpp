// The matrix store: layout and index arithmetic, range checks that wrap in
// the index's own width, values kept bit for bit, summation order of totals,
// and storage that cannot be obtained reported as an error.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "matrix.hpp"

// Under AddressSanitizer an impossible allocation must come back as null,
// as it does from the plain allocator, instead of ending the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace tessera {
namespace {

// Every table gets the double type code, in the order the names are given, so the tests below can
// set and read any finite or non-finite double without conversion.
Schema schema(std::uint16_t zones, std::vector<std::string> names) {
    Schema s;
    s.zone_count = zones;
    for (auto& name : names) s.tables.push_back({std::move(name), TypeCode::double_()});
    return s;
}

// Any creation failure is recorded as a test failure along with the error's message.
Matrix make(std::uint16_t zones, std::vector<std::string> names) {
    auto m = create_matrix(schema(zones, std::move(names)));
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return std::move(*m);
}

// Comparing bit patterns tells +0.0 from -0.0 and compares NaN payloads, which operator== cannot
// do.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// With 3 zones and 2 tables the store holds 2 * 3 * 3 = 18 cells, and a fresh store's totals come
// out as positive zero, not negative zero.
TEST(Matrix, CreatedStoreIsPositiveZeroEverywhere) {
    const Matrix m = make(3, {"A", "B"});
    EXPECT_EQ(m.zone_count(), 3);
    EXPECT_EQ(m.table_count(), 2);
    ASSERT_EQ(m.values().size(), 18u);
    for (const double v : m.values()) EXPECT_EQ(bits(v), bits(0.0));
    for (std::uint8_t t = 1; t <= 2; ++t) {
        EXPECT_EQ(bits(m.table_total(t)), bits(0.0));
        EXPECT_EQ(bits(m.table_diagonal_total(t)), bits(0.0));
    }
    EXPECT_EQ(m.banner(), "MAT PGM=TESSERA VER=0.4.3");
    EXPECT_EQ(m.run_id(), "TESSERA");
    // tables() is a 0-based vector, but each entry carries its 1-based table index, so element 1
    // reports index 2.
    EXPECT_EQ(m.tables()[1].name, "B");
    EXPECT_EQ(m.tables()[1].index, 2);
}

// A zero zone count and an empty table list each fail creation, and the schema's own error kind
// and message come through unchanged.
TEST(Matrix, CreateReturnsSchemaErrorsUnchanged) {
    auto zero = create_matrix(schema(0, {}));
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind(), ErrorKind::invalid_zone_count);
    auto empty = create_matrix(schema(3, {}));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "invalid table configuration: at least one table is required");
}

// Cell (t, o, d) sits at ((t-1)*Z + (o-1))*Z + (d-1) for Z zones. So table 2 starts at (2-1)*9 =
// 9, and inside it origin 3, destination 1 is at (3-1)*3 + 0 = 6.
TEST(Matrix, LayoutIsTableThenOriginThenDestination) {
    Matrix m = make(3, {"A", "B"});
    ASSERT_TRUE(m.set(2, 3, 1, 42.0));
    EXPECT_EQ(m.values()[15], 42.0);  // ((2-1)*3 + (3-1))*3 + (1-1)
    EXPECT_EQ(m.row(2, 3)[0], 42.0);
    EXPECT_EQ(m.row(2, 3).data(), m.values().data() + 15);
    EXPECT_EQ(m.table_values(2).data(), m.values().data() + 9);
    EXPECT_EQ(m.table_values(2).size(), 9u);
    EXPECT_EQ(m.table_values(2)[6], 42.0);

    // row_mut(1, 2) starts at (0*3 + 1)*3 = 3, so its element 2 is destination 3. Likewise flat
    // index 17 = ((2-1)*3 + 2)*3 + 2 is cell (2, 3, 3).
    m.row_mut(1, 2)[2] = 7.0;
    EXPECT_EQ(m.get(1, 2, 3), 7.0);
    m.table_values_mut(1)[0] = 5.0;
    EXPECT_EQ(m.get(1, 1, 1), 5.0);
    m.values_mut()[17] = 9.0;
    EXPECT_EQ(m.get(2, 3, 3), 9.0);
}

TEST(Matrix, ReleasedStoreKeepsItsValuesAndLeavesTheMatrixEmpty) {
    Matrix m = make(3, {"A", "B"});
    ASSERT_TRUE(m.set(2, 3, 1, 42.0));
    const double* held = m.values().data();
    // Releasing from an rvalue hands back the same buffer pointer rather than a copy. The caller
    // then owns that buffer and frees it with std::free, and the matrix is left with no values and
    // no tables.
    const std::span<double> released = std::move(m).release_values();
    EXPECT_EQ(released.data(), held);
    ASSERT_EQ(released.size(), 18u);
    EXPECT_EQ(released[15], 42.0);
    EXPECT_TRUE(m.values().empty());  // NOLINT(bugprone-use-after-move): the emptied state is what is tested
    EXPECT_EQ(m.table_count(), 0);
    std::free(released.data());
}

TEST(Matrix, OutOfRangeCellsAreRefusedWithoutChange) {
    Matrix m = make(3, {"A", "B"});
    // Each cell gets a distinct value equal to its flat index, so a write that landed anywhere
    // would show in the comparison below.
    for (std::size_t i = 0; i < m.values().size(); ++i) m.values_mut()[i] = static_cast<double>(i);
    const std::vector<double> before(m.values().begin(), m.values().end());

    struct Cell {
        std::uint8_t t;
        std::uint16_t o, d;
    };
    // Each coordinate is tried at zero and one past its end, and then at the largest value its
    // type holds. Checks done in the index's own width must reject 255 and 65535 instead of
    // wrapping them back into range.
    const Cell cells[] = {
        {1, 0, 1}, {1, 4, 1}, {1, 1, 0}, {1, 1, 4}, {0, 1, 1}, {3, 1, 1}, {255, 1, 1}, {1, 65535, 1},
        {1, 1, 65535},
    };
    for (const Cell& c : cells) {
        SCOPED_TRACE(testing::Message() << int(c.t) << "," << c.o << "," << c.d);
        EXPECT_FALSE(m.get(c.t, c.o, c.d).has_value());
        EXPECT_FALSE(m.set(c.t, c.o, c.d, -1.0));
    }
    EXPECT_EQ(std::vector<double>(m.values().begin(), m.values().end()), before);
    // Cell 17 is the last valid cell, which shows that the upper bound is exclusive only one step
    // past it.
    EXPECT_EQ(m.get(2, 3, 3), 17.0);  // the last cell is in range
}

TEST(Matrix, ValuesAreKeptBitForBit) {
    Matrix m = make(2, {"A"});
    // A NaN carrying a payload must read back with the same bits, so the store does no
    // canonicalising.
    const double payload_nan = std::bit_cast<double>(0xFFF4000000000123ull);
    ASSERT_TRUE(m.set(1, 1, 1, -0.0));
    ASSERT_TRUE(m.set(1, 1, 2, payload_nan));
    ASSERT_TRUE(m.set(1, 2, 1, -std::numeric_limits<double>::infinity()));
    ASSERT_TRUE(m.set(1, 2, 2, 0.123456789));
    EXPECT_EQ(bits(*m.get(1, 1, 1)), bits(-0.0));
    EXPECT_EQ(bits(*m.get(1, 1, 2)), bits(payload_nan));
    // Infinity has a single bit pattern, so comparing by value is enough here.
    EXPECT_EQ(*m.get(1, 2, 1), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(*m.get(1, 2, 2), 0.123456789);
}

// Sums start from -0.0, so four -0.0 cells stay -0.0, while one +0.0 cell turns the total to +0.0.
// The 2 x 2 diagonal is plane elements 0 and 3, so the NaN case's diagonal is 1 + 3 = 4, and inf +
// -inf gives NaN.
TEST(Matrix, TotalsAreLeftToRightSumsFromNegativeZero) {
    struct Case {
        const char* what;
        std::vector<double> plane;  // 2 x 2
        double total, diagonal;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"all negative zero", {-0.0, -0.0, -0.0, -0.0}, -0.0, -0.0},
        {"one positive zero", {-0.0, 0.0, -0.0, -0.0}, 0.0, -0.0},
        {"nan off the diagonal", {1.0, nan, 2.0, 3.0}, nan, 4.0},
        {"opposite infinities", {inf, 0.0, 0.0, -inf}, nan, nan},
        // Storage order, no compensation: 1e16 + 1 rounds back to 1e16 twice,
        // so the sum is 0 where a compensated sum would give 2.
        {"absorbed ones", {1e16, 1.0, 1.0, -1e16}, 0.0, 0.0},
        {"plain", {1.0, 2.0, 3.0, 4.0}, 10.0, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix m = make(2, {"A", "B"});
        // Table 2 of a 2-zone store starts at flat index 4, so table 1's cells stay at their
        // creation value.
        std::copy(c.plane.begin(), c.plane.end(), m.table_values_mut(2).begin());
        EXPECT_EQ(bits(m.table_total(1)), bits(0.0));  // the other table is untouched
        const double total = m.table_total(2);
        const double diagonal = m.table_diagonal_total(2);
        // Only NaN-ness is checked, because the payload of a NaN produced by arithmetic is not
        // fixed.
        if (std::isnan(c.total)) EXPECT_TRUE(std::isnan(total)); else EXPECT_EQ(bits(total), bits(c.total));
        if (std::isnan(c.diagonal)) EXPECT_TRUE(std::isnan(diagonal)); else EXPECT_EQ(bits(diagonal), bits(c.diagonal));
    }
}

// The diagonal holds 1 + 2 + 3 = 6, and the six other cells of 100 add 600, giving 606. With a
// single zone, the one cell is both the whole table and its diagonal.
TEST(Matrix, DiagonalOfLargerTableAndSingleZone) {
    Matrix m = make(3, {"A"});
    for (std::uint16_t o = 1; o <= 3; ++o)
        for (std::uint16_t d = 1; d <= 3; ++d) ASSERT_TRUE(m.set(1, o, d, o == d ? o : 100.0));
    EXPECT_EQ(m.table_diagonal_total(1), 6.0);
    EXPECT_EQ(m.table_total(1), 606.0);

    Matrix one = make(1, {"A"});
    ASSERT_TRUE(one.set(1, 1, 1, -2.5));
    EXPECT_EQ(one.table_total(1), -2.5);
    EXPECT_EQ(one.table_diagonal_total(1), -2.5);
}

// Lookup compares exact bytes with no case folding or trimming, and for the duplicate "A" it
// returns the first 1-based index.
TEST(Matrix, TableIndexByNameIsExactAndFirstWins) {
    const Matrix m = make(1, {"A", "A", "b c"});
    EXPECT_EQ(m.table_index_by_name("A"), 1);
    EXPECT_EQ(m.table_index_by_name("b c"), 3);
    EXPECT_EQ(m.table_index_by_name("a"), std::nullopt);
    EXPECT_EQ(m.table_index_by_name("A "), std::nullopt);
    EXPECT_EQ(m.table_index_by_name(""), std::nullopt);
    // The explicit length keeps the trailing NUL, so a lookup that stopped at NUL would wrongly
    // match "A".
    EXPECT_EQ(m.table_index_by_name(std::string_view("A\0", 2)), std::nullopt);
}

// Both move construction and move assignment keep the source's buffer pointer. Assignment also
// replaces the target's tables, so c then reports table "A" instead of "Z".
TEST(Matrix, MoveTransfersTheStore) {
    Matrix a = make(2, {"A"});
    ASSERT_TRUE(a.set(1, 2, 2, 3.0));
    const double* data = a.values().data();
    Matrix b = std::move(a);
    EXPECT_EQ(b.values().data(), data);
    EXPECT_EQ(b.get(1, 2, 2), 3.0);
    Matrix c = make(1, {"Z"});
    c = std::move(b);
    EXPECT_EQ(c.values().data(), data);
    EXPECT_EQ(c.tables()[0].name, "A");
}

// A header may announce far more than any machine holds (65535 zones and 255
// tables is about 8.7 TB); the call must fail, not the process.
TEST(Matrix, StorageThatCannotBeObtainedIsAnError) {
    // 65535 * 65535 * 255 * 8 bytes is about 8.76e12. The failure has kind io and no offset, since
    // no file position is involved.
    Header huge;
    huge.zone_count = 65535;
    for (int i = 0; i < 255; ++i) huge.tables.push_back({"T", TypeCode::double_(), static_cast<std::uint8_t>(i + 1)});
    auto read_sized = Matrix::allocate(huge);
    ASSERT_FALSE(read_sized.has_value());
    EXPECT_TRUE(read_sized.error().is_allocation_failure());
    EXPECT_EQ(read_sized.error().kind(), ErrorKind::io);
    EXPECT_FALSE(read_sized.error().offset().has_value());

    // The largest schema that may be created: 32000 zones, 255 tables, ~2 TB.
    std::vector<std::string> names(255, "T");
    // 32000 * 32000 * 255 * 8 bytes is about 2.09e12, which must also fail as an allocation error
    // and not abort.
    auto created = create_matrix(schema(32000, names));
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().is_allocation_failure());
}

using MatrixDeathTest = testing::Test;

TEST(MatrixDeathTest, TableIndexOutsideItsRangeAborts) {
    // The threadsafe style runs the death statement in a freshly started process, which avoids
    // forking a process that may already hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Matrix m = make(2, {"A", "B"});
    // EXPECT_DEATH takes a regular expression, so the parentheses in the message are escaped.
    EXPECT_DEATH((void)m.table_total(0),
                 "table index 0 is out of bounds for table count 2 \\(tables are 1-based\\)");
    EXPECT_DEATH((void)m.row(3, 1), "table index 3 is out of bounds for table count 2");
    EXPECT_DEATH((void)m.table_values(255), "table index 255 is out of bounds for table count 2");
}

}  // namespace
}  // namespace tessera
