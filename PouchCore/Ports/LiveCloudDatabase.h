#pragma once
// The cloud database the user's setting names. The one line of
// $XDG_CONFIG_HOME/Morvane/cloud is either a folder (the SQLite file in it:
// one computer) or a postgresql:// URL without a password (a server several
// computers share; its password from the Secret Service, else libpq's
// password file). The line is read again at every call.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchCore/Ports/CloudDatabase.h"
#include "PouchCore/Ports/PostgresCloudDatabase.h"
#include "PouchCore/Ports/SqliteCloudDatabase.h"

namespace morvane {

class LiveCloudDatabase final : public CloudDatabase {
public:
    LiveCloudDatabase(std::filesystem::path settingFile, PostgresCloudDatabase::PasswordSource password);

    // The database of the platform's setting, with passwords from the Secret Service.
    static std::shared_ptr<LiveCloudDatabase> live(
        const std::function<std::optional<std::string>(const char*)>& getenv = {});
    // Whether the setting file holds a line now (a line that names nothing
    // usable counts: its errors are the database's to report).
    bool isSetUp() const;
    // Whether a setting line names a server rather than a folder.
    static bool isServerLine(const std::string& line);

    CloudAccount accountStatus() override;
    std::string accountIdentity() override;
    void saveZone(const std::string& zone) override;
    void deleteZone(const std::string& zone) override;
    CloudModifyResult modifyRecords(const std::string& zone, const std::vector<CloudRecord>& saves,
                                    const std::vector<std::string>& deletes) override;
    CloudDatabaseChanges databaseChanges(const std::optional<CloudChangeToken>& since) override;
    CloudZoneChanges zoneChanges(const std::string& zone, const std::optional<CloudChangeToken>& since,
                                 std::size_t maxRecords) override;
    std::unique_ptr<CloudChangeWatch> watchChanges(std::function<void()> onChange) override;

private:
    CloudDatabase& current();

    const std::filesystem::path file_;
    std::shared_ptr<SqliteCloudDatabase> folder_;
    std::shared_ptr<PostgresCloudDatabase> server_;
};

}  // namespace morvane
