#pragma once
// The cloud database: the private database of the signed-in cloud account,
// as the cloud transport's session sees it. Records live in named zones;
// every stored record carries a change tag, handed out in its system fields;
// a save whose system fields do not name the stored tag is refused with the
// server's copy; changes are read from change tokens; zones can be deleted
// and created again.
//
// Every operation blocks until the database has answered and is safe to call
// from any thread: callers run it off the main thread. Failures throw
// CloudDatabaseError with the error numbers of the cloud service
// (CloudErrorCode); failures of single records come back in the result.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "PouchCore/Ports/CloudTransport.h"

namespace morvane {

// The cloud service's error numbers that the database gives.
namespace CloudErrorCode {
inline constexpr int internalError = 1;
inline constexpr int networkUnavailable = 3;      // the server cannot be reached
inline constexpr int networkFailure = 4;          // the connection was lost on the way
inline constexpr int serviceUnavailable = 6;
inline constexpr int notAuthenticated = 9;        // no account
inline constexpr int unknownItem = 11;            // deleting a record the zone does not hold
inline constexpr int invalidArguments = 12;       // a bad record name, type or zone name
inline constexpr int serverRecordChanged = 14;    // a stale tag; carries the server's copy
inline constexpr int changeTokenExpired = 21;     // start again without a token
inline constexpr int zoneBusy = 23;               // another writer held the database too long
inline constexpr int quotaExceeded = 25;          // the storage is full
inline constexpr int zoneNotFound = 26;           // never made, or deleted by a device
inline constexpr int limitExceeded = 27;          // a payload over the limit
inline constexpr int userDeletedZone = 28;        // deleted by the user from outside
inline constexpr int accountTemporarilyUnavailable = 36;  // the database cannot be opened
}  // namespace CloudErrorCode

class CloudDatabaseError : public std::runtime_error {
public:
    CloudDatabaseError(int code, const std::string& message, std::optional<CloudRecord> serverRecord = std::nullopt)
        : std::runtime_error(message), code_(code), serverRecord_(std::move(serverRecord)) {}
    int code() const noexcept { return code_; }
    // With serverRecordChanged: the copy the server holds, with its system fields.
    const std::optional<CloudRecord>& serverRecord() const noexcept { return serverRecord_; }

private:
    int code_;
    std::optional<CloudRecord> serverRecord_;
};

// The bookkeeping a database hands out with a record: which database, zone,
// record and type it belongs to and the change tag of the copy. Opaque to
// everyone but the database; the session reads it only to check that the
// fields belong to the record it is about to save.
struct CloudSystemFields {
    std::string database;  // the account's identity
    std::string zone;
    std::string recordName;
    std::string recordType;
    std::string tag;

    CloudBytes encode() const;
    // None for bytes that are not system fields of this form.
    static std::optional<CloudSystemFields> decode(const CloudBytes& bytes);
    friend bool operator==(const CloudSystemFields&, const CloudSystemFields&) = default;
};

// A position in a change history. Opaque bytes to its holder; fromBytes
// gives none for bytes that are not a token (the holder then starts over).
class CloudChangeToken {
public:
    enum class Kind { database, zone };

    CloudChangeToken(Kind kind, std::string database, std::string zoneIncarnation, std::int64_t seq);

    const CloudBytes& bytes() const { return bytes_; }
    static std::optional<CloudChangeToken> fromBytes(const CloudBytes& bytes);

    Kind kind() const { return kind_; }
    const std::string& database() const { return database_; }
    const std::string& zoneIncarnation() const { return incarnation_; }  // empty for database tokens
    std::int64_t seq() const { return seq_; }

    friend bool operator==(const CloudChangeToken& a, const CloudChangeToken& b) { return a.bytes_ == b.bytes_; }

private:
    Kind kind_;
    std::string database_;
    std::string incarnation_;
    std::int64_t seq_;
    CloudBytes bytes_;
};

// The outcome of one modify call.
struct CloudModifyResult {
    struct Failure {
        std::string name;
        int code = 0;                            // CloudErrorCode
        std::optional<CloudRecord> serverRecord;  // serverRecordChanged: the server's copy
    };
    std::vector<CloudSendResult::Saved> saved;  // in the order of the saves
    std::vector<Failure> failedSaves;
    std::vector<std::string> deleted;  // in the order of the deletes
    std::vector<Failure> failedDeletes;
};

// What changed in the database since a database token.
struct CloudDatabaseChanges {
    std::vector<std::string> changed;  // zones that exist and have changes (or were made)
    std::vector<std::string> deleted;  // zones deleted since the token
    CloudChangeToken token;
};

// One page of a zone's changes since a zone token.
struct CloudZoneChanges {
    std::vector<CloudRecord> records;  // with their system fields, oldest change first
    std::vector<std::string> deletions;
    CloudChangeToken token;
    bool moreComing = false;
};

// Watching a database for other writers' changes; dropping it stops.
class CloudChangeWatch {
public:
    virtual ~CloudChangeWatch() = default;
};

class CloudDatabase {
public:
    virtual ~CloudDatabase() = default;

    // The account's state; never fails.
    virtual CloudAccount accountStatus() = 0;
    // The account's stable identity. Throws (notAuthenticated without an
    // account, accountTemporarilyUnavailable when it cannot be reached).
    virtual std::string accountIdentity() = 0;

    // Creates the zone; an existing zone stays as it is.
    virtual void saveZone(const std::string& zone) = 0;
    // Deletes the zone and every record in it; a missing zone is success.
    // Later reads and saves of the zone fail with zoneNotFound.
    virtual void deleteZone(const std::string& zone) = 0;

    // Saves, then deletes, in one step. A save is stored when the zone holds
    // no record of that name, or when its system fields name the stored copy
    // (same database, zone, name, type and tag); otherwise it fails with
    // serverRecordChanged and the server's copy. A delete of a name the zone
    // does not hold fails with unknownItem. Throws when the whole call fails
    // (nothing is then changed).
    virtual CloudModifyResult modifyRecords(const std::string& zone, const std::vector<CloudRecord>& saves,
                                            const std::vector<std::string>& deletes) = 0;

    // The zones that changed or were deleted since `since` (none: since the
    // beginning). Throws changeTokenExpired for a token of another database
    // or from a history the database no longer has.
    virtual CloudDatabaseChanges databaseChanges(const std::optional<CloudChangeToken>& since) = 0;

    // One page of at most `maxRecords` changed or deleted records of the zone
    // since `since` (none: everything). Each name appears once, with its
    // current copy or as deleted. Throws zoneNotFound or userDeletedZone for
    // a missing zone, changeTokenExpired for a token of another database, of
    // an earlier life of the zone or from a history the database no longer
    // has.
    virtual CloudZoneChanges zoneChanges(const std::string& zone, const std::optional<CloudChangeToken>& since,
                                         std::size_t maxRecords) = 0;

    // Calls onChange, on a thread of the database's own, whenever another
    // writer may have changed the database (and after the watch had to
    // reconnect). None when the database cannot tell: its readers poll.
    virtual std::unique_ptr<CloudChangeWatch> watchChanges(std::function<void()> onChange) {
        (void)onChange;
        return nullptr;
    }
};

}  // namespace morvane
