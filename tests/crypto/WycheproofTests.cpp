// Wycheproof vectors: every valid case passes, every invalid case is
// refused; "acceptable" cases may go either way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KP256.h"
#include "PrimitivesTestSupport.h"
#include "model/CoreError.h"

namespace morvane {
namespace {

using testing_support::hex;
using testing_support::revealed;
using testing_support::wycheproof;
using Bytes = std::vector<std::uint8_t>;

// These readers need the field to be present, since the result of find is dereferenced directly.
// bytes also expects the field to hold hex text.
std::string str(const JSONValue& test, const char* key) { return test.find(key)->asString(); }
Bytes bytes(const JSONValue& test, const char* key) { return hex(str(test, key)); }
std::int64_t integer(const JSONValue& value, const char* key) { return value.find(key)->asInt64(); }

// Compares the outcome of each case with the result its vector file states. Mismatches are
// collected instead of failing at once, so one run lists the tcId of each wrong case; the two
// counts let a test demand that enough cases were really run.
struct Tally {
    int valid = 0, invalid = 0;
    std::vector<std::int64_t> wrong;  // tcIds that went the wrong way

    void check(const JSONValue& test, bool accepted) {
        const std::string result = str(test, "result");
        // Leaves before counting, so the minimum counts at the end of the tests cover only cases
        // with a definite result.
        if (result == "acceptable") return;
        const bool expected = result == "valid";
        (expected ? valid : invalid)++;
        // Catches both directions: a valid case that was refused and an invalid one that was
        // accepted.
        if (accepted != expected) wrong.push_back(integer(test, "tcId"));
    }
};

std::string ids(const std::vector<std::int64_t>& list) {
    std::string out;
    for (auto id : list) out += std::to_string(id) + " ";
    return out;
}

// A Wycheproof SubjectPublicKeyInfo of a named P-256 key with an uncompressed
// point ends in the 65-byte X9.63 point that our API takes; any other
// encoding (other curves, explicit parameters, compressed points, broken
// DER) is outside the formats the system accepts.
bool x963FromSpki(const Bytes& spki, Bytes& point) {
    // The prefix is 26 bytes, so only an input of exactly 26 + 65 = 91 bytes can match. The size
    // is compared first, which keeps std::equal from reading past a short input. On false, point
    // is left as it was.
    static const Bytes prefix = hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    if (spki.size() != prefix.size() + 65 || !std::equal(prefix.begin(), prefix.end(), spki.begin())) return false;
    // Only the wrapping has been matched so far; whether these 65 bytes are a point on the curve
    // is left to ecdh and isP256PublicKey.
    point.assign(spki.begin() + static_cast<std::ptrdiff_t>(prefix.size()), spki.end());
    return true;
}

// Private scalars come with an optional sign byte or fewer digits.
Bytes scalar32(Bytes raw) {
    while (raw.size() > 32 && raw.front() == 0) raw.erase(raw.begin());
    // The scalar is big-endian, so zeros go in front to keep its value: 30 bytes gain two, and 33
    // bytes with a leading zero have already lost it above. A longer scalar with a nonzero first
    // byte stays longer than 32.
    if (raw.size() < 32) raw.insert(raw.begin(), 32 - raw.size(), 0);
    return raw;
}

// Sorts the cases by nonce and key size, given in bits, into three routes: 96/256 through the
// throwing functions, 96/128 through the AnySize ones, and the rest, which must be refused.
TEST(WycheproofTest, AesGcm) {
    const JSONValue doc = wycheproof("aes_gcm_test.json");
    Tally aes256, aes128;
    int refusedSizes = 0;
    for (const JSONValue& group : doc.find("testGroups")->asArray()) {
        const auto keySize = integer(group, "keySize");
        const auto ivSize = integer(group, "ivSize");
        for (const JSONValue& test : group.find("tests")->asArray()) {
            const Bytes key = bytes(test, "key"), iv = bytes(test, "iv"), aad = bytes(test, "aad");
            const Bytes msg = bytes(test, "msg");
            // The vectors keep ciphertext and tag apart, while the functions under test take and
            // return them as one buffer with the tag last.
            Bytes sealed = bytes(test, "ct");
            const Bytes tag = bytes(test, "tag");
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            if (ivSize == 96 && keySize == 256) {
                // Stays false when opening throws, so a CoreError counts as a refusal. Acceptance
                // needs both directions: the opened text equals msg, and sealing it again gives
                // the same bytes, which works because GCM is deterministic for a fixed key and
                // nonce.
                bool accepted = false;
                try {
                    accepted = revealed(aesGcmOpen(key, iv, sealed, aad, "test")) == msg &&
                               aesGcmSeal(key, iv, msg, aad) == sealed;
                } catch (const CoreError&) {
                }
                aes256.check(test, accepted);
            } else if (ivSize == 96 && keySize == 128) {
                // The HPKE suites with AES-128-GCM run this form.
                const auto opened = aesGcmOpenAnySize(key, iv, sealed, aad);
                const auto resealed = aesGcmSealAnySize(key, iv, msg, aad);
                // These functions report failure through an empty optional, so each one is tested
                // before it is dereferenced.
                aes128.check(test, opened && revealed(*opened) == msg && resealed && *resealed == sealed);
            } else {
                // Other key and nonce sizes are not ours: both directions refuse.
                EXPECT_THROW(aesGcmSeal(key, iv, msg, aad), CoreError);
                EXPECT_THROW(aesGcmOpen(key, iv, sealed, aad, "test"), CoreError);
                EXPECT_FALSE(aesGcmOpenAnySize(key, iv, sealed, aad).has_value());
                ++refusedSizes;
            }
        }
    }
    EXPECT_TRUE(aes256.wrong.empty()) << "AES-256: " << ids(aes256.wrong);
    EXPECT_TRUE(aes128.wrong.empty()) << "AES-128: " << ids(aes128.wrong);
    // The minimum counts keep the test from passing with nothing checked, for instance if a
    // changed vector file sent its cases down another route.
    EXPECT_GE(aes256.valid, 30);
    EXPECT_GE(aes256.invalid, 20);
    EXPECT_GE(aes128.valid, 30);
    EXPECT_GT(refusedSizes, 0);
}

TEST(WycheproofTest, EcdhSecp256r1) {
    const JSONValue doc = wycheproof("ecdh_secp256r1_test.json");
    Tally tally;
    for (const JSONValue& group : doc.find("testGroups")->asArray()) {
        for (const JSONValue& test : group.find("tests")->asArray()) {
            Bytes peer;
            bool accepted = false;
            // A key in another encoding skips the block with accepted still false, and so counts
            // as refused in the tally below.
            if (x963FromSpki(bytes(test, "public"), peer)) {
                try {
                    const SecretBytes own = testing_support::secretOf(scalar32(bytes(test, "private")));
                    accepted = revealed(ecdh(own, peer)) == bytes(test, "shared");
                } catch (const CoreError& e) {
                    // The only refusal allowed here blames the peer key. An error about the
                    // private scalar would show that scalar32 had prepared it wrongly.
                    EXPECT_EQ(e.message(), "the peer key is not a P-256 public key") << integer(test, "tcId");
                }
                // The key check alone already tells the invalid points apart.
                if (str(test, "result") != "acceptable") {
                    EXPECT_EQ(isP256PublicKey(peer), str(test, "result") == "valid") << integer(test, "tcId");
                }
            }
            // Outside the if, so cases whose key encoding was turned away are tallied too.
            tally.check(test, accepted);
        }
    }
    EXPECT_TRUE(tally.wrong.empty()) << ids(tally.wrong);
    EXPECT_GE(tally.valid, 300);
    EXPECT_GE(tally.invalid, 16);
}

TEST(WycheproofTest, EcdsaSecp256r1Sha256Der) {
    const JSONValue doc = wycheproof("ecdsa_secp256r1_sha256_test.json");
    Tally tally;
    for (const JSONValue& group : doc.find("testGroups")->asArray()) {
        const Bytes key = hex(group.find("publicKey")->find("uncompressed")->asString());
        for (const JSONValue& test : group.find("tests")->asArray()) {
            // The message goes in unhashed and the signature in its DER form. Refusal is a false
            // return here; nothing catches an exception, so a malformed signature that threw would
            // fail the test.
            tally.check(test, verifyP256Signature(key, bytes(test, "msg"), bytes(test, "sig")));
        }
    }
    EXPECT_TRUE(tally.wrong.empty()) << ids(tally.wrong);
    EXPECT_GE(tally.valid, 100);
    EXPECT_GE(tally.invalid, 300);
}

TEST(WycheproofTest, HkdfSha256) {
    const JSONValue doc = wycheproof("hkdf_sha256_test.json");
    Tally tally;
    for (const JSONValue& group : doc.find("testGroups")->asArray()) {
        for (const JSONValue& test : group.find("tests")->asArray()) {
            bool accepted = false;
            try {
                // The requested length comes from the vector. HKDF with SHA-256 can give at most
                // 255 * 32 = 8160 bytes, so a larger size has to be refused.
                const auto size = static_cast<std::size_t>(integer(test, "size"));
                accepted = revealed(hkdfSha256(bytes(test, "ikm"), bytes(test, "salt"), bytes(test, "info"), size)) ==
                           bytes(test, "okm");
            } catch (const CoreError& e) {
                // Pins the reason as well, so a CoreError raised for something else is not
                // mistaken for the expected refusal.
                EXPECT_EQ(e.message(), "HKDF output is too long");
            }
            tally.check(test, accepted);
        }
    }
    EXPECT_TRUE(tally.wrong.empty()) << ids(tally.wrong);
    EXPECT_GE(tally.valid, 80);
    EXPECT_GE(tally.invalid, 3);
}

TEST(WycheproofTest, HmacSha256) {
    const JSONValue doc = wycheproof("hmac_sha256_test.json");
    Tally tally;
    for (const JSONValue& group : doc.find("testGroups")->asArray()) {
        // tagSize is in bits: 128 means that the first 16 bytes of the 32-byte MAC are compared.
        const auto tagBytes = static_cast<std::size_t>(integer(group, "tagSize") / 8);
        for (const JSONValue& test : group.find("tests")->asArray()) {
            const Bytes mac = hmacSha256(bytes(test, "key"), bytes(test, "msg"));
            // The MAC is cut to the group's tag length before comparing, as first needs tagBytes
            // to be no more than the MAC's size. An invalid case passes when its tag differs from
            // the computed one.
            tally.check(test, constantTimeEqual(std::span(mac).first(tagBytes), bytes(test, "tag")));
        }
    }
    EXPECT_TRUE(tally.wrong.empty()) << ids(tally.wrong);
    EXPECT_GE(tally.valid, 60);
    EXPECT_GE(tally.invalid, 100);
}

}  // namespace
}  // namespace morvane
