// The SQLite cloud database's own cases: the account a cloud folder stands
// for, the setting file, damaged files, and a writer killed in the middle of
// a save. What every cloud database does is in CloudDatabaseTests.cpp.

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
#include "tests/ports/CloudDatabaseSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace code = CloudErrorCode;
using namespace clouddbtest;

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

    TempFolder root;
    std::shared_ptr<std::optional<fs::path>> folder = std::make_shared<std::optional<fs::path>>(root.path());
};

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

// ---- a writer killed ------------------------------------------------------------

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
