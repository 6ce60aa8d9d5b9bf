// Reads and writes of the synthetic gravity stack on 1, 2, ... threads:
// wall time of write_rows to memory and to a file, and of read_matrix from
// memory and from a file (each read into a fresh store, so its page faults
// count, as in a real read); and of the streams the package's open_writer
// and iter_rows run on, an OriginWriter to a file and an OriginReader from
// it, a batch of origins per call (as many as 4 MiB of values per thread
// hold, for up to 4 threads, as the package's batches; --origins N fixes
// it). Thread counts alternate within each repetition, so that a busy
// machine slows them alike; medians and the best are reported, with the
// speed-up over the first thread count, and the process's CPU time per
// phase over its wall time (how many cores it kept busy: on a machine
// shared with other work, fewer than it has threads).
//
//   threads_bench [--zones N] [--tables T] [--type C] [--reps R] [--dir D] [--origins N]
//                 [--only WORD] [threads ...]
//                 defaults: 3000 zones, 10 tables, type 2, 7 repetitions,
//                 the file in /tmp, threads 1 2, every phase
// --only runs the phases whose name holds WORD (and the write each read
// needs, untimed), so that a profiler sees one phase alone.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "gravity.hpp"
#include "parallel.hpp"

namespace {

using namespace tessera;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void fail(const char* what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
    std::exit(1);
}

// CPU time of the whole process, every thread included.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Times one phase: wall time into `wall`, CPU time into `cpu`.
template <class F>
void timed(std::vector<double>& wall, std::vector<double>& cpu, F&& body) {
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    body();
    wall.push_back(seconds_since(start));
    cpu.push_back(cpu_seconds() - cpu_start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    long zones = 3000;
    std::size_t tables = 10;
    char type_code = '2';
    int reps = 7;
    std::string dir = "/tmp";
    long origins_per_call = 0;
    std::string only;
    std::vector<unsigned> threads;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--zones") zones = std::strtol(argv[++i], nullptr, 10);
        else if (i + 1 < argc && arg == "--tables") tables = std::strtoul(argv[++i], nullptr, 10);
        else if (i + 1 < argc && arg == "--type") type_code = argv[++i][0];
        else if (i + 1 < argc && arg == "--reps") reps = std::atoi(argv[++i]);
        else if (i + 1 < argc && arg == "--dir") dir = argv[++i];
        else if (i + 1 < argc && arg == "--origins") origins_per_call = std::strtol(argv[++i], nullptr, 10);
        else if (i + 1 < argc && arg == "--only") only = argv[++i];
        else threads.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
    }
    if (threads.empty()) threads = {1, 2};
    if (zones < 1 || zones > 32000 || tables < 1 || tables > 255 || !TypeCode::from_char(type_code) || reps < 1 ||
        origins_per_call < 0) {
        std::fprintf(stderr, "usage: threads_bench [--zones 1..32000] [--tables 1..255] [--type C] [--reps R] "
                             "[--dir D] [--origins N] [--only WORD] [threads ...]\n");
        return 2;
    }

    const std::vector<double> stack = bench::gravity_stack(static_cast<std::size_t>(zones), tables, 11);
    const Matrix matrix = bench::make_matrix(static_cast<std::uint16_t>(zones), tables, type_code, stack);
    const std::vector<TableRows> rows = table_rows(matrix);
    const std::string path = dir + "/tessera_threads_bench_" + std::to_string(::getpid()) + ".mat";

    enum : std::size_t { kWriteMemory, kWriteFile, kReadMemory, kReadFile, kStreamWrite, kStreamRead, kPhases };
    const char* const names[kPhases] = {"write to memory",          "write to a file",
                                        "read from memory",         "read from a file",
                                        "stream origins to a file", "stream origins from a file"};
    const std::string stream_path = path + ".stream";
    const auto wanted = [&](std::size_t phase) {
        return std::string_view(names[phase]).find(only) != std::string_view::npos;
    };
    // A phase left out is not run, except a write in the first repetition:
    // the reads after it need its output.
    const auto run = [&](int rep, std::size_t phase, std::vector<double>& wall, std::vector<double>& cpu_time,
                         auto&& body) {
        if (wanted(phase)) timed(wall, cpu_time, body);
        else if (rep == 0 && (phase == kWriteMemory || phase == kWriteFile || phase == kStreamWrite)) body();
    };
    const std::size_t origin_values = tables * static_cast<std::size_t>(zones);
    // Origins per streamed call for `count` threads.
    auto call_origins = [&](unsigned count) {
        if (origins_per_call > 0) return static_cast<std::size_t>(std::min(origins_per_call, zones));
        const std::size_t bytes = (std::size_t{4} << 20) * std::clamp(count, 1u, 4u);
        return std::clamp<std::size_t>(bytes / (origin_values * 8), 1, static_cast<std::size_t>(zones));
    };
    // The stack as origins: origin o's rows of every table, table-major
    // within it, as the package's writer hands them over.
    std::vector<double> by_origin(matrix.values().size());
    for (std::size_t t = 0; t < tables; ++t)
        for (std::size_t o = 0; o < static_cast<std::size_t>(zones); ++o)
            std::memcpy(&by_origin[(o * tables + t) * static_cast<std::size_t>(zones)],
                        &stack[(t * static_cast<std::size_t>(zones) + o) * static_cast<std::size_t>(zones)],
                        static_cast<std::size_t>(zones) * 8);
    std::vector<double> streamed;
    // times[thread index][phase] over the repetitions, wall and CPU
    using Times = std::vector<std::vector<std::vector<double>>>;
    Times times(threads.size(), std::vector<std::vector<double>>(kPhases));
    Times cpu = times;
    ByteBuffer image;
    // The stack's values ("2" and "D" hold them exactly) read back bit for bit.
    const bool exact = type_code == '2' || type_code == 'D';
    auto check = [&](const Result<Matrix>& m, const char* what) {
        if (!m) fail(what, m.error());
        if (exact && std::memcmp(m->values().data(), matrix.values().data(), matrix.values().size() * 8) != 0) {
            std::fprintf(stderr, "%s: the values read back differ\n", what);
            std::exit(1);
        }
    };
    for (int r = 0; r < reps; ++r) {
        for (std::size_t k = 0; k < threads.size(); ++k) {
            ThreadOptions options;
            options.threads = threads[k];
            run(r, kWriteMemory, times[k][kWriteMemory], cpu[k][kWriteMemory], [&] {
                image.clear();
                if (auto w = write_rows(image, matrix.header(), rows, options); !w) fail("write to memory", w.error());
            });
            run(r, kWriteFile, times[k][kWriteFile], cpu[k][kWriteFile], [&] {
                if (auto w = write_rows(path, matrix.header(), rows, options); !w) fail("write to a file", w.error());
            });
            // The stores are freed outside the timing.
            Result<Matrix> from_memory = std::unexpected(Error::unexpected_eof());
            run(r, kReadMemory, times[k][kReadMemory], cpu[k][kReadMemory],
                [&] { from_memory = read_matrix(image.view(), options); });
            if (wanted(kReadMemory)) check(from_memory, "read from memory");
            from_memory = std::unexpected(Error::unexpected_eof());
            Result<Matrix> from_file = std::unexpected(Error::unexpected_eof());
            run(r, kReadFile, times[k][kReadFile], cpu[k][kReadFile], [&] { from_file = read_matrix(path, options); });
            if (wanted(kReadFile)) check(from_file, "read from a file");
            from_file = std::unexpected(Error::unexpected_eof());

            const std::size_t per_call = call_origins(threads[k]);
            run(r, kStreamWrite, times[k][kStreamWrite], cpu[k][kStreamWrite], [&] {
                auto sink = Sink::open_file(stream_path);
                if (!sink) fail("stream to a file", sink.error());
                auto writer = OriginWriter::open(std::move(*sink), matrix.header());
                if (!writer) fail("stream to a file", writer.error());
                std::vector<TableRows> at(tables);
                for (std::size_t o = 0; o < static_cast<std::size_t>(zones); o += per_call) {
                    for (std::size_t t = 0; t < tables; ++t)
                        at[t] = {&by_origin[(o * tables + t) * static_cast<std::size_t>(zones)], origin_values};
                    const std::size_t left = static_cast<std::size_t>(zones) - o;
                    const auto count = static_cast<std::uint32_t>(std::min(per_call, left));
                    if (auto w = writer->write(at, count, options); !w) fail("stream to a file", w.error());
                }
                auto done = std::move(*writer).finish();
                if (!done) fail("stream to a file", done.error());
            });
            streamed.assign(per_call * origin_values, 0.0);
            // Every origin compared with the stack in the first repetition,
            // outside the timing.
            auto stream_read = [&](bool compare) {
                auto source = ByteSource::open_file(stream_path);
                if (!source) fail("stream from a file", source.error());
                auto reader = OriginReader::open(std::move(*source));
                if (!reader) fail("stream from a file", reader.error());
                for (;;) {
                    const std::size_t first = reader->next_origin() - 1u;
                    auto got = reader->read(static_cast<std::uint32_t>(per_call), streamed, options);
                    if (!got) fail("stream from a file", got.error());
                    if (*got == 0) break;
                    if (compare && std::memcmp(streamed.data(), &by_origin[first * origin_values],
                                               *got * origin_values * 8) != 0) {
                        std::fprintf(stderr, "stream from a file: the values read back differ\n");
                        std::exit(1);
                    }
                }
            };
            if (r == 0 && exact && wanted(kStreamRead)) stream_read(true);
            run(r, kStreamRead, times[k][kStreamRead], cpu[k][kStreamRead], [&] { stream_read(false); });
        }
    }
    ::unlink(path.c_str());
    ::unlink(stream_path.c_str());

    std::printf("%ld zones x %zu tables, type '%c': %.1f MB of values, file %.1f MB; %d repetitions, wall time\n\n",
                zones, tables, type_code, static_cast<double>(matrix.values().size() * 8) / 1e6,
                static_cast<double>(image.size()) / 1e6, reps);
    std::printf("| phase | threads | median ms | best ms | speed-up (medians) | CPU / wall (medians) |\n"
                "|---|---|---|---|---|---|\n");
    for (std::size_t phase = 0; phase < kPhases; ++phase) {
        if (!wanted(phase)) continue;
        const double base = median(times[0][phase]);
        for (std::size_t k = 0; k < threads.size(); ++k) {
            const double m = median(times[k][phase]);
            std::printf("| %s | %u | %.1f | %.1f | %.2f | %.2f |\n", names[phase], threads[k], m * 1e3,
                        *std::min_element(times[k][phase].begin(), times[k][phase].end()) * 1e3, base / m,
                        median(cpu[k][phase]) / m);
        }
    }
    return 0;
}
