// Sink implementation: whole-buffer writes to a file descriptor (partial
// writes completed, interrupted writes retried) behind one output buffer, or
// plain appends to a caller's ByteBuffer.
#include "sink.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform.hpp"

namespace tessera {
namespace {

constexpr const char* kDirectStalled = "failed to write whole buffer";
constexpr const char* kFlushStalled = "failed to write the buffered data";

}  // namespace

// Starts write-back and flushes the file to its device on a thread of its
// own each time the writer asks, one flush at a time, each covering all
// written before it. Starting write-back alone is not enough where the
// device's own cache holds the data until the final flush (a virtual
// machine's disk): then the final fsync pays for the whole file. Flushing
// behind the writer lets the device work through the file while the rest is
// encoded. Both calls are made here rather than by the writer because either
// can block (starting write-back waits while the device's queue is full): a
// writer held up there holds up every encoding thread waiting for it to
// take their batches. Failures are not reported here: the final fsync
// reports a lost write (through a descriptor of the caller's, opened before
// the write, it sees the error whoever else has seen it).
class Sink::Flusher {
public:
    explicit Flusher(int fd) : fd_(fd), thread_([this] { run(); }) {}
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;
    // Waits for a flush under way: the file's close must not overtake it.
    ~Flusher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // Bytes [0, end) of the file are written: start their write-back and
    // flush them.
    void request(std::uint64_t end) {
        {
            std::lock_guard lock(mutex_);
            requested_ = end;
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || requested_ != started_; });
            if (stop_) return;
            const std::uint64_t from = std::exchange(started_, requested_);
            const std::uint64_t to = started_;
            lock.unlock();
            file::start_writeback(fd_, from, to - from);
            file::flush(fd_);
            lock.lock();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t requested_ = 0;  // the writer's bytes so far, when it last asked
    std::uint64_t started_ = 0;    // write-back started up to here
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is set up
};

Result<void> Sink::write_all(const std::uint8_t* p, std::size_t n, const char* stalled) {
    while (n > 0) {
        const std::int64_t w = file::write(fd_, p, n);
        if (w < 0) return std::unexpected(Error::io(OsError{static_cast<int>(-w), {}, false}));
        if (w == 0) [[unlikely]]
            return std::unexpected(Error::io(OsError{0, stalled, false}));
        p += w;
        n -= static_cast<std::size_t>(w);
        written_ += static_cast<std::uint64_t>(w);
    }
    // The device works through these bytes while the writer encodes the
    // next ones; without this the kernel starts most of them only when the
    // file is flushed, and the flush then waits for all of them.
    if (written_ - written_back_ >= kWritebackStep) {
        if (!flusher_) {
            try {
                flusher_ = std::make_unique<Flusher>(fd_);
            } catch (const std::exception&) {
                // No thread or no memory for it: write-back is started here,
                // and the final flush does the rest.
            }
        }
        if (flusher_) {
            flusher_->request(written_);
        } else {
            file::start_writeback(fd_, written_back_, written_ - written_back_);
        }
        written_back_ = written_;
    }
    return {};
}

Result<Sink> Sink::open_file(const std::string& path) {
    const int fd = file::open_write(path);
    if (fd < 0) return std::unexpected(Error::from_io(OsError{-fd, {}, false}));
    Sink sink;
    sink.fd_ = fd;
    sink.buffer_ = static_cast<std::uint8_t*>(std::malloc(kOutputBufferSize));
    if (sink.buffer_ == nullptr) [[unlikely]] {
        // Opening succeeded, so the file is already created or truncated;
        // the sink's destructor closes it.
        return std::unexpected(Error::allocation_failure(Error::Allocation::output_buffer));
    }
    return sink;
}

Sink Sink::to_buffer(ByteBuffer& out) {
    Sink sink;
    sink.memory_ = &out;
    return sink;
}

Sink::Sink(Sink&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      memory_(std::exchange(o.memory_, nullptr)),
      buffer_(std::exchange(o.buffer_, nullptr)),
      used_(std::exchange(o.used_, 0)),
      written_(std::exchange(o.written_, 0)),
      written_back_(std::exchange(o.written_back_, 0)),
      flusher_(std::move(o.flusher_)) {}

Sink& Sink::operator=(Sink&& o) noexcept {
    if (this != &o) {
        close();
        std::free(buffer_);
        fd_ = std::exchange(o.fd_, -1);
        memory_ = std::exchange(o.memory_, nullptr);
        written_ = std::exchange(o.written_, 0);
        written_back_ = std::exchange(o.written_back_, 0);
        flusher_ = std::move(o.flusher_);
        buffer_ = std::exchange(o.buffer_, nullptr);
        used_ = std::exchange(o.used_, 0);
    }
    return *this;
}

Sink::~Sink() {
    close();
    std::free(buffer_);
}

void Sink::close() {
    flusher_.reset();
    if (fd_ >= 0) {
        file::close(fd_);
        fd_ = -1;
    }
}

Result<void> Sink::flush() {
    if (used_ == 0 || fd_ < 0) return {};
    // The buffer is emptied whatever the outcome: after a failure its bytes'
    // place in the file is unknown, and the writer is dropped anyway.
    const std::size_t n = std::exchange(used_, 0);
    return write_all(buffer_, n, kFlushStalled);
}

Result<void> Sink::write_direct(std::span<const std::uint8_t> bytes) {
    if (memory_ != nullptr) {
        memory_->append(bytes);
        return {};
    }
    if (fd_ < 0) [[unlikely]]
        return std::unexpected(Error::io(OsError{EBADF, {}, false}));
    TESSERA_TRY(flush());
    return write_all(bytes.data(), bytes.size(), kDirectStalled);
}

Result<void> Sink::write(std::span<const std::uint8_t> bytes) {
    if (memory_ != nullptr) {
        memory_->append(bytes);
        return {};
    }
    if (fd_ < 0) [[unlikely]]
        return std::unexpected(Error::io(OsError{EBADF, {}, false}));
    if (bytes.size() <= kOutputBufferSize - used_) {
        std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return {};
    }
    TESSERA_TRY(flush());
    if (bytes.size() < kOutputBufferSize) {
        std::memcpy(buffer_, bytes.data(), bytes.size());
        used_ = bytes.size();
        return {};
    }
    return write_all(bytes.data(), bytes.size(), kDirectStalled);
}

}  // namespace tessera
