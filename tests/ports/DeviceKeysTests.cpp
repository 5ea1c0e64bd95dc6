// Device keys kept as this-machine keychain items, and their in-memory twin.

#include <gtest/gtest.h>

#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Ports/MemoryAuthenticator.h"
#include "PouchCore/Ports/MemoryDeviceKeys.h"
#include "PouchCore/Ports/MemoryKeychain.h"
#include "PouchCore/Ports/PouchEntitlements.h"
#include "PouchCore/Ports/SecureEnclaveKeys.h"
#include "PresenceSupport.h"
#include "TestSupport.h"

namespace morvane {
namespace {

using testing::coreErrorOf;

// Puts two stores of device keys through the same signer and agreement calls: one keeps its keys
// as local keychain items, the other holds them in memory. Passing false only looks a key up and
// gives null when there is none, while true makes it if needed. Signatures are verified against
// the public key, and agreement is checked by opening a wrapped key or by computing the same
// secret from the other side. Each agreement takes a presence context, which signing does not, and
// the tests also pass contexts that are null, invalidated or of the wrong kind.
const std::vector<std::uint8_t> message{'r', 'e', 'c', 'o', 'r', 'd'};

class SecureEnclaveKeysTest : public ::testing::Test {
protected:
    // Must stay declared before keys, which is built from it: members are initialised in
    // declaration order. The tests use this pointer to look at the stored items and to make the
    // keychain unavailable under the keys.
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>(std::make_shared<MemorySyncedKeychain>());
    SecureEnclaveKeys keys{keychain, PouchKeychain::group};
    testing::PermittingPresence presence;
};

TEST_F(SecureEnclaveKeysTest, CreateFindAndDelete) {
    EXPECT_EQ(keys.signer(false), nullptr);
    EXPECT_EQ(keys.agreement(false), nullptr);
    EXPECT_FALSE(keychain->read(SecureEnclaveKeys::keyItem(SecureEnclaveKeys::signTag)));  // nothing made

    auto signer = keys.signer(true);
    auto agreement = keys.agreement(true);
    ASSERT_TRUE(signer && agreement);
    // An uncompressed P-256 point is 65 bytes: the prefix 0x04, then 32 bytes each for x and y.
    for (const auto& pub : {signer->publicKey(), agreement->publicKey()}) {
        EXPECT_EQ(pub.size(), 65u);
        EXPECT_EQ(pub[0], 0x04);
    }
    EXPECT_NE(signer->publicKey(), agreement->publicKey());
    EXPECT_EQ(keys.signer(false)->publicKey(), signer->publicKey());  // found again
    EXPECT_EQ(keys.agreement(true)->publicKey(), agreement->publicKey());
    EXPECT_TRUE(verifyP256Signature(signer->publicKey(), message, signer->sign(message)));

    // Kept as local items under the tags, never synced.
    for (const char* tag : {SecureEnclaveKeys::signTag, SecureEnclaveKeys::agreeTag}) {
        const KeychainItem item = SecureEnclaveKeys::keyItem(tag);
        EXPECT_EQ(item.service, tag);
        EXPECT_FALSE(item.synced);
        EXPECT_EQ(keychain->read(item)->count(), 32u);
    }
    EXPECT_TRUE(keychain->synced()->isEmpty());

    keys.deleteKeys();
    EXPECT_EQ(keys.signer(false), nullptr);
    EXPECT_EQ(keys.agreement(false), nullptr);
    // The signer in hand keeps its key; the agreement handle finds none.
    EXPECT_TRUE(verifyP256Signature(signer->publicKey(), message, signer->sign(message)));
    auto ctx = presence.confirm();
    // The context is a confirmed one, so the error can only come from the missing key. The handle
    // looks its key up in the keychain at each agreement, which is why deleting the item cuts it
    // off.
    CoreError e = coreErrorOf([&] { agreement->agree(signer->publicKey(), ctx.get()); });
    EXPECT_EQ(e.code(), "not-found");
    EXPECT_EQ(e.message(), "no agree key on this computer");
    EXPECT_NO_THROW(keys.deleteKeys());  // with no keys
}

TEST_F(SecureEnclaveKeysTest, AWrapToTheAgreementKeyOpensOnlyWithAValidContext) {
    auto agreement = keys.agreement(true);
    KSystemRandom random;
    const SecretBytes pouchKey = random.secret(32);
    const std::vector<std::uint8_t> aad{'a', 'a', 'd'};
    const KEcWrap wrap = ecWrap(random, agreement->publicKey(), pouchKey, aad);

    auto ctx = presence.confirm();
    // The private key is reached only through the agreement handle, and aad must be the same bytes
    // that went into ecWrap.
    SecretBytes opened = ecUnwrapWithAgreement(wrap, agreement->publicKey(), aad, "device wrap", *agreement, ctx.get());
    EXPECT_TRUE(opened.equalBytes(pouchKey));

    // Refusals never reach the keychain: with it unavailable, the error is
    // still the context's, not the keychain's.
    keychain->unavailable = true;
    auto invalidated = presence.confirm();
    invalidated->invalidate();
    MemoryAuthContext memory;  // valid, but not an evaluated confirmation
    // The casts give all three elements the type AuthContext*, without which the braced list has
    // no single element type to deduce.
    for (AuthContext* c : {static_cast<AuthContext*>(nullptr), static_cast<AuthContext*>(&memory), invalidated.get()}) {
        CoreError e = coreErrorOf(
            [&] { ecUnwrapWithAgreement(wrap, agreement->publicKey(), aad, "device wrap", *agreement, c); });
        EXPECT_EQ(e.code(), "locked");
        EXPECT_EQ(e.message(), "the agree key needs an evaluated context");
    }
    // Available again, so that the next error can only be about the peer key.
    keychain->unavailable = false;

    // A bad peer key is the primitive's error.
    CoreError bad = coreErrorOf([&] { agreement->agree(std::vector<std::uint8_t>(65, 0x04), ctx.get()); });
    // The peer has the right length and prefix, but its x and y, all 0x04 bytes, are not a point
    // on the curve.
    EXPECT_EQ(bad.code(), "bad-input");
    EXPECT_EQ(bad.message(), "the peer key is not a P-256 public key");
}

TEST_F(SecureEnclaveKeysTest, EveryOperationChecksTheKeychainGroup) {
    // The key and the context are made before the empty table takes effect, so that the last
    // operation fails on the entitlement and on nothing else.
    auto agreement = keys.agreement(true);
    auto ctx = presence.confirm();
    // Stands in for the process's entitlements until the end of the test. The in-memory keychain
    // does not check them itself, so the direct read at the end still works.
    PouchEntitlements::Override none(EntitlementTable{});
    std::vector<std::function<void()>> ops{
        [&] { keys.signer(false); },
        [&] { keys.agreement(true); },
        [&] { keys.deleteKeys(); },
        [&] { agreement->agree(agreement->publicKey(), ctx.get()); },
    };
    for (auto& op : ops) {
        CoreError e = coreErrorOf(op);
        EXPECT_EQ(e.code(), "not-entitled");
        EXPECT_EQ(e.message(), "this process isn't entitled to the Keychain group KX7WQ2PJ4N.dev.morvane.app.agent");
    }
    EXPECT_TRUE(keychain->read(SecureEnclaveKeys::keyItem(SecureEnclaveKeys::agreeTag)));  // nothing deleted
}

TEST_F(SecureEnclaveKeysTest, KeychainErrorsPassOn) {
    keychain->unavailable = true;
    // A locked keychain must not be taken for an absent key, or signer(true) would go on to make a
    // second one.
    EXPECT_EQ(coreErrorOf([&] { keys.signer(true); }).message(), "the keychain is locked");
    EXPECT_EQ(coreErrorOf([&] { keys.deleteKeys(); }).message(), "the keychain is locked");
}

TEST(MemoryDeviceKeysTest, KeysScreenLockAndCounting) {
    MemoryDeviceKeys keys;
    EXPECT_EQ(keys.signer(false), nullptr);
    auto signer = keys.signer(true);
    // This store gives out the same object each time, so pointers can be compared.
    EXPECT_EQ(keys.signer(false), signer);
    EXPECT_TRUE(verifyP256Signature(signer->publicKey(), message, signer->sign(message)));

    keys.screenLocked = true;
    CoreError e = coreErrorOf([&] { keys.agreement(true); });
    EXPECT_EQ(e.code(), "locked");
    EXPECT_EQ(e.message(), "a presence key can't be made while the screen is locked");
    keys.screenLocked = false;
    auto agreement = keys.agreement(true);
    keys.screenLocked = true;
    EXPECT_EQ(keys.agreement(true), agreement);  // made before the lock: still given

    KSystemRandom random;
    const SecretBytes peerScalar = scalarFromBytes(random.secret(40));
    const auto peer = publicKeyOfScalar(peerScalar);
    MemoryAuthContext ctx;
    SecretBytes shared = agreement->agree(peer, &ctx);
    // Both sides reach one secret: agree uses the stored private key with the peer's public key,
    // ecdh the peer's scalar with the stored key's public half.
    EXPECT_TRUE(shared.equalBytes(ecdh(peerScalar, agreement->publicKey())));
    ctx.invalidate();
    e = coreErrorOf([&] { agreement->agree(peer, &ctx); });
    EXPECT_EQ(e.message(), "the agreement key needs user presence");
    e = coreErrorOf([&] { agreement->agree(peer, nullptr); });
    EXPECT_EQ(e.code(), "locked");
    // Refused calls count too: one that succeeded, one with an invalidated context and one with
    // null make 3.
    EXPECT_EQ(keys.agreeCalls(), 3);

    keys.deleteKeys();
    EXPECT_EQ(keys.signer(false), nullptr);
    EXPECT_EQ(keys.agreement(false), nullptr);
}

TEST(MemoryDeviceKeysTest, AKeyThatOutlivesItsStoreStillAgrees) {
    std::shared_ptr<DeviceAgreement> agreement;
    {
        // The store is gone at the end of this block, so a later agree must not depend on anything
        // the store alone owned, its call count included.
        MemoryDeviceKeys keys;
        agreement = keys.agreement(true);
    }
    MemoryAuthContext ctx;
    // Its own public key serves as a valid peer, which saves making a second pair.
    EXPECT_EQ(agreement->agree(agreement->publicKey(), &ctx).count(), 32u);
}

}  // namespace
}  // namespace morvane
