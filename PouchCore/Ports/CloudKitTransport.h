#pragma once
// The live cloud transport. It keeps the pouch's records in one zone
// ("Pouch") of the account's private cloud database. Sending, and fetching
// while the agent runs, are left to a sync engine (CloudSyncEngine), which
// schedules its own work on its own threads; the transport's Session feeds
// it the records to save and delete and turns its events into delegate
// calls on the main executor. fetchNow adds a direct check with change
// tokens of its own. The transport's resumable state (`Tokens`) reaches the
// engine through cloudStateChanged().
//
// The transport must be held by a shared pointer (make()): deliveries hold
// it weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/CloudDatabase.h"
#include "PouchCore/Ports/CloudSyncEngine.h"
#include "PouchCore/Ports/CloudTransport.h"
#include "model/Async/Executor.h"

namespace morvane {

class CloudKitTransport final : public CloudTransport, public std::enable_shared_from_this<CloudKitTransport> {
public:
    static constexpr const char* defaultContainer = "iCloud.dev.morvane.app";
    static constexpr const char* defaultZone = "Pouch";
    static constexpr std::size_t payloadLimit = 900'000;
    static const std::vector<std::string>& allowedRecordTypes();

    // Makes the sync engine of a session; the live one by default.
    using EngineFactory = std::function<std::shared_ptr<SyncEngine>(SyncEngineConfiguration)>;

    // The transport's resumable state: the sync engine's state and the
    // direct check's two change tokens. JSON: {"engine", "database", "zone"},
    // each a base64 string, absent parts left out.
    struct Tokens {
        std::optional<CloudBytes> engine;
        std::optional<CloudBytes> database;
        std::optional<CloudBytes> zone;

        CloudBytes toJSONBytes() const;
        // None for bytes that are not this JSON form (a present key whose
        // value is not base64 text fails the whole read; null counts as
        // absent; other keys are ignored).
        static std::optional<Tokens> fromJSONBytes(const CloudBytes& bytes);
        friend bool operator==(const Tokens&, const Tokens&) = default;
    };

    // The check fetchNow makes beside the sync engine: one database-changes
    // read and one page of the zone's changes, with the transport's tokens.
    struct DirectCheck {
        struct Result {
            std::vector<CloudRecord> records;
            std::vector<std::string> deletions;
            bool zoneDeleted = false;
            bool moreComing = false;
            std::optional<CloudBytes> databaseToken;
            std::optional<CloudBytes> zoneToken;
        };
        // One pass; blocks (run it off the main thread). Throws PouchError
        // (cloudPouchError of the database's error).
        static Result run(CloudDatabase& database, const std::string& zone,
                          const std::optional<CloudBytes>& databaseToken, const std::optional<CloudBytes>& zoneToken);
        static CloudDatabaseChanges databaseChanges(CloudDatabase& database,
                                                    const std::optional<CloudChangeToken>& since);
        static CloudZoneChanges zoneChanges(CloudDatabase& database, const std::string& zone,
                                            const std::optional<CloudChangeToken>& since);
        // A token's bytes; none for no token.
        static std::optional<CloudBytes> archiveToken(const std::optional<CloudChangeToken>& token);
        // None for absent bytes or bytes that are not a token.
        static std::optional<CloudChangeToken> unarchiveToken(const std::optional<CloudBytes>& bytes);
    };

    // The sync engine's delegate for one run of the transport, from start()
    // to stop(). Its tables are guarded by one lock; the engine calls it on
    // its own threads, and everything it does to the transport goes through
    // deliver() to the main executor.
    class Session final : public SyncEngineDelegate, public std::enable_shared_from_this<Session> {
    public:
        // A save handed over; shared so that a batch's snapshot copies no payload.
        struct Outgoing {
            std::shared_ptr<const CloudRecord> record;
            std::uint64_t generation = 0;
        };

        Session(std::shared_ptr<CloudDatabase> container, std::string zoneID, std::weak_ptr<CloudKitTransport> owner,
                Executor& main);
        ~Session() override;

        // Creates the engine (automatic syncing on) and queues the zone's save.
        void startEngine(const std::optional<SyncEngineSerialization>& serialization, const EngineFactory& factory);
        // Marks the session stopped (no delivery is scheduled after it) and
        // gives the engine it ran, now cleared, for cancelling.
        std::shared_ptr<SyncEngine> stop();

        void enqueue(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes);
        void ensureZone();
        std::shared_ptr<SyncEngine> engine() const;
        const std::string& zoneID() const { return zoneID_; }
        const std::shared_ptr<CloudDatabase>& container() const { return container_; }

        // SyncEngineDelegate, on the engine's threads.
        void handleEvent(const SyncEvent& event, SyncEngine& engine) override;
        std::optional<RecordZoneChangeBatch> nextRecordZoneChangeBatch(const SendChangesContext& context,
                                                                       SyncEngine& engine) override;
        FetchChangesOptions nextFetchChangesOptions(const FetchChangesContext& context, SyncEngine& engine) override;

        // A look at the tables, for tests.
        bool stopped() const;
        std::optional<std::uint64_t> pendingGeneration(const std::string& name) const;
        std::optional<CloudRecord> pendingRecord(const std::string& name) const;
        std::optional<std::uint64_t> inFlightGeneration(const std::string& name) const;
        std::uint64_t generation() const;

    private:
        void track(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes);
        void deliver(std::function<void(CloudKitTransport&)> closure);
        void handleSentChanges(const SyncEvent::SentRecordZoneChanges& event, SyncEngine& engine);

        const std::shared_ptr<CloudDatabase> container_;
        const std::string zoneID_;
        const std::weak_ptr<CloudKitTransport> owner_;
        Executor& main_;

        mutable std::mutex lock_;
        std::shared_ptr<SyncEngine> engineRef_;
        bool stopped_ = false;
        std::map<std::string, Outgoing> pending_;
        std::map<std::string, std::uint64_t> inFlight_;
        std::uint64_t generation_ = 0;
    };

    // `database` plays the account's private database; `main` is the executor
    // every delegate call and asynchronous operation runs on.
    static std::shared_ptr<CloudKitTransport> make(Executor& main, std::shared_ptr<CloudDatabase> database,
                                                   std::string container = defaultContainer,
                                                   std::string zone = defaultZone, EngineFactory engineFactory = {});
    ~CloudKitTransport() override;
    CloudKitTransport(const CloudKitTransport&) = delete;
    CloudKitTransport& operator=(const CloudKitTransport&) = delete;

    void start(const std::optional<CloudBytes>& state) override;
    void stop() override;
    Task<CloudAccount> accountStatus() override;
    Task<std::string> accountIdentity() override;
    void ensureZone() override;
    void enqueue(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes) override;
    Task<void> sendNow() override;
    Task<void> fetchNow() override;

    // Writes `tokens` as JSON and hands the bytes to cloudStateChanged().
    void persistTokens();

    const Tokens& tokens() const { return tokens_; }
    const std::shared_ptr<Session>& session() const { return session_; }

    // A server record to the engine's value: "payload" from the plain field,
    // else the encrypted value, else empty; "v" or 0; system fields always.
    static CloudRecord cloudRecord(const SyncRecord& record);
    // The record to send for `id`: the archived system fields when they
    // belong to this identifier and type, else a new record; then the fields.
    static SyncRecord makeCKRecord(const SyncRecordID& id, const CloudRecord& record);

private:
    CloudKitTransport(Executor& main, std::shared_ptr<CloudDatabase> database, std::string container,
                      std::string zone, EngineFactory engineFactory);

    Executor& main_;
    const std::shared_ptr<CloudDatabase> database_;
    const std::string containerID_;
    const std::string zoneName_;
    const EngineFactory engineFactory_;
    std::shared_ptr<Session> session_;
    Tokens tokens_;
};

}  // namespace morvane
