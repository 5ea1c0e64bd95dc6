// The in-memory cloud: tags and conflicts, the change log, zone deletion
// epochs, outside changes, the transport's queue, state text and failures.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/MemoryCloud.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "tests/ports/CloudDatabaseSupport.h"

namespace morvane {
namespace {

using clouddbtest::bytesOf;
using clouddbtest::item;
using clouddbtest::textOf;

// Writes down every delegate call in order.
class MemoryCloudDelegate final : public CloudTransportDelegate {
public:
    struct Fetched {
        std::vector<CloudRecord> records;
        std::vector<std::string> deleted;
    };
    std::vector<std::string> calls;
    std::vector<Fetched> fetched;
    std::vector<CloudSendResult> sent;
    std::vector<std::string> states;

    void cloudFetched(const std::vector<CloudRecord>& records, const std::vector<std::string>& deleted) override {
        calls.push_back("fetched");
        fetched.push_back({records, deleted});
    }
    void cloudSent(const CloudSendResult& result) override {
        calls.push_back("sent");
        sent.push_back(result);
    }
    void cloudZoneDeleted() override { calls.push_back("zoneDeleted"); }
    void cloudAccountChanged(CloudAccount) override { calls.push_back("accountChanged"); }
    void cloudSignedIn() override { calls.push_back("signedIn"); }
    void cloudStateChanged(const CloudBytes& state) override {
        calls.push_back("state");
        states.push_back(textOf(state));
    }
    void clear() {
        calls.clear();
        fetched.clear();
        sent.clear();
        states.clear();
    }
};

class MemoryCloudTest : public ::testing::Test {
protected:
    struct Mac {
        std::shared_ptr<MemoryCloud> cloud;
        std::shared_ptr<MemoryCloudDelegate> delegate;
    };

    Mac mac(bool started = true) {
        Mac m{std::make_shared<MemoryCloud>(server), std::make_shared<MemoryCloudDelegate>()};
        m.cloud->setDelegate(m.delegate);
        if (started) m.cloud->start(std::nullopt);
        return m;
    }
    template <class T>
    T run(Task<T> task) {
        return runUntilDone(executor, std::move(task));
    }
    // The PouchError the task throws; a failure when it throws nothing else.
    PouchError errorOf(Task<void> task) {
        try {
            run(std::move(task));
        } catch (const PouchError& e) {
            return e;
        }
        ADD_FAILURE() << "expected a PouchError";
        return PouchError(PouchError::Code::internal);
    }
    CloudSendResult send(Mac& m, std::vector<CloudRecord> saves, std::vector<std::string> deletes = {}) {
        if (m.delegate) m.delegate->clear();
        m.cloud->enqueue(saves, deletes);
        run(m.cloud->sendNow());
        return !m.delegate || m.delegate->sent.empty() ? CloudSendResult{} : m.delegate->sent.back();
    }

    ManualExecutor executor;
    std::shared_ptr<MemoryCloudServer> server = std::make_shared<MemoryCloudServer>("account-1");
};

TEST_F(MemoryCloudTest, TagsDecideBetweenSaveAndConflict) {
    auto a = mac();
    auto b = mac();

    auto r = send(a, {item("r", "a1")});
    ASSERT_EQ(r.saved.size(), 1u);
    EXPECT_EQ(r.saved[0].name, "r");
    EXPECT_EQ(textOf(r.saved[0].systemFields), "tag:1");

    // No tag in the incoming record: conflict with A's copy, nothing changes.
    r = send(b, {item("r", "b1")});
    ASSERT_EQ(r.conflicts.size(), 1u);
    EXPECT_TRUE(r.saved.empty());
    EXPECT_EQ(r.conflicts[0].name, "r");
    EXPECT_EQ(r.conflicts[0].server, item("r", "a1", bytesOf("tag:1")));
    EXPECT_EQ(server->payload("r"), bytesOf("a1"));

    // A stale or unreadable tag conflicts as well.
    for (const char* fields : {"tag:7", "tag:", "TAG:1", "tag:1 "}) {
        r = send(b, {item("r", "b1", bytesOf(fields))});
        EXPECT_EQ(r.conflicts.size(), 1u) << fields;
    }

    // The matching tag saves and hands out the next one.
    r = send(b, {item("r", "b2", bytesOf("tag:1"))});
    ASSERT_EQ(r.saved.size(), 1u);
    EXPECT_EQ(textOf(r.saved[0].systemFields), "tag:2");
    EXPECT_EQ(server->payload("r"), bytesOf("b2"));
}

TEST(MemoryCloudServerTest, ReadsTagsOnlyFromExactSystemFields) {
    const struct {
        std::optional<std::string> fields;
        std::optional<std::int64_t> tag;
    } cases[] = {
        {"tag:5", 5},
        {"tag:0", 0},
        {"tag:-3", -3},
        {"tag:+7", 7},
        {"tag:", std::nullopt},
        {"tag:x", std::nullopt},
        {"tag:5x", std::nullopt},
        {"tag:+-5", std::nullopt},
        {"Tag:5", std::nullopt},
        {" tag:5", std::nullopt},
        {"tag:99999999999999999999", std::nullopt},
        {std::string("tag:5\xff", 6), std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto fields = c.fields ? std::optional<CloudBytes>(bytesOf(*c.fields)) : std::nullopt;
        EXPECT_EQ(MemoryCloudServer::tag(fields), c.tag) << c.fields.value_or("<absent>");
    }
    EXPECT_EQ(textOf(MemoryCloudServer::systemFields(42)), "tag:42");
}

TEST_F(MemoryCloudTest, FetchDeliversEachChangedNameOnceWithItsLatestTag) {
    auto a = mac();
    auto b = mac();
    send(a, {item("r", "v1")});
    auto r = send(a, {item("r", "v2", bytesOf("tag:1"))});
    ASSERT_EQ(r.saved.size(), 1u);
    send(a, {item("s", "s1")});

    run(b.cloud->fetchNow());
    ASSERT_EQ(b.delegate->fetched.size(), 1u);
    EXPECT_EQ(b.delegate->fetched[0].records,
              (std::vector<CloudRecord>{item("r", "v2", bytesOf("tag:2")), item("s", "s1", bytesOf("tag:3"))}));
    EXPECT_TRUE(b.delegate->fetched[0].deleted.empty());
    EXPECT_EQ(b.delegate->states, std::vector<std::string>{"3:0"});

    // Nothing new: no records, but the state still goes out.
    b.delegate->clear();
    run(b.cloud->fetchNow());
    EXPECT_EQ(b.delegate->calls, std::vector<std::string>{"state"});
    EXPECT_EQ(b.delegate->states, std::vector<std::string>{"3:0"});
}

TEST_F(MemoryCloudTest, OutsideChangesShowInTheNextFetch) {
    auto a = mac();
    send(a, {item("kept", "k"), item("victim", "v")});
    run(a.cloud->fetchNow());
    a.delegate->clear();

    // Deleting a name the server never held leaves no trace.
    server->attackerDelete("never-there");
    run(a.cloud->fetchNow());
    EXPECT_EQ(a.delegate->calls, std::vector<std::string>{"state"});

    server->attackerDelete("victim");
    server->overwrite("kept", bytesOf("forged"), "Device");
    a.delegate->clear();
    run(a.cloud->fetchNow());
    ASSERT_EQ(a.delegate->fetched.size(), 1u);
    EXPECT_EQ(a.delegate->fetched[0].deleted, std::vector<std::string>{"victim"});
    // The overwrite has v 2 and a new tag, and no tag check was made.
    EXPECT_EQ(a.delegate->fetched[0].records,
              std::vector<CloudRecord>{(CloudRecord{"kept", "Device", bytesOf("forged"), 2, bytesOf("tag:3")})});
    EXPECT_EQ(server->recordNames(), std::vector<std::string>{"kept"});

    // A save with the tag from before the overwrite now conflicts.
    auto r = send(a, {item("kept", "mine", bytesOf("tag:1"))});
    EXPECT_EQ(r.conflicts.size(), 1u);
}

TEST_F(MemoryCloudTest, ZoneDeletionIsSeenOnceByEachTransportAndBlocksSavesUntilRecreated) {
    auto a = mac();
    auto b = mac();
    send(a, {item("r", "1")});
    run(a.cloud->fetchNow());
    run(b.cloud->fetchNow());
    send(b, {});  // B's first send after start has recreated nothing: the zone was there
    EXPECT_EQ(b.cloud->token(), 1);

    server->deleteZone();
    EXPECT_TRUE(server->zoneMissing());
    EXPECT_TRUE(server->recordNames().empty());

    // Both sent once since their start, so nothing recreates the zone now.
    auto r = send(b, {item("s", "1")});
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0], (CloudSendResult::Failed{"s", "zoneNotFound", false}));
    EXPECT_EQ(b.cloud->pendingCount(), 0u);  // a failed save is not queued again

    for (auto* m : {&a, &b}) {
        m->delegate->clear();
        run(m->cloud->fetchNow());
        EXPECT_EQ(m->delegate->calls, (std::vector<std::string>{"zoneDeleted", "state"}));
        EXPECT_EQ(m->delegate->states, std::vector<std::string>{"0:1"});
        m->delegate->clear();
        run(m->cloud->fetchNow());
        EXPECT_EQ(m->delegate->calls, std::vector<std::string>{"state"});  // reported once
    }

    b.cloud->ensureZone();
    EXPECT_EQ(b.cloud->zoneRequests(), 1);
    r = send(b, {item("s", "2")});
    ASSERT_EQ(r.saved.size(), 1u);
    EXPECT_EQ(textOf(r.saved[0].systemFields), "tag:2");  // the tag counter kept counting
    EXPECT_FALSE(server->zoneMissing());

    // A fresh start also recreates the zone with its next send.
    server->deleteZone();
    a.cloud->stop();
    a.cloud->start(std::nullopt);
    r = send(a, {item("t", "1")});
    EXPECT_EQ(r.saved.size(), 1u);
}

TEST_F(MemoryCloudTest, QueueKeepsTheLastWordPerName) {
    auto a = mac();
    send(a, {item("x", "old"), item("y", "old")});

    // Save then delete of one name sends only the delete; the reverse only the save.
    a.cloud->enqueue({item("x", "new", bytesOf("tag:1"))}, {"x"});
    a.cloud->enqueue({}, {"y"});
    a.cloud->enqueue({item("y", "new", bytesOf("tag:2"))}, {});
    EXPECT_EQ(a.cloud->pendingCount(), 2u);
    a.delegate->clear();
    run(a.cloud->sendNow());
    ASSERT_EQ(a.delegate->sent.size(), 1u);
    const auto& r = a.delegate->sent[0];
    EXPECT_EQ(r.deleted, std::vector<std::string>{"x"});
    ASSERT_EQ(r.saved.size(), 1u);
    EXPECT_EQ(r.saved[0].name, "y");
    EXPECT_EQ(server->recordNames(), std::vector<std::string>{"y"});
    EXPECT_EQ(server->payload("y"), bytesOf("new"));

    // A later save of the same name replaces the earlier; sends go by name.
    a.cloud->enqueue({item("b", "1"), item("a", "1"), item("b", "2")}, {"zz-missing"});
    auto result = send(a, {});
    ASSERT_EQ(result.saved.size(), 2u);
    EXPECT_EQ(result.saved[0].name, "a");
    EXPECT_EQ(result.saved[1].name, "b");
    EXPECT_EQ(server->payload("b"), bytesOf("2"));
    EXPECT_EQ(result.deleted, std::vector<std::string>{"zz-missing"});  // listed although never held
}

TEST_F(MemoryCloudTest, EmptySendCountsButCallsNoDelegate) {
    auto a = mac();
    EXPECT_EQ(a.cloud->sends(), 0);
    run(a.cloud->sendNow());
    run(a.cloud->sendNow());
    EXPECT_EQ(a.cloud->sends(), 2);
    EXPECT_TRUE(a.delegate->calls.empty());
}

TEST_F(MemoryCloudTest, HangingFetchesWaitForOneRelease) {
    auto a = mac();
    send(a, {item("r", "1")});
    a.delegate->clear();
    a.cloud->setFetchHangs(true);

    int finished = 0;
    spawn(executor, a.cloud->fetchNow(), [&](Outcome<void> o) {
        EXPECT_TRUE(o.ok());
        ++finished;
    });
    spawn(executor, a.cloud->fetchNow(), [&](Outcome<void> o) {
        EXPECT_TRUE(o.ok());
        ++finished;
    });
    executor.drain();
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(a.cloud->heldFetches(), 2u);
    EXPECT_TRUE(a.delegate->calls.empty());

    a.cloud->releaseFetch();
    executor.drain();
    EXPECT_EQ(finished, 2);
    EXPECT_FALSE(a.cloud->fetchHangs());
    EXPECT_EQ(a.cloud->heldFetches(), 0u);
    // The first delivers the record, the second finds nothing new.
    EXPECT_EQ(a.delegate->calls, (std::vector<std::string>{"fetched", "state", "state"}));

    // A fetch parked while the account went away fails after its release.
    a.cloud->setFetchHangs(true);
    std::optional<Outcome<void>> outcome;
    spawn(executor, a.cloud->fetchNow(), [&](Outcome<void> o) { outcome = std::move(o); });
    executor.drain();
    server->setOnline(false);
    a.cloud->releaseFetch();
    executor.drain();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->ok());
    try {
        std::rethrow_exception(outcome->error());
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, PouchError::Code::offline);
    }
}

TEST_F(MemoryCloudTest, StartReadsOnlyATokenAndEpochPair) {
    const struct {
        std::optional<std::string> state;
        std::int64_t token, epoch;
    } cases[] = {
        {"7:2", 7, 2},
        {"7::2", 7, 2},
        {":7:2:", 7, 2},
        {"7:x:2", 7, 2},  // only the pieces that are numbers count
        {"7", 3, 4},
        {"a:b", 3, 4},
        {"1:2:3", 3, 4},
        {"", 3, 4},
        {std::string("7:2:\xff", 5), 3, 4},
        {std::nullopt, 3, 4},
    };
    for (const auto& c : cases) {
        auto a = mac(false);
        a.cloud->start(bytesOf("3:4"));
        a.cloud->start(c.state ? std::optional<CloudBytes>(bytesOf(*c.state)) : std::nullopt);
        EXPECT_TRUE(a.cloud->isStarted());
        EXPECT_EQ(a.cloud->token(), c.token) << c.state.value_or("<none>");
        EXPECT_EQ(a.cloud->epoch(), c.epoch) << c.state.value_or("<none>");
    }
}

TEST_F(MemoryCloudTest, StateRoundTripsThroughANewTransport) {
    auto a = mac();
    send(a, {item("r", "1"), item("s", "1")});
    server->deleteZone();
    a.cloud->ensureZone();
    send(a, {item("t", "1")});
    run(a.cloud->fetchNow());
    ASSERT_FALSE(a.delegate->states.empty());
    const std::string state = a.delegate->states.back();
    EXPECT_EQ(state, "1:1");

    // Started with that state, another transport sees only what came later.
    auto b = mac(false);
    b.cloud->start(bytesOf(state));
    send(a, {item("u", "1")});
    b.delegate->clear();
    run(b.cloud->fetchNow());
    ASSERT_EQ(b.delegate->fetched.size(), 1u);
    ASSERT_EQ(b.delegate->fetched[0].records.size(), 1u);
    EXPECT_EQ(b.delegate->fetched[0].records[0].recordName, "u");
    EXPECT_EQ(b.delegate->calls, (std::vector<std::string>{"fetched", "state"}));
}

TEST_F(MemoryCloudTest, FailuresFollowTheTable) {
    auto notStarted = mac(false);
    for (auto e : {errorOf(notStarted.cloud->sendNow()), errorOf(notStarted.cloud->fetchNow())}) {
        EXPECT_EQ(e, cloudNotSignedIn());
    }

    auto a = mac();
    server->setOnline(false);
    EXPECT_EQ(errorOf(a.cloud->sendNow()), PouchError(PouchError::Code::offline));
    EXPECT_EQ(errorOf(a.cloud->fetchNow()), PouchError(PouchError::Code::offline));
    EXPECT_THROW(run(a.cloud->accountIdentity()), PouchError);
    server->setOnline(true);

    for (const auto account : {CloudAccount::noAccount, CloudAccount::restricted,
                               CloudAccount::temporarilyUnavailable, CloudAccount::couldNotDetermine}) {
        server->setAccount(account);
        EXPECT_EQ(run(a.cloud->accountStatus()), account);
        EXPECT_EQ(errorOf(a.cloud->sendNow()), cloudNotSignedIn());
        EXPECT_EQ(errorOf(a.cloud->fetchNow()), cloudNotSignedIn());
        try {
            run(a.cloud->accountIdentity());
            ADD_FAILURE() << "no error";
        } catch (const PouchError& e) {
            EXPECT_EQ(e, cloudNotSignedIn());
        }
    }
    server->setAccount(CloudAccount::available);
    EXPECT_EQ(run(a.cloud->accountIdentity()), "account-1");

    // A blocked send keeps the queue and sends nothing.
    a.cloud->enqueue({item("r", "1")}, {"gone"});
    a.cloud->setSendBlocked(true);
    EXPECT_EQ(errorOf(a.cloud->sendNow()), PouchError(PouchError::Code::offline));
    EXPECT_EQ(a.cloud->pendingCount(), 2u);
    EXPECT_EQ(a.cloud->sends(), 0);
    EXPECT_TRUE(server->recordNames().empty());
    a.cloud->setSendBlocked(false);

    // A full account fails each save, not the send.
    server->setFull(true);
    auto r = send(a, {});
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0], (CloudSendResult::Failed{"r", "quotaExceeded", false}));
    EXPECT_EQ(r.deleted, std::vector<std::string>{"gone"});
}

TEST_F(MemoryCloudTest, StopForgetsTheQueueAndEnqueueWorksWhileStopped) {
    auto a = mac(false);
    a.cloud->enqueue({item("r", "1")}, {"d"});
    EXPECT_EQ(a.cloud->pendingCount(), 2u);
    a.cloud->stop();
    EXPECT_FALSE(a.cloud->isStarted());
    EXPECT_EQ(a.cloud->pendingCount(), 0u);

    a.cloud->enqueue({item("r", "1")}, {});
    a.cloud->start(std::nullopt);
    run(a.cloud->sendNow());
    EXPECT_EQ(server->recordNames(), std::vector<std::string>{"r"});
}

TEST_F(MemoryCloudTest, CallsAreSkippedOnceTheDelegateIsGone) {
    auto a = mac();
    a.delegate.reset();
    EXPECT_EQ(a.cloud->delegate(), nullptr);
    send(a, {item("r", "1")});
    run(a.cloud->fetchNow());
    EXPECT_EQ(server->recordNames(), std::vector<std::string>{"r"});
}

TEST_F(MemoryCloudTest, ATransportCanMoveToAnotherServer) {
    auto a = mac();
    auto other = std::make_shared<MemoryCloudServer>("account-2");
    a.cloud->setServer(other);
    EXPECT_EQ(run(a.cloud->accountIdentity()), "account-2");
    send(a, {item("r", "1")});
    EXPECT_TRUE(server->recordNames().empty());
    EXPECT_EQ(other->recordNames(), std::vector<std::string>{"r"});
    EXPECT_EQ(other->allPayloads(), std::vector<CloudBytes>{bytesOf("1")});
}

}  // namespace
}  // namespace morvane
