#pragma once
// Size buckets: every sealed plaintext is padded to one of seven sizes so a
// stored record shows only its bucket. A padded block is a 4-byte big-endian
// length L, the L plaintext bytes, then zeros to the bucket's size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane {

inline constexpr std::array<std::size_t, 7> kSizeBuckets = {512, 2048, 8192, 32768, 131072, 524288, 716800};
// The most plaintext one record carries.
inline constexpr std::size_t kMaxRecordPlaintext = 716800 - 4;

// The first bucket that holds n + 4 bytes and is at least `minimum` (0 for
// none). Above the largest: too-large n + " bytes do not fit one record;
// split them".
std::size_t bucketSize(std::size_t n, std::size_t minimum);

// The padded block of the plaintext (errors as bucketSize).
std::vector<std::uint8_t> padRecord(std::span<const std::uint8_t> plaintext, std::size_t minimum);
SecretBytes padRecord(const SecretBytes& plaintext, std::size_t minimum);

// The plaintext of a padded block, checked in this order (all bad-envelope):
// the size is a bucket ("padded block of " + size + " bytes is not a
// bucket"), L fits ("padded length is larger than its block"), the fill is
// zero ("padding is not zero").
std::vector<std::uint8_t> unpadRecord(std::span<const std::uint8_t> block);
SecretBytes unpadRecord(const SecretBytes& block);

}  // namespace morvane
