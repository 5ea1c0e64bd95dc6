#pragma once
// Hexadecimal digits, both ways. Writers choose the case their format uses;
// readers choose whether upper-case digits count, and each caller words its
// own error for a text that is not hex.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

enum class HexCase { lower, upper };

// The digit for the low four bits of `value`.
constexpr char hexDigit(unsigned value, HexCase letters = HexCase::lower) noexcept {
    constexpr char lower[] = "0123456789abcdef";
    constexpr char upper[] = "0123456789ABCDEF";
    return (letters == HexCase::lower ? lower : upper)[value & 0xF];
}

// The value of one hex digit; -1 for anything else. Upper-case letters
// count unless `letters` is lower.
constexpr int hexDigitValue(char32_t c, std::optional<HexCase> letters = std::nullopt) noexcept {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (letters != HexCase::upper && c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
    if (letters != HexCase::lower && c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
    return -1;
}

// Two digits a byte, high half first.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
std::string hexEncode(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
// The 8-4-4-4-12 text form of a UUID's 16 bytes (36 characters).
std::string uuidText(std::span<const std::uint8_t, 16> bytes, HexCase letters);

// The bytes of an even number of digits; none for an odd length or any
// other character. Upper-case letters count unless `letters` is lower.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text,
                                                   std::optional<HexCase> letters = std::nullopt);

}  // namespace morvane
