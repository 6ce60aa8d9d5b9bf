// Row record payload encoder: chooses the descriptor form per row, converts
// fixed-point and single-precision values (falling back to the full double
// form where a value does not fit) and compresses each plane.
#pragma once

#include <cstdint>
#include <span>

#include "buffer.hpp"
#include "plane.hpp"
#include "simd.hpp"
#include "type_code.hpp"

namespace tessera {

// Appends exactly one payload for `row` to `out`. Never fails.
void encode_row(TypeCode type_code, std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out);

// The same with the kernels of one vector level (at most the supported one):
// the bytes are the same at every level.
void encode_row(TypeCode type_code, std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out,
                SimdLevel level);

}  // namespace tessera
