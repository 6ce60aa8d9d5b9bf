// Framing and batching of row records. A RowFramer walks the records of a
// file in order through a MatrixReader, so every framing check (and every
// error, with its offset) is the reader's own, and gathers them into
// RowBatch buffers: bounded runs of whole records, each with its origin,
// table, offset and payload. Batches feed the whole-matrix reader (one
// thread or several), and serve a stream of one origin at a time or an index
// of where each origin starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "buffer.hpp"
#include "error.hpp"
#include "reader.hpp"
#include "source.hpp"

namespace tessera {

// One framed record. The payload starts at start + 5.
struct FramedRow {
    std::uint16_t origin = 0;
    std::uint8_t table = 0;
    std::uint64_t start = 0;
    std::span<const std::uint8_t> payload;
};

// How much one batch takes: records stop being added once one more could
// pass either bound, or once `origins` origins are complete (0: no bound).
struct BatchLimits {
    std::size_t payload_bytes = std::size_t{1} << 20;
    std::size_t rows = 8192;
    std::uint32_t origins = 0;
};

class RowBatch {
public:
    // A memory source's payloads are lent, not copied. A file or stream is
    // read straight into the batch's window, which its payloads then point
    // into; only a payload that could not be read there is copied.
    RowBatch() = default;
    RowBatch(RowBatch&&) noexcept = default;
    RowBatch& operator=(RowBatch&&) noexcept = default;

    std::span<const FramedRow> rows() const { return rows_; }
    // The data ended properly after these rows.
    bool at_end() const { return at_end_; }
    // Framing failed after these rows: the error the reader reports there.
    const std::optional<Error>& failure() const { return failure_; }
    bool last() const { return at_end_ || failure_.has_value(); }
    // Origins whose last record is among these rows' records (kept or not).
    std::uint32_t origins() const { return origins_; }

private:
    friend class RowFramer;
    std::vector<FramedRow> rows_;
    ByteBuffer window_;  // the source's bytes, read here while the batch is framed
    ByteBuffer bytes_;   // copies of payloads read elsewhere
    std::uint32_t origins_ = 0;
    bool at_end_ = false;
    std::optional<Error> failure_;
};

class RowFramer {
public:
    // Reads the header (its errors are read_header's).
    [[nodiscard]] static Result<RowFramer> open(ByteSource source);

    const Header& header() const { return reader_.header(); }
    // Only records of these tables (by 1-based index) go into batches; the
    // others are framed and checked all the same. Default: every table.
    void keep_tables(const std::array<bool, 256>& kept) { kept_ = kept; }
    // Whether payloads point into the source's memory (valid while it is)
    // rather than into the batch (its window, or copies).
    bool lends_payloads() const { return lends_; }

    // Clears `batch` and fills it with the next records. Once a batch comes
    // back last(), further calls give empty batches with the same ending.
    void fill(RowBatch& batch, const BatchLimits& limits);

    // Where the framing stands: the next expected origin, rows read so far,
    // the data start.
    const MatrixReader& reader() const { return reader_; }
    // Continues at origin `origin`, found at byte `offset` by an earlier
    // framing pass (MatrixReader::resume_at); a failure met before is forgotten.
    void resume_at(std::uint16_t origin, std::uint64_t offset);
    // Frames the rest of the data, keeping nothing: where the first record of
    // each origin from here on starts, then where the data ends.
    [[nodiscard]] Result<std::vector<std::uint64_t>> origin_starts();

private:
    RowFramer(MatrixReader reader, bool lends);

    MatrixReader reader_;
    bool lends_;
    std::array<bool, 256> kept_;
    std::optional<Error> failure_;
};

// Where each origin's first record starts: starts[o - 1] for origin o, and
// starts[zone_count] where the data ends. Every record is framed and
// checked (payloads are not decoded).
struct OriginIndex {
    Header header;
    std::vector<std::uint64_t> starts;
};
[[nodiscard]] Result<OriginIndex> index_origins(ByteSource source);

}  // namespace tessera
