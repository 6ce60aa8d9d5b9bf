// The error catalogue: the table in error.cpp against the enumeration (codes,
// order, categories), every kind's rendered message with and without the
// offset prefix, and the conversion of operating-system failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tessera {
namespace {

// Expected code string for each kind, indexed by the kind's numeric value, so the order here must
// follow the enumeration exactly.
constexpr std::string_view kCodes[] = {
    "io",
    "invalid_header_length",
    "invalid_par",
    "invalid_mvr",
    "invalid_type_code",
    "missing_row_marker",
    "table_count_mismatch",
    "invalid_row_index",
    "row_order_violation",
    "invalid_preamble",
    "invalid_descriptor",
    "plane_size",
    "zero_run_count",
    "invalid_float32_marker",
    "invalid_chunk_size",
    "trailing_bytes",
    "table_not_found",
    "table_index_out_of_range",
    "unexpected_eof",
    "invalid_zone_count",
    "invalid_table_count",
    "zone_count_mismatch",
    "shape_mismatch",
    "invalid_table_name",
    "payload_too_large",
    "writer_finished",
    "writer_position_mismatch",
    "incomplete_matrix",
};
// Ties the list's length to the enumeration at compile time: adding or removing a kind without
// updating kCodes stops the build instead of letting the loops below index past the end.
static_assert(std::size(kCodes) == kErrorKindCount);

// Restates the category rule by kind index, independently of the table in error.cpp. Kind 0 (io)
// is io. Kinds 4, 16, 17 and 19 to 23 (invalid_type_code, table_not_found,
// table_index_out_of_range, and invalid_zone_count through invalid_table_name) are validation.
// Kinds 24 to 27 (payload_too_large onward) are writer, and the rest are parse. For example, kind
// 18 (unexpected_eof) matches none of the first three tests and falls through to parse.
ErrorCategory expected_category(std::size_t kind) {
    if (kind == 0) return ErrorCategory::io;
    if (kind == 4 || kind == 16 || kind == 17 || (kind >= 19 && kind <= 23)) return ErrorCategory::validation;
    if (kind >= 24) return ErrorCategory::writer;
    return ErrorCategory::parse;
}

// A failed insert into the set means a second kind reuses a code. The literal 28 pins the count
// separately from kErrorKindCount, so both would have to change together.
TEST(ErrorCatalogue, CodesAreTheCatalogueInOrderAndDistinct) {
    std::set<std::string_view> seen;
    for (std::size_t k = 0; k < kErrorKindCount; ++k) {
        const ErrorInfo& info = error_info(static_cast<ErrorKind>(k));
        EXPECT_EQ(info.code, kCodes[k]) << "kind " << k;
        EXPECT_TRUE(seen.insert(info.code).second) << "duplicate code " << info.code;
    }
    EXPECT_EQ(seen.size(), 28u);
}

TEST(ErrorCatalogue, CategoriesFollowTheKind) {
    for (std::size_t k = 0; k < kErrorKindCount; ++k) {
        EXPECT_EQ(error_info(static_cast<ErrorKind>(k)).category, expected_category(k)) << kCodes[k];
    }
}

// One factory-built Error, the kind it must report, and its full message with no offset prefix.
struct MessageCase {
    Error error;
    ErrorKind kind;
    std::string message;
};

// gtest finds this overload by argument-dependent lookup and uses it to print a parameter in
// failure output, so a failing case shows its code rather than the struct's raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << error_info(c.kind).code; }

// One case for every kind (io twice), payloads chosen to show each field lands
// in its own placeholder.
const MessageCase kMessageCases[] = {
    {Error::io(OsError{0, "disk on fire", false}), ErrorKind::io, "I/O error: disk on fire"},
    {Error::invalid_header_length(3, 2000000), ErrorKind::invalid_header_length,
     "invalid header record length: record 3 has 2000000 bytes (minimum 4)"},
    {Error::invalid_par("missing ZONES"), ErrorKind::invalid_par, "invalid parameter record (PAR): missing ZONES"},
    {Error::invalid_mvr("bad token"), ErrorKind::invalid_mvr, "invalid table catalogue record (MVR): bad token"},
    {Error::invalid_type_code("12"), ErrorKind::invalid_type_code,
     "invalid type code: expected one of '0'..'9', 'S', 'D'; got \"12\""},
    {Error::missing_row_marker(), ErrorKind::missing_row_marker, "missing ROW data-start marker in header"},
    {Error::table_count_mismatch(3, 255), ErrorKind::table_count_mismatch,
     "table count mismatch between PAR and MVR: PAR=3, MVR=255"},
    {Error::invalid_row_index(65535, 7, 25, 3), ErrorKind::invalid_row_index,
     "row index out of range: row 65535, table 7 (expected row 1..=25, table 1..=3)"},
    {Error::row_order_violation(2, 1, 3, 4), ErrorKind::row_order_violation,
     "row order violation: expected row 2, table 1; got row 3, table 4"},
    {Error::invalid_preamble(0x00, 0xFF), ErrorKind::invalid_preamble,
     "invalid row preamble: expected 0x80 0x80, got 0x00 0xFF"},
    {Error::invalid_descriptor(TypeCode::double_(), 0x07), ErrorKind::invalid_descriptor,
     "invalid descriptor byte for type code 'D': got 0x07"},
    {Error::plane_size(25, 18446744073709551615ull), ErrorKind::plane_size,
     "compressed row size mismatch: expected 25 bytes after decode, got 18446744073709551615"},
    {Error::zero_run_count(), ErrorKind::zero_run_count, "invalid compressed row data: run with zero count"},
    {Error::invalid_float32_marker(4096, 0x0A), ErrorKind::invalid_float32_marker,
     "invalid float32 marker byte: index 4096, expected 0xFF, got 0x0A"},
    {Error::invalid_chunk_size(1), ErrorKind::invalid_chunk_size,
     "invalid row record chunk size: expected at least 2, got 1"},
    {Error::trailing_bytes(), ErrorKind::trailing_bytes, "trailing bytes after the final expected row record"},
    // The name goes in verbatim: a double quote inside it is not escaped.
    {Error::table_not_found("A\"B"), ErrorKind::table_not_found, "table not found in header: \"A\"B\""},
    {Error::table_index_out_of_range(9, 2), ErrorKind::table_index_out_of_range,
     "table index out of range: expected 1..=2, got 9"},
    {Error::unexpected_eof(), ErrorKind::unexpected_eof, "unexpected end of file"},
    {Error::invalid_zone_count(), ErrorKind::invalid_zone_count, "invalid zone count: expected 1..=32000"},
    {Error::invalid_table_count("at least one table is required"), ErrorKind::invalid_table_count,
     "invalid table configuration: at least one table is required"},
    {Error::zone_count_mismatch(10, 99), ErrorKind::zone_count_mismatch,
     "zone count mismatch: expected 10 values, got 99"},
    {Error::shape_mismatch("stack", 8, 6), ErrorKind::shape_mismatch,
     "shape mismatch in stack: expected 8 values, got 6"},
    {Error::invalid_table_name("table name must not be empty"), ErrorKind::invalid_table_name,
     "invalid table name: table name must not be empty"},
    {Error::payload_too_large(70000), ErrorKind::payload_too_large,
     "encoded row payload too large: maximum 65533 bytes, got 70000"},
    {Error::writer_finished(), ErrorKind::writer_finished, "writer is complete: no further rows are accepted"},
    {Error::writer_position_mismatch(5, 2, 6, 1), ErrorKind::writer_position_mismatch,
     "writer position mismatch: expected origin 5, table 2; got origin 6, table 1"},
    {Error::incomplete_matrix(4294967295u, 0), ErrorKind::incomplete_matrix,
     "incomplete matrix: expected 4294967295 rows, wrote 0"},
};

class ErrorMessage : public testing::TestWithParam<MessageCase> {};

// Checks the accessors against the catalogue and against expected_category rather than trusting
// the Error's own view. A freshly built error carries no offset, so the message is the bare
// template.
TEST_P(ErrorMessage, RendersTemplateWithoutOffset) {
    const MessageCase& c = GetParam();
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.code(), error_info(c.kind).code);
    EXPECT_EQ(c.error.category(), expected_category(static_cast<std::size_t>(c.kind)));
    EXPECT_FALSE(c.error.offset().has_value());
    EXPECT_EQ(c.error.message(), c.message);
}

TEST_P(ErrorMessage, OffsetAddsPrefix) {
    const MessageCase& c = GetParam();
    // with_offset is called on a const reference here, so this goes through the copying overload,
    // and the case in the table is left unchanged for the other test.
    const Error e = c.error.with_offset(1234);
    EXPECT_EQ(e.offset(), std::optional<std::uint64_t>(1234));
    EXPECT_EQ(e.message(), "at byte offset 1234: " + c.message);
    EXPECT_EQ(e.kind(), c.kind);
}

// Names each instantiated test after the kind's code. gtest rejects duplicate or non-identifier
// parameter names; the codes are distinct (checked above) and use only lowercase letters and
// underscores.
INSTANTIATE_TEST_SUITE_P(AllKinds, ErrorMessage, testing::ValuesIn(kMessageCases),
                         [](const testing::TestParamInfo<MessageCase>& test_info) {
                             return std::string(error_info(test_info.param.kind).code);
                         });

TEST(ErrorMessage, EveryKindHasACase) {
    std::set<ErrorKind> covered;
    for (const MessageCase& c : kMessageCases) covered.insert(c.kind);
    // Duplicate kinds collapse in the set, so the size equals the kind count only if no kind lacks
    // a case.
    EXPECT_EQ(covered.size(), kErrorKindCount);
}

TEST(ErrorOffset, ZeroStillPrintsPrefix) {
    // An offset of 0 is present, not absent, so the prefix still appears.
    EXPECT_EQ(Error::unexpected_eof().with_offset(0).message(), "at byte offset 0: unexpected end of file");
}

TEST(ErrorOffset, WithOffsetReplacesEarlierOffset) {
    // The second with_offset is on an rvalue, so it goes through the moving overload. The new
    // offset replaces 7 rather than stacking a second prefix.
    Error e = Error::invalid_chunk_size(1).with_offset(7);
    e = std::move(e).with_offset(1234);
    EXPECT_EQ(e.offset(), std::optional<std::uint64_t>(1234));
    EXPECT_EQ(e.message(), "at byte offset 1234: invalid row record chunk size: expected at least 2, got 1");
    // The copying overload leaves its source alone.
    const Error source = Error::trailing_bytes().with_offset(5);
    // The largest uint64 value is printed in full decimal in the prefix.
    const Error moved = source.with_offset(18446744073709551615ull);
    EXPECT_EQ(source.offset(), std::optional<std::uint64_t>(5));
    EXPECT_EQ(moved.message(), "at byte offset 18446744073709551615: trailing bytes after the final expected row record");
}

TEST(ErrorFromIo, EndOfDataBecomesUnexpectedEof) {
    // When the end-of-data flag is set, from_io yields unexpected_eof, a parse error, and the
    // errnum and text play no part in the message.
    const Error e = Error::from_io(OsError{0, "ignored", true});
    EXPECT_EQ(e.kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(e.category(), ErrorCategory::parse);
    EXPECT_FALSE(e.offset().has_value());
    EXPECT_EQ(e.message(), "unexpected end of file");
}

TEST(ErrorFromIo, ErrnoBecomesIoWithNumber) {
    for (int errnum : {ENOENT, EACCES, EISDIR, ENOSPC}) {
        // The text is left empty, so the message is built from std::strerror plus the number. For
        // ENOENT that is "I/O error: " + strerror(ENOENT) + " (os error " + ENOENT + ")".
        const Error e = Error::from_io(OsError{errnum, {}, false});
        EXPECT_EQ(e.kind(), ErrorKind::io);
        EXPECT_EQ(e.category(), ErrorCategory::io);
        EXPECT_EQ(e.os_errnum(), errnum);
        EXPECT_FALSE(e.offset().has_value());
        EXPECT_EQ(e.message(),
                  std::string("I/O error: ") + std::strerror(errnum) + " (os error " + std::to_string(errnum) + ")");
        EXPECT_FALSE(e.is_allocation_failure());
    }
}

TEST(ErrorFromIo, NumberlessFailureKeepsItsText) {
    // With errnum 0, only the supplied text follows the "I/O error: " prefix; no "(os error N)"
    // suffix is added.
    const Error e = Error::from_io(OsError{0, "short write", false});
    EXPECT_EQ(e.kind(), ErrorKind::io);
    EXPECT_EQ(e.message(), "I/O error: short write");
}

TEST(ErrorDescriptor, LabelsEachTypeCode) {
    struct Case {
        TypeCode code;
        std::uint8_t byte;
        const char* message;
    };
    // The two letter codes and the digits 0 to 9 are shown as a quoted character. fixed(12) lies
    // outside the digit range and is shown as fixed(12). Descriptor bytes are printed as two
    // uppercase hex digits.
    const Case cases[] = {
        {TypeCode::double_(), 0x07, "invalid descriptor byte for type code 'D': got 0x07"},
        {TypeCode::single(), 0xAB, "invalid descriptor byte for type code 'S': got 0xAB"},
        {TypeCode::fixed(2), 0x10, "invalid descriptor byte for type code '2': got 0x10"},
        {TypeCode::fixed(0), 0x00, "invalid descriptor byte for type code '0': got 0x00"},
        {TypeCode::fixed(12), 0xFF, "invalid descriptor byte for type code fixed(12): got 0xFF"},
    };
    for (const Case& c : cases) {
        const Error e = Error::invalid_descriptor(c.code, c.byte);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.type_code(), c.code);
    }
}

TEST(ErrorZoneCount, MessageNamesOnlyTheLimit) {
    // The message names only the accepted range, not the rejected value, because the factory takes
    // no argument.
    EXPECT_EQ(Error::invalid_zone_count().message(), "invalid zone count: expected 1..=32000");
    EXPECT_EQ(Error::invalid_zone_count().with_offset(9).message(),
              "at byte offset 9: invalid zone count: expected 1..=32000");
}

TEST(ErrorAllocation, IsIoNoMemoryAndMarked) {
    // An allocation failure is reported as an io error carrying ENOMEM. Only the separate mark
    // tells it apart from an ordinary ENOMEM failure, as the two io(ENOMEM) checks at the end
    // show.
    const Error e = Error::allocation_failure();
    EXPECT_TRUE(e.is_allocation_failure());
    EXPECT_EQ(e.kind(), ErrorKind::io);
    EXPECT_EQ(e.category(), ErrorCategory::io);
    EXPECT_EQ(e.os_errnum(), ENOMEM);
    EXPECT_EQ(e.message(), std::string("I/O error: ") + std::strerror(ENOMEM) + " (os error " +
                               std::to_string(ENOMEM) + ")");
    // The mark survives being passed on with a position.
    EXPECT_TRUE(e.with_offset(3).is_allocation_failure());
    EXPECT_FALSE(Error::io(OsError{ENOMEM, {}, false}).is_allocation_failure());
    // A plain io error has an empty allocation target.
    EXPECT_EQ(Error::io(OsError{ENOMEM, {}, false}).allocation_target(), "");
}

TEST(ErrorAllocation, NamesWhatCouldNotBeAllocated) {
    using A = Error::Allocation;
    // Each allocation site maps to fixed target text. That text and the mark both survive
    // with_offset.
    const std::pair<A, std::string_view> cases[] = {
        {A::matrix_store, "the matrix's value storage"},
        {A::read_buffer, "the file's read buffer"},
        {A::output_buffer, "the file's write buffer"},
        {A::byte_image, "the matrix's file image in memory"},
        {A::row_batches, "the row batches of a threaded read or write"},
    };
    for (const auto& [what, target] : cases) {
        const Error e = Error::allocation_failure(what);
        EXPECT_TRUE(e.is_allocation_failure()) << target;
        EXPECT_EQ(e.allocation_target(), target);
        EXPECT_EQ(e.with_offset(5).allocation_target(), target);
    }
    // With no argument, allocation_failure() reports the matrix value storage as its target.
    EXPECT_EQ(Error::allocation_failure().allocation_target(), "the matrix's value storage");
}

}  // namespace
}  // namespace tessera
