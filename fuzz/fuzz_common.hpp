// Shared pieces of the fuzz targets: type codes picked by a byte, a check
// that stops the run with a readable report, and a plain reference model of
// the row record format (decoder and encoder, one value and one byte at a
// time, no word tricks) that the core's optimised codec is compared against.
// The model is written from the format's rules, not from the core's code, so
// a disagreement points at one of the two.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "reference_chunker.hpp"
#include "type_code.hpp"

namespace tessera::fuzz {

// '0'..'9' for 0..9, 'S' for 10, 'D' for 11.
inline TypeCode type_code_at(unsigned i) {
    i %= 12;
    if (i < 10) return TypeCode::fixed(static_cast<std::uint8_t>(i));
    return i == 10 ? TypeCode::single() : TypeCode::double_();
}

inline unsigned type_code_slot(TypeCode t) {
    if (t.kind == TypeCode::Kind::single) return 10;
    if (t.kind == TypeCode::Kind::double_) return 11;
    return t.decimals;
}

// Zone counts a byte stands for: 1..250 as they are, then a few sizes where
// chunk counts and 16-bit fields meet their limits. Those are rare on
// purpose: a run over 65535 zones costs as much as a few hundred small ones.
inline constexpr std::size_t kLargeZoneCounts[] = {256, 4096, 32767, 32768, 40000, 65535};
inline constexpr unsigned kFirstLargeZoneByte = 256 - std::size(kLargeZoneCounts);

inline std::size_t zone_count_at(std::uint8_t b) {
    return b < kFirstLargeZoneByte ? std::size_t{b} + 1u : kLargeZoneCounts[b - kFirstLargeZoneByte];
}

// The byte zone_count_at maps to n (n must be one of its values).
inline std::uint8_t zone_count_byte(std::size_t n) {
    for (unsigned b = 0; b < 256; ++b) {
        if (zone_count_at(static_cast<std::uint8_t>(b)) == n) return static_cast<std::uint8_t>(b);
    }
    std::abort();
}

[[noreturn, gnu::cold]] inline void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond, ...)                                               \
    do {                                                                    \
        if (!(cond)) [[unlikely]] ::tessera::fuzz::fail(#cond __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

inline std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

inline bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The first index where two rows differ bit for bit, for reports.
inline std::string first_difference(std::span<const double> got, std::span<const double> want) {
    if (got.size() != want.size())
        return "length " + std::to_string(got.size()) + " != " + std::to_string(want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (bits_of(got[i]) != bits_of(want[i])) {
            char text[160];
            std::snprintf(text, sizeof text, "index %zu: got %a (%016llx), want %a (%016llx)", i, got[i],
                          static_cast<unsigned long long>(bits_of(got[i])), want[i],
                          static_cast<unsigned long long>(bits_of(want[i])));
            return text;
        }
    }
    return "no difference";
}

inline constexpr double kRefPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// ---- Reference decoder -------------------------------------------------

// Expands one plane of n bytes starting at in[pos]; advances pos.
inline Result<void> ref_decode_plane(std::span<const std::uint8_t> in, std::size_t& pos, std::size_t n,
                                     std::uint8_t* plane) {
    std::size_t filled = 0;
    while (filled < n) {
        if (in.size() - pos < 2) return std::unexpected(Error::unexpected_eof());
        const std::size_t count = in[pos] + (in[pos + 1] & 0x7Fu) * 256u;
        const bool run = (in[pos + 1] & 0x80) != 0;
        if (count == 0) return std::unexpected(Error::zero_run_count());
        if (filled + count > n)
            return std::unexpected(Error::plane_size(static_cast<std::uint16_t>(n), filled + count));
        if (run) {
            if (pos + 2 >= in.size()) return std::unexpected(Error::unexpected_eof());
            std::memset(plane + filled, in[pos + 2], count);
            pos += 3;
        } else {
            if (in.size() - pos - 2 < count) return std::unexpected(Error::unexpected_eof());
            std::memcpy(plane + filled, in.data() + pos + 2, count);
            pos += 2 + count;
        }
        filled += count;
    }
    return {};
}

// Decodes `payload` into n values (out is resized to n), or the error the
// format prescribes.
inline Result<void> ref_decode_row(TypeCode type, std::span<const std::uint8_t> payload, std::size_t n,
                                   std::vector<double>& out) {
    if (payload.size() < 3) return std::unexpected(Error::unexpected_eof());
    if (payload[0] != 0x80 || payload[1] != 0x80)
        return std::unexpected(Error::invalid_preamble(payload[0], payload[1]));
    const std::uint8_t d = payload[2];
    const std::span<const std::uint8_t> rest = payload.subspan(3);
    if (d == 0x00) {
        if (!rest.empty()) return std::unexpected(Error::trailing_bytes());
        out.assign(n, 0.0);
        return {};
    }
    out.resize(n);

    // Kept between calls: the model's own buffers need no bounds checking,
    // and fresh megabyte-sized allocations would dominate the run time.
    static std::vector<std::vector<std::uint8_t>> planes(8);
    for (auto& plane : planes) plane.assign(n, 0);
    // Planes 0..count-1, plane k present when bit 7-k of `present` is set.
    auto decode_planes = [&](std::uint8_t present, int count) -> Result<void> {
        std::size_t pos = 0;
        for (int k = 0; k < count; ++k) {
            if (present & (0x80u >> k)) {
                auto r = ref_decode_plane(rest, pos, n, planes[static_cast<std::size_t>(k)].data());
                if (!r) return r;
            }
        }
        if (pos != rest.size()) return std::unexpected(Error::trailing_bytes());
        return {};
    };
    auto assemble_doubles = [&] {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t bits = 0;
            for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(planes[static_cast<std::size_t>(k)][i]) << (8 * k);
            out[i] = std::bit_cast<double>(bits);
        }
    };

    if (d == 0xFF || type.kind == TypeCode::Kind::double_) {
        auto r = decode_planes(d, 8);
        if (!r) return std::unexpected(std::move(r).error());
        assemble_doubles();
        return {};
    }
    if (type.kind == TypeCode::Kind::single) {
        if (d != 0xF8) return std::unexpected(Error::invalid_descriptor(type, d));
        auto r = decode_planes(0xF8, 5);
        if (!r) return std::unexpected(std::move(r).error());
        for (std::size_t i = 0; i < n; ++i) {
            if (planes[4][i] != 0xFF) return std::unexpected(Error::invalid_float32_marker(i, planes[4][i]));
        }
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t fb = 0;
            for (int k = 0; k < 4; ++k) fb |= static_cast<std::uint32_t>(planes[static_cast<std::size_t>(k)][i]) << (8 * k);
            // The exact widening keeps a NaN's payload and signalling state.
            const std::uint32_t sign = fb >> 31, exponent = (fb >> 23) & 0xFF, fraction = fb & 0x7FFFFF;
            std::uint64_t bits;
            if (exponent == 0xFF) {
                bits = (static_cast<std::uint64_t>(sign) << 63) | 0x7FF0000000000000ULL |
                       (static_cast<std::uint64_t>(fraction) << 29);
            } else {
                bits = bits_of(static_cast<double>(std::bit_cast<float>(fb)));
            }
            out[i] = std::bit_cast<double>(bits);
        }
        return {};
    }
    // Fixed point, whatever the table's decimals.
    if (d & 0x07) return std::unexpected(Error::invalid_descriptor(type, d));
    auto r = decode_planes(d, 5);
    if (!r) return std::unexpected(std::move(r).error());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t m = 0;
        for (int k = 0; k < 4; ++k) m |= static_cast<std::uint32_t>(planes[static_cast<std::size_t>(k)][i]) << (8 * k);
        double v = static_cast<double>(m);
        if (d & 0x08) {
            const std::uint8_t s = planes[4][i];
            v = v / kRefPow10[s >> 4];
            if (s & 1) v = -v;
        }
        out[i] = v;
    }
    return {};
}

// ---- Reference encoder -------------------------------------------------

// What the encoder must write for `row`, and the values that must read back.
struct RefEncoded {
    std::vector<std::uint8_t> payload;
    std::vector<double> decoded;
    bool exact_bytes = true;  // false when a single-precision NaN's quiet payload is the encoder's choice
};

inline RefEncoded ref_encode_row(TypeCode type, std::span<const double> row) {
    const std::size_t n = row.size();
    RefEncoded result;
    std::vector<std::uint8_t>& out = result.payload;
    out = {0x80, 0x80};

    bool zero = true;
    for (double v : row) zero = zero && v == 0.0;
    if (zero) {
        out.push_back(0x00);
        result.decoded.assign(n, 0.0);
        return result;
    }

    std::vector<std::vector<std::uint8_t>> planes(8, std::vector<std::uint8_t>(n, 0));
    auto put_planes = [&](std::uint8_t descriptor, int count, bool skip_zero_planes) {
        out.push_back(descriptor);
        for (int k = 0; k < count; ++k) {
            if (skip_zero_planes && !(descriptor & (0x80u >> k))) continue;
            reference::chunk_plane(planes[static_cast<std::size_t>(k)], out);
        }
    };
    auto split_doubles = [&]() {
        std::uint8_t present = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t bits = bits_of(row[i]);
            for (int k = 0; k < 8; ++k) {
                const auto byte = static_cast<std::uint8_t>(bits >> (8 * k));
                planes[static_cast<std::size_t>(k)][i] = byte;
                if (byte) present |= static_cast<std::uint8_t>(0x80u >> k);
            }
        }
        return present;
    };
    auto full_double = [&] {
        result.exact_bytes = true;  // every bit is kept, NaNs included
        split_doubles();
        put_planes(0xFF, 8, false);
        result.decoded.assign(row.begin(), row.end());
    };

    if (type.kind == TypeCode::Kind::double_) {
        const std::uint8_t present = split_doubles();
        put_planes(present, 8, true);
        result.decoded.assign(row.begin(), row.end());
        return result;
    }

    if (type.kind == TypeCode::Kind::single) {
        std::vector<std::uint32_t> singles(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double v = row[i];
            const float f = static_cast<float>(v);
            if (std::isfinite(v) && std::isinf(f)) {
                full_double();
                return result;
            }
            if (std::isnan(v)) result.exact_bytes = false;
            singles[i] = std::bit_cast<std::uint32_t>(f);
        }
        result.decoded.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (int k = 0; k < 4; ++k) planes[static_cast<std::size_t>(k)][i] = static_cast<std::uint8_t>(singles[i] >> (8 * k));
            planes[4][i] = 0xFF;
            result.decoded[i] = static_cast<double>(std::bit_cast<float>(singles[i]));
        }
        put_planes(0xF8, 5, false);
        return result;
    }

    // Fixed point with d decimals.
    const double s = kRefPow10[type.decimals];
    std::vector<std::uint32_t> magnitudes(n);
    std::vector<std::uint8_t> scales(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = row[i];
        if (!std::isfinite(v)) {
            full_double();
            return result;
        }
        const double r = std::nearbyint(v * s);  // default mode: ties to even
        if (std::isinf(r) || std::fabs(r) > 4294967295.0) {
            full_double();
            return result;
        }
        magnitudes[i] = static_cast<std::uint32_t>(std::fabs(r));
        scales[i] = magnitudes[i] == 0 ? 0 : static_cast<std::uint8_t>(type.decimals * 16 + (std::signbit(r) ? 1 : 0));
    }
    std::uint8_t present = 0;
    result.decoded.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 4; ++k) planes[static_cast<std::size_t>(k)][i] = static_cast<std::uint8_t>(magnitudes[i] >> (8 * k));
        planes[4][i] = scales[i];
        for (int k = 0; k < 5; ++k) {
            if (planes[static_cast<std::size_t>(k)][i]) present |= static_cast<std::uint8_t>(0x80u >> k);
        }
        const double m = static_cast<double>(magnitudes[i]);
        result.decoded[i] = magnitudes[i] == 0 ? 0.0 : (scales[i] & 1 ? -(m / s) : m / s);
    }
    if (present == 0) {
        // Every magnitude rounded to zero: the zero row.
        out.push_back(0x00);
        return result;
    }
    put_planes(present, 5, true);
    return result;
}

}  // namespace tessera::fuzz
