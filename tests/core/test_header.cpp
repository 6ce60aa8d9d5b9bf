// Header records: the exact bytes written for a header, the PAR and MVR
// grammars with their tolerances and failure reasons, the offset of every kind
// of header defect, and the lossy text of banner and run id. Every read_header
// case runs on a memory source and on a file source, which must agree.
#include "header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


#include "support.hpp"

namespace tessera {
namespace {

using namespace std::string_view_literals;
using Bytes = std::vector<std::uint8_t>;

// Views the text's bytes as unsigned without copying, so the span is valid only while the text is.
// The sv literals used throughout keep embedded NULs that a plain C string would cut off.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One header record with an explicit length field (possibly a wrong one).
Bytes framed(std::uint32_t length, std::string_view payload) {
    // Four little-endian length bytes followed by the payload. The length is whatever the caller
    // passes, so defect cases can state lengths that disagree with the payload.
    Bytes out(4 + payload.size());
    store_u32le(out.data(), length);
    std::memcpy(out.data() + 4, payload.data(), payload.size());
    return out;
}

// A correct length counts its own 4-byte field: "ROW\0" gives 8, and a 26-byte banner gives 30.
Bytes record(std::string_view payload) { return framed(static_cast<std::uint32_t>(payload.size() + 4), payload); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The worked example: zone count 3, one table A with type code '2', default
// banner and run id. Records of 30, 15, 20, 14 and 8 bytes; data start 87.
constexpr std::string_view kBanner = "MAT PGM=TESSERA VER=0.4.3\0"sv;
// On disk the run id carries an "ID=" prefix that read_header strips: this record reads back as
// "TESSERA".
constexpr std::string_view kRunId = "ID=TESSERA\0"sv;
constexpr std::string_view kPar = "PAR Zones=3 M=1\0"sv;
// The MVR payload is NUL-separated tokens: "MVR" with the table count, then one name=type-code
// token per table.
constexpr std::string_view kMvr = "MVR 1\0A=2\0"sv;
constexpr std::string_view kRow = "ROW\0"sv;

// The records start at 0, 30, 45, 65 and 79. The last is 8 bytes long, which puts the data start
// at 87.
Bytes example_bytes() { return concat({record(kBanner), record(kRunId), record(kPar), record(kMvr), record(kRow)}); }

// Banner and run id keep their defaults, which encode_header turns into kBanner and kRunId, as the
// first encoding test asserts. Table indices are 1-based.
Header example_header() {
    Header h;
    h.zone_count = 3;
    h.tables.push_back(TableDef{"A", TypeCode::fixed(2), 1});
    return h;
}

void expect_same_header(const Header& got, const Header& want) {
    EXPECT_EQ(got.banner, want.banner);
    EXPECT_EQ(got.run_id, want.run_id);
    EXPECT_EQ(got.zone_count, want.zone_count);
    ASSERT_EQ(got.tables.size(), want.tables.size());
    for (std::size_t i = 0; i < want.tables.size(); ++i) {
        SCOPED_TRACE("table " + std::to_string(i + 1));
        EXPECT_EQ(got.tables[i].name, want.tables[i].name);
        // Type codes are compared through their display text, the same text the error messages
        // use.
        EXPECT_EQ(got.tables[i].type_code.display(), want.tables[i].type_code.display());
        EXPECT_EQ(got.tables[i].index, want.tables[i].index);
    }
}

using test::TempFile;

// read_header from memory and from a file holding the same bytes. The two
// must agree on everything; the memory outcome is returned.
Result<HeaderRead> read_both(const Bytes& bytes) {
    ByteSource memory = ByteSource::from_memory(bytes);
    Result<HeaderRead> from_memory = read_header(memory);

    // The file holds the same bytes, so any difference between the two results comes from the
    // source type alone.
    const TempFile file(bytes);
    auto opened = ByteSource::open_file(file.path());
    EXPECT_TRUE(opened);
    // If the file cannot be opened, EXPECT_TRUE has already recorded the failure. The memory
    // result is still returned so the caller's checks run.
    if (!opened) return from_memory;
    Result<HeaderRead> from_file = read_header(*opened);

    // The two sources must agree on success or failure. On failure they must also agree on kind,
    // offset and full message, so offsets cannot drift between buffered file reads and memory
    // reads.
    EXPECT_EQ(from_memory.has_value(), from_file.has_value());
    if (from_memory && from_file) {
        SCOPED_TRACE("file source");
        expect_same_header(from_file->header, from_memory->header);
        EXPECT_EQ(from_file->data_start, from_memory->data_start);
    } else if (!from_memory && !from_file) {
        EXPECT_EQ(from_file.error().kind(), from_memory.error().kind());
        EXPECT_EQ(from_file.error().offset(), from_memory.error().offset());
        EXPECT_EQ(from_file.error().message(), from_memory.error().message());
    }
    return from_memory;
}

// ---- the worked example and encoding ----------------------------------------

TEST(EncodeHeader, WorkedExampleBytesAndReadBack) {
    ByteBuffer out;
    // A byte written beforehand must survive, proving that encode_header appends rather than
    // overwriting the buffer.
    out.push_back('Z');  // encode_header appends
    encode_header(example_header(), out);
    const Bytes expected = example_bytes();
    ASSERT_EQ(out.size(), 1 + expected.size());
    EXPECT_EQ(out.data()[0], 'Z');
    EXPECT_EQ(Bytes(out.data() + 1, out.data() + out.size()), expected);

    // Record lengths as stated, in place.
    EXPECT_EQ(expected.size(), 87u);
    // Each start is the previous start plus the previous record's length: 0+30=45, 45+15=60? No:
    // 30+15=45, 45+20=65, 65+14=79. The last record ends at 79+8=87.
    const std::size_t starts[] = {0, 30, 45, 65, 79};
    const std::uint32_t lengths[] = {30, 15, 20, 14, 8};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(load_u32le(expected.data() + starts[i]), lengths[i]);

    auto read = read_both(expected);
    ASSERT_TRUE(read) << read.error().message();
    expect_same_header(read->header, example_header());
    EXPECT_EQ(read->header.banner, "MAT PGM=TESSERA VER=0.4.3");
    EXPECT_EQ(read->header.run_id, "TESSERA");
    EXPECT_EQ(read->data_start, 87u);
}

TEST(ReadHeader, LeavesSourceAtDataStart) {
    Bytes bytes = example_bytes();
    // Three bytes after the header stand in the row data region. They must be the very next bytes
    // the source yields.
    bytes.insert(bytes.end(), {'X', 'Y', 'Z'});
    const TempFile file(bytes);
    for (const bool use_file : {false, true}) {
        SCOPED_TRACE(use_file ? "file" : "memory");
        // Both arms of the conditional must have the same type, so the memory source is wrapped in
        // a Result.
        auto source = use_file ? ByteSource::open_file(file.path()) : Result<ByteSource>(ByteSource::from_memory(bytes));
        ASSERT_TRUE(source);
        auto read = read_header(*source);
        ASSERT_TRUE(read);
        EXPECT_EQ(source->position(), read->data_start);
        std::uint8_t rest[3];
        ASSERT_TRUE(source->read_exact(rest, 3));
        EXPECT_EQ(Bytes(rest, rest + 3), (Bytes{'X', 'Y', 'Z'}));
    }
}

// Tables get indices 1, 2, … in list order. The cast to uint8 is needed for the 255-table case.
Header make_header(std::string banner, std::string run_id, std::uint16_t zones,
                   std::vector<std::pair<std::string, TypeCode>> tables) {
    Header h;
    h.banner = std::move(banner);
    h.run_id = std::move(run_id);
    h.zone_count = zones;
    for (auto& [name, code] : tables)
        h.tables.push_back(TableDef{std::move(name), code, static_cast<std::uint8_t>(h.tables.size() + 1)});
    return h;
}

TEST(EncodeHeader, RoundTripsThroughReadHeader) {
    std::vector<std::pair<std::string, TypeCode>> many;
    for (int i = 0; i < 255; ++i) {
        // Cycles through all twelve type codes; every character here is valid, so the optional
        // from from_char is dereferenced without a check.
        const char code = "0123456789SD"[i % 12];
        std::string name(1, 'T');
        name += std::to_string(i);
        many.emplace_back(std::move(name), *TypeCode::from_char(code));
    }
    // The reader strips only one leading "ID=", as the run-id text test shows. For the two "ID="
    // cases to round-trip, the encoder must add the prefix even to a run id that already starts
    // with it.
    const std::pair<const char*, Header> cases[] = {
        {"defaults", example_header()},
        {"empty banner and run id", make_header("", "", 1, {{"A", TypeCode::double_()}})},
        {"run id starting with ID=", make_header("b", "ID=abc", 7, {{"A", TypeCode::single()}})},
        {"run id that is only ID=", make_header("b", "ID=", 7, {{"A", TypeCode::single()}})},
        {"non-ASCII texts and names",
         make_header("Zürich – 東京 😀", "ü", 2, {{"Zürich", TypeCode::fixed(0)}, {"名前", TypeCode::fixed(9)}})},
        {"names with '=', spaces and repeats",
         make_header("MAT", "R", 5,
                     {{"a=b", TypeCode::fixed(3)}, {"with space", TypeCode::single()}, {"=", TypeCode::double_()},
                      {"a=b", TypeCode::fixed(3)}})},
        {"255 tables, 32000 zones", make_header("banner", "run", 32000, many)},
        {"largest zone count a reader accepts", make_header("x", "y", 65535, {{"A", TypeCode::fixed(1)}})},
    };
    for (const auto& [name, header] : cases) {
        SCOPED_TRACE(name);
        ByteBuffer out;
        encode_header(header, out);
        auto read = read_both(Bytes(out.data(), out.data() + out.size()));
        ASSERT_TRUE(read) << read.error().message();
        expect_same_header(read->header, header);
        // A successful read leaves data_start at the exact end of what encode_header produced.
        EXPECT_EQ(read->data_start, out.size());
    }
}

// A banner or run id that already ends with NUL gets no second one.
TEST(EncodeHeader, NulTerminatorIsNotDoubled) {
    Header h = example_header();
    h.banner = std::string("B\0", 2);
    h.run_id = std::string("R\0", 2);
    ByteBuffer out;
    encode_header(h, out);
    // The run id still gets its "ID=" prefix, but the NUL it already ends with is not repeated.
    const Bytes expected = concat({record("B\0"sv), record("ID=R\0"sv), record(kPar), record(kMvr), record(kRow)});
    EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), expected);
}

// ---- PAR ------------------------------------------------------------------

struct ParCase {
    std::string_view payload;
    std::uint16_t zones;       // expected on success
    std::uint8_t tables;       // expected on success
    std::string_view reason;   // expected failure reason, or empty
};

// These cases pin the PAR grammar. Tokens are split on space, tab, CR, LF and form feed, but not
// vertical tab. Only text before the first NUL counts. Keys are case-sensitive, tokens of one byte
// are ignored, and a token splits at its first '=', so "Zones=Zones=5" has the value "Zones=5". A
// repeated key takes its last value. Values allow one leading '+' and leading zeros, with Zones up
// to 65535 and M up to 255.
TEST(ParsePar, GrammarAndTolerances) {
    // Failures are decided in a fixed order. A non-UTF-8 payload fails even when its tokens are
    // good, though bytes after the NUL are not checked. A malformed value is reported at the first
    // bad token in payload order. A missing Zones is reported before a missing M, and both before
    // a zero value. So "Zones=3 M=1 Zones=0" fails on the zero that the last value leaves.
    const ParCase cases[] = {
        {"PAR Zones=3 M=1\0"sv, 3, 1, ""},
        {"M=2 Zones=10 extra"sv, 10, 2, ""},
        {"Zones=3 M=1 Zones=4"sv, 4, 1, ""},
        {"Zones=3 M=1 M=7"sv, 3, 7, ""},
        {"Zones=+5 M=1"sv, 5, 1, ""},
        {"Zones=0003 M=+0255"sv, 3, 255, ""},
        {"Zones=40000 M=1"sv, 40000, 1, ""},
        {"Zones=65535 M=255"sv, 65535, 255, ""},
        {"\tPAR\r\nZones=3\fM=1  \n"sv, 3, 1, ""},
        {"Z M=1 = Zones=2 x"sv, 2, 1, ""},                 // one-byte tokens are ignored
        {"zones=9 Zones=2 m=9 M=1 Mx=3 PARAM"sv, 2, 1, ""},  // other keys are ignored
        {"Zones=3 M=1\0M=x \xff"sv, 3, 1, ""},              // nothing after the NUL counts
        {"Zones=3\0M=1"sv, 0, 0, "missing M= token"},
        {""sv, 0, 0, "missing Zones= token"},
        {"PAR Zones=10"sv, 0, 0, "missing M= token"},
        {"PAR M=1"sv, 0, 0, "missing Zones= token"},
        {"PAR"sv, 0, 0, "missing Zones= token"},                 // missing Zones before missing M
        {"Zones 3 M=1"sv, 0, 0, "missing Zones= token"},
        {"\vZones=3 M=1"sv, 0, 0, "missing Zones= token"},      // \v is not a separator
        {"Zones=0 M=0"sv, 0, 0, "Zones must be > 0"},
        {"Zones=0"sv, 0, 0, "missing M= token"},                // missing tokens before zero values
        {"Zones=5 M=0"sv, 0, 0, "M must be > 0"},
        {"Zones=70000 M=1"sv, 0, 0, "invalid Zones value: 70000"},
        {"Zones=65536 M=1"sv, 0, 0, "invalid Zones value: 65536"},
        {"Zones= M=1"sv, 0, 0, "invalid Zones value: "},
        {"Zones=+ M=1"sv, 0, 0, "invalid Zones value: +"},
        {"Zones=-1 M=1"sv, 0, 0, "invalid Zones value: -1"},
        {"Zones=++1 M=1"sv, 0, 0, "invalid Zones value: ++1"},
        {"Zones=5x M=1"sv, 0, 0, "invalid Zones value: 5x"},
        {"Zones=Zones=5"sv, 0, 0, "invalid Zones value: Zones=5"},
        {"Zones=3 M=256"sv, 0, 0, "invalid M value: 256"},
        {"Zones=3 M="sv, 0, 0, "invalid M value: "},
        {"Zones=3 M=1,2"sv, 0, 0, "invalid M value: 1,2"},
        {"Zones=x M=y"sv, 0, 0, "invalid Zones value: x"},      // first bad token wins
        {"M=y Zones=x"sv, 0, 0, "invalid M value: y"},
        {"Zones=3 M=1 Zones=0"sv, 0, 0, "Zones must be > 0"},
        {"Zones=3 M=1 caf\xc3"sv, 0, 0, "non-UTF-8 payload"},
        {"\xed\xa0\x80 Zones=3 M=1"sv, 0, 0, "non-UTF-8 payload"},
    };
    for (const ParCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.payload)));
        // parse_par sees only the payload, so its errors carry no offset; read_header attaches
        // one.
        auto r = parse_par(as_bytes(c.payload));
        if (c.reason.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->zone_count, c.zones);
            EXPECT_EQ(r->table_count, c.tables);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_par);
            EXPECT_EQ(r.error().category(), ErrorCategory::parse);
            EXPECT_FALSE(r.error().offset().has_value());
            EXPECT_EQ(r.error().message(), "invalid parameter record (PAR): " + std::string(c.reason));
        }
    }
}

// ---- MVR ------------------------------------------------------------------

struct MvrCase {
    std::string_view payload;
    std::uint8_t table_count;
    std::vector<std::pair<std::string, char>> tables;  // expected on success
    ErrorKind kind;                                    // expected failure, if message is set
    std::string_view message;
};

// These cases pin the MVR grammar. Empty tokens from extra NULs are skipped. The first token must
// be exactly "MVR", one space and a count, case-sensitive. The count allows '+' and leading zeros,
// up to 255, with no extra spaces. Each table token splits at its last '=': "a=b=S" is name "a=b"
// with code S, names may be empty, padded or repeated, and the code must be exactly one character
// from 0 to 9, S or D.
TEST(ParseMvr, GrammarAndTolerances) {
    using K = ErrorKind;
    // Checks run in a fixed order. The count is first tested for range, so 256 fails as an invalid
    // count before any comparison with PAR. It is then compared with the table count passed in.
    // Table tokens are read in order, so a bad type code is reported before a token-count
    // shortfall.
    const MvrCase cases[] = {
        {"MVR 2\0A=S\0B=D\0"sv, 2, {{"A", 'S'}, {"B", 'D'}}, K::io, ""},
        {"\0\0MVR 2\0\0\0A=S\0\0B=D\0\0\0"sv, 2, {{"A", 'S'}, {"B", 'D'}}, K::io, ""},
        {"MVR 02\0A=0\0B=9"sv, 2, {{"A", '0'}, {"B", '9'}}, K::io, ""},
        {"MVR +1\0x=5\0"sv, 1, {{"x", '5'}}, K::io, ""},
        {"MVR 3\0a=b=S\0=S\0Zürich=D\0"sv, 3, {{"a=b", 'S'}, {"", 'S'}, {"Zürich", 'D'}}, K::io, ""},
        {"MVR 2\0A=1\0A=1\0"sv, 2, {{"A", '1'}, {"A", '1'}}, K::io, ""},
        {"MVR 1\0 A =1\0"sv, 1, {{" A ", '1'}}, K::io, ""},
        {""sv, 1, {}, K::invalid_mvr, "empty MVR payload"},
        {"\0\0\0"sv, 1, {}, K::invalid_mvr, "empty MVR payload"},
        {"\xffMVR 1\0A=1"sv, 1, {}, K::invalid_mvr, "non-UTF-8 first token"},
        {"MVR\0A=1\0"sv, 1, {}, K::invalid_mvr, "missing MVR prefix"},
        {"mvr 1\0A=1\0"sv, 1, {}, K::invalid_mvr, "missing MVR prefix"},
        {"MVR\t1\0A=1\0"sv, 1, {}, K::invalid_mvr, "missing MVR prefix"},
        {"A=1\0MVR 1\0"sv, 1, {}, K::invalid_mvr, "missing MVR prefix"},
        {"MVR \0A=1\0"sv, 1, {}, K::invalid_mvr, "invalid MVR count: "},
        {"MVR 2 \0A=1\0B=1\0"sv, 2, {}, K::invalid_mvr, "invalid MVR count: 2 "},
        {"MVR  2\0A=1\0B=1\0"sv, 2, {}, K::invalid_mvr, "invalid MVR count:  2"},
        {"MVR +\0A=1\0"sv, 1, {}, K::invalid_mvr, "invalid MVR count: +"},
        {"MVR -1\0A=1\0"sv, 1, {}, K::invalid_mvr, "invalid MVR count: -1"},
        {"MVR 256\0A=1\0"sv, 255, {}, K::invalid_mvr, "invalid MVR count: 256"},
        {"MVR 3\0A=1\0B=1\0C=1\0"sv, 2, {}, K::table_count_mismatch, "PAR=2, MVR=3"},
        {"MVR 2\0A=1\0"sv, 2, {}, K::invalid_mvr, "expected 2 table tokens, got 1"},
        {"MVR 2\0"sv, 2, {}, K::invalid_mvr, "expected 2 table tokens, got 0"},
        {"MVR 2\0A=1\0B=1\0C=1\0"sv, 2, {}, K::invalid_mvr, "expected 2 table tokens, got more"},
        {"MVR 1\0A=\xff\0"sv, 1, {}, K::invalid_mvr, "non-UTF-8 table token"},
        {"MVR 1\0T\0"sv, 1, {}, K::invalid_mvr, "table token missing '=': T"},
        {"MVR 1\0T=s\0"sv, 1, {}, K::invalid_type_code, "got \"s\""},
        {"MVR 1\0T=12\0"sv, 1, {}, K::invalid_type_code, "got \"12\""},
        {"MVR 1\0T=\0"sv, 1, {}, K::invalid_type_code, "got \"\""},
        {"MVR 1\0T=S \0"sv, 1, {}, K::invalid_type_code, "got \"S \""},
        {"MVR 1\0T=S=x\0"sv, 1, {}, K::invalid_type_code, "got \"x\""},
        // The first failing table token decides, before any count check.
        {"MVR 2\0T=x\0"sv, 2, {}, K::invalid_type_code, "got \"x\""},
    };
    for (const MvrCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.payload)));
        // The second argument is the table count PAR declared; a count that differs from it yields
        // table_count_mismatch.
        auto r = parse_mvr(as_bytes(c.payload), c.table_count);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            ASSERT_EQ(r->size(), c.tables.size());
            for (std::size_t i = 0; i < c.tables.size(); ++i) {
                EXPECT_EQ((*r)[i].name, c.tables[i].first);
                EXPECT_EQ((*r)[i].type_code.to_char(), c.tables[i].second);
                EXPECT_EQ((*r)[i].index, i + 1);
            }
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), c.kind);
            EXPECT_FALSE(r.error().offset().has_value());
            // Kinds other than invalid_mvr render through their own templates, so only the
            // message's ending is checked for them.
            EXPECT_TRUE(r.error().message().ends_with(c.message)) << r.error().message();
            if (c.kind == K::invalid_mvr) {
                EXPECT_EQ(r.error().message(), "invalid table catalogue record (MVR): " + std::string(c.message));
            }
        }
    }
}

// ---- read_header defects and their offsets ----------------------------------

struct DefectCase {
    const char* name;
    Bytes bytes;
    ErrorKind kind;
    std::uint64_t offset;
    std::string message;  // without the offset prefix
};

// The offset depends on the defect. A bad length is reported just past its length field: record 3
// starts at 45, so the offset is 49. Running out of input is reported at the number of bytes
// available. A bad payload is reported at the end of its record: the 16-byte "PAR Zones=3" record
// ends at 45+16=61. A length above the limit gets the same message as one below 4, naming only the
// minimum.
TEST(ReadHeader, DefectsCarryTheirOffset) {
    using K = ErrorKind;
    const Bytes r1 = record(kBanner), r2 = record(kRunId), r3 = record(kPar), r4 = record(kMvr), r5 = record(kRow);
    const DefectCase cases[] = {
        {"length 3 in record 1", concat({framed(3, kBanner)}), K::invalid_header_length, 4,
         "invalid header record length: record 1 has 3 bytes (minimum 4)"},
        {"length 1,048,577 in record 1", concat({framed(1048577, kBanner)}), K::invalid_header_length, 4,
         "invalid header record length: record 1 has 1048577 bytes (minimum 4)"},
        {"length 0 in record 3", concat({r1, r2, framed(0, kPar), r4, r5}), K::invalid_header_length, 49,
         "invalid header record length: record 3 has 0 bytes (minimum 4)"},
        {"length 2^32-1 in record 5", concat({r1, r2, r3, r4, framed(0xFFFFFFFFu, "ROW\0"sv)}),
         K::invalid_header_length, 83, "invalid header record length: record 5 has 4294967295 bytes (minimum 4)"},
        {"empty input", {}, K::unexpected_eof, 0, "unexpected end of file"},
        {"input ends in a length field", Bytes{30, 0}, K::unexpected_eof, 2, "unexpected end of file"},
        {"10-byte input", Bytes(r1.begin(), r1.begin() + 10), K::unexpected_eof, 10,
         "unexpected end of file"},
        {"header without ROW record", concat({r1, r2, r3, r4}), K::unexpected_eof, 79, "unexpected end of file"},
        {"record 5 cut short", concat({r1, r2, r3, r4, framed(8, "RO"sv)}), K::unexpected_eof, 85,
         "unexpected end of file"},
        {"PAR without M=", concat({r1, r2, record("PAR Zones=3\0"sv), r4, r5}), K::invalid_par, 61,
         "invalid parameter record (PAR): missing M= token"},
        {"empty PAR", concat({r1, r2, record(""sv), r4, r5}), K::invalid_par, 49,
         "invalid parameter record (PAR): missing Zones= token"},
        {"MVR type code", concat({r1, r2, r3, record("MVR 1\0A=x\0"sv), r5}), K::invalid_type_code, 79,
         "invalid type code: expected one of '0'..'9', 'S', 'D'; got \"x\""},
        {"MVR count mismatch", concat({r1, r2, r3, record("MVR 2\0A=2\0B=2\0"sv), r5}), K::table_count_mismatch, 83,
         "table count mismatch between PAR and MVR: PAR=1, MVR=2"},
        {"MVR too few tables", concat({r1, r2, r3, record("MVR 1\0"sv), r5}), K::invalid_mvr, 75,
         "invalid table catalogue record (MVR): expected 1 table tokens, got 0"},
        {"ROW without NUL", concat({r1, r2, r3, r4, record("ROW"sv)}), K::missing_row_marker, 86,
         "missing ROW data-start marker in header"},
        {"ROW then X", concat({r1, r2, r3, r4, record("ROWX"sv)}), K::missing_row_marker, 87,
         "missing ROW data-start marker in header"},
        {"ROW, NUL, NUL", concat({r1, r2, r3, r4, record("ROW\0\0"sv)}), K::missing_row_marker, 88,
         "missing ROW data-start marker in header"},
        {"lower-case row", concat({r1, r2, r3, r4, record("row\0"sv)}), K::missing_row_marker, 87,
         "missing ROW data-start marker in header"},
        {"empty ROW record", concat({r1, r2, r3, r4, record(""sv)}), K::missing_row_marker, 83,
         "missing ROW data-start marker in header"},
    };
    for (const DefectCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_both(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().offset(), c.offset);
        EXPECT_EQ(r.error().message(), "at byte offset " + std::to_string(c.offset) + ": " + c.message);
    }
}

// invalid_type_code keeps its catalogue category when the header raises it.
TEST(ReadHeader, TypeCodeDefectIsValidationError) {
    // Type codes are case-sensitive, so 'd' is rejected.
    auto r = read_both(concat({record(kBanner), record(kRunId), record(kPar), record("MVR 1\0A=d\0"sv), record(kRow)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_type_code);
    EXPECT_EQ(r.error().category(), ErrorCategory::validation);
    // text() gives the rejected type-code text alone, without the template around it.
    EXPECT_EQ(r.error().text(), "d");
}

// The largest record is accepted whole (and is served across the file
// buffer's boundaries); anything larger is refused before its payload is read.
TEST(ReadHeader, RecordLengthLimitIsInclusive) {
    // The banner is 4 bytes short of the limit, so its record length is exactly the limit, which
    // is accepted.
    std::string banner(kMaxHeaderRecordLength - 4, 'b');
    banner[70000] = '\xc3';  // a two-byte sequence across a buffer boundary
    banner[70001] = '\xa9';
    auto r = read_both(concat({record(banner), record(kRunId), record(kPar), record(kMvr), record(kRow)}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->header.banner.size(), banner.size());
    EXPECT_EQ(r->header.banner, banner);
    // The other four records are 15+20+14+8=57 bytes, so the data start is the limit plus 57.
    EXPECT_EQ(r->data_start, kMaxHeaderRecordLength + 57);

    ByteBuffer payload;
    // Only three payload bytes follow the length. A failure here must therefore come from the
    // length check, not from running out of input.
    const Bytes too_long = framed(kMaxHeaderRecordLength + 1, "abc"sv);
    ByteSource source = ByteSource::from_memory(too_long);
    // The 2 is the record number the error reports. The payload buffer is supplied by the caller.
    auto rec = read_header_record(source, 2, payload);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().kind(), ErrorKind::invalid_header_length);
    EXPECT_EQ(rec.error().field(0), 2u);
    EXPECT_EQ(rec.error().field(1), kMaxHeaderRecordLength + 1);
    // The buffer's capacity stays 0 and only the 4 length bytes are consumed, showing the
    // oversized length is refused before any payload is allocated or read.
    EXPECT_EQ(payload.capacity(), 0u);
    EXPECT_EQ(source.position(), 4u);
}

// ---- banner and run id text ---------------------------------------------------

struct TextCase {
    std::string_view banner_payload;
    std::string_view run_id_payload;
    std::string_view banner;
    std::string_view run_id;
};

TEST(ReadHeader, BannerAndRunIdText) {
    const TextCase cases[] = {
        {"X\0Y"sv, kRunId, "X", "TESSERA"},
        {""sv, ""sv, "", ""},
        {"\0MAT"sv, "\0ID=x"sv, "", ""},
        {"NOT A MAT BANNER"sv, "ID="sv, "NOT A MAT BANNER", ""},
        {"b"sv, "RUN7"sv, "b", "RUN7"},
        {"b"sv, "id=abc\0"sv, "b", "id=abc"},
        {"b"sv, "ID"sv, "b", "ID"},
        {"b"sv, "ID=ID=x\0"sv, "b", "ID=x"},
        {"b"sv, " ID=x"sv, "b", " ID=x"},
        // Invalid UTF-8: each maximal invalid subpart becomes one U+FFFD.
        {"a\xff" "b"sv, "ID=\xe2\x82"sv, "a\uFFFDb", "\uFFFD"},
        {"\xe2\x82" "a"sv, "ID=\xf0\x9f\x98" "x"sv, "\uFFFDa", "\uFFFDx"},
        {"\xf0\x80\x80"sv, "\xed\xa0\x80"sv, "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},
        {"\xc0\xaf"sv, "\xf4\x90\x80\x80"sv, "\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xe0\x9f\x80"sv, "\x80\x80\xc2"sv, "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},
        {"\xf5\xc2\0\xff"sv, "\xef\xbf\xbf\xf4\x8f\xbf\xbf"sv, "\uFFFD\uFFFD", "\uFFFF\U0010FFFF"},
        {"Zürich € 😀"sv, "ID=ü\0\xff"sv, "Zürich € 😀", "ü"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.banner_payload)) + " / " +
                     ::testing::PrintToString(std::string(c.run_id_payload)));
        auto r = read_both(concat({record(c.banner_payload), record(c.run_id_payload), record(kPar), record(kMvr),
                                   record(kRow)}));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->header.banner, c.banner);
        EXPECT_EQ(r->header.run_id, c.run_id);
    }
}

}  // namespace
}  // namespace tessera
