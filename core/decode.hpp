// Row record payload decoder: preamble, descriptor byte and byte planes into
// one row of doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "error.hpp"
#include "plane.hpp"
#include "simd.hpp"
#include "type_code.hpp"

namespace tessera {

// Decodes one payload (chunk size - 2 bytes, preamble first) into out
// (n = out.size() values). On failure `out` is untouched; errors carry no offset.
[[nodiscard]] Result<void> decode_row(TypeCode type_code, std::span<const std::uint8_t> payload,
                                      PlaneBuffer& planes, std::span<double> out);
// The same with the kernels of one vector level (at most the supported one);
// the values are the same at every level.
[[nodiscard]] Result<void> decode_row(TypeCode type_code, std::span<const std::uint8_t> payload,
                                      PlaneBuffer& planes, std::span<double> out, SimdLevel level);

// One row for RowsDecoder: its payload, and where its zone_count values go.
struct RowJob {
    TypeCode type_code;
    std::span<const std::uint8_t> payload;
    double* out = nullptr;
};

// The first row of a RowsDecoder call that fails, and its error as decode_row
// gives it.
struct RowsFailure {
    std::size_t index = 0;
    Error error;
};

// Decodes many rows of one zone count at once, with the planes of two
// fixed-point rows (of any layouts) decoded side by side: the chain of chunk
// headers within one row is what bounds a sparse row. Owns its scratch, so
// one decoder serves one thread. Rows may be written out of job order.
class RowsDecoder {
public:
    explicit RowsDecoder(std::size_t zone_count);

    // Every row decoded as decode_row would decode it. On failure: the first
    // failing row in job order with decode_row's error; every row before it
    // is decoded, the failing row is untouched, and rows after it may or may
    // not have been written.
    [[nodiscard]] std::expected<void, RowsFailure> decode(std::span<const RowJob> jobs);
    // The same with the kernels of one vector level (at most the supported one).
    [[nodiscard]] std::expected<void, RowsFailure> decode(std::span<const RowJob> jobs, SimdLevel level);

private:
    std::size_t zone_count_;
    PlaneBuffer a_;
    PlaneBuffer b_;
};

}  // namespace tessera
