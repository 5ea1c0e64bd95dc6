// Keyring rotation: what each new generation holds, and that the other
// members open it with their own new device wraps.

#include <gtest/gtest.h>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/RecoveryWords.h"
#include "tests/engine/KeysTestSupport.h"

namespace morvane::enginetest {
namespace {

struct Rotating {
    Rotating() {
        m.start();
        m.run(m.pouch->createPouch());
    }
    void rotate(PouchKDF::Mode mode = PouchKDF::Mode::nopw, const SecretBytes* passwordKey = nullptr,
                std::optional<KeyringKDF> kdf = std::nullopt, std::optional<std::string> removing = std::nullopt,
                Pouch::RecoveryChange recovery = Pouch::RecoveryChange::keep()) {
        auto context = confirmed();
        m.pouch->rotateKeyring(context.get(), mode, passwordKey, kdf, removing, recovery, rootKeyIn(*m.keychain));
    }
    // The pouch key of the trusted generation, opened through the root key.
    SecretBytes currentKeyThroughRoot(const SecretBytes* passwordKey = nullptr) {
        auto root = m.rootKey();
        SecretBytes kek = PouchKDF::kek(*root, passwordKey, m.keyring().pouchId);
        SecretBytes key = m.keyring().openPouchKey(kek, m.inner());
        kek.wipe();
        return key;
    }
    Machine m;
};

TEST(Rotation, EachGenerationWrapsTheEarlierOnes) {
    Rotating r;
    SecretBytes gen1 = r.currentKeyThroughRoot();
    const std::int64_t rev = r.m.keyring().rev;
    r.rotate();
    EXPECT_EQ(r.m.keyring().gen, 2);
    EXPECT_EQ(r.m.keyring().rev, rev + 1);
    ASSERT_EQ(r.m.inner().previous.size(), 1u);
    EXPECT_EQ(r.m.inner().previous[0].gen, 1);
    SecretBytes gen2 = r.currentKeyThroughRoot();
    EXPECT_FALSE(gen2.equalBytes(gen1));

    r.rotate();
    EXPECT_EQ(r.m.keyring().gen, 3);
    ASSERT_EQ(r.m.inner().previous.size(), 2u);
    EXPECT_EQ(r.m.inner().previous[0].gen, 1);
    EXPECT_EQ(r.m.inner().previous[1].gen, 2);
    // Both entries open under generation 3's key with AADs naming generation 3.
    SecretBytes gen3 = r.currentKeyThroughRoot();
    SecretBytes wrapKey = PouchKDF::prevWrapKey(gen3);
    for (const auto& [g, expected] : {std::pair<std::int64_t, const SecretBytes*>{1, &gen1}, {2, &gen2}}) {
        const auto& entry = r.m.inner().previous[static_cast<std::size_t>(g - 1)];
        SecretBytes opened = aesGcmOpen(wrapKey, entry.wrap.n, entry.wrap.c,
                                        keyringPreviousWrapAAD(r.m.keyring().pouchId, 3, g), "earlier key");
        EXPECT_TRUE(opened.equalBytes(*expected)) << g;
        opened.wipe();
    }
    // The names keys of every generation stay, so older records still open.
    for (const char* g : {"1", "2", "3"}) EXPECT_EQ(r.m.st().names.count(g), 1u) << g;
    for (auto* k : {&gen1, &gen2, &gen3, &wrapKey}) k->wipe();
}

TEST(Rotation, MembersRemovedListAndRecoveryKey) {
    Rotating r;
    const auto members = r.m.inner().devices.size();
    // Removing an id that is not a member: the members stay, the id is listed.
    r.rotate(PouchKDF::Mode::nopw, nullptr, std::nullopt, std::string("stranger"));
    EXPECT_EQ(r.m.inner().devices.size(), members);
    EXPECT_EQ(r.m.inner().removed, std::vector<std::string>{"stranger"});

    // keep without a recovery key: none.
    r.rotate();
    EXPECT_FALSE(r.m.keyring().recovery.has_value());

    // set, then keep: a new wrap each generation under the same public key.
    KSystemRandom random;
    SecretBytes recoveryKey = random.secret(32);
    auto pair = recoveryKeyPair(recoveryKey);
    pair.first.wipe();
    r.rotate(PouchKDF::Mode::nopw, nullptr, std::nullopt, std::nullopt, Pouch::RecoveryChange::set(pair.second));
    EXPECT_EQ(r.m.inner().recoveryBy, std::optional<std::string>(r.m.id()));
    r.rotate();
    EXPECT_EQ(r.m.inner().recoveryPublic, std::optional<std::vector<std::uint8_t>>(pair.second));
    SecretBytes opened = r.m.keyring().openRecoveryWrap(recoveryKey);
    SecretBytes current = r.currentKeyThroughRoot();
    EXPECT_TRUE(opened.equalBytes(current));
    // remove: gone.
    r.rotate(PouchKDF::Mode::nopw, nullptr, std::nullopt, std::nullopt, Pouch::RecoveryChange::remove());
    EXPECT_FALSE(r.m.inner().recoveryPublic.has_value());
    EXPECT_FALSE(r.m.keyring().recovery.has_value());
    for (auto* k : {&recoveryKey, &opened, &current}) k->wipe();
}

TEST(Rotation, PasswordModeAndItsKekWrap) {
    Rotating r;
    KSystemRandom random;
    const KeyringKDF kdf{Argon2Params::pouch, random.bytes(16)};
    SecretBytes passwordKey = random.secret(32);
    // nopw with a KDF argument stores no record.
    r.rotate(PouchKDF::Mode::nopw, nullptr, kdf);
    EXPECT_FALSE(r.m.inner().kdf.has_value());
    EXPECT_NO_THROW(r.currentKeyThroughRoot().wipe());

    r.rotate(PouchKDF::Mode::pw, &passwordKey, kdf);
    EXPECT_EQ(r.m.inner().mode, PouchKDF::Mode::pw);
    EXPECT_EQ(r.m.inner().kdf, std::optional<KeyringKDF>(kdf));
    EXPECT_ANY_THROW(r.currentKeyThroughRoot());  // the root key alone no longer opens it
    EXPECT_NO_THROW(r.currentKeyThroughRoot(&passwordKey).wipe());
    // The KEK-wrap AAD has eight fields.
    const auto aad = keyringKekWrapAAD(r.m.keyring().pouchId, r.m.keyring().gen, PouchKDF::Mode::pw, kdf);
    const std::string text(aad.begin(), aad.end());
    EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 7);
    EXPECT_EQ(text.rfind("morvane/pouch/kek-wrap/v1|" + r.m.keyring().pouchId + "|" + std::to_string(r.m.keyring().gen) +
                             "|pw|262144|3|4|",
                         0),
              0u);
    // A password mode without its key is refused and changes nothing.
    const auto before = r.m.st().keyring;
    auto context = confirmed();
    EXPECT_ANY_THROW(r.m.pouch->rotateKeyring(context.get(), PouchKDF::Mode::pw, nullptr, kdf, std::nullopt,
                                              Pouch::RecoveryChange::keep(), rootKeyIn(*r.m.keychain)));
    EXPECT_EQ(r.m.st().keyring, before);
    passwordKey.wipe();
}

TEST(Rotation, OtherMembersOpenTheNewGenerationWithTheirOwnWrap) {
    auto synced = std::make_shared<MemorySyncedKeychain>();
    Machine a(synced, "Alpha");
    Machine b(synced, "Bravo");
    a.start();
    a.run(a.pouch->createPouch());
    b.start();
    b.receiveCandidate(a);
    b.run(b.pouch->createPouch());
    a.acceptKeyringOf(b);
    // A turns on a password: a new generation B never saw the password of.
    a.run(a.pouch->setPassword(goodPassword()));
    b.acceptKeyringOf(a);
    EXPECT_EQ(b.keyring().gen, 2);
    EXPECT_EQ(b.pouch->setup(), PouchSetup::ready);
    auto context = confirmed();
    EXPECT_NO_THROW(b.pouch->generationKey(2, context.get()));
    EXPECT_NO_THROW(b.pouch->generationKey(1, context.get()));
    // Without a confirmation B cannot open it (the password is on).
    b.pouch->wipeKeys();
    EXPECT_THROW(b.pouch->generationKey(2, nullptr), PouchError);
}

TEST(Rotation, WithoutTheRootKeyNothingChanges) {
    Rotating r;
    const auto before = r.m.st().keyring;
    r.m.keychain->remove(KeychainItem::root());
    auto context = confirmed();
    try {
        // What every change of the keys reads before it rotates.
        r.m.run(r.m.pouch->keyChangeKeysReady(context.get()));
        ADD_FAILURE() << "read";
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, PouchError::Code::locked);
    }
    EXPECT_EQ(r.m.st().keyring, before);
}

}  // namespace
}  // namespace morvane::enginetest
