// The matrix writer: exact bytes of a small file, record order, the streaming
// writer's state errors, the checks that refuse a matrix before any byte is
// written (and before an existing file is truncated), the buffered file sink,
// and a seeded round trip over random schemas through writer and reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "parallel.hpp"
#include "reader.hpp"
#include "writer.hpp"
#include "support.hpp"

// Under AddressSanitizer this makes a failed allocation return null instead of aborting the
// process, so a test that asks for a very large allocation can see the failure as a result.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace tessera {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::temp_path;

// Reads the whole file as raw bytes; a path that cannot be opened yields an empty vector rather
// than an error.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Creates the file or truncates an existing one, then writes exactly these bytes; the tests use it
// to plant prior contents at a target path.
void put_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes to_vector(const ByteBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

// Builds the header through build_header so each test starts from a validated schema; a failure is
// reported through EXPECT_TRUE with the library's message.
Header header_of(std::uint16_t zones, std::vector<TableSpec> tables) {
    Schema s;
    s.zone_count = zones;
    s.tables = std::move(tables);
    auto h = build_header(std::move(s));
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return std::move(*h);
}

// Allocates a matrix for the header. The tests then either fill it explicitly or rely on its
// values being zero, as the zero-row records checked below show.
Matrix matrix_of(Header header) {
    auto m = Matrix::allocate(std::move(header));
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return std::move(*m);
}

// Two zones and one table "A" of type code 0, with row (origin 1) holding 1 and 2 and row (origin
// 2) left at zero; banner and run id are one character each so the whole file fits in the literal
// below.
TEST(Writer, SmallFileByteForByte) {
    Schema s;
    s.zone_count = 2;
    s.tables = {{"A", TypeCode::fixed(0)}};
    s.banner = "B";
    s.run_id = "R";
    auto m = create_matrix(std::move(s));
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->set(1, 1, 1, 1.0));
    ASSERT_TRUE(m->set(1, 1, 2, 2.0));

    const Bytes expected = {
        0x06, 0x00, 0x00, 0x00, 0x42, 0x00,                                // banner "B"
        0x09, 0x00, 0x00, 0x00, 0x49, 0x44, 0x3D, 0x52, 0x00,              // "ID=R"
        0x14, 0x00, 0x00, 0x00, 'P', 'A', 'R', ' ', 'Z', 'o', 'n', 'e', 's', '=', '2', ' ', 'M', '=', '1', 0x00,
        0x0E, 0x00, 0x00, 0x00, 0x4D, 0x56, 0x52, 0x20, 0x31, 0x00, 0x41, 0x3D, 0x30, 0x00,  // "MVR 1", "A=0"
        0x08, 0x00, 0x00, 0x00, 0x52, 0x4F, 0x57, 0x00,                    // ROW marker
        0x01, 0x00, 0x01, 0x09, 0x00, 0x80, 0x80, 0x80, 0x02, 0x00, 0x01, 0x02,  // origin 1: literal 1, 2
        0x02, 0x00, 0x01, 0x05, 0x00, 0x80, 0x80, 0x00,                    // origin 2: zero row
    };
    // Guards the literal itself: if a byte is added or dropped while editing the table, this fails
    // before the comparison does.
    ASSERT_EQ(expected.size(), 77u);

    ByteBuffer out;
    ASSERT_TRUE(write_matrix(*m, out).has_value());
    EXPECT_EQ(to_vector(out), expected);

    const std::string path = temp_path("small.mat");
    // The file is planted much longer than the 77-byte image, so matching bytes afterwards proves
    // the old tail was cut off, not just overwritten at the front.
    put_file(path, Bytes(100000, 0xEE));  // an existing, longer file is truncated
    auto written = write_matrix(*m, path);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(file_bytes(path), expected);
}

// With 2 zones and tables A and B all zero, there are four 8-byte records after the header. This
// checks they come as origin 1 table 1, origin 1 table 2, origin 2 table 1, origin 2 table 2.
TEST(Writer, RecordsAreOriginMajor) {
    const Matrix m = matrix_of(header_of(2, {{"A", TypeCode::double_()}, {"B", TypeCode::single()}}));
    ByteBuffer header;
    encode_header(m.header(), header);
    ByteBuffer out;
    ASSERT_TRUE(write_matrix(m, out).has_value());
    // The encoded header is produced separately so the records can be located by offset: header
    // size plus 8 bytes per record.
    ASSERT_EQ(out.size(), header.size() + 4 * 8);
    const std::uint8_t order[4][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    for (int r = 0; r < 4; ++r) {
        const std::uint8_t* rec = out.data() + header.size() + 8 * r;
        // Records differ only in the origin byte (first) and the table byte (third); the other
        // bytes are the same for every all-zero row, whatever its type code.
        EXPECT_EQ(Bytes(rec, rec + 8), Bytes({order[r][0], 0, order[r][1], 0x05, 0x00, 0x80, 0x80, 0x00}))
            << "record " << r;
    }
}

// Each test opens a streaming writer into the fixture's buffer with tables A (double) and B
// (fixed, 2 decimals). The zone count defaults to 2, which gives four rows in all.
struct WriterFixture : testing::Test {
    ByteBuffer out;
    MatrixWriter open(std::uint16_t zones = 2) {
        auto w = MatrixWriter::open(Sink::to_buffer(out),
                                    header_of(zones, {{"A", TypeCode::double_()}, {"B", TypeCode::fixed(2)}}));
        EXPECT_TRUE(w.has_value()) << w.error().message();
        return std::move(*w);
    }
};

// Asserts that one refused write_row leaves the writer exactly as it was: same rows written, same
// expected origin and table, and no bytes added to the output. It also checks the error's message,
// category and absence of an offset.
void expect_refused(MatrixWriter& w, const ByteBuffer& out, std::uint16_t origin, std::uint8_t table,
                    std::span<const double> values, const std::string& message) {
    const std::uint32_t rows = w.rows_written();
    const std::uint16_t next_origin = w.next_origin();
    const std::uint8_t next_table = w.next_table();
    const std::size_t size = out.size();
    auto r = w.write_row(origin, table, values);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), message);
    // Only a wrong number of values counts as a validation error; every position, completeness or
    // size refusal is a writer error.
    EXPECT_EQ(r.error().category(), message.starts_with("zone count") ? ErrorCategory::validation
                                                                        : ErrorCategory::writer);
    EXPECT_FALSE(r.error().offset().has_value());
    EXPECT_EQ(w.rows_written(), rows);
    EXPECT_EQ(w.next_origin(), next_origin);
    EXPECT_EQ(w.next_table(), next_table);
    EXPECT_EQ(out.size(), size);
}

TEST_F(WriterFixture, StateErrorsChangeNothing) {
    MatrixWriter w = open();
    const double two[] = {1.0, 2.0};
    const double three[] = {1.0, 2.0, 3.0};
    // The first row must be origin 1, table 1. Table 2 is refused even though the origin is right,
    // so tables within an origin cannot be skipped.
    expect_refused(w, out, 1, 2, two,
                   "writer position mismatch: expected origin 1, table 1; got origin 1, table 2");
    // The position is correct here, so the refusal comes from the value count: 3 values against 2
    // zones.
    expect_refused(w, out, 1, 1, three, "zone count mismatch: expected 2 values, got 3");
    expect_refused(w, out, 2, 1, two,
                   "writer position mismatch: expected origin 1, table 1; got origin 2, table 1");
    ASSERT_TRUE(w.write_row(1, 1, two).has_value());
    ASSERT_TRUE(w.write_row(1, 2, two).has_value());
    // After origin 1's two tables, the writer expects origin 2. Rewriting origin 1 is refused like
    // any other out-of-order row.
    expect_refused(w, out, 1, 1, two,
                   "writer position mismatch: expected origin 2, table 1; got origin 1, table 1");
    ASSERT_TRUE(w.write_row(2, 1, two).has_value());
    ASSERT_TRUE(w.write_row(2, 2, two).has_value());
    EXPECT_EQ(w.rows_written(), 4u);
    // Complete: every row is refused as such, whatever else is wrong with it.
    expect_refused(w, out, 3, 1, two, "writer is complete: no further rows are accepted");
    // Completeness is checked first. This row has both a used position and a wrong value count,
    // yet gets the completeness message.
    expect_refused(w, out, 2, 2, three, "writer is complete: no further rows are accepted");
    auto sink = std::move(w).finish();
    ASSERT_TRUE(sink.has_value());

    auto m = read_matrix(out.view());
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // Eight values: 2 tables times 2 origins times 2 destinations, each row {1, 2}. Table B's two
    // decimals hold 1 and 2 exactly, so nothing is rounded.
    EXPECT_EQ(std::vector<double>(m->values().begin(), m->values().end()),
              std::vector<double>({1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST_F(WriterFixture, FinishBeforeTheLastRowIsIncomplete) {
    MatrixWriter w = open();
    const double two[] = {0.5, 0.25};
    for (const auto& [o, t] : {std::pair{1, 1}, {1, 2}, {2, 1}})
        ASSERT_TRUE(w.write_row(static_cast<std::uint16_t>(o), static_cast<std::uint8_t>(t), two).has_value());
    // finish takes the writer by rvalue, so it cannot be used afterwards. Here it reports the
    // shortfall, 3 of 2 zones times 2 tables, rather than producing a sink.
    auto sink = std::move(w).finish();
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().message(), "incomplete matrix: expected 4 rows, wrote 3");
    EXPECT_EQ(sink.error().category(), ErrorCategory::writer);
}

// A 'D' row whose eight planes hold no three equal bytes in a row costs
// 3 + 8 * (n + 2) payload bytes: 65539 for 8190 zones, 65531 for 8189.
std::vector<double> incompressible_row(std::size_t n) {
    std::vector<double> row(n);
    // Every byte of a value is the same, and neighbouring values alternate between two patterns.
    // Each byte plane therefore reads 01 02 01 02 and never holds three equal bytes in a row.
    for (std::size_t i = 0; i < n; ++i) row[i] = std::bit_cast<double>(i % 2 ? 0x0202020202020202ull : 0x0101010101010101ull);
    return row;
}

TEST_F(WriterFixture, OversizedPayloadIsRefusedAndNothingMoves) {
    // 8190 zones give a payload of 3 + 8 * 8192 = 65539 bytes, six over the 65533 limit named in
    // the message.
    MatrixWriter w = open(8190);
    const auto row = incompressible_row(8190);
    expect_refused(w, out, 1, 1, row, "encoded row payload too large: maximum 65533 bytes, got 65539");
    // Repeating the same row fails the same way, which shows the first refusal left the position
    // at origin 1, table 1. The oversize figure is also carried as the error's first field.
    auto again = w.write_row(1, 1, row);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().field(0), 65539u);

    ByteBuffer fits;
    // One zone fewer gives 3 + 8 * 8191 = 65531 payload bytes, which is accepted.
    auto h = MatrixWriter::open(Sink::to_buffer(fits), header_of(8189, {{"A", TypeCode::double_()}}));
    ASSERT_TRUE(h.has_value());
    const std::size_t before = fits.size();
    ASSERT_TRUE(h->write_row(1, 1, incompressible_row(8189)).has_value());
    // The record is 5 bytes more than its payload.
    EXPECT_EQ(fits.size() - before, 5u + 65531u);
    // The 16-bit little-endian value at offset 3 in the record equals the 65533 maximum from the
    // refusal above.
    EXPECT_EQ(load_u16le(fits.data() + before + 3), 65533);  // chunk size at its limit
}

// The file sink: a record at least as large as the output buffer goes out
// directly, after whatever is buffered; dropping an unfinished writer still
// flushes what it accepted.
TEST(Writer, FileSinkMatchesBufferAroundLargeRecords) {
    constexpr std::uint16_t kZones = 8189;  // full double row: 5 + 65531 = 65536 bytes, the buffer's size
    const Header header = header_of(kZones, {{"A", TypeCode::double_()}});
    const auto big = incompressible_row(kZones);
    const std::vector<double> zero(kZones, 0.0);
    // The same writing sequence runs against any sink, so the buffer and file outputs can be
    // compared byte for byte. TESSERA_ASSIGN and TESSERA_TRY return the first error from the
    // lambda.
    const auto write_all = [&](Sink sink) -> Result<Sink> {
        TESSERA_ASSIGN(MatrixWriter w, MatrixWriter::open(std::move(sink), header));
        for (std::uint32_t o = 1; o <= kZones; ++o)
            TESSERA_TRY(w.write_row(static_cast<std::uint16_t>(o), 1, o == 2 || o == 5 ? std::span(big) : std::span(zero)));
        return std::move(w).finish();
    };

    ByteBuffer memory;
    ASSERT_TRUE(write_all(Sink::to_buffer(memory)).has_value());
    const std::string path = temp_path("large.mat");
    auto file = Sink::open_file(path);
    ASSERT_TRUE(file.has_value());
    auto done = write_all(std::move(*file));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    // The file sink is closed before the file is read back, so everything written is on disk when
    // it is compared.
    done->close();
    ByteBuffer header_bytes;
    encode_header(header, header_bytes);
    // The expected size is the header, plus two 65536-byte records, plus 8187 zero records of 8
    // bytes each. A zero row stays 8 bytes even with 8189 zones.
    EXPECT_EQ(memory.size(), header_bytes.size() + 2 * 65536 + (kZones - 2) * 8u);
    EXPECT_EQ(file_bytes(path), to_vector(memory));

    // The matrix holds 8189 * 8189 doubles, 536,477,768 bytes.
    auto m = read_matrix(path);  // about 536 MB of address space, two rows of it touched
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // The comparison is bit for bit, so every pattern in the incompressible row must come back
    // unchanged.
    EXPECT_TRUE(std::equal(big.begin(), big.end(), m->row(1, 5).begin(),
                           [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }));
    EXPECT_EQ(m->get(1, 1, 1), 0.0);

    // Dropped after three small rows: header and the three records reach the file.
    const std::string dropped = temp_path("dropped.mat");
    {
        auto sink = Sink::open_file(dropped);
        ASSERT_TRUE(sink.has_value());
        // No finish is called here; the writer and sink are destroyed at the end of the block with
        // only 3 of 8189 rows written.
        auto w = MatrixWriter::open(std::move(*sink), header);
        ASSERT_TRUE(w.has_value());
        for (std::uint16_t o = 1; o <= 3; ++o) ASSERT_TRUE(w->write_row(o, 1, zero).has_value());
    }
    EXPECT_EQ(file_bytes(dropped).size(), header_bytes.size() + 3 * 8);
}

// A file already at the path is replaced whole, whatever it held: the file
// is opened without truncation (so that a new, empty one is not truncated
// again), and one holding bytes must be emptied, never left with a stale
// tail. The image is several write-back steps long, so the write-back hint
// runs on it, and costs a write to a device nothing (Linux's /dev/null).
TEST(Writer, ReplacesEveryByteOfAnExistingFile) {
    // Each row is 5 + 3 + 8 * 802 = 6424 bytes; 2 tables times 800 origins makes 1600 such
    // records.
    constexpr std::uint16_t kZones = 800;  // "D", incompressible: a 10.2 MB file
    Matrix m = matrix_of(header_of(kZones, {{"A", TypeCode::double_()}, {"B", TypeCode::double_()}}));
    const auto row = incompressible_row(kZones);
    for (std::uint8_t t = 1; t <= 2; ++t)
        for (std::uint16_t o = 1; o <= kZones; ++o) std::copy(row.begin(), row.end(), m.row_mut(t, o).begin());
    ByteBuffer image;
    ASSERT_TRUE(write_matrix(m, image).has_value());
    // kWritebackStep is the library's write-back step size. The image must exceed two of them for
    // the hint to run during these writes.
    ASSERT_GT(image.size(), 2 * kWritebackStep);
    // table_rows gives the row form that write_rows takes; the same rows are reused for every case
    // and thread count.
    const std::vector<TableRows> tables = table_rows(m);

    const struct {
        const char* what;
        // Each case plants 0xAB bytes of this length, or plants no file at all when there is no
        // value.
        std::optional<std::size_t> held;  // bytes of 0xAB in the file beforehand; none: no file
    } cases[] = {
        {"no file", std::nullopt},
        {"an empty file", 0},
        {"a shorter file", 100},
        {"a longer file", image.size() + (std::size_t{1} << 20)},
    };
    const std::string path = temp_path("replaced.mat");
    for (const auto& c : cases) {
        for (const unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            // The file is removed before each run so that the no-file case really starts without
            // one, and the earlier runs leave nothing behind.
            test::remove_file(path);
            if (c.held) put_file(path, Bytes(*c.held, 0xAB));
            // Both the single-thread and two-thread writers must produce exactly the image that
            // write_matrix made in memory.
            auto written = write_rows(path, m.header(), tables, ThreadOptions{.threads = threads});
            ASSERT_TRUE(written.has_value()) << written.error().message();
            EXPECT_TRUE(file_bytes(path) == to_vector(image));
        }
    }
    test::remove_file(path);
#if !defined(_WIN32)
    // A character device takes the writes but cannot be truncated, and writing to it must still
    // succeed.
    EXPECT_TRUE(write_matrix(m, std::string("/dev/null")).has_value());
#endif
}

// A directory is no file to write: refused at open, in the system's words.
TEST(Writer, DirectoryTargetIsIo) {
    const Matrix m = matrix_of(header_of(2, {{"A", TypeCode::double_()}}));
    // The temporary directory exists, so the open fails because it is a directory, not because the
    // path is missing.
    auto dir = write_matrix(m, testing::TempDir());
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().kind(), ErrorKind::io);
    EXPECT_FALSE(dir.error().offset().has_value());
#if defined(_WIN32)
    // The expected OS text and code differ by platform, since each system reports opening a
    // directory for writing differently.
    EXPECT_EQ(dir.error().message(), "I/O error: Permission denied (os error 13)");
#else
    EXPECT_EQ(dir.error().message(), "I/O error: Is a directory (os error 21)");
#endif
}

// A full device fails the first write of every writer alike (Linux has
// one at /dev/full).
#if defined(__linux__)
TEST(Writer, FullDeviceIsIo) {
    const Matrix m = matrix_of(header_of(2, {{"A", TypeCode::double_()}}));
    // /dev/full opens normally and fails on the write, so this exercises the write-error path
    // rather than the open-error path.
    auto full = write_matrix(m, std::string("/dev/full"));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().message(), "I/O error: No space left on device (os error 28)");
    EXPECT_FALSE(full.error().offset().has_value());
    const Matrix wide = matrix_of(header_of(300, {{"A", TypeCode::double_()}}));
    const std::vector<TableRows> tables = table_rows(wide);
    // 300 zones with batches of one row across 3 threads. The threaded writer must report the same
    // first failure text as the plain writer.
    auto threaded = write_rows(std::string("/dev/full"), wide.header(), tables,
                               ThreadOptions{.threads = 3, .batch = {.rows = 1}});
    ASSERT_FALSE(threaded.has_value());
    EXPECT_EQ(threaded.error().message(), full.error().message());
}
#endif

// Everything that would make an unreadable file is refused before the target
// is touched: an existing file keeps its bytes, a buffer stays empty.
TEST(Writer, RefusedMatrixLeavesTheTargetUntouched) {
    // kMax is the 1048576-byte limit on a header record.
    constexpr std::size_t kMax = 1048576;
    struct Case {
        const char* what;
        void (*edit)(Header&);
        std::string message;
    };
    // The catalogue record of tables A and B is 17 bytes plus B's name.
    const Case cases[] = {
        {"no zones", [](Header& h) { h.zone_count = 0; }, "invalid zone count: expected 1..=32000"},
        {"no tables", [](Header& h) { h.tables.clear(); },
         "invalid table configuration: at least one table is required"},
        {"empty name", [](Header& h) { h.tables[1].name.clear(); }, "invalid table name: table name must not be empty"},
        {"NUL in a name", [](Header& h) { h.tables[0].name = std::string("a\0b", 3); },
         "invalid table name: table name \"a\\0b\" contains a NUL byte"},
        {"non-ASCII name", [](Header& h) { h.tables[0].name = "\xC3\xA9"; },
         "invalid table name: table name \"\xC3\xA9\" contains non-ASCII characters"},
        {"eleven decimals", [](Header& h) { h.tables[0].type_code = TypeCode::fixed(11); },
         "invalid type code: expected one of '0'..'9', 'S', 'D'; got \"11\""},
        {"banner record too long", [](Header& h) { h.banner.assign(kMax - 4, 'b'); },
         "invalid header record length: record 1 has 1048577 bytes (minimum 4)"},
        {"run id record too long", [](Header& h) { h.run_id.assign(kMax - 7, 'r'); },
         "invalid header record length: record 2 has 1048577 bytes (minimum 4)"},
        {"table catalogue too long", [](Header& h) { h.tables[1].name.assign(kMax - 16, 'n'); },
         "invalid table configuration: table catalogue record exceeds 1048576 bytes"},
    };
    // The planted contents are short and recognisable; each refused write must leave exactly these
    // bytes.
    const Bytes precious = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    const std::string path = temp_path("precious.mat");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Header header = header_of(1, {{"A", TypeCode::double_()}, {"B", TypeCode::fixed(3)}});
        c.edit(header);
        // matrix_of only allocates, so a header edited into an unwritable state still gives a
        // matrix; the refusal has to come from the writer.
        const Matrix m = matrix_of(std::move(header));

        // The file is planted again for each case, so every case starts from the same existing
        // file.
        put_file(path, precious);
        auto to_file = write_matrix(m, path);
        ASSERT_FALSE(to_file.has_value());
        EXPECT_EQ(to_file.error().message(), c.message);
        EXPECT_EQ(file_bytes(path), precious);

        ByteBuffer out;
        auto to_memory = write_matrix(m, out);
        ASSERT_FALSE(to_memory.has_value());
        EXPECT_EQ(to_memory.error().message(), c.message);
        EXPECT_TRUE(out.empty());

        // Writing on several threads refuses the same matrices the same way.
        const std::vector<TableRows> tables = table_rows(m);
        const ThreadOptions threads{.threads = 3, .batch = {.rows = 1}};
        auto threaded = write_rows(path, m.header(), tables, threads);
        ASSERT_FALSE(threaded.has_value());
        EXPECT_EQ(threaded.error().message(), c.message);
        EXPECT_EQ(file_bytes(path), precious);
        // The same buffer as the plain in-memory write is reused; it is still empty, and it must
        // stay empty after the threaded refusal too.
        auto threaded_memory = write_rows(out, m.header(), tables, threads);
        ASSERT_FALSE(threaded_memory.has_value());
        EXPECT_EQ(threaded_memory.error().message(), c.message);
        EXPECT_TRUE(out.empty());
    }

    // A matrix read from a file may have more zones than may be written.
    Header wide;
    // One zone past the top of the writable range 1..=32000 given in the "no zones" message.
    wide.zone_count = 32001;
    wide.tables = {{"A", TypeCode::double_(), 1}};
    auto checked = check_writable(wide);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), ErrorKind::invalid_zone_count);
}

// At exactly the record limit the file is written and reads back.
TEST(Writer, HeaderRecordsAtTheLimitReadBack) {
    // Each case is one byte shorter than its refused counterpart, giving records of exactly
    // 1048576 bytes; for example, a banner of kMax - 5 plus 5 bytes of framing.
    constexpr std::size_t kMax = 1048576;
    struct Case {
        const char* what;
        void (*edit)(Header&);
    };
    const Case cases[] = {
        {"banner", [](Header& h) { h.banner.assign(kMax - 5, 'b'); }},
        {"run id", [](Header& h) { h.run_id.assign(kMax - 8, 'r'); }},
        {"catalogue", [](Header& h) { h.tables[1].name.assign(kMax - 17, 'n'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Header header = header_of(1, {{"A", TypeCode::double_()}, {"B", TypeCode::fixed(3)}});
        c.edit(header);
        Matrix m = matrix_of(header);
        // The value goes into table B, origin 1, destination 1. With 3 decimals, 1.5 is exact, so
        // the read-back comparison is exact.
        ASSERT_TRUE(m.set(2, 1, 1, 1.5));
        ByteBuffer out;
        auto written = write_matrix(m, out);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        auto back = read_matrix(out.view());
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(back->banner(), header.banner);
        EXPECT_EQ(back->run_id(), header.run_id);
        EXPECT_EQ(back->tables()[1].name, header.tables[1].name);
        EXPECT_EQ(back->get(2, 1, 1), 1.5);
    }
}

// ---- Round trip over random schemas -------------------------------------

// What a value reads back as, by the storage rules of each type code, worked
// out per row (one value that does not fit sends the whole row to the exact
// double form).
std::vector<double> stored_row(TypeCode type, std::span<const double> row) {
    std::vector<double> out(row.begin(), row.end());
    // The all-zero test treats -0.0 as zero, and the row then reads back as +0.0 throughout. A
    // sign on a zero is kept only when some other value in the row is non-zero.
    if (std::all_of(row.begin(), row.end(), [](double v) { return v == 0.0; })) {
        std::fill(out.begin(), out.end(), 0.0);
        return out;
    }
    switch (type.kind) {
        case TypeCode::Kind::double_:
            return out;
        case TypeCode::Kind::single:
            for (const double v : row)
                if (std::isfinite(v) && std::isinf(static_cast<float>(v))) return out;
            for (double& v : out) v = static_cast<double>(static_cast<float>(v));
            return out;
        case TypeCode::Kind::fixed: {
            // Indexed by decimals, which runs 0 to 9 for a fixed type code.
            const double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
            const double scale = powers[type.decimals];
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (!std::isfinite(row[i])) return std::vector<double>(row.begin(), row.end());
                const double r = std::nearbyint(row[i] * scale);  // ties to even
                // Rounded magnitudes must fit in 32 bits. For example, 4294967295.5 at 0 decimals
                // rounds to even, giving 4294967296, which is over the limit, so that row stays
                // double.
                if (std::fabs(r) > 4294967295.0) return std::vector<double>(row.begin(), row.end());
                const double magnitude = std::fabs(r);
                // The sign is put back on the magnitude after dividing. A value that rounds to
                // zero comes back as +0.0: -0.004 at 2 decimals gives -0.4, which rounds to -0 and
                // is stored as 0.0.
                out[i] = magnitude == 0.0 ? 0.0 : (r < 0 ? -(magnitude / scale) : magnitude / scale);
            }
            return out;
        }
    }
    return out;
}

// Values compare bit for bit, so 0.0 and -0.0 differ and a NaN's payload must match. A NaN in a
// single-precision table only has to stay a NaN with the same sign.
bool same_value(double expected, double got, TypeCode type) {
    if (std::isnan(expected)) {
        // A single-precision NaN is quiet with its sign kept; a double one is exact.
        if (type.kind == TypeCode::Kind::single)
            return std::isnan(got) && std::signbit(got) == std::signbit(expected);
    }
    return std::bit_cast<std::uint64_t>(expected) == std::bit_cast<std::uint64_t>(got);
}

// A seeded generator, so each seed gives the same schema and values on every run and a failure can
// be reproduced from the trace.
struct RandomMatrix {
    std::mt19937_64 rng;

    explicit RandomMatrix(std::uint64_t seed) : rng(seed) {}

    // The result is uniform over 0..n-1. n must be at least 1; for 0, n - 1 would wrap round to
    // the largest value.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }

    double value(int profile, std::uint8_t decimals) {
        switch (profile) {
            case 0:  // zeros of both signs
                return below(2) ? 0.0 : -0.0;
            case 1:  // sparse integers
                // Three values in four are zero; the rest are integers from -1000 to 999.
                return below(4) ? 0.0 : static_cast<double>(static_cast<std::int64_t>(below(2000)) - 1000);
            case 2: {  // decimals near the table's precision, ties included
                const double k = static_cast<double>(static_cast<std::int64_t>(below(200001)) - 100000);
                const int digits = static_cast<int>(below(4)) + decimals;
                // k runs over -100000..100000 and is divided by a power of ten 0 to 3 digits past
                // the table's decimals. One value in eight also gets half a unit of the last
                // decimal added, for example 0.005 at 2 decimals, to hit ties.
                return k / std::pow(10.0, digits) + (below(8) == 0 ? 0.5 / std::pow(10.0, decimals) : 0.0);
            }
            case 3: {  // any magnitude
                const double mantissa = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
                // The mantissa is in [-1, 1), scaled by 10 to a power from -40 to 39, which
                // reaches both float overflow and the smallest decimals.
                return mantissa * std::pow(10.0, static_cast<double>(below(80)) - 40.0);
            }
            default: {  // values at the edges of the forms
                const double edges[] = {std::numeric_limits<double>::quiet_NaN(),
                                        -std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        -0.0,
                                        std::numeric_limits<double>::denorm_min(),
                                        1e39,
                                        -3.4028235677973366e+38,
                                        3.4028234e+38,
                                        4294967295.0,
                                        4294967295.5,
                                        -4294967295.0,
                                        5e8,
                                        0.125,
                                        0.135,
                                        1.005,
                                        -0.004};
                return edges[below(std::size(edges))];
            }
        }
    }

    void fill_row(std::span<double> row, std::uint8_t decimals) {
        // One profile is drawn per row, so whole rows lean towards zeros, integers, decimals or
        // wide magnitudes.
        const int profile = static_cast<int>(below(5));
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Repeats give the plane compressor runs to find.
            row[i] = (i > 0 && below(3) == 0) ? row[i - 1] : value(below(10) == 0 ? 4 : profile, decimals);
        }
    }
};

TEST(Writer, RandomSchemasRoundTripWithTheirTypeRounding) {
    // Names mix spaces, '=', punctuation and two control characters.
    const char name_chars[] = "abcXYZ019 =_-.\x01\x7f";
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        RandomMatrix rnd(seed);
        Schema s;
        // Every fourth seed allows up to 300 zones, the others up to 40.
        s.zone_count = static_cast<std::uint16_t>(1 + rnd.below(seed % 4 == 0 ? 300 : 40));
        const std::size_t tables = 1 + rnd.below(5);
        for (std::size_t t = 0; t < tables; ++t) {
            // Codes 0 to 9 give fixed types with that many decimals, 10 gives single, 11 gives
            // double.
            const std::uint64_t code = rnd.below(12);
            const TypeCode type = code < 10 ? TypeCode::fixed(static_cast<std::uint8_t>(code))
                                            : (code == 10 ? TypeCode::single() : TypeCode::double_());
            // The character after "T" is the table's single-digit index, so the names stay
            // distinct whatever random characters follow.
            std::string name = "T" + std::to_string(t);
            // sizeof minus one leaves out the terminating NUL, so no name can contain a NUL byte.
            for (std::uint64_t k = rnd.below(6); k > 0; --k) name += name_chars[rnd.below(sizeof name_chars - 1)];
            s.tables.push_back({name, type});
        }
        if (rnd.below(2)) s.banner = "banner " + std::to_string(seed);
        // When a run id is set, it is either one that itself starts with "ID=" or an empty one.
        if (rnd.below(2)) s.run_id = rnd.below(2) ? "ID=nested" : "";
        auto created = create_matrix(s);
        ASSERT_TRUE(created.has_value()) << created.error().message();
        Matrix& m = *created;
        for (std::uint8_t t = 1; t <= m.table_count(); ++t)
            for (std::uint16_t o = 1; o <= m.zone_count(); ++o)
                rnd.fill_row(m.row_mut(t, o), m.tables()[t - 1].type_code.decimals);

        ByteBuffer out;
        auto written = write_matrix(m, out);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        const std::string path = temp_path("random.mat");
        ASSERT_TRUE(write_matrix(m, path).has_value());
        // The file writer and the buffer writer must produce identical bytes for the same matrix.
        ASSERT_EQ(file_bytes(path), to_vector(out));

        // Odd seeds read from the file, even seeds from the buffer, so both reader entry points
        // are covered.
        auto back = seed % 2 ? read_matrix(path) : read_matrix(out.view());
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(back->banner(), m.banner());
        EXPECT_EQ(back->run_id(), m.run_id());
        ASSERT_EQ(back->table_count(), m.table_count());
        for (std::uint8_t t = 1; t <= m.table_count(); ++t) {
            const TypeCode type = m.tables()[t - 1].type_code;
            EXPECT_EQ(back->tables()[t - 1].name, m.tables()[t - 1].name);
            EXPECT_EQ(back->tables()[t - 1].type_code, type);
            for (std::uint16_t o = 1; o <= m.zone_count(); ++o) {
                // The expected values come from the type's storage rules applied to the written
                // row, not from the written values themselves.
                const auto expected = stored_row(type, m.row(t, o));
                const auto got = back->row(t, o);
                for (std::size_t d = 0; d < expected.size(); ++d) {
                    ASSERT_TRUE(same_value(expected[d], got[d], type))
                        << "table " << int(t) << " (" << type.display() << "), origin " << o << ", destination "
                        << d + 1 << ": wrote " << m.row(t, o)[d] << ", expected " << expected[d] << ", read "
                        << got[d];
                }
            }
        }

        // A selection of the same file holds exactly those tables' values.
        std::vector<std::string> names;
        // Names are gathered from the last table to the first, each with even odds, and table 1 is
        // always included so the selection is never empty.
        for (std::uint8_t t = m.table_count(); t >= 1; --t)
            if (rnd.below(2) || t == 1) names.push_back(m.tables()[t - 1].name);
        auto some = read_matrix_tables(out.view(), names);
        ASSERT_TRUE(some.has_value()) << some.error().message();
        ASSERT_EQ(some->table_count(), names.size());
        for (std::uint8_t k = 1; k <= some->table_count(); ++k) {
            const std::uint8_t t = *back->table_index_by_name(some->tables()[k - 1].name);
            if (k > 1) {
                // Tables come back in their file order, not in the reversed order they were
                // requested.
                EXPECT_GT(t, *back->table_index_by_name(some->tables()[k - 2].name));
            }
            const auto a = some->table_values(k);
            const auto b = back->table_values(t);
            // The comparison is against the full read of the same file, bit for bit, so reading a
            // selection must decode each table exactly as a full read does.
            EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end(), [](double x, double y) {
                return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
            }));
        }
    }
}

}  // namespace
}  // namespace tessera
