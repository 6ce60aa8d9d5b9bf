// The matrix reader. Payloads are taken as views into the source where it can
// lend them (always for a byte string, mostly for a file's buffer), and rows
// are decoded straight into their slot of the store: one payload scratch, one
// plane buffer, nothing allocated per record.
#include "reader.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "decode.hpp"
#include "format.hpp"
#include "header.hpp"
#include "parallel.hpp"

namespace tessera {
Result<MatrixReader> MatrixReader::open(ByteSource source) {
    TESSERA_ASSIGN(HeaderRead read, read_header(source));
    return MatrixReader(std::move(source), std::move(read));
}

// Computes the row count in 32 bits: zone_count times table_count, so 32000 zones and 3 tables
// give 96000 records for next_record to expect.
MatrixReader::MatrixReader(ByteSource source, HeaderRead read)
    : source_(std::move(source)),
      header_(std::move(read.header)),
      data_start_(read.data_start),
      scratch_(kMaxPayloadLength),
      planes_(header_.zone_count),
      total_rows_(static_cast<std::uint32_t>(header_.zone_count) * header_.table_count()) {
    // Type codes are copied in header order, so decode_record_into finds a record's type at
    // record.table - 1.
    type_codes_.reserve(header_.tables.size());
    for (const TableDef& table : header_.tables) type_codes_.push_back(table.type_code);
}

Result<std::optional<RowRecord>> MatrixReader::next_record() {
    if (finished_) return std::nullopt;
    // rows_read_ grows only through advance and resume_at, so this is reached once the caller has
    // handled every record.
    if (rows_read_ >= total_rows_) {
        // Every expected record is in; the data must end exactly here.
        TESSERA_ASSIGN(const bool more, source_.has_more());
        if (more) return std::unexpected(Error::trailing_bytes().with_offset(source_.position()));
        // Later calls return nothing at once, without asking the source for more.
        finished_ = true;
        return std::nullopt;
    }

    const std::uint64_t start = source_.position();
    std::uint8_t prefix[kRecordPrefixSize];
    TESSERA_TRY(source_.read_exact(prefix, kRecordPrefixSize));
    const std::uint16_t origin = load_u16le(prefix);
    const std::uint8_t table = prefix[2];
    const std::uint16_t chunk_size = load_u16le(prefix + 3);
    // The chunk size counts two bytes beyond the payload; below 2 the length would wrap. A chunk
    // size of 10 gives an 8-byte payload.
    if (chunk_size < 2) [[unlikely]]
        return std::unexpected(Error::invalid_chunk_size(chunk_size).with_offset(start + 3));

    // The payload is consumed before the range and order checks, so a
    // misplaced record is read whole before it is rejected.
    const std::size_t length = chunk_size - 2u;
    // Cleared so that a record with an empty payload does not show the previous record's bytes.
    payload_ = {};
    if (length != 0) {
        // The bytes are either lent by the source or copied into scratch_, so payload_ is valid
        // only until the source moves on.
        TESSERA_ASSIGN(payload_, source_.read_view(length, scratch_.data()));
    }

    const std::uint8_t table_count = header_.table_count();
    // The range check comes before the order check, so an index outside the header is reported as
    // invalid rather than as out of order.
    if (origin < 1 || origin > header_.zone_count || table < 1 || table > table_count) [[unlikely]] {
        return std::unexpected(
            Error::invalid_row_index(origin, table, header_.zone_count, table_count).with_offset(start));
    }
    // The expected position moves only in advance, so calling next_record twice without advance
    // fails here on the second record.
    if (origin != next_origin_ || table != next_table_) [[unlikely]] {
        return std::unexpected(
            Error::row_order_violation(next_origin_, next_table_, origin, table).with_offset(start));
    }
    return RowRecord{origin, table, static_cast<std::uint16_t>(length), start};
}

Result<void> MatrixReader::decode_record_into(const RowRecord& record, std::span<double> out, bool out_is_zero) {
    // A zero-row payload skips decoding entirely; writing is also skipped when the caller says out
    // already holds zeros.
    if (is_zero_row_payload(payload_)) {
        if (!out_is_zero) std::fill(out.begin(), out.end(), 0.0);
        return {};
    }
    // Decode errors are placed at the payload's first byte, just past the record prefix.
    auto decoded = decode_row(type_codes_[record.table - 1], payload_, planes_, out);
    if (!decoded) [[unlikely]]
        return std::unexpected(std::move(decoded).error().with_offset(record.start + kRecordPrefixSize));
    return {};
}

Result<void> MatrixReader::decode_record(const RowRecord& record) {
    // Sized on every call, but only the first call allocates.
    row_.resize(header_.zone_count);
    return decode_record_into(record, row_);
}

void MatrixReader::advance() {
    ++rows_read_;
    // Tables advance first and then wrap to 1 with the next origin. With 3 tables, (5, 3) is
    // followed by (6, 1).
    if (next_table_ < header_.table_count()) {
        ++next_table_;
    } else {
        if (next_origin_ < UINT16_MAX) ++next_origin_;
        next_table_ = 1;
    }
}

void MatrixReader::resume_at(std::uint16_t origin, std::uint64_t offset) {
    source_.rebase(offset);
    // Counts the records of every earlier origin. With origin 4 and 3 tables, 9 records count as
    // read. The caller must pass an origin of at least 1.
    rows_read_ = static_cast<std::uint32_t>(origin - 1u) * header_.table_count();
    next_origin_ = origin;
    next_table_ = 1;
    finished_ = false;
}

Result<Matrix> read_matrix(ByteSource source) { return read_matrix(std::move(source), ThreadOptions{}); }

Result<Matrix> read_matrix(const std::string& path) {
    TESSERA_ASSIGN(ByteSource source, ByteSource::open_file(path));
    return read_matrix(std::move(source));
}

Result<Matrix> read_matrix(std::span<const std::uint8_t> bytes) {
    return read_matrix(ByteSource::from_memory(bytes));
}

Result<std::vector<std::uint8_t>> select_tables(std::span<const TableDef> tables,
                                                std::span<const std::string> names) {
    if (names.empty())
        return std::unexpected(Error::invalid_table_count("at least one table name must be provided"));
    std::vector<std::uint8_t> indexes;
    // Table indexes are 1-based and fit in a byte, so 256 flags cover them all. A repeated name is
    // kept only once.
    std::array<bool, 256> taken{};
    for (const std::string& name : names) {
        // Only the first table with the name is found, so a later table with the same name can
        // never be selected.
        const auto found = std::find_if(tables.begin(), tables.end(),
                                         [&](const TableDef& table) { return table.name == name; });
        if (found == tables.end()) return std::unexpected(Error::table_not_found(name));
        if (!taken[found->index]) {
            taken[found->index] = true;
            indexes.push_back(found->index);
        }
    }
    return indexes;
}

Result<Matrix> read_matrix_tables(ByteSource source, std::span<const std::string> names) {
    // The same call, made with default thread options.
    return read_matrix_tables(std::move(source), names, ThreadOptions{});
}

Result<Matrix> read_matrix_tables(const std::string& path, std::span<const std::string> names) {
    TESSERA_ASSIGN(ByteSource source, ByteSource::open_file(path));
    return read_matrix_tables(std::move(source), names);
}

Result<Matrix> read_matrix_tables(std::span<const std::uint8_t> bytes, std::span<const std::string> names) {
    return read_matrix_tables(ByteSource::from_memory(bytes), names);
}

}  // namespace tessera
