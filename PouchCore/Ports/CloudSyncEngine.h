#pragma once
// The sync engine: keeps a list of pending changes (zones to save or delete,
// records to save or delete), sends them to the cloud database in batches
// that its delegate builds, fetches what changed on the server with change
// tokens of its own, notices when the account changes, and reports all of
// it to its delegate as events, on the engine's own threads.
//
// SyncEngine is the narrow seam the cloud transport's session sees; tests
// put a fake engine behind it. CloudSyncEngine is the engine over a
// CloudDatabase: with automatic syncing on, a worker thread sends shortly
// after changes are added and polls the database for changes and account
// switches.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "PouchCore/Ports/CloudDatabase.h"
#include "model/JSONValue.h"

namespace morvane {

// A record's identity: its name within a zone.
struct SyncRecordID {
    std::string zone;
    std::string name;
    friend auto operator<=>(const SyncRecordID&, const SyncRecordID&) = default;
};

using SyncFieldValue = std::variant<CloudBytes, std::int64_t, std::string>;

// One record as the engine moves it: a type, plain fields, encrypted values
// and, for a copy the server gave out, its system fields (the tag
// bookkeeping).
struct SyncRecord {
    SyncRecordID id;
    std::string recordType;
    std::map<std::string, SyncFieldValue> fields;
    std::map<std::string, SyncFieldValue> encryptedValues;
    std::optional<CloudSystemFields> system;  // none for a record made here

    // The system fields archived as bytes; a record made here gives fields
    // without a tag.
    CloudBytes encodeSystemFields() const;
    // A record with no fields from archived system fields; none for bytes
    // that are not system fields.
    static std::optional<SyncRecord> fromSystemFields(const CloudBytes& bytes);

    // The database's form: "payload" (a plain field, else an encrypted value,
    // else empty) and "v" (0 when missing).
    CloudRecord toCloudRecord() const;
    // The size of the payload toCloudRecord() would carry.
    std::size_t payloadSize() const;
    static SyncRecord fromCloudRecord(const std::string& zone, const CloudRecord& record);

    friend bool operator==(const SyncRecord&, const SyncRecord&) = default;
};

// A failure of one change, with the server's copy for a stale tag (14).
struct SyncError {
    int code = 0;
    std::optional<SyncRecord> serverRecord;
    friend bool operator==(const SyncError&, const SyncError&) = default;
};

struct PendingRecordZoneChange {
    enum class Kind { save, remove };
    Kind kind = Kind::save;
    SyncRecordID id;
    static PendingRecordZoneChange save(SyncRecordID id) { return {Kind::save, std::move(id)}; }
    static PendingRecordZoneChange remove(SyncRecordID id) { return {Kind::remove, std::move(id)}; }
    friend bool operator==(const PendingRecordZoneChange&, const PendingRecordZoneChange&) = default;
};

struct PendingDatabaseChange {
    enum class Kind { saveZone, deleteZone };
    Kind kind = Kind::saveZone;
    std::string zone;
    friend bool operator==(const PendingDatabaseChange&, const PendingDatabaseChange&) = default;
};

// The engine's resumable state: pending changes, change tokens and the
// account last seen. Opaque to everyone but the engine; the transport keeps
// its JSON form.
struct SyncEngineSerialization {
    std::optional<std::string> account;
    std::optional<CloudBytes> databaseToken;
    std::map<std::string, CloudBytes> zoneTokens;
    std::vector<PendingDatabaseChange> pendingDatabaseChanges;
    std::vector<PendingRecordZoneChange> pendingRecordZoneChanges;

    JSONValue toJSON() const;
    // Throws JSONError for anything that is not this form.
    static SyncEngineSerialization fromJSON(const JSONValue& value);
    friend bool operator==(const SyncEngineSerialization&, const SyncEngineSerialization&) = default;
};

// The pending changes and tokens, safe to use from any thread. Adding a
// change that is already pending keeps the one pending (and its place).
class SyncEngineState {
public:
    SyncEngineState() = default;
    explicit SyncEngineState(const SyncEngineSerialization& restored);

    std::vector<PendingRecordZoneChange> pendingRecordZoneChanges() const;
    void add(const std::vector<PendingRecordZoneChange>& changes);
    void remove(const std::vector<PendingRecordZoneChange>& changes);

    std::vector<PendingDatabaseChange> pendingDatabaseChanges() const;
    void add(const std::vector<PendingDatabaseChange>& changes);
    void remove(const std::vector<PendingDatabaseChange>& changes);

    SyncEngineSerialization serialization() const;

    // For the engine itself.
    std::optional<CloudBytes> databaseToken() const;
    void setDatabaseToken(std::optional<CloudBytes> token);
    std::optional<CloudBytes> zoneToken(const std::string& zone) const;
    void setZoneToken(const std::string& zone, std::optional<CloudBytes> token);
    std::optional<std::string> account() const;
    void setAccount(std::optional<std::string> account);
    // Forgets tokens and pending changes (another account).
    void reset();
    // Called, outside the state's lock, after pending changes were added;
    // the engine schedules a send.
    void setOnAdd(std::function<void()> listener);
    // True once after every change.
    bool takeDirty();

private:
    void changed(std::unique_lock<std::mutex>& lock, bool added);

    mutable std::mutex mutex_;
    SyncEngineSerialization s_;
    bool dirty_ = false;
    std::function<void()> onAdd_;
};

// Which changes an operation covers.
struct SyncScope {
    enum class Kind { all, zones, records };
    Kind kind = Kind::all;
    std::set<std::string> zones;
    std::set<SyncRecordID> records;

    bool contains(const SyncRecordID& id) const;
    bool containsZone(const std::string& zone) const;
};

struct SendChangesOptions {
    SyncScope scope;
};
struct FetchChangesOptions {
    SyncScope scope;
};
struct SendChangesContext {
    SendChangesOptions options;
};
struct FetchChangesContext {
    FetchChangesOptions options;
};

// One batch of record changes to send. Built from pending changes with a
// record provider: a save whose provider gives no record is left out; a
// batch holds at most maxRecords records and, past the first, maxBytes of
// payload.
struct RecordZoneChangeBatch {
    using RecordProvider = std::function<std::optional<SyncRecord>(const SyncRecordID&)>;
    static constexpr std::size_t maxRecords = 200;
    static constexpr std::size_t maxBytes = 8'000'000;

    std::vector<SyncRecord> recordsToSave;
    std::vector<SyncRecordID> recordIDsToDelete;

    // None when nothing remains to send.
    static std::optional<RecordZoneChangeBatch> make(const std::vector<PendingRecordZoneChange>& changes,
                                                     const RecordProvider& provider);
};

// What the engine reports to its delegate.
struct SyncEvent {
    struct StateUpdate {
        SyncEngineSerialization serialization;
    };
    struct AccountChange {
        enum class Kind { signIn, signOut, switchAccounts };
        Kind kind = Kind::signIn;
    };
    struct FetchedDatabaseChanges {
        std::vector<std::string> modifications;  // zones
        std::vector<std::string> deletions;      // zones deleted, purged or reset
    };
    struct FetchedRecordZoneChanges {
        struct Deletion {
            SyncRecordID id;
            std::string recordType;
        };
        std::vector<SyncRecord> modifications;
        std::vector<Deletion> deletions;
    };
    struct SentDatabaseChanges {
        std::vector<std::string> savedZones;
        std::vector<std::pair<std::string, SyncError>> failedZoneSaves;
        std::vector<std::string> deletedZones;
        std::vector<std::pair<std::string, SyncError>> failedZoneDeletes;
    };
    struct SentRecordZoneChanges {
        struct FailedSave {
            SyncRecord record;
            SyncError error;
        };
        std::vector<SyncRecord> savedRecords;
        std::vector<FailedSave> failedRecordSaves;
        std::vector<SyncRecordID> deletedRecordIDs;
        std::map<SyncRecordID, SyncError> failedRecordDeletes;
    };
    // Progress notes (will/did fetch or send) that a delegate may ignore.
    struct Other {
        std::string what;
    };

    std::variant<StateUpdate, AccountChange, FetchedDatabaseChanges, FetchedRecordZoneChanges, SentDatabaseChanges,
                 SentRecordZoneChanges, Other>
        kind;
};

class SyncEngine;

// Called on the engine's threads.
class SyncEngineDelegate {
public:
    virtual ~SyncEngineDelegate() = default;
    virtual void handleEvent(const SyncEvent& event, SyncEngine& engine) = 0;
    virtual std::optional<RecordZoneChangeBatch> nextRecordZoneChangeBatch(const SendChangesContext& context,
                                                                           SyncEngine& engine) = 0;
    virtual FetchChangesOptions nextFetchChangesOptions(const FetchChangesContext& context, SyncEngine& engine) = 0;
};

class SyncEngine {
public:
    virtual ~SyncEngine() = default;
    virtual SyncEngineState& state() = 0;
    // Each blocks until done (callers run them off the main thread); the
    // events they cause reach the delegate before they return. Throw
    // CloudDatabaseError for a failure of the whole operation.
    virtual void fetchChanges(const FetchChangesOptions& options) = 0;
    virtual void sendChanges(const SendChangesOptions& options) = 0;
    // Stops the engine's own schedule and waits for a running operation to
    // end; later operations fail with operationCancelled (20).
    virtual void cancelOperations() = 0;
};

struct SyncEngineConfiguration {
    std::shared_ptr<CloudDatabase> database;
    std::optional<SyncEngineSerialization> stateSerialization;
    std::weak_ptr<SyncEngineDelegate> delegate;
    bool automaticallySync = true;
};

// When the engine's worker sends and polls.
struct CloudSyncEngineTiming {
    double sendDelaySeconds = 1.0;   // after changes were added
    double pollSeconds = 20.0;       // fetch and account check
    double retryMaxSeconds = 120.0;  // longest wait after failed sends (doubling from sendDelay)
};

// The engine over a CloudDatabase.
class CloudSyncEngine {
public:
    using Timing = CloudSyncEngineTiming;
    static constexpr int operationCancelled = 20;

    // Starts the engine's worker when automatic syncing is on. Dropping the
    // last reference stops it.
    static std::shared_ptr<SyncEngine> make(SyncEngineConfiguration configuration, Timing timing = {});

private:
    class Core;
    class Handle;
};

}  // namespace morvane
