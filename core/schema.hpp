// Table definitions, schemas and headers: what a caller supplies to create a
// matrix, the validation rules for it, and the Header that reader and writer
// work from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "type_code.hpp"

namespace tessera {

inline constexpr std::string_view kDefaultBanner = "MAT PGM=TESSERA VER=0.4.3";
inline constexpr std::string_view kDefaultRunId = "TESSERA";
inline constexpr std::uint16_t kMaxZoneCount = 32000;  // creating, validating, writing
inline constexpr std::size_t kMaxTableCount = 255;

// A table as the caller names it: (name, type code).
struct TableSpec {
    std::string name;
    TypeCode type_code;
};

// A table placed in a header: index is its 1-based position.
struct TableDef {
    std::string name;
    TypeCode type_code;
    std::uint8_t index = 0;
};

struct Schema {
    std::uint16_t zone_count = 0;
    std::vector<TableSpec> tables;
    std::optional<std::string> banner;
    std::optional<std::string> run_id;
};

struct Header {
    std::string banner{kDefaultBanner};
    std::string run_id{kDefaultRunId};
    std::vector<TableDef> tables;
    std::uint16_t zone_count = 0;

    std::uint8_t table_count() const { return static_cast<std::uint8_t>(tables.size()); }
};

// Defaults and the zone count; fails with invalid_zone_count outside 1..32000.
[[nodiscard]] Result<Header> new_header(std::uint16_t zone_count);

// The table rules in order: count, then per table empty name, non-ASCII name,
// fixed-point precision, and names that no reader could read back.
[[nodiscard]] Result<void> validate_tables(std::span<const TableSpec> tables);
[[nodiscard]] Result<void> validate_tables(std::span<const TableDef> tables);

// new_header, banner and run id, validate_tables, then indexes 1, 2, 3, ...
[[nodiscard]] Result<Header> build_header(Schema schema);

// Text between double quotes with the escapes used by messages and reprs:
// backslash before '"' and '\\'; \t \r \n \0; \u{hex} for other characters
// that are not printable or that extend the character before them; everything
// else unchanged. Invalid UTF-8 bytes are written as \x{hex}.
std::string quote_text(std::string_view text);

}  // namespace tessera
