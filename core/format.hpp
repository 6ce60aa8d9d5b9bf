// The file format's fixed numbers, in one place for the header code, the
// reader, the writer and the row codec: the limits of header records and row
// payloads, the framing of a row record, and the bytes that open a payload.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessera {

// A header record's length field counts itself: 4 bytes at the least.
inline constexpr std::uint32_t kMaxHeaderRecordLength = 1u << 20;  // 1,048,576

// Row record: origin (u16), table (u8), chunk size (u16: the payload + 2),
// then the payload, whose length the 16-bit chunk size bounds.
inline constexpr std::size_t kRecordPrefixSize = 5;
inline constexpr std::size_t kMaxPayloadLength = 65533;

// A payload opens with two preamble bytes and a descriptor.
inline constexpr std::uint8_t kPreamble = 0x80;    // both preamble bytes
inline constexpr std::uint8_t kZeroRow = 0x00;     // descriptor: every value +0.0
inline constexpr std::uint8_t kFullDouble = 0xFF;  // descriptor: all eight planes of the doubles
inline constexpr std::uint8_t kSingle = 0xF8;      // descriptor: single precision with marker plane

// The whole payload of a row whose values are all zero.
inline constexpr std::array<std::uint8_t, 3> kZeroRowPayload = {kPreamble, kPreamble, kZeroRow};

inline bool is_zero_row_payload(std::span<const std::uint8_t> payload) {
    return std::ranges::equal(payload, kZeroRowPayload);
}

// Run and literal chunks of a plane hold at most this many bytes.
inline constexpr std::size_t kMaxChunkCount = 32767;

}  // namespace tessera
