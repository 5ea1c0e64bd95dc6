// Creating a pouch, joining it from another machine, and what a newly
// trusted keyring records.

#include <gtest/gtest.h>

#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Ports/MemoryCloud.h"
#include "model/CoreError.h"
#include "tests/engine/KeysTestSupport.h"

namespace morvane::enginetest {
namespace {

TEST(CreatePouch, FirstPouchHasOneMemberAndItsRecordsQueued) {
    Machine a;
    a.start();
    EXPECT_EQ(a.pouch->setup(), PouchSetup::noPouch);
    a.run(a.pouch->createPouch());

    EXPECT_EQ(a.pouch->setup(), PouchSetup::ready);
    const Keyring& k = a.keyring();
    EXPECT_EQ(k.gen, 1);
    EXPECT_EQ(k.rev, 1);
    EXPECT_EQ(k.author, a.id());
    EXPECT_FALSE(k.recovery.has_value());
    EXPECT_EQ(a.inner().devices.size(), 1u);
    EXPECT_TRUE(a.inner().previous.empty());
    EXPECT_EQ(a.inner().mode, PouchKDF::Mode::nopw);
    EXPECT_EQ(a.st().pouchId->size(), 36u);
    const auto signer = a.deviceKeys->signer(false);
    EXPECT_TRUE(verifyP256Signature(signer->publicKey(), k.outerBytes, k.signature));

    // Root key in the synced keychain; keyring and device records stored and queued.
    auto root = a.rootKey();
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->count(), 32u);
    const std::string device = "d-" + a.id();
    EXPECT_TRUE(a.inOutboxSaves("d-keyring"));
    EXPECT_TRUE(a.inOutboxSaves(device));
    EXPECT_EQ(a.pouch->store().read("d-keyring"), a.st().keyring);
    const auto deviceRecord = a.pouch->store().read(device);
    ASSERT_TRUE(deviceRecord.has_value());
    const KParsedEnvelope envelope = openEnvelope(*deviceRecord);
    EXPECT_EQ(envelope.header.rev, 1);
    EXPECT_GE(envelope.header.bucket, 2048);
    EXPECT_EQ(a.st().deviceRev, 1);
    EXPECT_EQ(a.st().devices.at(a.id()).name, "Test Mac");

    // The state was saved: a new engine on the folder is ready without joining.
    a.start();
    EXPECT_EQ(a.pouch->setup(), PouchSetup::ready);
    EXPECT_FALSE(a.pouch->isLockedForKeys());
}

TEST(CreatePouch, ReadyPouchIsLeftAlone) {
    Machine a;
    a.start();
    a.run(a.pouch->createPouch());
    const auto before = a.st().keyring;
    const auto outbox = a.st().outboxSaves.size();
    a.st().outboxSaves.clear();
    a.run(a.pouch->createPouch());
    EXPECT_EQ(a.st().keyring, before);
    EXPECT_TRUE(a.st().outboxSaves.empty());
    EXPECT_GT(outbox, 0u);
}

TEST(CreatePouch, ReusesTheRootKeyAlreadyInTheKeychain) {
    Machine a;
    const SecretBytes existing = KSystemRandom().secret(32);
    a.keychain->write(KeychainItem::root(), existing);
    a.start();
    a.run(a.pouch->createPouch());
    EXPECT_EQ(a.pouch->setup(), PouchSetup::ready);
    EXPECT_TRUE(a.rootKey()->equalBytes(existing));
    EXPECT_NO_THROW(a.keyring().openInner(existing));
}

TEST(CreatePouch, WaitsForTheCloudWhenARootKeyExistsButNothingWasFetched) {
    Machine a;
    auto server = std::make_shared<MemoryCloudServer>("account");
    server->setOnline(false);  // no fetch gets through
    a.adjust = [server](PouchEnvironment& env) { env.cloud = std::make_shared<MemoryCloud>(server); };
    a.keychain->write(KeychainItem::root(), KSystemRandom().secret(32));
    a.start();
    ASSERT_FALSE(a.st().fetchedOnce);
    const PouchError e = a.failure(a.pouch->createPouch());
    EXPECT_EQ(e.code, PouchError::Code::locked);
    EXPECT_EQ(textOf(e.message), "Your pouch is on its way from the cloud. Try again in a moment.");
    EXPECT_FALSE(a.pouch->trusted().has_value());
}

// A keychain on which another machine's root key arrives between this
// machine's read and its add.
class RacingKeychain final : public KeychainStore {
public:
    explicit RacingKeychain(std::shared_ptr<MemoryKeychain> inner) : inner_(std::move(inner)) {}
    std::optional<SecretBytes> read(const KeychainItem& item) override { return inner_->read(item); }
    void write(const KeychainItem& item, const SecretBytes& data) override { inner_->write(item, data); }
    void remove(const KeychainItem& item) override { inner_->remove(item); }
    void add(const KeychainItem& item, const SecretBytes& data) override {
        if (item == KeychainItem::root()) inner_->write(item, KSystemRandom().secret(32));
        inner_->add(item, data);
    }

private:
    std::shared_ptr<MemoryKeychain> inner_;
};

TEST(CreatePouch, AnotherMachinesRootKeyArrivingFirstMeansWait) {
    Machine a;
    auto inner = a.keychain;
    a.adjust = [inner](PouchEnvironment& env) { env.keychain = std::make_shared<RacingKeychain>(inner); };
    a.start();
    const PouchError e = a.failure(a.pouch->createPouch());
    EXPECT_EQ(e.code, PouchError::Code::locked);
    EXPECT_EQ(textOf(e.message), "Your pouch is on its way from the cloud. Try again in a moment.");
    EXPECT_FALSE(a.pouch->trusted().has_value());
    EXPECT_FALSE(a.pouch->store().read("d-keyring").has_value());
}

TEST(JoinPouch, SecondMachineJoinsWithTheSyncedRootKey) {
    auto synced = std::make_shared<MemorySyncedKeychain>();
    Machine a(synced, "Alpha");
    Machine b(synced, "Bravo");
    a.start();
    a.run(a.pouch->createPouch());
    b.start();
    b.receiveCandidate(a);
    b.pouch->refreshSetup();
    // The stage opens the candidate with the root key read on the worker.
    EXPECT_TRUE(runMainUntil(b.executor, [&] { return b.pouch->setup() == PouchSetup::joining; }));

    b.run(b.pouch->createPouch());
    EXPECT_EQ(b.pouch->setup(), PouchSetup::ready);
    EXPECT_FALSE(b.st().candidate.has_value());
    const Keyring& k = b.keyring();
    EXPECT_EQ(k.gen, 1);
    EXPECT_EQ(k.rev, 2);
    EXPECT_EQ(k.author, b.id());
    ASSERT_EQ(b.inner().devices.size(), 2u);
    EXPECT_EQ(b.inner().devices[0].id, a.id());
    EXPECT_EQ(b.inner().devices[1].id, b.id());
    EXPECT_TRUE(verifyP256Signature(b.deviceKeys->signer(false)->publicKey(), k.outerBytes, k.signature));
    EXPECT_TRUE(b.pouch->store().read("d-" + b.id()).has_value());
    EXPECT_TRUE(b.inOutboxSaves("d-keyring"));
    // Joined without any presence prompt and without the pouch key cached.
    EXPECT_TRUE(b.authenticator->reasons.empty());

    // B appears in A's keyring once A takes B's keyring.
    a.acceptKeyringOf(b);
    const auto devices = a.pouch->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].id, b.id());
    ASSERT_EQ(a.pouch->pendingJoins().size(), 1u);
    EXPECT_EQ(a.pouch->pendingJoins()[0].first, b.id());
    // A opens the pouch key with its own device wrap in the new revision.
    auto context = confirmed();
    EXPECT_NO_THROW(a.pouch->generationKey(1, context.get()));
}

TEST(JoinPouch, JoiningAKeyringThatListsThisComputerWritesOnlyItsDeviceRecord) {
    auto synced = std::make_shared<MemorySyncedKeychain>();
    Machine a(synced);
    a.start();
    a.run(a.pouch->createPouch());
    const auto keyringBefore = a.st().keyring;
    // The state is lost; the keyring record on disk is taken up again.
    std::filesystem::remove(a.stateFile());
    a.start();
    EXPECT_FALSE(a.pouch->rebuildFromRecords());  // taken up by the join at start
    EXPECT_EQ(a.pouch->setup(), PouchSetup::ready);
    EXPECT_EQ(a.st().keyring, keyringBefore);  // no new revision
    EXPECT_EQ(a.st().deviceRev, 2);  // the stored record was applied again, then rewritten
    EXPECT_TRUE(a.inOutboxSaves("d-" + a.id()));
    EXPECT_FALSE(a.inOutboxSaves("d-keyring"));
    EXPECT_FALSE(a.st().candidate.has_value());
}

TEST(JoinPouch, DeviceRecordKeepsItsFirstJoinTime) {
    Machine a;
    a.start();
    a.run(a.pouch->createPouch());
    const std::int64_t joined = a.st().devices.at(a.id()).joinedAt;
    a.clock->advance(3600);
    a.pouch->writeDeviceRecord();
    a.pouch->writeDeviceRecord();
    EXPECT_EQ(a.st().deviceRev, 3);
    EXPECT_EQ(a.st().devices.at(a.id()).joinedAt, joined);
    EXPECT_GT(a.st().devices.at(a.id()).lastSeenAt, joined);
    EXPECT_EQ(a.st().marks.at("d-" + a.id()).rev, 3);
}

TEST(JoinPouch, RefusesAKeyringWhoseSignatureDoesNotVerify) {
    auto synced = std::make_shared<MemorySyncedKeychain>();
    Machine a(synced);
    Machine b(synced);
    a.start();
    a.run(a.pouch->createPouch());
    b.start();
    Keyring k = Keyring::parse(*a.st().keyring);
    k.signature = a.deviceKeys->signer(false)->sign(std::vector<std::uint8_t>{1, 2, 3});
    b.st().candidate = k.recordBytes();
    auto root = b.rootKey();
    const KeyringInner inner = k.openInner(*root);
    const SecretBytes kek = PouchKDF::kek(*root, nullptr, k.pouchId);
    const SecretBytes pouchKey = k.openPouchKey(kek, inner);
    try {
        b.pouch->joinKeyring(k, inner, pouchKey, *root);
        ADD_FAILURE() << "joined";
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, PouchError::Code::invalid);
        EXPECT_EQ(textOf(e.message), "Morvane can't use that here. Nothing changed.");
    }
    EXPECT_FALSE(b.pouch->trusted().has_value());
    EXPECT_TRUE(b.st().candidate.has_value());
    // The retry at start only logs.
    b.run(b.pouch->createPouch());
    EXPECT_NE(b.pouch->setup(), PouchSetup::ready);
    const auto lines = b.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "join waits: invalid"), lines.end());
}

TEST(JoinPouch, RemovedMacCannotJoinOrCreate) {
    Machine m;
    TestKeyring ring;
    ring.putRootKeyIn(*m.keychain);
    m.start();
    m.st().candidate = ring.build({{"other", 5}}, false, false, {m.id()}).recordBytes();
    m.pouch->refreshSetup();
    EXPECT_TRUE(runMainUntil(m.executor, [&] { return m.pouch->setup() == PouchSetup::removed; }));
    // createPouch goes through the join, which refuses to join; then refuses itself.
    m.run(m.pouch->createPouch());
    EXPECT_FALSE(m.pouch->trusted().has_value());
    m.st().removed = true;
    const PouchError e = m.failure(m.pouch->createPouch());
    EXPECT_EQ(e.code, PouchError::Code::removed);
}

TEST(JoinPouch, CandidateWithAPasswordWaitsForIt) {
    Machine m;
    TestKeyring ring;
    ring.putRootKeyIn(*m.keychain);
    m.start();
    m.st().candidate = ring.build({{"other", 5}}, true, false).recordBytes();
    m.run(m.pouch->createPouch());
    EXPECT_EQ(m.pouch->setup(), PouchSetup::needsPassword);
    EXPECT_FALSE(m.pouch->trusted().has_value());
}

TEST(PersistKeyring, RecordsWhatAKeyringFromAnotherMacChanged) {
    Machine m;
    m.start();
    TestKeyring ring;
    const Keyring first = ring.build({{"mac-a", 1}, {"mac-b", 2}, {m.id(), 3}}, false, false);
    m.pouch->persistKeyring(first, first.openInner(ring.rootKey), nullptr);
    // A first keyring records nothing.
    EXPECT_TRUE(m.st().history.empty());
    EXPECT_TRUE(m.pouch->pendingJoins().empty());
    DeviceDoc doc;
    doc.id = "mac-b";
    doc.name = "Bravo";
    m.st().devices.emplace("mac-b", doc);

    // The same members again: nothing.
    m.pouch->persistKeyring(first, first.openInner(ring.rootKey), nullptr);
    EXPECT_TRUE(m.st().history.empty());

    // Authored by mac-a: drops mac-b, adds mac-c, and carries a recovery key made by mac-a.
    const Keyring next = ring.build({{"mac-a", 1}, {m.id(), 3}, {"mac-c", 4}}, false, true);
    m.pouch->persistKeyring(next, next.openInner(ring.rootKey), nullptr);
    EXPECT_EQ(m.historyCount(HistoryLine::What::macRemoved), 1u);
    EXPECT_EQ(m.historyCount(HistoryLine::What::recoveryKeyMade), 1u);
    const auto& removedLine = *std::find_if(m.st().history.begin(), m.st().history.end(), [](const HistoryLine& l) {
        return l.what == HistoryLine::What::macRemoved;
    });
    EXPECT_EQ(textOf(removedLine.detail), "Bravo");
    EXPECT_EQ(m.st().devices.count("mac-b"), 0u);
    ASSERT_EQ(m.pouch->pendingJoins().size(), 1u);
    EXPECT_EQ(m.pouch->pendingJoins()[0], (std::pair<std::string, std::int64_t>{"mac-c", 4}));
    EXPECT_EQ(m.st().signKeys.count("mac-c"), 1u);
    EXPECT_EQ(m.st().keyringRev, next.rev);

    // This computer left out and listed as removed: the stage says so.
    const Keyring without = ring.build({{"mac-a", 1}}, false, true, {m.id()});
    m.pouch->persistKeyring(without, without.openInner(ring.rootKey), nullptr);
    EXPECT_TRUE(m.st().removed);
    m.pouch->refreshSetup();
    EXPECT_EQ(m.pouch->setup(), PouchSetup::removed);
}

}  // namespace
}  // namespace morvane::enginetest

namespace morvane::enginetest {
namespace {

// The whole way through the sync: machines sharing one synced keychain and
// one cloud account, each engine with its own transport.
struct CloudMachines {
    Machine& add(std::shared_ptr<MemorySyncedKeychain> keychain, std::string name) {
        machines.push_back(std::make_unique<Machine>(std::move(keychain), std::move(name)));
        Machine& m = *machines.back();
        auto shared = server;
        m.adjust = [shared](PouchEnvironment& env) { env.cloud = std::make_shared<MemoryCloud>(shared); };
        m.start();
        return m;
    }
    void sync(Machine& m) { m.run(m.pouch->syncNow()); }
    std::shared_ptr<MemoryCloudServer> server = std::make_shared<MemoryCloudServer>("account");
    std::shared_ptr<MemorySyncedKeychain> synced = std::make_shared<MemorySyncedKeychain>();
    std::vector<std::unique_ptr<Machine>> machines;
};

TEST(CloudScenario, CreateJoinPasswordRecoveryRemoveAndRotate) {
    CloudMachines cloud;
    Machine& a = cloud.add(cloud.synced, "Alpha");
    EXPECT_EQ(a.pouch->setup(), PouchSetup::noPouch);
    a.run(a.pouch->createPouch());
    cloud.sync(a);
    ASSERT_TRUE(cloud.server->payload("d-keyring").has_value());

    // B joins with the synced root key alone; A then lists B.
    Machine& b = cloud.add(cloud.synced, "Bravo");
    cloud.sync(b);
    EXPECT_EQ(b.pouch->setup(), PouchSetup::ready);
    cloud.sync(a);
    ASSERT_EQ(a.inner().devices.size(), 2u);
    EXPECT_TRUE(a.inner().device(b.id()).has_value());

    // A sets a password; B accepts the new generation; C joins only with the password.
    a.run(a.pouch->setPassword(goodPassword()));
    cloud.sync(a);
    cloud.sync(b);
    EXPECT_EQ(b.keyring().gen, a.keyring().gen);
    Machine& c = cloud.add(cloud.synced, "Charlie");
    cloud.sync(c);
    EXPECT_EQ(c.pouch->setup(), PouchSetup::needsPassword);
    EXPECT_EQ(c.failure(c.pouch->openWithPassword(otherGoodPassword())).code, PouchError::Code::authFailed);
    c.run(c.pouch->openWithPassword(goodPassword()));
    EXPECT_EQ(c.pouch->setup(), PouchSetup::ready);
    cloud.sync(c);

    // A recovery key opens the pouch on a machine whose keychain has no root key.
    cloud.sync(a);
    SecretBytes words = a.run(a.pouch->makeRecoveryKey(goodPassword()));
    cloud.sync(a);
    Machine& d = cloud.add(std::make_shared<MemorySyncedKeychain>(), "Delta");
    cloud.sync(d);
    EXPECT_EQ(d.pouch->setup(), PouchSetup::needsRecoveryKey);
    d.run(d.pouch->openWithRecoveryKey(words));
    words.wipe();
    EXPECT_EQ(d.pouch->setup(), PouchSetup::ready);
    cloud.sync(d);

    // A removes B: the rotation reaches the others; B is out.
    cloud.sync(a);
    a.run(a.pouch->removeDevice(b.id(), goodPassword()));
    cloud.sync(a);
    for (Machine* m : {&c, &d}) {
        cloud.sync(*m);
        EXPECT_EQ(m->keyring().gen, a.keyring().gen);
        EXPECT_FALSE(m->inner().device(b.id()).has_value());
        EXPECT_EQ(m->pouch->setup(), PouchSetup::ready);
    }
    EXPECT_FALSE(cloud.server->payload("d-" + b.id()).has_value());
    cloud.sync(b);
    EXPECT_EQ(b.pouch->setup(), PouchSetup::removed);
    EXPECT_EQ(b.failure(b.pouch->createPouch()).code, PouchError::Code::removed);
}

}  // namespace
}  // namespace morvane::enginetest
