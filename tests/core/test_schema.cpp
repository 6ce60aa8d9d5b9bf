// Type codes, the schema rules and their order, header assembly and the quoting
// of names in messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema.hpp"

namespace tessera {
namespace {

// ---- TypeCode ------------------------------------------------------------

TEST(TypeCode, FromCharAcceptsDigitsAndUpperCaseSD) {
    // The loop covers every byte value; on platforms where char is signed, values 128 to 255
    // become negative chars, but each byte is still tried exactly once, and the digit range check
    // works on both.
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const std::optional<TypeCode> code = TypeCode::from_char(ch);
        if (ch >= '0' && ch <= '9') {
            ASSERT_TRUE(code) << c;
            // For a digit, ch - '0' gives 0 to 9; '7', for example, must parse to
            // TypeCode::fixed(7).
            EXPECT_EQ(*code, TypeCode::fixed(static_cast<std::uint8_t>(ch - '0')));
        } else if (ch == 'S') {
            // This compares an optional with a plain TypeCode, so it passes only when the optional
            // holds a value equal to single().
            EXPECT_EQ(code, TypeCode::single());
        } else if (ch == 'D') {
            EXPECT_EQ(code, TypeCode::double_());
        } else {
            EXPECT_FALSE(code) << "character " << c;  // lower-case s and d among them
        }
    }
}

TEST(TypeCode, CharAndDisplayForms) {
    struct Case {
        TypeCode code;
        char ch;
        const char* display;
    };
    // Each case is checked three ways: to_char, display, and a round trip through from_char back
    // to the same code.
    const Case cases[] = {
        {TypeCode::fixed(0), '0', "0"}, {TypeCode::fixed(3), '3', "3"}, {TypeCode::fixed(9), '9', "9"},
        {TypeCode::single(), 'S', "S"}, {TypeCode::double_(), 'D', "D"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code.to_char(), c.ch);
        EXPECT_EQ(c.code.display(), c.display);
        EXPECT_EQ(TypeCode::from_char(c.ch), c.code);
    }
    // A fixed width above 9 has no one-character form, so display falls back to the spelled-out
    // form; fixed(12), for example, shows as "Fixed(12)".
    EXPECT_EQ(TypeCode::fixed(12).display(), "Fixed(12)");
    EXPECT_EQ(TypeCode::fixed(255).display(), "Fixed(255)");
}

// ---- zone count ----------------------------------------------------------

TEST(NewHeader, ZoneCountLimits) {
    struct Case {
        std::uint16_t zones;
        bool ok;
    };
    // 0 and 32001 lie just outside the accepted 1 to 32000 range, and 65535 is the largest
    // std::uint16_t value. Each Case is copied out of the initializer list.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{32000, true}, Case{32001, false}, Case{65535, false}}) {
        const Result<Header> h = new_header(c.zones);
        ASSERT_EQ(h.has_value(), c.ok) << c.zones;
        if (c.ok) {
            EXPECT_EQ(h->zone_count, c.zones);
            // Without a banner or run id, new_header fills in these defaults and starts with no
            // tables.
            EXPECT_EQ(h->banner, "MAT PGM=TESSERA VER=0.4.3");
            EXPECT_EQ(h->run_id, "TESSERA");
            EXPECT_TRUE(h->tables.empty());
        } else {
            EXPECT_EQ(h.error().kind(), ErrorKind::invalid_zone_count);
            EXPECT_EQ(h.error().message(), "invalid zone count: expected 1..=32000");
            // A zone-count failure comes from configuration, not from reading bytes, so it carries
            // no byte offset.
            EXPECT_FALSE(h.error().offset());
        }
    }
}

TEST(BuildHeader, ZoneCountIsCheckedBeforeTables) {
    // Both the zone count (0) and the empty table list are invalid here; getting
    // invalid_zone_count shows the zone count is checked before the tables.
    const Result<Header> h = build_header(Schema{0, {}, std::nullopt, std::nullopt});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), ErrorKind::invalid_zone_count);
}

// ---- table rules ---------------------------------------------------------

std::vector<TableSpec> numbered_tables(std::size_t n) {
    // This builds tables named T1, T2, up to Tn, all of type double. Every one passes the
    // per-table rules, so only the count can fail.
    std::vector<TableSpec> tables;
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = "T";
        name += std::to_string(i + 1);
        tables.push_back({std::move(name), TypeCode::double_()});
    }
    return tables;
}

// label names each test instance and is all that PrintTo shows. kind and message are the expected
// first failure.
struct RuleCase {
    const char* label;
    std::vector<TableSpec> tables;
    ErrorKind kind;
    std::string message;
};

// Without this overload, gtest would print the case as a raw byte dump of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.label; }

// fixed(12) is a TypeCode the validator rejects; its messages render it as "12".
const TypeCode kBadCode = TypeCode::fixed(12);

std::vector<RuleCase> rule_cases() {
    // Table 1 is valid, table 2 has an empty name and table 3 a non-ASCII name. Only table 2's
    // failure is expected, so the scan stops at the first failing table.
    std::vector<TableSpec> second_empty_third_ascii_not = {
        {"A", TypeCode::fixed(2)}, {"", TypeCode::single()}, {"Z\xC3\xA9", TypeCode::single()}};
    // The cases pin down the rule order within one table: an empty name, then non-ASCII, then the
    // type code, then NUL. Tables are checked one after another. Names in messages are quoted the
    // way quote_text quotes them.
    return {
        {"empty_list", {}, ErrorKind::invalid_table_count,
         "invalid table configuration: at least one table is required"},
        {"too_many", numbered_tables(256), ErrorKind::invalid_table_count,
         "invalid table configuration: at most 255 tables allowed, got 256"},
        {"far_too_many", numbered_tables(1000), ErrorKind::invalid_table_count,
         "invalid table configuration: at most 255 tables allowed, got 1000"},
        {"empty_name", {{"", TypeCode::double_()}}, ErrorKind::invalid_table_name,
         "invalid table name: table name must not be empty"},
        {"first_failing_table_wins", second_empty_third_ascii_not, ErrorKind::invalid_table_name,
         "invalid table name: table name must not be empty"},
        {"empty_name_before_bad_code", {{"", kBadCode}}, ErrorKind::invalid_table_name,
         "invalid table name: table name must not be empty"},
        {"non_ascii_name", {{"caf\xC3\xA9", TypeCode::fixed(0)}}, ErrorKind::invalid_table_name,
         "invalid table name: table name \"caf\xC3\xA9\" contains non-ASCII characters"},
        {"non_ascii_name_is_quoted", {{"a\"\\\t\xE2\x80\x8B", TypeCode::fixed(0)}}, ErrorKind::invalid_table_name,
         "invalid table name: table name \"a\\\"\\\\\\t\\u{200b}\" contains non-ASCII characters"},
        {"non_ascii_name_before_bad_code", {{"\xE6\x97\xA5", kBadCode}}, ErrorKind::invalid_table_name,
         "invalid table name: table name \"\xE6\x97\xA5\" contains non-ASCII characters"},
        {"fixed_12", {{"A", TypeCode::fixed(2)}, {"B", kBadCode}}, ErrorKind::invalid_type_code,
         "invalid type code: expected one of '0'..'9', 'S', 'D'; got \"12\""},
        {"fixed_10", {{"A", TypeCode::fixed(10)}}, ErrorKind::invalid_type_code,
         "invalid type code: expected one of '0'..'9', 'S', 'D'; got \"10\""},
        {"nul_in_name", {{"A", TypeCode::single()}, {std::string("A\0B", 3), TypeCode::single()}},
         ErrorKind::invalid_table_name, "invalid table name: table name \"A\\0B\" contains a NUL byte"},
        {"nul_alone", {{std::string(1, '\0'), TypeCode::single()}}, ErrorKind::invalid_table_name,
         "invalid table name: table name \"\\0\" contains a NUL byte"},
        // NUL is the last rule applied to a table: the code is reported first.
        {"bad_code_before_nul", {{std::string("A\0", 2), kBadCode}}, ErrorKind::invalid_type_code,
         "invalid type code: expected one of '0'..'9', 'S', 'D'; got \"12\""},
        // Rules run table by table: the NUL of table 1 wins over table 2's code.
        {"nul_table_before_bad_code_table", {{std::string("A\0", 2), TypeCode::single()}, {"B", kBadCode}},
         ErrorKind::invalid_table_name, "invalid table name: table name \"A\\0\" contains a NUL byte"},
    };
}

// This is a parameterised fixture; each RuleCase becomes its own test named after its label.
class TableRules : public testing::TestWithParam<RuleCase> {};

TEST_P(TableRules, ReportsFirstFailure) {
    const RuleCase& c = GetParam();
    // validate_tables has overloads for spans of TableSpec and of TableDef. Both are exercised
    // with the same tables.
    const Result<void> r = validate_tables(std::span<const TableSpec>(c.tables));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // A table-rule failure, like a zone-count failure, has no byte offset.
    EXPECT_FALSE(r.error().offset());

    // The writer validates placed definitions; same rules, same first failure.
    std::vector<TableDef> defs;
    // Every definition gets index 1, and the message must still match, so the first failure
    // reported here does not depend on the index values.
    for (const TableSpec& t : c.tables) defs.push_back({t.name, t.type_code, 1});
    const Result<void> r2 = validate_tables(std::span<const TableDef>(defs));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), c.message);

    // And build_header reports it unchanged once the zone count passes.
    const Result<Header> h = build_header(Schema{10, c.tables, std::nullopt, std::nullopt});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.message);
}

// The label becomes the test name, so labels must hold only letters, digits and underscores, as
// gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, TableRules, testing::ValuesIn(rule_cases()),
                         [](const testing::TestParamInfo<RuleCase>& test_info) { return std::string(test_info.param.label); });

TEST(TableRules, AcceptsWhatIsNotRuledOut) {
    // Duplicate names, '=', spaces, ASCII control bytes other than NUL, quotes and very long names
    // all pass. Among name bytes, only NUL and non-ASCII bytes are refused.
    const std::vector<std::vector<TableSpec>> accepted = {
        numbered_tables(1),
        numbered_tables(255),
        {{"A", TypeCode::fixed(0)}, {"A", TypeCode::fixed(9)}},          // duplicates
        {{"a=b c", TypeCode::single()}, {" ", TypeCode::double_()}},     // '=' and spaces
        {{"\x01\x7F\t~!\"\\", TypeCode::fixed(5)}},                      // ASCII controls, punctuation
        {{std::string(5000, 'x'), TypeCode::double_()}},                 // no length limit
    };
    for (const std::vector<TableSpec>& tables : accepted) {
        // The first table's name is streamed to identify a failing list; for the 5000-character
        // case, that prints all 5000 x's.
        EXPECT_TRUE(validate_tables(std::span<const TableSpec>(tables))) << tables.front().name;
    }
}

// ---- build_header --------------------------------------------------------

TEST(BuildHeader, AssignsIndexesInListOrder) {
    // The two {} arguments leave banner and run_id as nullopt. The duplicate name "A" shows that
    // indexes depend on position, not on name.
    const Result<Header> h = build_header(
        Schema{25, {{"A", TypeCode::fixed(2)}, {"A", TypeCode::single()}, {"x=y", TypeCode::double_()}}, {}, {}});
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->zone_count, 25);
    ASSERT_EQ(h->tables.size(), 3u);
    // table_count must agree with tables.size(), compared here as an integer.
    EXPECT_EQ(h->table_count(), 3);
    // Indexes start at 1, not 0, and follow list order: the third table gets 3.
    const TableDef expected[] = {{"A", TypeCode::fixed(2), 1}, {"A", TypeCode::single(), 2},
                                 {"x=y", TypeCode::double_(), 3}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(h->tables[i].name, expected[i].name);
        EXPECT_EQ(h->tables[i].type_code, expected[i].type_code);
        EXPECT_EQ(h->tables[i].index, expected[i].index);
    }
}

// With the maximum of 255 tables, the last index equals the count, 255.
TEST(BuildHeader, LastOf255TablesGetsIndex255) {
    const Result<Header> h = build_header(Schema{1, numbered_tables(255), {}, {}});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->tables.back().index, 255);
    EXPECT_EQ(h->tables.back().name, "T255");
    EXPECT_EQ(h->table_count(), 255);
}

TEST(BuildHeader, BannerAndRunId) {
    struct Case {
        std::optional<std::string> banner, run_id;
        const char* want_banner;
        const char* want_run_id;
    };
    // Only nullopt selects a default. An empty string counts as supplied, and a banner in any
    // format is taken as given.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "MAT PGM=TESSERA VER=0.4.3", "TESSERA"},
        {"", "", "", ""},  // empty replaces the default
        {"not a MAT banner", std::nullopt, "not a MAT banner", "TESSERA"},
        {std::nullopt, "RUN 7", "MAT PGM=TESSERA VER=0.4.3", "RUN 7"},
    };
    for (const Case& c : cases) {
        const Result<Header> h = build_header(Schema{3, numbered_tables(1), c.banner, c.run_id});
        ASSERT_TRUE(h);
        EXPECT_EQ(h->banner, c.want_banner);
        EXPECT_EQ(h->run_id, c.want_run_id);
    }
}

TEST(BuildHeader, LargestSchemaValidatesWithoutStorage) {
    // 255 tables of 32000 x 32000 doubles would be about 2 TB; validation must not care.
    const Result<Header> h = build_header(Schema{32000, numbered_tables(255), {}, {}});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->zone_count, 32000);
}

// ---- quote_text ----------------------------------------------------------

struct QuoteCase {
    const char* label;
    std::string text;
    std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.label; }

const QuoteCase kQuoteCases[] = {
    {"empty", "", "\"\""},
    {"plain_ascii", "Trips AM =1", "\"Trips AM =1\""},
    {"single_quote_kept", "it's", "\"it's\""},
    {"double_quote", "a\"b", "\"a\\\"b\""},
    {"backslash", "a\\b", "\"a\\\\b\""},
    {"named_controls", std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
    {"other_control", "\x01", "\"\\u{1}\""},
    {"escape_and_delete", "\x1B\x7F", "\"\\u{1b}\\u{7f}\""},
    {"c1_control", "\xC2\x85", "\"\\u{85}\""},
    {"no_break_space", "a\xC2\xA0" "b", "\"a\\u{a0}b\""},
    {"soft_hyphen_format", "\xC2\xAD", "\"\\u{ad}\""},
    {"zero_width_space", "\xE2\x80\x8B", "\"\\u{200b}\""},
    {"line_separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
    {"private_use", "\xEE\x80\x80", "\"\\u{e000}\""},
    {"unassigned", "\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},
    {"combining_acute", "e\xCC\x81", "\"e\\u{301}\""},
    {"enclosing_mark", "\xE2\x83\x9D", "\"\\u{20dd}\""},
    {"spacing_extender", "\xE0\xA6\xBE", "\"\\u{9be}\""},  // Other_Grapheme_Extend, category Mc
    {"latin_letter", "\xC3\xA9", "\"\xC3\xA9\""},
    {"cjk", "\xE6\x97\xA5", "\"\xE6\x97\xA5\""},
    {"astral_letter", "\xF0\x9D\x90\x80", "\"\xF0\x9D\x90\x80\""},  // U+1D400
    {"emoji", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    {"lone_continuation", "a\x80" "b", "\"a\\x{80}b\""},
    {"truncated_sequence", "\xE6\x97", "\"\\x{e6}\\x{97}\""},
    {"overlong_slash", "\xC0\xAF", "\"\\x{c0}\\x{af}\""},
    {"encoded_surrogate", "\xED\xA0\x80", "\"\\x{ed}\\x{a0}\\x{80}\""},
    {"above_max", "\xF4\x90\x80\x80", "\"\\x{f4}\\x{90}\\x{80}\\x{80}\""},
    {"invalid_then_valid", "\xFF\xC3\xA9", "\"\\x{ff}\xC3\xA9\""},
};

class QuoteText : public testing::TestWithParam<QuoteCase> {};

// Each case checks one call of quote_text against its expected quoted form.
TEST_P(QuoteText, Escapes) { EXPECT_EQ(quote_text(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(Cases, QuoteText, testing::ValuesIn(kQuoteCases),
                         [](const testing::TestParamInfo<QuoteCase>& test_info) { return std::string(test_info.param.label); });

TEST(QuoteText, PrintableAsciiUnchanged) {
    // The loop runs from 0x20 to 0x7E and skips only '"' and '\\', which are escaped. Each other
    // character comes back wrapped unchanged; 'A', for example, gives "A" in quotes.
    for (char c = 0x20; c < 0x7F; ++c) {
        if (c == '"' || c == '\\') continue;
        const std::string expected = std::string("\"") + c + '"';
        // int(c) makes a failure print the character's number rather than the raw character.
        EXPECT_EQ(quote_text(std::string(1, c)), expected) << int(c);
    }
}

}  // namespace
}  // namespace tessera
