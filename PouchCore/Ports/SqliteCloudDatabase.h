#pragma once
// The cloud database kept as a SQLite file ("morvane-cloud.db", WAL) in the
// user's cloud folder. The cloud folder stands for the signed-in account:
// its path is the one line of $XDG_CONFIG_HOME/Morvane/cloud. The account's
// identity is a random id made with the database, so another folder reads as
// another account.
//
// - No folder set up: account status noAccount, operations notAuthenticated.
// - A folder or file that cannot be opened, or a file that is not a cloud
//   database of ours (or is damaged): temporarilyUnavailable,
//   accountTemporarilyUnavailable.
// - The zones hold records of the types "Item" and "Device" with a payload of
//   at most 900,000 bytes.
//
// Several processes may use one file: each change is one transaction, and a
// writer waits for another one (busy timeout) before it gives up with
// zoneBusy. The setting is read again at every call, and a changed folder is
// opened afresh.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "PouchCore/Ports/CloudDatabase.h"

struct sqlite3;

namespace morvane {

class SqliteCloudDatabase final : public CloudDatabase {
public:
    // Gives the cloud folder: none when no folder is set up. A relative or
    // empty path (a setting that cannot be read) counts as a folder that
    // cannot be opened.
    using FolderLocator = std::function<std::optional<std::filesystem::path>()>;

    struct Options {
        int busyTimeoutMs = 5000;             // how long a writer waits for another
        std::size_t pageRecords = 200;        // zone changes per page when the caller gives no limit
        std::size_t pageBytes = 16u << 20;    // payload bytes per page (at least one record)
    };

    static constexpr const char* fileName = "morvane-cloud.db";
    static constexpr std::size_t payloadLimit = 900'000;

    explicit SqliteCloudDatabase(FolderLocator locate);
    SqliteCloudDatabase(FolderLocator locate, Options options);
    ~SqliteCloudDatabase() override;
    SqliteCloudDatabase(const SqliteCloudDatabase&) = delete;
    SqliteCloudDatabase& operator=(const SqliteCloudDatabase&) = delete;

    // The database of the platform's setting.
    static std::shared_ptr<SqliteCloudDatabase> live(
        const std::function<std::optional<std::string>(const char*)>& getenv = {});
    // $XDG_CONFIG_HOME (when absolute), else ~/.config, + "Morvane/cloud".
    static std::filesystem::path settingFile(const std::function<std::optional<std::string>(const char*)>& getenv = {});
    // The folder a setting file names: none when the file is missing or its
    // first line is blank; the line without its line break otherwise; an
    // empty path when the file cannot be read.
    static std::optional<std::filesystem::path> readSetting(const std::filesystem::path& file);

    CloudAccount accountStatus() override;
    std::string accountIdentity() override;
    void saveZone(const std::string& zone) override;
    void deleteZone(const std::string& zone) override;
    CloudModifyResult modifyRecords(const std::string& zone, const std::vector<CloudRecord>& saves,
                                    const std::vector<std::string>& deletes) override;
    CloudDatabaseChanges databaseChanges(const std::optional<CloudChangeToken>& since) override;
    CloudZoneChanges zoneChanges(const std::string& zone, const std::optional<CloudChangeToken>& since,
                                 std::size_t maxRecords) override;

    // The zone as the user deletes it from outside (the storage settings):
    // later reads and saves fail with userDeletedZone until it is made again.
    void userDeleteZone(const std::string& zone);

private:
    class Statement;
    class Transaction;
    enum class ZoneState { live = 0, deleted = 1, userDeleted = 2 };
    struct Zone {
        std::string incarnation;
        ZoneState state;
    };

    // Opens the database of the current folder (under mutex_); throws.
    sqlite3* connect();
    void openAt(const std::filesystem::path& folder);
    void close() noexcept;
    [[noreturn]] void fail(int rc);
    void removeZone(const std::string& zone, ZoneState how);
    std::optional<Zone> readZone(const std::string& zone);
    std::int64_t currentSeq();
    void storeSeq(std::int64_t seq);
    CloudBytes fieldsOf(const std::string& zone, const std::string& name, const std::string& type,
                        const std::string& tag) const;

    const FolderLocator locate_;
    const Options options_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    bool broken_ = false;  // a failure that needs the file opened afresh
    std::filesystem::path folder_;
    std::string account_;
};

}  // namespace morvane
