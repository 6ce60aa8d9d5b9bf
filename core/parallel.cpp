// Batched whole-matrix reads and writes, on one thread or several.
//
// Reading: the calling thread frames records into batches (the reader's own
// checks, in file order) and queues them; workers decode queued batches into
// the store. When every batch buffer is queued or in use, the calling thread
// decodes one itself rather than wait. A decode failure in batch s stops the
// framing and makes later batches pointless, but batches before s still run:
// one of them may fail first in file order. A framing failure comes after
// every row before it, so it is reported only when no decode failed.
//
// Writing: workers encode numbered batches of rows into buffers of their
// own, and the calling thread writes the buffers in order (encoding one
// itself while the next to write is not ready). The first failing row in
// row order decides the error, as when rows are written one by one.
//
// Threads are std::jthread, started for the call and joined before it
// returns, also when an exception (memory running out) unwinds it: the
// queue is closed first, so no worker waits forever.
#include "parallel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "decode.hpp"
#include "format.hpp"
#include "plane.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace tessera {
namespace {

// More threads than this only add batch buffers (a MiB or so each when a
// file is read) without adding speed on any machine this is meant for.
constexpr unsigned kMaxThreads = 64;
constexpr std::uint64_t kNoBatch = std::numeric_limits<std::uint64_t>::max();

unsigned thread_count(const ThreadOptions& options) { return std::clamp(options.threads, 1u, kMaxThreads); }

// What the standard library throws inside a threaded call (memory, or a
// mutex the system refuses), as the error the call returns.
Error error_of(const std::exception& e) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&e))
        return Error::io(OsError{system->code().value(), {}, false});
    return Error::allocation_failure(Error::Allocation::row_batches);
}

// Threads started for one call, joined when it goes out of scope. A thread
// that cannot be started leaves fewer.
class Crew {
public:
    Crew() = default;
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew() { join(); }

    template <class F>
    void start(unsigned count, F& body) {
        try {
            threads_.reserve(count);
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back([&body] { body(); });
        } catch (...) {
            // std::system_error or std::bad_alloc: work with those started.
        }
    }
    void join() {
        for (std::jthread& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

private:
    std::vector<std::jthread> threads_;
};

// ---- reading ----

// Where the rows of the file's tables go in the store.
struct StorePlan {
    Header header;                       // of the store
    std::array<bool, 256> kept{};        // by the file's table index
    std::array<std::uint8_t, 256> to{};  // the store's table index
    std::array<TypeCode, 256> type_codes{};
};

StorePlan plan_all(const Header& file) {
    StorePlan plan;
    plan.header = file;
    for (const TableDef& table : file.tables) {
        plan.kept[table.index] = true;
        plan.to[table.index] = table.index;
        plan.type_codes[table.index] = table.type_code;
    }
    return plan;
}

// The named tables in file order, whatever the request order, renumbered.
Result<StorePlan> plan_selection(const Header& file, std::span<const std::string> names) {
    TESSERA_ASSIGN(const std::vector<std::uint8_t> indexes, select_tables(file.tables, names));
    StorePlan plan;
    const std::uint8_t table_count = file.table_count();
    for (const std::uint8_t index : indexes) {
        if (index < 1 || index > table_count)
            return std::unexpected(Error::table_index_out_of_range(index, table_count));
        plan.kept[index] = true;
    }
    plan.header.banner = file.banner;
    plan.header.run_id = file.run_id;
    plan.header.zone_count = file.zone_count;
    for (const TableDef& table : file.tables) {
        if (!plan.kept[table.index]) continue;
        const auto index = static_cast<std::uint8_t>(plan.header.tables.size() + 1);
        plan.header.tables.push_back(TableDef{table.name, table.type_code, index});
        plan.to[table.index] = index;
        plan.type_codes[table.index] = table.type_code;
    }
    return plan;
}

// One thread's decoding scratch, reused for every batch it decodes.
struct BatchDecoder {
    explicit BatchDecoder(std::size_t zone_count, std::size_t rows) : rows_decoder(zone_count) {
        jobs.reserve(rows);
        starts.reserve(rows);
    }

    // Decodes a batch's rows into the store; the first failure in file order.
    // The store is fresh from calloc, so zero rows need no writing and leave
    // their pages untouched.
    std::optional<Error> decode(const RowBatch& batch, const StorePlan& plan, Matrix& store) {
        jobs.clear();
        starts.clear();
        for (const FramedRow& row : batch.rows()) {
            if (is_zero_row_payload(row.payload)) continue;
            jobs.push_back({plan.type_codes[row.table], row.payload,
                            store.row_mut(plan.to[row.table], row.origin).data()});
            starts.push_back(row.start);
        }
        auto done = rows_decoder.decode(jobs);
        if (done) return std::nullopt;
        return std::move(done.error().error).with_offset(starts[done.error().index] + kRecordPrefixSize);
    }

    RowsDecoder rows_decoder;
    std::vector<RowJob> jobs;
    std::vector<std::uint64_t> starts;
};

// Batch buffers and the queue between the framing thread and the workers.
class ReadQueue {
public:
    explicit ReadQueue(std::size_t slots) : batches_(slots), ready_(slots), seq_(slots) {
        free_.reserve(slots);
        for (std::size_t i = 0; i < slots; ++i) free_.push_back(i);
    }

    // A free batch for the framer. While there is none it decodes a queued
    // batch with `decoder`, or waits for a worker to release one.
    template <class DecodeSlot>
    std::size_t acquire(DecodeSlot&& decode_slot) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!free_.empty()) {
                const std::size_t slot = free_.back();
                free_.pop_back();
                return slot;
            }
            if (ready_count_ != 0) {
                const std::size_t slot = pop_ready();
                lock.unlock();
                decode_slot(slot);
                lock.lock();
                free_.push_back(slot);
                continue;
            }
            released_.wait(lock);
        }
    }

    void push(std::size_t slot, std::uint64_t seq) {
        {
            std::lock_guard lock(mutex_);
            seq_[slot] = seq;
            ready_[(ready_head_ + ready_count_) % ready_.size()] = slot;
            ++ready_count_;
        }
        queued_.notify_one();
    }

    // A queued batch for a worker; nothing once the queue is closed and empty.
    std::optional<std::size_t> take() {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [&] { return ready_count_ != 0 || closed_; });
        if (ready_count_ == 0) return std::nullopt;
        return pop_ready();
    }
    // The same without waiting (the framer draining the queue at the end).
    std::optional<std::size_t> take_now() {
        std::lock_guard lock(mutex_);
        if (ready_count_ == 0) return std::nullopt;
        return pop_ready();
    }

    void release(std::size_t slot) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(slot);
        }
        released_.notify_one();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        queued_.notify_all();
    }

    RowBatch& batch(std::size_t slot) { return batches_[slot]; }
    std::uint64_t seq(std::size_t slot) const { return seq_[slot]; }

    // The earliest decode failure so far, by batch number.
    void fail(std::uint64_t seq, Error error) {
        std::lock_guard lock(mutex_);
        if (seq < failed_seq_.load(std::memory_order_relaxed)) {
            failure_ = std::move(error);
            failed_seq_.store(seq, std::memory_order_relaxed);
        }
    }
    std::uint64_t failed_seq() const { return failed_seq_.load(std::memory_order_relaxed); }
    std::optional<Error> take_failure() {
        std::lock_guard lock(mutex_);
        return std::move(failure_);
    }

private:
    std::size_t pop_ready() {
        const std::size_t slot = ready_[ready_head_];
        ready_head_ = (ready_head_ + 1) % ready_.size();
        --ready_count_;
        return slot;
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable released_;
    std::vector<RowBatch> batches_;
    std::vector<std::size_t> free_;
    std::vector<std::size_t> ready_;  // a ring of queued slots
    std::size_t ready_head_ = 0;
    std::size_t ready_count_ = 0;
    std::vector<std::uint64_t> seq_;
    bool closed_ = false;
    std::atomic<std::uint64_t> failed_seq_{kNoBatch};
    std::optional<Error> failure_;
};

// Closes the queue when the read ends, however it ends, before the crew
// (declared earlier) joins its threads.
struct CloseOnExit {
    ReadQueue& queue;
    ~CloseOnExit() { queue.close(); }
};

Result<Matrix> read_on_threads(RowFramer& framer, RowBatch first, const StorePlan& plan, Matrix store,
                               const ThreadOptions& options) {
    const unsigned threads = thread_count(options);
    const unsigned workers = threads - 1;
    ReadQueue queue(static_cast<std::size_t>(threads) + 2);
    const std::size_t zones = plan.header.zone_count;
    const std::size_t rows = options.batch.rows;
    std::vector<std::unique_ptr<BatchDecoder>> decoders;
    for (unsigned i = 0; i <= workers; ++i) decoders.push_back(std::make_unique<BatchDecoder>(zones, rows));

    auto decode_slot = [&](std::size_t slot, BatchDecoder& decoder) {
        const std::uint64_t seq = queue.seq(slot);
        if (seq > queue.failed_seq()) return;  // an earlier batch failed already
        if (auto failure = decoder.decode(queue.batch(slot), plan, store)) queue.fail(seq, std::move(*failure));
    };
    std::atomic<unsigned> next_decoder{1};
    auto work = [&] {
        BatchDecoder& decoder = *decoders[next_decoder.fetch_add(1)];
        try {
            while (const auto slot = queue.take()) {
                decode_slot(*slot, decoder);
                queue.release(*slot);
            }
        } catch (const std::exception& e) {
            queue.fail(0, error_of(e));
            while (const auto slot = queue.take()) queue.release(*slot);
        }
    };

    Crew crew;
    CloseOnExit closer{queue};
    std::optional<Error> framing_failure;
    {
        const std::size_t slot = queue.acquire([](std::size_t) {});
        queue.batch(slot) = std::move(first);
        queue.push(slot, 0);
    }
    crew.start(workers, work);
    BatchDecoder& own = *decoders[0];
    for (std::uint64_t seq = 1; queue.failed_seq() == kNoBatch; ++seq) {
        const std::size_t slot = queue.acquire([&](std::size_t s) { decode_slot(s, own); });
        RowBatch& batch = queue.batch(slot);
        framer.fill(batch, options.batch);
        if (batch.failure()) framing_failure = *batch.failure();
        const bool last = batch.last();
        queue.push(slot, seq);
        if (last) break;
    }
    queue.close();
    while (const auto slot = queue.take_now()) {
        decode_slot(*slot, own);
        queue.release(*slot);
    }
    crew.join();
    if (auto failure = queue.take_failure()) return std::unexpected(std::move(*failure));
    if (framing_failure) return std::unexpected(std::move(*framing_failure));
    return store;
}

Result<Matrix> read_batched(ByteSource source, std::span<const std::string>* names, const ThreadOptions& options) {
    // The header comes first, so its defects are reported before any name.
    TESSERA_ASSIGN(RowFramer framer, RowFramer::open(std::move(source)));
    StorePlan plan;
    if (names != nullptr) {
        TESSERA_ASSIGN(plan, plan_selection(framer.header(), *names));
    } else {
        plan = plan_all(framer.header());
    }
    framer.keep_tables(plan.kept);
    TESSERA_ASSIGN(Matrix store, Matrix::allocate(plan.header));
    try {
        RowBatch batch;
        framer.fill(batch, options.batch);
        // A file of one batch is not worth a thread.
        if (thread_count(options) > 1 && !batch.last())
            return read_on_threads(framer, std::move(batch), plan, std::move(store), options);
        BatchDecoder decoder(plan.header.zone_count, options.batch.rows);
        for (;;) {
            if (auto failure = decoder.decode(batch, plan, store)) return std::unexpected(std::move(*failure));
            if (batch.failure()) return std::unexpected(*batch.failure());
            if (batch.at_end()) return store;
            framer.fill(batch, options.batch);
        }
    } catch (const std::exception& e) {
        return std::unexpected(error_of(e));
    }
}

// ---- writing ----

// Rows 0..total-1 in file order, taken in numbered batches of `rows_per_batch`.
struct RowRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
};

struct EncodedBatch {
    ByteBuffer bytes;
    std::uint32_t rows = 0;  // whole records in bytes
    std::optional<Error> failure;  // of the row after them
};

class RowEncoder {
public:
    RowEncoder(const Header& header, std::span<const TableRows> tables)
        : header_(header), tables_(tables), planes_(header.zone_count) {}

    void encode(RowRange range, EncodedBatch& out) {
        out.bytes.clear();
        out.rows = 0;
        out.failure.reset();
        const std::uint32_t table_count = header_.table_count();
        const std::size_t zones = header_.zone_count;
        for (std::uint32_t r = range.first; r < range.end; ++r) {
            const auto origin = static_cast<std::uint16_t>(r / table_count + 1);
            const auto table = static_cast<std::uint8_t>(r % table_count + 1);
            const TableRows& t = tables_[table - 1u];
            const double* values = t.base + static_cast<std::size_t>(origin - 1u) * t.row_stride;
            auto appended = append_record(out.bytes, origin, table, header_.tables[table - 1u].type_code,
                                          {values, zones}, planes_);
            if (!appended) [[unlikely]] {
                out.failure = std::move(appended).error();
                return;
            }
            ++out.rows;
        }
    }

private:
    const Header& header_;
    std::span<const TableRows> tables_;
    PlaneBuffer planes_;
};

// Batches of about this many values (a few MiB of input), or of the
// options' batch rows when that is fewer.
constexpr std::size_t kValuesPerBatch = std::size_t{1} << 18;

class WriteQueue {
public:
    WriteQueue(std::size_t slots, std::uint64_t batches)
        : slots_(slots), state_(slots, State::free), batches_(batches) {}

    // The next batch to encode, with its slot; nothing when there is none
    // (all taken, or the write stopped). Waits while its slot is in use,
    // unless `wait` is false.
    std::optional<std::uint64_t> claim(bool wait) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_ || next_ >= batches_) return std::nullopt;
            if (state_[next_ % slots_.size()] == State::free) {
                state_[next_ % slots_.size()] = State::encoding;
                return next_++;
            }
            if (!wait) return std::nullopt;
            changed_.wait(lock);
        }
    }
    void encoded(std::uint64_t seq) {
        {
            std::lock_guard lock(mutex_);
            state_[seq % slots_.size()] = State::encoded;
        }
        changed_.notify_all();
    }
    bool is_encoded(std::uint64_t seq) {
        std::lock_guard lock(mutex_);
        return state_[seq % slots_.size()] == State::encoded;
    }
    void wait_encoded(std::uint64_t seq) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return state_[seq % slots_.size()] == State::encoded; });
    }
    void written(std::uint64_t seq) {
        {
            std::lock_guard lock(mutex_);
            state_[seq % slots_.size()] = State::free;
        }
        changed_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    EncodedBatch& slot(std::uint64_t seq) { return slots_[seq % slots_.size()]; }

private:
    enum class State : std::uint8_t { free, encoding, encoded };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EncodedBatch> slots_;
    std::vector<State> state_;
    std::uint64_t batches_;
    std::uint64_t next_ = 0;
    bool stopped_ = false;
};

struct StopOnExit {
    WriteQueue& queue;
    ~StopOnExit() { queue.stop(); }
};

Result<void> write_on_threads(MatrixWriter& writer, std::span<const TableRows> tables, std::uint32_t rows_per_batch,
                              const ThreadOptions& options) {
    const Header& header = writer.header();
    const std::uint32_t total = writer.total_rows();
    const std::uint64_t batches = (std::uint64_t{total} + rows_per_batch - 1) / rows_per_batch;
    const unsigned threads = thread_count(options);
    WriteQueue queue(static_cast<std::size_t>(threads) + 2, batches);
    auto range = [&](std::uint64_t seq) {
        const auto first = static_cast<std::uint32_t>(seq * rows_per_batch);
        const std::uint64_t end = std::min<std::uint64_t>(total, std::uint64_t{first} + rows_per_batch);
        return RowRange{first, static_cast<std::uint32_t>(end)};
    };
    // Memory running out while a batch is encoded fails that batch, so the
    // write stops there with allocation_failure.
    auto encode = [&](RowEncoder& encoder, std::uint64_t seq) {
        EncodedBatch& batch = queue.slot(seq);
        try {
            encoder.encode(range(seq), batch);
        } catch (const std::exception& e) {
            batch.bytes.clear();
            batch.rows = 0;
            batch.failure = error_of(e);
        }
        queue.encoded(seq);
    };
    std::vector<std::unique_ptr<RowEncoder>> encoders;
    for (unsigned i = 0; i < threads; ++i) encoders.push_back(std::make_unique<RowEncoder>(header, tables));
    std::atomic<unsigned> next_encoder{1};
    auto work = [&] {
        RowEncoder& encoder = *encoders[next_encoder.fetch_add(1)];
        while (const auto seq = queue.claim(true)) encode(encoder, *seq);
    };

    Crew crew;
    StopOnExit stopper{queue};
    crew.start(threads - 1, work);
    RowEncoder& own = *encoders[0];
    for (std::uint64_t seq = 0; seq < batches; ++seq) {
        // Encode what is free to encode while the batch to write is not ready.
        while (!queue.is_encoded(seq)) {
            const auto mine = queue.claim(false);
            if (!mine) {
                queue.wait_encoded(seq);
                break;
            }
            encode(own, *mine);
        }
        EncodedBatch& batch = queue.slot(seq);
        TESSERA_TRY(writer.write_records(batch.bytes.view(), batch.rows));
        if (batch.failure) return std::unexpected(std::move(*batch.failure));
        queue.written(seq);
    }
    return {};
}

}  // namespace

Result<Matrix> read_matrix(ByteSource source, const ThreadOptions& options) {
    return read_batched(std::move(source), nullptr, options);
}

Result<Matrix> read_matrix(const std::string& path, const ThreadOptions& options) {
    TESSERA_ASSIGN(ByteSource source, ByteSource::open_file(path));
    return read_matrix(std::move(source), options);
}

Result<Matrix> read_matrix(std::span<const std::uint8_t> bytes, const ThreadOptions& options) {
    return read_matrix(ByteSource::from_memory(bytes), options);
}

Result<Matrix> read_matrix_tables(ByteSource source, std::span<const std::string> names,
                                  const ThreadOptions& options) {
    return read_batched(std::move(source), &names, options);
}

Result<Matrix> read_matrix_tables(const std::string& path, std::span<const std::string> names,
                                  const ThreadOptions& options) {
    TESSERA_ASSIGN(ByteSource source, ByteSource::open_file(path));
    return read_matrix_tables(std::move(source), names, options);
}

Result<Matrix> read_matrix_tables(std::span<const std::uint8_t> bytes, std::span<const std::string> names,
                                  const ThreadOptions& options) {
    return read_matrix_tables(ByteSource::from_memory(bytes), names, options);
}

std::vector<TableRows> table_rows(const Matrix& matrix) {
    std::vector<TableRows> tables;
    for (std::uint8_t t = 1; t <= matrix.table_count() && t != 0; ++t)
        tables.push_back({matrix.table_values(t).data(), matrix.zone_count()});
    return tables;
}

Result<void> write_rows(Sink sink, const Header& header, std::span<const TableRows> tables,
                        const ThreadOptions& options) {
    if (tables.size() != header.tables.size())
        return std::unexpected(Error::shape_mismatch("tables", header.tables.size(), tables.size()));
    TESSERA_ASSIGN(MatrixWriter writer, MatrixWriter::open(std::move(sink), header));
    const std::size_t zones = header.zone_count;
    const std::size_t per_batch = std::min(options.batch.rows, kValuesPerBatch / zones);
    const auto rows_per_batch = static_cast<std::uint32_t>(std::max<std::size_t>(1, per_batch));
    if (thread_count(options) > 1 && writer.total_rows() > rows_per_batch) {
        try {
            TESSERA_TRY(write_on_threads(writer, tables, rows_per_batch, options));
        } catch (const std::exception& e) {
            return std::unexpected(error_of(e));
        }
    } else {
        const std::uint16_t n = header.zone_count;
        const std::uint8_t table_count = header.table_count();
        for (std::uint32_t o = 1; o <= n; ++o) {
            for (std::uint32_t t = 1; t <= table_count; ++t) {
                const TableRows& rows = tables[t - 1];
                const double* values = rows.base + (o - 1) * rows.row_stride;
                TESSERA_TRY(writer.write_row(static_cast<std::uint16_t>(o), static_cast<std::uint8_t>(t),
                                             {values, zones}));
            }
        }
    }
    TESSERA_ASSIGN(Sink done, std::move(writer).finish());
    done.close();
    return {};
}

Result<void> write_rows(const std::string& path, const Header& header, std::span<const TableRows> tables,
                        const ThreadOptions& options) {
    // Checked before the file is opened: opening truncates, and a matrix that
    // cannot be written must not destroy what the path holds.
    if (tables.size() != header.tables.size())
        return std::unexpected(Error::shape_mismatch("tables", header.tables.size(), tables.size()));
    TESSERA_TRY(check_writable(header));
    TESSERA_ASSIGN(Sink sink, Sink::open_file(path));
    return write_rows(std::move(sink), header, tables, options);
}

Result<void> write_rows(ByteBuffer& out, const Header& header, std::span<const TableRows> tables,
                        const ThreadOptions& options) {
    // The output grows with the matrix (up to terabytes at the limits), so
    // running out of memory here is a property of the data, reported like a
    // store that cannot be allocated rather than ending the process.
    try {
        return write_rows(Sink::to_buffer(out), header, tables, options);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::allocation_failure(Error::Allocation::byte_image));
    }
}

}  // namespace tessera
