// The matrix writer: a streaming MatrixWriter that emits the header, then
// accepts rows strictly in file order, encodes and frames each one and passes
// it through the sink; and write_matrix, which writes a whole Matrix to a
// path or a byte buffer after checking that the result will read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "buffer.hpp"
#include "error.hpp"
#include "matrix.hpp"
#include "plane.hpp"
#include "schema.hpp"
#include "sink.hpp"

namespace tessera {

inline constexpr std::size_t kMaxPayloadLength = 65533;

// The checks a header passes before any byte of it is written: zone count
// 1..32000, validate_tables, then each header record within 1,048,576 bytes
// (banner and run id: invalid_header_length for record 1 or 2; the table
// catalogue: invalid_table_count). A header that passes reads back.
[[nodiscard]] Result<void> check_writable(const Header& header);

class MatrixWriter {
public:
    // Runs check_writable, writes the five header records (to a file each as
    // two direct writes, length then payload), and sets up the buffers.
    [[nodiscard]] static Result<MatrixWriter> open(Sink sink, Header header);

    MatrixWriter(MatrixWriter&& other) noexcept;
    MatrixWriter& operator=(MatrixWriter&&) noexcept;
    MatrixWriter(const MatrixWriter&) = delete;
    MatrixWriter& operator=(const MatrixWriter&) = delete;
    // Without finish: flushes what the output buffer holds, ignoring write
    // errors, and closes a file sink.
    ~MatrixWriter();

    // Appends the record of row (origin, table), which must be the next one
    // in origin-major order. A failure changes nothing.
    [[nodiscard]] Result<void> write_row(std::uint16_t origin, std::uint8_t table,
                                         std::span<const double> values);

    // Appends `count` whole records that append_record framed elsewhere (on
    // other threads), which must be the next ones in order; only their
    // number is checked.
    [[nodiscard]] Result<void> write_records(std::span<const std::uint8_t> records, std::uint32_t count);

    // Checks that every row was written, flushes, and hands the sink back.
    // The writer is consumed either way.
    [[nodiscard]] Result<Sink> finish() &&;

    const Header& header() const { return header_; }
    std::uint32_t total_rows() const { return total_rows_; }
    std::uint32_t rows_written() const { return rows_written_; }
    std::uint16_t next_origin() const { return next_origin_; }
    std::uint8_t next_table() const { return next_table_; }

private:
    MatrixWriter(Sink sink, Header header);
    void drop_sink() noexcept;
    void advance(std::uint32_t rows);

    std::optional<Sink> sink_;  // empty once finish took it
    Header header_;
    ByteBuffer record_;
    PlaneBuffer planes_;
    std::uint32_t total_rows_ = 0;
    std::uint32_t rows_written_ = 0;
    std::uint16_t next_origin_ = 1;
    std::uint8_t next_table_ = 1;
    std::uint8_t table_count_ = 0;
};

// Frames the record of row (origin, table) and appends it to `out`: five
// bytes of record header, then the payload. A payload over the limit gives
// payload_too_large and leaves `out` as it was.
[[nodiscard]] Result<void> append_record(ByteBuffer& out, std::uint16_t origin, std::uint8_t table,
                                         TypeCode type_code, std::span<const double> values, PlaneBuffer& planes);

// Writes the whole matrix. For a path, the checks run before the file is
// created or truncated, so a matrix that cannot be written leaves an existing
// file untouched. For a buffer, the bytes are appended to `out`; memory for
// them that cannot be obtained gives Error::allocation_failure().
[[nodiscard]] Result<void> write_matrix(const Matrix& matrix, const std::string& path);
[[nodiscard]] Result<void> write_matrix(const Matrix& matrix, ByteBuffer& out);
// The same through an already open sink (the sink is consumed).
[[nodiscard]] Result<void> write_matrix(const Matrix& matrix, Sink sink);

}  // namespace tessera
