// The matrix reader over hand-built files: record framing, expected order and
// ranges, trailing bytes and truncation with their offsets, decoder failures
// placed at the payload, table selection, and a store allocated from the
// header that a short file does not fill. Every case runs from memory and from
// a file, since the file source lends payloads from its buffer differently.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parallel.hpp"
#include "reader.hpp"
#include "support.hpp"

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace tessera {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a matrix file field by field.
struct FileBuilder {
    Bytes bytes;

    FileBuilder& u16(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        return *this;
    }
    FileBuilder& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    FileBuilder& record(std::string_view payload) {
        const auto n = static_cast<std::uint32_t>(payload.size() + 4);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    // Header with the default banner and run id; `tables` as "A=2" tokens.
    FileBuilder& header(unsigned zones, const std::vector<std::string>& tables) {
        using namespace std::string_literals;
        record("MAT PGM=TESSERA VER=0.4.3\0"s);
        record("ID=TESSERA\0"s);
        record("PAR Zones=" + std::to_string(zones) + " M=" + std::to_string(tables.size()) + '\0');
        std::string mvr = "MVR " + std::to_string(tables.size()) + '\0';
        for (const auto& t : tables) mvr += t + '\0';
        record(mvr);
        record("ROW\0"s);
        return *this;
    }
    // Row record: origin, table, chunk size (payload + 2), payload.
    FileBuilder& row(std::uint16_t origin, std::uint8_t table, const Bytes& payload) {
        u16(origin);
        bytes.push_back(table);
        u16(static_cast<std::uint16_t>(payload.size() + 2));
        return raw(payload);
    }
    std::size_t size() const { return bytes.size(); }
};

const Bytes kZeroRow = {0x80, 0x80, 0x00};
const Bytes kBadPreamble = {0x80, 0x81, 0x00};

enum class Via { memory, file };

using test::temp_path;

// Each case also runs with three threads and a batch per record, so that the
// framing thread and the decoding workers meet every failure.
struct Route {
    Via via;
    unsigned threads;
};

Result<Matrix> read_via(Route route, const Bytes& bytes, const std::vector<std::string>* names = nullptr) {
    ThreadOptions options;
    options.threads = route.threads;
    options.batch.rows = route.threads > 1 ? 1 : options.batch.rows;
    if (route.via == Via::memory)
        return names ? read_matrix_tables(bytes, *names, options) : read_matrix(bytes, options);
    const std::string path = temp_path("case.mat");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return names ? read_matrix_tables(path, *names, options) : read_matrix(path, options);
}

class ReaderVia : public testing::TestWithParam<Route> {};
INSTANTIATE_TEST_SUITE_P(Sources, ReaderVia,
                         testing::Values(Route{Via::memory, 1}, Route{Via::file, 1}, Route{Via::memory, 3},
                                         Route{Via::file, 3}),
                         [](const auto& test_info) {
                             return std::string(test_info.param.via == Via::memory ? "memory" : "file") +
                                    (test_info.param.threads > 1 ? "_threads" : "");
                         });

// Two zones, tables A ('D') and B ('0'), one record of each descriptor kind.
FileBuilder two_by_two() {
    FileBuilder f;
    f.header(2, {"A=D", "B=0"});
    f.row(1, 1, {0x80, 0x80, 0x03, 0x02, 0x00, 0xF0, 0x00, 0x02, 0x00, 0x3F, 0x40});  // 1.0, 2.0
    f.row(1, 2, {0x80, 0x80, 0x80, 0x02, 0x00, 0x07, 0x09});                          // 7, 9
    f.row(2, 1, kZeroRow);
    // Magnitudes 150, 0 with scale bytes 0x21 (exponent 2, negative), 0.
    f.row(2, 2, {0x80, 0x80, 0x88, 0x02, 0x00, 0x96, 0x00, 0x02, 0x00, 0x21, 0x00});
    return f;
}

TEST_P(ReaderVia, ReadsEveryRecordIntoItsRow) {
    auto m = read_via(GetParam(), two_by_two().bytes);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->zone_count(), 2);
    EXPECT_EQ(m->banner(), "MAT PGM=TESSERA VER=0.4.3");
    EXPECT_EQ(m->run_id(), "TESSERA");
    ASSERT_EQ(m->table_count(), 2);
    EXPECT_EQ(m->tables()[0].name, "A");
    EXPECT_EQ(m->tables()[0].type_code, TypeCode::double_());
    EXPECT_EQ(m->tables()[1].name, "B");
    EXPECT_EQ(m->tables()[1].type_code, TypeCode::fixed(0));
    EXPECT_EQ(m->tables()[1].index, 2);
    const std::vector<double> expected = {1.0, 2.0, 0.0, 0.0, 7.0, 9.0, -1.5, 0.0};
    EXPECT_EQ(std::vector<double>(m->values().begin(), m->values().end()), expected);
}

TEST_P(ReaderVia, SingleZoneSingleTable) {
    FileBuilder f;
    f.header(1, {"X=0"}).row(1, 1, {0x80, 0x80, 0x80, 0x01, 0x00, 0x07});
    auto m = read_via(GetParam(), f.bytes);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    ASSERT_EQ(m->values().size(), 1u);
    EXPECT_EQ(m->values()[0], 7.0);
}

struct Failure {
    const char* what;
    Bytes bytes;
    ErrorKind kind;
    std::uint64_t offset;
    std::string message;  // full text, or empty to skip
};

std::vector<Failure> framing_failures() {
    std::vector<Failure> cases;
    const FileBuilder good = two_by_two();
    FileBuilder header_only;
    header_only.header(2, {"A=D", "B=0"});
    const std::size_t data = header_only.size();

    cases.push_back({"ends after the header", header_only.bytes, ErrorKind::unexpected_eof, data,
                     {}});
    {
        FileBuilder f = good;
        f.bytes.push_back(0x00);
        cases.push_back({"one trailing byte", f.bytes, ErrorKind::trailing_bytes, good.size(),
                         "at byte offset " + std::to_string(good.size()) +
                             ": trailing bytes after the final expected row record"});
    }
    for (std::size_t cut = 1; cut < 16; ++cut) {  // the last record is 16 bytes
        Bytes b(good.bytes.begin(), good.bytes.end() - static_cast<std::ptrdiff_t>(cut));
        cases.push_back({"truncated inside the last record", b, ErrorKind::unexpected_eof, b.size(), {}});
    }
    for (const std::uint16_t chunk : {std::uint16_t{0}, std::uint16_t{1}}) {
        FileBuilder f = header_only;
        f.u16(1).raw({1}).u16(chunk).raw({0x80, 0x80, 0x00});
        cases.push_back({"chunk size below 2", f.bytes, ErrorKind::invalid_chunk_size, data + 3, {}});
    }
    {
        FileBuilder f = header_only;
        f.row(1, 1, {});
        cases.push_back({"chunk size 2: empty payload", f.bytes, ErrorKind::unexpected_eof, data + 5, {}});
    }
    {
        FileBuilder f = header_only;
        f.row(1, 1, kZeroRow).row(1, 1, kZeroRow);
        cases.push_back({"same record twice", f.bytes, ErrorKind::row_order_violation, data + 8,
                         "at byte offset " + std::to_string(data + 8) +
                             ": row order violation: expected row 1, table 2; got row 1, table 1"});
    }
    {
        FileBuilder f = header_only;
        f.row(2, 1, kZeroRow);
        cases.push_back({"origin 2 first", f.bytes, ErrorKind::row_order_violation, data, {}});
    }
    struct Index {
        std::uint16_t origin;
        std::uint8_t table;
    };
    for (const Index i : {Index{0, 1}, Index{1, 0}, Index{3, 1}, Index{1, 3}, Index{65535, 255}}) {
        FileBuilder f = header_only;
        f.row(i.origin, i.table, kBadPreamble);  // range is checked before decoding
        cases.push_back({"index out of range", f.bytes, ErrorKind::invalid_row_index, data, {}});
    }
    {
        FileBuilder f = header_only;
        f.row(1, 3, kZeroRow);
        cases.push_back({"table above the count", f.bytes, ErrorKind::invalid_row_index, data,
                         "at byte offset " + std::to_string(data) +
                             ": row index out of range: row 1, table 3 (expected row 1..=2, table 1..=2)"});
    }
    {
        // A misplaced record is consumed whole before it is rejected: the
        // order check wins over a truncated payload only once it is read.
        FileBuilder f = header_only;
        f.row(1, 1, kZeroRow).u16(1).raw({1}).u16(10).raw({0x80, 0x80});
        cases.push_back({"misplaced and truncated", f.bytes, ErrorKind::unexpected_eof, f.size(), {}});
    }
    {
        FileBuilder f = header_only;
        f.row(1, 1, kZeroRow).row(1, 2, kBadPreamble);
        cases.push_back({"decoder failure in the second record", f.bytes, ErrorKind::invalid_preamble,
                         data + 8 + 5, {}});
    }
    return cases;
}

TEST_P(ReaderVia, FramingFailuresCarryTheirOffsets) {
    for (const Failure& c : framing_failures()) {
        SCOPED_TRACE(c.what);
        auto m = read_via(GetParam(), c.bytes);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind(), c.kind) << m.error().message();
        EXPECT_EQ(m.error().offset(), c.offset) << m.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(m.error().message(), c.message);
        }
    }
}

TEST_P(ReaderVia, DecoderFailureIsReportedAtThePayload) {
    // Default banner, 3 zones, one table A=2: the data starts at 87, so the
    // first payload starts at 92.
    FileBuilder f;
    f.header(3, {"A=2"});
    ASSERT_EQ(f.size(), 87u);
    f.row(1, 1, {0x80, 0x80, 0x84});  // descriptor with bit 2 set: invalid for fixed point
    auto m = read_via(GetParam(), f.bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "at byte offset 92: invalid descriptor byte for type code '2': got 0x84");
}

TEST(Reader, ChunkSizeMessage) {
    FileBuilder f;
    f.header(1, {"A=0"}).u16(1).raw({1}).u16(1);
    auto m = read_matrix(f.bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "at byte offset " + std::to_string(f.size() - 2) +
                                       ": invalid row record chunk size: expected at least 2, got 1");
}

TEST(Reader, MissingFileIsIoWithoutOffset) {
    auto m = read_matrix(temp_path("does/not/exist.mat"));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ErrorKind::io);
    EXPECT_FALSE(m.error().offset().has_value());
    const std::vector<std::string> names = {"A"};
    auto t = read_matrix_tables(temp_path("does/not/exist.mat"), names);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), ErrorKind::io);
}

// The streaming interface: the row buffer is reused, so a zero row must
// overwrite what the previous record left there.
TEST(Reader, RecordByRecordReusesTheRowBuffer) {
    const Bytes bytes = two_by_two().bytes;
    auto reader = MatrixReader::open(ByteSource::from_memory(bytes));
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    EXPECT_EQ(reader->total_rows(), 4u);
    std::vector<std::vector<double>> rows;
    for (;;) {
        auto record = reader->next_record();
        ASSERT_TRUE(record.has_value()) << record.error().message();
        if (!*record) break;
        EXPECT_EQ((*record)->origin, reader->next_origin());
        EXPECT_EQ((*record)->table, reader->next_table());
        ASSERT_TRUE(reader->decode_record(**record).has_value());
        rows.emplace_back(reader->row().begin(), reader->row().end());
        reader->advance();
    }
    EXPECT_EQ(reader->rows_read(), 4u);
    const std::vector<std::vector<double>> expected = {{1.0, 2.0}, {7.0, 9.0}, {0.0, 0.0}, {-1.5, 0.0}};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(reader->position(), bytes.size());
    auto again = reader->next_record();  // stays finished
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
}

// Resuming from the header plus the records of origin 2 onward (the offset of
// origin 2 as a framing pass finds it) decodes the same rows, and a defect
// there is reported at its offset in the whole file.
TEST(Reader, ResumesAtAnOriginFromItsOffset) {
    FileBuilder good = two_by_two();
    FileBuilder bad = two_by_two();
    const std::size_t header_size = good.size() - 4 * 5 - 11 - 7 - 3 - 11;
    const std::size_t origin2 = header_size + (5 + 11) + (5 + 7);
    bad.bytes[origin2 + 5 + 5 + 3 + 1] = 0x81;  // origin 2 table 2: second preamble byte
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        const Bytes& whole = damaged ? bad.bytes : good.bytes;
        Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(header_size));
        part.insert(part.end(), whole.begin() + static_cast<std::ptrdiff_t>(origin2), whole.end());
        auto reader = MatrixReader::open(ByteSource::from_memory(part));
        ASSERT_TRUE(reader.has_value()) << reader.error().message();
        ASSERT_EQ(reader->data_start(), header_size);
        reader->resume_at(2, origin2);
        std::vector<std::vector<double>> rows;
        std::optional<Error> error;
        for (;;) {
            auto record = reader->next_record();
            ASSERT_TRUE(record.has_value()) << record.error().message();
            if (!*record) break;
            EXPECT_EQ((*record)->start, reader->position() - 5 - (*record)->payload_length);
            if (auto decoded = reader->decode_record(**record); !decoded) {
                error = decoded.error();
                break;
            }
            rows.emplace_back(reader->row().begin(), reader->row().end());
            reader->advance();
        }
        if (damaged) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->kind(), ErrorKind::invalid_preamble);
            EXPECT_EQ(error->offset(), origin2 + (5 + 3) + 5);  // past the zero row of table 1
            auto whole_read = read_matrix(whole);
            ASSERT_FALSE(whole_read.has_value());
            EXPECT_EQ(whole_read.error().message(), error->message());
        } else {
            ASSERT_FALSE(error.has_value());
            const std::vector<std::vector<double>> expected = {{0.0, 0.0}, {-1.5, 0.0}};
            EXPECT_EQ(rows, expected);
            EXPECT_EQ(reader->position(), whole.size());
        }
    }
}

TEST(Reader, ZeroRowReadsAsZeroForEveryTypeCode) {
    const char* codes[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "S", "D"};
    FileBuilder f;
    std::vector<std::string> tables;
    for (const char* c : codes) tables.push_back(std::string("T") + c + "=" + c);
    f.header(2, tables);
    for (std::uint16_t o = 1; o <= 2; ++o)
        for (std::uint8_t t = 1; t <= 12; ++t) f.row(o, t, kZeroRow);
    auto reader = MatrixReader::open(ByteSource::from_memory(f.bytes));
    ASSERT_TRUE(reader.has_value());
    for (;;) {
        auto record = reader->next_record();
        ASSERT_TRUE(record.has_value()) << record.error().message();
        if (!*record) break;
        std::vector<double> out = {5.0, -5.0};
        ASSERT_TRUE(reader->decode_record_into(**record, out).has_value());
        EXPECT_EQ(std::signbit(out[0]) || std::signbit(out[1]), false);
        EXPECT_EQ(out, std::vector<double>({0.0, 0.0}));
        reader->advance();
    }
}

// Tables A, B and C over two zones; C's payloads are corrupt.
FileBuilder three_tables_header() {
    FileBuilder f;
    f.header(2, {"A=0", "B=0", "C=0"});
    return f;
}

FileBuilder three_tables() {
    FileBuilder f = three_tables_header();
    for (std::uint16_t o = 1; o <= 2; ++o) {
        f.row(o, 1, {0x80, 0x80, 0x80, 0x02, 0x00, static_cast<std::uint8_t>(o), 0x01});  // o, 1
        f.row(o, 2, {0x80, 0x80, 0x80, 0x02, 0x80, static_cast<std::uint8_t>(10 * o)});  // 10o, 10o
        f.row(o, 3, kBadPreamble);
    }
    return f;
}

TEST_P(ReaderVia, SelectionKeepsFileOrderAndToleratesOtherTables) {
    const Bytes bytes = three_tables().bytes;
    const std::vector<std::string> names = {"B", "A", "B"};
    auto m = read_via(GetParam(), bytes, &names);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    ASSERT_EQ(m->table_count(), 2);
    EXPECT_EQ(m->tables()[0].name, "A");
    EXPECT_EQ(m->tables()[0].index, 1);
    EXPECT_EQ(m->tables()[1].name, "B");
    EXPECT_EQ(m->tables()[1].index, 2);
    EXPECT_EQ(m->zone_count(), 2);
    EXPECT_EQ(m->run_id(), "TESSERA");
    const std::vector<double> expected = {1, 1, 2, 1, 10, 10, 20, 20};
    EXPECT_EQ(std::vector<double>(m->values().begin(), m->values().end()), expected);

    // The whole file is read either way: the corrupt table fails a full read.
    auto all = read_via(GetParam(), bytes);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind(), ErrorKind::invalid_preamble);
    EXPECT_EQ(all.error().offset(), three_tables_header().size() + 12 + 11 + 5);  // after (1,1), (1,2), prefix
}

TEST_P(ReaderVia, SelectionFailures) {
    const Bytes bytes = three_tables().bytes;
    struct Case {
        std::vector<std::string> names;
        const char* message;
    };
    const Case cases[] = {
        {{}, "invalid table configuration: at least one table name must be provided"},
        {{"a"}, "table not found in header: \"a\""},
        {{"A", "Q\"R", "Z"}, "table not found in header: \"Q\"R\""},
        {{"A "}, "table not found in header: \"A \""},
    };
    for (const Case& c : cases) {
        auto m = read_via(GetParam(), bytes, &c.names);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message(), c.message);
        EXPECT_FALSE(m.error().offset().has_value());
    }

    // A header defect comes before any name is looked at.
    Bytes broken = bytes;
    broken[three_tables_header().size() - 2] = 'X';  // the ROW marker's W
    const std::vector<std::string> none = {"nothing"};
    auto m = read_via(GetParam(), broken, &none);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ErrorKind::missing_row_marker);
}

TEST(Reader, SelectTablesTakesFirstOfEachNameInRequestOrder) {
    const std::vector<TableDef> tables = {
        {"A", TypeCode::double_(), 1}, {"B", TypeCode::single(), 2}, {"A", TypeCode::fixed(2), 3}};
    const std::vector<std::string> names = {"B", "A", "A", "B"};
    auto indexes = select_tables(tables, names);
    ASSERT_TRUE(indexes.has_value());
    EXPECT_EQ(*indexes, std::vector<std::uint8_t>({2, 1}));
}

// The process's peak resident memory in KiB, where the system reports it.
std::optional<long> max_rss_kib() {
#if defined(_WIN32)
    return std::nullopt;
#else
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
#if defined(__APPLE__)
    return static_cast<long>(usage.ru_maxrss / 1024);  // bytes there
#else
    return static_cast<long>(usage.ru_maxrss);
#endif
#endif
}

// The store is allocated from the header before any row is read; a header
// announcing more than the machine has is an error, not the end of the process.
TEST(Reader, UnobtainableStoreIsAnAllocationFailure) {
    FileBuilder f;
    std::vector<std::string> tables(255, "T=D");
    f.header(65535, tables);
    auto m = read_matrix(f.bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is_allocation_failure()) << m.error().message();
}

// More than 32000 zones is readable, and neither a truncated file nor zero
// rows touch the zero pages of the store: memory grows only with what decodes.
TEST(Reader, LargeAnnouncedStoreCostsOnlyWhatIsDecoded) {
    constexpr unsigned kZones = 40000;  // 12.8 GB of address space, lazily backed
    FileBuilder header;
    header.header(kZones, {"A=D"});
    [[maybe_unused]] const std::optional<long> before = max_rss_kib();

    auto truncated = read_matrix(header.bytes);
    if (!truncated.has_value() && truncated.error().is_allocation_failure())
        GTEST_SKIP() << "this machine does not lend 12.8 GB of address space";
    ASSERT_FALSE(truncated.has_value());
    EXPECT_EQ(truncated.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(truncated.error().offset(), header.size());

    FileBuilder f = header;
    f.bytes.reserve(f.size() + kZones * 8 + 16);
    // Only plane 7: a literal 0x3F, then runs of zeros (32767 and 7232).
    f.row(1, 1, {0x80, 0x80, 0x01, 0x01, 0x00, 0x3F, 0xFF, 0xFF, 0x00, 0x40, 0x9C, 0x00});  // 2^-15 at (1, 1, 1)
    for (unsigned o = 2; o <= kZones; ++o) f.row(static_cast<std::uint16_t>(o), 1, kZeroRow);
    auto m = read_matrix(f.bytes);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->zone_count(), kZones);
    EXPECT_EQ(m->get(1, 1, 1), 3.0517578125e-05);
    EXPECT_EQ(m->get(1, kZones, kZones), 0.0);
#if !defined(__SANITIZE_ADDRESS__)
    if (before.has_value()) {
        EXPECT_LT(*max_rss_kib() - *before, 64 * 1024) << "KiB of resident memory gained";
    }
#endif
}

}  // namespace
}  // namespace tessera
