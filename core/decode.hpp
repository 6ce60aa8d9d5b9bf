// Row record payload decoder: preamble, descriptor byte and byte planes into
// one row of doubles.
#pragma once

#include <cstdint>
#include <span>

#include "error.hpp"
#include "plane.hpp"
#include "type_code.hpp"

namespace tessera {

// Decodes one payload (chunk size - 2 bytes, preamble first) into out
// (n = out.size() values). On failure `out` is untouched; errors carry no offset.
[[nodiscard]] Result<void> decode_row(TypeCode type_code, std::span<const std::uint8_t> payload,
                                      PlaneBuffer& planes, std::span<double> out);

}  // namespace tessera
