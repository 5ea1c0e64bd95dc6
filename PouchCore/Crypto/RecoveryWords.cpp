/*
 * Converts a 32-byte key to 24 words and back, and derives a P-256 key pair from it. Going out,
 * indicesOf() appends the first SHA-256 byte to the key and cuts the 264 bits into 11-bit indices,
 * which recoveryWords() looks up. Coming back, recoveryKeyFromWords() splits the typed bytes,
 * takeWord() maps each piece to an index, and the reassembled bits are checked against the same
 * hash byte. The scratch types wipe themselves at the end of their scope, so a throw midway clears
 * them too.
 */
#include "PouchCore/Crypto/RecoveryWords.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/RecoveryWordList.h"
#include "model/CoreError.h"

namespace morvane {

static_assert(kRecoverySalt.size() == 25 && kRecoveryInfo.size() == 8);

namespace {

constexpr std::size_t kBitCount = 264;  // 256 key bits and 8 checksum bits
constexpr std::size_t kMaxWordBytes = 16;

[[noreturn]] void badKeyLength() { throw CoreError("bad-input", "a recovery key is 32 bytes"); }
[[noreturn]] void unknownWord() { throw CoreError("bad-words", "a word is not on the recovery key's list"); }

std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keyed by the UTF-8 bytes of every list word and of its first four letters
// (a three-letter word is its own prefix). A key met again takes the later
// index, which with this list only happens where the prefix is the word.
const std::unordered_map<std::string_view, std::uint16_t>& wordByteLookup() {
    // The keys are views into the list's text, so no word is copied. "abandon" and "aban" both
    // give 0, while "abando" is absent and will be refused.
    static const std::unordered_map<std::string_view, std::uint16_t> table = [] {
        std::unordered_map<std::string_view, std::uint16_t> t;
        const auto& list = recoveryWordList();
        for (std::size_t i = 0; i < list.size(); ++i) {
            t[list[i]] = static_cast<std::uint16_t>(i);
            t[list[i].substr(0, 4)] = static_cast<std::uint16_t>(i);
        }
        return t;
    }();
    return table;
}

// Wipes a fixed scratch array when the scope ends, on every path.
template <class T, std::size_t N>
struct ScopedScratch {
    std::array<T, N> data{};
    ~ScopedScratch() { secureZero(data.data(), sizeof(T) * N); }
};

struct ScopedIndices {
    std::vector<std::uint16_t> v;
    ~ScopedIndices() { zeroIndices(v); }
};

// The result is a plain vector that does not wipe itself, yet its indices amount to the key.
// recoveryWords() holds it in a ScopedIndices; other callers need zeroIndices().
std::vector<std::uint16_t> indicesOf(std::span<const std::uint8_t> key) {
    if (key.size() != kRecoveryKeySize) badKeyLength();
    ScopedScratch<std::uint8_t, 33> bytes;
    std::memcpy(bytes.data.data(), key.data(), kRecoveryKeySize);
    {
        auto digest = sha256(key);
        bytes.data[32] = digest[0];
        secureZero(digest.data(), digest.size());
    }
    std::vector<std::uint16_t> indices(kRecoveryWordsPerKey, 0);
    for (std::size_t w = 0; w < kRecoveryWordsPerKey; ++w) {
        std::uint16_t index = 0;
        for (std::size_t b = 0; b < 11; ++b) {
            // Bits count from the top of byte 0. Word 1 starts at j = 11, which is byte 1 shifted
            // right by 4. The last word covers bits 253 to 263: 3 key bits and the 8 checksum
            // bits.
            const std::size_t j = w * 11 + b;
            const int bit = (bytes.data[j / 8] >> (7 - j % 8)) & 1;
            index = static_cast<std::uint16_t>((index << 1) | bit);
        }
        indices[w] = index;
    }
    return indices;
}

// The indices of the words typed so far. Only a key's worth is kept, in a
// fixed array wiped on every path, so a long paste never reallocates pieces
// of the key into freed memory; words past that are only counted.
struct TypedIndices {
    ScopedScratch<std::uint16_t, kRecoveryWordsPerKey> kept;
    std::size_t count = 0;
};

// The lookup key is a view into the word buffer, so the wipe must come after the lookup. Words
// past the 24th are looked up too, so an unknown one there is reported as unknown rather than as a
// wrong count.
void takeWord(ScopedScratch<std::uint8_t, kMaxWordBytes>& word, std::size_t& length, TypedIndices& indices) {
    const auto& lookup = wordByteLookup();
    const std::string_view key(reinterpret_cast<const char*>(word.data.data()), length);
    const auto hit = lookup.find(key);
    if (hit == lookup.end()) unknownWord();
    if (indices.count < kRecoveryWordsPerKey) indices.kept.data[indices.count] = hit->second;
    ++indices.count;
    secureZero(word.data.data(), word.data.size());
    length = 0;
}

}  // namespace

void zeroIndices(std::vector<std::uint16_t>& indices) noexcept {
    if (!indices.empty()) secureZero(indices.data(), indices.size() * sizeof(std::uint16_t));
}

std::vector<std::uint16_t> recoveryWordIndices(std::span<const std::uint8_t> key) { return indicesOf(key); }

std::vector<std::uint16_t> recoveryWordIndices(const SecretBytes& key) {
    return key.withBytes([](std::span<const std::uint8_t> k) { return indicesOf(k); });
}

SecretBytes recoveryWords(const SecretBytes& key) {
    ScopedIndices indices{recoveryWordIndices(key)};
    const auto& list = recoveryWordList();
    ScopedScratch<std::uint8_t, 216> buffer;  // 24 words of at most 8 letters and 23 spaces
    std::size_t used = 0;
    for (std::size_t i = 0; i < indices.v.size(); ++i) {
        if (i > 0) buffer.data[used++] = ' ';
        const auto word = list[indices.v[i]];
        // No bound is checked here: the list loader's limit of 8 letters a word keeps the total at
        // 24 * 8 + 23 = 215 bytes.
        std::memcpy(buffer.data.data() + used, word.data(), word.size());
        used += word.size();
    }
    return SecretBytes(std::span<const std::uint8_t>(buffer.data.data(), used));
}

SecretBytes recoveryKeyFromWords(const SecretBytes& typed) {
    ScopedScratch<std::uint8_t, kMaxWordBytes> word;
    std::size_t length = 0;
    TypedIndices indices;

    typed.withBytes([&](std::span<const std::uint8_t> b) {
        for (std::size_t i = 0; i < b.size(); ++i) {
            const std::uint8_t c = b[i];
            bool separator = c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20 || c == 0x2C || c == 0x2E;
            // These are the UTF-8 forms of U+00B7 and U+00A0. A C2 before anything else is kept as
            // part of the word, which the lookup then refuses.
            if (!separator && c == 0xC2 && i + 1 < b.size() && (b[i + 1] == 0xB7 || b[i + 1] == 0xA0)) {
                separator = true;
                ++i;  // the two bytes count as one separator
            }
            if (separator) {
                // Separators at the start or in a run find length at 0 and add no empty word.
                if (length > 0) takeWord(word, length, indices);
                continue;
            }
            // Keeps the write below inside the buffer. No list word is longer than 8 letters, so a
            // 17th byte already rules out a match.
            if (length == kMaxWordBytes) unknownWord();
            word.data[length++] = (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
        }
    });
    // The last word may end with the input instead of a separator.
    if (length > 0) takeWord(word, length, indices);

    // Must come before the bits are assembled: with too few words, the unused places in kept are
    // still 0 and would pass for real indices.
    if (indices.count != kRecoveryWordsPerKey)
        throw CoreError("bad-words", "a recovery key has " + std::to_string(kRecoveryWordsPerKey) + " words, not " +
                                         std::to_string(indices.count));

    ScopedScratch<std::uint8_t, 33> bytes;
    for (std::size_t w = 0; w < kRecoveryWordsPerKey; ++w) {
        for (std::size_t b = 0; b < 11; ++b) {
            const std::size_t j = w * 11 + b;
            // Reverses indicesOf() with the same j. For w = 1 and b = 0, j is 11, so the mask 128
            // >> 3 = 16 goes into byte 1.
            if ((indices.kept.data[w] >> (10 - b)) & 1) bytes.data[j / 8] = static_cast<std::uint8_t>(bytes.data[j / 8] | (128 >> (j % 8)));
        }
    }
    static_assert(kRecoveryWordsPerKey * 11 == kBitCount);
    SecretBytes key(std::span<const std::uint8_t>(bytes.data.data(), kRecoveryKeySize));
    auto digest = key.withBytes([](std::span<const std::uint8_t> k) { return sha256(k); });
    // With 8 checksum bits, a wrong word that is on the list still passes about once in 256 times,
    // so a match does not prove that this is the right key.
    const bool matches = digest[0] == bytes.data[32];
    secureZero(digest.data(), digest.size());
    if (!matches) {
        key.wipe();
        throw CoreError("bad-words", "the words do not add up; one may be mistyped");
    }
    return key;
}

std::pair<SecretBytes, std::vector<std::uint8_t>> recoveryKeyPair(const SecretBytes& key) {
    if (key.count() != kRecoveryKeySize) badKeyLength();
    // Salt and info are fixed, so the same key gives the same pair again and the words alone are
    // enough to rebuild it.
    SecretBytes material = hkdfSha256(key, asBytes(kRecoverySalt), asBytes(kRecoveryInfo), 48);
    try {
        SecretBytes scalar = scalarFromBytes(material);
        material.wipe();
        auto publicKey = publicKeyOfScalar(scalar);
        return {std::move(scalar), std::move(publicKey)};
    } catch (...) {
        material.wipe();
        throw;
    }
}

}  // namespace morvane
