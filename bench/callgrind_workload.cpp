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
#include "matrix.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace {

using namespace tessera;

// splitmix64: a fixed stream on every platform, unlike the standard
// library's distributions.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double normal() {  // Box-Muller; one of the pair is enough here
        const double u = 1.0 - uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * uniform());
    }
    double lognormal(double sigma) { return std::exp(sigma * normal()); }
};

// The same recipe as bench/run.py's gravity_stack (towns, district numbering,
// a distance decay per table, noise, the smallest 60 % of cells cut, two
// decimals), with this file's own random stream.
std::vector<double> gravity_stack(std::size_t zones, std::size_t tables, std::uint64_t seed) {
    Random rng{seed};
    const std::size_t town_count = std::max<std::size_t>(4, zones / 150);
    std::vector<double> tx(town_count), ty(town_count);
    for (std::size_t k = 0; k < town_count; ++k) {
        tx[k] = 60.0 * rng.uniform();
        ty[k] = 60.0 * rng.uniform();
    }
    struct Zone {
        double x, y, district;
    };
    std::vector<Zone> z(zones);
    for (auto& zone : z) {
        const std::size_t town = rng.next() % town_count;
        zone.x = tx[town] + 2.5 * rng.normal();
        zone.y = ty[town] + 2.5 * rng.normal();
        zone.district = std::clamp(std::floor(zone.y / 6), 0.0, 9.0) * 10 + std::clamp(std::floor(zone.x / 6), 0.0, 9.0);
    }
    std::sort(z.begin(), z.end(), [](const Zone& a, const Zone& b) {
        return a.district != b.district ? a.district < b.district : a.x < b.x;
    });
    std::vector<double> production(zones), attraction(zones);
    for (std::size_t i = 0; i < zones; ++i) {
        const double size = rng.lognormal(1.0);
        production[i] = size * rng.lognormal(0.5);
        attraction[i] = size * rng.lognormal(0.8);
    }

    std::vector<double> stack(tables * zones * zones);
    std::vector<double> sorted;
    for (std::size_t t = 0; t < tables; ++t) {
        const double beta = 0.04 + 0.16 * static_cast<double>(t) / static_cast<double>(std::max<std::size_t>(1, tables - 1));
        double* table = stack.data() + t * zones * zones;
        double sum = 0;
        for (std::size_t o = 0; o < zones; ++o) {
            for (std::size_t d = 0; d < zones; ++d) {
                const double distance = std::max(0.5, std::hypot(z[o].x - z[d].x, z[o].y - z[d].y));
                const double v = production[o] * attraction[d] * std::exp(-beta * distance) * rng.lognormal(0.6);
                table[o * zones + d] = v;
                sum += v;
            }
        }
        const double scale = std::pow(10.0, 6.0 + rng.uniform()) / sum;
        sorted.assign(table, table + zones * zones);
        const std::size_t cut = sorted.size() * 6 / 10;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(cut), sorted.end());
        const double threshold = sorted[cut];
        for (std::size_t i = 0; i < zones * zones; ++i) {
            table[i] = table[i] < threshold ? 0.0 : std::nearbyint(table[i] * scale * 100.0) / 100.0;
        }
    }
    return stack;
}

Matrix make_matrix(std::uint16_t zones, std::size_t tables, char type_code, const std::vector<double>& stack) {
    Schema schema;
    schema.zone_count = zones;
    for (std::size_t t = 0; t < tables; ++t) {
        schema.tables.push_back({"purpose_" + std::to_string(t + 1), *TypeCode::from_char(type_code)});
    }
    auto matrix = create_matrix(std::move(schema));
    if (!matrix) {
        std::fprintf(stderr, "create_matrix failed\n");
        std::exit(1);
    }
    std::memcpy(matrix->values_mut().data(), stack.data(), stack.size() * sizeof(double));
    return std::move(*matrix);
}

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
