/*
 * Drives sync rounds by hand against an in-memory cloud server and checks what they leave in the
 * outbox, the log lines, the status and the state file. A round spawned on a Mac's executor moves
 * on when that is drained. A hanging fetch parks it midway, so a test can change the network, the
 * time or the pouch before releasing it. Time moves when a test advances the scheduler or the
 * clock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "PouchCore/Engine/SyncRules.h"
#include "tests/engine/SyncTestSupport.h"

namespace morvane::enginetest {
namespace {

TEST(SyncRound, TheQueueKeepsEachNameOnceOnOneList) {
    SyncAccount account(1);
    account[0].open();
    auto& p = *account[0].pouch;
    p.queueSave("b-x");
    p.queueSave("b-x");
    EXPECT_EQ(p.localState().outboxSaves, std::vector<std::string>{"b-x"});
    // Queuing a delete takes the name off the save list, and a later save takes it off the delete
    // list, so the last request wins.
    p.queueDelete("b-x");
    EXPECT_TRUE(p.localState().outboxSaves.empty());
    EXPECT_EQ(p.localState().outboxDeletes, std::vector<std::string>{"b-x"});
    p.queueSave("b-x");
    EXPECT_TRUE(p.localState().outboxDeletes.empty());
}

TEST(SyncRound, TheFirstCheckRecordsTheAccountAndAnotherAccountBlocksOnce) {
    SyncAccount account(1);
    auto& a = account[0];
    a.open();
    // The hash is there straight after opening, before a pouch has been created.
    EXPECT_EQ(a.st().accountHash, std::optional<std::string>(accountHash("someone@example")));
    a.create();
    a.add("Key one", "k1-aaaa-bbbb-cccc");
    a.sync();

    auto other = std::make_shared<MemoryCloudServer>("someone-else@example");
    a.cloud->setServer(other);
    a.pouch->cloudAccountChanged(CloudAccount::available);
    // Two rounds run while blocked, so the count of 1 below shows that the line is logged on
    // entering the block and not once a round.
    a.sync();
    a.sync();
    const auto lines = a.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "the cloud is signed in to another cloud account; sync stopped"), 1);
    EXPECT_EQ(a.pouch->state().sync.status, SyncState::Status::otherAccount);
    // A fetch while blocked changes nothing.
    const auto before = a.st();
    // The name has the 26 characters of a record id, so its form is no reason for ignoring it.
    a.pouch->cloudFetched({CloudRecord{"b-" + std::string(26, 'z'), "Item", {1}, 2, CloudBytes{'t'}}}, {});
    EXPECT_EQ(a.st().systemFields, before.systemFields);

    a.cloud->setServer(account.server);
    a.pouch->cloudAccountChanged(CloudAccount::available);
    a.sync();
    const auto after = a.lines();
    EXPECT_EQ(std::count(after.begin(), after.end(), "the cloud account is the pouch's own again; sync goes on"), 1);
    EXPECT_TRUE(a.cloud->isStarted());
    EXPECT_EQ(a.pouch->state().sync.status, SyncState::Status::upToDate);
}

TEST(SyncRound, AnOfflineRoundReportsItAndALaterOneRecovers) {
    SyncAccount account(1);
    account.formPouch();
    auto& a = account[0];
    account.server->setOnline(false);
    a.sync();
    EXPECT_EQ(a.pouch->state().sync.status, SyncState::Status::offline);
    const auto lines = a.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "sync stopped: offline"), lines.end());
    account.server->setOnline(true);
    a.sync();
    EXPECT_EQ(a.pouch->state().sync.status, SyncState::Status::upToDate);
    EXPECT_TRUE(a.st().lastSync);
}

TEST(SyncRound, ARoundThatHangsIsReportedAfterSixtySecondsButGoesOn) {
    SyncAccount account(1);
    account.formPouch();
    auto& a = account[0];
    a.add("Key one", "k1-aaaa-bbbb-cccc");
    a.settle();  // the round the tuck-in scheduled
    // Without automatic sync the second item waits in the outbox for the round started below.
    a.pouch->setAutoSync(false);
    a.add("Key two", "k2-aaaa-bbbb-cccc");
    a.cloud->setFetchHangs(true);
    bool done = false;
    spawn(a.executor, a.pouch->syncNow(), [&](Outcome<void>) { done = true; });
    a.executor.drain();
    EXPECT_EQ(a.pouch->syncStatus(), SyncState::Status::syncing);
    // At 59 seconds the round is still within the limit; one second more makes 60 and reports it
    // as failed, though its fetch is still parked.
    a.scheduler->advance(59);
    EXPECT_EQ(a.pouch->syncStatus(), SyncState::Status::syncing);
    a.scheduler->advance(1);
    EXPECT_EQ(a.pouch->syncStatus(), SyncState::Status::failed);
    const auto lines = a.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "sync timed out"), lines.end());
    a.cloud->releaseFetch();
    a.executor.drain();
    EXPECT_TRUE(done);
    EXPECT_EQ(a.pouch->syncStatus(), SyncState::Status::upToDate) << "the round finished and is still the latest";
    EXPECT_TRUE(a.st().outboxSaves.empty());
}

TEST(SyncRound, OnlyTheLatestRoundSetsTheStatus) {
    SyncAccount account(1);
    account.formPouch();
    auto& a = account[0];
    a.cloud->setFetchHangs(true);
    spawn(a.executor, a.pouch->syncNow());
    a.executor.drain();
    // The second round fails at once; the first one's end must not undo that.
    account.server->setOnline(false);
    spawn(a.executor, a.pouch->syncNow());
    a.executor.drain();
    EXPECT_EQ(a.pouch->syncStatus(), SyncState::Status::syncing);  // the second is parked too
    // Hanging goes off before the release, so that a fetch begun by a resumed round is not parked
    // in turn.
    a.cloud->setFetchHangs(false);
    a.cloud->releaseFetch();
    a.executor.drain();
    EXPECT_EQ(a.pouch->syncStatus(), SyncState::Status::offline);
}

TEST(SyncRound, AfterStopARoundThatComesBackWritesNothing) {
    SyncAccount account(2);
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    b.add("From B", "b1-aaaa-bbbb-cccc");
    b.sync();
    a.pouch->setAutoSync(false);
    a.add("From A", "a1-aaaa-bbbb-cccc");
    a.cloud->setFetchHangs(true);
    bool done = false;
    spawn(a.executor, a.pouch->syncNow(), [&](Outcome<void>) { done = true; });
    a.executor.drain();
    // If no fetch were parked here, the round could not come back after stop() and the checks
    // below would prove nothing.
    ASSERT_EQ(a.cloud->heldFetches(), 1u);

    a.pouch->stop();
    auto fileBytes = [&](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    // The snapshots are taken after stop(), so whatever stop() itself writes is not blamed on the
    // round.
    const auto stateFile = fileBytes(a.stateFile());
    const auto records = a.pouch->store().list();
    const auto counter = a.keychainCounter();
    const auto server = account.server->recordNames();

    // The fetch comes back with B's item; the round ends without a trace.
    a.cloud->releaseFetch();
    a.executor.drain();
    // After 60 seconds a hanging round is reported; here the status must not turn to failed
    // either.
    a.scheduler->advance(60);
    EXPECT_TRUE(done);
    EXPECT_EQ(fileBytes(a.stateFile()), stateFile);
    EXPECT_EQ(a.pouch->store().list(), records);
    EXPECT_EQ(a.keychainCounter(), counter);
    EXPECT_EQ(account.server->recordNames(), server);
    EXPECT_EQ(a.titles(), std::vector<std::string>{"From A"});
    EXPECT_EQ(a.pouch->syncStatus(), SyncState::Status::syncing) << "the round set nothing at its end";
}

TEST(SyncRound, SyncIfStaleWaitsSixtySecondsAfterTheLastRound) {
    SyncAccount account(1);
    account.formPouch();
    auto& a = account[0];
    a.settle();
    const std::int64_t last = *a.st().lastSync;
    const auto sendsBefore = a.cloud->sends();
    // 59.999 seconds is one millisecond short of stale; the 0.001 added later makes exactly 60,
    // which counts.
    a.clock->advance(59.999);
    a.pouch->syncIfStale();
    a.settle();
    EXPECT_EQ(a.cloud->sends(), sendsBefore);
    a.clock->advance(0.001);
    a.pouch->syncIfStale();
    a.settle();
    EXPECT_GT(a.cloud->sends(), sendsBefore);
    EXPECT_GT(*a.st().lastSync, last);
    // A last round in the future (the clock went back) counts as stale.
    a.st().lastSync = a.pouch->nowMs() + 10'000;
    // The age is now minus 10 seconds. If only ages of 60 seconds or more counted, sync would be
    // held back for another 70.
    const auto sendsNow = a.cloud->sends();
    a.pouch->syncIfStale();
    a.settle();
    EXPECT_GT(a.cloud->sends(), sendsNow);
}

TEST(SyncRound, NamesThatAreUnsafeOrHaveNoFileLeaveTheOutbox) {
    SyncAccount account(1);
    account.formPouch();
    auto& a = account[0];
    // One name has no file, one has capitals and one is a real record. All three must leave the
    // list, and the two bad ones must not keep the keyring from reaching the server.
    a.st().outboxSaves = {"b-missing", "B-Unsafe", "d-keyring"};
    a.sync();
    EXPECT_TRUE(a.st().outboxSaves.empty());
    EXPECT_TRUE(account.server->payload("d-keyring"));
}

}  // namespace
}  // namespace morvane::enginetest
