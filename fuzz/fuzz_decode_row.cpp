// Fuzz target for decode_row over arbitrary payloads.
//
// Input: byte 0 picks the type code (value mod 12: '0'..'9', 'S', 'D') and,
// through its bit 7, whether the plane buffer's stride has slack beyond n;
// byte 1 picks n (zone_count_at); the rest is the payload, as the reader would
// hand it over. The result must match the reference decoder exactly: the same
// error with the same fields, or the same values bit for bit. On failure the
// output row must be untouched. The plane buffer starts full of junk, as a
// reused buffer does, so a plane that is neither decoded nor cleared shows.
// RowsDecoder then decodes the payload and a shortened copy of it together
// (two rows of one layout are decoded side by side): each row as decode_row
// decodes it, and the first failure in row order with its error.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "decode.hpp"
#include "fuzz_common.hpp"
#include "plane.hpp"

using namespace tessera;
using namespace tessera::fuzz;

namespace {

// A signalling NaN that no successful decode of these inputs should need to
// leave behind untouched; checked bit for bit only after failures.
constexpr std::uint64_t kUntouched = 0x7FF4DEADBEEF0001ULL;
constexpr std::uint64_t kGuard = 0x7FF4600D600D600DULL;
constexpr std::size_t kGuardCount = 16;

// Zone counts reach 65535, and fresh half-megabyte buffers on every run would
// cost more than the decoding: the plane buffer is kept while n and the
// stride stay the same (it is the core's own allocation, so its bounds are
// still checked exactly), and the output row lives between guard values that
// must survive the call.
PlaneBuffer& plane_buffer(std::size_t stride) {
    static std::optional<PlaneBuffer> planes;
    if (!planes || planes->stride() != stride) planes.emplace(stride);
    std::memset(planes->plane(0), 0xA5, 8 * stride);
    return *planes;
}

std::span<double> guarded_row(std::size_t n) {
    static std::vector<double> storage;
    storage.assign(n + 2 * kGuardCount, std::bit_cast<double>(kGuard));
    std::fill_n(storage.begin() + kGuardCount, n, std::bit_cast<double>(kUntouched));
    return std::span(storage).subspan(kGuardCount, n);
}

void check_guards(std::span<double> row) {
    for (std::size_t i = 1; i <= kGuardCount; ++i) {
        FUZZ_CHECK(bits_of(row.data()[-static_cast<std::ptrdiff_t>(i)]) == kGuard, "written before the row");
        FUZZ_CHECK(bits_of(row.data()[row.size() + i - 1]) == kGuard, "written past the row");
    }
}

// The payload and its first two thirds, decoded in one RowsDecoder call.
void check_rows_decoder(TypeCode type, std::span<const std::uint8_t> payload, std::size_t n,
                        const std::vector<double>& first_row) {
    static std::optional<RowsDecoder> decoder;
    static std::size_t decoder_n = 0;
    if (!decoder || decoder_n != n) {
        decoder.emplace(n);
        decoder_n = n;
    }
    const std::span<const std::uint8_t> shortened = payload.first(payload.size() - payload.size() / 3);
    static std::vector<double> rows;
    rows.assign(2 * n, std::bit_cast<double>(kUntouched));
    const RowJob jobs[] = {{type, payload, rows.data()}, {type, shortened, rows.data() + n}};
    const auto got = decoder->decode(jobs);

    static std::vector<double> second_row;
    const Result<void> want_first = ref_decode_row(type, payload, n, second_row);
    if (!want_first) {
        FUZZ_CHECK(!got && got.error().index == 0, "RowsDecoder: the first row should fail");
        FUZZ_CHECK(got.error().error.message() == want_first.error().message(), got.error().error.message());
        return;
    }
    FUZZ_CHECK(same_bits(std::span(rows).first(n), first_row), "RowsDecoder: first row");
    const Result<void> want_second = ref_decode_row(type, shortened, n, second_row);
    if (!want_second) {
        FUZZ_CHECK(!got && got.error().index == 1, "RowsDecoder: the second row should fail");
        FUZZ_CHECK(got.error().error.message() == want_second.error().message(), got.error().error.message());
        return;
    }
    FUZZ_CHECK(got.has_value(), "RowsDecoder rejected valid rows: " + got.error().error.message());
    FUZZ_CHECK(same_bits(std::span(rows).last(n), second_row), "RowsDecoder: second row");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const TypeCode type = type_code_at(data[0] & 0x7F);
    const std::size_t stride_slack = (data[0] & 0x80) ? 7 : 0;
    const std::size_t n = zone_count_at(data[1]);
    const std::span<const std::uint8_t> payload(data + 2, size - 2);

    PlaneBuffer& planes = plane_buffer(n + stride_slack);
    const std::span<double> out = guarded_row(n);

    const Result<void> got = decode_row(type, payload, planes, out);
    check_guards(out);
    static std::vector<double> want_row;
    const Result<void> want = ref_decode_row(type, payload, n, want_row);

    if (!want) {
        check_rows_decoder(type, payload, n, want_row);
        FUZZ_CHECK(!got, "decoded a payload the format rejects with: " + want.error().message());
        FUZZ_CHECK(got.error().message() == want.error().message(),
                   "got \"" + got.error().message() + "\", want \"" + want.error().message() + "\"");
        FUZZ_CHECK(!got.error().offset().has_value());
        for (double v : out) FUZZ_CHECK(bits_of(v) == kUntouched, "output row written on failure");
        return 0;
    }
    FUZZ_CHECK(got.has_value(), "rejected a valid payload: " + got.error().message());
    FUZZ_CHECK(same_bits(out, want_row), first_difference(out, want_row));
    check_rows_decoder(type, payload, n, want_row);
    return 0;
}
