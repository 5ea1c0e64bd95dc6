/*
 * Checks that a 32-byte recovery key and its 24-word form convert into each other without loss,
 * and that a key pair can be derived from the key repeatably. Keys go out through recoveryWords
 * and come back through recoveryKeyFromWords, and equalBytes compares the result with the start.
 * For refusals, codeAndMessage turns the thrown CoreError into a pair that is compared whole or by
 * its message. The phrase in kWinner feeds the vector, prefix and swap tests, so changing it
 * affects all three.
 */
#include "PouchCore/Crypto/RecoveryWords.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "PouchCore/Crypto/RecoveryWordList.h"
#include "model/CoreError.h"
#include "tests/crypto/SignerTestSupport.h"

using namespace morvane;

namespace {

using testing_support::text;

SecretBytes filledKey(std::uint8_t fill) {
    std::vector<std::uint8_t> k(32, fill);
    return SecretBytes(std::span<const std::uint8_t>(k));
}

// Joins n copies with single spaces and none at the ends, so a caller adding a last word supplies
// its own space; n = 0 gives an empty string.
std::string repeat(const std::string& word, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
    return out;
}

// The code and message of the CoreError that `fn` throws.
template <class Fn>
std::pair<std::string, std::string> codeAndMessage(Fn fn) {
    try {
        fn();
    } catch (const CoreError& e) {
        return {e.code(), e.message()};
    }
    // An empty code can't equal an expected "bad-words" or "bad-input", so a call that wrongly
    // succeeds fails the comparison. Exceptions other than CoreError pass through to the test
    // framework.
    return {"", "no error"};
}

const std::string kWinner =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
    "winner thank year wave sausage worth title";

}  // namespace

TEST(RecoveryWords, ListIsCheckedAndOrdered) {
    const auto& list = recoveryWordList();
    EXPECT_EQ(list.front(), "abandon");
    EXPECT_EQ(list[1], "ability");
    EXPECT_EQ(list.back(), "zoo");
}

// Each word carries 11 bits, so 24 words hold 264: the 256 key bits and 8 checksum bits. The last
// word mixes 3 key bits with the checksum, which is why an all-zero key ends in "art" and not in a
// 24th "abandon".
TEST(RecoveryWords, PublishedVectorsFor256BitEntropy) {
    struct Case {
        std::uint8_t fill;
        std::string words;
    };
    const Case cases[] = {
        {0x00, repeat("abandon", 23) + " art"},
        {0xff, repeat("zoo", 23) + " vote"},
        {0x7f, kWinner},
        {0x80,
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic "
         "avoid letter advice cage absurd amount doctor acoustic bless"},
    };
    for (const auto& c : cases) {
        SecretBytes key = filledKey(c.fill);
        EXPECT_EQ(text(recoveryWords(key)), c.words) << int(c.fill);
        SecretBytes back = recoveryKeyFromWords(SecretBytes(std::string_view(c.words)));
        EXPECT_TRUE(back.equalBytes(key)) << int(c.fill);
    }
}

TEST(RecoveryWords, RandomKeysRoundTrip) {
    // The fixed seed yields the same 200 keys on each run, so a failing round can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> k(32);
        for (auto& b : k) b = static_cast<std::uint8_t>(rng());
        SecretBytes key{std::span<const std::uint8_t>(k)};
        auto indices = recoveryWordIndices(key);
        ASSERT_EQ(indices.size(), 24u);
        // The indices must stay below 2048, the number of values 11 bits can hold.
        for (auto i : indices) ASSERT_LT(i, 2048);
        EXPECT_TRUE(recoveryKeyFromWords(recoveryWords(key)).equalBytes(key));
    }
}

TEST(RecoveryWords, TypedWordParser) {
    const std::string z23 = repeat("zoo", 23);
    struct Case {
        std::string typed;
        std::string code;  // empty: reads as the ff key
        std::string message;
    };
    const std::string unknown = "a word is not on the recovery key's list";
    // The rows also pin the order of the checks. An unknown word wins over a wrong count: 23 + 1 +
    // 40 + 1 = 65 words ending in "zzzz" report the unknown word, not the 65. The count comes
    // before the checksum, so only a phrase of 24 listed words, such as 24 times "zoo", is told
    // that it does not add up.
    const Case cases[] = {
        {z23 + " vote", "", ""},
        {"ZOO " + repeat("Zoo", 22) + " VOTE", "", ""},                       // capitals
        {z23 + " vote", "", ""},
        {"\t, ." + repeat("zoo", 23) + "\n\r vote.,", "", ""},               // separators around and between
        {"zoo\xC2\xB7zoo\xC2\xA0" + repeat("zoo", 21) + " vote", "", ""},    // middle dot, no-break space
        {repeat("zoo", 23) + " vote", "", ""},
        {repeat("zoo", 22) + " zoo-vote", "bad-words", unknown},             // a hyphen joins two words
        {repeat("zoo", 23) + " vot", "bad-words", unknown},                  // three letters of a longer word
        {repeat("zoo", 23) + " votee", "bad-words", unknown},
        {repeat("zoo", 23) + " abcdefghijklmnopq", "bad-words", unknown},   // 17 bytes
        {repeat("zoo", 23), "bad-words", "a recovery key has 24 words, not 23"},
        {repeat("zoo", 25), "bad-words", "a recovery key has 24 words, not 25"},
        {z23 + " vote " + repeat("zoo", 200), "bad-words", "a recovery key has 24 words, not 224"},  // a key, then more
        {z23 + " vote " + repeat("zoo", 40) + " zzzz", "bad-words", unknown},  // words past a key are still checked
        {"", "bad-words", "a recovery key has 24 words, not 0"},
        {repeat("zoo", 24), "bad-words", "the words do not add up; one may be mistyped"},
        {"zoo\xC2" + repeat("zoo", 23), "bad-words", unknown},              // a lone C2 is an ordinary byte
    };
    for (const auto& c : cases) {
        SecretBytes typed{std::string_view(c.typed)};
        if (c.code.empty()) {
            EXPECT_TRUE(recoveryKeyFromWords(typed).equalBytes(filledKey(0xff))) << c.typed;
        } else {
            EXPECT_EQ(codeAndMessage([&] { recoveryKeyFromWords(typed); }), std::make_pair(c.code, c.message))
                << c.typed;
        }
    }
}

TEST(RecoveryWords, FourLetterPrefixesReadAsTheirWord) {
    // "legal winner thank year wave sausage worth useful" typed as prefixes.
    std::string typed;
    std::string word;
    // Runs one step past the end so that the last word, which no space follows, is flushed too.
    // Words at even positions are cut to four letters and the others kept whole, giving "lega
    // winner than year", so both forms are read within one phrase.
    for (std::size_t i = 0, n = 0; i <= kWinner.size(); ++i) {
        if (i == kWinner.size() || kWinner[i] == ' ') {
            if (n > 0) typed += " ";
            typed += (n % 2 == 0) ? word.substr(0, 4) : word;
            ++n;
            word.clear();
        } else {
            word += kWinner[i];
        }
    }
    EXPECT_TRUE(recoveryKeyFromWords(SecretBytes(std::string_view(typed))).equalBytes(filledKey(0x7f))) << typed;
}

TEST(RecoveryWords, SwappedWordsFailTheChecksum) {
    // Both words are on the list and the count is still 24, so the checksum alone can notice the
    // changed order.
    std::string swapped = "winner legal" + kWinner.substr(std::string("legal winner").size());
    EXPECT_EQ(codeAndMessage([&] { recoveryKeyFromWords(SecretBytes(std::string_view(swapped))); }).second,
              "the words do not add up; one may be mistyped");
}

TEST(RecoveryWords, KeyPairIsStableAndLengthChecked) {
    SecretBytes key = filledKey(0x42);
    auto [s1, p1] = recoveryKeyPair(key);
    auto [s2, p2] = recoveryKeyPair(key);
    EXPECT_TRUE(s1.equalBytes(s2));
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(p1.size(), 65u);
    // One byte short of a key; the derivation and the word encoding must both refuse it with the
    // same code and message.
    std::vector<std::uint8_t> shortKey(31, 1);
    const auto expected = std::make_pair(std::string("bad-input"), std::string("a recovery key is 32 bytes"));
    EXPECT_EQ(codeAndMessage([&] { recoveryKeyPair(SecretBytes(std::span<const std::uint8_t>(shortKey))); }), expected);
    EXPECT_EQ(codeAndMessage([&] { recoveryWords(SecretBytes(std::span<const std::uint8_t>(shortKey))); }), expected);
}
