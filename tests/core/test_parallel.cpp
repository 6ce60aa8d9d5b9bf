// Batched and threaded reads and writes against the record-by-record reader
// and the row-by-row writer: identical stores, streamed origins and bytes for
// random matrices of every type code, identical errors (kind, offset,
// message) for damaged files and for rows that cannot be written, at several
// thread counts with batches small enough to make many of them. Also the
// multi-row decoder against decode_row, and the framer's origin batches and
// origin index.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "batch.hpp"
#include "decode.hpp"
#include "encode.hpp"
#include "parallel.hpp"
#include "reader.hpp"
#include "writer.hpp"
#include "support.hpp"

namespace tessera {
namespace {

using Bytes = std::vector<std::uint8_t>;

const TypeCode kEveryTypeCode[] = {
    TypeCode::fixed(0), TypeCode::fixed(1), TypeCode::fixed(2), TypeCode::fixed(3),
    TypeCode::fixed(4), TypeCode::fixed(5), TypeCode::fixed(6), TypeCode::fixed(7),
    TypeCode::fixed(8), TypeCode::fixed(9), TypeCode::single(),  TypeCode::double_(),
};

// A row of random values of a random kind: all zero, sparse or dense, with
// few decimals (fixed point holds them) or any double (rows fall back to the
// full double form), now and then a negative or non-finite value.
void random_row(std::mt19937_64& rng, double* out, std::size_t n) {
    const int kind = static_cast<int>(rng() % 6);
    const double density = kind == 0 ? 0.0 : (kind == 1 ? 0.05 : (kind == 2 ? 0.4 : 1.0));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (unit(rng) >= density) {
            out[i] = 0.0;
            continue;
        }
        double v = kind == 5 ? unit(rng) * 1e6 : static_cast<double>(rng() % 1'000'000) / 100.0;
        if (rng() % 50 == 0) v = -v;
        if (rng() % 500 == 0) v = std::bit_cast<double>(0x7FF0000000000001ULL);  // a signalling NaN
        out[i] = v;
    }
}

// snprintf rather than string concatenation, which GCC 12 warns about
// wrongly (-Wrestrict) at -O3.
std::string table_name(std::size_t t) {
    char name[16];
    std::snprintf(name, sizeof name, "T%zu", t);
    return name;
}

// Every type code, in a shuffled order, with random rows.
Matrix random_matrix(std::uint64_t seed, std::uint16_t zones, std::size_t tables) {
    std::mt19937_64 rng(seed);
    Schema schema;
    schema.zone_count = zones;
    for (std::size_t t = 0; t < tables; ++t)
        schema.tables.push_back({table_name(t), kEveryTypeCode[(t + seed) % std::size(kEveryTypeCode)]});
    auto m = create_matrix(std::move(schema));
    EXPECT_TRUE(m.has_value()) << m.error().message();
    std::span<double> values = m->values_mut();
    for (std::size_t r = 0; r < values.size() / zones; ++r) random_row(rng, values.data() + r * zones, zones);
    return std::move(*m);
}

// The reference write: one row after the other through MatrixWriter.
Bytes write_row_by_row(const Matrix& m) {
    ByteBuffer out;
    auto writer = MatrixWriter::open(Sink::to_buffer(out), m.header());
    EXPECT_TRUE(writer.has_value());
    for (std::uint32_t o = 1; o <= m.zone_count(); ++o)
        for (std::uint32_t t = 1; t <= m.table_count(); ++t) {
            const auto origin = static_cast<std::uint16_t>(o);
            const auto table = static_cast<std::uint8_t>(t);
            EXPECT_TRUE(writer->write_row(origin, table, m.row(table, origin)).has_value());
        }
    EXPECT_TRUE(std::move(*writer).finish().has_value());
    return Bytes(out.data(), out.data() + out.size());
}

// The reference read: one record after the other through MatrixReader.
Result<Matrix> read_record_by_record(const Bytes& bytes) {
    TESSERA_ASSIGN(MatrixReader reader, MatrixReader::open(ByteSource::from_memory(bytes)));
    TESSERA_ASSIGN(Matrix m, Matrix::allocate(reader.header()));
    for (;;) {
        TESSERA_ASSIGN(const std::optional<RowRecord> record, reader.next_record());
        if (!record) break;
        TESSERA_TRY(reader.decode_record_into(*record, m.row_mut(record->table, record->origin)));
        reader.advance();
    }
    return m;
}

// A caller's stream handing out at most 1,000 bytes a call, so that records
// straddle the source's refills.
struct Pieces {
    const Bytes* bytes;
    std::size_t at = 0;
};
std::int64_t read_pieces(void* context, std::uint8_t* dst, std::size_t capacity) {
    auto& pieces = *static_cast<Pieces*>(context);
    const std::size_t n = std::min({capacity, std::size_t{1000}, pieces.bytes->size() - pieces.at});
    std::memcpy(dst, pieces.bytes->data() + pieces.at, n);
    pieces.at += n;
    return static_cast<std::int64_t>(n);
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    // An empty stream's rows have no data pointer, which memcmp must not get.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void expect_same(const Result<Matrix>& got, const Result<Matrix>& want) {
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message() : got.error().message());
    if (!want) {
        EXPECT_EQ(got.error().kind(), want.error().kind());
        EXPECT_EQ(got.error().offset(), want.error().offset());
        EXPECT_EQ(got.error().message(), want.error().message());
        return;
    }
    EXPECT_EQ(got->header().zone_count, want->header().zone_count);
    EXPECT_EQ(got->table_count(), want->table_count());
    EXPECT_TRUE(same_bits(got->values(), want->values()));
}

// A stream of origins: the rows of the complete origins handed out (kept
// tables only), and the failure that ended it.
struct Streamed {
    std::uint32_t origins = 0;
    std::vector<double> rows;
    std::optional<Error> error;
};

void expect_same(const Streamed& got, const Streamed& want) {
    EXPECT_EQ(got.origins, want.origins);
    EXPECT_TRUE(same_bits(got.rows, want.rows));
    ASSERT_EQ(got.error.has_value(), want.error.has_value()) << (got.error ? got.error : want.error)->message();
    if (!want.error) return;
    EXPECT_EQ(got.error->kind(), want.error->kind());
    EXPECT_EQ(got.error->offset(), want.error->offset());
    EXPECT_EQ(got.error->message(), want.error->message());
}

// The reference stream: record by record, each origin handed out once all
// its records are in; from origin `from` on, whose first record is at byte
// `offset` of the file and follows the header in `bytes`.
Streamed stream_record_by_record(const Bytes& bytes, const std::array<bool, 256>& kept, std::uint16_t from = 1,
                                 std::uint64_t offset = 0) {
    Streamed out;
    auto reader = MatrixReader::open(ByteSource::from_memory(bytes));
    if (!reader) {
        out.error = reader.error();
        return out;
    }
    if (from != 1) reader->resume_at(from, offset);
    const std::size_t zones = reader->header().zone_count;
    std::array<std::size_t, 256> slot{};
    std::size_t count = 0;
    for (const TableDef& t : reader->header().tables) {
        if (kept[t.index]) slot[t.index] = count++;
    }
    std::vector<double> origin(count * zones);
    for (;;) {
        auto record = reader->next_record();
        if (!record) {
            out.error = record.error();
            return out;
        }
        if (!*record) return out;
        const RowRecord r = **record;
        if (kept[r.table]) {
            auto decoded = reader->decode_record_into(r, {origin.data() + slot[r.table] * zones, zones});
            if (!decoded) {
                out.error = decoded.error();
                return out;
            }
        }
        reader->advance();
        if (r.table == reader->header().table_count()) {
            out.rows.insert(out.rows.end(), origin.begin(), origin.end());
            ++out.origins;
        }
    }
}

// The same through an OriginReader, `limit` origins a call, from origin
// `from` on: `source` then holds the header and the records from that
// origin's first (at byte `offset` of the file).
Streamed stream_in_batches(ByteSource source, const std::array<bool, 256>& kept, std::uint32_t limit,
                           const ThreadOptions& options, std::uint16_t from = 1, std::uint64_t offset = 0) {
    Streamed out;
    auto reader = OriginReader::open(std::move(source));
    if (!reader) {
        out.error = reader.error();
        return out;
    }
    reader->keep_tables(kept);
    if (from != 1) reader->resume_at(from, offset);
    std::vector<double> rows(limit * reader->origin_values(), -1.0);
    for (;;) {
        EXPECT_EQ(reader->next_origin(), from + out.origins);
        auto got = reader->read(limit, rows, options);
        if (!got) {
            out.error = got.error();
            // The failure stays: every later call gives it again.
            auto again = reader->read(limit, rows, options);
            EXPECT_EQ(again ? std::string("no failure") : again.error().message(), out.error->message());
            return out;
        }
        if (*got == 0) {
            EXPECT_TRUE(reader->ended());
            return out;
        }
        EXPECT_LE(*got, limit);
        const auto values = static_cast<std::ptrdiff_t>(*got * reader->origin_values());
        out.rows.insert(out.rows.end(), rows.begin(), rows.begin() + values);
        out.origins += *got;
    }
}

std::array<bool, 256> every_table() {
    std::array<bool, 256> kept;
    kept.fill(true);
    return kept;
}

// A copy of `good` damaged somewhere after its header in one of five ways
// (`how`): none, a flipped byte, cut short, a byte appended, or two flips
// far apart (a later one must not displace the first failure).
struct Damaged {
    Bytes bytes;
    std::size_t at;
};
Damaged damage(const Bytes& good, int how, std::mt19937_64& rng) {
    Damaged out{good, 200 + rng() % (good.size() - 200)};
    Bytes& bytes = out.bytes;
    const std::size_t at = out.at;
    switch (how) {
        case 0: break;
        case 1: bytes[at] ^= static_cast<std::uint8_t>(1 + rng() % 255); break;
        case 2: bytes.resize(at); break;
        case 3: bytes.push_back(0); break;
        default:
            bytes[at] ^= 0x40;
            bytes[at + (bytes.size() - at) / 2] ^= 0x01;
            break;
    }
    return out;
}

// Threads of this process, from /proc.
int threads_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

std::string temp_path(const std::string& name) {
    return test::temp_path("parallel_" + name);
}

// Thread counts, and batches from a single row to the default size.
struct Setup {
    unsigned threads;
    std::size_t rows;
    std::size_t payload_bytes;
};
// 0 threads is the calling thread alone; 100 is held to the core's limit.
// Batches of 64 KiB make a file or a stream cross from one batch's window
// into the next many times.
const Setup kSetups[] = {{1, 8192, 1 << 20}, {1, 3, 1 << 20}, {0, 3, 1 << 20},    {2, 1, 1 << 20},
                         {2, 7, 1 << 20},    {3, 5, 1 << 20}, {8, 2, 1 << 20},    {3, 8192, 100},
                         {100, 4, 1 << 20},  {1, 8192, 1 << 16}, {2, 8192, 1 << 16}};

ThreadOptions options_of(const Setup& s) {
    ThreadOptions o;
    o.threads = s.threads;
    o.batch.rows = s.rows;
    o.batch.payload_bytes = s.payload_bytes;
    o.min_values = 0;  // threads for the smallest work, so that they are tested
    return o;
}

class Threads : public testing::TestWithParam<Setup> {};
INSTANTIATE_TEST_SUITE_P(Setups, Threads, testing::ValuesIn(kSetups), [](const auto& param_info) {
    char name[64];
    std::snprintf(name, sizeof name, "threads_%u_rows_%zu_bytes_%zu", param_info.param.threads,
                  param_info.param.rows, param_info.param.payload_bytes);
    return std::string(name);
});

TEST_P(Threads, RandomMatricesGiveTheSameBytesAndStores) {
    const ThreadOptions options = options_of(GetParam());
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        const Matrix m = random_matrix(seed, static_cast<std::uint16_t>(20 + 13 * seed), 12 + seed % 3);
        const Bytes reference = write_row_by_row(m);

        ByteBuffer out;
        const std::vector<TableRows> tables = table_rows(m);
        ASSERT_TRUE(write_rows(out, m.header(), tables, options).has_value());
        EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), reference);

        const Result<Matrix> want = read_record_by_record(reference);
        ASSERT_TRUE(want.has_value());
        expect_same(read_matrix(reference, options), want);
        const std::string path = temp_path("random.mat");
        ASSERT_TRUE(write_rows(path, m.header(), tables, options).has_value());
        expect_same(read_matrix(path, options), want);
        test::remove_file(path);
        // A stream is read into the batches' windows under the framer: a
        // payload must be lent from its own batch's window, never from one
        // that is refilled meanwhile.
        Pieces pieces{&reference};
        Result<ByteSource> stream = ByteSource::from_function(read_pieces, &pieces);
        ASSERT_TRUE(stream.has_value());
        expect_same(read_matrix(std::move(*stream), options), want);
    }
}

// Damage anywhere: flipped bytes, cut files, bytes appended. Every read
// gives the record-by-record reader's store or error, from memory (payloads
// lent where they lie), from a file and from a stream (payloads lent from
// the batches' windows the bytes are read into) alike.
TEST_P(Threads, DamagedFilesFailAsRecordByRecord) {
    const ThreadOptions options = options_of(GetParam());
    const int threads_before = threads_now();  // sanitizer runtimes may keep one of their own
    const Matrix m = random_matrix(42, 60, 12);
    const Bytes good = write_row_by_row(m);
    ASSERT_GT(good.size(), 2 * kIoBufferSize);  // several windows of the smallest batches
    const std::string path = temp_path("damaged.mat");
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 120; ++trial) {
        const Damaged damaged = damage(good, trial % 4 + 1, rng);
        const Bytes& bytes = damaged.bytes;
        SCOPED_TRACE(testing::Message() << "trial " << trial << " at " << damaged.at);
        const Result<Matrix> want = read_record_by_record(bytes);
        expect_same(read_matrix(bytes, options), want);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        expect_same(read_matrix(path, options), want);
        Pieces pieces{&bytes};
        Result<ByteSource> stream = ByteSource::from_function(read_pieces, &pieces);
        ASSERT_TRUE(stream.has_value());
        expect_same(read_matrix(std::move(*stream), options), want);
    }
    test::remove_file(path);
    // Every worker was joined, whatever the read ended with.
    EXPECT_EQ(threads_now(), threads_before);
}

TEST_P(Threads, SelectedTablesMatchTheSequentialSelection) {
    const ThreadOptions options = options_of(GetParam());
    const Matrix m = random_matrix(5, 30, 6);
    const Bytes bytes = write_row_by_row(m);
    const std::vector<std::string> names = {"T4", "T1", "T4"};
    auto got = read_matrix_tables(bytes, names, options);
    auto want = read_matrix_tables(bytes, names, ThreadOptions{});
    ASSERT_TRUE(want.has_value()) << want.error().message();
    expect_same(got, want);
    ASSERT_TRUE(same_bits(want->table_values(1), m.table_values(2)));  // T1 comes first: file order
}

// A 'D' row of 8,200 random bit patterns does not fit one record. The rows
// overlap in one buffer (stride 64), so the random tail grows from origin to
// origin and every origin from about 1,130 on fails: the first one decides.
TEST_P(Threads, UnwritableRowGivesTheFirstFailureInRowOrder) {
    constexpr std::uint16_t kZones = 8200;
    constexpr std::size_t kStride = 64;
    std::vector<double> buffer((kZones - 1) * kStride + kZones, 0.0);
    std::mt19937_64 rng(3);
    // Random bit patterns: no plane compresses.
    for (std::size_t i = kZones + 64'000; i < buffer.size(); ++i) buffer[i] = std::bit_cast<double>(rng());
    Header header;
    header.zone_count = kZones;
    header.tables.push_back({"D", TypeCode::double_(), 1});
    const TableRows rows[] = {{buffer.data(), kStride}};

    ByteBuffer reference_out;
    auto want = write_rows(reference_out, header, rows, ThreadOptions{});
    ASSERT_FALSE(want.has_value());
    ASSERT_EQ(want.error().kind(), ErrorKind::payload_too_large);
    ByteBuffer out;
    auto got = write_rows(out, header, rows, options_of(GetParam()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want.error().message());
    // The rows before the failure were written, and nothing after them.
    EXPECT_EQ(Bytes(out.data(), out.data() + out.size()),
              Bytes(reference_out.data(), reference_out.data() + reference_out.size()));

    // The same through origins appended 97 at a time.
    ByteBuffer appended;
    {
        auto writer = OriginWriter::open(Sink::to_buffer(appended), header);
        ASSERT_TRUE(writer.has_value());
        TableRows at = rows[0];
        Result<void> written;
        while (written && writer->next_origin() < kZones) {
            written = writer->write({&at, 1}, 97, options_of(GetParam()));
            at.base += 97 * kStride;
        }
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message(), want.error().message());
    }
    EXPECT_EQ(Bytes(appended.data(), appended.data() + appended.size()),
              Bytes(reference_out.data(), reference_out.data() + reference_out.size()));
}

// Streams of origins, whatever the batch of a call, the thread count or the
// source: the origins and rows of the record-by-record stream, and its
// failure after them (a flip in a table not kept goes unnoticed).
TEST_P(Threads, OriginStreamsMatchTheRecordByRecordStream) {
    const ThreadOptions options = options_of(GetParam());
    const int threads_before = threads_now();
    const Matrix m = random_matrix(43, 40, 12);
    const Bytes good = write_row_by_row(m);
    std::array<bool, 256> some{};
    some[2] = some[5] = some[12] = true;
    std::mt19937_64 rng(8);
    for (int trial = 0; trial < 30; ++trial) {
        const Damaged damaged = damage(good, trial % 5, rng);
        const Bytes& bytes = damaged.bytes;
        SCOPED_TRACE(testing::Message() << "trial " << trial << " at " << damaged.at);
        for (const auto& kept : {every_table(), some}) {
            const Streamed want = stream_record_by_record(bytes, kept);
            for (const std::uint32_t limit : {1u, 6u, 40u}) {
                SCOPED_TRACE(limit);
                expect_same(stream_in_batches(ByteSource::from_memory(bytes), kept, limit, options), want);
            }
            // A stream's buffer is refilled under the framer.
            Pieces pieces{&bytes};
            Result<ByteSource> stream = ByteSource::from_function(read_pieces, &pieces);
            ASSERT_TRUE(stream.has_value());
            expect_same(stream_in_batches(std::move(*stream), kept, 7, options), want);
        }
    }
    EXPECT_EQ(threads_now(), threads_before);
}

// Resuming at an origin that a framing pass found: the rest of the stream,
// with errors at the offsets of the whole file.
TEST_P(Threads, ResumedOriginStreamsMatchTheRestOfTheStream) {
    const ThreadOptions options = options_of(GetParam());
    const Matrix m = random_matrix(44, 30, 5);
    Bytes bytes = write_row_by_row(m);
    auto index = index_origins(ByteSource::from_memory(bytes));
    ASSERT_TRUE(index.has_value());
    // The framing pass of a fresh reader finds the same starts.
    {
        auto reader = OriginReader::open(ByteSource::from_memory(bytes));
        ASSERT_TRUE(reader.has_value());
        EXPECT_FALSE(reader->started());
        auto starts = reader->origin_starts();
        ASSERT_TRUE(starts.has_value());
        EXPECT_EQ(*starts, index->starts);
        EXPECT_TRUE(reader->ended());
    }
    const std::size_t data_start = index->starts[0];
    for (const bool damaged : {false, true}) {
        if (damaged) bytes[index->starts[20] + 6] ^= 0x01;  // origin 21, table 1's preamble
        const Streamed whole = stream_record_by_record(bytes, every_table());
        for (const std::uint16_t from : {std::uint16_t{2}, std::uint16_t{17}, std::uint16_t{30}}) {
            SCOPED_TRACE(testing::Message() << "damaged " << damaged << " from " << from);
            const std::uint64_t offset = index->starts[from - 1u];
            Bytes spliced(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(data_start));
            spliced.insert(spliced.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
            const Streamed want = stream_record_by_record(spliced, every_table(), from, offset);
            expect_same(stream_in_batches(ByteSource::from_memory(spliced), every_table(), 4, options, from, offset),
                        want);
            // The failure where the whole stream meets it, at the same offset.
            EXPECT_EQ(want.error.has_value(), damaged && from <= 21);
            if (want.error) {
                EXPECT_EQ(want.error->message(), whole.error->message());
            }
        }
    }
}

// Origins appended a few at a time give write_matrix's bytes; more origins
// than are left write the rest, then fail with writer_finished.
TEST_P(Threads, AppendedOriginsGiveTheWholeWritesBytes) {
    const ThreadOptions options = options_of(GetParam());
    const Matrix m = random_matrix(45, 37, 12);
    const Bytes reference = write_row_by_row(m);
    const std::vector<TableRows> whole = table_rows(m);
    for (const std::uint32_t chunk : {1u, 5u, 16u, 37u}) {
        SCOPED_TRACE(chunk);
        ByteBuffer out;
        auto writer = OriginWriter::open(Sink::to_buffer(out), m.header());
        ASSERT_TRUE(writer.has_value());
        std::vector<TableRows> tables = whole;
        for (std::uint32_t done = 0; done < m.zone_count(); done += chunk) {
            const std::uint32_t count = std::min<std::uint32_t>(chunk, m.zone_count() - done);
            auto written = writer->write(tables, count + (done + count == m.zone_count() ? 2 : 0), options);
            if (done + count < m.zone_count()) {
                ASSERT_TRUE(written.has_value()) << written.error().message();
            } else {
                ASSERT_FALSE(written.has_value());
                EXPECT_EQ(written.error().kind(), ErrorKind::writer_finished);
            }
            for (TableRows& t : tables) t.base += count * t.row_stride;
        }
        ASSERT_TRUE(std::move(*writer).finish().has_value());
        EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), reference);
    }
}

// A stop check that says stop at its `at`-th question (0: never).
struct StopAt {
    unsigned at = 0;
    unsigned asked = 0;
    static bool ask(void* context) {
        auto* self = static_cast<StopAt*>(context);
        return ++self->asked == self->at;
    }
};

// A whole read or write that is asked to stop ends with the interrupted
// error at once; one whose check never says stop is unchanged. A matrix of
// many batches asks at least once per batch after the first.
TEST_P(Threads, StopCheckEndsWholeReadsAndWrites) {
    const Matrix m = random_matrix(9, 60, 12);
    const Bytes reference = write_row_by_row(m);
    const std::vector<TableRows> tables = table_rows(m);
    const Result<Matrix> want = read_record_by_record(reference);
    ASSERT_TRUE(want.has_value());
    const bool small_batches = GetParam().rows < 100;
    for (const unsigned at : {0u, 1u, 3u}) {
        SCOPED_TRACE(at);
        StopAt read_stop{at};
        ThreadOptions options = options_of(GetParam());
        options.stop = {StopAt::ask, &read_stop};
        const Result<Matrix> read = read_matrix(reference, options);
        if (small_batches && at == 0) {
            EXPECT_GE(read_stop.asked, 3u);
        }
        if (at != 0 && read_stop.asked >= at) {
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(read.error().is_interrupted());
            EXPECT_EQ(read.error().kind(), ErrorKind::io);
            EXPECT_EQ(read_stop.asked, at);  // not asked again once it said stop
        } else {
            expect_same(read, want);
        }

        StopAt write_stop{at};
        options.stop = {StopAt::ask, &write_stop};
        ByteBuffer out;
        const Result<void> written = write_rows(out, m.header(), tables, options);
        EXPECT_GE(write_stop.asked, 1u);  // 720 rows of 60 values: more than one batch
        if (at != 0 && write_stop.asked >= at) {
            ASSERT_FALSE(written.has_value());
            EXPECT_TRUE(written.error().is_interrupted());
            EXPECT_LT(out.size(), reference.size());
        } else {
            ASSERT_TRUE(written.has_value()) << written.error().message();
            EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), reference);
        }
    }
}

// Decoding rows many at a time equals decoding them one by one: the same
// values, and on a damaged payload the same error for the same first row,
// with every row before it decoded.
TEST(RowsDecoder, MatchesDecodeRowIncludingFailures) {
    constexpr std::size_t kZones = 300;
    constexpr std::size_t kRows = 96;
    std::mt19937_64 rng(11);
    PlaneBuffer planes(kZones);
    RowsDecoder decoder(kZones);
    std::vector<double> values(kZones);
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<Bytes> payloads;
        std::vector<TypeCode> codes;
        for (std::size_t r = 0; r < kRows; ++r) {
            // Runs of one type code, so that rows pair up, broken by others.
            const TypeCode code = kEveryTypeCode[(r / 8 + (rng() % 4 == 0 ? rng() : 0)) % 12];
            random_row(rng, values.data(), kZones);
            ByteBuffer out;
            encode_row(code, values, planes, out);
            payloads.emplace_back(out.data(), out.data() + out.size());
            codes.push_back(code);
        }
        // Damage some payloads (none in the first trials).
        for (int d = 0; d < trial % 4; ++d) {
            Bytes& p = payloads[rng() % kRows];
            if (rng() % 2 == 0) p.resize(rng() % p.size());
            else p[rng() % p.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        }

        std::vector<double> one(kRows * kZones, -1.0);
        std::optional<std::size_t> first_failure;
        std::optional<Error> failure;
        for (std::size_t r = 0; r < kRows && !failure; ++r) {
            auto done = decode_row(codes[r], payloads[r], planes, {one.data() + r * kZones, kZones});
            if (!done) {
                first_failure = r;
                failure = done.error();
            }
        }
        std::vector<double> many(kRows * kZones, -1.0);
        std::vector<RowJob> jobs;
        for (std::size_t r = 0; r < kRows; ++r) jobs.push_back({codes[r], payloads[r], many.data() + r * kZones});
        auto done = decoder.decode(jobs);
        const std::size_t good_rows = first_failure.value_or(kRows);
        EXPECT_TRUE(same_bits({many.data(), good_rows * kZones}, {one.data(), good_rows * kZones}));
        ASSERT_EQ(done.has_value(), !failure.has_value());
        if (failure) {
            EXPECT_EQ(done.error().index, *first_failure);
            EXPECT_EQ(done.error().error.message(), failure->message());
            // The failing row is untouched.
            EXPECT_TRUE(std::all_of(many.begin() + static_cast<std::ptrdiff_t>(good_rows * kZones),
                                    many.begin() + static_cast<std::ptrdiff_t>((good_rows + 1) * kZones),
                                    [](double v) { return v == -1.0; }));
        }
    }
}

// Streaming by origin: batches of one origin each hold that origin's kept
// records in table order; the index finds where each origin starts.
// A stream's calls may frame with larger batches than the call before (a
// call run on one thread, as when threads did not help, takes the default
// batches; a threaded one smaller ones), so a batch's window grows while the
// bytes the source read ahead still lie in it: they must come along, from a
// file and from a stream.
TEST(OriginReader, WindowsGrowingBetweenCallsKeepTheBytesReadAhead) {
    const Matrix m = random_matrix(31, 90, 12);
    const Bytes reference = write_row_by_row(m);
    const std::string path = temp_path("growing.mat");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(reference.data()), static_cast<std::streamsize>(reference.size()));
    }
    const Streamed want = stream_record_by_record(reference, every_table());
    for (const unsigned threads : {1u, 2u, 8u}) {
        for (const bool from_file : {true, false}) {
            SCOPED_TRACE(std::to_string(threads) + (from_file ? " threads, a file" : " threads, a stream"));
            Pieces pieces{&reference};
            auto source = from_file ? ByteSource::open_file(path) : ByteSource::from_function(read_pieces, &pieces);
            ASSERT_TRUE(source.has_value());
            auto reader = OriginReader::open(std::move(*source));
            ASSERT_TRUE(reader.has_value());
            std::vector<double> rows(4 * reader->origin_values());
            Streamed got;
            for (unsigned call = 0;; ++call) {
                ThreadOptions options;
                options.threads = call % 2 == 0 ? threads : 1;
                options.min_values = 0;
                options.batch.payload_bytes = call % 2 == 0 ? 100 : std::size_t{1} << 21;
                auto count = reader->read(4, rows, options);
                ASSERT_TRUE(count.has_value()) << count.error().message();
                if (*count == 0) break;
                got.rows.insert(got.rows.end(), rows.begin(),
                                rows.begin() + static_cast<std::ptrdiff_t>(*count * reader->origin_values()));
                got.origins += *count;
            }
            expect_same(got, want);
        }
    }
    test::remove_file(path);
}

TEST(RowFramer, OriginBatchesAndTheOriginIndex) {
    const Matrix m = random_matrix(9, 25, 4);
    const Bytes bytes = write_row_by_row(m);
    std::vector<std::uint64_t> table_one_starts;
    {
        auto reader = MatrixReader::open(ByteSource::from_memory(bytes));
        ASSERT_TRUE(reader.has_value());
        for (;;) {
            auto record = reader->next_record();
            ASSERT_TRUE(record.has_value());
            if (!*record) break;
            if ((*record)->table == 1) table_one_starts.push_back((*record)->start);
            reader->advance();
        }
    }
    const Result<Matrix> whole = read_record_by_record(bytes);
    ASSERT_TRUE(whole.has_value());
    auto index = index_origins(ByteSource::from_memory(bytes));
    ASSERT_TRUE(index.has_value()) << index.error().message();
    table_one_starts.push_back(bytes.size());
    EXPECT_EQ(index->starts, table_one_starts);

    for (const bool from_file : {false, true}) {
        const std::string path = temp_path("origins.mat");
        if (from_file) std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
        auto source = from_file ? ByteSource::open_file(path) : Result<ByteSource>(ByteSource::from_memory(bytes));
        ASSERT_TRUE(source.has_value());
        auto framer = RowFramer::open(std::move(*source));
        ASSERT_TRUE(framer.has_value());
        EXPECT_EQ(framer->lends_payloads(), !from_file);
        std::array<bool, 256> kept{};
        kept[2] = kept[4] = true;
        framer->keep_tables(kept);
        RowBatch batch;
        PlaneBuffer planes(25);
        std::vector<double> row(25);
        for (std::uint16_t origin = 1;; ++origin) {
            framer->fill(batch, BatchLimits{.origins = 1});
            if (batch.last()) {
                EXPECT_TRUE(batch.at_end());
                EXPECT_TRUE(batch.rows().empty());
                EXPECT_EQ(origin, 26);
                break;
            }
            ASSERT_EQ(batch.rows().size(), 2u);
            for (std::size_t i = 0; i < 2; ++i) {
                const FramedRow& r = batch.rows()[i];
                EXPECT_EQ(r.origin, origin);
                EXPECT_EQ(r.table, i == 0 ? 2 : 4);
                ASSERT_TRUE(decode_row(m.tables()[r.table - 1].type_code, r.payload, planes, row).has_value());
                EXPECT_TRUE(same_bits(row, whole->row(r.table, origin)));
            }
        }
        test::remove_file(path);
    }
}

}  // namespace
}  // namespace tessera
