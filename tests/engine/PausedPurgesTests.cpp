/*
 * Exercises how one Mac holds back purges that arrive from another until the person decides. In
 * each test the first Mac adds items and purges some, and the second fetches them, so the first
 * has to sync before the second. A purge that is held keeps its item visible, lists its id in
 * pausedPurges and keeps the fetched record in the store under the name found in headRecords.
 * resolvePausedPurges then either applies the held purges, after a prompt, or keeps the items by
 * writing newer copies.
 */
#include <gtest/gtest.h>

#include "tests/engine/SyncTestSupport.h"

namespace morvane::enginetest {
namespace {

// Ids come back in the order of adding, so ids[k] is the item titled "Item k"; later checks on
// titles rely on that.
std::vector<std::string> addMany(SyncMac& mac, int count) {
    std::vector<std::string> ids;
    for (int k = 0; k < count; ++k)
        ids.push_back(mac.add("Item " + std::to_string(k), "v4lue-" + std::to_string(1000 + k) + "-zzzz").id);
    return ids;
}

// Items are deleted first and then purged one by one. The change stays on this Mac until it syncs.
void purgeOn(SyncMac& mac, const std::vector<std::string>& ids) {
    mac.run(mac.pouch->deleteMany(ids));
    for (const auto& id : ids) mac.run(mac.pouch->purge(id));
}

TEST(PausedPurges, RecentPurgesCountTowardsTheHoldForADay) {
    SyncAccount account(2);
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    const auto ids = addMany(a, 14);
    account.syncAll();

    // Two purges never hold; they are remembered as recent.
    purgeOn(a, {ids[0], ids[1]});
    account.syncAll();
    EXPECT_TRUE(b.st().pausedPurges.empty());
    // purgesSeen is optional, so it must be present before its size is read.
    ASSERT_TRUE(b.st().purgesSeen);
    EXPECT_EQ(b.st().purgesSeen->size(), 2u);
    EXPECT_EQ(b.titles().size(), 12u);

    // One more among twelve live: D = 3, N = 14 < 15, held.
    purgeOn(a, {ids[2]});
    a.sync();
    b.sync();
    EXPECT_EQ(b.st().pausedPurges, std::vector<std::string>{ids[2]});
    // The held purge has not been applied, so its item still shows among the twelve.
    EXPECT_EQ(b.titles().size(), 12u);
    EXPECT_EQ(b.pouch->state().sync.status, SyncState::Status::paused);
    EXPECT_EQ(b.historyCount(HistoryLine::What::purged), 2u + 1u) << "two remote purges and the notice";
    b.run(b.pouch->resolvePausedPurges(true));
    EXPECT_EQ(b.titles().size(), 11u);
    // A purge the person approved is not remembered as recent, so it does not push later ones
    // towards a hold.
    EXPECT_FALSE(b.st().purgesSeen->count(ids[2]));

    // A day later the earlier purges no longer count.
    b.clock->advance(86'400);
    // Within the day this would make D = 3 with the first two, and N = 11 live + 2 = 13, below 15,
    // so it would be held.
    purgeOn(a, {ids[3]});
    account.syncAll();
    EXPECT_TRUE(b.st().pausedPurges.empty());
    EXPECT_EQ(b.titles().size(), 10u);
}

TEST(PausedPurges, KeepingStopsAtAFailureAndLeavesTheRestPaused) {
    SyncAccount account(2);
    // The large allowance lets the setup sign freely; the test lowers it later to make signing
    // fail at a chosen point.
    auto keys = std::make_shared<FailingSignerKeys>(account[1].deviceKeys, 1'000'000);
    account[1].keyStore = keys;
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    const auto ids = addMany(a, 4);
    account.syncAll();
    purgeOn(a, {ids[0], ids[1], ids[2]});
    a.sync();
    b.sync();
    ASSERT_EQ(b.st().pausedPurges.size(), 3u);
    // A copy, because resolving shortens the list while the checks below still need the original
    // order.
    const auto paused = b.st().pausedPurges;

    // One signature is enough to keep the first item, and the second attempt throws.
    keys->allow(1);
    EXPECT_THROW(b.run(b.pouch->resolvePausedPurges(false)), PouchError);
    // Progress is recorded item by item, so a retry goes on from paused[1] and does not repeat
    // paused[0].
    EXPECT_EQ(b.st().pausedPurges, (std::vector<std::string>{paused[1], paused[2]}));
    for (std::size_t k = 1; k < 3; ++k)
        EXPECT_TRUE(b.pouch->store().readHeld(b.st().headRecords.at(paused[k]))) << "still held";
    // A replay does not apply what is still paused.
    b.sync();
    EXPECT_EQ(b.titles().size(), 4u);

    keys->allow(1'000'000);
    b.run(b.pouch->resolvePausedPurges(false));
    EXPECT_TRUE(b.st().pausedPurges.empty());
    EXPECT_FALSE(b.st().pausedBy);
    EXPECT_TRUE(b.pouch->store().listHeld().empty());
    for (const auto& id : paused) {
        const std::string name = b.st().headRecords.at(id);
        // The first Mac has not synced since its purge, so its mark still holds the purge's
        // revision. The kept copy must be above that to replace the purge there.
        EXPECT_EQ(b.st().marks.at(name).rev, a.st().marks.at(name).rev + 1) << "one above the purged copy";
    }
    account.syncAll(3);
    EXPECT_EQ(a.titles().size(), 4u) << "kept items come back on the Mac that purged them";
}

TEST(PausedPurges, DeletingAsksForPresenceAndAnEmptyListAsksNothing) {
    SyncAccount account(2);
    account.formPouch();
    auto& b = account[1];
    // With nothing paused the call returns without a prompt.
    b.run(b.pouch->resolvePausedPurges(true));
    EXPECT_TRUE(b.authenticator->reasons.empty());
    EXPECT_EQ(b.pouch->syncStatus(), SyncState::Status::upToDate);

    const auto ids = addMany(account[0], 3);
    account.syncAll();
    purgeOn(account[0], ids);
    account[0].sync();
    b.sync();
    ASSERT_EQ(b.st().pausedPurges.size(), 3u);
    // The summary names the Mac only when its record is known.
    auto summary = b.pouch->state().sync.pausedPurges;
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->mac, std::optional<std::string>("Mac A"));
    // Only the device records go; the purges stay paused, so the summary must still exist, just
    // without a name.
    b.st().devices.clear();
    EXPECT_FALSE(b.pouch->state().sync.pausedPurges->mac);

    b.authenticator->outcome = MemoryAuthenticator::Outcome::cancel;
    // A cancelled prompt surfaces as an error, and it must come before any purge is applied.
    EXPECT_THROW(b.run(b.pouch->resolvePausedPurges(true)), PouchError);
    b.authenticator->outcome = MemoryAuthenticator::Outcome::allow;
    EXPECT_EQ(b.authenticator->reasons.back(), "delete things from your pouch for good");
    EXPECT_EQ(b.st().pausedPurges.size(), 3u) << "nothing changes";
    b.run(b.pouch->resolvePausedPurges(true));
    EXPECT_TRUE(b.titles().empty());
}

TEST(PausedPurges, DeletingAppliesOnlyWhatThePersonWasShown) {
    SyncAccount account(2);
    account[1].prompt = std::make_shared<PromptWithHook>(account[1].authenticator);
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    const auto ids = addMany(a, 6);
    account.syncAll();
    purgeOn(a, {ids[0], ids[1], ids[2]});
    a.sync();
    b.sync();
    ASSERT_EQ(b.st().pausedPurges.size(), 3u);

    // While the prompt is up, a fetch pauses three more.
    purgeOn(a, {ids[3], ids[4], ids[5]});
    a.sync();
    // The fetch is handed over directly as a batch of the server's current records, since the
    // pouch is in the middle of resolving when this runs.
    b.prompt->during = [&] {
        std::vector<CloudRecord> batch;
        for (std::size_t k = 3; k < 6; ++k) {
            const std::string name = b.st().headRecords.at(ids[k]);
            batch.push_back(CloudRecord{name, "Item", *account.server->payload(name), 2, std::nullopt});
        }
        b.pouch->cloudFetched(batch, {});
        // A failed ASSERT here leaves only the lambda; the test body would carry on.
        ASSERT_EQ(b.st().pausedPurges.size(), 6u);
    };
    b.run(b.pouch->resolvePausedPurges(true));
    // The ids to delete are those listed before the prompt. Reading the list again afterwards
    // would purge all six on an approval given for three.
    EXPECT_EQ(b.st().pausedPurges, (std::vector<std::string>{ids[3], ids[4], ids[5]}));
    EXPECT_EQ(b.titles(), (std::vector<std::string>{"Item 3", "Item 4", "Item 5"}));
    EXPECT_EQ(b.pouch->syncStatus(), SyncState::Status::paused);
    ASSERT_TRUE(b.st().pausedBy);
    // pausedBy shrinks together with the list, so it matches the three ids that remain and can
    // still name the Mac.
    EXPECT_EQ(b.st().pausedBy->size(), 3u);
    EXPECT_EQ(b.pouch->state().sync.pausedPurges->mac, std::optional<std::string>("Mac A"));
    for (std::size_t k = 3; k < 6; ++k)
        EXPECT_TRUE(b.pouch->store().readHeld(b.st().headRecords.at(ids[k]))) << "still held";
    b.sync();
    EXPECT_EQ(b.titles().size(), 3u) << "a round applies nothing that is still paused";

    b.run(b.pouch->resolvePausedPurges(true));
    EXPECT_TRUE(b.titles().empty());
    // Once the last purge is resolved, pausedBy is cleared altogether and the status leaves
    // paused.
    EXPECT_FALSE(b.st().pausedBy);
    EXPECT_EQ(b.pouch->syncStatus(), SyncState::Status::upToDate);
}

}  // namespace
}  // namespace morvane::enginetest
