/*
 * Turns spaced hex text into Bytes and back, so expected wire data in the protocol tests can be
 * written and printed as strings such as "6B B6 01 00", plus a concatenation helper.
 */
#pragma once
// Byte helpers shared by the protocol tests.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framed_packet.hpp"

namespace zelk::test {

// "6B B6 01 00" -> {0x6B, 0xB6, 0x01, 0x00}; blanks are ignored.
inline Bytes hex(std::string_view text) {
    // Only ASCII hex digits in either case are accepted; anything else, a tab included, throws.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    Bytes out;
    // high holds the pending first nibble, or -1 when none is pending.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        const int v = nibble(c);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A leftover nibble means an odd digit count, which throws instead of being dropped.
    if (high >= 0) throw std::invalid_argument("odd hex digit count");
    return out;
}

inline std::string to_hex(ByteSpan bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Uppercase pairs split by single spaces, the format of the expected strings, so failures
        // print readable hex.
        if (i) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace zelk::test
