// TypeCode: how a table's values are stored in row records. Fixed point with
// 0..9 decimals, single precision ('S') or double precision ('D'). Two bytes of
// state; a fixed code with ten or more decimals can be built in memory but is
// refused by table validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessera {

struct TypeCode {
    enum class Kind : std::uint8_t { fixed = 0, single = 1, double_ = 2 };

    Kind kind = Kind::fixed;
    std::uint8_t decimals = 0;  // meaningful for Kind::fixed only

    static constexpr TypeCode fixed(std::uint8_t d) { return {Kind::fixed, d}; }
    static constexpr TypeCode single() { return {Kind::single, 0}; }
    static constexpr TypeCode double_() { return {Kind::double_, 0}; }

    // '0'..'9', 'S', 'D'; anything else (lower case included) is no type code.
    static constexpr std::optional<TypeCode> from_char(char c) {
        if (c >= '0' && c <= '9') return fixed(static_cast<std::uint8_t>(c - '0'));
        if (c == 'S') return single();
        if (c == 'D') return double_();
        return std::nullopt;
    }

    constexpr bool is_fixed() const { return kind == Kind::fixed; }

    // One-character form written in table tokens; valid for validated codes.
    constexpr char to_char() const {
        switch (kind) {
            case Kind::single: return 'S';
            case Kind::double_: return 'D';
            case Kind::fixed: break;
        }
        return static_cast<char>('0' + decimals);
    }

    // "3", "S", "D"; "Fixed(12)" for an out-of-range fixed code.
    std::string display() const {
        if (kind == Kind::fixed && decimals > 9) return "Fixed(" + std::to_string(decimals) + ")";
        return std::string(1, to_char());
    }

    // Label used by the invalid-descriptor message: "'S'", "'3'", "fixed(12)".
    std::string label() const {
        if (kind == Kind::fixed && decimals > 9) return "fixed(" + std::to_string(decimals) + ")";
        return std::string{'\'', to_char(), '\''};
    }

    friend constexpr bool operator==(TypeCode a, TypeCode b) {
        return a.kind == b.kind && (a.kind != Kind::fixed || a.decimals == b.decimals);
    }
};

}  // namespace tessera
