// The live transport: the direct check and its tokens, fetchNow's passes and
// failures, the Tokens document, and whole transports over the SQLite cloud
// database: two of them on one file (also in two processes), automatic
// syncing, and a database that cannot be used.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CloudSessionSupport.h"
#include "PouchCore/Ports/CloudErrors.h"
#include "PouchCore/Ports/CloudKitTransport.h"
#include "PouchCore/Ports/SqliteCloudDatabase.h"
#include "TestSupport.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"

namespace morvane {
namespace {

using namespace cloudtest;
using clouddbtest::textOf;
using DirectCheck = CloudKitTransport::DirectCheck;
using Tokens = CloudKitTransport::Tokens;
namespace fs = std::filesystem;

CloudDatabaseError failure(int code) { return CloudDatabaseError(code, "scripted"); }

std::optional<CloudBytes> bytesOfToken(const CloudChangeToken& token) { return token.bytes(); }

// The texts without repeats, in first-seen order.
std::vector<std::string> unique(const std::vector<std::string>& texts) {
    // Whole transports fetch through the sync engine and through the direct check, so one record
    // or deletion can be reported twice. The tests compare the texts without repeats and still
    // check their order.
    std::vector<std::string> out;
    for (const auto& t : texts)
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    return out;
}

// ---- the direct check against a scripted database ----

TEST(CloudDirectCheckTest, AZoneMissingAtTheFirstCheckIsNotReportedAsDeleted) {
    // Without a database token this machine has never completed a check, so error 26 only means
    // that nobody has made the zone yet. The check still gives a database token, and passing that
    // token in is what changes the reading of the same error below.
    ScriptedDatabase db;
    db.onZoneChanges = [](auto&, auto&) -> CloudZoneChanges { throw failure(26); };
    const auto first = DirectCheck::run(db, "Pouch", std::nullopt, std::nullopt);
    EXPECT_FALSE(first.zoneDeleted);
    EXPECT_FALSE(first.zoneToken);
    EXPECT_EQ(first.databaseToken, bytesOfToken(ScriptedDatabase::databaseToken(1)));

    // Once this machine has a database token, the same answer means the zone went away.
    const auto later = DirectCheck::run(db, "Pouch", first.databaseToken, std::nullopt);
    EXPECT_TRUE(later.zoneDeleted);
    EXPECT_FALSE(later.zoneToken);
    EXPECT_TRUE(later.records.empty());

    // Error 28, a zone deleted by its user, is reported as a deletion in the same way as 26.
    db.onZoneChanges = [](auto&, auto&) -> CloudZoneChanges { throw failure(28); };
    EXPECT_TRUE(DirectCheck::run(db, "Pouch", first.databaseToken, std::nullopt).zoneDeleted);
}

TEST(CloudDirectCheckTest, AZoneListedAsDeletedSkipsTheZoneRead) {
    ScriptedDatabase db;
    // The zone is in both lists, as after a deletion and a new start. The deletion wins: the zone
    // token is dropped, the database token moves on to 5, and the records are left for the next
    // check.
    db.onDatabaseChanges = [](auto&) {
        return CloudDatabaseChanges{{"Pouch"}, {"Pouch"}, ScriptedDatabase::databaseToken(5)};
    };
    const auto r = DirectCheck::run(db, "Pouch", bytesOfToken(ScriptedDatabase::databaseToken(2)),
                                    bytesOfToken(ScriptedDatabase::zoneToken(2)));
    EXPECT_TRUE(r.zoneDeleted);
    EXPECT_FALSE(r.zoneToken);
    EXPECT_EQ(r.databaseToken, bytesOfToken(ScriptedDatabase::databaseToken(5)));
    EXPECT_EQ(db.zoneCalls, 0);
}

TEST(CloudDirectCheckTest, NothingChangedMakesNoZoneRead) {
    ScriptedDatabase db;
    // Only another zone changed and a zone token is held, so the zone is not read. Its token 2 is
    // handed back unchanged while the database token moves from 2 to 3.
    db.onDatabaseChanges = [](auto&) { return CloudDatabaseChanges{{"Other"}, {}, ScriptedDatabase::databaseToken(3)}; };
    const auto r = DirectCheck::run(db, "Pouch", bytesOfToken(ScriptedDatabase::databaseToken(2)),
                                    bytesOfToken(ScriptedDatabase::zoneToken(2)));
    EXPECT_EQ(db.zoneCalls, 0);
    EXPECT_FALSE(r.zoneDeleted);
    EXPECT_TRUE(r.records.empty());
    EXPECT_EQ(r.zoneToken, bytesOfToken(ScriptedDatabase::zoneToken(2)));
    EXPECT_EQ(r.databaseToken, bytesOfToken(ScriptedDatabase::databaseToken(3)));

    // Without a zone token the zone is read even when it is not listed.
    DirectCheck::run(db, "Pouch", bytesOfToken(ScriptedDatabase::databaseToken(2)), std::nullopt);
    EXPECT_EQ(db.zoneCalls, 1);
}

TEST(CloudDirectCheckTest, APageHoldsTheDatabaseTokenBackUntilTheZoneIsRead) {
    // If the database token moved on while pages were left, the next check would not find the zone
    // listed as changed, would skip the zone read and would leave those pages unread. The new
    // database token is therefore given out only with the last page.
    struct Case {
        const char* what;
        bool expireDatabase;
        bool expireZone;
        bool moreComing;
        std::optional<CloudBytes> databaseToken;  // expected
    };
    // The check starts with database token 2, and the database answers with 9. Which of the two
    // comes out, or none, is what the cases compare.
    const auto passed = bytesOfToken(ScriptedDatabase::databaseToken(2));
    const auto fresh = bytesOfToken(ScriptedDatabase::databaseToken(9));
    // With pages left the old token 2 is kept, so the zone is listed again next time. When either
    // token had expired and pages are left, no database token is given and the next check starts
    // from the beginning. A last page gives 9 even after a zone restart.
    const Case cases[] = {
        {"last page", false, false, false, fresh},
        {"more to come", false, false, true, passed},
        {"more to come after a database restart", true, false, true, std::nullopt},
        {"more to come after a zone restart", false, true, true, std::nullopt},
        {"last page after a zone restart", false, true, false, fresh},
    };
    for (const auto& c : cases) {
        ScriptedDatabase db;
        db.onDatabaseChanges = [&](const std::optional<CloudChangeToken>& since) {
            // The expiry is thrown only for a call that carries a token, so the second call, made
            // without one, succeeds.
            if (c.expireDatabase && since) throw failure(21);
            return CloudDatabaseChanges{{"Pouch"}, {}, ScriptedDatabase::databaseToken(9)};
        };
        db.onZoneChanges = [&](auto&, const std::optional<CloudChangeToken>& since) {
            if (c.expireZone && since) throw failure(21);
            return CloudZoneChanges{
                {syncItem("a", "p", 1, fieldsFor("a", "t1"))}, {"gone"}, ScriptedDatabase::zoneToken(4), c.moreComing};
        };
        const auto r = DirectCheck::run(db, "Pouch", passed, bytesOfToken(ScriptedDatabase::zoneToken(2)));
        EXPECT_EQ(r.databaseToken, c.databaseToken) << c.what;
        EXPECT_EQ(r.zoneToken, bytesOfToken(ScriptedDatabase::zoneToken(4))) << c.what;
        EXPECT_EQ(r.moreComing, c.moreComing) << c.what;
        EXPECT_FALSE(r.zoneDeleted) << c.what;
        EXPECT_EQ(r.records, std::vector<CloudRecord>{syncItem("a", "p", 1, fieldsFor("a", "t1"))}) << c.what;
        EXPECT_EQ(r.deletions, std::vector<std::string>{"gone"}) << c.what;
        // A restart asks again without a token.
        if (c.expireDatabase) {
            ASSERT_EQ(db.databaseSince.size(), 2u);
            EXPECT_FALSE(db.databaseSince[1]);
        }
        if (c.expireZone) {
            ASSERT_EQ(db.zoneSince.size(), 2u);
            EXPECT_FALSE(db.zoneSince[1]);
        }
    }
}

TEST(CloudDirectCheckTest, ASecondExpiryOrAnyOtherFailureFailsThePass) {
    // Here 21 is thrown on each call, with or without a token. Starting over therefore fails too,
    // and the check gives up with syncFailed instead of trying for ever.
    const std::pair<int, PouchError> cases[] = {{21, PouchError(PouchError::Code::syncFailed)},
                                                {3, PouchError(PouchError::Code::offline)},
                                                {36, cloudNotSignedIn()},
                                                {25, PouchError(PouchError::Code::full, cloudFullMessage())}};
    for (const auto& [code, expected] : cases) {
        ScriptedDatabase db;
        db.onDatabaseChanges = [code = code](auto&) -> CloudDatabaseChanges { throw failure(code); };
        EXPECT_EQ(testing::pouchErrorOf([&] { DirectCheck::run(db, "Pouch", bytesOf("x"), std::nullopt); }), expected)
            << "database " << code;

        // The database part keeps its default answer here, so the failure can only come from the
        // zone read.
        ScriptedDatabase zoneDb;
        zoneDb.onZoneChanges = [code = code](auto&, auto&) -> CloudZoneChanges { throw failure(code); };
        EXPECT_EQ(testing::pouchErrorOf([&] { DirectCheck::run(zoneDb, "Pouch", std::nullopt, std::nullopt); }), expected)
            << "zone " << code;
    }
}

TEST(CloudDirectCheckTest, UnreadableTokensCountAsNone) {
    ScriptedDatabase db;
    // Read from the beginning, the database lists every zone as changed.
    db.onDatabaseChanges = [](const std::optional<CloudChangeToken>& since) {
        // The answer depends on the token that arrives: a call with a token would be told that
        // nothing changed, a call without one gets the zone listed.
        return CloudDatabaseChanges{since ? std::vector<std::string>{} : std::vector<std::string>{"Pouch"}, {},
                                    ScriptedDatabase::databaseToken(1)};
    };
    DirectCheck::run(db, "Pouch", bytesOf("not a token"), bytesOf("nor this"));
    // One call each, without a token: unreadable bytes are dropped before the database is asked,
    // so it never has to report them as expired.
    ASSERT_EQ(db.databaseSince.size(), 1u);
    EXPECT_FALSE(db.databaseSince[0]);
    ASSERT_EQ(db.zoneSince.size(), 1u);
    EXPECT_FALSE(db.zoneSince[0]);
    EXPECT_FALSE(DirectCheck::unarchiveToken(std::nullopt));
    EXPECT_FALSE(DirectCheck::archiveToken(std::nullopt));
}

// ---- the Tokens document ----

TEST(CloudTokensTest, JSONFormReadsBackAndRefusesWhatIsNotIt) {
    Tokens all{bytesOf("engine"), bytesOf("db"), bytesOf("zone")};
    EXPECT_EQ(Tokens::fromJSONBytes(all.toJSONBytes()), all);
    EXPECT_EQ(textOf(Tokens{}.toJSONBytes()), "{}");
    // Tokens that are not held are left out of the document. The one byte "z" is 0x7a, whose bits
    // 011110 and 10 padded with zeros give "e" and "g", and two padding signs fill the group.
    EXPECT_EQ(textOf(Tokens{std::nullopt, std::nullopt, bytesOf("z")}.toJSONBytes()), "{\"zone\":\"eg==\"}");

    // A null value and an unknown key are passed over, so the zone token beside them is still
    // read. A wrong type, bad base64, something other than an object or a cut text refuses the
    // whole document, not only the one token.
    const std::pair<const char*, std::optional<Tokens>> cases[] = {
        {"{\"zone\":\"eg==\"}", Tokens{std::nullopt, std::nullopt, bytesOf("z")}},
        {"{\"zone\":\"eg==\",\"database\":null,\"other\":1}", Tokens{std::nullopt, std::nullopt, bytesOf("z")}},
        {"{}", Tokens{}},
        {"{\"engine\":5}", std::nullopt},
        {"{\"database\":\"not base64!\"}", std::nullopt},
        {"[]", std::nullopt},
        {"\"eg==\"", std::nullopt},
        {"{\"zone\":", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Tokens::fromJSONBytes(bytesOf(text)), expected) << text;
}

// ---- fetchNow over a scripted database ----

class CloudFetchNowTest : public ::testing::Test {
protected:
    // The factory keeps the fake engine it makes, so a test can script its fetch and count its
    // calls. The delegate is set before start, so that it is in place for whatever start reports.
    void SetUp() override {
        transport = CloudKitTransport::make(main, database, CloudKitTransport::defaultContainer,
                                            CloudKitTransport::defaultZone, [this](SyncEngineConfiguration c) {
                                                engine = std::make_shared<FakeSyncEngine>(std::move(c));
                                                return engine;
                                            });
        transport->setDelegate(delegate);
        transport->start(std::nullopt);
    }
    // After the stop, the work still queued on the executor runs while the objects of the fixture
    // are alive.
    void TearDown() override {
        transport->stop();
        main.drain();
    }
    // Runs the executor until the fetch has ended. A failed fetch throws out of here, which the
    // tests catch as a PouchError.
    void fetch() { runUntilDone(main, transport->fetchNow()); }

    // Declared first and so destroyed last, because the transport was given this executor and must
    // not outlive it.
    ManualExecutor main;
    std::shared_ptr<ScriptedDatabase> database = std::make_shared<ScriptedDatabase>();
    std::shared_ptr<FakeSyncEngine> engine;
    std::shared_ptr<CloudKitTransport> transport;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(CloudFetchNowTest, TheEngineFetchesFirstAndItsRecordsArriveBeforeFetchNowReturns) {
    // The engine's records come as an event raised during its fetch, and the database script
    // supplies those of the direct check. The different names show which one delivered first.
    engine->onFetch = [](FakeSyncEngine& e) {
        e.emit(SyncEvent::FetchedRecordZoneChanges{{serverRecord("from-engine", "p", 1, "t")}, {}});
    };
    database->onZoneChanges = [](auto&, auto&) {
        return CloudZoneChanges{
            {syncItem("direct", "p", 1, fieldsFor("direct", "t"))}, {}, ScriptedDatabase::zoneToken(1), false};
    };
    fetch();
    EXPECT_EQ(engine->fetches, 1);
    EXPECT_EQ(delegate->fetchedNames(), (std::vector<std::string>{"from-engine", "direct"}));
    // The tokens are handed over after the records. A process that ended between the two would
    // fetch the records again, whereas the other order could lose them.
    EXPECT_EQ(delegate->calls.back(), "state");
    const auto tokens = Tokens::fromJSONBytes(delegate->states.back());
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->zone, bytesOfToken(ScriptedDatabase::zoneToken(1)));
    EXPECT_EQ(tokens->database, bytesOfToken(ScriptedDatabase::databaseToken(1)));
}

TEST_F(CloudFetchNowTest, NothingNewStillPersistsTheTokens) {
    // The first fetch has no tokens and reads the zone once. The count of 1 below covers both
    // fetches, so the second one made no zone read and only handed over its state.
    fetch();
    delegate->clear();
    fetch();  // both tokens now held and the zone not listed: no zone read
    EXPECT_EQ(database->zoneCalls, 1);
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"state"});
}

TEST_F(CloudFetchNowTest, ALostZoneIsReportedBeforeAnyFetchedRecords) {
    fetch();
    delegate->clear();
    int pass = 0;
    // The first pass lists the zone as both changed and deleted, the second only as changed. The
    // tokens are 11 and 12, so the second fetch goes on from the first.
    database->onDatabaseChanges = [&](auto&) {
        ++pass;
        return CloudDatabaseChanges{{"Pouch"}, pass == 1 ? std::vector<std::string>{"Pouch"} : std::vector<std::string>{},
                                    ScriptedDatabase::databaseToken(10 + pass)};
    };
    database->onZoneChanges = [](auto&, auto&) {
        return CloudZoneChanges{
            {syncItem("a", "p", 1, fieldsFor("a", "t"))}, {}, ScriptedDatabase::zoneToken(7), false};
    };
    // The first fetch reports the loss and does not read the zone, so the receiver can drop its
    // old state before the records of the new zone arrive with the second fetch.
    fetch();  // the zone went away and came back: reported as lost, its records come with the next fetch
    fetch();
    EXPECT_EQ(delegate->callsButState(), (std::vector<std::string>{"zoneDeleted", "fetched"}));
}

TEST_F(CloudFetchNowTest, TheDirectCheckDecidesTheOutcome) {
    struct Case {
        std::optional<int> engineError;
        std::optional<int> directError;
        std::optional<PouchError> expected;
    };
    // In the second case the two errors map differently: the engine's 4 to offline, the check's 1
    // to syncFailed. Offline as the outcome shows that the engine's error is the one passed on
    // when both fail. An engine error alone does not fail the fetch, because the direct check has
    // read the changes itself.
    const Case cases[] = {
        {4, std::nullopt, std::nullopt},                                 // the engine failed, the check did not
        {4, 1, PouchError(PouchError::Code::offline)},                   // both failed: the engine's error
        {std::nullopt, 3, PouchError(PouchError::Code::offline)},        // only the check failed
        {std::nullopt, 25, PouchError(PouchError::Code::full, cloudFullMessage())},
        {std::nullopt, 12, PouchError(PouchError::Code::syncFailed)},
    };
    for (const auto& c : cases) {
        engine->fetchError = c.engineError;
        database->onDatabaseChanges = [&](auto&) -> CloudDatabaseChanges {
            if (c.directError) throw failure(*c.directError);
            // No zone is listed as changed. The scripted answer only has to let the check through,
            // as the case is about which error comes out.
            return CloudDatabaseChanges{{}, {}, ScriptedDatabase::databaseToken(1)};
        };
        delegate->clear();
        if (c.expected) {
            EXPECT_EQ(testing::pouchErrorOf([&] { fetch(); }), *c.expected);
        } else {
            EXPECT_NO_THROW(fetch());
        }
        EXPECT_EQ(delegate->calls, std::vector<std::string>{"state"});  // persisted either way
    }
}

TEST_F(CloudFetchNowTest, AFailedPassKeepsTheTokensOfThePassesBeforeIt) {
    int pass = 0;
    database->onZoneChanges = [&](auto&, auto&) -> CloudZoneChanges {
        // Passes 1 and 2 each bring one record and promise more; the third throws 4. More to come
        // is what makes one fetch run several passes.
        if (++pass == 3) throw failure(4);
        return CloudZoneChanges{{syncItem("r" + std::to_string(pass), "p", 1, fieldsFor("r", "t"))}, {},
                                ScriptedDatabase::zoneToken(pass), true};
    };
    EXPECT_EQ(testing::pouchErrorOf([&] { fetch(); }).code, PouchError::Code::offline);
    EXPECT_EQ(delegate->fetchedNames(), (std::vector<std::string>{"r1", "r2"}));
    // The records of two passes have reached the delegate, so the position after the second one is
    // kept, in memory and in the state handed over. The next fetch starts at page three instead of
    // bringing r1 and r2 again.
    EXPECT_EQ(transport->tokens().zone, bytesOfToken(ScriptedDatabase::zoneToken(2)));
    const auto persisted = Tokens::fromJSONBytes(delegate->states.back());
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->zone, bytesOfToken(ScriptedDatabase::zoneToken(2)));
}

// ---- whole transports over the SQLite database ----

// One machine: its own executor, its own connection to the cloud folder and
// a transport with the live sync engine.
struct Machine {
    // Wraps a fixed folder in a locator. The other constructor takes the locator itself, for tests
    // in which the folder changes while the machine runs.
    explicit Machine(const fs::path& folder, bool automatic = false, CloudSyncEngine::Timing timing = {})
        : Machine([folder] { return std::optional<fs::path>(folder); }, automatic, timing) {}
    explicit Machine(SqliteCloudDatabase::FolderLocator locate, bool automatic = false,
                     CloudSyncEngine::Timing timing = {})
        : database(std::make_shared<SqliteCloudDatabase>(std::move(locate))) {
        transport = CloudKitTransport::make(main, database, CloudKitTransport::defaultContainer,
                                            CloudKitTransport::defaultZone,
                                            [automatic, timing](SyncEngineConfiguration c) {
                                                // The flag is set on the configuration before the
                                                // engine is built from it. Without automatic syncing
                                                // the test alone decides when something is sent or
                                                // fetched, which the tests that count calls depend
                                                // on.
                                                c.automaticallySync = automatic;
                                                return CloudSyncEngine::make(std::move(c), timing);
                                            });
        transport->setDelegate(delegate);
    }
    // Stops the transport before draining, so that work still queued on the executor runs while
    // the members exist. The tests that drop a machine in an inner block use this as the end of a
    // process.
    ~Machine() {
        transport->stop();
        main.drain();
    }
    void send(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes = {}) {
        // Queues the changes and runs one send to its end. The drain afterwards runs what is still
        // waiting on the executor, so the delegate's lists are up to date when the test reads
        // them. A failed send throws out of runUntilDone.
        transport->enqueue(saves, deletes);
        runUntilDone(main, transport->sendNow());
        main.drain();
    }
    void fetch() {
        runUntilDone(main, transport->fetchNow());
        main.drain();
    }
    // The last system fields this machine got for a name (saved or fetched).
    std::optional<CloudBytes> fieldsOf(const std::string& name) const {
        // The call log gives the order, and the two lists hold the contents, so one index for each
        // moves with the log: for "sent", "fetched", "sent" the loop reads sent[0], fetched[0] and
        // sent[1]. The later entry wins. Deletions are not looked at, so a deleted name still
        // gives its last fields, and a name never seen gives nothing.
        std::optional<CloudBytes> found;
        std::size_t sent = 0, fetched = 0;
        for (const auto& call : delegate->calls) {
            if (call == "sent") {
                for (const auto& s : delegate->sent[sent].saved)
                    if (s.name == name) found = s.systemFields;
                ++sent;
            } else if (call == "fetched") {
                for (const auto& r : delegate->fetched[fetched].records)
                    if (r.recordName == name) found = r.systemFields;
                ++fetched;
            }
        }
        return found;
    }
    // Waits for delegate calls that arrive by themselves (automatic syncing).
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        // The condition is checked first and then again after each drain. Delegate calls wait on
        // this machine's executor and are made by the drain here, on the test's own thread, so the
        // condition can read the delegate's lists without a lock. False means the limit passed.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            main.waitForWork(std::chrono::milliseconds(50));
            main.drain();
        }
        return true;
    }

    // Declared first and so destroyed last, after the transport that was given this executor.
    ManualExecutor main;
    std::shared_ptr<SqliteCloudDatabase> database;
    std::shared_ptr<CloudKitTransport> transport;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

const CloudRecord* fetchedRecord(const RecordingDelegate& d, const std::string& name) {
    // The last match wins, so after an update the newest fetched copy is found. The pointer leads
    // into the delegate's own lists and must not be kept over another fetch or a clear.
    const CloudRecord* found = nullptr;
    for (const auto& f : d.fetched)
        for (const auto& r : f.records)
            if (r.recordName == name) found = &r;
    return found;
}

TEST(CloudKitTransportSqliteTest, TwoMachinesOnOneFolderSeeEachOthersSavesConflictsAndDeletions) {
    TempFolder folder;
    Machine a(folder.path());
    Machine b(folder.path());
    a.transport->start(std::nullopt);
    b.transport->start(std::nullopt);

    a.fetch();  // the very first check: no zone yet, nothing reported but the account
    EXPECT_EQ(a.delegate->callsButState(), std::vector<std::string>{"signedIn"});

    a.send({syncItem("r1", "from a", 1)});
    ASSERT_EQ(a.delegate->sent.size(), 1u);
    EXPECT_EQ(a.delegate->sent[0].saved.size(), 1u);

    b.fetch();
    const CloudRecord* r1 = fetchedRecord(*b.delegate, "r1");
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(textOf(r1->payload), "from a");

    // b edits on top of the copy it fetched; a edits on top of its stale copy.
    b.send({syncItem("r1", "from b", 2, b.fieldsOf("r1"))});
    ASSERT_EQ(b.delegate->sent.back().saved.size(), 1u);
    // a has not fetched since its own save, so its fields still carry the tag that b's save has
    // just replaced.
    a.send({syncItem("r1", "a again", 2, a.fieldsOf("r1"))});
    const auto& conflicted = a.delegate->sent.back();
    ASSERT_EQ(conflicted.conflicts.size(), 1u);
    EXPECT_EQ(textOf(conflicted.conflicts[0].server.payload), "from b");
    // The conflict carries the fields b got for its save. They are what lets a save on top of that
    // copy below without fetching first.
    EXPECT_EQ(conflicted.conflicts[0].server.systemFields, b.fieldsOf("r1"));
    // The conflicted save has left the queue. The transport does not send it again by itself; the
    // merged record is a new save made by the test.
    EXPECT_FALSE(a.transport->session()->pendingGeneration("r1"));

    // Resolved on top of the server's copy, then deleted by b.
    a.send({syncItem("r1", "merged", 3, conflicted.conflicts[0].server.systemFields)});
    EXPECT_EQ(a.delegate->sent.back().saved.size(), 1u);
    b.fetch();
    EXPECT_EQ(textOf(fetchedRecord(*b.delegate, "r1")->payload), "merged");
    b.send({}, {"r1", "never-there"});
    // "never-there" counts as deleted: the database calls it an unknown item, but the wish that it
    // be gone is met. The names are sorted because their order in the result is not part of the
    // test.
    auto deleted = b.delegate->sent.back().deleted;
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{"never-there", "r1"}));

    a.fetch();  // the sync engine's fetch and the direct check may both report it
    EXPECT_EQ(unique(a.delegate->fetchedDeletions()), std::vector<std::string>{"r1"});
}

// A record deleted and then saved again before the deletion went out (or
// while its outcome was unknown): the later save wins, whether both meet
// in one send or not.
TEST(CloudKitTransportSqliteTest, ASaveAfterADeletionOfTheSameRecordIsNotUndoneByIt) {
    TempFolder folder;
    Machine a(folder.path());
    a.transport->start(std::nullopt);
    a.send({syncItem("r1", "first", 1), syncItem("r2", "first", 1)});
    ASSERT_EQ(a.delegate->sent.back().saved.size(), 2u);

    // The deletion is only queued here. The send that follows carries the new save of the same
    // name, and the fields used for it still fit because the server copy was never touched.
    a.transport->enqueue({}, {"r1"});
    a.send({syncItem("r1", "again", 2, a.fieldsOf("r1"))});
    // Deleted and sent, then saved again.
    a.send({}, {"r2"});
    // The deletion of "r2" did go out, so no copy is stored and the save goes without fields.
    a.send({syncItem("r2", "again", 2)});

    // A new machine without state reads the zone from its beginning, so it sees what the cloud
    // really holds and not what the first machine believes.
    Machine b(folder.path());
    b.transport->start(std::nullopt);
    b.fetch();
    for (const char* name : {"r1", "r2"}) {
        const CloudRecord* r = fetchedRecord(*b.delegate, name);
        ASSERT_NE(r, nullptr) << name;
        EXPECT_EQ(textOf(r->payload), "again") << name;
    }
}

TEST(CloudKitTransportSqliteTest, TheHandedOverStateResumesBothFetchesAfterARestart) {
    TempFolder folder;
    CloudBytes state;
    {
        Machine a(folder.path());
        a.transport->start(std::nullopt);
        a.send({syncItem("r1", "x"), syncItem("r2", "y")});
        a.fetch();
        EXPECT_EQ(unique(a.delegate->fetchedNames()), (std::vector<std::string>{"r1", "r2"}));
        ASSERT_FALSE(a.delegate->states.empty());
        // The last state handed over is what an app would have stored. It is copied out before the
        // machine of this block is stopped and destroyed.
        state = a.delegate->states.back();
    }
    // "r3" is saved by another machine, after the state was taken and before the restart, so it is
    // the only news for the restarted one.
    Machine other(folder.path());
    other.transport->start(std::nullopt);
    other.send({syncItem("r3", "z")});

    Machine again(folder.path());
    again.transport->start(state);
    again.fetch();
    // "r1" or "r2" here would mean that one of the two fetches had started from the beginning,
    // either the engine's or the direct check's.
    EXPECT_EQ(unique(again.delegate->fetchedNames()), std::vector<std::string>{"r3"});
    // The expected list repeats "fetched" once per delivery, so apart from handed-over states
    // there may be no other call. The sign-in is not reported again when the state is resumed.
    EXPECT_EQ(again.delegate->callsButState(), std::vector<std::string>(again.delegate->fetched.size(), "fetched"));
}

TEST(CloudKitTransportSqliteTest, AZoneDeletedElsewhereIsReportedAndMadeAgainByEnsureZone) {
    TempFolder folder;
    Machine a(folder.path());
    a.transport->start(std::nullopt);
    a.send({syncItem("r1", "x")});
    a.fetch();
    a.delegate->clear();

    // The deletion goes straight to the database, past the transport, so the transport can learn
    // of it only by fetching.
    a.database->userDeleteZone("Pouch");
    a.fetch();
    const auto calls = a.delegate->callsButState();
    ASSERT_FALSE(calls.empty());
    // The engine and the direct check may each report the loss, so repeats are taken out; no other
    // kind of call may be among them.
    EXPECT_EQ(unique(calls), std::vector<std::string>{"zoneDeleted"});

    // A save into the lost zone fails for good until the zone is made again.
    a.send({syncItem("r2", "y")});
    EXPECT_EQ(a.delegate->sent.back().failed, (std::vector<CloudSendResult::Failed>{{"r2", "userDeletedZone", false}}));
    // Making the zone again does not bring the failed save back, so the test queues "r2" once
    // more.
    a.transport->ensureZone();
    a.send({syncItem("r2", "y")});
    EXPECT_EQ(a.delegate->sent.back().saved.size(), 1u);
}

TEST(CloudKitTransportSqliteTest, AFetchReadsAtMostTwentyPagesAndTheNextOneGoesOn) {
    TempFolder folder;
    SqliteCloudDatabase::Options onePerPage;
    // With one record in a page, the number of records fetched equals the number of pages read,
    // which makes the limit of twenty visible.
    onePerPage.pageRecords = 1;
    Machine writer(folder.path());
    writer.transport->start(std::nullopt);
    std::vector<CloudRecord> saves;
    // Adding 100 gives the names r100 to r124.
    for (int i = 0; i < 25; ++i) saves.push_back(syncItem("r" + std::to_string(100 + i), "x"));
    writer.send(saves);

    // The reader's own sync engine stays out of it: only the direct check fetches.
    ManualExecutor main;
    auto database = std::make_shared<SqliteCloudDatabase>(
        [p = folder.path()] { return std::optional<fs::path>(p); }, onePerPage);
    auto reader = CloudKitTransport::make(main, database, CloudKitTransport::defaultContainer,
                                          CloudKitTransport::defaultZone,
                                          [](SyncEngineConfiguration c) { return std::make_shared<FakeSyncEngine>(c); });
    auto delegate = std::make_shared<RecordingDelegate>();
    reader->setDelegate(delegate);
    reader->start(std::nullopt);
    // The first fetch ends after r100 to r119 and the second brings the remaining five. It can go
    // on because the database token is held back while pages are left, so the zone is still listed
    // as changed.
    runUntilDone(main, reader->fetchNow());
    EXPECT_EQ(delegate->fetchedNames().size(), 20u);
    EXPECT_EQ(delegate->fetchedNames().front(), "r100");
    runUntilDone(main, reader->fetchNow());
    ASSERT_EQ(delegate->fetchedNames().size(), 25u);
    EXPECT_EQ(delegate->fetchedNames().back(), "r124");

    // After a restart the persisted tokens resume: nothing is fetched twice.
    reader->stop();
    auto again = CloudKitTransport::make(main, database, CloudKitTransport::defaultContainer,
                                         CloudKitTransport::defaultZone,
                                         [](SyncEngineConfiguration c) { return std::make_shared<FakeSyncEngine>(c); });
    auto second = std::make_shared<RecordingDelegate>();
    again->setDelegate(second);
    // The restarted transport gets the last state of the first one, which was handed over after
    // the twenty-fifth record.
    again->start(delegate->states.back());
    runUntilDone(main, again->fetchNow());
    EXPECT_TRUE(second->fetched.empty());
    again->stop();
}

TEST(CloudKitTransportSqliteTest, AutomaticSyncingSendsAndFetchesWithoutBeingAsked) {
    TempFolder folder;
    CloudSyncEngine::Timing quick;
    // Delays of 0.05 and 0.1 seconds let several rounds fit into the ten seconds that waitFor
    // allows, so a slow machine does not fail the test.
    quick.sendDelaySeconds = 0.05;
    quick.pollSeconds = 0.1;
    Machine a(folder.path(), true, quick);
    Machine b(folder.path(), true, quick);
    a.transport->start(std::nullopt);
    b.transport->start(std::nullopt);

    a.transport->enqueue({syncItem("auto", "sent by itself")}, {});
    // Neither sendNow nor fetchNow is called in this test. Waiting is needed because the engines
    // work by their own timers and their calls reach the delegate only when the executor is
    // drained.
    ASSERT_TRUE(a.waitFor([&] { return !a.delegate->sent.empty(); }));
    EXPECT_EQ(a.delegate->sent[0].saved.size(), 1u);
    ASSERT_TRUE(b.waitFor([&] { return fetchedRecord(*b.delegate, "auto") != nullptr; }));
    EXPECT_EQ(textOf(fetchedRecord(*b.delegate, "auto")->payload), "sent by itself");
    // The engine's state reached the delegate for the next start.
    ASSERT_FALSE(a.delegate->states.empty());
    // The state is the one document that holds the direct check's tokens and the engine's part, so
    // the engine's state has to be found inside it.
    const auto tokens = Tokens::fromJSONBytes(a.delegate->states.back());
    ASSERT_TRUE(tokens);
    EXPECT_TRUE(tokens->engine);
}

TEST(CloudKitTransportSqliteTest, AnotherCloudFolderIsAnotherAccountAndOldTokensRestartTheFetch) {
    TempFolder first, second;
    {
        Machine writer(first.path());
        writer.transport->start(std::nullopt);
        writer.send({syncItem("one", "in the first folder")});
    }
    {
        Machine writer(second.path());
        writer.transport->start(std::nullopt);
        writer.send({syncItem("two", "in the second folder")});
    }
    // The locator reads the path through a shared pointer each time it is called. Assigning to
    // that path switches the folder under a running machine, with no new database object and no
    // restart.
    auto current = std::make_shared<fs::path>(first.path());
    Machine m([current] { return std::optional<fs::path>(*current); });
    m.transport->start(std::nullopt);
    m.fetch();
    EXPECT_EQ(unique(m.delegate->fetchedNames()), std::vector<std::string>{"one"});
    // The identity is kept as text so that it can be compared after the switch.
    const std::string firstAccount = runUntilDone(m.main, m.transport->accountIdentity());

    *current = second.path();
    m.delegate->clear();
    m.fetch();  // the engine notices the switch; the direct check's tokens are of the old database
    EXPECT_NE(runUntilDone(m.main, m.transport->accountIdentity()), firstAccount);
    // The list was cleared before the switch, so it holds just one report for the new account. The
    // records that follow are those of the second folder alone.
    EXPECT_EQ(m.delegate->accounts, std::vector<CloudAccount>{CloudAccount::available});
    EXPECT_EQ(unique(m.delegate->fetchedNames()), std::vector<std::string>{"two"});

    // A restart with the first folder's tokens against the second folder fetches everything again.
    Tokens stale = *Tokens::fromJSONBytes(m.delegate->states.back());
    m.transport->stop();
    *current = first.path();
    Machine fresh([current] { return std::optional<fs::path>(*current); });
    fresh.transport->start(stale.toJSONBytes());
    fresh.fetch();
    EXPECT_EQ(unique(fresh.delegate->fetchedNames()), std::vector<std::string>{"one"});
}

// A delegate that hands the engine fixed records, bypassing the transport's filter.
class FixedBatches final : public SyncEngineDelegate {
public:
    std::vector<SyncRecord> records;
    std::vector<SyncEvent> events;
    void handleEvent(const SyncEvent& event, SyncEngine&) override { events.push_back(event); }
    std::optional<RecordZoneChangeBatch> nextRecordZoneChangeBatch(const SendChangesContext&, SyncEngine& engine) override {
        // The batch is built from what the engine still has queued, and the lambda supplies the
        // record for each id. An id without a fixed record gives nothing.
        const auto pending = engine.state().pendingRecordZoneChanges();
        return RecordZoneChangeBatch::make(pending, [this](const SyncRecordID& id) -> std::optional<SyncRecord> {
            for (const auto& r : records)
                if (r.id == id) return r;
            return std::nullopt;
        });
    }
    FetchChangesOptions nextFetchChangesOptions(const FetchChangesContext& c, SyncEngine&) override { return c.options; }
};

TEST(CloudSyncEngineTest, RecordsTheDatabaseRefusesFailForGoodAndLeaveTheQueue) {
    TempFolder folder;
    auto database = std::make_shared<SqliteCloudDatabase>([p = folder.path()] { return std::optional<fs::path>(p); });
    auto delegate = std::make_shared<FixedBatches>();
    // One byte over the payload limit of 900,000. Clearing the system fields on the three records
    // makes them new ones, so they cannot fail as conflicts and only the size and the type are
    // tested.
    SyncRecord big = serverRecord("big", std::string(900'001, 'x'), 1, "");
    big.system.reset();
    SyncRecord note = serverRecord("note", "x", 1, "");
    note.system.reset();
    note.recordType = "Note";
    SyncRecord fine = serverRecord("fine", "x", 1, "");
    fine.system.reset();
    delegate->records = {big, note, fine};
    auto engine = CloudSyncEngine::make(SyncEngineConfiguration{database, std::nullopt, delegate, false});
    // The zone is queued together with its records in an empty folder. The send makes the zone
    // first; otherwise "fine" would fail with zoneNotFound as well.
    engine->state().add({PendingDatabaseChange{PendingDatabaseChange::Kind::saveZone, "Pouch"}});
    engine->state().add({PendingRecordZoneChange::save({"Pouch", "big"}), PendingRecordZoneChange::save({"Pouch", "note"}),
                         PendingRecordZoneChange::save({"Pouch", "fine"})});
    engine->sendChanges(SendChangesOptions{});

    // Takes the last event of this kind. The pointer leads into the delegate's list and is used
    // only before the second engine can add to it.
    const SyncEvent::SentRecordZoneChanges* sent = nullptr;
    for (const auto& e : delegate->events)
        if (const auto* s = std::get_if<SyncEvent::SentRecordZoneChanges>(&e.kind)) sent = s;
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(sent->savedRecords.size(), 1u);
    EXPECT_EQ(sent->savedRecords[0].id.name, "fine");
    ASSERT_TRUE(sent->savedRecords[0].system);
    // The failures come in the order the records were queued: "big" with limitExceeded, then
    // "note" with invalidArguments.
    ASSERT_EQ(sent->failedRecordSaves.size(), 2u);
    EXPECT_EQ(sent->failedRecordSaves[0].error.code, CloudErrorCode::limitExceeded);
    EXPECT_EQ(sent->failedRecordSaves[1].error.code, CloudErrorCode::invalidArguments);
    // The refused records are gone from the queue too. The same bytes would be refused each time,
    // so keeping them would only repeat the failure.
    EXPECT_TRUE(engine->state().pendingRecordZoneChanges().empty());
    EXPECT_TRUE(engine->state().pendingDatabaseChanges().empty());

    // A database that cannot be opened fails the whole send and keeps everything queued.
    {
        // The inner block closes the stream, which leaves an empty file. The locator below gives
        // that file as the cloud folder, so no database can be opened inside it.
        std::ofstream junk(folder.path() / "elsewhere.db");
    }
    auto broken = std::make_shared<SqliteCloudDatabase>([p = folder.path() / "elsewhere.db"] { return std::optional<fs::path>(p); });
    auto stuck = CloudSyncEngine::make(SyncEngineConfiguration{broken, std::nullopt, delegate, false});
    stuck->state().add({PendingRecordZoneChange::save({"Pouch", "fine"})});
    try {
        stuck->sendChanges(SendChangesOptions{});
        // Reached only when the send returns normally. A plain EXPECT_THROW would not let the test
        // look at the code of the error.
        ADD_FAILURE() << "the send did not fail";
    } catch (const CloudDatabaseError& e) {
        EXPECT_EQ(e.code(), CloudErrorCode::accountTemporarilyUnavailable);
    }
    // The whole send failed before the database judged the record, so it stays queued, unlike the
    // refused ones above.
    EXPECT_EQ(stuck->state().pendingRecordZoneChanges().size(), 1u);
    stuck->cancelOperations();
    EXPECT_THROW(stuck->sendChanges(SendChangesOptions{}), CloudDatabaseError);
}

TEST(CloudKitTransportSqliteTest, AnUnusableDatabaseGivesTheAccountErrorsNotACrash) {
    TempFolder folder;
    {
        // 8192 bytes of "Z" stand where the database file belongs, so SQLite finds a file that is
        // not a database. The inner block closes the stream, which puts the bytes on disk before
        // the machine opens them.
        std::ofstream junk(folder.path() / SqliteCloudDatabase::fileName, std::ios::binary);
        junk << std::string(8192, '\x5a');
    }
    Machine a(folder.path());
    EXPECT_EQ(runUntilDone(a.main, a.transport->accountStatus()), CloudAccount::temporarilyUnavailable);
    // The status call answers with a value, while the calls that need the database throw. Its
    // error is accountTemporarilyUnavailable, which the error table turns into not signed in.
    EXPECT_EQ(testing::pouchErrorOf([&] { runUntilDone(a.main, a.transport->accountIdentity()); }), cloudNotSignedIn());
    a.transport->start(std::nullopt);
    a.transport->enqueue({syncItem("r1", "x")}, {});
    EXPECT_EQ(testing::pouchErrorOf([&] { runUntilDone(a.main, a.transport->sendNow()); }), cloudNotSignedIn());
    EXPECT_EQ(testing::pouchErrorOf([&] { runUntilDone(a.main, a.transport->fetchNow()); }), cloudNotSignedIn());
    a.main.drain();
    // A send that never reached the database gives no result for the single records; a report here
    // could make the receiver take the save for finished.
    EXPECT_TRUE(a.delegate->sent.empty());
    // The save is still queued for when the database is back.
    EXPECT_TRUE(a.transport->session()->pendingGeneration("r1"));

    // No cloud folder at all: no account.
    ManualExecutor main;
    // A locator that names no folder means there is no account, which is different from a folder
    // whose file cannot be used.
    auto none = CloudKitTransport::make(main, std::make_shared<SqliteCloudDatabase>([] { return std::optional<fs::path>(); }));
    EXPECT_EQ(runUntilDone(main, none->accountStatus()), CloudAccount::noAccount);
}

// ---- two processes on one database file ----

// The child's half, in its own process with its own transport. Returns an
// empty text on success, else what went wrong.
std::string childMachine(const fs::path& folder, int toParent, int fromParent) {
    // The two processes take turns by single bytes: '1' says the child's first save is stored, '2'
    // that the parent has changed it, '3' that the child is done. A read gives 0 when the parent
    // has closed its end, so a parent that stops early ends the wait with false.
    const auto signal = [&](char step) { return ::write(toParent, &step, 1) == 1; };
    const auto await = [&](char step) {
        char got = 0;
        return ::read(fromParent, &got, 1) == 1 && got == step;
    };
    try {
        Machine b(folder);
        b.transport->start(std::nullopt);
        b.send({syncItem("from-b", "b1")});
        if (b.delegate->sent.size() != 1 || b.delegate->sent[0].saved.size() != 1) return "the first save failed";
        // Taken before the signal, while it is still the current copy. The parent's edit makes it
        // stale, and the next save depends on that.
        const auto myCopy = b.fieldsOf("from-b");
        if (!signal('1')) return "no pipe";

        if (!await('2')) return "the parent did not answer";
        // The parent changed "from-b" meanwhile: this save is stale.
        b.send({syncItem("from-b", "b2", 2, myCopy)});
        const auto& result = b.delegate->sent.back();
        if (result.conflicts.size() != 1) return "no conflict";
        if (textOf(result.conflicts[0].server.payload) != "edited by a") return "wrong server copy";
        // The parent wrote "from-a" before it sent '2', so one fetch is enough and no waiting is
        // needed.
        b.fetch();
        const CloudRecord* fromA = fetchedRecord(*b.delegate, "from-a");
        if (fromA == nullptr || textOf(fromA->payload) != "a1") return "the parent's save did not arrive";
        b.send({}, {"from-a"});
        if (b.delegate->sent.back().deleted != std::vector<std::string>{"from-a"}) return "the delete failed";
        if (!signal('3')) return "no pipe";
    } catch (const std::exception& e) {
        // The text travels back to the parent, which shows it in its own failure message.
        return std::string("the child failed: ") + e.what();
    }
    return "";
}

// The child's part is passed in the environment: the folder with the database, and the numbers of
// the two pipe ends. Both have to be set for the child's test to run.
constexpr const char* childFolderVar = "MORVANE_CLOUD_CHILD_FOLDER";
constexpr const char* childPipesVar = "MORVANE_CLOUD_CHILD_PIPES";

// The child process runs this binary again with only this test; run by
// itself it has nothing to do.
TEST(CloudKitTransportProcessesTest, ChildHalfRunsOnlyWhenStartedByTheParent) {
    const char* folder = std::getenv(childFolderVar);
    const char* pipes = std::getenv(childPipesVar);
    if (folder == nullptr || pipes == nullptr) GTEST_SKIP() << "started by the two-process test only";
    int toParent = -1, fromParent = -1;
    // The parent writes the two numbers as "write end,read end", for example "4,5". They stay
    // valid in the new program because pipe leaves its descriptors open over an exec.
    ASSERT_EQ(std::sscanf(pipes, "%d,%d", &toParent, &fromParent), 2);
    const std::string problem = childMachine(folder, toParent, fromParent);
    if (!problem.empty()) {
        // 'E' is none of the steps the parent waits for. On such a byte it reads the rest of the
        // pipe as the text of the problem.
        const char mark = 'E';
        // The result is not used: if the parent cannot be told, the failed expectation below still
        // gives the process a nonzero exit status.
        [[maybe_unused]] auto n = ::write(toParent, &mark, 1);
        n = ::write(toParent, problem.data(), problem.size());
    }
    EXPECT_EQ(problem, "");
}

TEST(CloudKitTransportProcessesTest, TwoProcessesOnOneDatabaseFileSeeEachOthersChanges) {
    // Declared before the guard and so destroyed after it: the folder is removed only when the
    // child has ended.
    TempFolder folder;
    // up carries bytes from the child to the parent, down from the parent to the child. Index 0 is
    // the end for reading, index 1 the end for writing.
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    // The child starts afresh (fork and exec): a forked copy of this
    // process could inherit locks held by its other threads.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=CloudKitTransportProcessesTest.ChildHalfRunsOnlyWhenStartedByTheParent";
    std::vector<std::string> env;
    // Without gtest's settings (a shard of the parent's run would filter
    // the child's one test out).
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
    env.push_back(std::string(childFolderVar) + "=" + folder.path().string());
    env.push_back(std::string(childPipesVar) + "=" + std::to_string(up[1]) + "," + std::to_string(down[0]));
    // The pointers lead into the strings of env, so that list has to be complete first; a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};

    // The argument and environment lists are ready before the fork, so the child only closes,
    // executes and exits. Allocating memory there could block on a lock that another thread held
    // at the fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Each side closes the ends it does not use. A process that kept its own copy of a write end
    // would never see the end of input on that pipe, and a read there would hang after the other
    // side is gone. 127 means the program could not be started.
    if (child == 0) {
        ::close(up[0]);
        ::close(down[1]);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(up[1]);
    ::close(down[0]);
    // However the test ends, the pipes close and the child is reaped
    // (stopped first if it is still running).
    struct Child {
        pid_t pid;
        int in, out;
        int status = -1;
        // Closes the pipes first, so a child waiting for a step reads the end of input and stops
        // by itself. Then it waits up to 30 seconds and kills the child if it is still there.
        // Descriptors and pid are set to -1 once used, so the later call from the destructor does
        // nothing and the stored status is given again.
        int finish() {
            if (in >= 0) ::close(std::exchange(in, -1));
            if (out >= 0) ::close(std::exchange(out, -1));
            if (pid > 0) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                // With WNOHANG the result is 0 while the child runs, its pid once it is reaped and
                // -1 on an error; both of the last two end the loop.
                while (::waitpid(pid, &status, WNOHANG) == 0) {
                    if (std::chrono::steady_clock::now() > end) {
                        ::kill(pid, SIGKILL);
                        ::waitpid(pid, &status, 0);
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                pid = -1;
            }
            return status;
        }
        ~Child() { finish(); }
    } guard{child, up[0], down[1]};
    const auto await = [&](char step) -> std::string {
        // An empty text means the expected step arrived. The limit of 60 seconds is needed because
        // a read alone would wait for ever on a child that hangs. A closed pipe also wakes poll,
        // and the read then gives 0.
        pollfd p{guard.in, POLLIN, 0};
        if (::poll(&p, 1, 60'000) != 1) return "the child did not answer in time";
        char got = 0;
        if (::read(guard.in, &got, 1) != 1) return "the child went away";
        if (got == step) return "";
        // Another byte than the step is the child's mark, and what follows is its message. It is
        // read up to the end of input, which comes when the child exits, and in pieces because its
        // length is not sent.
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = ::read(guard.in, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    };

    {
        // The inner block ends this machine before the child is collected. After a failed
        // assertion it is destroyed first as well, and the guard then closes the pipes and reaps
        // the child.
        Machine a(folder.path());
        a.transport->start(std::nullopt);
        const std::string first = await('1');
        ASSERT_EQ(first, "");
        a.fetch();
        ASSERT_NE(fetchedRecord(*a.delegate, "from-b"), nullptr);
        EXPECT_EQ(textOf(fetchedRecord(*a.delegate, "from-b")->payload), "b1");
        // The edit uses the fields just fetched, so it succeeds and replaces the copy the child
        // still holds. "from-a" is a new name and needs no fields.
        a.send({syncItem("from-b", "edited by a", 2, a.fieldsOf("from-b")), syncItem("from-a", "a1")});
        EXPECT_EQ(a.delegate->sent.back().saved.size(), 2u);
        EXPECT_TRUE(a.delegate->sent.back().conflicts.empty());
        // Sent only after both saves are stored. An earlier signal could let the child's save
        // arrive first, and the conflict it expects would not happen.
        const char go = '2';
        ASSERT_EQ(::write(guard.out, &go, 1), 1);

        const std::string second = await('3');
        EXPECT_EQ(second, "");
        // '3' came after the child's deletion had been confirmed, so this fetch has to show it.
        a.fetch();
        EXPECT_EQ(unique(a.delegate->fetchedDeletions()), std::vector<std::string>{"from-a"});
    }
    // The raw wait status is returned. A child that had to be killed fails the first check, and a
    // child whose own expectations failed exits with a nonzero code and fails the second.
    const int status = guard.finish();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace morvane
