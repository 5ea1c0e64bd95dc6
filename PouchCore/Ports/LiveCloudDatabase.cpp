/*
 * Routes each cloud database call to a SQLite folder or a PostgreSQL server, according to the
 * setting line at that moment. Both databases are built up front and get their target through a
 * callback that reads the same file, so a changed setting needs no rebuilding here.
 */
#include "PouchCore/Ports/LiveCloudDatabase.h"

#include "PouchCore/Ports/CloudPasswords.h"

namespace morvane {

namespace {

std::optional<std::string> lineOf(const std::filesystem::path& file) {
    const auto line = SqliteCloudDatabase::readSetting(file);
    if (!line) return std::nullopt;
    return line->string();
}

}  // namespace

bool LiveCloudDatabase::isServerLine(const std::string& line) {
    return line.rfind("postgresql://", 0) == 0 || line.rfind("postgres://", 0) == 0;
}

LiveCloudDatabase::LiveCloudDatabase(std::filesystem::path settingFile, PostgresCloudDatabase::PasswordSource password)
    : file_(std::move(settingFile)) {
    // The callback owns a copy of the path and so does not depend on this object's lifetime. It
    // yields nothing for a server line, which keeps a URL from being taken for a folder if the
    // file changes after current() has chosen.
    folder_ = std::make_shared<SqliteCloudDatabase>([file = file_]() -> std::optional<std::filesystem::path> {
        const auto line = SqliteCloudDatabase::readSetting(file);
        if (line && isServerLine(line->string())) return std::nullopt;
        return line;
    });
    server_ = std::make_shared<PostgresCloudDatabase>(
        [file = file_]() -> std::optional<std::string> {
            // The mirror of the folder's filter: a folder line or a missing one gives the server
            // no target.
            auto line = lineOf(file);
            if (line && isServerLine(*line)) return line;
            return std::nullopt;
        },
        std::move(password));
}

std::shared_ptr<LiveCloudDatabase> LiveCloudDatabase::live(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
    return std::make_shared<LiveCloudDatabase>(SqliteCloudDatabase::settingFile(getenv),
                                               [](const PostgresTarget& t) { return CloudPasswords::read(t); });
}

bool LiveCloudDatabase::isSetUp() const { return SqliteCloudDatabase::readSetting(file_).has_value(); }

// With no setting line the folder database is chosen, and its callback then yields no folder.
CloudDatabase& LiveCloudDatabase::current() {
    const auto line = lineOf(file_);
    if (line && isServerLine(*line)) return *server_;
    return *folder_;
}

CloudAccount LiveCloudDatabase::accountStatus() { return current().accountStatus(); }
std::string LiveCloudDatabase::accountIdentity() { return current().accountIdentity(); }
void LiveCloudDatabase::saveZone(const std::string& zone) { current().saveZone(zone); }
void LiveCloudDatabase::deleteZone(const std::string& zone) { current().deleteZone(zone); }
CloudModifyResult LiveCloudDatabase::modifyRecords(const std::string& zone, const std::vector<CloudRecord>& saves,
                                                   const std::vector<std::string>& deletes) {
    return current().modifyRecords(zone, saves, deletes);
}
CloudDatabaseChanges LiveCloudDatabase::databaseChanges(const std::optional<CloudChangeToken>& since) {
    return current().databaseChanges(since);
}
CloudZoneChanges LiveCloudDatabase::zoneChanges(const std::string& zone, const std::optional<CloudChangeToken>& since,
                                                std::size_t maxRecords) {
    return current().zoneChanges(zone, since, maxRecords);
}
// The watch belongs to the database chosen now; nothing here moves it when the setting line
// changes, so a new choice needs a new call.
std::unique_ptr<CloudChangeWatch> LiveCloudDatabase::watchChanges(std::function<void()> onChange) {
    return current().watchChanges(std::move(onChange));
}

}  // namespace morvane
