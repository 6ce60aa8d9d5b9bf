// Batched reads and writes, on one thread or several: whole matrices, and
// streams of origins a batch per call.
//
// Reading: the calling thread frames records into batches (the reader's own
// checks, in file order) and queues them; workers decode queued batches into
// their target (the store, or a stream's rows for the call). When every
// batch buffer is queued or in use, the calling thread decodes one itself
// rather than wait. A decode failure in batch s stops the framing and makes
// later batches pointless, but batches before s still run: one of them may
// fail first in file order. A framing failure comes after every row before
// it, so it is reported only when no decode failed. A stream's call frames
// up to its number of whole origins, and hands out the origins before the
// first failure.
//
// Writing: workers encode numbered batches of rows into buffers of their
// own, and the calling thread writes the buffers in order (encoding one
// itself while the next to write is not ready). The first failing row in
// row order decides the error, as when rows are written one by one.
//
// Threads are std::thread, started for the call and joined before it
// returns, also when an exception (memory running out) unwinds it: the
// queue is closed first, so no worker waits forever. A call too small to
// give every thread its share (ThreadOptions::min_values) uses fewer.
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

// Threads for work of `values` values in `pieces` pieces at the most: each
// gets min_values of them at the least, and a piece.
unsigned thread_count(const ThreadOptions& options, std::size_t values, std::size_t pieces) {
    std::size_t threads = std::min<std::size_t>(thread_count(options), pieces);
    if (options.min_values != 0) threads = std::min(threads, values / options.min_values);
    return static_cast<unsigned>(std::max<std::size_t>(threads, 1));
}

// How a threaded run shared its batches: how many there were, and how many
// the workers took.
struct Shares {
    std::size_t batches = 0;
    std::size_t by_workers = 0;
};

// Whether a stream's next call starts threads. Workers are started for each
// call, and on a machine whose CPUs are busy with other work a new thread
// may not run before the calling thread has done the call alone; the call
// then pays for starting and joining it and gains nothing. After a call in
// which the workers took less than a quarter of the batches, the next 4
// calls run on the calling thread, then threads are tried again (8, 16, ...
// up to 64 calls while they keep failing; back to 4 once they help).
class Sharing {
public:
    bool threads_allowed() {
        if (solo_ == 0) return true;
        --solo_;
        return false;
    }
    void record(const Shares& shares) {
        if (shares.batches == 0) return;  // no threads were started
        if (4 * shares.by_workers < shares.batches) {
            solo_ = backoff_;
            backoff_ = std::min(2 * backoff_, kLongest);
        } else {
            backoff_ = kShortest;
        }
    }

private:
    static constexpr unsigned kShortest = 4;
    static constexpr unsigned kLongest = 64;
    unsigned solo_ = 0;
    unsigned backoff_ = kShortest;
};

// Threads for a stream's call: as thread_count, unless recent calls showed
// that the workers do not get a CPU in time. With no minimum of values
// (min_values 0) every call uses its threads.
unsigned stream_threads(const ThreadOptions& options, std::size_t values, std::size_t pieces, Sharing& sharing) {
    const unsigned threads = thread_count(options, values, pieces);
    if (threads == 1 || options.min_values == 0) return threads;
    return sharing.threads_allowed() ? threads : 1;
}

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
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

// ---- reading ----

// Where decoded rows go: the row of the file's table t and origin o starts
// at base + (o - first_origin) * origin_stride + table_offset[t].
struct RowTarget {
    double* base = nullptr;
    std::uint16_t first_origin = 1;
    std::size_t origin_stride = 0;
    std::array<std::size_t, 256> table_offset{};
    std::array<TypeCode, 256> type_codes{};
    // The rows hold +0.0 already (a store fresh from calloc): zero rows need
    // no writing and leave their pages untouched.
    bool zeroed = false;

    double* row(const FramedRow& r) const {
        return base + static_cast<std::size_t>(r.origin - first_origin) * origin_stride + table_offset[r.table];
    }
};

// Where the rows of the file's tables go in a store.
struct StorePlan {
    Header header;                 // of the store: the kept tables in file order
    std::array<bool, 256> kept{};  // by the file's table index
};

StorePlan plan_all(const Header& file) {
    StorePlan plan;
    plan.header = file;
    for (const TableDef& table : file.tables) plan.kept[table.index] = true;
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
    }
    return plan;
}

// Kept tables go to the target in file order, each `table_stride` values
// after the one before.
RowTarget target_of(const Header& file, const std::array<bool, 256>& kept, double* base, std::uint16_t first_origin,
                    std::size_t origin_stride, std::size_t table_stride, bool zeroed) {
    RowTarget target;
    target.base = base;
    target.first_origin = first_origin;
    target.origin_stride = origin_stride;
    target.zeroed = zeroed;
    std::size_t offset = 0;
    for (const TableDef& table : file.tables) {
        target.type_codes[table.index] = table.type_code;
        if (!kept[table.index]) continue;
        target.table_offset[table.index] = offset;
        offset += table_stride;
    }
    return target;
}

// The first row that fails to decode: its error (offset included) and origin.
struct DecodeFailure {
    Error error;
    std::uint16_t origin = 0;
};

// One thread's decoding scratch, reused for every batch it decodes.
struct BatchDecoder {
    BatchDecoder(std::size_t zone_count, std::size_t rows) : zones(zone_count), rows_decoder(zone_count) {
        jobs.reserve(rows);
        framed.reserve(rows);
    }

    // Decodes a batch's rows to their target; the first failure in file order.
    std::optional<DecodeFailure> decode(const RowBatch& batch, const RowTarget& target) {
        jobs.clear();
        framed.clear();
        for (const FramedRow& row : batch.rows()) {
            double* out = target.row(row);
            if (is_zero_row_payload(row.payload)) {
                if (!target.zeroed) std::fill_n(out, zones, 0.0);
                continue;
            }
            jobs.push_back({target.type_codes[row.table], row.payload, out});
            framed.push_back(&row);
        }
        auto done = rows_decoder.decode(jobs);
        if (done) return std::nullopt;
        const FramedRow& failed = *framed[done.error().index];
        return DecodeFailure{std::move(done.error().error).with_offset(failed.start + kRecordPrefixSize),
                             failed.origin};
    }

    std::size_t zones;
    RowsDecoder rows_decoder;
    std::vector<RowJob> jobs;
    std::vector<const FramedRow*> framed;
};

}  // namespace

// Batch buffers and per-thread decoders. A stream keeps them from call to
// call, so its calls do not allocate them again.
struct OriginReader::Scratch {
    std::vector<RowBatch> batches;
    std::vector<std::unique_ptr<BatchDecoder>> decoders;
    Sharing sharing;  // a stream's

    void prepare(std::size_t batch_count, std::size_t decoder_count, std::size_t zones, std::size_t rows) {
        if (batches.size() < batch_count) batches.resize(batch_count);
        while (decoders.size() < decoder_count) decoders.push_back(std::make_unique<BatchDecoder>(zones, rows));
    }
};

namespace {

using DecodeScratch = OriginReader::Scratch;

// Batch buffers and the queue between the framing thread and the workers.
class ReadQueue {
public:
    // Slot 0 holds the first batch, already framed, as batch 0.
    explicit ReadQueue(std::span<RowBatch> batches)
        : batches_(batches), ready_(batches.size()), seq_(batches.size()) {
        free_.reserve(batches.size());
        for (std::size_t i = batches.size(); i-- > 1;) free_.push_back(i);
        ready_[0] = 0;
        ready_count_ = 1;
    }

    // A free batch for the framer. While there is none it decodes a queued
    // batch with `decode_slot`, or waits for a worker to release one.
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
    void fail(std::uint64_t seq, DecodeFailure failure) {
        std::lock_guard lock(mutex_);
        if (seq < failed_seq_.load(std::memory_order_relaxed)) {
            failure_ = std::move(failure);
            failed_seq_.store(seq, std::memory_order_relaxed);
        }
    }
    std::uint64_t failed_seq() const { return failed_seq_.load(std::memory_order_relaxed); }
    std::optional<DecodeFailure> take_failure() {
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
    std::span<RowBatch> batches_;
    std::vector<std::size_t> free_;
    std::vector<std::size_t> ready_;  // a ring of queued slots
    std::size_t ready_head_ = 0;
    std::size_t ready_count_ = 0;
    std::vector<std::uint64_t> seq_;
    bool closed_ = false;
    std::atomic<std::uint64_t> failed_seq_{kNoBatch};
    std::optional<DecodeFailure> failure_;
};

// Batch buffers a read holds beyond one per thread. The framing thread
// decodes a queued batch itself when every buffer is taken, and the workers
// then have only what it left queued until it frames again: with two
// buffers to spare, the worker of a two-thread read on a busy machine waited
// for batches a fifth to a third of the call (67-140 ms of 330-640), with
// four at most 21 ms. Each holds a MiB or so of the file.
constexpr std::size_t kReadAhead = 4;

// Closes the queue when the read ends, however it ends, before the crew
// (declared earlier) joins its threads.
struct CloseOnExit {
    ReadQueue& queue;
    ~CloseOnExit() { queue.close(); }
};

// How a run of batches ended.
struct Decoded {
    std::uint32_t origins = 0;  // framed whole, in every batch
    std::optional<DecodeFailure> decode_failure;  // the earliest in file order
    std::optional<Error> framing_failure;         // after every row framed
    bool at_end = false;
    Shares shares;  // of the batches, when threads were started
};

// What a run of batches frames: records up to the limits per batch, and
// whole origins up to `origins` in all (0: to the end of the data).
struct FrameLimits {
    BatchLimits batch;
    std::uint32_t origins = 0;
    StopCheck stop{};
};

// Fills `batch` with the next records; false once nothing more is to be
// framed in this run.
bool frame_next(RowFramer& framer, RowBatch& batch, const FrameLimits& limits, Decoded& decoded) {
    BatchLimits batch_limits = limits.batch;
    if (limits.origins != 0) batch_limits.origins = limits.origins - decoded.origins;
    framer.fill(batch, batch_limits);
    decoded.origins += batch.origins();
    if (batch.failure()) decoded.framing_failure = *batch.failure();
    decoded.at_end = batch.at_end();
    return !batch.last() && (limits.origins == 0 || decoded.origins < limits.origins);
}

// Batches 1, 2, ... framed on the calling thread while workers decode them;
// batch 0 is framed already, in the scratch's first slot.
void decode_on_threads(RowFramer& framer, const RowTarget& target, const FrameLimits& limits, unsigned threads,
                       DecodeScratch& scratch, Decoded& decoded) {
    const unsigned workers = threads - 1;
    ReadQueue queue(std::span(scratch.batches).first(static_cast<std::size_t>(threads) + kReadAhead));

    auto decode_slot = [&](std::size_t slot, BatchDecoder& decoder) {
        const std::uint64_t seq = queue.seq(slot);
        if (seq > queue.failed_seq()) return;  // an earlier batch failed already
        if (auto failure = decoder.decode(queue.batch(slot), target)) queue.fail(seq, std::move(*failure));
    };
    std::atomic<unsigned> next_decoder{1};
    std::atomic<std::size_t> by_workers{0};
    auto work = [&] {
        BatchDecoder& decoder = *scratch.decoders[next_decoder.fetch_add(1)];
        try {
            while (const auto slot = queue.take()) {
                by_workers.fetch_add(1, std::memory_order_relaxed);
                decode_slot(*slot, decoder);
                queue.release(*slot);
            }
        } catch (const std::exception& e) {
            queue.fail(0, DecodeFailure{error_of(e), target.first_origin});
            while (const auto slot = queue.take()) queue.release(*slot);
        }
    };

    Crew crew;
    CloseOnExit closer{queue};
    crew.start(workers, work);
    BatchDecoder& own = *scratch.decoders[0];
    bool more = true;
    std::uint64_t seq = 1;
    for (; more && queue.failed_seq() == kNoBatch; ++seq) {
        if (limits.stop()) [[unlikely]] {
            decoded.framing_failure = Error::interrupted();
            break;
        }
        const std::size_t slot = queue.acquire([&](std::size_t s) { decode_slot(s, own); });
        more = frame_next(framer, queue.batch(slot), limits, decoded);
        queue.push(slot, seq);
    }
    queue.close();
    while (const auto slot = queue.take_now()) {
        decode_slot(*slot, own);
        queue.release(*slot);
    }
    crew.join();
    decoded.decode_failure = queue.take_failure();
    decoded.shares = {seq, by_workers.load()};
}

// Frames and decodes a run of batches to `target`; threads start only when
// the run holds more than one batch.
Decoded decode_batches(RowFramer& framer, const RowTarget& target, const FrameLimits& limits, unsigned threads,
                       DecodeScratch& scratch) {
    const std::size_t zones = framer.header().zone_count;
    scratch.prepare(1, 1, zones, limits.batch.rows);
    Decoded decoded;
    bool more = frame_next(framer, scratch.batches[0], limits, decoded);
    if (threads > 1 && more) {
        scratch.prepare(static_cast<std::size_t>(threads) + kReadAhead, threads, zones, limits.batch.rows);
        decode_on_threads(framer, target, limits, threads, scratch, decoded);
        return decoded;
    }
    for (;;) {
        decoded.decode_failure = scratch.decoders[0]->decode(scratch.batches[0], target);
        if (decoded.decode_failure || !more) return decoded;
        if (limits.stop()) [[unlikely]] {
            decoded.framing_failure = Error::interrupted();
            return decoded;
        }
        more = frame_next(framer, scratch.batches[0], limits, decoded);
    }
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
    const std::size_t zones = plan.header.zone_count;
    const RowTarget target = target_of(framer.header(), plan.kept, store.values_mut().data(), 1, zones,
                                       zones * zones, true);
    try {
        DecodeScratch scratch;
        // A file that fits in one batch is not worth a thread.
        Decoded decoded = decode_batches(framer, target, FrameLimits{options.batch, 0, options.stop},
                                         thread_count(options), scratch);
        if (decoded.decode_failure) return std::unexpected(std::move(decoded.decode_failure->error));
        if (decoded.framing_failure) return std::unexpected(std::move(*decoded.framing_failure));
        return store;
    } catch (const std::exception& e) {
        return std::unexpected(error_of(e));
    }
}

// ---- writing ----

// Rows first..end-1 of a run of origins (row r: origin r / tables from the
// run's first, table r % tables), taken in numbered batches.
struct RowRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
};

struct EncodedBatch {
    ByteBuffer bytes;
    std::uint32_t rows = 0;  // whole records in bytes
    std::optional<Error> failure;  // of the row after them
};

// Encodes rows of a run of origins that starts at `first_origin`; the
// tables' bases point at that origin's rows.
class RowEncoder {
public:
    RowEncoder(const Header& header, std::span<const TableRows> tables, std::uint16_t first_origin,
               PlaneBuffer& planes)
        : header_(header), tables_(tables), first_origin_(first_origin), planes_(planes) {}

    void encode(RowRange range, EncodedBatch& out) {
        out.bytes.clear();
        out.rows = 0;
        out.failure.reset();
        const std::uint32_t table_count = header_.table_count();
        const std::size_t zones = header_.zone_count;
        for (std::uint32_t r = range.first; r < range.end; ++r) {
            const std::uint32_t i = r / table_count;
            const auto table = static_cast<std::uint8_t>(r % table_count + 1);
            const TableRows& t = tables_[table - 1u];
            const double* values = t.base + static_cast<std::size_t>(i) * t.row_stride;
            auto appended = append_record(out.bytes, static_cast<std::uint16_t>(first_origin_ + i), table,
                                          header_.tables[table - 1u].type_code, {values, zones}, planes_);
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
    std::uint16_t first_origin_;
    PlaneBuffer& planes_;
};

// Batches of at most about this many values (a few MiB of input), or of the
// options' batch rows when that is fewer; and of at least about the second
// many, where the work is shared out in smaller pieces.
constexpr std::size_t kValuesPerBatch = std::size_t{1} << 18;
constexpr std::size_t kMinValuesPerBatch = std::size_t{1} << 13;

// How far the encoding threads of a write may run ahead of the batch written
// next, in values: encoded batches beyond one per thread, up to this many
// values' worth of them (32 MiB of doubles; about 10 ms of encoding on one
// core). Batches are written in order, so the thread that holds the oldest
// one (encoding it, or writing, or descheduled) holds up every other once
// the slots are full. With two batches of room, the worker of a two-thread
// save on a busy machine slept half the call waiting for a slot; with 14 or
// more, a tenth or less.
constexpr std::size_t kAheadValues = std::size_t{1} << 22;
constexpr std::size_t kLeastAhead = 2;
constexpr std::size_t kMostAhead = 32;

}  // namespace

// Encoded batches and per-thread planes. A stream keeps them from call to
// call, so its calls do not allocate them again.
struct OriginWriter::Scratch {
    std::vector<EncodedBatch> slots;
    std::vector<PlaneBuffer> planes;
    Sharing sharing;  // a stream's

    void prepare(std::size_t slot_count, std::size_t thread_count, std::size_t zones) {
        if (slots.size() < slot_count) slots.resize(slot_count);
        while (planes.size() < thread_count) planes.emplace_back(zones);
    }
};

namespace {

using EncodeScratch = OriginWriter::Scratch;

class WriteQueue {
public:
    WriteQueue(std::span<EncodedBatch> slots, std::uint64_t batches)
        : slots_(slots), state_(slots.size(), State::free), batches_(batches) {}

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
    std::span<EncodedBatch> slots_;
    std::vector<State> state_;
    std::uint64_t batches_;
    std::uint64_t next_ = 0;
    bool stopped_ = false;
};

struct StopOnExit {
    WriteQueue& queue;
    ~StopOnExit() { queue.stop(); }
};

// Writes the next `total` rows (whole origins from the writer's next one)
// in batches of `rows_per_batch`.
Result<void> write_on_threads(MatrixWriter& writer, std::span<const TableRows> tables, std::uint32_t total,
                              std::uint32_t rows_per_batch, unsigned threads, const StopCheck& stop,
                              EncodeScratch& scratch, Shares& shares) {
    const Header& header = writer.header();
    const std::uint64_t batches = (std::uint64_t{total} + rows_per_batch - 1) / rows_per_batch;
    const std::size_t batch_values = std::size_t{rows_per_batch} * header.zone_count;
    const std::size_t ahead = std::clamp(kAheadValues / batch_values, kLeastAhead, kMostAhead);
    const std::size_t slots = static_cast<std::size_t>(threads) + ahead;
    scratch.prepare(slots, threads, header.zone_count);
    WriteQueue queue(std::span(scratch.slots).first(slots), batches);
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
    const std::uint16_t first_origin = writer.next_origin();
    std::vector<std::unique_ptr<RowEncoder>> encoders;
    for (unsigned i = 0; i < threads; ++i)
        encoders.push_back(std::make_unique<RowEncoder>(header, tables, first_origin, scratch.planes[i]));
    std::atomic<unsigned> next_encoder{1};
    std::atomic<std::size_t> by_workers{0};
    auto work = [&] {
        RowEncoder& encoder = *encoders[next_encoder.fetch_add(1)];
        while (const auto seq = queue.claim(true)) {
            by_workers.fetch_add(1, std::memory_order_relaxed);
            encode(encoder, *seq);
        }
    };
    // Counted once every worker is joined (the crew is declared below).
    struct Count {
        Shares& shares;
        std::uint64_t batches;
        std::atomic<std::size_t>& by_workers;
        ~Count() { shares = {batches, by_workers.load()}; }
    } count{shares, batches, by_workers};

    Crew crew;
    StopOnExit stopper{queue};
    crew.start(threads - 1, work);
    RowEncoder& own = *encoders[0];
    for (std::uint64_t seq = 0; seq < batches; ++seq) {
        if (stop()) [[unlikely]]
            return std::unexpected(Error::interrupted());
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

// The next `count` origins onto `writer`, as OriginWriter::write; a stream
// passes its `sharing`.
Result<void> append_origins(MatrixWriter& writer, std::span<const TableRows> tables, std::uint32_t count,
                            const ThreadOptions& options, EncodeScratch& scratch, Sharing* sharing) {
    const Header& header = writer.header();
    const std::uint8_t table_count = header.table_count();
    if (tables.size() != table_count)
        return std::unexpected(Error::shape_mismatch("tables", table_count, tables.size()));
    if (writer.next_table() != 1 && writer.rows_written() < writer.total_rows())
        return std::unexpected(Error::writer_position_mismatch(writer.next_origin(), writer.next_table(),
                                                               writer.next_origin(), 1));
    const std::uint32_t left = (writer.total_rows() - writer.rows_written()) / table_count;
    const std::uint32_t origins = std::min(count, left);
    const std::uint32_t total = origins * table_count;
    const std::size_t zones = header.zone_count;
    // Batches of at most the options' rows and a few MiB of values, and
    // enough of them to share among the threads.
    const std::size_t most = std::max<std::size_t>(1, std::min(options.batch.rows, kValuesPerBatch / zones));
    const std::size_t least = std::max<std::size_t>(1, kMinValuesPerBatch / zones);
    const std::size_t requested = thread_count(options);
    const std::size_t shared = (std::size_t{total} + 4 * requested - 1) / (4 * requested);
    const auto rows_per_batch = static_cast<std::uint32_t>(std::min(most, std::max(least, shared)));
    const std::size_t work = std::size_t{total} * zones;
    const std::size_t batches = (std::size_t{total} + rows_per_batch - 1) / rows_per_batch;
    const unsigned threads = sharing != nullptr ? stream_threads(options, work, batches, *sharing)
                                                : thread_count(options, work, batches);
    if (threads > 1) {
        Shares shares;
        Result<void> written;
        try {
            written = write_on_threads(writer, tables, total, rows_per_batch, threads, options.stop, scratch,
                                       shares);
        } catch (const std::exception& e) {
            written = std::unexpected(error_of(e));
        }
        if (sharing != nullptr) sharing->record(shares);
        TESSERA_TRY(std::move(written));
    } else {
        const std::uint16_t first_origin = writer.next_origin();
        // Asked once per batch's worth of rows, as on threads.
        std::uint32_t unasked = 0;
        for (std::uint32_t i = 0; i < origins; ++i) {
            unasked += table_count;
            if (unasked >= rows_per_batch) {
                unasked = 0;
                if (options.stop()) [[unlikely]]
                    return std::unexpected(Error::interrupted());
            }
            for (std::uint8_t t = 1; t <= table_count && t != 0; ++t) {
                const TableRows& rows = tables[t - 1u];
                const double* values = rows.base + static_cast<std::size_t>(i) * rows.row_stride;
                TESSERA_TRY(writer.write_row(static_cast<std::uint16_t>(first_origin + i), t, {values, zones}));
            }
        }
    }
    if (count > origins) return std::unexpected(Error::writer_finished());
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

// ---- streams of origins ----

OriginReader::OriginReader(RowFramer framer) : framer_(std::move(framer)), scratch_(std::make_unique<Scratch>()) {
    std::array<bool, 256> all{};
    for (const TableDef& table : header().tables) all[table.index] = true;
    keep_tables(all);
}

OriginReader::OriginReader(OriginReader&&) noexcept = default;
OriginReader& OriginReader::operator=(OriginReader&&) noexcept = default;
OriginReader::~OriginReader() = default;

Result<OriginReader> OriginReader::open(ByteSource source) {
    TESSERA_ASSIGN(RowFramer framer, RowFramer::open(std::move(source)));
    return OriginReader(std::move(framer));
}

void OriginReader::keep_tables(const std::array<bool, 256>& kept) {
    kept_ = kept;
    framer_.keep_tables(kept);
    std::size_t count = 0;
    for (const TableDef& table : header().tables) count += kept[table.index] ? 1u : 0u;
    origin_values_ = count * header().zone_count;
}

bool OriginReader::started() const { return framer_.reader().rows_read() != 0 || ended_ || pending_; }

Result<std::uint32_t> OriginReader::read(std::uint32_t limit, std::span<double> rows, const ThreadOptions& options) {
    if (pending_) return std::unexpected(*pending_);
    if (origin_values_ != 0)
        limit = static_cast<std::uint32_t>(std::min<std::size_t>(limit, rows.size() / origin_values_));
    if (ended_ || limit == 0) return 0;

    const std::uint32_t first = next_origin_;
    const std::size_t zones = header().zone_count;
    const RowTarget target =
        target_of(header(), kept_, rows.data(), static_cast<std::uint16_t>(first), origin_values_, zones, false);
    FrameLimits limits{options.batch, limit};
    const std::size_t call_rows = std::size_t{limit} * (origin_values_ / zones);
    const unsigned threads =
        stream_threads(options, std::size_t{limit} * origin_values_, call_rows, scratch_->sharing);
    if (threads > 1) {
        // Enough batches for every thread to take a few, each with room for
        // its rows' payloads: memory stays in proportion to the call's rows.
        const std::size_t rows_each = std::max<std::size_t>(1, (call_rows + 4 * threads - 1) / (4 * threads));
        limits.batch.rows = std::min(limits.batch.rows, rows_each);
        limits.batch.payload_bytes =
            std::min(limits.batch.payload_bytes, std::max(kIoBufferSize, rows_each * (8 * zones + 32)));
    }

    Decoded decoded;
    try {
        decoded = decode_batches(framer_, target, limits, threads, *scratch_);
        scratch_->sharing.record(decoded.shares);
    } catch (const std::exception& e) {
        // The framer stands somewhere in the batch: nothing after it can be trusted.
        pending_ = error_of(e);
        return std::unexpected(*pending_);
    }
    std::uint32_t count = decoded.origins;
    if (decoded.decode_failure) {
        count = decoded.decode_failure->origin - first;
        pending_ = std::move(decoded.decode_failure->error);
    } else if (decoded.framing_failure) {
        pending_ = std::move(*decoded.framing_failure);
    } else if (decoded.at_end) {
        ended_ = true;
    }
    next_origin_ = first + count;
    if (count == 0 && pending_) return std::unexpected(*pending_);
    return count;
}

Result<std::vector<std::uint64_t>> OriginReader::origin_starts() {
    if (pending_) return std::unexpected(*pending_);
    auto starts = framer_.origin_starts();
    if (!starts) {
        pending_ = starts.error();
        return starts;
    }
    ended_ = true;
    next_origin_ = std::uint32_t{header().zone_count} + 1;
    return starts;
}

void OriginReader::resume_at(std::uint16_t origin, std::uint64_t offset) {
    framer_.resume_at(origin, offset);
    next_origin_ = origin;
    ended_ = false;
    pending_.reset();
}

std::vector<TableRows> table_rows(const Matrix& matrix) {
    std::vector<TableRows> tables;
    for (std::uint8_t t = 1; t <= matrix.table_count() && t != 0; ++t)
        tables.push_back({matrix.table_values(t).data(), matrix.zone_count()});
    return tables;
}

OriginWriter::OriginWriter(MatrixWriter writer)
    : writer_(std::move(writer)), scratch_(std::make_unique<Scratch>()) {}
OriginWriter::OriginWriter(OriginWriter&&) noexcept = default;
OriginWriter& OriginWriter::operator=(OriginWriter&&) noexcept = default;
OriginWriter::~OriginWriter() = default;

Result<OriginWriter> OriginWriter::open(Sink sink, Header header) {
    TESSERA_ASSIGN(MatrixWriter writer, MatrixWriter::open(std::move(sink), std::move(header)));
    return OriginWriter(std::move(writer));
}

Result<void> OriginWriter::write(std::span<const TableRows> tables, std::uint32_t count,
                                 const ThreadOptions& options) {
    return append_origins(writer_, tables, count, options, *scratch_, &scratch_->sharing);
}

Result<Sink> OriginWriter::finish() && { return std::move(writer_).finish(); }

Result<void> write_rows(Sink sink, const Header& header, std::span<const TableRows> tables,
                        const ThreadOptions& options) {
    if (tables.size() != header.tables.size())
        return std::unexpected(Error::shape_mismatch("tables", header.tables.size(), tables.size()));
    TESSERA_ASSIGN(MatrixWriter writer, MatrixWriter::open(std::move(sink), header));
    EncodeScratch scratch;
    TESSERA_TRY(append_origins(writer, tables, header.zone_count, options, scratch, nullptr));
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
