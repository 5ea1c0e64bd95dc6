#pragma once
// The cloud database kept on a PostgreSQL server, for a pouch shared by
// several computers. The server is named by a postgresql:// URL without a
// password (the one line of $XDG_CONFIG_HOME/Morvane/cloud); the password
// comes from the password source (the Secret Service in the live database)
// or, when it has none, from libpq's password file. The server sees only
// sealed records.
//
// Everything lives in the schema "morvane" of the named database: the
// account's identity (a random id made with the schema), the zones with
// their incarnations, the records with their change tags and the change
// sequence. The schema is made on first use and carries its version.
//
// - No URL set up: account status noAccount, operations notAuthenticated.
// - A server that cannot be reached, or a connection lost on the way:
//   temporarilyUnavailable, networkUnavailable / networkFailure.
// - A refused login: noAccount, notAuthenticated with a message of its own.
// - A database that holds another program's "morvane" schema, or one of
//   another version: temporarilyUnavailable, accountTemporarilyUnavailable.
// - Records of the types "Item" and "Device" with a payload of at most
//   900,000 bytes; all payloads together at most the quota.
//
// Every write is one transaction that first locks the sequence row, so the
// writers of all computers take turns: of two saves of one record with the
// same tag, one is stored and the other gets the stored copy back. A writer
// that waits longer than the lock timeout gives up with zoneBusy. Every
// statement is prepared once per connection and given its values as bound
// parameters. A call that finds its connection gone before it committed
// anything connects again and runs once more. A server that sends nothing
// for the idle time-out while a statement waits is taken as lost with the
// connection, so that no call waits for ever.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "PouchCore/Ports/CloudDatabase.h"
#include "model/SecretBytes.h"

struct pg_conn;

namespace morvane {

// Where the server is, from a URL: the key the password is kept under.
struct PostgresTarget {
    std::string url;
    std::string host;  // as the URL gives it (empty: libpq's default)
    std::string port;
    std::string user;
    std::string database;

    // "user@host:port/database": the name of the server's password in the
    // Secret Service.
    std::string key() const;
    // The URL's parts; none for a line that is not a postgresql:// or
    // postgres:// URL libpq can read, or that carries a password. Throws
    // CloudDatabaseError when such a URL meets a system without libpq.
    static std::optional<PostgresTarget> parse(const std::string& url);
};

class PostgresCloudDatabase final : public CloudDatabase {
public:
    // Gives the server's URL: none when no server is set up.
    using Locator = std::function<std::optional<std::string>()>;
    // Gives the password for the target; none to leave it to libpq's
    // password file. Called at each connection, off the main thread.
    using PasswordSource = std::function<std::optional<SecretBytes>(const PostgresTarget&)>;

    struct Options {
        int connectTimeoutSeconds = 5;
        int lockTimeoutMs = 5000;             // how long a writer waits for another
        int idleTimeoutMs = 30000;            // how long a call waits without a byte from the server
        std::size_t pageRecords = 200;        // zone changes per page when the caller gives no limit
        std::size_t pageBytes = 16u << 20;    // payload bytes per page (at least one record)
        std::uint64_t quotaBytes = 1ull << 30;  // all stored payloads of the account
    };

    static constexpr std::size_t payloadLimit = 900'000;
    static constexpr const char* channel = "morvane_changes";

    PostgresCloudDatabase(Locator locate, PasswordSource password);
    PostgresCloudDatabase(Locator locate, PasswordSource password, Options options);
    ~PostgresCloudDatabase() override;
    PostgresCloudDatabase(const PostgresCloudDatabase&) = delete;
    PostgresCloudDatabase& operator=(const PostgresCloudDatabase&) = delete;

    CloudAccount accountStatus() override;
    std::string accountIdentity() override;
    void saveZone(const std::string& zone) override;
    void deleteZone(const std::string& zone) override;
    CloudModifyResult modifyRecords(const std::string& zone, const std::vector<CloudRecord>& saves,
                                    const std::vector<std::string>& deletes) override;
    CloudDatabaseChanges databaseChanges(const std::optional<CloudChangeToken>& since) override;
    CloudZoneChanges zoneChanges(const std::string& zone, const std::optional<CloudChangeToken>& since,
                                 std::size_t maxRecords) override;
    // Listens on the server's change channel on a connection of its own;
    // another computer's commit calls onChange.
    std::unique_ptr<CloudChangeWatch> watchChanges(std::function<void()> onChange) override;

    // The zone as the user deletes it from outside (the storage settings):
    // later reads and saves fail with userDeletedZone until it is made again.
    void userDeleteZone(const std::string& zone);

    // Waits until the socket is ready (for writing when asked) at most `ms`;
    // false to give up.
    using Waiter = std::function<bool(int fd, bool forWrite, int ms)>;
    // A connection to the server of the URL; throws CloudDatabaseError. With
    // a waiter the connection is made step by step and the waiter may give
    // up. The caller closes it with PQfinish.
    static pg_conn* connectTo(const std::string& url, const PasswordSource& password, int connectTimeoutSeconds,
                              const Waiter& wait = {});

    // One server connection with its prepared statements (internal).
    class Connection;

private:
    class Watch;
    enum class ZoneState { live = 0, deleted = 1, userDeleted = 2 };
    struct Zone {
        std::string incarnation;
        ZoneState state;
    };

    // Runs fn on the connection of the current URL (under mutex_): once
    // more on a fresh connection when the first one was found gone before
    // anything was committed.
    template <class Fn>
    auto withConnection(Fn&& fn);
    Connection& connect();
    void removeZone(const std::string& zone, ZoneState how);

    const Locator locate_;
    const PasswordSource password_;
    const Options options_;
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    std::string url_;
    std::string account_;
    // The backend of the connection that writes: its own changes wake no watcher.
    const std::shared_ptr<std::atomic<int>> backendPid_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace morvane
