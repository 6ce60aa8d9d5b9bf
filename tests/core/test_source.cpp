// ByteSource: a file, a read function and the same bytes in memory must hand
// out identical bytes, positions and errors, whatever the buffer boundaries;
// files are closed by their owner and interrupted reads are retried.
#include "source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support.hpp"

namespace tessera {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Deterministic bytes in which a misplaced chunk would not match by chance.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    std::uint32_t state = 0x9E3779B9u;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

using test::TempFile;

// Descriptors this process holds, where the system lists them (Linux's
// /proc); elsewhere nothing, and the counts go unchecked.
std::optional<std::size_t> open_fd_count() {
#if defined(__linux__)
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
#else
    return std::nullopt;
#endif
}

// The descriptor count now is `before` plus `extra`, where it can be known.
void expect_fd_count(std::optional<std::size_t> before, std::size_t extra) {
    if (before.has_value()) {
        EXPECT_EQ(open_fd_count(), *before + extra);
    }
}

// A file or a function read into a window of the caller's (read_into) must
// behave as one read through the source's own buffer: the window (3 buffers
// and a bit, read ahead a buffer at a time) is left part way through the
// walks below.
enum class Mode { memory, file, function, file_window, function_window };

std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
    switch (info.param) {
        case Mode::memory: return "Memory";
        case Mode::file: return "File";
        case Mode::function: return "Function";
        case Mode::file_window: return "FileWindow";
        case Mode::function_window: return "FunctionWindow";
    }
    return "Unknown";
}

// A stream that hands out its bytes in uneven pieces, never more than 7,001
// at a time, and is interrupted before every third piece.
struct Stream {
    const Bytes* bytes = nullptr;
    std::size_t at = 0;
    unsigned calls = 0;

    static std::int64_t read(void* context, std::uint8_t* dst, std::size_t capacity) {
        auto* self = static_cast<Stream*>(context);
        if (++self->calls % 3 == 0) return -EINTR;
        const std::size_t n = std::min({capacity, self->bytes->size() - self->at, std::size_t{7001}});
        std::copy_n(self->bytes->begin() + static_cast<std::ptrdiff_t>(self->at), n, dst);
        self->at += n;
        return static_cast<std::int64_t>(n);
    }
};

// The bytes, and the file or stream holding them when the source reads one.
class Input {
public:
    Input(Mode mode, Bytes bytes) : mode_(mode), bytes_(std::move(bytes)) {
        if (mode == Mode::file || mode == Mode::file_window) file_.emplace(bytes_);
        stream_.bytes = &bytes_;
    }
    ByteSource source() {
        ByteSource made = plain_source();
        if (mode_ == Mode::file_window || mode_ == Mode::function_window) {
            window_.assign(3 * kIoBufferSize + 777, 0);
            made.read_into(window_, kIoBufferSize);
        }
        return made;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    ByteSource plain_source() {
        if (mode_ == Mode::function || mode_ == Mode::function_window) {
            auto made = ByteSource::from_function(Stream::read, &stream_);
            if (!made) throw std::runtime_error(made.error().message());
            return std::move(*made);
        }
        if (!file_) return ByteSource::from_memory(bytes_);
        auto opened = ByteSource::open_file(file_->path());
        if (!opened) throw std::runtime_error(opened.error().message());
        return std::move(*opened);
    }

    Mode mode_;
    Bytes bytes_;
    std::optional<TempFile> file_;
    Stream stream_;
    Bytes window_;
};

class SourceModes : public ::testing::TestWithParam<Mode> {};

enum class Op { exact, view, more };

struct Step {
    Op op;
    std::size_t n;
};

// The step sizes walk a file-buffered source through every path: reads inside
// the buffer, a read that drains it exactly, a look-ahead on an empty buffer,
// reads and views straddling a refill, and reads of a buffer or more that go
// around it.
TEST_P(SourceModes, ReadsAcrossBufferBoundaries) {
    constexpr std::size_t B = kIoBufferSize;
    Input input(GetParam(), pattern(10 * B + 1234));
    const Bytes& bytes = input.bytes();
    ByteSource source = input.source();

    const Step steps[] = {
        {Op::exact, 5},      {Op::exact, B - 5}, {Op::more, 0},        {Op::view, 100},
        {Op::exact, B - 98}, {Op::view, B - 2},  {Op::view, 10},       {Op::exact, B},
        {Op::view, B},       {Op::exact, 3 * B + 17}, {Op::more, 0},   {Op::view, B + 1},
        {Op::exact, 0},
        {Op::view, 0},       {Op::exact, 1},
    };
    std::uint64_t pos = 0;
    Bytes got;
    Bytes scratch;
    for (const Step& step : steps) {
        SCOPED_TRACE("position " + std::to_string(pos) + ", n " + std::to_string(step.n));
        if (step.op == Op::more) {
            auto more = source.has_more();
            ASSERT_TRUE(more) << more.error().message();
            EXPECT_TRUE(*more);
            EXPECT_EQ(source.position(), pos);
            continue;
        }
        got.assign(step.n, 0);
        if (step.op == Op::exact) {
            auto r = source.read_exact(got.data(), step.n);
            ASSERT_TRUE(r) << r.error().message();
        } else {
            scratch.assign(step.n, 0);
            auto r = source.read_view(step.n, scratch.data());
            ASSERT_TRUE(r) << r.error().message();
            ASSERT_EQ(r->size(), step.n);
            std::copy(r->begin(), r->end(), got.begin());
        }
        ASSERT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos)));
        pos += step.n;
        EXPECT_EQ(source.position(), pos);
    }

    // Drain the rest, then the end is seen by look-ahead and by a read.
    const std::size_t rest = bytes.size() - pos;
    got.assign(rest, 0);
    ASSERT_TRUE(source.read_exact(got.data(), rest));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.end() - static_cast<std::ptrdiff_t>(rest)));
    auto more = source.has_more();
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
    std::uint8_t one = 0;
    auto r = source.read_exact(&one, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(r.error().offset(), bytes.size());
}

struct ShortCase {
    const char* name;
    std::size_t size;     // bytes the source holds
    std::size_t preread;  // consumed first
    std::size_t request;  // then asked for, more than remains
};

// Running out of data reports the bytes the source held, for read_exact and
// read_view alike, whether the shortfall is met in the buffer or in a read
// that bypasses it.
TEST_P(SourceModes, ShortSourceReportsBytesHeld) {
    constexpr std::size_t B = kIoBufferSize;
    const ShortCase cases[] = {
        {"empty", 0, 0, 1},
        {"inside first buffer", 10, 4, 7},
        {"at a buffer boundary", B, B, 1},
        {"straddling a refill", B + 100, B - 6, 200},
        {"large request", 100000, 10, 150000},
        {"large request after a boundary", 3 * B, B + 1, 3 * B},
    };
    for (const ShortCase& c : cases) {
        for (const bool view : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (view ? " (read_view)" : " (read_exact)"));
            Input input(GetParam(), pattern(c.size));
            ByteSource source = input.source();
            Bytes dst(std::max(c.preread, c.request));
            ASSERT_TRUE(source.read_exact(dst.data(), c.preread));
            Error error = Error::trailing_bytes();
            if (view) {
                auto r = source.read_view(c.request, dst.data());
                ASSERT_FALSE(r);
                error = r.error();
            } else {
                auto r = source.read_exact(dst.data(), c.request);
                ASSERT_FALSE(r);
                error = r.error();
            }
            EXPECT_EQ(error.kind(), ErrorKind::unexpected_eof);
            EXPECT_EQ(error.offset(), c.size);
            EXPECT_EQ(error.message(), "at byte offset " + std::to_string(c.size) + ": unexpected end of file");
            EXPECT_EQ(source.position(), c.size);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SourceModes,
                         ::testing::Values(Mode::memory, Mode::file, Mode::function, Mode::file_window,
                                           Mode::function_window),
                         mode_name);

// Views of bytes read into a window are lent for as long as the window
// lasts: reading on into the next window moves over only the bytes read
// ahead and not handed out, and never writes the first window again. A view
// that does not fit what is left of a window is served from the source's own
// buffer (or the caller's scratch), the window then left alone.
class WindowModes : public ::testing::TestWithParam<Mode> {};

TEST_P(WindowModes, ViewsLastUntilTheWindowIsReused) {
    constexpr std::size_t B = kIoBufferSize;
    Input input(GetParam(), pattern(8 * B));
    const Bytes& bytes = input.bytes();
    ByteSource source = input.source();
    Bytes scratch(B);
    ASSERT_TRUE(source.read_exact(scratch.data(), 300));  // as a header would be, through the own buffer

    struct Lent {
        std::span<const std::uint8_t> view;
        std::size_t at;
    };
    std::vector<Lent> lent;
    std::size_t pos = 300;
    const auto view_all = [&](std::span<std::uint8_t> window, std::size_t ahead) {
        source.read_into(window, ahead);
        EXPECT_EQ(source.window_used(), 0u);
        while (source.window_used() < ahead) {
            auto view = source.read_view(1000, scratch.data());
            ASSERT_TRUE(view) << view.error().message();
            EXPECT_GE(view->data(), window.data());
            EXPECT_LE(view->data() + view->size(), window.data() + window.size());
            lent.push_back({*view, pos});
            pos += 1000;
        }
    };
    Bytes first(2 * B);
    Bytes second(2 * B);
    view_all(first, B + 10);
    view_all(second, B / 2);
    for (const Lent& l : lent) {
        SCOPED_TRACE(l.at);
        EXPECT_TRUE(std::equal(l.view.begin(), l.view.end(), bytes.begin() + static_cast<std::ptrdiff_t>(l.at)));
    }
    // Past the second window's end: served elsewhere, the window untouched.
    const Bytes kept = second;
    const std::size_t past = second.size() - source.window_used() + 1;
    scratch.resize(past);
    auto big = source.read_view(past, scratch.data());
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->data() < second.data() || big->data() >= second.data() + second.size());
    EXPECT_TRUE(std::equal(big->begin(), big->end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos)));
    EXPECT_EQ(source.window_used(), 0u);
    EXPECT_EQ(second, kept);
    EXPECT_EQ(source.position(), pos + past);
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowModes, ::testing::Values(Mode::file, Mode::function), mode_name);

// A read function's failure is an I/O error at the position of the failing
// read, whichever operation meets it.
TEST(ByteSourceFunction, FailureIsIoAtThePositionReached) {
    struct Failing {
        static std::int64_t read(void* context, std::uint8_t* dst, std::size_t capacity) {
            auto* left = static_cast<std::size_t*>(context);
            if (*left == 0) return -EIO;
            const std::size_t n = std::min(capacity, *left);
            std::fill_n(dst, n, std::uint8_t{7});
            *left -= n;
            return static_cast<std::int64_t>(n);
        }
    };
    for (const Op op : {Op::exact, Op::view, Op::more}) {
        SCOPED_TRACE(static_cast<int>(op));
        std::size_t left = 100;
        auto made = ByteSource::from_function(Failing::read, &left);
        ASSERT_TRUE(made);
        Bytes buf(200);
        ASSERT_TRUE(made->read_exact(buf.data(), 100));
        std::optional<Error> error;
        if (op == Op::exact) {
            if (auto r = made->read_exact(buf.data(), 1); !r) error = r.error();
        } else if (op == Op::view) {
            if (auto r = made->read_view(1, buf.data()); !r) error = r.error();
        } else {
            if (auto r = made->has_more(); !r) error = r.error();
        }
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), ErrorKind::io);
        EXPECT_EQ(error->os_errnum(), EIO);
        EXPECT_EQ(error->offset(), 100u);
    }
}

// A view is served in place: from memory always, and from the file buffer
// whenever it fits there, also across a refill. Only a view larger than the
// buffer is assembled in the caller's scratch.
TEST(ByteSourceView, IsZeroCopyUnlessLargerThanTheBuffer) {
    constexpr std::size_t B = kIoBufferSize;
    const Bytes bytes = pattern(4 * B);
    Bytes scratch(B + 1);

    ByteSource memory = ByteSource::from_memory(bytes);
    ASSERT_TRUE(memory.read_exact(scratch.data(), 20));
    auto v = memory.read_view(B + 1, scratch.data());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data(), bytes.data() + 20);

    const TempFile file(bytes);
    auto opened = ByteSource::open_file(file.path());
    ASSERT_TRUE(opened);
    ByteSource& source = *opened;
    const struct {
        std::size_t skip;  // read_exact first
        std::size_t view;
        bool in_scratch;
    } steps[] = {
        {0, 10, false},      // fresh buffer
        {B - 15, 10, false},  // straddles a refill
        {7, B, false},       // a whole buffer, unaligned
        {0, B + 1, true},
    };
    std::size_t pos = 0;
    Bytes skip(B);
    for (const auto& step : steps) {
        SCOPED_TRACE(pos);
        ASSERT_TRUE(source.read_exact(skip.data(), step.skip));
        pos += step.skip;
        auto view = source.read_view(step.view, scratch.data());
        ASSERT_TRUE(view);
        EXPECT_EQ(view->data() == scratch.data(), step.in_scratch);
        EXPECT_TRUE(std::equal(view->begin(), view->end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos)));
        pos += step.view;
        EXPECT_EQ(source.position(), pos);
    }
}

TEST(ByteSourceFile, MissingFileIsIoWithoutOffset) {
    const std::string path = ::testing::TempDir() + "tessera_no_such_dir/none.mat";
    auto r = ByteSource::open_file(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::io);
    EXPECT_EQ(r.error().category(), ErrorCategory::io);
    EXPECT_EQ(r.error().os_errnum(), ENOENT);
    EXPECT_FALSE(r.error().offset().has_value());
    EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("(os error " + std::to_string(ENOENT) + ")"));
}

#if defined(_WIN32)
// Windows refuses to open a directory as a file.
TEST(ByteSourceFile, DirectoryIsRefusedAtOpen) {
    auto opened = ByteSource::open_file(::testing::TempDir());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::io);
    EXPECT_EQ(opened.error().os_errnum(), EACCES);
    EXPECT_FALSE(opened.error().offset().has_value());
}
#else
// POSIX opens a directory read-only; the failure comes with the first read.
TEST(ByteSourceFile, DirectoryFailsOnFirstReadAtOffsetZero) {
    const std::string dir = ::testing::TempDir();
    for (const Op op : {Op::exact, Op::view, Op::more}) {
        SCOPED_TRACE(static_cast<int>(op));
        auto opened = ByteSource::open_file(dir);
        ASSERT_TRUE(opened) << opened.error().message();
        std::uint8_t buf[8];
        std::optional<Error> error;
        if (op == Op::exact) {
            if (auto r = opened->read_exact(buf, 4); !r) error = r.error();
        } else if (op == Op::view) {
            if (auto r = opened->read_view(4, buf); !r) error = r.error();
        } else {
            if (auto r = opened->has_more(); !r) error = r.error();
        }
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), ErrorKind::io);
        EXPECT_EQ(error->os_errnum(), EISDIR);
        EXPECT_EQ(error->offset(), 0u);
    }
}
#endif

TEST(ByteSourceFile, OwnerClosesDescriptorAndMovesLeaveSourceEmpty) {
    const Bytes bytes = pattern(100);
    const TempFile file(bytes);
    const std::optional<std::size_t> before = open_fd_count();
    {
        auto a = ByteSource::open_file(file.path());
        auto b = ByteSource::open_file(file.path());
        ASSERT_TRUE(a && b);
        expect_fd_count(before, 2);

        std::uint8_t got[8];
        ASSERT_TRUE(a->read_exact(got, 3));
        ByteSource moved(std::move(*a));
        EXPECT_EQ(moved.position(), 3u);
        ASSERT_TRUE(moved.read_exact(got, 5));
        EXPECT_TRUE(std::equal(got, got + 5, bytes.begin() + 3));
        EXPECT_EQ(a->position(), 0u);
        auto more = a->has_more();
        ASSERT_TRUE(more);
        EXPECT_FALSE(*more);
        expect_fd_count(before, 2);

        // Assigning over a file source closes the file it held.
        moved = std::move(*b);
        expect_fd_count(before, 1);
        EXPECT_EQ(moved.position(), 0u);
        ASSERT_TRUE(moved.read_exact(got, 8));
        EXPECT_TRUE(std::equal(got, got + 8, bytes.begin()));
    }
    expect_fd_count(before, 0);
}

#if !defined(_WIN32)
extern "C" void ignore_signal(int) {}

// A named pipe delivers the data in pieces and the reader is interrupted by
// a signal while it waits (the handler is installed without SA_RESTART, so
// read(2) and open(2) really return EINTR). The bytes must still arrive
// whole. POSIX only: Windows has neither named pipes in the file system nor
// signals that interrupt a read.
TEST(ByteSourceFile, RetriesInterruptedReadsAndCollectsPieces) {
    const std::string path = test::temp_path("fifo");
    test::remove_file(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const Bytes expected = pattern(3000);
    const pthread_t reader = ::pthread_self();
    std::thread writer([&] {
        using namespace std::chrono_literals;
        const int fd = ::open(path.c_str(), O_WRONLY);  // waits for the reader to open
        for (std::size_t piece = 0; piece < 3; ++piece) {
            std::this_thread::sleep_for(20ms);
            ::pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(20ms);
            if (fd >= 0) (void)!::write(fd, expected.data() + piece * 1000, 1000);
        }
        if (fd >= 0) ::close(fd);
    });

    auto opened = ByteSource::open_file(path);
    Bytes got(expected.size());
    Result<void> read = std::unexpected(Error::trailing_bytes());
    Result<bool> more = false;
    if (opened) {
        read = opened->read_exact(got.data(), got.size());
        more = opened->has_more();
    } else {
        // Unblock the writer's open so that the thread can be joined.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        writer.join();
        if (fd >= 0) ::close(fd);
    }
    if (writer.joinable()) writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    test::remove_file(path);

    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(more) << more.error().message();
    EXPECT_FALSE(*more);
    EXPECT_EQ(opened->position(), expected.size());
}
#endif

}  // namespace
}  // namespace tessera
