/*
 * Mints random ids as text, with a lower-case UUID as the fallback when the caller's random source
 * throws.
 */
#include "PouchCore/Engine/EngineIds.h"

#include <array>
#include <cstdint>
#include <random>

#include "PouchCore/Crypto/KBase32.h"
#include "model/Hex.h"
#include "model/SecretBytes.h"

namespace morvane {

std::string newUUIDText() {
    std::array<std::uint8_t, 16> b{};
    try {
        KSystemRandom().fill(b);
    } catch (...) {
        std::random_device device;
        for (auto& byte : b) byte = static_cast<std::uint8_t>(device() & 0xFF);
    }
    // Marks version 4 in the high half of byte 6 and the UUID variant in the top two bits of byte
    // 8: AB becomes 4B, and FF becomes BF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return uuidText(b, HexCase::lower);
}

std::string newRecordStyleId(KRandom& random) {
    std::array<std::uint8_t, 16> b{};
    try {
        random.fill(b);
    } catch (...) {
        return newUUIDText();
    }
    std::string id = base32Encode(b);
    secureZero(b.data(), b.size());
    // 128 bits at 5 a character need 26 characters, as 25 hold only 125, so the cut loses no
    // random bits.
    return id.substr(0, 26);
}

}  // namespace morvane
