// Row codec throughput against plain memory copying. Each case encodes a
// whole table (n rows of n zones) into one payload buffer, or decodes those
// payloads into its own n x n destination; the same run times a memcpy of
// n x n doubles, and every case is reported as copy time / case time (1.0 =
// copy speed). Rows are decoded many at a time, as the reader does. Times are the thread's CPU time, best of several runs.
// Allocations during the timed loops are counted through a malloc hook and
// must be zero: the codec reuses its caller's buffers.
//
//   codec_bench [--reps R] [--only TEXT] [n ...]
//       n: default 1000 5000 10000; R: best of R runs (default 20 / 5 / 3 by
//       size); TEXT: only the cases whose name contains it (for profiling
//       one case, e.g. under callgrind)
#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include "decode.hpp"
#include "encode.hpp"
#include "simd.hpp"

// Counting hook: every malloc, calloc and realloc of the process (operator
// new included) passes through here while `g_counting` is set. Left out
// under AddressSanitizer, which replaces the allocator itself.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSERA_BENCH_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESSERA_BENCH_ASAN 1
#endif

#if defined(__GLIBC__) && !defined(TESSERA_BENCH_ASAN)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}
namespace {
bool g_counting = false;
std::uint64_t g_allocations = 0;
}  // namespace
extern "C" {
void* malloc(std::size_t size) {
    if (g_counting) ++g_allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    if (g_counting) ++g_allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
    if (g_counting) ++g_allocations;
    return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}
constexpr bool kCountingAllocations = true;
#else
namespace {
bool g_counting = false;
std::uint64_t g_allocations = 0;
}  // namespace
constexpr bool kCountingAllocations = false;
#endif

namespace {

using tessera::ByteBuffer;
using tessera::PlaneBuffer;
using tessera::TypeCode;

// An n x n table of doubles, its pages touched before any timing.
struct Table {
    explicit Table(std::size_t zones) : n(zones), values(new double[zones * zones]) {
        std::memset(values.get(), 0, n * n * sizeof(double));
    }
    double* row(std::size_t i) { return values.get() + i * n; }
    std::size_t n;
    std::unique_ptr<double[]> values;
};

enum class Fill { zero, sparse_fixed, dense_fixed, random };

struct Case {
    const char* name;
    TypeCode type_code;
    Fill fill;
};

const Case kCases[] = {
    {"zero rows", TypeCode::fixed(2), Fill::zero},
    {"sparse fixed '2' (90% zeros)", TypeCode::fixed(2), Fill::sparse_fixed},
    {"dense fixed '2'", TypeCode::fixed(2), Fill::dense_fixed},
    {"'S' random", TypeCode::single(), Fill::random},
    {"'D' random", TypeCode::double_(), Fill::random},
};

void fill_table(Table& t, Fill fill) {
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<std::int64_t> cents(1, 1'000'000);  // 0.01 .. 10000.00
    std::uniform_real_distribution<double> real(0.0, 1000.0);
    double* v = t.values.get();
    const std::size_t count = t.n * t.n;
    switch (fill) {
        case Fill::zero: std::fill(v, v + count, 0.0); break;
        case Fill::sparse_fixed:
            for (std::size_t i = 0; i < count; ++i)
                v[i] = rng() % 10 == 0 ? static_cast<double>(cents(rng)) / 100.0 : 0.0;
            break;
        case Fill::dense_fixed:
            for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<double>(cents(rng)) / 100.0;
            break;
        case Fill::random:
            for (std::size_t i = 0; i < count; ++i) v[i] = real(rng);
            break;
    }
}

// What a value reads back as (the test suite checks these rules in detail;
// here it only guards against timing something that does not decode right).
double expected_value(TypeCode tc, double v) {
    if (tc.kind == TypeCode::Kind::single) return static_cast<double>(static_cast<float>(v));
    return v;  // the fills use values that fixed point "2" and "D" hold exactly
}

// CPU time of this thread: on a shared machine the time the thread spends
// descheduled is left out, which wall time would add at random.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int g_reps = 0;                  // from --reps; 0 = by size
const char* g_only = nullptr;    // from --only; nullptr = every case

int repetitions(std::size_t n) {
    if (g_reps > 0) return g_reps;
    return n <= 1000 ? 20 : (n <= 5000 ? 5 : 3);
}

struct Timing {
    double best = 1e300;
    std::uint64_t allocations = 0;
};

template <class F>
Timing time_best(int reps, F&& body) {
    Timing t;
    for (int r = 0; r < reps; ++r) {
        g_allocations = 0;
        g_counting = true;
        const double start = thread_seconds();
        body();
        const double s = thread_seconds() - start;
        g_counting = false;
        t.best = std::min(t.best, s);
        t.allocations += g_allocations;
    }
    return t;
}

void run(std::size_t n) {
    const int reps = repetitions(n);
    Table source(n), dest(n);

    // The reference: one copy of n x n doubles into a separate buffer.
    fill_table(source, Fill::random);
    const Timing copy = time_best(reps, [&] {
        std::memcpy(dest.values.get(), source.values.get(), n * n * sizeof(double));
    });
    const double values = static_cast<double>(n * n);
    const double copy_ns = copy.best * 1e9 / values;
    std::printf("| %zu | memcpy of n x n doubles | %.2f | %.2f | 1.00 | %.2f | %.2f | 1.00 | %.1f | - |\n", n,
                copy.best * 1e3, copy_ns, copy.best * 1e3, copy_ns, static_cast<double>(n * n * sizeof(double)) / 1e6);

    for (const Case& c : kCases) {
        if (g_only != nullptr && std::strstr(c.name, g_only) == nullptr) continue;
        fill_table(source, c.fill);
        PlaneBuffer planes(n);
        ByteBuffer payloads;
        std::vector<std::size_t> offsets(n + 1);

        // One untimed pass sizes the payload buffer; the timed passes reuse it.
        auto encode_table = [&] {
            payloads.clear();
            for (std::size_t i = 0; i < n; ++i) {
                offsets[i] = payloads.size();
                tessera::encode_row(c.type_code, {source.row(i), n}, planes, payloads);
            }
            offsets[n] = payloads.size();
        };
        encode_table();
        const Timing enc = time_best(reps, encode_table);

        // Decoded as the reader decodes a batch: every row in one call.
        bool ok = true;
        tessera::RowsDecoder decoder(n);
        std::vector<tessera::RowJob> jobs(n);
        for (std::size_t i = 0; i < n; ++i) {
            jobs[i] = {c.type_code, {payloads.data() + offsets[i], offsets[i + 1] - offsets[i]}, dest.row(i)};
        }
        auto decode_table = [&] { ok &= decoder.decode(jobs).has_value(); };
        const Timing dec = time_best(reps, decode_table);

        for (std::size_t i = 0; i < n * n && ok; ++i) {
            ok = std::bit_cast<std::uint64_t>(dest.values[i]) ==
                 std::bit_cast<std::uint64_t>(expected_value(c.type_code, source.values[i]));
        }
        if (!ok) {
            std::fprintf(stderr, "decoded values differ for %s, n=%zu\n", c.name, n);
            std::exit(1);
        }
        std::printf("| %zu | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %" PRIu64 " |\n", n, c.name,
                    enc.best * 1e3, enc.best * 1e9 / values, copy.best / enc.best, dec.best * 1e3,
                    dec.best * 1e9 / values, copy.best / dec.best,
                    static_cast<double>(payloads.size()) / 1e6, enc.allocations + dec.allocations);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            g_reps = std::atoi(argv[++i]);
            continue;
        }
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            g_only = argv[++i];
            continue;
        }
        sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (sizes.empty()) sizes = {1000, 5000, 10000};
    if (g_reps > 0) {
        std::printf("Best of %d runs. Ratio = memcpy time / case time.\n", g_reps);
    } else {
        std::printf("Best of 20 / 5 / 3 runs for n <= 1000 / 5000 / larger. Ratio = memcpy time / case time.\n");
    }
    std::printf("Kernels: %s (supported here: %s; TESSERA_SIMD=scalar|sse2|avx2 chooses a lower one).\n",
                tessera::simd_level_name(tessera::simd_level()),
                tessera::simd_level_name(tessera::supported_simd_level()));
    std::printf("Allocations are counted in the timed runs%s.\n\n",
                kCountingAllocations ? "" : " (not available in this build: shown as 0)");
    std::printf(
        "| n | case | encode ms | encode ns/value | encode ratio | decode ms | decode ns/value | decode ratio | "
        "payload MB | allocations |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t n : sizes) run(n);
    return 0;
}
