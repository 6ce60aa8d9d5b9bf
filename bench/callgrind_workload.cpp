// A fixed workload for counting instructions under callgrind: a synthetic
// gravity-style stack of trip tables (zones x 10 tables, two decimals, about
// 60 % zeros), written to memory and read back, once stored as fixed point
// "2" and once as "D". Instruction counts are stable from run to run where
// times are not, so a change in the codec shows up as a change in these
// figures even on a busy machine.
//
// Only the four phases are counted: collection is switched on and off around
// each, and a dump per phase names it ("encode 2", "decode 2", ...). Building
// the stack and checking the read-back (bit for bit) stay outside.
//
//   valgrind --tool=callgrind --collect-atstart=no callgrind_workload [zones]
//
// bench/callgrind.sh builds and runs it and prints the counts.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "buffer.hpp"
#include "gravity.hpp"
#include "matrix.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace {

using namespace tessera;
using tessera::bench::gravity_stack;
using tessera::bench::make_matrix;

// noinline and one call each, so that a profile shows them as the roots.
[[gnu::noinline]] void encode_phase(const Matrix& matrix, ByteBuffer& image, const char* label) {
    CALLGRIND_TOGGLE_COLLECT;
    const auto written = write_matrix(matrix, image);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label);
    if (!written) {
        std::fprintf(stderr, "write_matrix failed\n");
        std::exit(1);
    }
}

[[gnu::noinline]] Matrix decode_phase(const ByteBuffer& image, const char* label) {
    CALLGRIND_TOGGLE_COLLECT;
    auto read = read_matrix(std::span<const std::uint8_t>(image.data(), image.size()));
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label);
    if (!read) {
        std::fprintf(stderr, "read_matrix failed\n");
        std::exit(1);
    }
    return std::move(*read);
}

}  // namespace

int main(int argc, char** argv) {
    const long zones_arg = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    if (zones_arg < 1 || zones_arg > 32000) {
        std::fprintf(stderr, "usage: callgrind_workload [zones 1..32000]\n");
        return 2;
    }
    const auto zones = static_cast<std::uint16_t>(zones_arg);
    constexpr std::size_t kTables = 10;
    const std::vector<double> stack = gravity_stack(zones, kTables, 11);
    const auto zeros = static_cast<std::size_t>(std::count(stack.begin(), stack.end(), 0.0));

    for (const char type_code : {'2', 'D'}) {
        const Matrix matrix = make_matrix(zones, kTables, type_code, stack);
        ByteBuffer image(1 << 20);
        const std::string encode_label = std::string("encode ") + type_code;
        const std::string decode_label = std::string("decode ") + type_code;
        encode_phase(matrix, image, encode_label.c_str());
        const Matrix back = decode_phase(image, decode_label.c_str());
        const auto a = matrix.values();
        const auto b = back.values();
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) {
                std::fprintf(stderr, "\"%c\": value %zu differs after the round trip\n", type_code, i);
                return 1;
            }
        }
        std::printf("\"%c\": %u zones x %zu tables, %.1f %% zeros, file image %zu bytes\n", type_code, zones, kTables,
                    100.0 * static_cast<double>(zeros) / static_cast<double>(stack.size()), image.size());
    }
    return 0;
}
