/*
 * Turns texts into records and byte strings, runs saves and paged reads against a CloudDatabase,
 * and starts child processes whose outcome comes back as an exit status. save and allChanges work
 * on the one zone name held here, so a test makes that zone first. The system fields that save
 * gives back are what the next save of the same record has to carry, and allChanges follows the
 * token of each page into the next read. A pid from inChild has to go to waitFor, which reaps the
 * child and turns its wait status into one number.
 */
#pragma once
// Helpers of the cloud database tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "PouchCore/Ports/CloudDatabase.h"

namespace morvane::clouddbtest {

inline const std::string zone = "Pouch";

inline CloudBytes bytesOf(std::string_view text) { return CloudBytes(text.begin(), text.end()); }
inline std::string textOf(const CloudBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline CloudRecord item(const std::string& name, std::string_view payload,
                        std::optional<CloudBytes> fields = std::nullopt, std::int64_t v = 1) {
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
        // mkdtemp writes the chosen name over the X's, so the text must be a mutable string and
        // path_ is taken only afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-cloud-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempFolder() {
        // With an error_code, a failed removal is dropped instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Saves one record and gives its new system fields.
inline CloudBytes save(CloudDatabase& db, const CloudRecord& record) {
    auto r = db.modifyRecords(zone, {record}, {});
    EXPECT_EQ(r.saved.size(), 1u) << record.recordName;
    return r.saved.empty() ? CloudBytes{} : r.saved[0].systemFields;
}

// Every change of the zone since the token, page by page.
inline CloudZoneChanges allChanges(CloudDatabase& db, std::optional<CloudChangeToken> since, std::size_t page = 0,
                                   int* pages = nullptr) {
    // The token with position 0 only fills the field when no token was given; the loop runs at
    // least once and replaces it.
    CloudZoneChanges total{{}, {}, since.value_or(CloudChangeToken(CloudChangeToken::Kind::zone, "", "", 0)), false};
    int count = 0;
    while (true) {
        auto c = db.zoneChanges(zone, since, page);
        ++count;
        total.records.insert(total.records.end(), c.records.begin(), c.records.end());
        total.deletions.insert(total.deletions.end(), c.deletions.begin(), c.deletions.end());
        total.token = c.token;
        since = c.token;
        // The count ends the loop after 1001 pages, so a database that keeps promising more cannot
        // hang a test.
        if (!c.moreComing || count > 1000) break;
    }
    if (pages) *pages = count;
    return total;
}

// Runs fn in a child process; gives its pid. The child's status: 0 when fn
// gave true, 1 when false, 2 when it threw.
template <class Fn>
pid_t inChild(Fn&& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 0;
        // An exception must not unwind into the child's copy of the test, and _exit skips the exit
        // handlers inherited from the parent.
        try {
            status = fn() ? 0 : 1;
        } catch (...) {
            status = 2;
        }
        ::_exit(status);
    }
    return pid;
}

inline int waitFor(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by signal 9 gives 137, which cannot be taken for the statuses 0 to 2 of
    // inChild.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace morvane::clouddbtest
