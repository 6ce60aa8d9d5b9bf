// Reads and writes over batches of rows, on the calling thread or on a few
// worker threads started for the call and joined before it returns (no
// thread outlives a call): whole matrices, and streams of origins (a batch
// of whole origins per call, into or out of the caller's rows). Every thread
// count gives the same store, rows or bytes, and the same error: the one a
// record-by-record read or row-by-row write reports first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch.hpp"
#include "buffer.hpp"
#include "error.hpp"
#include "matrix.hpp"
#include "schema.hpp"
#include "sink.hpp"
#include "source.hpp"
#include "writer.hpp"

namespace tessera {

// Asked on the calling thread between the batches of a whole read or write
// (read_matrix, read_matrix_tables, write_rows; never by the streams, whose
// calls are one batch long): true ends the call with Error::interrupted(),
// the store or output unfinished. It is how a caller lets its user stop a
// long call; it is asked every few MiB, so it must be cheap.
struct StopCheck {
    bool (*requested)(void* context) = nullptr;
    void* context = nullptr;

    bool operator()() const { return requested != nullptr && requested(context); }
};

struct ThreadOptions {
    // Threads at work, the calling thread included: 1 (or 0) runs on the
    // calling thread alone. Fewer run when a thread cannot be started, and
    // a file that fits in one batch is read on the calling thread.
    unsigned threads = 1;
    // Reading: the framer's batches. Writing: batches of at most batch.rows
    // rows (and of a few MiB of values).
    BatchLimits batch{};
    // A stream's call, or a write, shares its values out so that every
    // thread gets this many at the least: below twice as many it runs on
    // the calling thread alone, since starting and joining threads would
    // cost more than they save. 0: no minimum.
    std::size_t min_values = std::size_t{1} << 16;
    // Whole reads and writes only.
    StopCheck stop{};
};

// As read_matrix / read_matrix_tables. The calling thread frames records into
// batches while workers decode them straight into the store (whose pages the
// workers are the first to touch); the store is handed out only on success.
[[nodiscard]] Result<Matrix> read_matrix(ByteSource source, const ThreadOptions& options);
[[nodiscard]] Result<Matrix> read_matrix(const std::string& path, const ThreadOptions& options);
[[nodiscard]] Result<Matrix> read_matrix(std::span<const std::uint8_t> bytes, const ThreadOptions& options);
[[nodiscard]] Result<Matrix> read_matrix_tables(ByteSource source, std::span<const std::string> names,
                                                const ThreadOptions& options);
[[nodiscard]] Result<Matrix> read_matrix_tables(const std::string& path, std::span<const std::string> names,
                                                const ThreadOptions& options);
[[nodiscard]] Result<Matrix> read_matrix_tables(std::span<const std::uint8_t> bytes,
                                                std::span<const std::string> names, const ThreadOptions& options);

// The values of one table: row o (1-based) is the zone_count doubles at
// base + (o - 1) * row_stride. The caller keeps them alive and unchanged
// for the duration of the write.
struct TableRows {
    const double* base = nullptr;
    std::size_t row_stride = 0;
};

// Writes a matrix given as its header and one TableRows per table (in the
// header's order; another number of them gives shape_mismatch before
// anything is written), as write_matrix writes it. With more than one
// thread, workers encode batches of rows into buffers of their own and the
// calling thread writes them in order.
[[nodiscard]] Result<void> write_rows(Sink sink, const Header& header, std::span<const TableRows> tables,
                                      const ThreadOptions& options);
// For a path the checks run before the file is created or truncated; for a
// buffer the bytes are appended, and memory that cannot be obtained gives
// allocation_failure.
[[nodiscard]] Result<void> write_rows(const std::string& path, const Header& header,
                                      std::span<const TableRows> tables, const ThreadOptions& options);
[[nodiscard]] Result<void> write_rows(ByteBuffer& out, const Header& header, std::span<const TableRows> tables,
                                      const ThreadOptions& options);

// The TableRows of a matrix's store.
[[nodiscard]] std::vector<TableRows> table_rows(const Matrix& matrix);

// Writes a matrix a batch of whole origins per call, as MatrixWriter writes
// it row by row: the same bytes, and the first failure in row order (the
// rows before it are written; the output is then unusable). With more than
// one thread, workers started for the call encode batches of rows into
// buffers kept from call to call, and the calling thread writes them in
// order.
class OriginWriter {
public:
    // As MatrixWriter::open.
    [[nodiscard]] static Result<OriginWriter> open(Sink sink, Header header);
    OriginWriter(OriginWriter&&) noexcept;
    OriginWriter& operator=(OriginWriter&&) noexcept;
    ~OriginWriter();

    const Header& header() const { return writer_.header(); }
    std::uint16_t next_origin() const { return writer_.next_origin(); }

    // Appends the next `count` origins: table t's row of the i-th of them
    // (from 0) is the zone_count values at tables[t - 1].base + i *
    // tables[t - 1].row_stride. The writer must stand at an origin's first
    // table, else writer_position_mismatch; another number of tables gives
    // shape_mismatch. More origins than the matrix has left: the rest are
    // written, then writer_finished.
    [[nodiscard]] Result<void> write(std::span<const TableRows> tables, std::uint32_t count,
                                     const ThreadOptions& options);

    // As MatrixWriter::finish.
    [[nodiscard]] Result<Sink> finish() &&;

    struct Scratch;  // encoded batches and planes, kept from call to call

private:
    explicit OriginWriter(MatrixWriter writer);

    MatrixWriter writer_;
    std::unique_ptr<Scratch> scratch_;
};

// Reads the origins of a file in order, a batch of whole origins per call,
// into the caller's rows, with the checks and errors of a whole read. The
// calling thread frames each call's records (the reader's own checks, in
// file order); with more than one thread, workers started for the call
// decode them. A defect ends the batch at the last origin before it: those
// origins come out first, and the defect, as a whole read reports it, is
// returned by the next call and by every call after.
class OriginReader {
public:
    // Reads the header (read_header's errors).
    [[nodiscard]] static Result<OriginReader> open(ByteSource source);
    OriginReader(OriginReader&&) noexcept;
    OriginReader& operator=(OriginReader&&) noexcept;
    ~OriginReader();

    // The file's header.
    const Header& header() const { return framer_.header(); }
    std::uint64_t data_start() const { return framer_.reader().data_start(); }
    // The tables whose rows are handed out, by file index; the others are
    // framed and checked but not decoded. Default: every table.
    void keep_tables(const std::array<bool, 256>& kept);
    // Values of one origin: kept tables x zone_count.
    std::size_t origin_values() const { return origin_values_; }
    // The origin the next read's rows begin with.
    std::uint32_t next_origin() const { return next_origin_; }
    // Whether the reader has framed any record yet (since opening or resuming).
    bool started() const;
    bool ended() const { return ended_; }

    // Decodes up to `limit` origins (no more than `rows` holds) into `rows`:
    // origin by origin, each origin's kept tables in file order, each
    // table's zone_count values. Returns how many came out: 0 once the data
    // has ended, or the pending failure when no origin came before it.
    [[nodiscard]] Result<std::uint32_t> read(std::uint32_t limit, std::span<double> rows,
                                             const ThreadOptions& options);

    // Frames the rest of the data without decoding: the start of each
    // origin's first record, then the end of the data. A failure is kept
    // pending, as by read; afterwards the reader has ended.
    [[nodiscard]] Result<std::vector<std::uint64_t>> origin_starts();

    // Continues at origin `origin` (1..zone_count), whose first record an
    // earlier framing pass found at byte `offset` of the input: the source's
    // next bytes must be those. A pending failure is forgotten.
    void resume_at(std::uint16_t origin, std::uint64_t offset);

    struct Scratch;  // batches and decoders, kept from call to call

private:
    explicit OriginReader(RowFramer framer);

    RowFramer framer_;
    std::array<bool, 256> kept_{};
    std::size_t origin_values_ = 0;
    std::uint32_t next_origin_ = 1;
    bool ended_ = false;
    std::optional<Error> pending_;
    std::unique_ptr<Scratch> scratch_;
};

}  // namespace tessera
