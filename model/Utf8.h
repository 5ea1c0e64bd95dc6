#pragma once
// Strict UTF-8: the length of the well-formed sequence that starts at a
// byte, or 0 when none does (a stray continuation byte, C0/C1 or F5..FF, an
// overlong form, an encoded surrogate, a value above U+10FFFF, or a
// sequence cut short by the end of the bytes).

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvane {

inline std::size_t utf8SequenceLength(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    if (at >= bytes.size()) return 0;
    const std::uint8_t lead = bytes[at];
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() - at < length) return 0;
    if (bytes[at + 1] < low || bytes[at + 1] > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (bytes[at + k] < 0x80 || bytes[at + k] > 0xBF) return 0;
    return length;
}

}  // namespace morvane
