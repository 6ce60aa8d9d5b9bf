// Round-trip fuzz target: bytes -> a row of values -> encode_row ->
// decode_row. The payload must be exactly the bytes the reference encoder
// writes (descriptor form, fall-back, chunking), must decode with both the
// core and the reference decoder, and must read back as the type code's
// rounding of the values; encoding the decoded row again gives the same bytes.
//
// Input: byte 0 picks the type code (value mod 12) and, through value / 12
// mod 4, how the rest becomes values:
//   0: eight bytes per value, the raw bit pattern of a double (NaN payloads,
//      infinities, subnormals, anything);
//   1: five bytes per value, a signed 32-bit integer divided by a power of
//      ten picked by the fifth byte (values on and near a decimal grid, ties);
//   2: one byte per value, a small signed integer (long runs and zeros);
//   3: four bytes per value, the bit pattern of a single widened to double.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "buffer.hpp"
#include "decode.hpp"
#include "encode.hpp"
#include "fuzz_common.hpp"
#include "plane.hpp"

using namespace tessera;
using namespace tessera::fuzz;

namespace {

std::vector<double> values_from(unsigned mode, std::span<const std::uint8_t> in) {
    std::vector<double> row;
    switch (mode) {
        case 0:
            for (std::size_t i = 0; i + 8 <= in.size(); i += 8) {
                std::uint64_t bits = 0;
                for (unsigned k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(in[i + k]) << (8 * k);
                row.push_back(std::bit_cast<double>(bits));
            }
            break;
        case 1:
            for (std::size_t i = 0; i + 5 <= in.size(); i += 5) {
                const auto m = static_cast<std::int32_t>(load_u32le(in.data() + i));
                row.push_back(static_cast<double>(m) / kRefPow10[in[i + 4] % 16]);
            }
            break;
        case 2:
            for (std::uint8_t b : in) row.push_back(static_cast<double>(static_cast<std::int8_t>(b)));
            break;
        default:
            for (std::size_t i = 0; i + 4 <= in.size(); i += 4)
                row.push_back(static_cast<double>(std::bit_cast<float>(load_u32le(in.data() + i))));
            break;
    }
    return row;
}

// The single-precision encoding keeps a NaN's sign and makes it quiet; which
// payload bits survive is the encoder's choice, so NaNs compare loosely there.
bool same_value(double got, double want, bool loose_nan) {
    if (loose_nan && std::isnan(want)) {
        const std::uint64_t bits = bits_of(got);
        return std::isnan(got) && std::signbit(got) == std::signbit(want) && (bits & 0x0008000000000000ULL) != 0;
    }
    return bits_of(got) == bits_of(want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const TypeCode type = type_code_at(data[0]);
    const std::vector<double> row = values_from((data[0] / 12u) % 4u, std::span(data + 1, size - 1));
    const std::size_t n = row.size();
    if (n == 0) return 0;

    PlaneBuffer planes(n);
    std::memset(planes.plane(0), 0x5A, 8 * n);
    ByteBuffer payload;
    encode_row(type, row, planes, payload);

    const RefEncoded want = ref_encode_row(type, row);
    if (want.exact_bytes) {
        FUZZ_CHECK(payload.size() == want.payload.size() &&
                       std::memcmp(payload.data(), want.payload.data(), payload.size()) == 0,
                   "payload differs from the reference encoding (" + std::to_string(payload.size()) + " vs " +
                       std::to_string(want.payload.size()) + " bytes)");
    }

    // Decodable by the format's rules, and by the core to the same bits.
    std::vector<double> reference_row;
    const Result<void> reference = ref_decode_row(type, payload.view(), n, reference_row);
    FUZZ_CHECK(reference.has_value(), "encoded payload is invalid: " + reference.error().message());
    std::vector<double> decoded(n);
    const Result<void> got = decode_row(type, payload.view(), planes, decoded);
    FUZZ_CHECK(got.has_value(), "encoded payload does not decode: " + got.error().message());
    FUZZ_CHECK(same_bits(decoded, reference_row), first_difference(decoded, reference_row));

    // The type code's rounding of the input.
    const bool loose_nan = !want.exact_bytes;
    for (std::size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(same_value(decoded[i], want.decoded[i], loose_nan),
                   first_difference(std::span(decoded).subspan(i, 1), std::span(want.decoded).subspan(i, 1)) +
                       " at destination " + std::to_string(i));
    }

    // What was read back is stored exactly: encoding it again changes
    // nothing. The one exception is a single-precision row whose values all
    // underflowed to zero: it now is a zero row, written as such.
    ByteBuffer again;
    encode_row(type, decoded, planes, again);
    const bool now_zero = std::all_of(decoded.begin(), decoded.end(), [](double v) { return v == 0.0; });
    if (now_zero) {
        FUZZ_CHECK(again.size() == 3 && again.data()[2] == 0x00, "a zero row re-encoded as another form");
    } else {
        FUZZ_CHECK(again.size() == payload.size() && std::memcmp(again.data(), payload.data(), payload.size()) == 0,
                   "re-encoding the decoded row changed the payload");
    }
    return 0;
}
