// MatrixWriter and write_matrix. Rows are encoded into one reused record
// buffer (five bytes of record header, then the payload), framed in place and
// handed to the sink; nothing is allocated per row.
#include "writer.hpp"

#include <new>
#include <string>
#include <utility>

#include "encode.hpp"
#include "header.hpp"
#include "parallel.hpp"

namespace tessera {
namespace {

constexpr std::size_t kRecordHeaderSize = 5;

// Length of a text record as encode_header writes it: the text and a NUL
// unless the text already ends with one (an empty text is a single NUL).
std::uint64_t text_record_length(std::size_t prefix, std::string_view text) {
    const bool ends_with_nul = !text.empty() && text.back() == '\0';
    return 4 + prefix + text.size() + (ends_with_nul ? 0 : 1);
}

std::uint32_t saturate_u32(std::uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

}  // namespace

Result<void> check_writable(const Header& header) {
    if (header.zone_count < 1 || header.zone_count > kMaxZoneCount)
        return std::unexpected(Error::invalid_zone_count());
    TESSERA_TRY(validate_tables(std::span<const TableDef>(header.tables)));

    // A record beyond the length limit would be written, but no reader could
    // read the file back; refuse it before anything is written.
    const std::uint64_t banner = text_record_length(0, header.banner);
    if (banner > kMaxHeaderRecordLength)
        return std::unexpected(Error::invalid_header_length(1, saturate_u32(banner)));
    const std::uint64_t run_id = text_record_length(3, header.run_id);
    if (run_id > kMaxHeaderRecordLength)
        return std::unexpected(Error::invalid_header_length(2, saturate_u32(run_id)));
    std::uint64_t mvr = 4 + 4 + std::to_string(header.tables.size()).size() + 1;
    for (const TableDef& table : header.tables) mvr += table.name.size() + 3;  // name, '=', code, NUL
    if (mvr > kMaxHeaderRecordLength)
        return std::unexpected(Error::invalid_table_count("table catalogue record exceeds 1048576 bytes"));
    return {};
}

Result<MatrixWriter> MatrixWriter::open(Sink sink, Header header) {
    TESSERA_TRY(check_writable(header));
    ByteBuffer encoded(256);
    encode_header(header, encoded);
    if (sink.is_file()) {
        // Header records are few: each goes straight to the file as its
        // length field and then its payload, bypassing the output buffer.
        const std::uint8_t* p = encoded.data();
        const std::uint8_t* const end = p + encoded.size();
        while (p < end) {
            const std::uint32_t length = load_u32le(p);
            TESSERA_TRY(sink.write_direct({p, 4}));
            TESSERA_TRY(sink.write_direct({p + 4, length - 4}));
            p += length;
        }
    } else {
        TESSERA_TRY(sink.write_direct(encoded.view()));
    }
    return MatrixWriter(std::move(sink), std::move(header));
}

MatrixWriter::MatrixWriter(Sink sink, Header header)
    : sink_(std::move(sink)),
      header_(std::move(header)),
      record_(8 * static_cast<std::size_t>(header_.zone_count) + kRecordHeaderSize),
      planes_(header_.zone_count),
      total_rows_(static_cast<std::uint32_t>(header_.table_count()) * header_.zone_count),
      table_count_(header_.table_count()) {}

MatrixWriter::MatrixWriter(MatrixWriter&& other) noexcept
    : sink_(std::exchange(other.sink_, std::nullopt)),
      header_(std::move(other.header_)),
      record_(std::move(other.record_)),
      planes_(std::move(other.planes_)),
      total_rows_(other.total_rows_),
      rows_written_(other.rows_written_),
      next_origin_(other.next_origin_),
      next_table_(other.next_table_),
      table_count_(other.table_count_) {}

MatrixWriter& MatrixWriter::operator=(MatrixWriter&& other) noexcept {
    if (this != &other) {
        drop_sink();
        sink_ = std::exchange(other.sink_, std::nullopt);
        header_ = std::move(other.header_);
        record_ = std::move(other.record_);
        planes_ = std::move(other.planes_);
        total_rows_ = other.total_rows_;
        rows_written_ = other.rows_written_;
        next_origin_ = other.next_origin_;
        next_table_ = other.next_table_;
        table_count_ = other.table_count_;
    }
    return *this;
}

MatrixWriter::~MatrixWriter() { drop_sink(); }

void MatrixWriter::drop_sink() noexcept {
    if (!sink_) return;
    (void)sink_->flush();  // best effort: the write already failed or was abandoned
    sink_->close();
    sink_.reset();
}

Result<void> MatrixWriter::write_row(std::uint16_t origin, std::uint8_t table, std::span<const double> values) {
    if (rows_written_ >= total_rows_) return std::unexpected(Error::writer_finished());
    if (values.size() != header_.zone_count)
        return std::unexpected(Error::zone_count_mismatch(header_.zone_count, values.size()));
    if (origin != next_origin_ || table != next_table_)
        return std::unexpected(Error::writer_position_mismatch(next_origin_, next_table_, origin, table));

    record_.clear();
    TESSERA_TRY(append_record(record_, origin, table, header_.tables[next_table_ - 1].type_code, values, planes_));
    if (!sink_) [[unlikely]]
        return std::unexpected(Error::writer_finished());
    TESSERA_TRY(sink_->write(record_.view()));
    advance(1);
    return {};
}

Result<void> MatrixWriter::write_records(std::span<const std::uint8_t> records, std::uint32_t count) {
    if (count > total_rows_ - rows_written_) return std::unexpected(Error::writer_finished());
    if (!sink_) [[unlikely]]
        return std::unexpected(Error::writer_finished());
    TESSERA_TRY(sink_->write(records));
    advance(count);
    return {};
}

void MatrixWriter::advance(std::uint32_t rows) {
    rows_written_ += rows;
    // The next position follows from the count; origins past the last one
    // stay at the last (only finish and the count checks look past it).
    const std::uint32_t origin = rows_written_ / table_count_ + 1;
    next_origin_ = static_cast<std::uint16_t>(origin > UINT16_MAX ? UINT16_MAX : origin);
    next_table_ = static_cast<std::uint8_t>(rows_written_ % table_count_ + 1);
}

Result<void> append_record(ByteBuffer& out, std::uint16_t origin, std::uint8_t table, TypeCode type_code,
                           std::span<const double> values, PlaneBuffer& planes) {
    const std::size_t frame_at = out.size();
    out.extend(kRecordHeaderSize);
    encode_row(type_code, values, planes, out);
    const std::size_t payload = out.size() - frame_at - kRecordHeaderSize;
    if (payload > kMaxPayloadLength) [[unlikely]] {
        out.truncate(frame_at);
        return std::unexpected(Error::payload_too_large(payload));
    }
    std::uint8_t* frame = out.data() + frame_at;
    store_u16le(frame, origin);
    frame[2] = table;
    store_u16le(frame + 3, static_cast<std::uint16_t>(payload + 2));
    return {};
}

Result<Sink> MatrixWriter::finish() && {
    if (rows_written_ != total_rows_) {
        drop_sink();
        return std::unexpected(Error::incomplete_matrix(total_rows_, rows_written_));
    }
    if (!sink_) [[unlikely]]
        return std::unexpected(Error::writer_finished());
    Sink sink = std::move(*sink_);
    sink_.reset();
    TESSERA_TRY(sink.flush());  // on failure the sink closes as it goes out of scope
    return sink;
}

Result<void> write_matrix(const Matrix& matrix, Sink sink) {
    const std::vector<TableRows> tables = table_rows(matrix);
    return write_rows(std::move(sink), matrix.header(), tables, ThreadOptions{});
}

Result<void> write_matrix(const Matrix& matrix, const std::string& path) {
    // Checked before the file is opened: opening truncates, and a matrix that
    // cannot be written must not destroy what the path holds.
    TESSERA_TRY(check_writable(matrix.header()));
    TESSERA_ASSIGN(Sink sink, Sink::open_file(path));
    return write_matrix(matrix, std::move(sink));
}

Result<void> write_matrix(const Matrix& matrix, ByteBuffer& out) {
    // The output grows with the matrix (up to terabytes at the limits), so
    // running out of memory here is a property of the data, reported like a
    // store that cannot be allocated rather than ending the process.
    try {
        return write_matrix(matrix, Sink::to_buffer(out));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::allocation_failure());
    }
}

}  // namespace tessera
