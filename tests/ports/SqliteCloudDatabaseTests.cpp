// The SQLite cloud database: the account a cloud folder stands for, change
// tags, the change history and its tokens, zone deletion, bad input, damaged
// files, and two processes on one file (also one killed in the middle of a
// save).

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PouchCore/Ports/SqliteCloudDatabase.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace code = CloudErrorCode;

const std::string zone = "Pouch";

CloudBytes bytesOf(std::string_view text) { return CloudBytes(text.begin(), text.end()); }

CloudRecord item(const std::string& name, std::string_view payload, std::optional<CloudBytes> fields = std::nullopt,
                 std::int64_t v = 1) {
    return CloudRecord{name, "Item", bytesOf(payload), v, std::move(fields)};
}

// The error code fn throws; 0 when it throws nothing.
template <class Fn>
int errorCodeOf(Fn&& fn) {
    try {
        fn();
    } catch (const CloudDatabaseError& e) {
        return e.code();
    }
    return 0;
}

class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "morvane-cloud-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class SqliteCloudDatabaseTest : public ::testing::Test {
protected:
    // A database whose cloud folder is whatever `folder` holds at each call.
    std::shared_ptr<SqliteCloudDatabase> open(SqliteCloudDatabase::Options options = {}) {
        auto where = folder;
        return std::make_shared<SqliteCloudDatabase>([where] { return *where; }, options);
    }
    std::shared_ptr<SqliteCloudDatabase> openAt(const fs::path& path) {
        return std::make_shared<SqliteCloudDatabase>([path] { return std::optional<fs::path>(path); });
    }
    fs::path dbFile() const { return root.path() / SqliteCloudDatabase::fileName; }

    // Saves one record and gives its new system fields.
    CloudBytes save(CloudDatabase& db, const CloudRecord& record) {
        auto r = db.modifyRecords(zone, {record}, {});
        EXPECT_EQ(r.saved.size(), 1u) << record.recordName;
        return r.saved.empty() ? CloudBytes{} : r.saved[0].systemFields;
    }

    // Every change of the zone since the token, page by page.
    CloudZoneChanges allChanges(CloudDatabase& db, std::optional<CloudChangeToken> since, std::size_t page = 0,
                                int* pages = nullptr) {
        CloudZoneChanges total{{}, {}, since.value_or(CloudChangeToken(CloudChangeToken::Kind::zone, "", "", 0)), false};
        int count = 0;
        while (true) {
            auto c = db.zoneChanges(zone, since, page);
            ++count;
            total.records.insert(total.records.end(), c.records.begin(), c.records.end());
            total.deletions.insert(total.deletions.end(), c.deletions.begin(), c.deletions.end());
            total.token = c.token;
            since = c.token;
            if (!c.moreComing || count > 1000) break;
        }
        if (pages) *pages = count;
        return total;
    }

    TempFolder root;
    std::shared_ptr<std::optional<fs::path>> folder = std::make_shared<std::optional<fs::path>>(root.path());
};

// ---- value types ------------------------------------------------------------

TEST(CloudDatabaseValuesTest, SystemFieldsAndTokensReadBackOnlyTheirOwnBytes) {
    const CloudSystemFields fields{"acct", "Pouch", "name|with:odd\nbytes", "Item", "0123abcd"};
    EXPECT_EQ(CloudSystemFields::decode(fields.encode()), fields);

    const CloudChangeToken zoneToken(CloudChangeToken::Kind::zone, "acct", "inc", 42);
    const auto back = CloudChangeToken::fromBytes(zoneToken.bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, zoneToken);
    EXPECT_EQ(back->kind(), CloudChangeToken::Kind::zone);
    EXPECT_EQ(back->zoneIncarnation(), "inc");
    EXPECT_EQ(back->seq(), 42);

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

// ---- account ------------------------------------------------------------------

TEST_F(SqliteCloudDatabaseTest, TheCloudFolderStandsForTheAccount) {
    TempFolder other;
    const fs::path aFile = other.path() / "plain-file";
    std::ofstream(aFile) << "x";

    const struct {
        std::optional<fs::path> folder;
        CloudAccount status;
        int identityError;
    } cases[] = {
        {std::nullopt, CloudAccount::noAccount, code::notAuthenticated},
        {fs::path(), CloudAccount::temporarilyUnavailable, code::accountTemporarilyUnavailable},
        {fs::path("relative/folder"), CloudAccount::temporarilyUnavailable, code::accountTemporarilyUnavailable},
        {other.path() / "missing", CloudAccount::temporarilyUnavailable, code::accountTemporarilyUnavailable},
        {aFile, CloudAccount::temporarilyUnavailable, code::accountTemporarilyUnavailable},
        {root.path(), CloudAccount::available, 0},
    };
    for (const auto& c : cases) {
        *folder = c.folder;
        auto db = open();
        EXPECT_EQ(db->accountStatus(), c.status) << c.folder.value_or("<none>");
        EXPECT_EQ(errorCodeOf([&] { db->accountIdentity(); }), c.identityError) << c.folder.value_or("<none>");
    }
    EXPECT_FALSE(fs::exists(other.path() / "missing"));  // a missing folder is not made

    // The identity is kept in the database: stable for every opener of the
    // folder, another for another folder, and it follows a changed setting.
    *folder = root.path();
    auto db = open();
    const auto identity = db->accountIdentity();
    EXPECT_EQ(identity.size(), 32u);
    EXPECT_EQ(openAt(root.path())->accountIdentity(), identity);
    *folder = other.path();
    const auto otherIdentity = db->accountIdentity();
    EXPECT_NE(otherIdentity, identity);
    *folder = std::nullopt;
    EXPECT_EQ(db->accountStatus(), CloudAccount::noAccount);
    *folder = root.path();
    EXPECT_EQ(db->accountIdentity(), identity);

    struct stat st{};
    ASSERT_EQ(::stat(dbFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SqliteCloudDatabaseTest, SettingFileNamesTheFolderOnItsFirstLine) {
    const auto file = root.path() / "cloud";
    const struct {
        std::optional<std::string> content;
        std::optional<fs::path> folder;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"  \t\n/ignored", std::nullopt},
        {"/home/me/Cloud\n", fs::path("/home/me/Cloud")},
        {"/home/me/My Cloud\r\n/second/line", fs::path("/home/me/My Cloud")},
        {"/no/line/break", fs::path("/no/line/break")},
        {std::string("/with\0zero\n", 11), fs::path()},
        {"/" + std::string(5000, 'a'), fs::path()},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        if (c.content) std::ofstream(file, std::ios::binary) << *c.content;
        EXPECT_EQ(SqliteCloudDatabase::readSetting(file), c.folder) << c.content.value_or("<no file>");
    }
    // A setting that cannot be read names no usable folder.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(SqliteCloudDatabase::readSetting(file), fs::path());

    const auto env = [](std::optional<std::string> xdg, std::optional<std::string> home) {
        return [=](const char* name) -> std::optional<std::string> {
            return std::string(name) == "XDG_CONFIG_HOME" ? xdg : std::string(name) == "HOME" ? home : std::nullopt;
        };
    };
    EXPECT_EQ(SqliteCloudDatabase::settingFile(env("/x/config", "/home/me")), fs::path("/x/config/Morvane/cloud"));
    EXPECT_EQ(SqliteCloudDatabase::settingFile(env("relative", "/home/me")), fs::path("/home/me/.config/Morvane/cloud"));
    EXPECT_EQ(SqliteCloudDatabase::settingFile(env(std::nullopt, "/home/me")), fs::path("/home/me/.config/Morvane/cloud"));

    // The live database reads the setting at each call.
    TempFolder config;
    auto live = SqliteCloudDatabase::live(env(config.path().string(), "/nowhere"));
    EXPECT_EQ(live->accountStatus(), CloudAccount::noAccount);
    fs::create_directories(config.path() / "Morvane");
    std::ofstream(config.path() / "Morvane" / "cloud") << root.path().string() << "\n";
    EXPECT_EQ(live->accountStatus(), CloudAccount::available);
    EXPECT_TRUE(fs::exists(dbFile()));
}

// ---- records --------------------------------------------------------------------

TEST_F(SqliteCloudDatabaseTest, SavesNeedTheStoredTag) {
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
    EXPECT_EQ(*r.failedSaves[0].serverRecord, item("r", "a1", first));

    // With the server copy's fields the save goes through and the tag moves on.
    const auto second = save(*b, item("r", "b2", r.failedSaves[0].serverRecord->systemFields, 2));
    EXPECT_NE(CloudSystemFields::decode(second)->tag, fields->tag);

    // Fields that do not name the stored copy all conflict.
    TempFolder elsewhere;
    auto foreign = openAt(elsewhere.path());
    foreign->saveZone(zone);
    auto otherType = *fields;
    otherType.recordType = "Device";
    auto otherName = *CloudSystemFields::decode(second);
    otherName.recordName = "q";
    const std::vector<std::pair<const char*, std::optional<CloudBytes>>> stale = {
        {"stale tag", first},
        {"another account", save(*foreign, item("r", "x"))},
        {"another type", otherType.encode()},
        {"another name", otherName.encode()},
        {"not fields", bytesOf("tag:1")},
        {"empty", CloudBytes{}},
    };
    for (const auto& [what, f] : stale) {
        r = a->modifyRecords(zone, {item("r", "late", f)}, {});
        ASSERT_EQ(r.failedSaves.size(), 1u) << what;
        EXPECT_EQ(r.failedSaves[0].code, code::serverRecordChanged) << what;
        EXPECT_EQ(r.failedSaves[0].serverRecord->payload, bytesOf("b2")) << what;
        EXPECT_EQ(r.failedSaves[0].serverRecord->v, 2) << what;
        EXPECT_EQ(r.failedSaves[0].serverRecord->systemFields, second) << what;
    }
}

TEST_F(SqliteCloudDatabaseTest, BadRecordsFailAloneAndStoreNothing) {
    auto db = open();
    db->saveZone(zone);
    const std::string exact(SqliteCloudDatabase::payloadLimit, 'p');
    const std::string over(SqliteCloudDatabase::payloadLimit + 1, 'p');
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
    const auto r = db->modifyRecords(zone, saves, {""});

    std::set<std::string> saved;
    for (const auto& s : r.saved) saved.insert(s.name);
    for (const auto& c : cases) {
        const auto& name = c.record.recordName;
        if (c.code == 0) {
            EXPECT_TRUE(saved.count(name)) << name;
        } else {
            const auto failure = std::find_if(r.failedSaves.begin(), r.failedSaves.end(),
                                              [&](const auto& f) { return f.name == name; });
            ASSERT_NE(failure, r.failedSaves.end()) << name;
            EXPECT_EQ(failure->code, c.code) << name;
        }
    }
    ASSERT_EQ(r.failedDeletes.size(), 1u);
    EXPECT_EQ(r.failedDeletes[0].code, code::invalidArguments);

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
    for (const char* bad : {"", "x"}) {
        const std::string name = *bad ? std::string(256, 'z') : std::string();
        EXPECT_EQ(errorCodeOf([&] { db->modifyRecords(name, {}, {}); }), code::invalidArguments);
        EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(name, std::nullopt, 0); }), code::invalidArguments);
        EXPECT_EQ(errorCodeOf([&] { db->saveZone(name); }), code::invalidArguments);
    }
}

TEST_F(SqliteCloudDatabaseTest, DeletesOfUnknownNamesFailWithUnknownItem) {
    auto db = open();
    db->saveZone(zone);
    save(*db, item("r", "1"));
    auto r = db->modifyRecords(zone, {}, {"r", "never"});
    EXPECT_EQ(r.deleted, std::vector<std::string>{"r"});
    ASSERT_EQ(r.failedDeletes.size(), 1u);
    EXPECT_EQ(r.failedDeletes[0].name, "never");
    EXPECT_EQ(r.failedDeletes[0].code, code::unknownItem);

    r = db->modifyRecords(zone, {}, {"r"});
    ASSERT_EQ(r.failedDeletes.size(), 1u);
    EXPECT_EQ(r.failedDeletes[0].code, code::unknownItem);

    // A deleted name can be saved afresh, without fields.
    save(*db, item("r", "2"));
}

// ---- history ------------------------------------------------------------------------

TEST_F(SqliteCloudDatabaseTest, ZoneChangesListEachNameOnceSinceTheToken) {
    auto db = open();
    db->saveZone(zone);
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
    EXPECT_EQ(none.token, all.token);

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

TEST_F(SqliteCloudDatabaseTest, PagesResumeFromTheirTokens) {
    SqliteCloudDatabase::Options options;
    options.pageBytes = 2500;
    auto db = open(options);
    db->saveZone(zone);
    std::vector<CloudRecord> saves;
    for (int i = 0; i < 7; ++i) saves.push_back(item("r" + std::to_string(i), std::string(1000, 'x')));
    db->modifyRecords(zone, saves, {});
    db->modifyRecords(zone, {}, {"r3"});

    int pages = 0;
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

TEST_F(SqliteCloudDatabaseTest, DatabaseChangesNameChangedAndDeletedZones) {
    auto db = open();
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

    const auto beforeDelete = db->databaseChanges(std::nullopt).token;
    db->deleteZone(zone);
    auto gone = db->databaseChanges(beforeDelete);
    EXPECT_TRUE(gone.changed.empty());
    EXPECT_EQ(gone.deleted, std::vector<std::string>{zone});
    EXPECT_TRUE(db->databaseChanges(std::nullopt).deleted.empty());  // no token: no deletions to report

    db->saveZone(zone);
    auto back = db->databaseChanges(beforeDelete);
    EXPECT_EQ(back.changed, std::vector<std::string>{zone});
    EXPECT_EQ(back.deleted, std::vector<std::string>{zone});
}

TEST_F(SqliteCloudDatabaseTest, ZoneDeletionAndRecreation) {
    auto db = open();
    // Never made: not found for reads and for every save and delete.
    EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(zone, std::nullopt, 0); }), code::zoneNotFound);
    auto r = db->modifyRecords(zone, {item("r", "1")}, {"d"});
    ASSERT_EQ(r.failedSaves.size(), 1u);
    EXPECT_EQ(r.failedSaves[0].code, code::zoneNotFound);
    ASSERT_EQ(r.failedDeletes.size(), 1u);
    EXPECT_EQ(r.failedDeletes[0].code, code::zoneNotFound);

    db->saveZone(zone);
    const auto fields = save(*db, item("r", "1"));
    const auto token = db->zoneChanges(zone, std::nullopt, 0).token;
    db->saveZone(zone);  // an existing zone stays as it is
    EXPECT_EQ(db->zoneChanges(zone, token, 0).token, token);

    const struct {
        void (SqliteCloudDatabase::*remove)(const std::string&);
        int code;
    } ways[] = {{&SqliteCloudDatabase::deleteZone, code::zoneNotFound},
                {&SqliteCloudDatabase::userDeleteZone, code::userDeletedZone}};
    for (const auto& way : ways) {
        ((*db).*way.remove)(zone);
        ((*db).*way.remove)(zone);  // a missing zone is success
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
        EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(zone, token, 0); }), code::changeTokenExpired);
        save(*db, item("r", "3", fields));
        db->modifyRecords(zone, {}, {"r"});
    }
}

TEST_F(SqliteCloudDatabaseTest, TokensOfAnotherHistoryHaveExpired) {
    auto db = open();
    db->saveZone(zone);
    save(*db, item("r", "1"));
    const auto zoneToken = db->zoneChanges(zone, std::nullopt, 0).token;
    const auto dbToken = db->databaseChanges(std::nullopt).token;
    const auto account = db->accountIdentity();

    TempFolder elsewhere;
    auto other = openAt(elsewhere.path());
    other->saveZone(zone);
    const auto foreignZone = other->zoneChanges(zone, std::nullopt, 0).token;
    const auto foreignDb = other->databaseChanges(std::nullopt).token;

    const CloudChangeToken ahead(CloudChangeToken::Kind::zone, account, zoneToken.zoneIncarnation(), zoneToken.seq() + 5);
    const CloudChangeToken aheadDb(CloudChangeToken::Kind::database, account, "", dbToken.seq() + 5);
    for (const auto& t : {foreignZone, ahead, dbToken}) {
        EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(zone, t, 0); }), code::changeTokenExpired);
    }
    for (const auto& t : {foreignDb, aheadDb, zoneToken}) {
        EXPECT_EQ(errorCodeOf([&] { db->databaseChanges(t); }), code::changeTokenExpired);
    }
    EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(zone, zoneToken, 0); }), 0);
    EXPECT_EQ(errorCodeOf([&] { db->databaseChanges(dbToken); }), 0);
}

// ---- damaged files --------------------------------------------------------------------

TEST_F(SqliteCloudDatabaseTest, DamagedOrForeignFilesGiveErrorsNotCrashes) {
    // A healthy database to damage in several ways.
    {
        auto db = open();
        db->saveZone(zone);
        for (int i = 0; i < 40; ++i) save(*db, item("r" + std::to_string(i), std::string(3000, 'a' + i % 26)));
    }
    fs::remove(root.path() / (std::string(SqliteCloudDatabase::fileName) + "-wal"));
    fs::remove(root.path() / (std::string(SqliteCloudDatabase::fileName) + "-shm"));
    std::string healthy;
    {
        std::ifstream in(dbFile(), std::ios::binary);
        healthy.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(healthy.size(), 8192u);

    auto scribbled = healthy;
    for (std::size_t i = 4096; i < scribbled.size(); i += 7) scribbled[i] = static_cast<char>(i * 31);
    // The record pages come last: the file still opens, its records do not read.
    auto recordsScribbled = healthy;
    for (std::size_t i = healthy.size() / 2 / 4096 * 4096; i < recordsScribbled.size(); ++i)
        recordsScribbled[i] = static_cast<char>(i * 31);
    const struct {
        const char* what;
        std::string content;
    } files[] = {
        {"random bytes", std::string(10000, '\x5a')},
        {"cut in half", healthy.substr(0, healthy.size() / 2)},
        {"pages scribbled over", scribbled},
        {"record pages scribbled over", recordsScribbled},
        {"header only", healthy.substr(0, 100)},
    };
    for (const auto& f : files) {
        fs::remove(root.path() / (std::string(SqliteCloudDatabase::fileName) + "-wal"));
        fs::remove(root.path() / (std::string(SqliteCloudDatabase::fileName) + "-shm"));
        std::ofstream(dbFile(), std::ios::binary | std::ios::trunc) << f.content;
        auto db = open();
        const auto status = db->accountStatus();
        // Some damage shows only when the damaged pages are read.
        if (status == CloudAccount::available) {
            int errors = 0;
            for (int round = 0; round < 3; ++round) {
                const int c = errorCodeOf([&] { allChanges(*db, std::nullopt); });
                const int m = errorCodeOf([&] { db->modifyRecords(zone, {item("n", "1")}, {}); });
                for (int e : {c, m}) {
                    if (e) {
                        ++errors;
                        EXPECT_TRUE(e == code::accountTemporarilyUnavailable || e == code::zoneNotFound ||
                                    e == code::internalError)
                            << f.what << ": " << e;
                    }
                }
            }
            EXPECT_GT(errors, 0) << f.what;
        } else {
            EXPECT_EQ(status, CloudAccount::temporarilyUnavailable) << f.what;
            EXPECT_EQ(errorCodeOf([&] { db->accountIdentity(); }), code::accountTemporarilyUnavailable) << f.what;
            EXPECT_EQ(errorCodeOf([&] { db->modifyRecords(zone, {item("n", "1")}, {}); }),
                      code::accountTemporarilyUnavailable)
                << f.what;
            EXPECT_EQ(errorCodeOf([&] { db->zoneChanges(zone, std::nullopt, 0); }), code::accountTemporarilyUnavailable)
                << f.what;
            EXPECT_EQ(errorCodeOf([&] { db->databaseChanges(std::nullopt); }), code::accountTemporarilyUnavailable)
                << f.what;
        }
    }

    // Another program's SQLite file is left alone.
    fs::remove(dbFile());
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(dbFile().c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE theirs(x); INSERT INTO theirs VALUES (1);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    auto db = open();
    EXPECT_EQ(db->accountStatus(), CloudAccount::temporarilyUnavailable);
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(dbFile().c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(st, 0), 1);
        sqlite3_finalize(st);
        sqlite3_close(raw);
    }

    // Once the file is gone the same object starts a new database.
    fs::remove(dbFile());
    EXPECT_EQ(db->accountStatus(), CloudAccount::available);
}

// ---- two processes --------------------------------------------------------------------

// Runs fn in a child process with a database of its own; gives its pid.
template <class Fn>
pid_t inChild(Fn&& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 0;
        try {
            status = fn() ? 0 : 1;
        } catch (...) {
            status = 2;
        }
        ::_exit(status);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(SqliteCloudDatabaseTest, TwoProcessesShareOneFile) {
    auto db = open();
    db->saveZone(zone);
    const auto fields = save(*db, item("shared", "parent"));
    const auto token = db->zoneChanges(zone, std::nullopt, 0).token;
    const auto folderPath = root.path();

    // The child saves with the fields it was handed; the parent's stale save
    // then conflicts with the child's copy.
    const pid_t child = inChild([&] {
        SqliteCloudDatabase own([folderPath] { return std::optional<fs::path>(folderPath); });
        auto r = own.modifyRecords(zone, {item("shared", "child", fields, 2), item("fresh", "child")}, {});
        return r.saved.size() == 2;
    });
    ASSERT_EQ(waitFor(child), 0);

    auto changes = db->zoneChanges(zone, token, 0);
    ASSERT_EQ(changes.records.size(), 2u);
    EXPECT_EQ(changes.records[0].payload, bytesOf("child"));
    EXPECT_EQ(changes.records[1].recordName, "fresh");
    auto r = db->modifyRecords(zone, {item("shared", "parent again", fields)}, {});
    ASSERT_EQ(r.failedSaves.size(), 1u);
    EXPECT_EQ(r.failedSaves[0].serverRecord->payload, bytesOf("child"));

    // Writers in both processes at once: every save lands.
    const pid_t writer = inChild([&] {
        SqliteCloudDatabase own([folderPath] { return std::optional<fs::path>(folderPath); });
        for (int i = 0; i < 40; ++i) {
            if (own.modifyRecords(zone, {item("c" + std::to_string(i), std::string(20000, 'c'))}, {}).saved.size() != 1)
                return false;
        }
        return true;
    });
    for (int i = 0; i < 40; ++i) save(*db, item("p" + std::to_string(i), std::string(20000, 'p')));
    ASSERT_EQ(waitFor(writer), 0);
    const auto everything = allChanges(*db, std::nullopt);
    EXPECT_EQ(everything.records.size(), 82u);
}

TEST_F(SqliteCloudDatabaseTest, AWriterKilledMidSaveLeavesTheOldOrTheNewRecord) {
    const std::size_t size = SqliteCloudDatabase::payloadLimit;
    {
        auto db = open();
        db->saveZone(zone);
        save(*db, item("r", std::string(size, char(0)), std::nullopt, 0));
    }
    const auto folderPath = root.path();
    std::set<std::int64_t> seen;
    for (int round = 0; round < 6; ++round) {
        // The child rewrites the record as fast as it can: payload all bytes
        // v % 256, each save with the fields of the one before. It says when
        // its first save is done, so that every kill lands amid its work.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = inChild([&] {
            ::close(ready[0]);
            SqliteCloudDatabase own([folderPath] { return std::optional<fs::path>(folderPath); });
            auto current = own.zoneChanges(zone, std::nullopt, 0).records.at(0);
            for (std::int64_t v = current.v + 1;; ++v) {
                auto r = own.modifyRecords(
                    zone, {CloudRecord{"r", "Item", CloudBytes(size, std::uint8_t(v % 256)), v, current.systemFields}},
                    {});
                if (r.saved.size() != 1) return false;
                current.systemFields = r.saved[0].systemFields;
                if (ready[1] >= 0) {
                    const char one = 1;
                    if (::write(ready[1], &one, 1) != 1) return false;
                    ::close(ready[1]);
                    ready[1] = -1;
                }
            }
        });
        ::close(ready[1]);
        char got = 0;
        const bool started = ::read(ready[0], &got, 1) == 1;
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 11 * round));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        ASSERT_EQ(waitFor(child), 128 + SIGKILL);
        ASSERT_TRUE(started) << "round " << round;

        auto db = open();
        ASSERT_EQ(db->accountStatus(), CloudAccount::available);
        const auto records = db->zoneChanges(zone, std::nullopt, 0).records;
        ASSERT_EQ(records.size(), 1u);
        const auto& r = records[0];
        ASSERT_EQ(r.payload.size(), size);
        const auto expected = std::uint8_t(r.v % 256);
        EXPECT_TRUE(std::all_of(r.payload.begin(), r.payload.end(), [&](std::uint8_t b) { return b == expected; }))
            << "round " << round << " v " << r.v;
        seen.insert(r.v);

        // The next save from here goes through with the fields just read.
        EXPECT_EQ(db->modifyRecords(zone, {CloudRecord{"r", "Item", CloudBytes(size, std::uint8_t((r.v + 1) % 256)),
                                                       r.v + 1, r.systemFields}},
                                    {})
                      .saved.size(),
                  1u);
    }
    EXPECT_EQ(seen.size(), 6u);  // every child saved at least once before it was killed

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile().c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

}  // namespace
}  // namespace morvane
