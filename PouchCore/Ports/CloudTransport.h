#pragma once
// The cloud port. The engine speaks to the cloud only in three plain values:
// CloudRecord (one sealed record to store, or one that was fetched),
// CloudAccount (the state of the cloud account) and CloudSendResult (what
// became of a send). Results come back through a CloudTransportDelegate,
// which the engine implements. A transport never looks inside a payload: it
// is a sealed envelope.
//
// Every failing operation throws PouchError; failures of single records are
// never thrown, they come back in CloudSendResult.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Async/Task.h"
#include "model/EnumText.h"
#include "model/LocalizedText.h"
#include "model/PouchError.h"

namespace morvane {

using CloudBytes = std::vector<std::uint8_t>;

// One record of the zone. `systemFields` is the server's bookkeeping of the
// last copy this machine saw or saved; the engine keeps it and hands it back
// unchanged with the next save of the same name. Absent and present-but-empty
// system fields differ.
struct CloudRecord {
    std::string recordName;
    std::string recordType;
    CloudBytes payload;
    std::int64_t v = 0;
    std::optional<CloudBytes> systemFields;

    friend bool operator==(const CloudRecord&, const CloudRecord&) = default;
};

// For test output: the name, type, payload size, v and system-field size,
// never the payload's bytes.
void PrintTo(const CloudRecord& record, std::ostream* out);

enum class CloudAccount { available, noAccount, restricted, temporarilyUnavailable, couldNotDetermine };

template <>
struct EnumText<CloudAccount> {
    using C = CloudAccount;
    static constexpr EnumNames<C, 5> names{{{
        {C::available, "available"},
        {C::noAccount, "noAccount"},
        {C::restricted, "restricted"},
        {C::temporarilyUnavailable, "temporarilyUnavailable"},
        {C::couldNotDetermine, "couldNotDetermine"},
    }}};
};

// The outcome of one sent batch.
struct CloudSendResult {
    struct Saved {
        std::string name;
        CloudBytes systemFields;  // of the copy the server now holds
        friend bool operator==(const Saved&, const Saved&) = default;
    };
    struct Conflict {
        std::string name;
        CloudRecord server;  // the newer copy the server holds
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    struct Failed {
        std::string name;
        std::string code;       // the cause, as an error name ("zoneNotFound")
        bool retrying = false;  // the transport keeps the change and tries again itself
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::vector<Saved> saved;
    std::vector<Conflict> conflicts;
    std::vector<Failed> failed;
    std::vector<std::string> deleted;  // confirmed, or not held by the server

    bool isEmpty() const { return saved.empty() && conflicts.empty() && failed.empty() && deleted.empty(); }
    friend bool operator==(const CloudSendResult&, const CloudSendResult&) = default;
};

// Implemented by the engine. Every call arrives on the main executor, one at
// a time, and returns nothing.
class CloudTransportDelegate {
public:
    virtual ~CloudTransportDelegate() = default;
    // Records that changed on the server (with their system fields) and names
    // deleted there; never both empty.
    virtual void cloudFetched(const std::vector<CloudRecord>& records, const std::vector<std::string>& deleted) = 0;
    // The outcome of one sent batch; never all four lists empty.
    virtual void cloudSent(const CloudSendResult& result) = 0;
    // The zone is gone from the server; the engine answers with ensureZone().
    virtual void cloudZoneDeleted() = 0;
    // The account was signed out or switched; the state read right after.
    virtual void cloudAccountChanged(CloudAccount account) = 0;
    virtual void cloudSignedIn() = 0;
    // New bytes to keep for the next start(); opaque to the engine.
    virtual void cloudStateChanged(const CloudBytes& state) = 0;
};

// Implementations are shared objects held by the environment. The engine
// calls them on the main executor.
class CloudTransport {
public:
    virtual ~CloudTransport() = default;

    // Held weakly; none until the engine sets it (before start()).
    std::shared_ptr<CloudTransportDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<CloudTransportDelegate> delegate) { delegate_ = std::move(delegate); }

    // Begins the session. `state` is the last bytes handed to
    // cloudStateChanged(), none on the first start. Throws PouchError.
    virtual void start(const std::optional<CloudBytes>& state) = 0;
    // Ends the session; queued saves not yet sent are forgotten.
    virtual void stop() = 0;
    // The current account state; never fails.
    virtual Task<CloudAccount> accountStatus() = 0;
    // A stable, opaque identifier of the signed-in account. Throws PouchError.
    virtual Task<std::string> accountIdentity() = 0;
    // Asks for the zone to be created again with the next send.
    virtual void ensureZone() = 0;
    // Hands over records to store and names to delete; returns at once, the
    // outcome arrives through cloudSent().
    virtual void enqueue(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes) = 0;
    // Sends what is queued now. Throws PouchError.
    virtual Task<void> sendNow() = 0;
    // Fetches the changes since the last fetch; what it finds reaches the
    // delegate before it returns. Throws PouchError.
    virtual Task<void> fetchNow() = 0;

private:
    std::weak_ptr<CloudTransportDelegate> delegate_;
};

// The message of `noICloud` that every transport gives when sync cannot run
// for want of a usable account (not signed in, not started, not entitled).
LocalizedText cloudSignInMessage();
// PouchError `noICloud` with that message.
PouchError cloudNotSignedIn();

}  // namespace morvane
