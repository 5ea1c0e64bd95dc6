/*
 * Pads plaintext into fixed-size blocks and recovers it after checking the block's form. Padding
 * picks a bucket, allocates it zeroed and writes the length and content; unpadding validates the
 * block and returns the part the length marks out. The SecretBytes overloads share these steps but
 * keep their results in SecretBytes.
 */
#include "PouchCore/Crypto/KSizeBucket.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "PouchCore/Crypto/KByteReader.h"
#include "model/CoreError.h"

namespace morvane {
namespace {

constexpr std::size_t kPrefix = 4;

// The block must be zeroed already and hold at least 4 bytes more than the plaintext, as
// bucketSize ensures.
void writeBlock(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> block) {
    const auto prefix = bigEndianBytes32(static_cast<std::uint32_t>(plaintext.size()));
    std::copy(prefix.begin(), prefix.end(), block.begin());
    if (!plaintext.empty()) std::memcpy(block.data() + kPrefix, plaintext.data(), plaintext.size());
    // The rest of the block is already zero.
}

// The plaintext's place inside a checked block.
std::span<const std::uint8_t> checkedContent(std::span<const std::uint8_t> block) {
    if (std::find(kSizeBuckets.begin(), kSizeBuckets.end(), block.size()) == kSizeBuckets.end()) {
        throw CoreError("bad-envelope", "padded block of " + std::to_string(block.size()) + " bytes is not a bucket");
    }
    // The bucket test above guarantees at least 512 bytes, so the prefix can be read and the
    // subtraction below cannot wrap.
    const std::size_t length = readBigEndian32(block, 0);
    if (length > block.size() - kPrefix) throw CoreError("bad-envelope", "padded length is larger than its block");
    std::uint8_t fill = 0;
    // Collects the padding with OR and tests it once, so the loop does not stop at the first
    // nonzero byte.
    for (std::size_t i = kPrefix + length; i < block.size(); ++i) fill |= block[i];
    if (fill != 0) throw CoreError("bad-envelope", "padding is not zero");
    return block.subspan(kPrefix, length);
}

}  // namespace

std::size_t bucketSize(std::size_t n, std::size_t minimum) {
    // An oversized n becomes a need no bucket meets, which also keeps n + 4 from wrapping. With
    // minimum 0, n = 508 needs 512 and fits the first bucket, while 509 needs 513 and moves to
    // 2048. A minimum above the largest bucket ends in too-large as well.
    const std::size_t needed = n > kMaxRecordPlaintext ? kSizeBuckets.back() + 1 : std::max(n + kPrefix, minimum);
    for (const std::size_t bucket : kSizeBuckets) {
        if (bucket >= needed) return bucket;
    }
    throw CoreError("too-large", std::to_string(n) + " bytes do not fit one record; split them");
}

std::vector<std::uint8_t> padRecord(std::span<const std::uint8_t> plaintext, std::size_t minimum) {
    std::vector<std::uint8_t> block(bucketSize(plaintext.size(), minimum), 0);
    writeBlock(plaintext, block);
    return block;
}

SecretBytes padRecord(const SecretBytes& plaintext, std::size_t minimum) {
    SecretBytes block = SecretBytes::zeros(bucketSize(plaintext.count(), minimum));
    plaintext.withBytes([&](std::span<const std::uint8_t> text) {
        block.withMutableBytes([&](std::span<std::uint8_t> out) { writeBlock(text, out); });
    });
    return block;
}

std::vector<std::uint8_t> unpadRecord(std::span<const std::uint8_t> block) {
    const auto content = checkedContent(block);
    return {content.begin(), content.end()};
}

SecretBytes unpadRecord(const SecretBytes& block) {
    return block.withBytes([](std::span<const std::uint8_t> bytes) { return SecretBytes(checkedContent(bytes)); });
}

}  // namespace morvane
