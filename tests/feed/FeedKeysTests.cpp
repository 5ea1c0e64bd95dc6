// Feed key records: ids derived from the key, the acceptance test in its
// order, and the shipped records of a build without keys.
#include "feed/FeedKeys.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "feed/Feed.h"
#include "model/Base64.h"

using namespace morvane;

namespace {

// The SPKI of a key on another curve (P-384).
std::string otherCurveSPKI() {
    EVP_PKEY* key = EVP_EC_gen("secp384r1");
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
    EXPECT_EQ(record.spki.size(), 124u);
    EXPECT_EQ(key.spki().size(), 91u);
    ASSERT_EQ(record.id.size(), 16u);
    EXPECT_EQ(record.id, FeedHash::sha256(key.spki()).substr(0, 16));
    EXPECT_EQ(FeedKey::idOfSPKI(*base64Decode(record.spki)), record.id);
    EXPECT_EQ(record.role, FeedKey::Role::backup);
    EXPECT_FALSE(record.isPlaceholder());
    EXPECT_EQ(record.publicKey(std::set<std::string>{}), key);
}

TEST(FeedKey, AcceptanceTestRefusals) {
    const auto key = P256PrivateKey::generate().publicKey();
    const auto other = P256PrivateKey::generate().publicKey();
    const FeedKey good(key, FeedKey::Role::release);
    std::string upper = good.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        FeedKey record;
        std::set<std::string> retired;
    };
    const std::vector<Case> cases = {
        {"placeholder", FeedKey(good.id, FeedKey::Role::release, ""), {}},
        {"retired id with a valid key", good, {good.id}},
        {"a line break in the base64", FeedKey(good.id, FeedKey::Role::release, good.spki.substr(0, 64) + "\n" + good.spki.substr(64)), {}},
        {"wrong padding", FeedKey(good.id, FeedKey::Role::release, good.spki.substr(0, 122)), {}},
        {"not a key", FeedKey(good.id, FeedKey::Role::release, "AAAA"), {}},
        {"another curve", FeedKey(good.id, FeedKey::Role::release, otherCurveSPKI()), {}},
        {"the id of another key", FeedKey(FeedKey::idOf(other), FeedKey::Role::release, good.spki), {}},
        {"an upper-case id", FeedKey(upper, FeedKey::Role::release, good.spki), {}},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.record.publicKey(c.retired)) << c.what;
    EXPECT_TRUE(FeedKey(good.id, FeedKey::Role::release, "").isPlaceholder());
}

TEST(FeedKey, Roles) {
    EXPECT_EQ(fromString<FeedKey::Role>("backup"), FeedKey::Role::backup);
    EXPECT_EQ(fromString<FeedKey::Role>("release"), FeedKey::Role::release);
    EXPECT_FALSE(fromString<FeedKey::Role>("BACKUP"));
    EXPECT_FALSE(fromString<FeedKey::Role>(""));
    EXPECT_EQ(allCases<FeedKey::Role>(), (std::array<FeedKey::Role, 2>{FeedKey::Role::release, FeedKey::Role::backup}));
}

TEST(FeedKeys, ShippedRecords) {
    ASSERT_EQ(FeedKeys::trusted().size(), 2u);
    EXPECT_EQ(FeedKeys::trusted()[0], FeedKeys::release());
    EXPECT_EQ(FeedKeys::trusted()[1], FeedKeys::backup());
    EXPECT_EQ(FeedKeys::release().role, FeedKey::Role::release);
    EXPECT_EQ(FeedKeys::backup().role, FeedKey::Role::backup);
    EXPECT_EQ(FeedKeys::placeholders(), FeedKeys::release().isPlaceholder() || FeedKeys::backup().isPlaceholder());
    for (const auto& id : FeedKeys::retired()) {
        EXPECT_EQ(id.size(), 16u);
        EXPECT_NE(id, FeedKeys::release().id);
        EXPECT_NE(id, FeedKeys::backup().id);
    }
    // A record that carries a key is tied to it by its id.
    for (const auto& record : FeedKeys::trusted()) {
        if (record.isPlaceholder()) continue;
        EXPECT_EQ(FeedKey::idOfSPKI(*base64Decode(record.spki)), record.id);
        EXPECT_TRUE(record.publicKey());
    }
}
