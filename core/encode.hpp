// Row record payload encoder: chooses the descriptor form per row, converts
// fixed-point and single-precision values (falling back to the full double
// form where a value does not fit) and compresses each plane.
#pragma once

#include <cstdint>
#include <span>

#include "buffer.hpp"
#include "plane.hpp"
#include "type_code.hpp"

namespace tessera {

// Appends exactly one payload for `row` to `out`. Never fails.
void encode_row(TypeCode type_code, std::span<const double> row, PlaneBuffer& planes, ByteBuffer& out);

}  // namespace tessera
