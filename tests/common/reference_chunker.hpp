// The chunking rule of a byte plane written out one byte at a time, as the
// format states it, with no word tricks: the model that the core's encoder is
// compared against by the plane tests and by the round-trip fuzz target.
// Runs of three or more equal bytes become run chunks, everything between
// them literal chunks; either kind holds at most 32767 bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessera::reference {

inline void chunk_plane(std::span<const std::uint8_t> b, std::vector<std::uint8_t>& out) {
    const std::size_t n = b.size();
    constexpr std::size_t kMax = 32767;
    auto equal_run = [&](std::size_t from, std::size_t limit) {
        std::size_t r = 0;
        while (from + r < n && r < limit && b[from + r] == b[from]) ++r;
        return r;
    };
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t r = equal_run(pos, kMax);
        if (r >= 3) {
            out.push_back(static_cast<std::uint8_t>(r & 0xFF));
            out.push_back(static_cast<std::uint8_t>((r >> 8) | 0x80));
            out.push_back(b[pos]);
            pos += r;
            continue;
        }
        // A literal runs up to the next run of three, or to its size limit;
        // the limit may cut a pair of equal bytes, leaving one to the next.
        std::size_t end = pos + r;
        while (end < n) {
            const std::size_t e = equal_run(end, n);
            if (e >= 3) break;
            const std::size_t room = kMax - (end - pos);
            end += std::min(e, room);
            if (room <= e) break;
        }
        const std::size_t c = end - pos;
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>((c >> 8) & 0x7F));
        out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(end));
        pos = end;
    }
}

}  // namespace tessera::reference
