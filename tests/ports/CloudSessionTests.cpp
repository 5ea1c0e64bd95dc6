// The transport's session against a sync engine driven by hand: what it
// queues, the batches it builds, how it settles sent results (re-queue of a
// newer version, conflicts, failures and the retry set), how it turns the
// engine's events into delegate calls, and how it stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CloudSessionSupport.h"
#include "PouchCore/Ports/CloudErrors.h"
#include "PouchCore/Ports/CloudKitTransport.h"
#include "PouchCore/Ports/PouchEntitlements.h"
#include "TestSupport.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/Async/WorkerPool.h"

namespace morvane {
namespace {

using namespace cloudtest;
using clouddbtest::textOf;
using Change = PendingRecordZoneChange;
using Sent = SyncEvent::SentRecordZoneChanges;

// Wires one transport to a hand-run main executor, a scripted database and a recording delegate.
// Delegate calls are scheduled on main, so a test sees them only after main.drain() or
// runUntilDone().
class CloudSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        transport = CloudKitTransport::make(main, database, CloudKitTransport::defaultContainer,
                                            CloudKitTransport::defaultZone, [this](SyncEngineConfiguration c) {
                                                // The fixture keeps its own reference to each
                                                // engine, so a test can still emit from it and read
                                                // its counters after the session has stopped.
                                                auto e = std::make_shared<FakeSyncEngine>(std::move(c));
                                                engines.push_back(e);
                                                return e;
                                            });
        transport->setDelegate(delegate);
    }
    void TearDown() override {
        // Stop comes before the drain, so deliveries that were already scheduled run while the
        // delegate and the database still exist.
        transport->stop();
        main.drain();
    }

    // The newest engine; needs an earlier start(), since make() alone builds none and back() on an
    // empty vector is undefined.
    FakeSyncEngine& engine() { return *engines.back(); }
    std::shared_ptr<CloudKitTransport::Session> session() { return transport->session(); }
    std::vector<Change> enginePending() { return engine().state().pendingRecordZoneChanges(); }

    // Plays the engine's send of one batch: the changes it carried leave the
    // engine's list, then it reports the outcome.
    void settle(const RecordZoneChangeBatch& batch, Sent event) {
        // The changes must leave the list before the event is emitted. The session may queue the
        // same save again while it handles the event, and removing afterwards would wipe out that
        // new entry.
        std::vector<Change> done;
        for (const auto& r : batch.recordsToSave) done.push_back(Change::save(r.id));
        for (const auto& id : batch.recordIDsToDelete) done.push_back(Change::remove(id));
        engine().state().remove(done);
        engine().emit(std::move(event));
        // Runs the delegate calls the event scheduled, so callers can check the delegate right
        // after settle().
        main.drain();
    }

    // A record of the batch as the server stored it under `tag`.
    static SyncRecord stored(const SyncRecord& sent, const std::string& tag) {
        // Payload and version stay as sent; only the system fields are replaced, which is how a
        // confirmed save gets its new tag.
        SyncRecord r = sent;
        r.system = CloudSystemFields{"account-1", sent.id.zone, sent.id.name, sent.recordType, tag};
        return r;
    }

    // Declared first and so destroyed last, after the transport that was given it.
    ManualExecutor main;
    std::shared_ptr<ScriptedDatabase> database = std::make_shared<ScriptedDatabase>();
    std::vector<std::shared_ptr<FakeSyncEngine>> engines;
    std::shared_ptr<CloudKitTransport> transport;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// The literal must match CloudKitTransport::defaultZone, because the session leaves changes of
// other zones alone.
const SyncRecordID pouchID(const std::string& name) { return SyncRecordID{"Pouch", name}; }

TEST_F(CloudSessionTest, BeforeStartNothingIsQueuedAndSendOrFetchFailAsNotSignedIn) {
    // Before start() these three calls pass quietly and create no engine, while sending and
    // fetching report an error the caller can show.
    transport->enqueue({syncItem("a", "x")}, {"b"});
    transport->ensureZone();
    transport->stop();
    EXPECT_TRUE(engines.empty());
    EXPECT_EQ(testing::pouchErrorOf([&] { runUntilDone(main, transport->sendNow()); }), cloudNotSignedIn());
    EXPECT_EQ(testing::pouchErrorOf([&] { runUntilDone(main, transport->fetchNow()); }), cloudNotSignedIn());
    EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(CloudSessionTest, StartMakesOneEngineThatSavesTheZoneFirstAndASecondStartKeepsIt) {
    transport->start(std::nullopt);
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_TRUE(engine().configuration.automaticallySync);
    EXPECT_EQ(engine().configuration.database, database);
    EXPECT_EQ(engine().configuration.delegate.lock(), session());
    // The zone save is queued by start() itself, before any record, since records need a zone to
    // go into.
    const std::vector<PendingDatabaseChange> zoneSave{{PendingDatabaseChange::Kind::saveZone, "Pouch"}};
    EXPECT_EQ(engine().state().pendingDatabaseChanges(), zoneSave);

    auto first = session();
    // A second start() is a no-op while a session runs: neither the engine nor the session object
    // is replaced, so queued work survives.
    transport->start(std::nullopt);
    EXPECT_EQ(engines.size(), 1u);
    EXPECT_EQ(session(), first);

    // ensureZone queues the zone again (once: it is still pending after a send took it away).
    engine().state().remove(zoneSave);
    transport->ensureZone();
    EXPECT_EQ(engine().state().pendingDatabaseChanges(), zoneSave);
}

TEST_F(CloudSessionTest, WithoutTheCloudEntitlementStartAndIdentityFailAndStatusIsNoAccount) {
    // An empty table grants nothing. The scripted database still says available, so the noAccount
    // below comes from the entitlement check and not from the database.
    PouchEntitlements::Override none(EntitlementTable{});
    EXPECT_EQ(testing::pouchErrorOf([&] { transport->start(std::nullopt); }), cloudNotSignedIn());
    EXPECT_TRUE(engines.empty());
    EXPECT_EQ(runUntilDone(main, transport->accountStatus()), CloudAccount::noAccount);
    EXPECT_EQ(testing::pouchErrorOf([&] { runUntilDone(main, transport->accountIdentity()); }), cloudNotSignedIn());
}

TEST_F(CloudSessionTest, EnqueueDropsOtherTypesAndOversizedPayloadsButKeepsTheLimit) {
    transport->start(std::nullopt);
    // The limit is inclusive: 900,000 bytes go through and 900,001 are dropped.
    const std::string atLimit(900'000, 'x');
    const std::string overLimit(900'001, 'x');
    CloudRecord note = syncItem("note", "x");
    note.recordType = "Note";
    CloudRecord device = syncItem("device", "d");
    device.recordType = "Device";
    transport->enqueue({note, syncItem("big", overLimit), syncItem("fits", atLimit), device}, {});

    // The two accepted records keep the order of the call, and the dropped ones between them leave
    // no gap.
    EXPECT_EQ(enginePending(), (std::vector<Change>{Change::save(pouchID("fits")), Change::save(pouchID("device"))}));
    // A dropped record must leave nothing in the session either, or it would count as waiting for
    // a send that never comes.
    EXPECT_FALSE(session()->pendingGeneration("note"));
    EXPECT_FALSE(session()->pendingGeneration("big"));
    auto batch = engine().nextBatch();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->recordsToSave.size(), 2u);
    EXPECT_EQ(batch->recordsToSave[0].toCloudRecord().payload.size(), 900'000u);
    EXPECT_EQ(batch->recordsToSave[1].recordType, "Device");
}

TEST_F(CloudSessionTest, ALaterSaveOfTheSameNameReplacesTheEarlierOne) {
    transport->start(std::nullopt);
    transport->enqueue({syncItem("a", "one"), syncItem("a", "two")}, {});
    // Each queued save takes the next generation: "one" got 1 and "two" got 2, so the name now
    // stands at 2. Comparing generations later tells whether a confirmed save was the latest one.
    EXPECT_EQ(session()->generation(), 2u);
    EXPECT_EQ(session()->pendingGeneration("a"), 2u);
    EXPECT_EQ(textOf(session()->pendingRecord("a")->payload), "two");
    // The engine's list holds only the id, so replacing the payload adds no second entry; the
    // content is looked up when a batch is built.
    EXPECT_EQ(enginePending(), std::vector<Change>{Change::save(pouchID("a"))});

    transport->enqueue({syncItem("a", "three")}, {});
    EXPECT_EQ(session()->pendingGeneration("a"), 3u);
    EXPECT_EQ(enginePending(), std::vector<Change>{Change::save(pouchID("a"))});
}

TEST_F(CloudSessionTest, ADeleteTakesBackAQueuedSaveOfTheName) {
    transport->start(std::nullopt);
    transport->enqueue({syncItem("a", "x"), syncItem("b", "y")}, {});
    transport->enqueue({}, {"a"});
    EXPECT_FALSE(session()->pendingGeneration("a"));
    // The save of "a" is gone and its delete stands at the end, behind "b". With both left in the
    // list the engine could bring back a record that was just deleted.
    EXPECT_EQ(enginePending(), (std::vector<Change>{Change::save(pouchID("b")), Change::remove(pouchID("a"))}));

    // Saved and deleted in one call: only the delete goes out.
    transport->enqueue({syncItem("c", "z")}, {"c"});
    auto batch = engine().nextBatch();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->recordsToSave.size(), 1u);
    EXPECT_EQ(batch->recordsToSave[0].id, pouchID("b"));
    EXPECT_EQ(batch->recordIDsToDelete, (std::vector<SyncRecordID>{pouchID("a"), pouchID("c")}));
}

TEST_F(CloudSessionTest, ABatchSendsPendingSavesWithTheirFieldsAndDropsStaleOnes) {
    // A restored engine state still lists saves of the last run and a change of another zone.
    SyncEngineSerialization restored;
    // "old" has no content in this session, since only ids are restored; "gone" needs none,
    // because a delete is just an id.
    restored.pendingRecordZoneChanges = {Change::save(pouchID("old")), Change::save({"Other", "x"}),
                                         Change::remove(pouchID("gone"))};
    CloudKitTransport::Tokens tokens;
    // The engine state is nested: its JSON text becomes the bytes of one member of the tokens,
    // which are then written as JSON themselves.
    tokens.engine = bytesOf(restored.toJSON().write());
    transport->start(tokens.toJSONBytes());
    ASSERT_EQ(engine().configuration.stateSerialization, restored);

    transport->enqueue({syncItem("a", "payload", 7, fieldsFor("a", "t1"))}, {});
    auto batch = engine().nextBatch();
    ASSERT_TRUE(batch);
    // Of the saves only "a" goes out. "old" has no record behind it and {"Other", "x"} belongs to
    // another zone.
    ASSERT_EQ(batch->recordsToSave.size(), 1u);
    const SyncRecord& a = batch->recordsToSave[0];
    EXPECT_EQ(a.id, pouchID("a"));
    EXPECT_EQ(a.recordType, "Item");
    EXPECT_EQ(std::get<CloudBytes>(a.fields.at("payload")), bytesOf("payload"));
    EXPECT_EQ(std::get<std::int64_t>(a.fields.at("v")), 7);
    // Just payload and v travel as fields; the system fields go in their own member.
    EXPECT_EQ(a.fields.size(), 2u);
    ASSERT_TRUE(a.system);
    EXPECT_EQ(a.system->tag, "t1");  // the system fields it was given
    EXPECT_EQ(batch->recordIDsToDelete, std::vector<SyncRecordID>{pouchID("gone")});
    // "a" is the first save of this session, hence generation 1. It is noted when the batch is
    // built, to be compared when the result arrives.
    EXPECT_EQ(session()->inFlightGeneration("a"), 1u);
    // The stale save left the engine's list; the other zone's change stays.
    EXPECT_EQ(enginePending(), (std::vector<Change>{Change::save({"Other", "x"}), Change::remove(pouchID("gone")),
                                                    Change::save(pouchID("a"))}));
}

TEST_F(CloudSessionTest, SystemFieldsOfAnotherRecordAreNotReused) {
    transport->start(std::nullopt);
    // System fields are used only if they decode and name the same record and type. Otherwise the
    // record would go out under the tag of something else.
    transport->enqueue({syncItem("a", "1", 1, fieldsFor("b", "t1")),                   // another name
                        syncItem("c", "1", 1, fieldsFor("c", "t2", "Pouch", "Device")),  // another type
                        syncItem("d", "1", 1, bytesOf("not fields"))},
                       {});
    auto batch = engine().nextBatch();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->recordsToSave.size(), 3u);
    // The saves are still sent, only without system fields, so bad fields never cost the user a
    // record.
    for (const auto& r : batch->recordsToSave) EXPECT_FALSE(r.system) << r.id.name;
}

TEST_F(CloudSessionTest, AStoppedSessionBuildsNoBatchAndNothingPendingBuildsNone) {
    transport->start(std::nullopt);
    // With nothing to send the answer is no batch at all, not an empty one.
    EXPECT_FALSE(engine().nextBatch());
    transport->enqueue({syncItem("a", "x")}, {});
    // The scope limits the batch to zone "Other", so the waiting save in "Pouch" does not count.
    EXPECT_FALSE(engine().nextBatch(SyncScope{SyncScope::Kind::zones, {"Other"}, {}}));
    // A reference of its own, so the session can still be asked after the transport has stopped
    // it.
    auto held = session();
    transport->stop();
    EXPECT_TRUE(held->stopped());
    // Called directly and not through nextBatch(), which would also give nullopt if the delegate
    // were gone.
    EXPECT_FALSE(held->nextRecordZoneChangeBatch(SendChangesContext{}, engine()));
}

TEST_F(CloudSessionTest, AConfirmedSaveWhoseNewerVersionWaitsIsSentAgainOnTopOfTheStoredCopy) {
    transport->start(std::nullopt);
    transport->enqueue({syncItem("a", "v1")}, {});
    auto batch = engine().nextBatch();
    ASSERT_TRUE(batch);
    transport->enqueue({syncItem("a", "v2")}, {});  // while v1 is on its way
    // Confirms generation 1 while generation 2 waits. Since 1 is not 2, the session keeps "a"
    // pending and puts its save back into the list that settle() has just emptied.
    settle(*batch, Sent{{stored(batch->recordsToSave[0], "t1")}, {}, {}, {}});

    ASSERT_EQ(delegate->sent.size(), 1u);
    EXPECT_EQ(delegate->sent[0].saved, (std::vector<CloudSendResult::Saved>{{"a", fieldsFor("a", "t1")}}));
    EXPECT_EQ(session()->pendingGeneration("a"), 2u);
    // The waiting v2 takes over the tag of the stored v1. With its older fields the next send
    // would come back as a conflict with the user's own save.
    EXPECT_EQ(session()->pendingRecord("a")->systemFields, fieldsFor("a", "t1"));
    EXPECT_FALSE(session()->inFlightGeneration("a"));
    EXPECT_EQ(enginePending(), std::vector<Change>{Change::save(pouchID("a"))});

    auto again = engine().nextBatch();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->recordsToSave.size(), 1u);
    EXPECT_EQ(std::get<CloudBytes>(again->recordsToSave[0].fields.at("payload")), bytesOf("v2"));
    ASSERT_TRUE(again->recordsToSave[0].system);
    EXPECT_EQ(again->recordsToSave[0].system->tag, "t1");

    // Now generation 2 is in flight and 2 is pending, so nothing newer waits and "a" leaves the
    // queue.
    settle(*again, Sent{{stored(again->recordsToSave[0], "t2")}, {}, {}, {}});
    EXPECT_FALSE(session()->pendingGeneration("a"));
    EXPECT_TRUE(enginePending().empty());
}

TEST_F(CloudSessionTest, AConfirmedSaveOfTheLatestVersionLeavesTheQueue) {
    transport->start(std::nullopt);
    transport->enqueue({syncItem("a", "v1")}, {});
    auto batch = engine().nextBatch();
    ASSERT_TRUE(batch);
    // "b" is confirmed without ever having been put into a batch of this
    // session (the engine restored and sent it): it is kept, on top of the copy.
    transport->enqueue({syncItem("b", "v1")}, {});
    // "b" is in the event but not in the batch, so the session has no in-flight generation for it.
    settle(*batch, Sent{{stored(batch->recordsToSave[0], "t1"), serverRecord("b", "v1", 1, "tb")}, {}, {}, {}});

    EXPECT_FALSE(session()->pendingGeneration("a"));
    EXPECT_FALSE(session()->inFlightGeneration("a"));
    // Without a generation to compare, the session cannot know that the stored copy is the queued
    // one. It keeps the save and puts it on top of tag "tb", at worst sending the same content
    // twice.
    EXPECT_EQ(session()->pendingRecord("b")->systemFields, fieldsFor("b", "tb"));
    EXPECT_EQ(enginePending(), std::vector<Change>{Change::save(pouchID("b"))});
    ASSERT_EQ(delegate->sent.size(), 1u);
    EXPECT_EQ(delegate->sent[0].saved, (std::vector<CloudSendResult::Saved>{{"a", fieldsFor("a", "t1")},
                                                                            {"b", fieldsFor("b", "tb")}}));
}

TEST_F(CloudSessionTest, AStaleTagComesBackAsAConflictWithTheServerCopy) {
    transport->start(std::nullopt);
    transport->enqueue({syncItem("a", "mine"), syncItem("b", "mine")}, {});
    auto batch = engine().nextBatch();
    ASSERT_TRUE(batch);
    // Both saves fail with code 14, but only "a" comes with the server's record.
    settle(*batch, Sent{{},
                        {{batch->recordsToSave[0], SyncError{14, serverRecord("a", "theirs", 9, "t9")}},
                         {batch->recordsToSave[1], SyncError{14, std::nullopt}}},
                        {},
                        {}});
    ASSERT_EQ(delegate->sent.size(), 1u);
    const CloudSendResult& result = delegate->sent[0];
    ASSERT_EQ(result.conflicts.size(), 1u);
    EXPECT_EQ(result.conflicts[0].name, "a");
    // The conflict carries the whole server record with its tag "t9", so the receiver can merge
    // and save on top of it.
    EXPECT_EQ(result.conflicts[0].server, syncItem("a", "theirs", 9, fieldsFor("a", "t9")));
    // Without the server's copy it is an ordinary failure.
    EXPECT_EQ(result.failed, (std::vector<CloudSendResult::Failed>{{"b", "serverRecordChanged", false}}));
    // Neither outcome is retried by the session. Whoever handles the conflict has to enqueue the
    // merged record, or the local change is not sent.
    for (const char* name : {"a", "b"}) {
        EXPECT_FALSE(session()->pendingGeneration(name)) << name;
        EXPECT_FALSE(session()->inFlightGeneration(name)) << name;
    }
}

TEST_F(CloudSessionTest, FailedSavesStayQueuedExactlyForTheRetriedCauses) {
    transport->start(std::nullopt);
    const int codes[] = {3, 4, 6, 7, 9, 20, 23, 36, 1, 12, 15, 25, 26, 27, 28, 13};
    std::vector<CloudRecord> saves;
    // The code is part of the name, so a wrong outcome can be traced to its cause.
    for (int code : codes) saves.push_back(syncItem("r" + std::to_string(code), "x"));
    transport->enqueue(saves, {});
    auto batch = engine().nextBatch();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->recordsToSave.size(), std::size(codes));
    Sent event;
    // Relies on the batch keeping the order of enqueue(): record i of the batch was made from
    // codes[i].
    for (std::size_t i = 0; i < std::size(codes); ++i)
        event.failedRecordSaves.push_back({batch->recordsToSave[i], SyncError{codes[i], std::nullopt}});
    settle(*batch, event);

    ASSERT_EQ(delegate->sent.size(), 1u);
    const auto& failed = delegate->sent[0].failed;
    ASSERT_EQ(failed.size(), std::size(codes));
    for (std::size_t i = 0; i < std::size(codes); ++i) {
        const int code = codes[i];
        const std::string name = "r" + std::to_string(code);
        // The expectation comes from the shared error table, so the loop checks that the session
        // follows the table, not that the table is right.
        const bool retrying = cloudErrorRetries(code);
        EXPECT_EQ(failed[i], (CloudSendResult::Failed{name, cloudErrorName(code), retrying})) << code;
        // A retried save keeps its pending generation; one that is given up loses it, or it would
        // go out again with every batch.
        EXPECT_EQ(session()->pendingGeneration(name).has_value(), retrying) << code;
    }
    // Two rows are spelled out so the table itself is checked too: codes[4] is 9, which is
    // retried, and codes[9] is 12, which is not.
    EXPECT_EQ(failed[4], (CloudSendResult::Failed{"r9", "notAuthenticated", true}));
    EXPECT_EQ(failed[9], (CloudSendResult::Failed{"r12", "invalidArguments", false}));
}

TEST_F(CloudSessionTest, ADeleteOfAnUnknownRecordCountsAsDeleted) {
    transport->start(std::nullopt);
    transport->enqueue({}, {"gone", "missing", "busy", "nozone"});
    auto batch = engine().nextBatch();
    ASSERT_TRUE(batch);
    Sent event;
    event.deletedRecordIDs = {pouchID("gone")};
    // Three causes, three outcomes: 11 counts as deleted because the record is already absent, 23
    // fails and will be retried, 26 fails for good.
    event.failedRecordDeletes = {{pouchID("missing"), SyncError{11, std::nullopt}},
                                 {pouchID("busy"), SyncError{23, std::nullopt}},
                                 {pouchID("nozone"), SyncError{26, std::nullopt}}};
    settle(*batch, event);
    ASSERT_EQ(delegate->sent.size(), 1u);
    // A copy that can be sorted, so the checks do not depend on the order in which the session
    // gathers the names.
    CloudSendResult result = delegate->sent[0];
    std::sort(result.deleted.begin(), result.deleted.end());
    std::sort(result.failed.begin(), result.failed.end(), [](auto& x, auto& y) { return x.name < y.name; });
    EXPECT_EQ(result.deleted, (std::vector<std::string>{"gone", "missing"}));
    EXPECT_EQ(result.failed, (std::vector<CloudSendResult::Failed>{{"busy", "zoneBusy", true},
                                                                   {"nozone", "zoneNotFound", false}}));
}

TEST_F(CloudSessionTest, EventsOfAnotherZoneNeverReachTheDelegate) {
    transport->start(std::nullopt);
    const SyncRecordID other{"Other", "x"};
    SyncRecord otherRecord = serverRecord("x", "p", 1, "t", "Other");
    engine().emit(SyncEvent::FetchedRecordZoneChanges{{otherRecord}, {{other, "Item"}}});
    // The foreign record stands in all four lists of the event: saved, failed saves, deleted and
    // failed deletes.
    engine().emit(Sent{{otherRecord}, {{otherRecord, SyncError{12, std::nullopt}}}, {other}, {{other, SyncError{23, {}}}}});
    // "Pouch" is listed as changed and only "Other" as deleted, so there is no lost zone to
    // report.
    engine().emit(SyncEvent::FetchedDatabaseChanges{{"Pouch"}, {"Other"}});
    engine().emit(SyncEvent::SentDatabaseChanges{{"Pouch"}, {}, {"Other"}, {}});
    engine().emit(SyncEvent::Other{"willFetchChanges"});
    main.drain();
    // After filtering nothing is left, and then no call is made at all, not even one with empty
    // lists.
    EXPECT_TRUE(delegate->calls.empty());

    // Mixed: only this zone's part arrives.
    engine().emit(SyncEvent::FetchedRecordZoneChanges{{otherRecord, serverRecord("a", "p", 1, "t")},
                                                      {{other, "Item"}, {pouchID("b"), "Item"}}});
    main.drain();
    ASSERT_EQ(delegate->fetched.size(), 1u);
    EXPECT_EQ(delegate->fetchedNames(), std::vector<std::string>{"a"});
    EXPECT_EQ(delegate->fetchedDeletions(), std::vector<std::string>{"b"});
}

TEST_F(CloudSessionTest, FetchedRecordsBecomeCloudRecordsWithTheirSystemFields) {
    transport->start(std::nullopt);
    SyncRecord plain = serverRecord("plain", "bytes", 5, "t1");
    SyncRecord hidden = serverRecord("hidden", "", 2, "t2");
    // The payload now sits only among the encrypted values, where the session has to look when the
    // plain fields lack it.
    hidden.fields.erase("payload");
    hidden.encryptedValues["payload"] = bytesOf("secret-ish");
    SyncRecord bare = serverRecord("bare", "", 0, "t3");
    // With no fields at all the record still arrives, with an empty payload and version 0.
    bare.fields.clear();
    SyncRecord wrongKinds = serverRecord("odd", "", 0, "t4");
    // A value of the wrong type counts as absent: the text is not taken as bytes and "7" is not
    // parsed, so the version is 0.
    wrongKinds.fields["payload"] = std::string("text, not bytes");
    wrongKinds.fields["v"] = std::string("7");
    engine().emit(SyncEvent::FetchedRecordZoneChanges{{plain, hidden, bare, wrongKinds}, {}});
    main.drain();

    ASSERT_EQ(delegate->fetched.size(), 1u);
    const auto& records = delegate->fetched[0].records;
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], syncItem("plain", "bytes", 5, fieldsFor("plain", "t1")));
    EXPECT_EQ(records[1], syncItem("hidden", "secret-ish", 2, fieldsFor("hidden", "t2")));
    EXPECT_EQ(records[2], syncItem("bare", "", 0, fieldsFor("bare", "t3")));
    EXPECT_EQ(records[3], syncItem("odd", "", 0, fieldsFor("odd", "t4")));
}

TEST_F(CloudSessionTest, ALostZoneIsReportedOnceFromFetchesAndSends) {
    transport->start(std::nullopt);
    // The second list names the deleted zones; "Other" in it adds no call of its own.
    engine().emit(SyncEvent::FetchedDatabaseChanges{{}, {"Pouch", "Other"}});
    main.drain();
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"zoneDeleted"});
    engine().emit(SyncEvent::SentDatabaseChanges{{}, {}, {"Pouch"}, {}});
    main.drain();
    // The session does not remember the first report: each event that lists the zone gives one
    // call, so the receiver must cope with repeats.
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"zoneDeleted", "zoneDeleted"}));
}

TEST_F(CloudSessionTest, AccountEventsReadTheStatusAfterASwitch) {
    transport->start(std::nullopt);
    // A sign-in has its own delegate call and brings no account status.
    engine().emit(SyncEvent::AccountChange{SyncEvent::AccountChange::Kind::signIn});
    database->status = CloudAccount::noAccount;
    engine().emit(SyncEvent::AccountChange{SyncEvent::AccountChange::Kind::signOut});
    database->status = CloudAccount::temporarilyUnavailable;
    engine().emit(SyncEvent::AccountChange{SyncEvent::AccountChange::Kind::switchAccounts});
    // The first drain of the three events. By now the status is temporarilyUnavailable, yet the
    // sign-out still reports noAccount, so its value was settled when the event was handled and
    // not at delivery.
    main.drain();
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"signedIn", "accountChanged", "accountChanged"}));
    EXPECT_EQ(delegate->accounts, (std::vector<CloudAccount>{CloudAccount::noAccount, CloudAccount::temporarilyUnavailable}));
}

TEST_F(CloudSessionTest, AStateUpdateIsKeptInTheTokensAndRestoresTheNextSession) {
    transport->start(std::nullopt);
    SyncEngineSerialization s;
    s.account = "account-1";
    s.databaseToken = bytesOf("db");
    s.zoneTokens["Pouch"] = bytesOf("zone");
    s.pendingRecordZoneChanges = {Change::save(pouchID("a"))};
    engine().emit(SyncEvent::StateUpdate{s});
    EXPECT_TRUE(delegate->states.empty());  // delivered on the main executor only
    main.drain();
    ASSERT_EQ(delegate->states.size(), 1u);
    // Undoes the nesting step by step: the tokens from the delivered bytes, then the engine state
    // from the text inside them.
    const auto tokens = CloudKitTransport::Tokens::fromJSONBytes(delegate->states[0]);
    ASSERT_TRUE(tokens);
    ASSERT_TRUE(tokens->engine);
    EXPECT_EQ(SyncEngineSerialization::fromJSON(JSONValue::parse(textOf(*tokens->engine))), s);
    // What the delegate was told to store is also what the transport holds itself.
    EXPECT_EQ(transport->tokens(), *tokens);

    transport->stop();
    auto next = CloudKitTransport::make(main, database, CloudKitTransport::defaultContainer,
                                        CloudKitTransport::defaultZone, [this](SyncEngineConfiguration c) {
                                            auto e = std::make_shared<FakeSyncEngine>(std::move(c));
                                            engines.push_back(e);
                                            return e;
                                        });
    // Feeds the delivered bytes to a second transport, as after a relaunch. Its engine is now the
    // last in engines, so engine() below means the new one.
    next->start(delegate->states[0]);
    EXPECT_EQ(engine().configuration.stateSerialization, s);
    // TearDown() stops only the fixture's transport, so this one has to be stopped here.
    next->stop();
}

TEST_F(CloudSessionTest, UnreadableStateStartsBlank) {
    // Not JSON, a number for "engine", and an engine part that is no engine state.
    CloudKitTransport::Tokens notEngine;
    // Valid JSON but no engine state. The tokens around it are readable, so this case gets further
    // than the other two before it fails.
    notEngine.engine = bytesOf("{\"v\":2}");
    notEngine.zone = bytesOf("z");
    for (const CloudBytes& state : {bytesOf("garbage"), bytesOf("{\"engine\":5}"), notEngine.toJSONBytes()}) {
        auto t = CloudKitTransport::make(main, database, CloudKitTransport::defaultContainer,
                                         CloudKitTransport::defaultZone, [this](SyncEngineConfiguration c) {
                                             auto e = std::make_shared<FakeSyncEngine>(std::move(c));
                                             engines.push_back(e);
                                             return e;
                                         });
        t->start(state);
        // Each start() still makes an engine, without a serialization to restore; bad state costs
        // a full fetch but does not keep the user from syncing.
        EXPECT_FALSE(engine().configuration.stateSerialization) << textOf(state);
        t->stop();
    }
    // A state that could not be read leaves the tokens as they were.
    EXPECT_FALSE(CloudKitTransport::Tokens::fromJSONBytes(bytesOf("{\"engine\":5}")));
}

TEST_F(CloudSessionTest, AfterStopNothingNewIsDeliveredButScheduledDeliveriesStillRun) {
    transport->start(std::nullopt);
    auto held = session();
    auto fake = engines.back();
    // Handled before the stop, so its delivery already waits on main and still runs at the drain.
    fake->emit(SyncEvent::AccountChange{SyncEvent::AccountChange::Kind::signIn});
    transport->stop();
    // held keeps the session alive, so the event does reach it through the weak delegate and is
    // refused because the session has stopped, not because it is gone.
    fake->emit(SyncEvent::FetchedDatabaseChanges{{}, {"Pouch"}});  // from the stopped session
    held->handleEvent(SyncEvent{SyncEvent::FetchedDatabaseChanges{{}, {"Pouch"}}}, *fake);
    main.drain();
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"signedIn"});
    // A stopped session lets go of its engine, so the two do not keep each other alive.
    EXPECT_FALSE(held->engine());

    EXPECT_EQ(testing::pouchErrorOf([&] { runUntilDone(main, transport->sendNow()); }), cloudNotSignedIn());
    // Account reads go to the database and need no session, so they work after a stop.
    EXPECT_EQ(runUntilDone(main, transport->accountStatus()), CloudAccount::available);
    EXPECT_EQ(runUntilDone(main, transport->accountIdentity()), "account-1");
    transport->enqueue({syncItem("a", "x")}, {});
    // Saves made while stopped are dropped and do not reach the old engine.
    EXPECT_TRUE(fake->state().pendingRecordZoneChanges().empty());

    // The engine is cancelled off the main thread.
    for (int i = 0; i < 200 && fake->cancels == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly one: stop() asks for the cancellation once, and the loop above waits up to two
    // seconds for a worker to get to it.
    EXPECT_EQ(fake->cancels, 1);

    // A later start begins a fresh session.
    transport->start(std::nullopt);
    EXPECT_EQ(engines.size(), 2u);
    EXPECT_NE(session(), held);
}

TEST_F(CloudSessionTest, StopReturnsAtOnceAndAHeldCancelHoldsNoWorkerAPersonWaitsFor) {
    transport->start(std::nullopt);
    auto fake = engines.back();
    // From here cancelOperations() blocks, so if stop() ran it itself the test would hang at that
    // call.
    fake->holdCancel();
    const auto t0 = std::chrono::steady_clock::now();
    transport->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    // The cancellation waits on a worker of the pool for work that waits
    // on others; the pool a person's work runs on has none of it.
    for (int i = 0; i < 2000 && fake->cancels == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The count goes up before the wait, so 1 means that a worker is now stuck inside the cancel,
    // as the next checks need.
    ASSERT_EQ(fake->cancels, 1);
    EXPECT_GE(WorkerPool::waits().threads(), 1u);
    std::promise<void> ran;
    ASSERT_TRUE(WorkerPool::shared().post("mv-test", [&ran] { ran.set_value(); }));
    // The job finishes while the cancel is still held, so the shared pool is not the one it
    // occupies.
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Lets the blocked worker return; without it that thread would wait on the fake for good.
    fake->releaseCancel();
}

TEST_F(CloudSessionTest, SendNowRunsTheEngineOffTheMainThreadAndMapsItsFailure) {
    transport->start(std::nullopt);
    auto fake = engines.back();
    const auto mainThread = std::this_thread::get_id();
    std::thread::id sentOn;
    // Runs inside sendChanges() on the transport's worker, so the event is emitted off the main
    // thread. sentOn is read only after runUntilDone() has returned.
    fake->onSend = [&](FakeSyncEngine& e) {
        sentOn = std::this_thread::get_id();
        e.emit(Sent{{serverRecord("a", "p", 1, "t1")}, {}, {}, {}});
    };
    runUntilDone(main, transport->sendNow());
    EXPECT_EQ(fake->sends, 1);
    EXPECT_NE(sentOn, mainThread);
    // The delivery was scheduled before the send completed, so a caller that awaits sendNow()
    // finds the results already handed over.
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"sent"});  // before sendNow returned

    // The failing sends below should throw and emit nothing.
    fake->onSend = nullptr;
    // Codes with a remedy of their own get their own error: 3 is offline, 9 not signed in, 25 full
    // with its message. Code 12 has none and becomes the general syncFailed.
    const std::pair<int, PouchError> failures[] = {{3, PouchError(PouchError::Code::offline)},
                                                   {9, cloudNotSignedIn()},
                                                   {25, PouchError(PouchError::Code::full, cloudFullMessage())},
                                                   {12, PouchError(PouchError::Code::syncFailed)}};
    for (const auto& [code, expected] : failures) {
        // Overwrites the last code; this is done between sends, when no worker reads it.
        fake->sendError = code;
        EXPECT_EQ(testing::pouchErrorOf([&] { runUntilDone(main, transport->sendNow()); }), expected) << code;
    }
}

}  // namespace
}  // namespace morvane
