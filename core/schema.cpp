// Schema rules and header assembly: the zone-count limit for new matrices, the
// table rules in their fixed order (the first failure wins, so callers see the
// same error whichever path checks a schema), and quote_text, which renders a
// name so that every byte of it is visible in a message or repr.
#include "schema.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "utf8.hpp"

namespace tessera {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "unicode_tables.inc"

constexpr bool ranges_sorted_and_disjoint() {
    for (std::size_t i = 1; i < std::size(kEscapedRanges); ++i) {
        if (kEscapedRanges[i - 1].first > kEscapedRanges[i - 1].last) return false;
        if (kEscapedRanges[i - 1].last >= kEscapedRanges[i].first) return false;
    }
    return true;
}
static_assert(ranges_sorted_and_disjoint(), "unicode_tables.inc must hold sorted, disjoint ranges");

bool is_escaped_code_point(char32_t cp) {
    // The first range that starts after cp; cp can only lie in the one before.
    const auto* it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                                      [](char32_t c, const CodePointRange& r) { return c < r.first; });
    return it != std::begin(kEscapedRanges) && cp <= std::prev(it)->last;
}

void append_braced_hex(std::string& out, char prefix, std::uint32_t value) {
    constexpr char digits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    out.push_back('\\');
    out.push_back(prefix);
    out.push_back('{');
    while (n > 0) out.push_back(buf[--n]);
    out.push_back('}');
}

// Decodes one well-formed UTF-8 sequence at text[i]. Returns its length, or 0
// when the bytes there are not a valid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const Utf8Step step = utf8_step(bytes + i, bytes + text.size());
    if (!step.valid) return 0;
    cp = step.code_point;
    return step.length;
}

// Shared by both table lists: the writer validates TableDefs, creation TableSpecs.
template <class Table>
Result<void> validate_table_list(std::span<const Table> tables) {
    if (tables.empty()) return std::unexpected(Error::invalid_table_count("at least one table is required"));
    if (tables.size() > kMaxTableCount) {
        return std::unexpected(Error::invalid_table_count("at most " + std::to_string(kMaxTableCount) +
                                                          " tables allowed, got " + std::to_string(tables.size())));
    }
    for (const Table& table : tables) {
        const std::string& name = table.name;
        if (name.empty()) return std::unexpected(Error::invalid_table_name("table name must not be empty"));
        if (std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            return std::unexpected(
                Error::invalid_table_name("table name " + quote_text(name) + " contains non-ASCII characters"));
        }
        if (table.type_code.is_fixed() && table.type_code.decimals >= 10) {
            return std::unexpected(Error::invalid_type_code(std::to_string(table.type_code.decimals)));
        }
        // NUL ends the header's texts and separates its table tokens, so such a
        // name would be written but could never be read back.
        if (name.find('\0') != std::string::npos) {
            return std::unexpected(
                Error::invalid_table_name("table name " + quote_text(name) + " contains a NUL byte"));
        }
    }
    return {};
}

}  // namespace

Result<Header> new_header(std::uint16_t zone_count) {
    if (zone_count < 1 || zone_count > kMaxZoneCount) return std::unexpected(Error::invalid_zone_count());
    Header header;
    header.zone_count = zone_count;
    return header;
}

Result<void> validate_tables(std::span<const TableSpec> tables) { return validate_table_list(tables); }

Result<void> validate_tables(std::span<const TableDef> tables) { return validate_table_list(tables); }

Result<Header> build_header(Schema schema) {
    TESSERA_ASSIGN(Header header, new_header(schema.zone_count));
    if (schema.banner) header.banner = std::move(*schema.banner);
    if (schema.run_id) header.run_id = std::move(*schema.run_id);
    TESSERA_TRY(validate_tables(std::span<const TableSpec>(schema.tables)));
    header.tables.reserve(schema.tables.size());
    std::uint8_t index = 0;
    for (TableSpec& table : schema.tables) {
        header.tables.push_back(TableDef{std::move(table.name), table.type_code, ++index});
    }
    return header;
}

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            switch (b) {
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\t': out += "\\t"; continue;
                case '\r': out += "\\r"; continue;
                case '\n': out += "\\n"; continue;
                case '\0': out += "\\0"; continue;
                default: break;
            }
            if (b < 0x20 || b == 0x7F) {
                append_braced_hex(out, 'u', b);
            } else {
                out.push_back(static_cast<char>(b));
            }
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = decode_utf8(text, i, cp);
        if (length == 0) {
            append_braced_hex(out, 'x', b);
            ++i;
            continue;
        }
        if (is_escaped_code_point(cp)) {
            append_braced_hex(out, 'u', cp);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

}  // namespace tessera
