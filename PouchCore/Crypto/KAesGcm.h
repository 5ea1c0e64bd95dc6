#pragma once
// AES-256-GCM with a 12-byte nonce. Sealed bytes are the ciphertext followed
// by the 16-byte tag; the nonce is never made here, the caller draws or
// derives it and keeps it beside the output.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane {

inline constexpr std::size_t kAesGcmTagSize = 16;
inline constexpr std::size_t kAesGcmNonceSize = 12;

// Refuses a key that is not 32 bytes (bad-input "AES-256-GCM needs a 32-byte
// key"), then a nonce that is not 12 bytes (bad-input "AES-GCM needs a 12-byte
// nonce").
std::vector<std::uint8_t> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);
std::vector<std::uint8_t> aesGcmSeal(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);

// Any fault (key or nonce size, fewer than 16 bytes, failed authentication)
// is decrypt-failed "could not open the " + what. The plaintext is written
// straight into a SecretBytes.
SecretBytes aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                       std::string_view what);
SecretBytes aesGcmOpen(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                       std::string_view what);

// AES-GCM with a 16- or 32-byte key and a 12-byte nonce, without the error
// texts above: for HPKE, whose suite picks the key size. Seal gives nothing
// only on bad sizes; open gives nothing on any fault.
std::optional<std::vector<std::uint8_t>> aesGcmSealAnySize(std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> nonce,
                                                           std::span<const std::uint8_t> plaintext,
                                                           std::span<const std::uint8_t> aad);
std::optional<SecretBytes> aesGcmOpenAnySize(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> sealed,
                                             std::span<const std::uint8_t> aad);

}  // namespace morvane
