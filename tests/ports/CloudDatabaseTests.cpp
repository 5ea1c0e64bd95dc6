// What every cloud database does, run over each implementation: the SQLite
// file of a cloud folder and the PostgreSQL server (a temporary cluster
// started by the tests). Change tags, the change history and its tokens,
// zone deletion, bad input, pages, and two processes on one database.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PouchCore/Ports/CloudKitTransport.h"
#include "PouchCore/Ports/PostgresCloudDatabase.h"
#include "PouchCore/Ports/SqliteCloudDatabase.h"
#include "tests/PostgresCluster.h"
#include "tests/ports/CloudDatabaseSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace code = CloudErrorCode;
using namespace clouddbtest;

constexpr std::size_t payloadLimit = 900'000;
// The record cases below build payloads of exactly this size and of one byte more and run them on
// each database. A limit that differs in one place would move that border, so it stops the build
// instead.
static_assert(SqliteCloudDatabase::payloadLimit == payloadLimit && PostgresCloudDatabase::payloadLimit == payloadLimit &&
              CloudKitTransport::payloadLimit == payloadLimit);

// One implementation with the storage of one account and of another.
class Backend {
public:
    virtual ~Backend() = default;
    // A new object on the account's storage; pages end after `pageBytes`.
    virtual std::shared_ptr<CloudDatabase> open(std::size_t pageBytes = 16u << 20) = 0;
    // A database of another account.
    virtual std::shared_ptr<CloudDatabase> openOther() = 0;
    // Deletes the zone the way its user would, which later calls report as userDeletedZone, while
    // deleteZone leads to zoneNotFound. The database must come from the same kind of backend: the
    // implementations cast the reference, and a wrong type throws std::bad_cast.
    virtual void userDeleteZone(CloudDatabase& db, const std::string& zone) = 0;
};

class SqliteBackend final : public Backend {
public:
    std::shared_ptr<CloudDatabase> open(std::size_t pageBytes) override {
        SqliteCloudDatabase::Options options;
        options.pageBytes = pageBytes;
        // Each call gives a new database object, but the locator names the same folder, so two
        // opened objects act like two clients of one account. The path is copied into the lambda
        // and does not depend on this backend's members.
        return std::make_shared<SqliteCloudDatabase>([p = root_.path()] { return std::optional<fs::path>(p); },
                                                     options);
    }
    std::shared_ptr<CloudDatabase> openOther() override {
        return std::make_shared<SqliteCloudDatabase>([p = other_.path()] { return std::optional<fs::path>(p); });
    }
    void userDeleteZone(CloudDatabase& db, const std::string& zone) override {
        dynamic_cast<SqliteCloudDatabase&>(db).userDeleteZone(zone);
    }

private:
    // Two folders make two accounts. Both are deleted with the backend, which the fixture holds
    // until after the test body has let go of its databases.
    TempFolder root_;
    TempFolder other_;
};

class PostgresBackend final : public Backend {
public:
    // The cluster is shared between tests, so separation comes from the two fresh databases made
    // here for each backend. cluster_ is declared before the URLs because members are initialised
    // in declaration order and both URLs are asked from it.
    PostgresBackend()
        : cluster_(testsupport::PostgresCluster::shared()),
          url_(cluster_.url(cluster_.freshDatabase())),
          otherUrl_(cluster_.url(cluster_.freshDatabase())) {}

    std::shared_ptr<CloudDatabase> open(std::size_t pageBytes) override {
        PostgresCloudDatabase::Options options;
        options.pageBytes = pageBytes;
        return make(url_, options);
    }
    std::shared_ptr<CloudDatabase> openOther() override { return make(otherUrl_, {}); }
    void userDeleteZone(CloudDatabase& db, const std::string& zone) override {
        dynamic_cast<PostgresCloudDatabase&>(db).userDeleteZone(zone);
    }

private:
    std::shared_ptr<CloudDatabase> make(const std::string& url, PostgresCloudDatabase::Options options) {
        // The URL is copied into its lambda, but the password lambda keeps a pointer to this
        // backend. A database made here therefore must not be used after the backend is gone.
        return std::make_shared<PostgresCloudDatabase>(
            [url] { return std::optional<std::string>(url); },
            [this](const PostgresTarget&) { return std::optional<SecretBytes>(cluster_.password()); }, options);
    }
    testsupport::PostgresCluster& cluster_;
    std::string url_;
    std::string otherUrl_;
};

// Runs each TEST_P body once per name in the suite's value list. SetUp builds a new backend for
// each run, so a test starts on empty storage and cannot see what another one left. A name other
// than "SQLite" selects PostgreSQL.
class CloudDatabaseContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "SQLite") {
            backend_ = std::make_unique<SqliteBackend>();
        } else {
            backend_ = std::make_unique<PostgresBackend>();
        }
    }
    Backend& backend() { return *backend_; }
    std::shared_ptr<CloudDatabase> open(std::size_t pageBytes = 16u << 20) { return backend_->open(pageBytes); }

private:
    std::unique_ptr<Backend> backend_;
};

// The lambda makes the parameter the last part of the test name, as in
// Backends/CloudDatabaseContract.PagesResumeFromTheirTokens/SQLite. gtest accepts only letters,
// digits and underscores there, which a new backend name has to respect.
INSTANTIATE_TEST_SUITE_P(Backends, CloudDatabaseContract, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return info.param; });

TEST(CloudDatabaseValuesTest, SystemFieldsAndTokensReadBackOnlyTheirOwnBytes) {
    // The record name holds a bar, a colon and a line break, so an encoding that splits its parts
    // at such characters would not read back equal.
    const CloudSystemFields fields{"acct", "Pouch", "name|with:odd\nbytes", "Item", "0123abcd"};
    EXPECT_EQ(CloudSystemFields::decode(fields.encode()), fields);

    const CloudChangeToken zoneToken(CloudChangeToken::Kind::zone, "acct", "inc", 42);
    const auto back = CloudChangeToken::fromBytes(zoneToken.bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, zoneToken);
    EXPECT_EQ(back->kind(), CloudChangeToken::Kind::zone);
    EXPECT_EQ(back->zoneIncarnation(), "inc");
    EXPECT_EQ(back->seq(), 42);

    // The readers have to use up exactly the bytes they are given: one byte missing or one byte
    // too many makes the value unreadable. Each kind of value is also fed to the other's reader,
    // so fields cannot pass as a token or a token as fields.
    auto truncated = fields.encode();
    truncated.pop_back();
    auto extended = zoneToken.bytes();
    extended.push_back(0);
    auto badKind = zoneToken.bytes();
    badKind[5] = 'x';
    for (const auto& bytes : {CloudBytes{}, bytesOf("tag:1"), truncated, zoneToken.bytes()}) {
        EXPECT_FALSE(CloudSystemFields::decode(bytes));
    }
    for (const auto& bytes : {CloudBytes{}, bytesOf("garbage"), extended, badKind, fields.encode()}) {
        EXPECT_FALSE(CloudChangeToken::fromBytes(bytes));
    }
}

// ---- records ------------------------------------------------------------------

TEST_P(CloudDatabaseContract, SavesNeedTheStoredTag) {
    // a and b stand for two clients of one account. What b learns about the record comes through
    // the storage, not through memory shared with a.
    auto a = open();
    auto b = open();
    a->saveZone(zone);
    const auto account = a->accountIdentity();

    const auto first = save(*a, item("r", "a1"));
    const auto fields = CloudSystemFields::decode(first);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->database, account);
    EXPECT_EQ(fields->zone, zone);
    EXPECT_EQ(fields->recordName, "r");
    EXPECT_EQ(fields->recordType, "Item");
    EXPECT_FALSE(fields->tag.empty());

    // Without system fields a stored name is a conflict carrying the server copy.
    auto r = b->modifyRecords(zone, {item("r", "b1", std::nullopt, 5)}, {});
    ASSERT_EQ(r.failedSaves.size(), 1u);
    EXPECT_TRUE(r.saved.empty());
    EXPECT_EQ(r.failedSaves[0].name, "r");
    EXPECT_EQ(r.failedSaves[0].code, code::serverRecordChanged);
    ASSERT_TRUE(r.failedSaves[0].serverRecord);
    // The whole record is compared: payload "a1", the version 1 and the first fields. The refused
    // save carried "b1" and version 5, so neither may have reached the storage.
    EXPECT_EQ(*r.failedSaves[0].serverRecord, item("r", "a1", first));

    // With the server copy's fields the save goes through and the tag moves on.
    const auto second = save(*b, item("r", "b2", r.failedSaves[0].serverRecord->systemFields, 2));
    EXPECT_NE(CloudSystemFields::decode(second)->tag, fields->tag);

    // Fields that do not name the stored copy all conflict.
    auto foreign = backend().openOther();
    foreign->saveZone(zone);
    auto otherType = *fields;
    otherType.recordType = "Device";
    auto otherName = *CloudSystemFields::decode(second);
    otherName.recordName = "q";
    // Each entry is offered for "r" while the stored copy is "b2" with the fields in second. The
    // "another name" entry keeps the current tag and changes only the name, so a check of the tag
    // alone would let it through.
    const std::vector<std::pair<const char*, std::optional<CloudBytes>>> stale = {
        {"stale tag", first},
        {"another account", save(*foreign, item("r", "x"))},
        {"another type", otherType.encode()},
        {"another name", otherName.encode()},
        {"not fields", bytesOf("tag:1")},
        {"empty", CloudBytes{}},
    };
    for (const auto& [what, f] : stale) {
        // The server copy has to be "b2" with version 2 after each attempt, so a pass also shows
        // that the attempts before it stored nothing.
        r = a->modifyRecords(zone, {item("r", "late", f)}, {});
        ASSERT_EQ(r.failedSaves.size(), 1u) << what;
        EXPECT_EQ(r.failedSaves[0].code, code::serverRecordChanged) << what;
        EXPECT_EQ(r.failedSaves[0].serverRecord->payload, bytesOf("b2")) << what;
        EXPECT_EQ(r.failedSaves[0].serverRecord->v, 2) << what;
        EXPECT_EQ(r.failedSaves[0].serverRecord->systemFields, second) << what;
    }
}

TEST_P(CloudDatabaseContract, BadRecordsFailAloneAndStoreNothing) {
    auto db = open();
    db->saveZone(zone);
    // The two payloads have 900,000 and 900,001 bytes: the first is still accepted, the second is
    // the smallest that is refused.
    const std::string exact(payloadLimit, 'p');
    const std::string over(payloadLimit + 1, 'p');
    // The cases go out in a single call, so the refused records sit among good ones. Four are
    // saved and five fail. The type is compared with its case, as "Item" passes and "item" does
    // not, and a name may have 1 to 255 characters.
    const struct {
        CloudRecord record;
        int code;  // 0: saved
    } cases[] = {
        {item("exact", exact), 0},
        {item("empty-payload", ""), 0},
        {CloudRecord{"device", "Device", bytesOf("d"), 1, std::nullopt}, 0},
        {item("over", over), code::limitExceeded},
        {CloudRecord{"note", "Note", bytesOf("n"), 1, std::nullopt}, code::invalidArguments},
        {CloudRecord{"lower", "item", bytesOf("n"), 1, std::nullopt}, code::invalidArguments},
        {item("", "x"), code::invalidArguments},
        {item(std::string(256, 'n'), "x"), code::invalidArguments},
        {item(std::string(255, 'n'), "x"), 0},
    };
    std::vector<CloudRecord> saves;
    for (const auto& c : cases) saves.push_back(c.record);
    // The empty name in the delete list is refused as an invalid argument, not reported as an
    // unknown item.
    const auto r = db->modifyRecords(zone, saves, {""});

    std::set<std::string> saved;
    for (const auto& s : r.saved) saved.insert(s.name);
    for (const auto& c : cases) {
        const auto& name = c.record.recordName;
        if (c.code == 0) {
            EXPECT_TRUE(saved.count(name)) << name;
        } else {
            // Results are looked up by name because the test does not rely on their order. This
            // needs a different name in each case.
            const auto failure = std::find_if(r.failedSaves.begin(), r.failedSaves.end(),
                                              [&](const auto& f) { return f.name == name; });
            ASSERT_NE(failure, r.failedSaves.end()) << name;
            EXPECT_EQ(failure->code, c.code) << name;
        }
    }
    ASSERT_EQ(r.failedDeletes.size(), 1u);
    EXPECT_EQ(r.failedDeletes[0].code, code::invalidArguments);

    // Reading the zone back shows what was really stored: the four saved names and nothing of the
    // failed ones.
    const auto stored = allChanges(*db, std::nullopt);
    EXPECT_EQ(stored.records.size(), saved.size());
    for (const auto& rec : stored.records) {
        EXPECT_TRUE(saved.count(rec.recordName)) << rec.recordName;
        if (rec.recordName == "exact") {
            EXPECT_EQ(rec.payload.size(), exact.size());
        }
        if (rec.recordName == "empty-payload") {
            EXPECT_TRUE(rec.payload.empty());
        }
    }
    // The "x" only selects the long variant: the zone names tried are the empty one and one of 256
    // characters. modifyRecords has to refuse them even when it is given nothing to save or
    // delete.
    for (const char* bad : {"", "x"}) {
        const std::string name = *bad ? std::string(256, 'z') : std::string();
        EXPECT_EQ(errorCodeOf([&] { db->modifyRecords(name, {}, {}); }), code::invalidArguments);
        EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(name, std::nullopt, 0); }), code::invalidArguments);
        EXPECT_EQ(errorCodeOf([&] { db->saveZone(name); }), code::invalidArguments);
    }
}

TEST_P(CloudDatabaseContract, DeletesOfUnknownNamesFailWithUnknownItem) {
    auto db = open();
    db->saveZone(zone);
    save(*db, item("r", "1"));
    // One existing and one unknown name share the call. The failure of "never" must not hold back
    // the deletion of "r".
    auto r = db->modifyRecords(zone, {}, {"r", "never"});
    EXPECT_EQ(r.deleted, std::vector<std::string>{"r"});
    ASSERT_EQ(r.failedDeletes.size(), 1u);
    EXPECT_EQ(r.failedDeletes[0].name, "never");
    EXPECT_EQ(r.failedDeletes[0].code, code::unknownItem);

    // A deleted record leaves nothing to delete again, so the same name now gives the error of a
    // name that never existed.
    r = db->modifyRecords(zone, {}, {"r"});
    ASSERT_EQ(r.failedDeletes.size(), 1u);
    EXPECT_EQ(r.failedDeletes[0].code, code::unknownItem);

    // A deleted name can be saved afresh, without fields.
    save(*db, item("r", "2"));
}

// ---- history ------------------------------------------------------------------------

TEST_P(CloudDatabaseContract, ZoneChangesListEachNameOnceSinceTheToken) {
    auto db = open();
    db->saveZone(zone);
    // Four changes leave two entries. "a" was saved twice and appears once with its last payload
    // and fields; "b" was saved and then deleted and appears only as a deletion.
    const auto f1 = save(*db, item("a", "a1"));
    save(*db, item("b", "b1"));
    const auto f2 = save(*db, item("a", "a2", f1));
    db->modifyRecords(zone, {}, {"b"});

    auto all = db->zoneChanges(zone, std::nullopt, 0);
    EXPECT_FALSE(all.moreComing);
    EXPECT_EQ(all.records, std::vector<CloudRecord>{item("a", "a2", f2)});
    EXPECT_EQ(all.deletions, std::vector<std::string>{"b"});

    // Nothing since: an empty page, and the token stays usable.
    auto none = db->zoneChanges(zone, all.token, 0);
    EXPECT_TRUE(none.records.empty());
    EXPECT_TRUE(none.deletions.empty());
    // A read without news gives back an equal token, so a caller can compare tokens to see that
    // nothing moved.
    EXPECT_EQ(none.token, all.token);

    // Entries come in the order of each name's last change. "a" is older than "c" as a record, but
    // its third save came after "c", so "c" is listed first.
    save(*db, item("c", "c1"));
    const auto f3 = save(*db, item("a", "a3", f2));
    auto later = db->zoneChanges(zone, all.token, 0);
    ASSERT_EQ(later.records.size(), 2u);
    EXPECT_EQ(later.records[0].recordName, "c");
    EXPECT_EQ(later.records[1], item("a", "a3", f3));
    EXPECT_TRUE(later.deletions.empty());

    // Another zone's changes stay out.
    db->saveZone("Other");
    db->modifyRecords("Other", {item("x", "1")}, {});
    EXPECT_TRUE(db->zoneChanges(zone, later.token, 0).records.empty());
}

TEST_P(CloudDatabaseContract, PagesResumeFromTheirTokens) {
    // Payloads of 1000 bytes against a page of 2500 let two records into a page; a third would
    // bring it to 3000.
    auto db = open(2500);
    db->saveZone(zone);
    std::vector<CloudRecord> saves;
    for (int i = 0; i < 7; ++i) saves.push_back(item("r" + std::to_string(i), std::string(1000, 'x')));
    db->modifyRecords(zone, saves, {});
    // The deletion is the newest change, so it comes after the six remaining records in the
    // history: r0, r1, r2, r4, r5, r6, then r3.
    db->modifyRecords(zone, {}, {"r3"});

    int pages = 0;
    // With two entries a page the split is r0 r1, r2 r4, r5 r6 and the deletion of r3, which makes
    // the fourth page. The later reads pass 0 and leave the end of the page to the byte limit.
    auto byCount = allChanges(*db, std::nullopt, 2, &pages);
    EXPECT_EQ(pages, 4);  // six records and one deletion, two at a time
    EXPECT_EQ(byCount.records.size(), 6u);
    EXPECT_EQ(byCount.deletions, std::vector<std::string>{"r3"});

    auto first = db->zoneChanges(zone, std::nullopt, 0);
    EXPECT_EQ(first.records.size(), 2u);  // the byte limit, not the count, ends the page
    EXPECT_TRUE(first.moreComing);
    auto byBytes = allChanges(*db, std::nullopt, 0, &pages);
    EXPECT_EQ(byBytes.records.size(), 6u);
    EXPECT_EQ(pages, 3);  // a deletion carries no bytes: r5, r6 and r3's deletion share the last page

    // One record larger than a page still comes, alone.
    db->modifyRecords(zone, {item("big", std::string(5000, 'b'))}, {});
    auto big = db->zoneChanges(zone, byBytes.token, 0);
    ASSERT_EQ(big.records.size(), 1u);
    EXPECT_FALSE(big.moreComing);
}

TEST_P(CloudDatabaseContract, DatabaseChangesNameChangedAndDeletedZones) {
    auto db = open();
    // The token of a database without zones is a valid starting point, and the new zone has to
    // show up against it.
    auto start = db->databaseChanges(std::nullopt);
    EXPECT_TRUE(start.changed.empty());
    EXPECT_TRUE(start.deleted.empty());

    db->saveZone(zone);
    auto made = db->databaseChanges(start.token);
    EXPECT_EQ(made.changed, std::vector<std::string>{zone});

    auto quiet = db->databaseChanges(made.token);
    EXPECT_TRUE(quiet.changed.empty());
    EXPECT_TRUE(quiet.deleted.empty());

    save(*db, item("r", "1"));
    EXPECT_EQ(db->databaseChanges(quiet.token).changed, std::vector<std::string>{zone});
    EXPECT_EQ(db->databaseChanges(std::nullopt).changed, std::vector<std::string>{zone});

    // This token is taken while the zone exists and is used twice below, once after the deletion
    // and once after the zone was made again.
    const auto beforeDelete = db->databaseChanges(std::nullopt).token;
    db->deleteZone(zone);
    auto gone = db->databaseChanges(beforeDelete);
    EXPECT_TRUE(gone.changed.empty());
    EXPECT_EQ(gone.deleted, std::vector<std::string>{zone});
    EXPECT_TRUE(db->databaseChanges(std::nullopt).deleted.empty());  // no token: no deletions to report

    // Both the deletion and the new zone lie after the old token, so the zone is in both lists. A
    // reader that looked only at the changed list would miss that the earlier content is gone.
    db->saveZone(zone);
    auto back = db->databaseChanges(beforeDelete);
    EXPECT_EQ(back.changed, std::vector<std::string>{zone});
    EXPECT_EQ(back.deleted, std::vector<std::string>{zone});
}

TEST_P(CloudDatabaseContract, ZoneDeletionAndRecreation) {
    auto db = open();
    // Never made: not found for reads and for every save and delete.
    EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(zone, std::nullopt, 0); }), code::zoneNotFound);
    // Reading a missing zone throws, but modifyRecords returns normally and puts the zone's error
    // on each record and each name.
    auto r = db->modifyRecords(zone, {item("r", "1")}, {"d"});
    ASSERT_EQ(r.failedSaves.size(), 1u);
    EXPECT_EQ(r.failedSaves[0].code, code::zoneNotFound);
    ASSERT_EQ(r.failedDeletes.size(), 1u);
    EXPECT_EQ(r.failedDeletes[0].code, code::zoneNotFound);

    db->saveZone(zone);
    const auto fields = save(*db, item("r", "1"));
    // This token and the fields above belong to the zone's first life. Both rounds of the loop use
    // them again after the zone was deleted and made anew.
    const auto token = db->zoneChanges(zone, std::nullopt, 0).token;
    db->saveZone(zone);  // an existing zone stays as it is
    EXPECT_EQ(db->zoneChanges(zone, token, 0).token, token);

    // The same steps run for both kinds of deletion; only the expected code differs. The first
    // round leaves the zone made again, so the second one has something to delete.
    const struct {
        std::function<void()> remove;
        int code;
    } ways[] = {{[&] { db->deleteZone(zone); }, code::zoneNotFound},
                {[&] { backend().userDeleteZone(*db, zone); }, code::userDeletedZone}};
    for (const auto& way : ways) {
        way.remove();
        way.remove();  // a missing zone is success
        EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(zone, std::nullopt, 0); }), way.code);
        r = db->modifyRecords(zone, {item("r", "2", fields)}, {"r"});
        ASSERT_EQ(r.failedSaves.size(), 1u);
        EXPECT_EQ(r.failedSaves[0].code, way.code);
        EXPECT_EQ(r.failedDeletes[0].code, way.code);

        // Made again, the zone is empty; old fields no longer matter and a
        // token from its earlier life has expired.
        db->saveZone(zone);
        auto fresh = db->zoneChanges(zone, std::nullopt, 0);
        EXPECT_TRUE(fresh.records.empty());
        EXPECT_TRUE(fresh.deletions.empty());
        // The new zone has the same name, but a token is tied to one life of the zone. Reading on
        // from it would hide that the old records are gone, so the caller is told to start over.
        EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(zone, token, 0); }), code::changeTokenExpired);
        // No copy is stored under the name, so there is nothing the old fields could conflict with
        // and the save makes a new record.
        save(*db, item("r", "3", fields));
        db->modifyRecords(zone, {}, {"r"});
    }
}

TEST_P(CloudDatabaseContract, TokensOfAnotherHistoryHaveExpired) {
    auto db = open();
    db->saveZone(zone);
    save(*db, item("r", "1"));
    const auto zoneToken = db->zoneChanges(zone, std::nullopt, 0).token;
    const auto dbToken = db->databaseChanges(std::nullopt).token;
    const auto account = db->accountIdentity();

    auto other = backend().openOther();
    other->saveZone(zone);
    const auto foreignZone = other->zoneChanges(zone, std::nullopt, 0).token;
    const auto foreignDb = other->databaseChanges(std::nullopt).token;

    // These tokens name the right account and, for the zone, its current incarnation, but a
    // position five past the newest change. This history never reached it, so they count as
    // expired instead of giving an empty page.
    const CloudChangeToken ahead(CloudChangeToken::Kind::zone, account, zoneToken.zoneIncarnation(), zoneToken.seq() + 5);
    const CloudChangeToken aheadDb(CloudChangeToken::Kind::database, account, "", dbToken.seq() + 5);
    // dbToken is a good token of the wrong kind here, as zoneToken is in the loop for the database
    // below. Both are refused like foreign ones.
    for (const auto& t : {foreignZone, ahead, dbToken}) {
        EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(zone, t, 0); }), code::changeTokenExpired);
    }
    for (const auto& t : {foreignDb, aheadDb, zoneToken}) {
        EXPECT_EQ(errorCodeOf([&] { db->databaseChanges(t); }), code::changeTokenExpired);
    }
    // The unchanged tokens still work, so the refusals above came from what was different in the
    // others and not from a changed history.
    EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(zone, zoneToken, 0); }), 0);
    EXPECT_EQ(errorCodeOf([&] { db->databaseChanges(dbToken); }), 0);
}

// ---- two processes --------------------------------------------------------------------

TEST_P(CloudDatabaseContract, TwoProcessesShareOneDatabase) {
    auto db = open();
    db->saveZone(zone);
    const auto fields = save(*db, item("shared", "parent"));
    const auto token = db->zoneChanges(zone, std::nullopt, 0).token;

    // The child saves with the fields it was handed; the parent's stale save
    // then conflicts with the child's copy.
    const pid_t child = inChild([&] {
        // The child opens its own database object. Neither an SQLite connection nor a PostgreSQL
        // one may be carried over a fork and used on both sides.
        auto own = backend().open();
        auto r = own->modifyRecords(zone, {item("shared", "child", fields, 2), item("fresh", "child")}, {});
        return r.saved.size() == 2;
    });
    ASSERT_EQ(waitFor(child), 0);

    auto changes = db->zoneChanges(zone, token, 0);
    // The child's two saves come in the order it passed them: the changed "shared" first, then the
    // new "fresh".
    ASSERT_EQ(changes.records.size(), 2u);
    EXPECT_EQ(changes.records[0].payload, bytesOf("child"));
    EXPECT_EQ(changes.records[1].recordName, "fresh");
    // The parent still holds the fields from before the child's save, so its save is stale
    // although it comes from the process that made the record.
    auto r = db->modifyRecords(zone, {item("shared", "parent again", fields)}, {});
    ASSERT_EQ(r.failedSaves.size(), 1u);
    EXPECT_EQ(r.failedSaves[0].serverRecord->payload, bytesOf("child"));

    // Writers in both processes at once: every save lands.
    const pid_t writer = inChild([&] {
        auto own = backend().open();
        for (int i = 0; i < 40; ++i) {
            // A single save that does not land makes the function give false, which reaches the
            // parent as exit status 1 and fails the check of waitFor.
            if (own->modifyRecords(zone, {item("c" + std::to_string(i), std::string(20000, 'c'))}, {}).saved.size() != 1)
                return false;
        }
        return true;
    });
    // The parent writes while the child is still running and collects it only afterwards; waiting
    // first would put the two writers one after the other.
    for (int i = 0; i < 40; ++i) save(*db, item("p" + std::to_string(i), std::string(20000, 'p')));
    ASSERT_EQ(waitFor(writer), 0);
    const auto everything = allChanges(*db, std::nullopt);
    // The 82 records are "shared" and "fresh", 40 named c0 to c39 from the child and 40 named p0
    // to p39 from the parent.
    EXPECT_EQ(everything.records.size(), 82u);
}

}  // namespace
}  // namespace morvane
