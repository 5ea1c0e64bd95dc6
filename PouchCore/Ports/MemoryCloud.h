#pragma once
// The in-memory cloud. MemoryCloudServer is one record zone with change
// tags, a change log and an account; several MemoryCloud transports on one
// server behave like several machines on one account. The server also
// offers changes from outside (overwriting or deleting a record, deleting
// the zone), as another device or an attacker would make them.

#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PouchCore/Ports/CloudTransport.h"

namespace morvane {

class MemoryCloudServer {
public:
    struct Stored {
        CloudRecord record;  // without system fields
        std::int64_t tag = 0;
    };

    // What became of one save.
    struct SaveOutcome {
        enum class Kind { saved, conflict, failed };
        Kind kind = Kind::saved;
        CloudBytes systemFields;            // saved: of the new tag
        std::optional<CloudRecord> server;  // conflict: the stored copy with its system fields
        std::string error;                  // failed: the error name

        static SaveOutcome savedWith(CloudBytes fields) { return {Kind::saved, std::move(fields), std::nullopt, {}}; }
        static SaveOutcome conflictWith(CloudRecord record) { return {Kind::conflict, {}, std::move(record), {}}; }
        static SaveOutcome failedWith(std::string name) { return {Kind::failed, {}, std::nullopt, std::move(name)}; }
    };

    struct Changes {
        std::vector<CloudRecord> records;  // with the system fields of their tags
        std::vector<std::string> deleted;
        std::int64_t seq = 0;
    };

    explicit MemoryCloudServer(std::string accountName);

    bool online() const;
    void setOnline(bool online);
    CloudAccount account() const;
    void setAccount(CloudAccount account);
    bool full() const;
    void setFull(bool full);
    const std::string& accountName() const { return accountName_; }

    std::vector<std::string> recordNames() const;  // sorted ascending
    std::optional<CloudBytes> payload(const std::string& name) const;
    std::vector<CloudBytes> allPayloads() const;
    bool zoneMissing() const;
    std::int64_t zoneEpoch() const;

    // Changes from outside: no tag check, as another device or an attacker.
    void overwrite(const std::string& name, const CloudBytes& payload, const std::string& type);
    void attackerDelete(const std::string& name);
    void deleteZone();

    // The system fields of a tag: the UTF-8 text "tag:" and the tag.
    static CloudBytes systemFields(std::int64_t tag);
    // The tag those fields name; none for absent or any other bytes.
    static std::optional<std::int64_t> tag(const std::optional<CloudBytes>& systemFields);

private:
    friend class MemoryCloud;
    // The steps of a transport's send and fetch; each takes the lock.
    SaveOutcome save(const CloudRecord& record);
    void remove(const std::string& name);
    Changes changes(std::int64_t since) const;
    void markZonePresent();

    void removeLocked(const std::string& name);

    mutable std::mutex lock_;
    std::map<std::string, Stored> records_;
    std::vector<std::pair<std::int64_t, std::string>> log_;
    std::int64_t seq_ = 0;
    std::int64_t tagCounter_ = 0;
    std::int64_t zoneEpoch_ = 0;
    bool zone_ = true;
    bool online_ = true;
    CloudAccount account_ = CloudAccount::available;
    const std::string accountName_;
    bool full_ = false;
};

// The in-memory transport. Its operations are meant for the main executor
// and take no lock of their own.
class MemoryCloud final : public CloudTransport {
public:
    explicit MemoryCloud(std::shared_ptr<MemoryCloudServer> server);
    ~MemoryCloud() override;

    // The state text "token:epoch"; anything else leaves both as they were.
    void start(const std::optional<CloudBytes>& state) override;
    void stop() override;
    Task<CloudAccount> accountStatus() override;
    Task<std::string> accountIdentity() override;
    void ensureZone() override;
    void enqueue(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes) override;
    Task<void> sendNow() override;
    Task<void> fetchNow() override;

    bool isStarted() const { return started_; }
    std::size_t pendingCount() const { return pendingSaves_.size() + pendingDeletes_.size(); }
    std::int64_t sends() const { return sends_; }
    std::int64_t zoneRequests() const { return zoneRequests_; }
    std::int64_t token() const { return token_; }
    std::int64_t epoch() const { return epoch_; }

    // While set every send fails as offline and nothing is sent.
    bool sendBlocked() const { return sendBlocked_; }
    void setSendBlocked(bool blocked) { sendBlocked_ = blocked; }
    // While set every fetch waits until releaseFetch().
    bool fetchHangs() const { return fetchHangs_; }
    void setFetchHangs(bool hangs) { fetchHangs_ = hangs; }
    // Clears fetchHangs and resumes every waiting fetch, oldest first. Waiting
    // fetches must be released before the transport is dropped.
    void releaseFetch();
    std::size_t heldFetches() const { return held_.size(); }

    const std::shared_ptr<MemoryCloudServer>& server() const { return server_; }
    void setServer(std::shared_ptr<MemoryCloudServer> server) { server_ = std::move(server); }

private:
    struct Park;
    void checkAccount() const;
    CloudBytes stateBytes() const;

    std::shared_ptr<MemoryCloudServer> server_;
    std::int64_t token_ = 0;
    std::int64_t epoch_ = 0;
    std::map<std::string, CloudRecord> pendingSaves_;
    std::set<std::string> pendingDeletes_;
    bool started_ = false;
    bool needsZone_ = false;
    std::vector<std::coroutine_handle<>> held_;
    std::int64_t sends_ = 0;
    std::int64_t zoneRequests_ = 0;
    bool sendBlocked_ = false;
    bool fetchHangs_ = false;
};

}  // namespace morvane
