// The matrix reader: parses the header, then walks the row records strictly
// in origin-major order, checking framing, range and order, and decodes each
// payload into the store. Reads all tables or a named subset; records of
// unselected tables are framed and checked but not decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "buffer.hpp"
#include "error.hpp"
#include "header.hpp"
#include "matrix.hpp"
#include "plane.hpp"
#include "schema.hpp"
#include "source.hpp"

namespace tessera {

// The framing of one row record as next_record returns it. The payload stays
// in the reader until the next call of next_record.
struct RowRecord {
    std::uint16_t origin = 0;
    std::uint8_t table = 0;
    std::uint16_t payload_length = 0;  // chunk size - 2
    std::uint64_t start = 0;           // offset of the record's first byte
};

class MatrixReader {
public:
    // Reads the header; the reader then stands at the data start.
    [[nodiscard]] static Result<MatrixReader> open(ByteSource source);

    MatrixReader(MatrixReader&&) noexcept = default;
    MatrixReader& operator=(MatrixReader&&) noexcept = default;

    const Header& header() const { return header_; }
    // Offset of the first row record (where a resumed read may restart).
    std::uint64_t data_start() const { return data_start_; }
    std::uint64_t position() const { return source_.position(); }
    std::uint32_t rows_read() const { return rows_read_; }
    std::uint32_t total_rows() const { return total_rows_; }
    std::uint16_t next_origin() const { return next_origin_; }
    std::uint8_t next_table() const { return next_table_; }

    // The next record in its expected place, or nothing once the data has
    // ended properly (checking that no byte follows the last record). Does not
    // advance the expected position; call advance() after handling it.
    [[nodiscard]] Result<std::optional<RowRecord>> next_record();

    // The current record's payload bytes (valid until the next next_record,
    // or as long as a window's bytes when read into one: see read_into).
    std::span<const std::uint8_t> payload() const { return payload_; }

    // A file or stream is read into the caller's window from here on
    // (ByteSource::read_into).
    void read_into(std::span<std::uint8_t> window, std::size_t read_ahead) {
        source_.read_into(window, read_ahead);
    }
    std::size_t window_used() const { return source_.window_used(); }

    // Decodes the current payload into the reader's row buffer (row()).
    [[nodiscard]] Result<void> decode_record(const RowRecord& record);
    // Decodes it into `out` (zone_count values). `out_is_zero` says out holds
    // +0.0 already, so a zero row is not written (the reader fills a
    // freshly zeroed store this way without touching its pages).
    [[nodiscard]] Result<void> decode_record_into(const RowRecord& record, std::span<double> out,
                                                  bool out_is_zero = false);
    std::span<const double> row() const { return row_; }

    // Moves the expected position past the record just handled.
    void advance();

    // Continues at the first record of `origin`, which an earlier framing
    // pass of the same input found at byte `offset`: the source's next bytes
    // must be the ones at that offset. Lets a reader decode a block of origins
    // without reading the records before it. `origin` must be 1..zone_count.
    void resume_at(std::uint16_t origin, std::uint64_t offset);

private:
    MatrixReader(ByteSource source, HeaderRead header);

    ByteSource source_;
    Header header_;
    std::uint64_t data_start_ = 0;
    std::vector<TypeCode> type_codes_;
    ByteBuffer scratch_;  // payload bytes when the source cannot lend them
    std::span<const std::uint8_t> payload_;
    PlaneBuffer planes_;
    std::vector<double> row_;
    std::uint32_t rows_read_ = 0;
    std::uint32_t total_rows_ = 0;
    std::uint16_t next_origin_ = 1;
    std::uint8_t next_table_ = 1;
    bool finished_ = false;
};

// Every table of the source.
[[nodiscard]] Result<Matrix> read_matrix(ByteSource source);
[[nodiscard]] Result<Matrix> read_matrix(const std::string& path);
[[nodiscard]] Result<Matrix> read_matrix(std::span<const std::uint8_t> bytes);

// The distinct 1-based indexes of the named tables, in request order: the
// first table of each name (byte-for-byte, case-sensitive).
[[nodiscard]] Result<std::vector<std::uint8_t>> select_tables(std::span<const TableDef> tables,
                                                               std::span<const std::string> names);

// Only the named tables, kept in file order and numbered 1..k.
[[nodiscard]] Result<Matrix> read_matrix_tables(ByteSource source, std::span<const std::string> names);
[[nodiscard]] Result<Matrix> read_matrix_tables(const std::string& path, std::span<const std::string> names);
[[nodiscard]] Result<Matrix> read_matrix_tables(std::span<const std::uint8_t> bytes,
                                                std::span<const std::string> names);

}  // namespace tessera
