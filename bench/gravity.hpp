// The synthetic stack of the benchmarks: gravity-style trip tables (towns,
// district numbering, a distance decay per table, noise, the smallest 60 %
// of cells cut, two decimals), the same recipe as bench/run.py's
// gravity_stack with a random stream of its own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "matrix.hpp"

namespace tessera::bench {

// splitmix64: a fixed stream on every platform, unlike the standard
// library's distributions.
struct Random {
    // The splitmix64 state: each next() advances it by a fixed odd step and mixes the new value,
    // so a seed always gives the same stream.
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales them by 2^-53, which gives a value in [0, 1) whose every
    // step is an exact double.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double normal() {  // Box-Muller; one of the pair is enough here
        // Flipping to 1 - uniform() puts u in (0, 1], so log(u) stays finite.
        const double u = 1.0 - uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * uniform());
    }
    double lognormal(double sigma) { return std::exp(sigma * normal()); }
};

// zones x zones values per table, table after table.
inline std::vector<double> gravity_stack(std::size_t zones, std::size_t tables, std::uint64_t seed) {
    Random rng{seed};
    // One town per 150 zones, never fewer than 4: 1000 zones give 6 towns and 3000 give 20.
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
        // District is the 6-unit cell's row in y times 10 plus its column in x, each clamped to
        // 0..9; for example x = 13 and y = 40 give 6 * 10 + 2 = 62.
        zone.district = std::clamp(std::floor(zone.y / 6), 0.0, 9.0) * 10 + std::clamp(std::floor(zone.x / 6), 0.0, 9.0);
    }
    // Zones of one district get neighbouring numbers, ordered by x within it.
    std::sort(z.begin(), z.end(), [](const Zone& a, const Zone& b) {
        return a.district != b.district ? a.district < b.district : a.x < b.x;
    });
    std::vector<double> production(zones), attraction(zones);
    for (std::size_t i = 0; i < zones; ++i) {
        // One shared size makes a zone's production and attraction rise together.
        const double size = rng.lognormal(1.0);
        production[i] = size * rng.lognormal(0.5);
        attraction[i] = size * rng.lognormal(0.8);
    }

    std::vector<double> stack(tables * zones * zones);
    std::vector<double> sorted;
    for (std::size_t t = 0; t < tables; ++t) {
        // Decay rises linearly from 0.04 in the first table to 0.20 in the last; max(1, ...) keeps
        // a single table from dividing by zero.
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
        // Scales the table's total to between 10^6 and 10^7.
        const double scale = std::pow(10.0, 6.0 + rng.uniform()) / sum;
        sorted.assign(table, table + zones * zones);
        // With 1000 zones, cut = 600000, so cells below the value at that rank become 0; ties with
        // it survive.
        const std::size_t cut = sorted.size() * 6 / 10;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(cut), sorted.end());
        const double threshold = sorted[cut];
        for (std::size_t i = 0; i < zones * zones; ++i) {
            table[i] = table[i] < threshold ? 0.0 : std::nearbyint(table[i] * scale * 100.0) / 100.0;
        }
    }
    return stack;
}

inline Matrix make_matrix(std::uint16_t zones, std::size_t tables, char type_code, const std::vector<double>& stack) {
    Schema schema;
    schema.zone_count = zones;
    for (std::size_t t = 0; t < tables; ++t) {
        // The callers pass a code that from_char accepts: the workload uses '2' and 'D', and
        // threads_bench checks its code first.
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

}  // namespace tessera::bench
