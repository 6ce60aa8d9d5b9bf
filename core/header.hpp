// The five header records that open every matrix file: banner, run
// identifier, PAR, MVR and the ROW marker. Reading, parsing and encoding.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "error.hpp"
#include "format.hpp"
#include "schema.hpp"
#include "source.hpp"

namespace tessera {

struct ParValues {
    std::uint16_t zone_count;
    std::uint8_t table_count;
};

struct HeaderRead {
    Header header;
    std::uint64_t data_start;
};

// Reads one record (record number 1..5) into `payload` (resized to the
// payload length). Errors carry the offset of bytes consumed.
[[nodiscard]] Result<void> read_header_record(ByteSource& source, std::uint8_t record, ByteBuffer& payload);

// Reads the five records from offset 0; the source is left at the data start.
[[nodiscard]] Result<HeaderRead> read_header(ByteSource& source);

// Parse record payloads; errors carry no offset (read_header adds it).
[[nodiscard]] Result<ParValues> parse_par(std::span<const std::uint8_t> payload);
[[nodiscard]] Result<std::vector<TableDef>> parse_mvr(std::span<const std::uint8_t> payload,
                                                      std::uint8_t table_count);

// Appends the bytes of the five records for a header that passed validation.
void encode_header(const Header& header, ByteBuffer& out);

}  // namespace tessera
