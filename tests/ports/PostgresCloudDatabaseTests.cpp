// The PostgreSQL cloud database's own cases, against a real server in a
// temporary cluster: the server line and its password, logins refused and
// servers not reached, the schema, concurrent writers of two computers, the
// server going away mid-sync, a connection dropped during a save, the
// quota, and the change channel that prompts a fetch.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PouchCore/Ports/CloudSyncEngine.h"
#include "PouchCore/Ports/LibPq.h"
#include "PouchCore/Ports/LiveCloudDatabase.h"
#include "PouchCore/Ports/PostgresCloudDatabase.h"
#include "tests/PostgresCluster.h"
#include "tests/PostgresProxy.h"
#include "tests/ports/CloudDatabaseSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace code = CloudErrorCode;
using namespace clouddbtest;
using testsupport::PostgresCluster;

// The message a call fails with; empty when it does not fail.
template <class Fn>
std::string errorMessageOf(Fn&& fn) {
    try {
        fn();
    } catch (const CloudDatabaseError& e) {
        return e.what();
    }
    return {};
}

class PostgresCloudDatabaseTest : public ::testing::Test {
protected:
    PostgresCloudDatabaseTest() : cluster(PostgresCluster::shared()), database(cluster.freshDatabase()) {}

    std::shared_ptr<PostgresCloudDatabase> open(PostgresCloudDatabase::Options options = {}) {
        return openURL(cluster.url(database), options);
    }
    std::shared_ptr<PostgresCloudDatabase> openURL(const std::string& url, PostgresCloudDatabase::Options options = {}) {
        options.connectTimeoutSeconds = 2;
        return std::make_shared<PostgresCloudDatabase>(
            [url] { return std::optional<std::string>(url); },
            [this](const PostgresTarget&) { return std::optional<SecretBytes>(cluster.password()); }, options);
    }
    // The test's database reached through a relay that can break the connection.
    std::string urlThrough(const testsupport::PostgresProxy& proxy) const {
        return "postgresql://morvane@127.0.0.1:" + std::to_string(proxy.port()) + "/" + database;
    }
    // A statement as the role on the test's database; gives the first value.
    std::string query(const std::string& sql) {
        PGconn* conn = cluster.connect(database);
        PGresult* r = PQexec(conn, sql.c_str());
        std::string out;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
        EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK) << sql;
        PQclear(r);
        PQfinish(conn);
        return out;
    }

    PostgresCluster& cluster;
    std::string database;
};

// ---- the server line and the login --------------------------------------------

TEST(LibPqTest, TheSystemLibraryLoadsAndAMissingOneIsNamed) {
    std::string error;
    const auto pq = LibPq::load(LibPq::file, error);
    ASSERT_TRUE(pq) << error;
    EXPECT_NE(pq->PQconnectStartParams, nullptr);
    EXPECT_EQ(&LibPq::get(), &LibPq::get()) << "loaded once for the process";

    // A system without it: the error says which library and package.
    EXPECT_FALSE(LibPq::load("libpq-absent-here.so.5", error));
    EXPECT_EQ(error, "the PostgreSQL client library libpq-absent-here.so.5 is missing (install the libpq5 package)");
    // A library that is not libpq lacks its functions.
    EXPECT_FALSE(LibPq::load("libc.so.6", error));
    EXPECT_EQ(error, "the PostgreSQL client library libc.so.6 lacks PQbackendPID");
}


TEST(PostgresTargetTest, OnlyServerURLsWithoutAPasswordAreTargets) {
    const struct {
        const char* line;
        bool target;
        const char* key;
    } cases[] = {
        {"postgresql://me@db.example:5433/pouch?sslmode=verify-full", true, "me@db.example:5433/pouch"},
        {"postgres://me@db.example/pouch", true, "me@db.example:/pouch"},
        {"postgresql://me:secret@db.example/pouch", false, ""},
        {"postgresql://me@db.example/pouch?password=secret", false, ""},
        {"/home/me/Cloud", false, ""},
        {"host=db.example user=me", false, ""},
        {"postgresql://me@db.example/pouch?nonsense=1", false, ""},
    };
    for (const auto& c : cases) {
        const auto t = PostgresTarget::parse(c.line);
        EXPECT_EQ(t.has_value(), c.target) << c.line;
        if (t) {
            EXPECT_EQ(t->key(), c.key) << c.line;
        }
    }
    EXPECT_TRUE(LiveCloudDatabase::isServerLine("postgresql://x/y"));
    EXPECT_FALSE(LiveCloudDatabase::isServerLine("/srv/postgresql://x"));
}

TEST_F(PostgresCloudDatabaseTest, LoginsAndServersThatCannotBeUsed) {
    const auto wrong = [](const PostgresTarget&) { return std::optional<SecretBytes>(SecretBytes("not-it")); };
    const auto none = [](const PostgresTarget&) { return std::optional<SecretBytes>(); };
    const auto make = [](std::optional<std::string> url, PostgresCloudDatabase::PasswordSource pw) {
        PostgresCloudDatabase::Options options;
        options.connectTimeoutSeconds = 2;
        return std::make_shared<PostgresCloudDatabase>([url] { return url; }, std::move(pw), options);
    };
    // A loopback port nobody listens on.
    const int closedPort = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }();
    const std::string url = cluster.url(database);
    const auto refused = "the cloud database server refused the login";
    const struct {
        const char* what;
        std::shared_ptr<PostgresCloudDatabase> db;
        CloudAccount status;
        int code;
        const char* message;  // when it matters
    } cases[] = {
        {"no server set up", make(std::nullopt, none), CloudAccount::noAccount, code::notAuthenticated, nullptr},
        {"a wrong password", make(url, wrong), CloudAccount::noAccount, code::notAuthenticated, refused},
        {"no password anywhere", make(url + "?passfile=/nonexistent", none), CloudAccount::noAccount,
         code::notAuthenticated, refused},
        {"nobody listening", make("postgresql://morvane@127.0.0.1:" + std::to_string(closedPort) + "/x", none),
         CloudAccount::temporarilyUnavailable, code::networkUnavailable, nullptr},
        {"a database that is not there", make(cluster.url("missing_db"), [this](const PostgresTarget&) {
             return std::optional<SecretBytes>(cluster.password());
         }),
         CloudAccount::temporarilyUnavailable, code::networkUnavailable, nullptr},
        {"TLS asked of a server without it", make(url + "?sslmode=require", [this](const PostgresTarget&) {
             return std::optional<SecretBytes>(cluster.password());
         }),
         CloudAccount::temporarilyUnavailable, code::networkUnavailable, nullptr},
        {"a password in the line", make("postgresql://morvane:x@127.0.0.1:1/x", none),
         CloudAccount::temporarilyUnavailable, code::accountTemporarilyUnavailable, nullptr},
        {"the password file", make(cluster.urlWithPassFile(database), none), CloudAccount::available, 0, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.db->accountStatus(), c.status) << c.what;
        EXPECT_EQ(errorCodeOf([&] { c.db->accountIdentity(); }), c.code) << c.what;
        EXPECT_EQ(errorCodeOf([&] { c.db->modifyRecords(zone, {item("r", "1")}, {}); }),
                  c.code)
            << c.what;
        if (c.message) {
            EXPECT_EQ(errorMessageOf([&] { c.db->accountIdentity(); }), c.message) << c.what;
        }
    }
}

TEST_F(PostgresCloudDatabaseTest, TheSchemaIsMadeOnceAndChecked) {
    // Two first users at once make one schema and see one identity.
    std::string a, b;
    std::thread t([&] { a = open()->accountIdentity(); });
    b = open()->accountIdentity();
    t.join();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(query("SELECT value FROM morvane.meta WHERE key = 'version'"), "1");

    // Another program's "morvane" schema, or ours of another version, is left alone.
    const std::string other = cluster.freshDatabase();
    {
        PGconn* conn = cluster.connect(other);
        PQclear(PQexec(conn, "CREATE SCHEMA morvane; CREATE TABLE morvane.theirs(x int)"));
        PQfinish(conn);
    }
    auto foreign = openURL(cluster.url(other));
    EXPECT_EQ(foreign->accountStatus(), CloudAccount::temporarilyUnavailable);
    EXPECT_EQ(errorCodeOf([&] { foreign->zoneChanges(zone, std::nullopt, 0); }), code::accountTemporarilyUnavailable);

    query("UPDATE morvane.meta SET value = '2' WHERE key = 'version'");
    EXPECT_EQ(open()->accountStatus(), CloudAccount::temporarilyUnavailable);
    query("UPDATE morvane.meta SET value = '1' WHERE key = 'version'");
    EXPECT_EQ(open()->accountIdentity(), a);
}

// ---- two computers at once --------------------------------------------------------

TEST_F(PostgresCloudDatabaseTest, SavesOfOneRecordAtOnceGiveOneWinnerAndOneConflict) {
    auto a = open();
    auto b = open();
    a->saveZone(zone);
    auto fields = save(*a, item("r", "0"));
    for (int round = 0; round < 15; ++round) {
        CloudModifyResult ra, rb;
        std::atomic<int> ready{0};
        const auto race = [&](PostgresCloudDatabase& db, CloudModifyResult& out, const char* who) {
            ++ready;
            while (ready < 2) {
            }
            out = db.modifyRecords(zone, {item("r", std::string(who) + std::to_string(round), fields)}, {});
        };
        std::thread t([&] { race(*a, ra, "a"); });
        race(*b, rb, "b");
        t.join();
        ASSERT_EQ(ra.saved.size() + rb.saved.size(), 1u) << "round " << round;
        ASSERT_EQ(ra.failedSaves.size() + rb.failedSaves.size(), 1u) << "round " << round;
        const auto& won = ra.saved.empty() ? rb : ra;
        const auto& lost = ra.saved.empty() ? ra : rb;
        EXPECT_EQ(lost.failedSaves[0].code, code::serverRecordChanged);
        EXPECT_EQ(lost.failedSaves[0].serverRecord->systemFields, won.saved[0].systemFields);
        fields = won.saved[0].systemFields;
    }
    // Many writers on many records: every save lands, each change once in the history.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            auto db = open();
            for (int i = 0; i < 25; ++i) db->modifyRecords(zone, {item("w" + std::to_string(w) + "-" + std::to_string(i), "x")}, {});
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(allChanges(*a, std::nullopt).records.size(), 101u);
}

// ---- faults -------------------------------------------------------------------------

TEST_F(PostgresCloudDatabaseTest, TheServerStoppedMidSyncLosesNothingAndSyncResumes) {
    auto writer = open();
    auto reader = open();
    writer->saveZone(zone);
    std::vector<std::string> acknowledged;
    for (int i = 0; i < 20; ++i) {
        const auto name = "before" + std::to_string(i);
        if (writer->modifyRecords(zone, {item(name, "x")}, {}).saved.size() == 1) acknowledged.push_back(name);
    }
    const auto token = reader->zoneChanges(zone, std::nullopt, 0).token;

    cluster.stop(true);
    EXPECT_EQ(writer->accountStatus(), CloudAccount::temporarilyUnavailable);
    const int down = errorCodeOf([&] { writer->modifyRecords(zone, {item("while-down", "x")}, {}); });
    EXPECT_TRUE(down == code::networkUnavailable || down == code::networkFailure) << down;
    EXPECT_NE(errorCodeOf([&] { reader->zoneChanges(zone, token, 0); }), 0);
    cluster.start();

    // The same objects carry on: the reader's token still reads, nothing acknowledged is lost.
    const auto later = save(*writer, item("after", "x"));
    EXPECT_FALSE(later.empty());
    auto since = reader->zoneChanges(zone, token, 0);
    ASSERT_EQ(since.records.size(), 1u);
    EXPECT_EQ(since.records[0].recordName, "after");
    std::set<std::string> stored;
    for (const auto& r : allChanges(*reader, std::nullopt).records) stored.insert(r.recordName);
    for (const auto& name : acknowledged) EXPECT_TRUE(stored.count(name)) << name;
    EXPECT_FALSE(stored.count("while-down"));
}

TEST_F(PostgresCloudDatabaseTest, AConnectionDroppedDuringASaveSavesOnceOrNotAtAll) {
    auto db = open();
    db->saveZone(zone);
    const auto fields = save(*db, item("r", "old"));
    const auto pid = [&] {
        return query("SELECT pid FROM pg_stat_activity WHERE datname = '" + database +
                     "' AND application_name = 'Morvane' AND wait_event_type = 'Lock'");
    };

    // Another session holds the writers' lock; the save waits behind it and
    // its connection is cut while it waits.
    PGconn* holder = cluster.connect(database);
    PQclear(PQexec(holder, "BEGIN; SELECT seq FROM morvane.counter WHERE id = 1 FOR UPDATE"));
    CloudModifyResult result;
    int error = -1;
    std::thread saver([&] {
        error = errorCodeOf([&] { result = db->modifyRecords(zone, {item("r", "new", fields, 2)}, {}); });
    });
    std::string waiting;
    for (int i = 0; i < 500 && waiting.empty(); ++i) {
        waiting = pid();
        if (waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(waiting.empty());
    query("SELECT pg_terminate_backend(" + waiting + ")");
    // The save comes back on a new connection and waits again; let it through.
    std::string again;
    for (int i = 0; i < 500 && (again.empty() || again == waiting); ++i) {
        again = pid();
        if (again.empty() || again == waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(again.empty() || again == waiting) << "the save did not wait again on a new connection";
    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);
    saver.join();

    // Retried on a fresh connection: saved exactly once.
    EXPECT_EQ(error, 0);
    ASSERT_EQ(result.saved.size(), 1u);
    const auto all = allChanges(*db, std::nullopt);
    ASSERT_EQ(all.records.size(), 1u);
    EXPECT_EQ(all.records[0].payload, bytesOf("new"));
    EXPECT_EQ(all.records[0].systemFields, result.saved[0].systemFields);

    // Cut between two calls, the next call connects again by itself.
    query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database +
          "' AND application_name = 'Morvane'");
    EXPECT_EQ(db->modifyRecords(zone, {item("r", "newer", result.saved[0].systemFields, 3)}, {}).saved.size(), 1u);
}

// A connection cut once the COMMIT of a save has gone out, before its
// answer came back: the call fails without running the save again, and
// what the server holds afterwards is what the next save is measured
// against: the stored copy when the commit happened, the old one when not.
TEST_F(PostgresCloudDatabaseTest, ASaveWhoseCommitAnswerIsLostIsNotRunAgain) {
    for (const bool committed : {true, false}) {
        SCOPED_TRACE(committed ? "the commit reached the server" : "the commit did not reach the server");
        testsupport::PostgresProxy proxy(cluster.port());
        auto db = openURL(urlThrough(proxy));
        const std::string name = committed ? "kept" : "dropped";
        db->saveZone(zone);
        const auto first = save(*db, item(name, "first"));

        proxy.cutAfter({"store_record", "COMMIT"}, committed);
        EXPECT_EQ(errorCodeOf([&] { db->modifyRecords(zone, {item(name, "second", first, 2)}, {}); }),
                  code::networkFailure);
        EXPECT_EQ(proxy.cuts(), 1);  // one attempt: nothing was sent again after the cut

        std::string stored;
        for (const auto& r : allChanges(*db, std::nullopt).records)
            if (r.recordName == name) stored.assign(r.payload.begin(), r.payload.end());
        EXPECT_EQ(stored, committed ? "second" : "first");

        // The same save again, on the tag it was made on.
        const auto again = db->modifyRecords(zone, {item(name, "second", first, 2)}, {});
        if (committed) {
            ASSERT_EQ(again.failedSaves.size(), 1u);
            EXPECT_EQ(again.failedSaves[0].code, code::serverRecordChanged);
            ASSERT_TRUE(again.failedSaves[0].serverRecord);
            EXPECT_EQ(again.failedSaves[0].serverRecord->payload, bytesOf("second"));
        } else {
            EXPECT_EQ(again.saved.size(), 1u);
        }
    }
}

// A server that stops answering in the middle of a call: the call gives up
// after the idle time-out instead of waiting for ever, and the next call
// once the server answers again goes through on a new connection.
TEST_F(PostgresCloudDatabaseTest, AServerThatStopsAnsweringDoesNotHoldACall) {
    testsupport::PostgresProxy proxy(cluster.port());
    PostgresCloudDatabase::Options options;
    options.idleTimeoutMs = 800;
    options.lockTimeoutMs = 400;
    auto db = openURL(urlThrough(proxy), options);
    db->saveZone(zone);
    const auto fields = save(*db, item("r", "first"));

    proxy.silence(true);
    const auto started = std::chrono::steady_clock::now();
    const int code = errorCodeOf([&] { db->modifyRecords(zone, {item("r", "second", fields, 2)}, {}); });
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(code == code::networkFailure || code == code::networkUnavailable) << code;
    // The silent statement (0.8 s), then one new connection that is never
    // answered (2 s), and no more.
    EXPECT_LT(waited, std::chrono::seconds(6));

    proxy.silence(false);
    const auto later = db->modifyRecords(zone, {item("r", "third", fields, 3)}, {});
    // Whether the silent save happened decides which of the two this is; either way the call answers.
    EXPECT_EQ(later.saved.size() + later.failedSaves.size(), 1u);
}

TEST_F(PostgresCloudDatabaseTest, TheQuotaCountsStoredPayloads) {
    PostgresCloudDatabase::Options options;
    options.quotaBytes = 2500;
    auto db = open(options);
    db->saveZone(zone);
    const auto a = save(*db, item("a", std::string(1000, 'a')));
    save(*db, item("b", std::string(1000, 'b')));
    auto r = db->modifyRecords(zone, {item("c", std::string(1000, 'c')), item("d", "small")}, {});
    ASSERT_EQ(r.failedSaves.size(), 1u);
    EXPECT_EQ(r.failedSaves[0].name, "c");
    EXPECT_EQ(r.failedSaves[0].code, code::quotaExceeded);
    EXPECT_EQ(r.saved.size(), 1u);
    // A record that shrinks, or a delete, makes room.
    save(*db, item("a", "", a));
    EXPECT_EQ(db->modifyRecords(zone, {item("c", std::string(1000, 'c'))}, {}).saved.size(), 1u);
    db->modifyRecords(zone, {}, {"b", "c"});
    db->deleteZone(zone);
    db->saveZone(zone);
    EXPECT_EQ(db->modifyRecords(zone, {item("e", std::string(2400, 'e'))}, {}).saved.size(), 1u);
}

// ---- the change channel ---------------------------------------------------------------

class Signals {
public:
    void add() {
        std::lock_guard g(m_);
        ++count_;
        cv_.notify_all();
    }
    bool waitFor(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard g(m_);
        return count_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

TEST_F(PostgresCloudDatabaseTest, AnotherWritersCommitWakesTheWatch) {
    auto mine = open();
    auto theirs = open();
    mine->saveZone(zone);
    Signals signals;
    auto watch = mine->watchChanges([&] { signals.add(); });
    ASSERT_TRUE(watch);
    // The watch listens once its own connection is up; wait for it.
    for (int i = 0; i < 500 && query("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database +
                                     "' AND query LIKE 'LISTEN%'") != "1";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    save(*mine, item("own", "x"));  // its own writes wake nothing
    save(*theirs, item("theirs", "x"));
    ASSERT_TRUE(signals.waitFor(1));
    // The server tells the commits in their order: once a later one of
    // theirs is heard, a wake for the own write would have come before it.
    save(*theirs, item("theirs-later", "x"));
    ASSERT_TRUE(signals.waitFor(2));
    EXPECT_EQ(signals.count(), 2);

    // After the server comes back the watch listens again and says so.
    cluster.stop(true);
    cluster.start();
    ASSERT_TRUE(signals.waitFor(3, std::chrono::seconds(30)));
    save(*theirs, item("theirs-again", "x"));
    ASSERT_TRUE(signals.waitFor(4));
    watch.reset();  // stops at once
}

// The sync engine fetches as soon as another computer's change is told,
// long before its next poll.
class CountingDelegate final : public SyncEngineDelegate {
public:
    void handleEvent(const SyncEvent& event, SyncEngine&) override {
        if (const auto* fetched = std::get_if<SyncEvent::FetchedRecordZoneChanges>(&event.kind)) {
            for (const auto& m : fetched->modifications) {
                std::lock_guard g(m_);
                names_.insert(m.id.name);
            }
            signals.add();
        }
    }
    std::optional<RecordZoneChangeBatch> nextRecordZoneChangeBatch(const SendChangesContext&, SyncEngine&) override {
        return std::nullopt;
    }
    FetchChangesOptions nextFetchChangesOptions(const FetchChangesContext&, SyncEngine&) override { return {}; }
    bool has(const std::string& name) {
        std::lock_guard g(m_);
        return names_.count(name) > 0;
    }
    Signals signals;

private:
    std::mutex m_;
    std::set<std::string> names_;
};

TEST_F(PostgresCloudDatabaseTest, TheSyncEngineFetchesWhenTold) {
    auto writer = open();
    writer->saveZone(zone);
    auto delegate = std::make_shared<CountingDelegate>();
    SyncEngineConfiguration config;
    config.database = open();
    config.delegate = delegate;
    CloudSyncEngine::Timing timing;
    timing.pollSeconds = 3600;
    auto engine = CloudSyncEngine::make(config, timing);
    for (int i = 0; i < 500 && query("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database +
                                     "' AND query LIKE 'LISTEN%'") != "1";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    save(*writer, item("told", "x"));
    for (int i = 0; i < 1000 && !delegate->has("told"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(delegate->has("told"));
    engine->cancelOperations();
}

}  // namespace
}  // namespace morvane
