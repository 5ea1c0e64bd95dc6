// Making the recovery key and taking a Mac out of the pouch.

#include <gtest/gtest.h>

#include "PouchCore/Crypto/RecoveryWords.h"
#include "tests/engine/ItemTestSupport.h"
#include "tests/engine/KeysTestSupport.h"

namespace morvane::enginetest {
namespace {

// A and B share the pouch A made; A has taken B's keyring.
struct TwoMacs {
    // `hooked`: A's prompt runs the test's hook while it is up.
    explicit TwoMacs(bool hooked = false) : a(synced, "Alpha"), b(synced, "Bravo") {
        if (hooked) a.prompt = std::make_shared<PromptWithHook>(a.authenticator);
        a.start();
        a.run(a.pouch->createPouch());
        b.start();
        b.receiveCandidate(a);
        b.run(b.pouch->createPouch());
        a.acceptKeyringOf(b);
        DeviceDoc doc;
        doc.id = b.id();
        doc.name = "Bravo";
        a.st().devices.emplace(b.id(), doc);
        a.authenticator->reasons.clear();
    }
    std::shared_ptr<MemorySyncedKeychain> synced = std::make_shared<MemorySyncedKeychain>();
    Machine a;
    Machine b;
};

TEST(MakeRecoveryKey, FirstKeyJoinsTheGenerationTheSecondRotates) {
    TwoMacs p;
    const Keyring before = p.a.keyring();
    // Without a password on the pouch, a password given is ignored.
    SecretBytes words = p.a.run(p.a.pouch->makeRecoveryKey(otherGoodPassword()));
    EXPECT_EQ(p.a.authenticator->reasons, std::vector<std::string>{"make a recovery key for your pouch"});
    EXPECT_EQ(p.a.keyring().gen, before.gen);
    EXPECT_EQ(p.a.keyring().rev, before.rev + 1);
    ASSERT_TRUE(p.a.inner().recoveryPublic.has_value());
    EXPECT_EQ(p.a.inner().recoveryBy, std::optional<std::string>(p.a.id()));
    EXPECT_TRUE(p.a.pouch->state().recoveryKeyMade);
    EXPECT_EQ(p.a.historyCount(HistoryLine::What::recoveryKeyMade), 1u);
    EXPECT_TRUE(p.a.inOutboxSaves("d-keyring"));
    // The words decode to the key whose public key the keyring holds, and
    // that key opens the recovery wrap.
    SecretBytes key = recoveryKeyFromWords(words);
    auto pair = recoveryKeyPair(key);
    pair.first.wipe();
    EXPECT_EQ(pair.second, *p.a.inner().recoveryPublic);
    EXPECT_NO_THROW(p.a.keyring().openRecoveryWrap(key).wipe());
    // B learns of it once: a line credited to A.
    p.b.acceptKeyringOf(p.a);
    EXPECT_EQ(p.b.historyCount(HistoryLine::What::recoveryKeyMade), 1u);

    SecretBytes second = p.a.run(p.a.pouch->makeRecoveryKey(std::nullopt));
    EXPECT_EQ(p.a.keyring().gen, before.gen + 1);
    EXPECT_EQ(p.a.keyring().rev, before.rev + 2);
    EXPECT_NE(*p.a.inner().recoveryPublic, pair.second);
    EXPECT_ANY_THROW(p.a.keyring().openRecoveryWrap(key));  // the old key opens no later generation
    SecretBytes secondKey = recoveryKeyFromWords(second);
    EXPECT_NO_THROW(p.a.keyring().openRecoveryWrap(secondKey).wipe());
    key.wipe();
    secondKey.wipe();
    words.wipe();
    second.wipe();
}

TEST(MakeRecoveryKey, PasswordIsNeededOnAPouchWithOne) {
    Machine m;
    m.start();
    m.run(m.pouch->createPouch());
    m.run(m.pouch->setPassword(goodPassword()));
    m.authenticator->reasons.clear();
    PouchError e = m.failure(m.pouch->makeRecoveryKey(std::nullopt));
    EXPECT_EQ(e.code, PouchError::Code::passwordNeeded);
    EXPECT_EQ(textOf(e.message), "Type your pouch password to open your pouch on this computer.");
    e = m.failure(m.pouch->makeRecoveryKey(otherGoodPassword()));
    EXPECT_EQ(e.code, PouchError::Code::authFailed);
    EXPECT_TRUE(m.authenticator->reasons.empty());
    EXPECT_FALSE(m.inner().recoveryPublic.has_value());

    SecretBytes words = m.run(m.pouch->makeRecoveryKey(goodPassword()));
    EXPECT_TRUE(m.inner().recoveryPublic.has_value());
    words.wipe();
}

TEST(MakeRecoveryKey, FailedRotationLeavesNoRecoveryKeyBehind) {
    Machine m;
    std::shared_ptr<FailingSignerKeys> keys;
    m.adjust = [&](PouchEnvironment& env) {
        keys = std::make_shared<FailingSignerKeys>(m.deviceKeys, 1000);
        env.deviceKeys = keys;
    };
    m.start();
    m.run(m.pouch->createPouch());
    SecretBytes first = m.run(m.pouch->makeRecoveryKey(std::nullopt));
    first.wipe();
    const Bytes keyringBefore = *m.st().keyring;
    const auto fileBefore = m.pouch->store().read("d-keyring");
    const auto recoveryBefore = m.inner().recoveryPublic;
    const auto outboxBefore = m.st().outboxSaves;
    const std::size_t historyBefore = m.st().history.size();

    // The new keyring is signed; this computer's device record then cannot be.
    keys->allow(1);
    const PouchError e = m.failure(m.pouch->makeRecoveryKey(std::nullopt));
    EXPECT_EQ(e.code, PouchError::Code::internal);
    EXPECT_EQ(*m.st().keyring, keyringBefore);
    EXPECT_EQ(m.pouch->store().read("d-keyring"), fileBefore);
    EXPECT_EQ(m.keyring().gen, 1);
    EXPECT_EQ(m.inner().recoveryPublic, recoveryBefore);
    EXPECT_EQ(m.st().names.count("2"), 0u);
    EXPECT_EQ(m.st().outboxSaves, outboxBefore);
    EXPECT_EQ(m.st().history.size(), historyBefore);
    // Records are still sealed under the generation everyone can see.
    keys->allow(1000);
    auto writer = m.pouch->recordWriter();
    ASSERT_TRUE(writer.has_value());
    EXPECT_EQ(writer->gen, 1);
}

TEST(RemoveDevice, Refusals) {
    TwoMacs p;
    PouchError e = p.a.failure(p.a.pouch->removeDevice(p.a.id()));
    EXPECT_EQ(e.code, PouchError::Code::invalid);
    EXPECT_EQ(textOf(e.message), "To take this computer out of the pouch, use another of your computers.");
    e = p.a.failure(p.a.pouch->removeDevice("not-a-member"));
    EXPECT_EQ(e.code, PouchError::Code::notFound);
    p.a.run(p.a.pouch->setPassword(goodPassword()));
    p.a.authenticator->reasons.clear();
    e = p.a.failure(p.a.pouch->removeDevice(p.b.id()));
    EXPECT_EQ(e.code, PouchError::Code::passwordNeeded);
    EXPECT_TRUE(p.a.authenticator->reasons.empty());
    EXPECT_TRUE(p.a.inner().device(p.b.id()).has_value());
}

TEST(RemoveDevice, RemovedMacIsOutAndRefusedAfterwards) {
    TwoMacs p;
    SecretBytes words = p.b.run(p.b.pouch->makeRecoveryKey(std::nullopt));  // made by B
    words.wipe();
    p.a.acceptKeyringOf(p.b);
    ASSERT_EQ(p.a.inner().recoveryBy, std::optional<std::string>(p.b.id()));
    // A copy of B's device record is here already.
    const std::string record = "d-" + p.b.id();
    const auto bRecord = p.b.pouch->store().read(record);
    ASSERT_TRUE(bRecord.has_value());
    LocalStore(p.a.folder).write(record, *bRecord);
    const std::int64_t gen = p.a.keyring().gen;

    p.a.run(p.a.pouch->removeDevice(p.b.id()));
    EXPECT_EQ(p.a.authenticator->reasons, std::vector<std::string>{"remove a computer from your pouch"});
    EXPECT_EQ(p.a.keyring().gen, gen + 1);
    EXPECT_FALSE(p.a.inner().device(p.b.id()).has_value());
    EXPECT_EQ(p.a.inner().removed, std::vector<std::string>{p.b.id()});
    // Removing the Mac that made the recovery key drops it.
    EXPECT_FALSE(p.a.inner().recoveryPublic.has_value());
    EXPECT_FALSE(p.a.pouch->state().recoveryKeyMade);
    // Its record: queued once for deletion and gone from this computer.
    EXPECT_EQ(p.a.countInOutboxDeletes(record), 1u);
    EXPECT_FALSE(p.a.pouch->store().read(record).has_value());
    EXPECT_EQ(p.a.st().devices.count(p.b.id()), 0u);
    ASSERT_EQ(p.a.historyCount(HistoryLine::What::macRemoved), 1u);
    const auto& line = p.a.st().history.back();
    EXPECT_EQ(line.what, HistoryLine::What::macRemoved);
    EXPECT_EQ(textOf(line.detail), "Bravo");
    EXPECT_EQ(p.a.pouch->devices().size(), 1u);

    // B gets the new keyring: it is out, and stays out.
    auto root = p.b.rootKey();
    const Keyring k = Keyring::parse(*p.a.st().keyring);
    const KeyringInner inner = k.openInner(*root);
    SecretBytes kek = PouchKDF::kek(*root, nullptr, k.pouchId);
    SecretBytes pouchKey = k.openPouchKey(kek, inner);
    try {
        p.b.pouch->joinKeyring(k, inner, pouchKey, *root);
        ADD_FAILURE() << "a removed Mac joined";
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, PouchError::Code::removed);
    }
    kek.wipe();
    pouchKey.wipe();
    EXPECT_TRUE(p.b.st().removed);
    p.b.pouch->refreshSetup();
    EXPECT_EQ(p.b.pouch->setup(), PouchSetup::removed);
    EXPECT_EQ(p.b.failure(p.b.pouch->createPouch()).code, PouchError::Code::removed);
}

TEST(RemoveDevice, AMacTakenOutWhileThePromptIsUpIsNotTakenOutTwice) {
    TwoMacs p(true);
    const std::int64_t gen = p.a.keyring().gen;
    // The same removal lands meanwhile (from another Mac, or a second click).
    p.a.prompt->during = [&] {
        p.a.pouch->rotateKeyring(confirmed().get(), PouchKDF::Mode::nopw, nullptr, std::nullopt, p.b.id(),
                                 Pouch::RecoveryChange::keep(), rootKeyIn(*p.a.keychain));
    };
    const PouchError e = p.a.failure(p.a.pouch->removeDevice(p.b.id()));
    EXPECT_EQ(e.code, PouchError::Code::notFound);
    EXPECT_EQ(textOf(e.message), "That thing isn't in your pouch any more.");
    EXPECT_EQ(p.a.inner().removed, std::vector<std::string>{p.b.id()});
    EXPECT_EQ(p.a.keyring().gen, gen + 1);
    EXPECT_EQ(p.a.historyCount(HistoryLine::What::macRemoved), 0u);
}

TEST(RemoveDevice, RemovingAnotherMacKeepsTheRecoveryKey) {
    TwoMacs p;
    SecretBytes words = p.a.run(p.a.pouch->makeRecoveryKey(std::nullopt));  // made by A
    p.a.run(p.a.pouch->removeDevice(p.b.id()));
    ASSERT_TRUE(p.a.inner().recoveryPublic.has_value());
    SecretBytes key = recoveryKeyFromWords(words);
    EXPECT_NO_THROW(p.a.keyring().openRecoveryWrap(key).wipe());  // a new wrap for the new generation
    key.wipe();
    words.wipe();
}

}  // namespace
}  // namespace morvane::enginetest
