/*
 * Checks the keys and texts a pouch derives from its root key, pouch key and password. Fixed byte
 * patterns go in through filled(); results are compared as secrets or copied out with str(), and
 * refusals are read from failure() as one "code: message" string. The tests share no state, so
 * their order does not matter. Expected labels and wrap texts are literals, so a changed format
 * fails here even when writer and reader still agree.
 */
#include "PouchCore/Crypto/PouchKDF.h"

#include <gtest/gtest.h>

#include <string>

#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/KEnvelope.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/RecoveryWords.h"
#include "model/CoreError.h"
#include "tests/crypto/SignerTestSupport.h"

using namespace morvane;

namespace {

using testing_support::failure;

SecretBytes filled(std::size_t n, std::uint8_t v) {
    std::vector<std::uint8_t> b(n, v);
    return SecretBytes(std::span<const std::uint8_t>(b));
}

std::string str(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::string str(const SecretBytes& s) {
    return s.withBytes([](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); });
}

}  // namespace

// Every fixed text is part of the stored formats: a change here breaks every
// pouch already written, so they are pinned byte for byte.
TEST(PouchKDF, LabelsArePinned) {
    namespace L = PouchKDF::labels;
    const std::pair<std::string_view, std::string_view> pinned[] = {
        {L::domain, "morvane/pouch/v1"},
        {L::keyring, "morvane/pouch/keyring/v1"},
        {L::keyringMac, "morvane/pouch/keyring-mac/v1"},
        {L::rootWrap, "morvane/pouch/root-wrap/v1"},
        {L::prevWrap, "morvane/pouch/prev-wrap/v1"},
        {L::names, "morvane/pouch/names/v1"},
        {L::duplicate, "morvane/pouch/duplicate/v1"},
        {L::values, "morvane/pouch/values/v1"},
        {L::kek, "morvane/pouch/kek/v1"},
        {L::deviceWrap, "morvane/pouch/device-wrap/v1"},
        {L::recoveryWrap, "morvane/pouch/recovery-wrap/v1"},
        {L::kekWrap, "morvane/pouch/kek-wrap/v1"},
        {kRecoverySalt, "morvane/pouch/recovery/v1"},
        {kRecoveryInfo, "recovery"},
        {kEcWrapLabel, "morvane/ec-wrap/v1"},
        {kEnvelopeWrapLabel, "morvane/wrap/v1"},
    };
    for (const auto& [label, text] : pinned) EXPECT_EQ(label, text);
}

TEST(PouchKDF, KekChecksRootAndSeparatesModes) {
    SecretBytes root = filled(32, 1);
    SecretBytes pw = filled(32, 2);
    SecretBytes emptyPw{std::string_view("")};
    // 31 and 33 sit on both sides of the one accepted length, so a root key is neither padded nor
    // cut to fit.
    EXPECT_EQ(failure([&] { PouchKDF::kek(filled(31, 1), nullptr, "p"); }), "bad-input: the root key is 32 bytes");
    EXPECT_EQ(failure([&] { PouchKDF::kek(filled(33, 1), nullptr, "p"); }), "bad-input: the root key is 32 bytes");

    // Root and pouch id stay the same in these three calls, so the differences below come from the
    // password argument alone.
    SecretBytes nopw = PouchKDF::kek(root, nullptr, "pouch-a");
    SecretBytes withPw = PouchKDF::kek(root, &pw, "pouch-a");
    SecretBytes withEmpty = PouchKDF::kek(root, &emptyPw, "pouch-a");
    EXPECT_EQ(nopw.count(), 32u);
    EXPECT_FALSE(nopw.equalBytes(withPw));
    EXPECT_FALSE(nopw.equalBytes(withEmpty));  // an empty password key still selects "pw"
    EXPECT_TRUE(PouchKDF::kek(root, &pw, "pouch-a").equalBytes(withPw));
    // The pouch id is the salt.
    EXPECT_FALSE(PouchKDF::kek(root, nullptr, "pouch-b").equalBytes(nopw));
    EXPECT_FALSE(PouchKDF::keyringKey(root, "pouch-a").equalBytes(PouchKDF::keyringKey(root, "pouch-b")));
}

TEST(PouchKDF, DerivationsAreDistinctAndDeterministic) {
    SecretBytes pouchKey = filled(32, 7);
    // The order matters: keys[2] is compared with a second namesKey call below. Six keys give 15
    // pairs, as j starts at i + 1 and no key meets itself.
    const SecretBytes keys[] = {PouchKDF::rootWrapKey(pouchKey), PouchKDF::prevWrapKey(pouchKey),
                                PouchKDF::namesKey(pouchKey), PouchKDF::duplicateKey(pouchKey),
                                PouchKDF::keyringMacKey(pouchKey), PouchKDF::valuesScalar(pouchKey)};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        EXPECT_EQ(keys[i].count(), 32u);
        for (std::size_t j = i + 1; j < std::size(keys); ++j) EXPECT_FALSE(keys[i].equalBytes(keys[j])) << i << "," << j;
    }
    EXPECT_TRUE(PouchKDF::namesKey(pouchKey).equalBytes(keys[2]));
    auto pub = PouchKDF::valuesKeyPair(pouchKey);
    EXPECT_EQ(pub, publicKeyOfScalar(PouchKDF::valuesScalar(pouchKey)));
    // The 0x04 prefix and two 32-byte coordinates make 65. ASSERT ends the test on a wrong size,
    // so pub[0] is not read from an empty vector.
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_EQ(pub[0], 0x04);
}

TEST(PouchKDF, PasswordKeyNormalisesText) {
    const std::vector<std::uint8_t> salt(16, 9);
    const auto params = Argon2Params::testing;
    auto key = [&](std::string_view text) { return PouchKDF::passwordKey(SecretBytes(text), salt, params); };
    EXPECT_TRUE(key("caf\xC3\xA9").equalBytes(key("cafe\xCC\x81")));  // precomposed and decomposed é
    // Normalising joins equal spellings but must not drop the accent.
    EXPECT_FALSE(key("cafe").equalBytes(key("caf\xC3\xA9")));
    EXPECT_EQ(key("").count(), 32u);
    // 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte character whose second byte is
    // missing.
    EXPECT_EQ(failure([&] { key("pass\xFFword"); }), "bad-input: the password is not text");
    EXPECT_EQ(failure([&] { key("\xC3"); }), "bad-input: the password is not text");
}

TEST(PouchKDF, WrapTextsJoinTheirFields) {
    EXPECT_EQ(str(PouchKDF::rootWrapAAD("p", 12)), "morvane/pouch/root-wrap/v1|p|12");
    EXPECT_EQ(str(PouchKDF::deviceWrapAAD("p", 12, "dev")), "morvane/pouch/device-wrap/v1|p|12|dev");
    EXPECT_EQ(str(PouchKDF::recoveryWrapAAD("p", -3)), "morvane/pouch/recovery-wrap/v1|p|-3");
}

TEST(PouchKDF, ModeTextsAndJSON) {
    EXPECT_EQ(PouchKDF::modeText(PouchKDF::Mode::pw), "pw");
    EXPECT_EQ(PouchKDF::modeFromText("nopw"), PouchKDF::Mode::nopw);
    // The match is case-sensitive. Unknown text gives an empty optional here, while the JSON form
    // throws, as it does for a number.
    EXPECT_FALSE(PouchKDF::modeFromText("PW").has_value());
    EXPECT_THROW(PouchKDF::modeFromJSON(JSONValue("none")), JSONError);
    EXPECT_THROW(PouchKDF::modeFromJSON(JSONValue(1)), JSONError);
}

TEST(PouchKDF, SuggestedPassphraseUsesElevenBitsPerWord) {
    // The result fits two bytes per word, high byte first, with the low 11 bits kept: 0x07FF gives
    // 2047, the last word, and 0xF800 gives 0, the first, its top five bits dropped.
    KStreamRandom lastThenFirst({0x07, 0xFF, 0xF8, 0x00});
    EXPECT_EQ(str(suggestedPassphrase(lastThenFirst, 2)), "zoo-abandon");
    KStreamRandom none({});
    EXPECT_EQ(suggestedPassphrase(none, 0).count(), 0u);
    KStreamRandom tooShort({0x00});
    EXPECT_THROW(suggestedPassphrase(tooShort, 1), CoreError);
    KSeededRandom seeded("passphrase");
    const auto six = str(suggestedPassphrase(seeded, 6));
    EXPECT_EQ(std::count(six.begin(), six.end(), '-'), 5);
    // Six words of three to eight letters and five hyphens: 6 * 3 + 5 = 23 and 6 * 8 + 5 = 53.
    EXPECT_GE(six.size(), 23u);
    EXPECT_LE(six.size(), 53u);
}
