/*
 * Turns bytes into hexadecimal text, plain or grouped as a UUID, and such plain text back into
 * bytes. The writers emit the high half of each byte first, and the decoder pairs digits the same
 * way, returning none for the whole text at the first bad pair.
 */
#include "model/Hex.h"

namespace morvane {

void appendHex(std::string& out, std::span<const std::uint8_t> bytes, HexCase letters) {
    out.reserve(out.size() + bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(hexDigit(b >> 4, letters));
        // hexDigit masks to the low four bits, so the byte goes in whole: 0xA7 gives '7' here.
        out.push_back(hexDigit(b, letters));
    }
}

std::string hexEncode(std::span<const std::uint8_t> bytes, HexCase letters) {
    std::string out;
    appendHex(out, bytes, letters);
    return out;
}

std::string uuidText(std::span<const std::uint8_t, 16> bytes, HexCase letters) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before these bytes: 32 digits and 4 hyphens fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hexDigit(bytes[i] >> 4, letters));
        out.push_back(hexDigit(bytes[i], letters));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text, std::optional<HexCase> letters) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigitValue(static_cast<unsigned char>(text[2 * i]), letters);
        const int low = hexDigitValue(static_cast<unsigned char>(text[2 * i + 1]), letters);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

}  // namespace morvane
