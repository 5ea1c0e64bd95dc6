/*
 * Turns bytes into text five bits at a time, highest bits first, carrying the rest over in a small
 * bit buffer.
 */
#include "PouchCore/Crypto/KBase32.h"

namespace morvane {

std::string base32Encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;  // holds fewer than 13 pending bits
    int bits = 0;
    for (const std::uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kAlphabet[(buffer >> bits) & 0x1f]);
        }
        buffer &= (1u << bits) - 1;
    }
    // The byte 0xff gives 31, then its 3 leftover bits become 28: "74".
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1f]);
    return out;
}

}  // namespace morvane
