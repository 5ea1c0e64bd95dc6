/*
 * Plays two or three Macs of one account against a shared in-memory server and checks that they
 * end up with the same items, values and history. The usual course is to form the pouch, sync a
 * common starting point, edit on several Macs before any of them syncs again, then sync all and
 * compare. Each Mac has its own clock, which the tests set apart so that concurrent edits have a
 * definite order. Other tests cut a Mac off from a key, the account or the pouch and check what it
 * holds back, keeps or sends later.
 */
#include <gtest/gtest.h>

#include "tests/engine/SyncTestSupport.h"

namespace morvane::enginetest {
namespace {

TEST(SyncScenario, TwoMacsFormOnePouchAndAnItemReachesTheOther) {
    SyncAccount account(2);
    account.formPouch();
    EXPECT_EQ(account[0].pouch->setup(), PouchSetup::ready);
    EXPECT_EQ(account[1].pouch->setup(), PouchSetup::ready);
    EXPECT_EQ(account[0].pouch->devices().size(), 2u);

    const ItemHead head = account[0].add("Stripe key", "sk_live_1234567890abcdef");
    account.syncAll();
    EXPECT_EQ(account[1].titles(), std::vector<std::string>{"Stripe key"});
    EXPECT_EQ(account[1].valueOf(head.id), "sk_live_1234567890abcdef");
    // The receiving Mac writes the addition into its own history, although it was made elsewhere.
    EXPECT_EQ(account[1].historyCount(HistoryLine::What::added), 1u);
    EXPECT_EQ(account[0].pouch->state().sync.status, SyncState::Status::upToDate);
    EXPECT_EQ(account[1].pouch->state().sync.status, SyncState::Status::upToDate);
}

}  // namespace
}  // namespace morvane::enginetest

namespace morvane::enginetest {
namespace {

// Sets the title alone, so the merge has to combine it with whatever another Mac changed in the
// other fields.
ItemPatch renameTo(std::string title) {
    ItemPatch p;
    p.title = std::move(title);
    return p;
}
ItemPatch pin() {
    ItemPatch p;
    p.pinned = true;
    return p;
}

TEST(SyncScenario, ConcurrentRenameAndPinBothSurviveOnEveryMac) {
    SyncAccount account(2);
    account.formPouch();
    const ItemHead head = account[0].add("Stripe key", "sk_live_1234567890abcdef");
    account.syncAll();

    // Both edits start from the same synced head, with the pin 5 seconds later than the rename. A
    // merge that simply took the later head whole would lose the new title.
    account[0].clock->advance(5);
    account[1].clock->advance(10);
    account[0].run(account[0].pouch->update(head.id, renameTo("Stripe live key")));
    account[1].run(account[1].pouch->update(head.id, pin()));
    // The extra passes leave time for a merged head to travel back to the Mac that sent first.
    account.syncAll(3);

    for (int k = 0; k < 2; ++k) {
        const HeadDoc& merged = account[k].st().heads.at(head.id);
        EXPECT_EQ(merged.title, "Stripe live key") << "Mac " << k;
        EXPECT_TRUE(merged.pinned) << "Mac " << k;
        // An empty outbox shows that the merge has settled; if merging equal heads queued a save
        // each time, the Macs would go on sending to each other.
        EXPECT_TRUE(account[k].st().outboxSaves.empty()) << "Mac " << k;
    }
    EXPECT_EQ(account[0].st().heads.at(head.id), account[1].st().heads.at(head.id));
    // Marks are kept under the record's name and not the item's id, hence the lookup through
    // headRecords. They must agree as well, or a later edit could be merged differently on each
    // Mac.
    EXPECT_EQ(account[0].st().marks.at(account[0].st().headRecords.at(head.id)),
              account[1].st().marks.at(account[1].st().headRecords.at(head.id)));
    // Each Mac saw the other's change in its history.
    EXPECT_EQ(account[0].historyCount(HistoryLine::What::pinned), 1u);
    EXPECT_EQ(account[1].historyCount(HistoryLine::What::renamed), 1u);
}

TEST(SyncScenario, ConcurrentValueReplacementsKeepTheLoserAsThePreviousValue) {
    SyncAccount account(2);
    account.formPouch();
    const ItemHead head = account[0].add("Token", "first-value-0001");
    account.syncAll();

    account[0].clock->advance(5);
    account[1].clock->advance(20);  // B replaces later: B wins
    account[0].run(account[0].pouch->replaceValue(head.id, SecretBytes(std::string_view("value-from-mac-a"))));
    account[1].run(account[1].pouch->replaceValue(head.id, SecretBytes(std::string_view("value-from-mac-b"))));
    account.syncAll(3);

    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(account[k].valueOf(head.id), "value-from-mac-b") << "Mac " << k;
        const HeadDoc& h = account[k].st().heads.at(head.id);
        // Mac B wrote the winning value, yet it too must keep the losing one that came from Mac A.
        ASSERT_TRUE(h.prev) << "Mac " << k;
    }
    EXPECT_EQ(account[0].st().heads.at(head.id), account[1].st().heads.at(head.id));
    // The losing value is the previous one, and it can be put back.
    account[0].run(account[0].pouch->restorePreviousValue(head.id));
    // This is read before the next sync, so Mac A can restore the value from what it already
    // holds.
    EXPECT_EQ(account[0].valueOf(head.id), "value-from-mac-a");
    account.syncAll(2);
    EXPECT_EQ(account[1].valueOf(head.id), "value-from-mac-a");
}

TEST(SyncScenario, RecordsThatCannotBeJudgedYetAreHeldAndReplayed) {
    SyncAccount account(2);
    auto& a = account[0];
    auto& b = account[1];
    // Mac B's synced keychain has not brought the root key yet.
    b.synced = std::make_shared<MemorySyncedKeychain>();
    // The keychain is built over the synced one, so it has to be replaced too; otherwise B would
    // go on using the old synced keychain.
    b.keychain = std::make_shared<MemoryKeychain>(b.synced);
    a.open();
    b.open();
    a.create();
    const ItemHead head = a.add("Early key", "early-v4lue-123456");
    a.sync();

    b.sync();
    EXPECT_NE(b.pouch->setup(), PouchSetup::ready);
    EXPECT_TRUE(b.titles().empty());
    // Mac A's record, the head and its value wait.
    std::vector<std::string> waiting{"d-" + a.pouch->deviceId(), a.st().headRecords.at(head.id),
                                     *a.st().heads.at(head.id).body};
    // The list of held records comes back in name order, so the expected names are sorted to
    // match.
    std::sort(waiting.begin(), waiting.end());
    EXPECT_EQ(b.pouch->store().listHeld(), waiting);

    // The root key arrives: the next round joins and replays what was held.
    auto root = a.keychain->readKey(KeychainItem::root());
    b.keychain->write(KeychainItem::root(), *root);
    root->wipe();
    // Mac A has sent nothing since B's first round, so the item can appear now only if the records
    // B set aside are taken up again.
    b.sync();
    EXPECT_EQ(b.pouch->setup(), PouchSetup::ready);
    EXPECT_EQ(b.titles(), std::vector<std::string>{"Early key"});
    EXPECT_TRUE(b.pouch->store().listHeld().empty());
    EXPECT_EQ(b.valueOf(head.id), "early-v4lue-123456");
}

TEST(SyncScenario, MassDeletionFromAnotherMacPausesAndResolvesBothWays) {
    // Each answer gets a fresh account, because resolving the pause changes both Macs.
    for (const bool apply : {false, true}) {
        SCOPED_TRACE(apply ? "apply" : "keep");
        SyncAccount account(2);
        account.formPouch();
        std::vector<std::string> ids;
        for (int k = 0; k < 4; ++k) ids.push_back(account[0].add("Key " + std::to_string(k), "value-number-00" + std::to_string(k)).id);
        account.syncAll();
        ASSERT_EQ(account[1].titles().size(), 4u);

        // Mac A deletes three for good.
        account[0].run(account[0].pouch->deleteMany({ids[0], ids[1], ids[2]}));
        // Deleting alone leaves the items among the recently deleted; emptying that list is what
        // sends out the purges B has to judge.
        account[0].run(account[0].pouch->emptyRecentlyDeleted());
        account[0].sync();
        account[1].sync();

        // Mac B holds them back and pauses.
        EXPECT_EQ(account[1].titles().size(), 4u);
        const PouchState paused = account[1].pouch->state();
        EXPECT_EQ(paused.sync.status, SyncState::Status::paused);
        ASSERT_TRUE(paused.sync.pausedPurges);
        EXPECT_EQ(paused.sync.pausedPurges->ids.size(), 3u);
        // The pause names the Mac that the purges came from, not the one holding them back.
        EXPECT_EQ(paused.sync.pausedPurges->mac, std::optional<std::string>("Mac A"));
        // Another round keeps the pause.
        account[1].sync();
        EXPECT_EQ(account[1].pouch->state().sync.status, SyncState::Status::paused);

        // True carries out the three purges and leaves Key 3; false turns them down and keeps all
        // four items.
        account[1].run(account[1].pouch->resolvePausedPurges(apply));
        EXPECT_FALSE(account[1].pouch->state().sync.pausedPurges);
        account.syncAll(3);
        if (apply) {
            EXPECT_EQ(account[1].titles(), std::vector<std::string>{"Key 3"});
            EXPECT_EQ(account[0].titles(), std::vector<std::string>{"Key 3"});
        } else {
            // Kept: the items come back on Mac A too, values included.
            EXPECT_EQ(account[1].titles().size(), 4u);
            EXPECT_EQ(account[0].titles().size(), 4u);
            // Mac A had purged this item, so its value can only have come back from the account.
            // Checking the titles alone would miss a head that returned without its value.
            EXPECT_EQ(account[0].valueOf(ids[1]), "value-number-001");
        }
        EXPECT_EQ(account[1].pouch->state().sync.status, SyncState::Status::upToDate);
        // Either answer must use up the held purges, or a later round could bring the same pause
        // back.
        EXPECT_TRUE(account[1].pouch->store().listHeld().empty());
    }
}

TEST(SyncScenario, AnAccountChangeStopsSyncAndSwitchingBackResumesIt) {
    SyncAccount account(2);
    account.formPouch();
    auto other = std::make_shared<MemoryCloudServer>("someone-else@example");

    // Mac B's iCloud now points at another account.
    account[1].cloud->setServer(other);
    account[1].pouch->cloudAccountChanged(CloudAccount::available);
    account[1].sync();
    EXPECT_EQ(account[1].pouch->state().sync.status, SyncState::Status::otherAccount);
    EXPECT_FALSE(account[1].cloud->isStarted());
    const auto lines = account[1].lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "the cloud is signed in to another cloud account; sync stopped"), 1);

    // Changes meanwhile stay here and nothing reaches the other account.
    account[1].add("Offline key", "zq81-77pw-value-x");
    account[1].sync();
    // Checked after a round with a change waiting, so an empty server means the change was held
    // back and not that there was nothing to send.
    EXPECT_TRUE(other->recordNames().empty());

    account[1].cloud->setServer(account.server);
    account[1].pouch->cloudAccountChanged(CloudAccount::available);
    account[1].sync();
    EXPECT_EQ(account[1].pouch->state().sync.status, SyncState::Status::upToDate);
    // The item added while blocked is sent once B is back on its own account. The pouch had no
    // items before, so it is the only title A may show.
    account[0].sync();
    EXPECT_EQ(account[0].titles(), std::vector<std::string>{"Offline key"});
}

// A Mac taken out of the pouch keeps no key of the generation that took it
// out, though its synced keychain could open that key while it holds a
// confirmation: the items the others add afterwards never open there. What
// it held before stays.
TEST(SyncScenario, AMacTakenOutKeepsNoKeyToWhatIsAddedAfterwards) {
    // Three Macs are needed: one that removes, one that is removed and one that stays and must
    // still read new items.
    SyncAccount account(3);
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    auto& c = account[2];
    const ItemHead before = a.add("Before", "sk_live_before_0123456789");
    account.syncAll();
    ASSERT_EQ(b.titles(), std::vector<std::string>{"Before"});
    // B holds a confirmation, as after a copy.
    ASSERT_EQ(b.valueOf(before.id), "sk_live_before_0123456789");

    a.run(a.pouch->removeDevice(b.pouch->deviceId()));
    a.sync();
    // The removal has been synced before this item is added, so it belongs to the generation B
    // must have no key for.
    const ItemHead after = a.add("After", "sk_live_after_0123456789");
    a.sync();
    b.sync();
    // The second round gives B another chance to open anything it set aside in the first, which
    // must still not bring the new item in.
    b.sync();
    EXPECT_EQ(b.pouch->setup(), PouchSetup::removed);
    EXPECT_EQ(b.titles(), std::vector<std::string>{"Before"}) << "an item added after the removal reached it";
    // The map is keyed by the generation number written as text; generation 2, say, would be under
    // "2".
    EXPECT_EQ(b.st().names.count(std::to_string(a.pouch->trusted()->keyring.gen)), 0u)
        << "it holds the new generation's key";
    // The others go on as before.
    c.sync();
    EXPECT_EQ(c.titles(), (std::vector<std::string>{"After", "Before"}));
    EXPECT_EQ(c.valueOf(after.id), "sk_live_after_0123456789");
}

TEST(SyncScenario, ThreeMacsConvergeOnConcurrentEdits) {
    SyncAccount account(3);
    account.formPouch();
    EXPECT_EQ(account[2].pouch->devices().size(), 3u);
    const ItemHead head = account[1].add("Shared", "shared-value-000001");
    account.syncAll();

    // The clocks differ by a second each, with A the earliest. The edits touch three different
    // fields, so A's title must survive the later edits from B and C.
    account[0].clock->advance(1);
    account[1].clock->advance(2);
    account[2].clock->advance(3);
    account[0].run(account[0].pouch->update(head.id, renameTo("Renamed on A")));
    account[1].run(account[1].pouch->update(head.id, pin()));
    ItemPatch memo;
    memo.memo = Patch<std::string>::set("from C");
    account[2].run(account[2].pouch->update(head.id, memo));
    // An item that no other Mac has touched travels in the same rounds as the conflicting head and
    // must not be lost beside it.
    account[2].add("Only on C", "c-value-0000000001");
    account.syncAll(4);

    for (int k = 0; k < 3; ++k) {
        const HeadDoc& h = account[k].st().heads.at(head.id);
        EXPECT_EQ(h.title, "Renamed on A") << k;
        EXPECT_TRUE(h.pinned) << k;
        EXPECT_EQ(h.memo, std::optional<std::string>("from C")) << k;
        EXPECT_EQ(account[k].titles(), (std::vector<std::string>{"Only on C", "Renamed on A"})) << k;
    }
}

}  // namespace
}  // namespace morvane::enginetest
