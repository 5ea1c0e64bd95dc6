// Feed key records: ids derived from the key, the acceptance test as a
// verifier given the record sees it, and what the shipped records trust.
#include "feed/FeedKeys.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "FeedTestSupport.h"
#include "feed/Feed.h"
#include "feed/FeedVerifier.h"
#include "model/Base64.h"

using namespace morvane;

namespace {

// The SPKI of a key on another curve (P-384).
std::string otherCurveSPKI() {
    EVP_PKEY* key = EVP_EC_gen("secp384r1");
    // With a null pointer i2d_PUBKEY allocates the buffer itself and returns its length. The
    // buffer then belongs to this function, so the bytes are copied into the vector before
    // OPENSSL_free releases it.
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    std::vector<std::uint8_t> bytes(der, der + n);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return base64Encode(bytes);
}

}  // namespace

TEST(FeedKey, RecordOfAKeyPassesAndKeepsItsKey) {
    const auto key = P256PrivateKey::generate().publicKey();
    const FeedKey record(key, FeedKey::Role::backup);
    // The record holds the key as base64 text. Its 91 DER bytes make 31 groups of four characters,
    // 124 in all, and since 91 is 30 times 3 plus 1, the last group ends in two padding signs.
    EXPECT_EQ(record.spki.size(), 124u);
    EXPECT_EQ(key.spki().size(), 91u);
    ASSERT_EQ(record.id.size(), 16u);
    // The id is the first 16 hex digits of the SHA-256 of the DER bytes, not of their base64 text,
    // which is why idOfSPKI below is given the decoded record.
    EXPECT_EQ(record.id, FeedHash::sha256(key.spki()).substr(0, 16));
    EXPECT_EQ(FeedKey::idOfSPKI(*base64Decode(record.spki)), record.id);
    EXPECT_EQ(record.role, FeedKey::Role::backup);
    EXPECT_FALSE(record.isPlaceholder());
    // Nothing is retired here, so the record has to give back the very key it was made from.
    EXPECT_EQ(record.publicKey(std::set<std::string>{}), key);
}

TEST(FeedKey, ARecordThatFailsTheAcceptanceTestTrustsNoFeed) {
    // What a caller sees: a verifier given only this record opens a
    // manifest signed by the key, or trusts none.
    const P256PrivateKey signing = P256PrivateKey::generate();
    const auto key = signing.publicKey();
    const auto other = P256PrivateKey::generate().publicKey();
    const FeedKey good(key, FeedKey::Role::release);
    const auto manifest = feedtest::manifest().canonicalBytes();
    const auto signature = FeedSignature::file(manifest, "stable.json", SoftwareFeedSigner{signing});
    std::string upper = good.id;
    // The cast matters because std::toupper is undefined for negative values, which a plain char
    // can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        FeedKey record;
        std::set<std::string> retired;
        bool trusted;
    };
    // The refused records start from the good one and spoil one thing each, so each case points at
    // one check. Cutting the text to 122 characters drops exactly the two padding signs. A retired
    // id refuses a valid key, but a different retired id does no harm. The id must also match the
    // key beside it, in lower case.
    const std::vector<Case> cases = {
        {"the key's own record", good, {}, true},
        {"the same record beside other retired ids", good, {"0000000000000000"}, true},
        {"placeholder", FeedKey(good.id, FeedKey::Role::release, ""), {}, false},
        {"retired id with a valid key", good, {good.id}, false},
        {"a line break in the base64", FeedKey(good.id, FeedKey::Role::release, good.spki.substr(0, 64) + "\n" + good.spki.substr(64)), {}, false},
        {"wrong padding", FeedKey(good.id, FeedKey::Role::release, good.spki.substr(0, 122)), {}, false},
        {"not a key", FeedKey(good.id, FeedKey::Role::release, "AAAA"), {}, false},
        {"another curve", FeedKey(good.id, FeedKey::Role::release, otherCurveSPKI()), {}, false},
        {"the id of another key", FeedKey(FeedKey::idOf(other), FeedKey::Role::release, good.spki), {}, false},
        {"an upper-case id", FeedKey(upper, FeedKey::Role::release, good.spki), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The record under test is the only one the verifier gets. Once it is turned down no key
        // is left, so the error is noTrustedKeys and not badSignature, although the signature
        // itself is good.
        const FeedVerifier verifier({c.record}, c.retired);
        if (c.trusted) {
            EXPECT_EQ(verifier.verify("stable.json", manifest, signature).key, c.record);
        } else {
            EXPECT_FALSE(c.record.publicKey(c.retired));
            try {
                verifier.verify("stable.json", manifest, signature);
                // This is reached only if verify returns without throwing, which would otherwise
                // pass unnoticed.
                ADD_FAILURE() << "trusted";
            } catch (const FeedError& e) {
                EXPECT_EQ(e.which(), FeedError::Case::noTrustedKeys);
            }
        }
    }
}

TEST(FeedKey, Roles) {
    EXPECT_EQ(fromString<FeedKey::Role>("backup"), FeedKey::Role::backup);
    EXPECT_EQ(fromString<FeedKey::Role>("release"), FeedKey::Role::release);
    EXPECT_FALSE(fromString<FeedKey::Role>("BACKUP"));
    EXPECT_FALSE(fromString<FeedKey::Role>(""));
    // The order counts as well as the members: release comes before backup.
    EXPECT_EQ(allCases<FeedKey::Role>(), (std::array<FeedKey::Role, 2>{FeedKey::Role::release, FeedKey::Role::backup}));
}

TEST(FeedKeys, TheShippedRecordsTrustOnlyTheirOwnKeys) {
    // A manifest signed by a key of nobody's: the shipped records refuse
    // it, as no usable key when this build names none.
    const P256PrivateKey stranger = P256PrivateKey::generate();
    const auto manifest = feedtest::manifest().canonicalBytes();
    const auto signature = FeedSignature::file(manifest, "stable.json", SoftwareFeedSigner{stranger});
    const FeedVerifier shipped(FeedKeys::trusted());
    // Whether any shipped record holds a usable key depends on the build, and that decides the
    // error. With no usable key verification stops at noTrustedKeys, and with at least one the
    // stranger's signature is tried and fails as badSignature.
    const bool noneUsable = shipped.usable().empty();
    try {
        shipped.verify("stable.json", manifest, signature);
        ADD_FAILURE() << "a stranger's manifest was trusted";
    } catch (const FeedError& e) {
        EXPECT_EQ(e.which(), noneUsable ? FeedError::Case::noTrustedKeys : FeedError::Case::badSignature);
    }
    // The release key is tried before the backup key.
    ASSERT_EQ(FeedKeys::trusted().size(), 2u);
    EXPECT_EQ(FeedKeys::trusted()[0].role, FeedKey::Role::release);
    EXPECT_EQ(FeedKeys::trusted()[1].role, FeedKey::Role::backup);
}
