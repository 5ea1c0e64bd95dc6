// Building, starting, stopping and forgetting the engine on in-memory ports
// and a private folder; the state file's acceptance and counter rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "PouchCore/Crypto/KHybridClock.h"
#include "PouchCore/Ports/MemoryCloud.h"
#include "tests/engine/PouchTestSupport.h"

namespace morvane::enginetest {
namespace {

using ::testing::Test;

// Follows an engine from its first build through saving, restarting and stopping to forgetting the
// computer. Building reads the key, device id and counter from the keychain, then accepts the
// state file or falls back to a fresh state. Saving writes the file before the keychain counter,
// and the next build compares the two. The rig outlives the engines built on it, so dropping an
// engine and building again stands for a restart. Scheduler and clock move only when a test
// advances them, which makes timers and expiries exact.
class PouchLifecycleTest : public Test {
protected:
    EngineRig rig;
};

TEST_F(PouchLifecycleTest, FirstStartMakesKeyDeviceIdAndCounterAndWritesNoFile) {
    auto pouch = rig.build();

    EXPECT_EQ(rig.thisMacKey().count(), 32u);
    const std::string id = rig.keychainDeviceId();
    EXPECT_TRUE(isLowercaseUUID(id)) << id;
    EXPECT_EQ(pouch->deviceId(), id);
    // Seq and the keychain counter both begin at 0, and a build alone moves neither; the first
    // save makes them 1.
    EXPECT_EQ(pouch->seq(), 0u);
    EXPECT_EQ(rig.keychainCounter(), 0u);
    EXPECT_FALSE(rig.stateFileExists());
    EXPECT_TRUE(rig.lines().empty()) << "a missing state file is no refusal";
    EXPECT_EQ(pouch->localState(), LocalState::fresh(id));
    // Nothing fetched yet and no keyring: waiting for the cloud.
    EXPECT_EQ(pouch->setup(), PouchSetup::waitingForICloud);

    // The observer is registered after the build, so the list holds only what start() causes. The
    // returned token is kept in a variable for as long as notifications are wanted.
    std::vector<PouchChange> changes;
    auto token = pouch->observe([&](PouchChange c) { changes.push_back(c); });
    rig.run(pouch->start());
    EXPECT_FALSE(rig.stateFileExists()) << "starting saves nothing";
    // Without a transport nothing is ever fetched: no pouch, no sync timer;
    // only the purge of Recently Deleted waits.
    EXPECT_TRUE(pouch->localState().fetchedOnce);
    EXPECT_EQ(pouch->setup(), PouchSetup::noPouch);
    EXPECT_FALSE(pouch->syncTimerArmed());
    EXPECT_EQ(rig.scheduler->pending(), 1u);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), (PouchChange{PouchChange::items, PouchChange::state}));

    // The next run on this machine keeps key and id.
    const SecretBytes key = rig.thisMacKey().copy();
    pouch.reset();
    auto again = rig.build();
    EXPECT_EQ(again->deviceId(), id);
    EXPECT_TRUE(rig.thisMacKey().equalBytes(key));
}

TEST_F(PouchLifecycleTest, NoTransportBecauseNoCloudIsSetUpReadsAsNoAccount) {
    // The same engine without a transport: "up to date" while it has none
    // by choice, "no account" when no cloud is set up on this computer.
    for (const bool noAccount : {false, true}) {
        SCOPED_TRACE(noAccount);
        EngineRig here;
        // The flag must be in the environment before the engine is made, so this calls
        // Pouch::create itself instead of rig.build().
        auto env = here.environment();
        env.noCloudAccount = noAccount;
        auto pouch = Pouch::create(env);
        const auto want = noAccount ? SyncState::Status::noAccount : SyncState::Status::upToDate;
        EXPECT_EQ(pouch->state().sync.status, want);
        here.run(pouch->start());
        EXPECT_EQ(pouch->setup(), PouchSetup::noPouch);
        here.run(pouch->createPouch());
        EXPECT_EQ(pouch->setup(), PouchSetup::ready);
        // The status depends on the missing transport and the flag, not on the pouch: it is the
        // same before start() and after a pouch exists.
        EXPECT_EQ(pouch->state().sync.status, want);
        EXPECT_FALSE(pouch->syncTimerArmed());
        pouch->stop();
    }
}

TEST_F(PouchLifecycleTest, BadKeychainItemsAreReplaced) {
    // Five bytes where 32 are required, and below an id in upper case: each is present but not
    // usable, so the build has to check the content and not just that the item exists.
    rig.keychain->write(KeychainItem::thisMacKey(), SecretBytes(std::string_view("short")));
    rig.keychain->write(KeychainItem::deviceId(), SecretBytes(std::string_view("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9")));
    auto pouch = rig.build();
    EXPECT_EQ(rig.thisMacKey().count(), 32u);
    EXPECT_TRUE(isLowercaseUUID(rig.keychainDeviceId()));
    // A new id is made; the stored one is not merely turned to lower case.
    EXPECT_NE(rig.keychainDeviceId(), "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");
}

TEST_F(PouchLifecycleTest, StateFileIsAcceptedOnlyWhenCurrentAndThisComputers) {
    struct Case {
        const char* name;
        // Set against a keychain counter of 5: 5 and 9 are accepted, 4 is refused as older.
        std::int64_t fileCounter;
        bool otherDevice;
        bool otherKey;
        bool accepted;
    };
    const Case cases[] = {
        {"same counter", 5, false, false, true},
        {"higher counter", 9, false, false, true},
        {"older than the keychain counter", 4, false, false, false},
        {"another Mac's device id", 5, true, false, false},
        {"sealed under another key", 5, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig r;
        std::string id;
        {
            auto first = r.build();  // makes key and id
            id = first->deviceId();
        }
        // Raised after the first build, so the counter differs from a fresh keychain's 0 and a
        // file can be older than it.
        r.setKeychainCounter(5);
        LocalState state = LocalState::fresh(c.otherDevice ? "5e6f7a8b-0000-4000-8000-000000000001" : id);
        state.settings.clipboardSeconds = 60;  // a mark the fresh state lacks
        state.settings.lockMode = LockMode::onSleep;
        // Five seconds ahead of the rig's clock, so a stamp that continues from the file can be
        // told from one that starts at now.
        state.hlc = KHybridClock::text(static_cast<std::int64_t>(kStartSeconds * 1000) + 5000, 7, "abc");
        if (c.otherKey) {
            // The file is sealed with whatever key the keychain holds at that moment. To get one
            // sealed under a foreign key, the own key is copied, replaced for the write and then
            // put back, so that the engine later opens the file with the right key and fails.
            const SecretBytes own = r.thisMacKey().copy();
            KSystemRandom random;
            r.keychain->write(KeychainItem::thisMacKey(), random.secret(32));
            r.writeState(state, static_cast<std::uint64_t>(c.fileCounter));
            r.keychain->write(KeychainItem::thisMacKey(), own);
        } else {
            r.writeState(state, static_cast<std::uint64_t>(c.fileCounter));
        }

        auto pouch = r.build();
        if (c.accepted) {
            EXPECT_EQ(pouch->localState().settings.clipboardSeconds, 60);
            EXPECT_EQ(pouch->seq(), static_cast<std::uint64_t>(c.fileCounter)) << "seq continues from the file";
            EXPECT_EQ(pouch->localState().settings.lockMode, LockMode::withMac) << "onSleep reads as withMac";
            EXPECT_TRUE(r.lines().empty());
            // The clock continues from the stored stamp, not from now.
            EXPECT_GT(pouch->nextHLC(), *state.hlc);
        } else {
            EXPECT_EQ(pouch->localState(), LocalState::fresh(id));
            // The next save then counts on from 5, so its file is not older than the keychain.
            // Starting at 0 would write files that the next build refuses.
            EXPECT_EQ(pouch->seq(), 5u) << "a fresh state counts from the keychain";
            EXPECT_TRUE(contains(r.lines(), kRefusedLine));
            EXPECT_TRUE(std::filesystem::exists(r.stateFile())) << "the refused file stays until the next save";
            // A copy of it outlives that save.
            const auto bytesOf = [](const std::filesystem::path& path) {
                std::ifstream in(path, std::ios::binary);
                return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            };
            // Read before the save, since saving replaces state.sealed; the bytes are then looked
            // for in state.sealed.refused.
            const std::string refused = bytesOf(r.stateFile());
            pouch->saveState();
            EXPECT_NE(bytesOf(r.stateFile()), refused);
            EXPECT_EQ(bytesOf(r.folder / "state.sealed.refused"), refused);
        }
    }
}

TEST_F(PouchLifecycleTest, UnreadableStateFileIsRefusedAndRecordsKeyringBecomesCandidate) {
    { auto first = rig.build(); }
    std::filesystem::create_directories(rig.folder / "records");
    {
        // Each stream is a temporary that closes at the end of its statement, so the bytes are on
        // disk before the engine is built.
        std::ofstream(rig.stateFile(), std::ios::binary) << "MPS1 not a sealed state at all, just words";
        std::ofstream(rig.folder / "records" / "d-keyring", std::ios::binary) << "keyring bytes";
    }
    auto pouch = rig.build();
    EXPECT_TRUE(contains(rig.lines(), kRefusedLine));
    // With the state refused, the keyring kept among the records is the remaining lead to the
    // pouch. Its bytes are taken over as they are, only as a candidate and not as a trusted
    // keyring.
    ASSERT_TRUE(pouch->localState().candidate.has_value());
    EXPECT_EQ(std::string(pouch->localState().candidate->begin(), pouch->localState().candidate->end()),
              "keyring bytes");
    EXPECT_TRUE(pouch->rebuildFromRecords());
    // The candidate does not parse as a keyring: still waiting for the cloud.
    EXPECT_EQ(pouch->setup(), PouchSetup::waitingForICloud);
}

TEST_F(PouchLifecycleTest, AcceptedStateDoesNotTakeTheRecordsKeyring) {
    auto first = rig.build();
    std::filesystem::create_directories(rig.folder / "records");
    std::ofstream(rig.folder / "records" / "d-keyring", std::ios::binary) << "keyring bytes";
    // The keyring record is already in place when this state is saved, so the next build sees
    // both. An accepted state wins: no candidate is taken and no rebuild is asked for.
    first->saveState();
    first.reset();
    auto pouch = rig.build();
    EXPECT_FALSE(pouch->localState().candidate.has_value());
    EXPECT_FALSE(pouch->rebuildFromRecords());
}

TEST_F(PouchLifecycleTest, SaveWritesTheFileThenTheKeychainCounter) {
    auto pouch = rig.build();
    rig.setKeychainCounter(0);
    pouch->localState().settings.clipboardSeconds = 90;
    // The order of file and counter matters when only the first write succeeds. A file ahead of
    // the counter is accepted at the next build, whereas a counter ahead of the file would make
    // the engine refuse its own latest state.
    pouch->saveState();
    EXPECT_EQ(pouch->seq(), 1u);
    EXPECT_EQ(rig.keychainCounter(), 1u);
    {
        std::ifstream in(rig.stateFile(), std::ios::binary);
        std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Opened directly with this Mac's key rather than through an engine, to check what is in
        // the file itself.
        const auto opened = openLocalState(file, rig.thisMacKey());
        EXPECT_EQ(opened.counter, 1u);
        EXPECT_EQ(opened.state.settings.clipboardSeconds, 90);
    }

    // The keychain refuses the counter: the file is one ahead, the save is
    // logged, and the next building accepts the newer file.
    rig.keychain->unavailable = true;
    pouch->localState().settings.clipboardSeconds = 15;
    pouch->saveState();
    rig.keychain->unavailable = false;
    // The failed counter write does not take seq back: file and engine stand at 2 while the
    // keychain still says 1.
    EXPECT_EQ(pouch->seq(), 2u);
    EXPECT_EQ(rig.keychainCounter(), 1u);
    ASSERT_FALSE(rig.lines().empty());
    // rfind with position 0 finds the text only at the very start, so this checks the beginning of
    // the log line and leaves the reason after it open.
    EXPECT_EQ(rig.lines().back().rfind("local state not saved: ", 0), 0u) << rig.lines().back();
    pouch.reset();
    auto again = rig.build();
    EXPECT_EQ(again->seq(), 2u);
    EXPECT_EQ(again->localState().settings.clipboardSeconds, 15);

    // An older copy put back in place is refused.
    again->saveState();  // file 3, keychain 3
    // Raising the counter gives the same relation as restoring an old file: file 3 against
    // keychain 4.
    rig.setKeychainCounter(4);
    again.reset();
    auto refused = rig.build();
    EXPECT_TRUE(contains(rig.lines(), kRefusedLine));
    // The fresh state's default; the 15 from the refused file is not carried over.
    EXPECT_EQ(refused->localState().settings.clipboardSeconds, 30);
    EXPECT_EQ(refused->seq(), 4u);
}

TEST_F(PouchLifecycleTest, BuildingFailsWithTheKeychainOrTheFolder) {
    rig.keychain->unavailable = true;
    EXPECT_THROW(rig.build(), CoreError);
    rig.keychain->unavailable = false;

    // The folder's place is taken by a file.
    auto env = rig.environment();
    env.directory = rig.root / "taken";
    // A regular file stands where the pouch folder should be, so the folder cannot be created and
    // the build must fail rather than go on without one.
    std::ofstream(env.directory) << "x";
    ASSERT_TRUE(std::filesystem::is_regular_file(env.directory));
    EXPECT_ANY_THROW(Pouch::create(env));
}

TEST_F(PouchLifecycleTest, ClockStampsUseTheDeviceIdAsNodeAndFallBackWhenOutOfRange) {
    auto pouch = rig.build();
    std::string node;
    for (char c : pouch->deviceId())
        if (c != '-') node.push_back(c);
    // The id without its hyphens has 32 hex digits; the node is the first 16.
    node.resize(16);
    const std::string stamp = pouch->nextHLC();
    EXPECT_EQ(KHybridClock::parse(stamp).node, node);
    EXPECT_EQ(KHybridClock::parse(stamp).wall, static_cast<std::int64_t>(kStartSeconds * 1000));
    EXPECT_EQ(pouch->localState().hlc, stamp);
    // The rig's clock has not moved, so the new stamp has to be greater through its counter.
    // Stamps compare as plain text.
    EXPECT_GT(pouch->nextHLC(), stamp);

    // At the end of the stamp's 48-bit milliseconds the counter runs out;
    // then the clock refuses and the fallback stamp stands in.
    rig.clock->advance(3e11);
    std::string last;
    // The four hex digits of the counter allow 65,536 values, so 70,000 calls are enough to run
    // out; the bound only keeps the loop finite if the fallback never comes.
    for (int i = 0; i < 70000 && last.rfind("000000000000-", 0) != 0; ++i) last = pouch->nextHLC();
    EXPECT_EQ(last, "000000000000-0000-" + pouch->deviceId().substr(0, 8));
    // The fallback is stored like an ordinary stamp, so the state always holds the one last handed
    // out here.
    EXPECT_EQ(pouch->localState().hlc, last);
}

TEST_F(PouchLifecycleTest, NowAndMacNames) {
    auto pouch = rig.build();
    // 1.9 ms more: the time in milliseconds is cut off, not rounded, so only 1 is added.
    rig.clock->advance(0.0019);
    EXPECT_EQ(pouch->nowMs(), static_cast<std::int64_t>(kStartSeconds * 1000) + 1);
    EXPECT_EQ(pouch->macName(pouch->deviceId()), "Test Mac");
    DeviceDoc other;
    other.id = "5e6f7a8b-0000-4000-8000-000000000001";
    other.name = "Studio";
    pouch->localState().devices[other.id] = other;
    // The name comes from the device document in the state; an id without one, as in the next
    // check, reads "Computer".
    EXPECT_EQ(pouch->macName(other.id), "Studio");
    EXPECT_EQ(pouch->macName("5e6f7a8b-0000-4000-8000-000000000002"), "Computer");
}

TEST_F(PouchLifecycleTest, SyncTimerRearmsEvery300SecondsAndStopCancelsIt) {
    auto server = std::make_shared<MemoryCloudServer>("account");
    auto cloud = std::make_shared<MemoryCloud>(server);
    auto env = rig.environment();
    env.cloud = cloud;
    auto pouch = Pouch::create(env);
    rig.run(pouch->start());
    // start() makes the engine the transport's delegate, which is how the cloud reaches it.
    EXPECT_EQ(cloud->delegate().get(), static_cast<CloudTransportDelegate*>(pouch.get()));
    EXPECT_TRUE(pouch->localState().fetchedOnce) << "the first round fetches";
    ASSERT_TRUE(pouch->syncTimerArmed());
    // The sync timer and the purge of Recently Deleted.
    EXPECT_EQ(rig.scheduler->pending(), 2u);

    // With automatic syncing off the timer still runs and rearms, but starts no round, so the
    // count of waiting timers is the only thing that could change.
    pouch->setAutoSync(false);
    rig.scheduler->advance(299);
    EXPECT_EQ(rig.scheduler->pending(), 2u);
    rig.scheduler->advance(1);  // fires, starts no round, arms again
    EXPECT_EQ(rig.scheduler->pending(), 2u);
    // A second full period shows that the rearmed timer also lasts 300 s and is replaced by
    // exactly one other, not added to.
    rig.scheduler->advance(300);
    EXPECT_EQ(rig.scheduler->pending(), 2u);

    pouch->stop();
    EXPECT_FALSE(pouch->syncTimerArmed());
    EXPECT_EQ(rig.scheduler->pending(), 0u);
    // Nothing is left to fire after stop(), even two periods later.
    rig.scheduler->advance(600);

    // A timer of an engine that is gone does nothing.
    pouch->armSyncTimer();
    pouch.reset();
    rig.scheduler->advance(300);
    EXPECT_EQ(rig.scheduler->pending(), 0u);
}

TEST_F(PouchLifecycleTest, StopEndsSessionsClearsOurClipboardAndNotifies) {
    auto pouch = rig.build();
    auto session = pouch->session(PouchSurface::agent);
    auto context = rig.run(session->authenticate("test"));
    // The successful authentication leaves a context that can be used again; this is what stop()
    // has to end.
    ASSERT_TRUE(pouch->reusableAuthContext());
    pouch->clipboard()->write(SecretBytes(std::string_view("value")), 30);
    ASSERT_TRUE(rig.pasteboard->dataFor(Pasteboard::stringType));

    std::vector<PouchChange> changes;
    auto token = pouch->observe([&](PouchChange c) { changes.push_back(c); });
    pouch->stop();
    // The caller still holds the context, so releasing the engine's own reference would not do:
    // the context itself must be invalidated.
    EXPECT_FALSE(context->isValid());
    EXPECT_FALSE(pouch->reusableAuthContext());
    EXPECT_FALSE(rig.pasteboard->dataFor(Pasteboard::stringType));
    ASSERT_FALSE(changes.empty());
    // Stopping may send more than one notice, so the test looks for the one that names state and
    // locked together, wherever it stands.
    EXPECT_TRUE(std::find(changes.begin(), changes.end(), PouchChange{PouchChange::state, PouchChange::locked}) !=
                changes.end());
    EXPECT_FALSE(rig.stateFileExists()) << "stopping saves nothing";
}

TEST_F(PouchLifecycleTest, SessionsAreMadeOncePerSurfaceAndExpiryNotifies) {
    auto pouch = rig.build();
    auto agent = pouch->session(PouchSurface::agent);
    auto window = pouch->session(PouchSurface::window);
    // Asking again for the same surface returns the same session object, so an authentication is
    // shared by whoever asks for that surface.
    EXPECT_EQ(pouch->session(PouchSurface::agent), agent);
    EXPECT_EQ(agent->maxReuses, std::nullopt);
    // The window's session limits how often one authentication is reused; the agent's has no such
    // limit.
    EXPECT_EQ(window->maxReuses, std::optional<int>(3));
    EXPECT_EQ(window->mode, LockMode::withMac);

    std::vector<PouchChange> changes;
    auto token = pouch->observe([&](PouchChange c) { changes.push_back(c); });
    rig.run(window->authenticate("test"));
    // Late enough for the authentication to expire. The list holds exactly one notice, so
    // authenticating itself sent none and the expiry sent one.
    rig.scheduler->advance(31);
    EXPECT_EQ(changes, std::vector<PouchChange>{PouchChange::state});
    EXPECT_FALSE(pouch->reusableAuthContext());
}

TEST_F(PouchLifecycleTest, ClipboardClearNotifiesState) {
    auto pouch = rig.build();
    std::vector<PouchChange> changes;
    auto token = pouch->observe([&](PouchChange c) { changes.push_back(c); });
    pouch->clipboard()->write(SecretBytes(std::string_view("value")), 15);
    // The clipboard was written with a 15 s lifetime, so the clearing is due exactly now; the
    // write itself sends no notice.
    rig.scheduler->advance(15);
    EXPECT_EQ(changes, std::vector<PouchChange>{PouchChange::state});
}

TEST_F(PouchLifecycleTest, SealedUpdateRecordSavesOnlyOnChangeAndSecureInputNotifiesOnChange) {
    auto pouch = rig.build();
    const std::vector<std::uint8_t> record{1, 2, 3};
    pouch->setSealedUpdateRecord(record);
    // The same record a second time is no change, so seq stays at 1. Clearing it below works
    // alike: the first nullopt saves, the second does not.
    pouch->setSealedUpdateRecord(record);
    EXPECT_EQ(pouch->seq(), 1u);
    EXPECT_EQ(pouch->sealedUpdateRecord(), record);
    pouch->setSealedUpdateRecord(std::nullopt);
    EXPECT_EQ(pouch->seq(), 2u);
    pouch->setSealedUpdateRecord(std::nullopt);
    EXPECT_EQ(pouch->seq(), 2u);

    int notified = 0;
    auto token = pouch->observe([&](PouchChange c) {
        // Checked inside the observer, so a notice that names anything besides state fails at
        // once.
        EXPECT_EQ(c, PouchChange::state);
        ++notified;
    });
    pouch->setSecureInputApp("Terminal");
    pouch->setSecureInputApp("Terminal");
    EXPECT_EQ(notified, 1);
    pouch->setSecureInputApp(std::nullopt);
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(pouch->state().secureInputApp, std::nullopt);
    EXPECT_EQ(pouch->seq(), 2u) << "the secure-input app is not saved";
}

TEST_F(PouchLifecycleTest, ForgetThisMacRemovesFolderAndThisComputersKeysOnly) {
    auto pouch = rig.build();
    TestKeyring keyring;
    keyring.putRootKeyIn(*rig.keychain);
    // True makes the signing key if there is none; the later call with false only looks, and must
    // find nothing.
    rig.deviceKeys->signer(true);
    // Without a save there would be no state file to remove.
    pouch->saveState();
    pouch->undoLog().add(UndoEntry::Delete{"x"}, rig.clock->now(), pouch->random());
    ASSERT_TRUE(std::filesystem::exists(rig.folder));

    std::vector<PouchChange> changes;
    auto token = pouch->observe([&](PouchChange c) { changes.push_back(c); });
    pouch->forgetThisMac();
    EXPECT_TRUE(pouch->hasForgotten());
    EXPECT_FALSE(pouch->autoSync());
    EXPECT_EQ(pouch->setup(), PouchSetup::noPouch);
    EXPECT_EQ(pouch->undoLog().size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(rig.folder));
    EXPECT_FALSE(std::filesystem::exists(rig.folder.parent_path())) << "the empty Morvane folder goes too";
    // The items belonging to this computer are taken one by one from the engine's own list. The
    // root key is not among them, because other computers of the pouch use it through the synced
    // keychain.
    for (const auto& item : KeychainItem::thisMacItems()) EXPECT_FALSE(rig.keychain->read(item)) << item.account;
    EXPECT_TRUE(rig.keychain->read(KeychainItem::root())) << "the synced root key stays";
    EXPECT_FALSE(rig.deviceKeys->signer(false));
    EXPECT_TRUE(contains(rig.lines(), "this computer forgot its copy of the pouch (Remove Morvane)"));
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), (PouchChange{PouchChange::items, PouchChange::state, PouchChange::history}));

    // Nothing is written any more, and a second call returns at once.
    pouch->saveState();
    EXPECT_FALSE(std::filesystem::exists(rig.folder));
    // The notices of the first call are dropped so that an empty list proves the second one did
    // nothing.
    changes.clear();
    pouch->forgetThisMac();
    EXPECT_TRUE(changes.empty());
}

TEST_F(PouchLifecycleTest, ForgetKeepsAMorvaneFolderThatHoldsOtherThings) {
    auto pouch = rig.build();
    // A file beside the pouch folder, in its parent. The parent is removed only when it is empty,
    // so this file has to keep it.
    std::ofstream(rig.folder.parent_path() / "notes.txt") << "mine";
    pouch->forgetThisMac();
    EXPECT_FALSE(std::filesystem::exists(rig.folder));
    EXPECT_TRUE(std::filesystem::exists(rig.folder.parent_path() / "notes.txt"));
}

// A pouch folder moved to another disk and linked back: Remove Morvane takes
// the pouch's files where the link points, not only the link, and keeps
// whatever else the person put in that folder.
TEST_F(PouchLifecycleTest, ForgetRemovesTheFilesOfAPouchFolderThatIsALink) {
    for (const bool personsFileThere : {false, true}) {
        SCOPED_TRACE(personsFileThere ? "the folder holds a file of the person's" : "the folder holds the pouch only");
        EngineRig here;
        const std::filesystem::path moved = here.root / "other-disk" / "pouch";
        std::filesystem::create_directories(moved);
        if (personsFileThere) std::ofstream(moved / "notes.txt") << "mine";
        std::filesystem::create_directories(here.folder.parent_path());
        // The link is in place before the first build, so the engine creates its files through it,
        // in the folder on the other side.
        std::filesystem::create_directory_symlink(moved, here.folder);

        auto pouch = here.build();
        pouch->saveState();
        // A stream creates no directories, so this relies on the engine having made records
        // already. The file makes that folder non-empty, so removing it has to take the contents
        // too.
        std::ofstream(moved / "records" / "a-record") << "sealed";
        ASSERT_TRUE(std::filesystem::exists(moved / "state.sealed"));

        pouch->forgetThisMac();
        // symlink_status looks at the link itself. A plain exists(here.folder) follows it and
        // would also be false for a link left behind that points nowhere.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(here.folder)));
        EXPECT_FALSE(std::filesystem::exists(moved / "state.sealed"));
        EXPECT_FALSE(std::filesystem::exists(moved / "records"));
        EXPECT_FALSE(std::filesystem::exists(moved / "held"));
        // The folder the link pointed to goes only when nothing but the pouch's own files was in
        // it.
        EXPECT_EQ(std::filesystem::exists(moved), personsFileThere);
        if (personsFileThere) {
            EXPECT_TRUE(std::filesystem::exists(moved / "notes.txt"));
        }
        EXPECT_FALSE(contains(here.lines(), "steps failed"));
    }
}

TEST_F(PouchLifecycleTest, ForgetCountsFailedStepsButRunsThemAll) {
    auto pouch = rig.build();
    std::vector<PouchChange> changes;
    auto token = pouch->observe([&](PouchChange c) { changes.push_back(c); });
    // Made unavailable after the build, which needs it; from here on the keychain steps fail while
    // the folder can still be deleted.
    rig.keychain->unavailable = true;
    try {
        pouch->forgetThisMac();
        // Reached only if nothing was thrown. FAIL() records the failure and returns from the
        // test, so the checks below are skipped.
        FAIL() << "no error";
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, PouchError::Code::internal);
        ASSERT_TRUE(e.message);
        EXPECT_EQ(e.message->en,
                  "Morvane couldn't delete all of its files and keys on this computer. Restart your computer, then "
                  "choose Remove Morvane… again.");
    }
    EXPECT_TRUE(contains(rig.lines(), "forgetting this computer: 3 steps failed"));
    EXPECT_FALSE(std::filesystem::exists(rig.folder)) << "the folder went although the keychain failed";
    // The engine counts as forgotten even though steps failed, and the observers are told before
    // the error reaches the caller.
    EXPECT_TRUE(pouch->hasForgotten());
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), (PouchChange{PouchChange::items, PouchChange::state, PouchChange::history}));
}

TEST_F(PouchLifecycleTest, UndoTokensDoNotSurviveARestart) {
    auto pouch = rig.build();
    const auto token = pouch->undoLog().add(UndoEntry::Delete{"x"}, rig.clock->now(), pouch->random());
    // Saved after the undo entry was added, so the entry would come back with the state if it were
    // part of it.
    pouch->saveState();
    pouch.reset();
    auto again = rig.build();
    EXPECT_FALSE(again->undoLog().contains(token));
    EXPECT_EQ(again->undoLog().size(), 0u);
}

TEST_F(PouchLifecycleTest, SetupStageFollowsTheKeyringsThisComputerSees) {
    const std::string other = "5e6f7a8b-0000-4000-8000-000000000001";
    struct Case {
        const char* name;
        bool removedFlag;
        bool trusted;          // the state trusts a keyring
        bool listsThisMac;     // the keyring lists this computer
        bool candidate;        // the keyring is a candidate instead
        // Whether the keyring is built with a password and, in the next field, with a recovery
        // key; both matter only while it is a candidate.
        bool password;
        bool recovery;
        bool rootKey;          // the synced keychain holds its root key
        bool thisMacRemoved;   // the keyring's removed list names this computer
        PouchSetup expected;
    };
    // The removed flag decides even with no keyring at all. For a candidate the root key comes
    // first: with it, a password is asked for if the keyring has one, otherwise the Mac is
    // joining; without it, a recovery key is the way in, and failing that the engine waits for the
    // cloud.
    const Case cases[] = {
        {"removed flag", true, false, false, false, false, false, false, false, PouchSetup::removed},
        {"trusted lists this computer", false, true, true, false, false, false, false, false, PouchSetup::ready},
        {"trusted without this computer", false, true, false, false, false, false, false, false, PouchSetup::joining},
        {"candidate, root key, no password", false, false, false, true, false, false, true, false,
         PouchSetup::joining},
        {"candidate, root key, password", false, false, false, true, true, false, true, false,
         PouchSetup::needsPassword},
        {"candidate removed this computer", false, false, false, true, false, false, true, true, PouchSetup::removed},
        {"candidate without root key, recovery", false, false, false, true, false, true, false, false,
         PouchSetup::needsRecoveryKey},
        {"candidate without root key", false, false, false, true, false, false, false, false,
         PouchSetup::waitingForICloud},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig r;
        std::string id;
        { id = r.build()->deviceId(); }
        TestKeyring keyring;
        // Another Mac is a member in every case, so the keyring is never empty; this computer is
        // added only where the case says so.
        std::vector<TestKeyring::Member> members{{other, 1}};
        if (c.listsThisMac) members.push_back({id, 2});
        const Keyring built =
            keyring.build(members, c.password, c.recovery,
                          c.thisMacRemoved ? std::vector<std::string>{id} : std::vector<std::string>{});
        LocalState state = LocalState::fresh(id);
        state.removed = c.removedFlag;
        if (c.trusted) keyring.trustIn(state, built);
        // A candidate is kept as raw record bytes. Unlike the made-up bytes in the earlier test
        // these do parse, so the setup stage can depend on what the keyring says.
        if (c.candidate) state.candidate = built.recordBytes();
        if (c.rootKey) keyring.putRootKeyIn(*r.keychain);
        r.writeState(state, 0);
        auto pouch = r.build();
        EXPECT_EQ(pouch->setup(), c.expected) << toString(pouch->setup());
        // The pouch is reported as existing only in the ready stage; while joining or waiting for
        // a password it is not.
        EXPECT_EQ(pouch->state().exists, c.expected == PouchSetup::ready);
    }
}

}  // namespace
}  // namespace morvane::enginetest
