// Whole-matrix reads and writes over batches of rows, on the calling thread
// or on a few worker threads started for the call and joined before it
// returns (no thread outlives a call). Every thread count gives the same
// store or the same bytes, and the same error: the one a record-by-record
// read or row-by-row write reports first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "batch.hpp"
#include "buffer.hpp"
#include "error.hpp"
#include "matrix.hpp"
#include "schema.hpp"
#include "sink.hpp"
#include "source.hpp"

namespace tessera {

struct ThreadOptions {
    // Threads at work, the calling thread included: 1 (or 0) runs on the
    // calling thread alone. Fewer run when a thread cannot be started, and
    // a file that fits in one batch is read on the calling thread.
    unsigned threads = 1;
    // Reading: the framer's batches. Writing: batches of at most batch.rows
    // rows (and of a few MiB of values).
    BatchLimits batch{};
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

}  // namespace tessera
