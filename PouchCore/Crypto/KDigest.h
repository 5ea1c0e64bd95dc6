#pragma once
// SHA-256, HMAC-SHA-256, HKDF-SHA-256 and the constant-time byte comparison.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane {

// 32-byte SHA-256 digest.
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes);

// 32-byte HMAC-SHA-256 (RFC 2104).
std::vector<std::uint8_t> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
std::vector<std::uint8_t> hmacSha256(const SecretBytes& key, std::span<const std::uint8_t> message);

// HKDF-SHA-256 (RFC 5869), extract then expand. The output is key material
// and so lives in a SecretBytes. A length above 255 * 32 is bad-input
// "HKDF output is too long".
SecretBytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info, std::size_t length);
SecretBytes hkdfSha256(const SecretBytes& ikm, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info, std::size_t length);
// The two halves on their own (HPKE's labelled derivations use them).
SecretBytes hkdfExtractSha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
SecretBytes hkdfExpandSha256(const SecretBytes& prk, std::span<const std::uint8_t> info, std::size_t length);

// False at once when the lengths differ; otherwise the time does not depend
// on where the bytes differ.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace morvane
