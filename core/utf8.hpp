// The one UTF-8 classifier of the core: header texts are checked and decoded
// with it, and quoted texts in messages escape what it refuses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

struct Utf8Step {
    std::size_t length;     // bytes of the sequence, or of its maximal invalid subpart
    bool valid;
    char32_t code_point;    // the sequence's value when valid
};

// Classifies the sequence at p (p < end). Well-formed means the shortest form,
// no surrogates and nothing above U+10FFFF. An invalid sequence reports its
// maximal subpart: the longest prefix that could still have begun a
// well-formed sequence (at least one byte), which is the unit that becomes
// one U+FFFD.
inline Utf8Step utf8_step(const std::uint8_t* p, const std::uint8_t* end) {
    const std::uint8_t b = p[0];
    if (b < 0x80) return {1, true, b};
    std::size_t need;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
        cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        cp = b & 0x0Fu;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        cp = b & 0x07u;
        if (b == 0xF0) lo = 0x90;  // no overlong forms
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false, 0};  // continuation byte, C0, C1 or F5..FF
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (p + i == end || p[i] < lo || p[i] > hi) return {i, false, 0};
        cp = cp << 6 | (p[i] & 0x3Fu);
        lo = 0x80;
        hi = 0xBF;
    }
    return {need, true, cp};
}

}  // namespace tessera
