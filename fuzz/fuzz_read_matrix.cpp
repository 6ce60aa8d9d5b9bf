// Fuzz target for the matrix reader over arbitrary byte strings.
//
// Input: byte 0 chooses a table selection, the rest is the file. The file is
// read whole with read_matrix and, with a selection of its own tables, with
// read_matrix_tables. Beyond memory safety the target checks what the two
// read modes promise each other, that error offsets lie inside the input,
// that reading the same bytes from a file gives the same result as reading
// them from memory, that the record-by-record reader and reads on several
// threads (a batch per record) give the same store or the same error, and
// that a file that reads and can be written writes and reads back with the
// same header, stable from the second write on, and writes the same bytes on
// several threads.
//
// Selection byte c: bit (i mod 6) of c takes the table with 0-based index i;
// bit 6 reverses the request order; bit 7 repeats the first requested name.
// When no table is taken the request is empty (bit 7 clear) or names a table
// that is missing (bit 7 set).
//
// A header may announce up to 65535 zones and 255 tables, a store far beyond
// what a fuzzing process may allocate; such files go through the reader's
// record loop without a store instead, which checks the same framing, order
// and payloads.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "buffer.hpp"
#include "fuzz_common.hpp"
#include "matrix.hpp"
#include "parallel.hpp"
#include "reader.hpp"
#include "source.hpp"
#include "writer.hpp"

using namespace tessera;
using namespace tessera::fuzz;

namespace {

// 8 MiB of doubles: a store this size costs little to allocate and free.
constexpr std::uint64_t kMaxStoreValues = std::uint64_t{1} << 20;

// Three threads and a batch per record (or per 64 payload bytes when
// writing), so that the framing thread and the workers meet on every input.
const ThreadOptions kThreaded{.threads = 3, .batch = {.payload_bytes = 64, .rows = 1}};

void check_error(const Error& e, std::size_t input_size) {
    // Rendering must work for every error a read can produce.
    const std::string message = e.message();
    FUZZ_CHECK(!message.empty());
    if (e.offset()) {
        FUZZ_CHECK(*e.offset() <= input_size, message);
        FUZZ_CHECK(message.starts_with("at byte offset "), message);
    }
}

bool is_payload_kind(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid_preamble:
        case ErrorKind::invalid_descriptor:
        case ErrorKind::plane_size:
        case ErrorKind::zero_run_count:
        case ErrorKind::invalid_float32_marker:
        case ErrorKind::trailing_bytes:
        case ErrorKind::unexpected_eof:
            return true;
        default:
            return false;
    }
}

std::vector<std::string> selection(std::uint8_t c, const Header& header) {
    std::vector<std::string> names;
    for (const TableDef& table : header.tables) {
        if (c & (1u << ((table.index - 1u) % 6u))) names.push_back(table.name);
    }
    if (c & 0x40) std::reverse(names.begin(), names.end());
    if (names.empty()) {
        if (c & 0x80) names.push_back("\x01no such table");
    } else if (c & 0x80) {
        names.push_back(names.front());
    }
    return names;
}

// The record loop of read_matrix without a store.
Result<void> read_records(std::span<const std::uint8_t> file) {
    TESSERA_ASSIGN(MatrixReader reader, MatrixReader::open(ByteSource::from_memory(file)));
    for (;;) {
        TESSERA_ASSIGN(const std::optional<RowRecord> record, reader.next_record());
        if (!record) break;
        TESSERA_TRY(reader.decode_record(*record));
        FUZZ_CHECK(reader.row().size() == reader.header().zone_count);
        reader.advance();
    }
    FUZZ_CHECK(reader.rows_read() == reader.total_rows());
    return {};
}

// The input as a file: one memory-backed file for the whole run, rewritten for
// every input and opened by path, as a caller's file would be.
std::string as_file(std::span<const std::uint8_t> bytes) {
    static const int fd = ::memfd_create("fuzz_read_matrix", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    FUZZ_CHECK(bytes.empty() || ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    return "/proc/self/fd/" + std::to_string(fd);
}

bool same_header(const Header& a, const Header& b) {
    if (a.banner != b.banner || a.run_id != b.run_id || a.zone_count != b.zone_count ||
        a.tables.size() != b.tables.size())
        return false;
    for (std::size_t i = 0; i < a.tables.size(); ++i) {
        const TableDef& x = a.tables[i];
        const TableDef& y = b.tables[i];
        if (x.name != y.name || !(x.type_code == y.type_code) || x.index != y.index) return false;
    }
    return true;
}

// The same store, or the same error.
void check_same(const Result<Matrix>& got, const Result<Matrix>& want, const char* what) {
    FUZZ_CHECK(got.has_value() == want.has_value(),
               std::string(what) + ": " + (got ? want.error().message() : got.error().message()));
    if (!want) {
        FUZZ_CHECK(got.error().message() == want.error().message() && got.error().kind() == want.error().kind(),
                   std::string(what) + ": " + got.error().message() + " / " + want.error().message());
        return;
    }
    FUZZ_CHECK(same_header(got->header(), want->header()) && same_bits(got->values(), want->values()), what);
}

void check_selected(const Matrix& all, const Matrix& part, const std::vector<std::string>& names) {
    FUZZ_CHECK(part.zone_count() == all.zone_count());
    FUZZ_CHECK(part.banner() == all.banner() && part.run_id() == all.run_id());
    // The distinct requested tables, in file order, renumbered from 1.
    std::vector<std::uint8_t> wanted;
    for (const std::string& name : names) {
        const std::optional<std::uint8_t> index = all.table_index_by_name(name);
        FUZZ_CHECK(index.has_value());
        if (std::find(wanted.begin(), wanted.end(), *index) == wanted.end()) wanted.push_back(*index);
    }
    std::sort(wanted.begin(), wanted.end());
    FUZZ_CHECK(part.table_count() == wanted.size());
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const TableDef& source = all.tables()[wanted[k] - 1u];
        const TableDef& table = part.tables()[k];
        FUZZ_CHECK(table.name == source.name && table.type_code == source.type_code && table.index == k + 1);
        FUZZ_CHECK(same_bits(part.table_values(static_cast<std::uint8_t>(k + 1)), all.table_values(wanted[k])),
                   "table " + std::to_string(k + 1));
    }
}

// A matrix that was read and passes the writer's checks writes and reads
// back with its header; what was read back is stored exactly, so writing it
// again reads back the same values bit for bit. (The bytes of the two writes
// may differ: a single-precision row of values that all underflow to zero is
// written in the single form the first time and as a zero row the second.)
void check_rewrite(const Matrix& matrix) {
    if (!check_writable(matrix.header())) return;
    ByteBuffer first;
    const Result<void> written = write_matrix(matrix, first);
    if (!written) {
        FUZZ_CHECK(written.error().kind() == ErrorKind::payload_too_large, written.error().message());
        return;
    }
    const Result<Matrix> back = read_matrix(first.view());
    FUZZ_CHECK(back.has_value(), "written bytes do not read: " + back.error().message());
    FUZZ_CHECK(same_header(back->header(), matrix.header()));
    ByteBuffer threaded;
    const std::vector<TableRows> tables = table_rows(matrix);
    FUZZ_CHECK(write_rows(threaded, matrix.header(), tables, kThreaded).has_value());
    FUZZ_CHECK(threaded.view().size() == first.view().size() &&
                   std::equal(threaded.view().begin(), threaded.view().end(), first.view().begin()),
               "written on several threads, the bytes differ");
    ByteBuffer second;
    FUZZ_CHECK(write_matrix(*back, second).has_value());
    const Result<Matrix> again = read_matrix(second.view());
    FUZZ_CHECK(again.has_value(), "written bytes do not read: " + again.error().message());
    FUZZ_CHECK(same_bits(again->values(), back->values()),
               "values changed on the second write: " + first_difference(again->values(), back->values()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    const std::span<const std::uint8_t> file(data + 1, size - 1);

    Header header;
    {
        const Result<MatrixReader> opened = MatrixReader::open(ByteSource::from_memory(file));
        if (!opened) {
            const Error& e = opened.error();
            check_error(e, file.size());
            // A header defect comes first in both read modes, before any name.
            const Result<Matrix> all = read_matrix(file);
            FUZZ_CHECK(!all && all.error().message() == e.message());
            const Result<Matrix> from_file = read_matrix(as_file(file));
            FUZZ_CHECK(!from_file && from_file.error().message() == e.message(),
                       (from_file ? std::string("read") : from_file.error().message()) + " / " + e.message());
            const std::vector<std::string> names{"A"};
            const Result<Matrix> part = read_matrix_tables(file, names);
    check_same(read_matrix_tables(file, names, kThreaded), part, "tables read on several threads");
            FUZZ_CHECK(!part && part.error().message() == e.message());
            return 0;
        }
        header = opened->header();
    }

    const std::uint64_t values =
        std::uint64_t{header.zone_count} * header.zone_count * header.table_count();
    if (values > kMaxStoreValues) {
        const Result<void> records = read_records(file);
        if (!records) check_error(records.error(), file.size());
        return 0;
    }

    const Result<Matrix> all = read_matrix(file);
    check_same(read_matrix(file, kThreaded), all, "read on several threads");
    const Result<Matrix> from_file = read_matrix(as_file(file));
    check_same(read_matrix(as_file(file), kThreaded), from_file, "a file read on several threads");
    FUZZ_CHECK(all.has_value() == from_file.has_value());
    if (all) {
        FUZZ_CHECK(same_header(from_file->header(), all->header()) && same_bits(from_file->values(), all->values()),
                   "a file and the same bytes in memory read differently");
    } else {
        FUZZ_CHECK(from_file.error().message() == all.error().message(),
                   from_file.error().message() + " / " + all.error().message());
    }
    if (all) {
        FUZZ_CHECK(same_header(all->header(), header));
        FUZZ_CHECK(all->values().size() == values);
        // The store-free record loop agrees.
        FUZZ_CHECK(read_records(file).has_value());
    } else {
        check_error(all.error(), file.size());
        const Result<void> records = read_records(file);
        FUZZ_CHECK(!records && records.error().message() == all.error().message());
    }

    const std::vector<std::string> names = selection(control, header);
    const bool all_found = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return std::any_of(header.tables.begin(), header.tables.end(),
                           [&](const TableDef& table) { return table.name == name; });
    });
    const Result<Matrix> part = read_matrix_tables(file, names);
    check_same(read_matrix_tables(file, names, kThreaded), part, "tables read on several threads");
    if (part) {
        FUZZ_CHECK(!names.empty() && all_found);
        if (all) {
            check_selected(*all, *part, names);
        } else {
            // Only a payload defect in a table that was not requested goes
            // unnoticed by the selective read.
            FUZZ_CHECK(is_payload_kind(all.error().kind()), all.error().message());
        }
    } else {
        const Error& e = part.error();
        check_error(e, file.size());
        if (e.kind() == ErrorKind::invalid_table_count) {
            FUZZ_CHECK(names.empty() && !e.offset().has_value(), e.message());
        } else if (e.kind() == ErrorKind::table_not_found) {
            FUZZ_CHECK(!names.empty() && !all_found && !e.offset().has_value(), e.message());
        } else {
            // Framing is checked on every record in both modes, so the full
            // read fails too, no later than the selective one; it fails the
            // same way unless it stopped on a payload the selective read skips.
            FUZZ_CHECK(!names.empty() && all_found, "the request should have failed first: " + e.message());
            FUZZ_CHECK(!all, "read_matrix succeeded where read_matrix_tables failed: " + e.message());
            FUZZ_CHECK(all.error().offset() && e.offset() && *all.error().offset() <= *e.offset(),
                       all.error().message() + " / " + e.message());
            if (!is_payload_kind(all.error().kind()))
                FUZZ_CHECK(all.error().message() == e.message(), all.error().message() + " / " + e.message());
        }
    }

    if (all) check_rewrite(*all);
    return 0;
}
