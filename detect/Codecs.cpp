/*
 * Computes CRC-32 checksums, writes base62 digits, and decodes base64, base32 and UTF-8. The CRC
 * and base64 functions look their values up in two tables that are built on first use and shared
 * afterwards. The two decoders work alike: they gather bits in an accumulator, write a byte as
 * soon as eight are pending, and return none at the first unit outside their alphabet.
 */
#include "detect/Codecs.h"

#include <algorithm>
#include <array>

namespace morvane::detect::Codecs {

namespace {

const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Eight steps take one input byte bit by bit, lowest bit first, so the checksum loops
            // need a single lookup per byte.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// 128 entries; -1 outside the alphabet. "+" and "-" are 62, "/" and "_" 63.
const std::array<std::int8_t, 128>& base64Table() {
    static const std::array<std::int8_t, 128> table = [] {
        std::array<std::int8_t, 128> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        t['-'] = 62;
        t['_'] = 63;
        return t;
    }();
    return table;
}

}  // namespace

std::uint32_t crc32(const Units& text) noexcept {
    const auto& t = crcTable();
    std::uint32_t c = 0xFFFFFFFFu;
    // Only the low byte enters the sum: U+0141 has the same effect as "A" (0x41).
    for (char16_t u : text) c = t[(c ^ static_cast<std::uint8_t>(u & 0xFF)) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
    const auto& t = crcTable();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

Units base62(std::uint32_t n, std::size_t width) {
    static constexpr char16_t alphabet[] = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    Units digits;
    while (n > 0) {
        digits.a.push_back(alphabet[n % 62]);
        n /= 62;
    }
    while (digits.size() < width) digits.a.push_back(u'0');
    // Digits and padding were both pushed at the low end, so one reversal places them: 62 at width
    // 4 is pushed as 0, 1, 0, 0 and becomes "0010".
    std::reverse(digits.a.begin(), digits.a.end());
    return digits;
}

std::optional<Bytes> base64Decode(const Units& text, std::size_t maxBytes) {
    std::size_t n = text.size();
    std::size_t pad = 0;
    while (n > 0 && text[n - 1] == u'=') {
        --n;
        ++pad;
    }
    if (pad > 2) return std::nullopt;
    // Counted without the padding and before anything is reserved, so an oversized text costs no
    // memory. Three units give 18 / 8 = 2 bytes.
    const std::size_t outSize = n * 6 / 8;
    if (outSize > maxBytes) return std::nullopt;
    const auto& t = base64Table();
    Bytes out;
    out.reserve(outSize);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t u = text[i];
        // The range test must come first, since the table has 128 entries. An "=" that is not at
        // the end is still within n and fails here.
        if (u >= 128 || t[u] < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(t[u]);
        bits += 6;
        if (bits >= 8) {
            // At most 12 bits are pending here, so what the shifts push out of acc has already
            // been written.
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::optional<Bytes> base32Decode(const Units& text) {
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char16_t u : text) {
        std::uint32_t v;
        if (u >= u'A' && u <= u'Z') {
            v = static_cast<std::uint32_t>(u - u'A');
        } else if (u >= u'2' && u <= u'7') {
            v = static_cast<std::uint32_t>(u - u'2' + 26);
        } else {
            return std::nullopt;
        }
        acc = (acc << 5) | v;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::optional<Units> utf8Units(std::span<const std::uint8_t> bytes) {
    auto units = Units::fromUTF8(bytes);
    // The test for empty guards the access to the first unit.
    if (units && !units->empty() && (*units)[0] == 0xFEFF) units->a.erase(units->a.begin());
    return units;
}

}  // namespace morvane::detect::Codecs
