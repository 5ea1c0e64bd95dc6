#pragma once
// The recovery key: 32 random bytes shown to the user once as 24 list words
// (256 key bits and an 8-bit checksum from SHA-256, 11 bits a word), read
// back from what the user types, and turned into the P-256 key pair that the
// pouch key is wrapped to.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane {

inline constexpr std::size_t kRecoveryKeySize = 32;
inline constexpr std::size_t kRecoveryWordsPerKey = 24;

// The 24 word indices (0 ... 2047) of a 32-byte key.
// bad-input "a recovery key is 32 bytes" for any other length.
std::vector<std::uint16_t> recoveryWordIndices(std::span<const std::uint8_t> key);
std::vector<std::uint16_t> recoveryWordIndices(const SecretBytes& key);

// The 24 words separated by single spaces.
SecretBytes recoveryWords(const SecretBytes& key);

// Reads typed words in place. Separators: tab, line feed, carriage return,
// space, comma, full stop, middle dot and no-break space. A word is a list
// word or exactly its first four letters, A-Z read as a-z. Returns the key,
// or bad-words "a word is not on the recovery key's list", "a recovery key
// has 24 words, not N" or "the words do not add up; one may be mistyped".
SecretBytes recoveryKeyFromWords(const SecretBytes& typed);

// The private scalar and 65-byte public key derived from a recovery key.
std::pair<SecretBytes, std::vector<std::uint8_t>> recoveryKeyPair(const SecretBytes& key);

// Zeroes an index list in place.
void zeroIndices(std::vector<std::uint16_t>& indices) noexcept;

// The fixed derivation texts of the recovery key pair.
inline constexpr std::string_view kRecoverySalt = "morvane/pouch/recovery/v1";  // 25 bytes
inline constexpr std::string_view kRecoveryInfo = "recovery";                   // 8 bytes

}  // namespace morvane
