/*
 * Stands in for the parties a cloud transport talks to, so a test can play a whole exchange in
 * memory. FakeSyncEngine is built from the configuration the transport hands over and passes
 * emitted events to the delegate named there, while RecordingDelegate sits at the far end and logs
 * what came out. ScriptedDatabase answers account and change reads from public members the test
 * sets, and keeps the token of each change read. The record builders share the account name
 * "account-1", so bytes from fieldsFor() can be compared with the system fields of a
 * serverRecord().
 */
#pragma once
// Helpers for the cloud transport tests: a delegate that writes down every
// call, a sync engine the test drives by hand, and a database whose answers
// the test scripts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Ports/CloudDatabase.h"
#include "PouchCore/Ports/CloudKitTransport.h"
#include "PouchCore/Ports/CloudSyncEngine.h"
#include "tests/ports/CloudDatabaseSupport.h"

namespace morvane::cloudtest {

using clouddbtest::bytesOf;
using clouddbtest::TempFolder;
using clouddbtest::textOf;

// An item record at version `v` (the cloud database tests' item() takes the
// fields first).
inline CloudRecord syncItem(const std::string& name, std::string_view payload, std::int64_t v = 1,
                        std::optional<CloudBytes> fields = std::nullopt) {
    return CloudRecord{name, "Item", bytesOf(payload), v, std::move(fields)};
}

// Writes down every delegate call in order; used on the main thread only.
class RecordingDelegate final : public CloudTransportDelegate {
public:
    struct Fetched {
        std::vector<CloudRecord> records;
        std::vector<std::string> deleted;
    };
    std::vector<std::string> calls;
    std::vector<Fetched> fetched;
    std::vector<CloudSendResult> sent;
    std::vector<CloudBytes> states;
    std::vector<CloudAccount> accounts;

    void cloudFetched(const std::vector<CloudRecord>& records, const std::vector<std::string>& deleted) override {
        // The call name and its arguments are pushed together, so the nth "fetched" in calls
        // belongs to the nth entry of the fetched list; the sent, account and state calls pair up
        // the same way.
        calls.push_back("fetched");
        fetched.push_back({records, deleted});
    }
    void cloudSent(const CloudSendResult& result) override {
        calls.push_back("sent");
        sent.push_back(result);
    }
    void cloudZoneDeleted() override { calls.push_back("zoneDeleted"); }
    void cloudAccountChanged(CloudAccount account) override {
        calls.push_back("accountChanged");
        accounts.push_back(account);
    }
    void cloudSignedIn() override { calls.push_back("signedIn"); }
    void cloudStateChanged(const CloudBytes& state) override {
        calls.push_back("state");
        states.push_back(state);
    }
    // The calls without the state hand-overs.
    std::vector<std::string> callsButState() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c != "state") out.push_back(c);
        return out;
    }
    // Every fetched record name, in order.
    std::vector<std::string> fetchedNames() const {
        std::vector<std::string> out;
        for (const auto& f : fetched)
            for (const auto& r : f.records) out.push_back(r.recordName);
        return out;
    }
    std::vector<std::string> fetchedDeletions() const {
        std::vector<std::string> out;
        for (const auto& f : fetched) out.insert(out.end(), f.deleted.begin(), f.deleted.end());
        return out;
    }
    // Assigning a fresh object empties the log and all argument lists together, so their positions
    // keep matching.
    void clear() { *this = RecordingDelegate(); }
};

// A sync engine that does nothing by itself: the test emits its events and
// asks its delegate for batches, as the engine's thread would.
class FakeSyncEngine final : public SyncEngine {
public:
    // configuration is declared before state_, so it is already filled when state_ reads the
    // serialization from it; without one the state starts empty.
    explicit FakeSyncEngine(SyncEngineConfiguration c)
        : configuration(std::move(c)), state_(configuration.stateSerialization.value_or(SyncEngineSerialization{})) {}

    SyncEngineState& state() override { return state_; }
    void fetchChanges(const FetchChangesOptions&) override {
        // Order matters: the count goes up first, then the hook runs, then the error is thrown. A
        // hook can therefore emit events from a fetch that still ends in failure.
        ++fetches;
        if (onFetch) onFetch(*this);
        if (fetchError) throw CloudDatabaseError(*fetchError, "scripted");
    }
    void sendChanges(const SendChangesOptions&) override {
        ++sends;
        if (onSend) onSend(*this);
        if (sendError) throw CloudDatabaseError(*sendError, "scripted");
    }
    void cancelOperations() override {
        // Counted before the wait, so a test can see that the cancellation has begun while it is
        // still held.
        ++cancels;
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so a release that came earlier is not missed
        // and an unheld cancel returns at once.
        cv_.wait(lock, [&] { return !cancelHangs_; });
    }

    // Makes cancelOperations() wait until released.
    void holdCancel() {
        std::lock_guard lock(mutex_);
        cancelHangs_ = true;
    }
    void releaseCancel() {
        {
            std::lock_guard lock(mutex_);
            cancelHangs_ = false;
        }
        // Notified after the lock is dropped, so the woken thread does not run straight into a
        // mutex that is still held.
        cv_.notify_all();
    }

    // The configuration holds the delegate weakly: once its owner lets go this gives null, emit()
    // does nothing and nextBatch() returns no batch.
    std::shared_ptr<SyncEngineDelegate> delegate() const { return configuration.delegate.lock(); }
    template <class E>
    void emit(E event) {
        // The delegate handles the event on the calling thread before emit() returns; a local
        // shared pointer keeps it alive for the call.
        if (auto d = delegate()) d->handleEvent(SyncEvent{std::move(event)}, *this);
    }
    std::optional<RecordZoneChangeBatch> nextBatch(SyncScope scope = {}) {
        // A missing delegate and a delegate with nothing to send both give nullopt, so a test that
        // must tell them apart has to hold the delegate itself.
        auto d = delegate();
        if (!d) return std::nullopt;
        return d->nextRecordZoneChangeBatch(SendChangesContext{SendChangesOptions{std::move(scope)}}, *this);
    }

    SyncEngineConfiguration configuration;
    std::atomic<int> fetches{0};
    std::atomic<int> sends{0};
    std::atomic<int> cancels{0};
    // Both errors stay set until the test changes them, so every later call fails with the same
    // code.
    std::optional<int> fetchError;
    std::optional<int> sendError;
    std::function<void(FakeSyncEngine&)> onFetch;
    std::function<void(FakeSyncEngine&)> onSend;

private:
    SyncEngineState state_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelHangs_ = false;
};

// A database whose change reads the test scripts; everything else is a
// small map without tags. Reads come from the transport's worker threads
// while the test waits.
class ScriptedDatabase final : public CloudDatabase {
public:
    CloudAccount status = CloudAccount::available;
    // Changing this does not change the tokens below, which carry a fixed "account-1".
    std::string identity = "account-1";
    std::function<CloudDatabaseChanges(const std::optional<CloudChangeToken>&)> onDatabaseChanges;
    std::function<CloudZoneChanges(const std::string&, const std::optional<CloudChangeToken>&)> onZoneChanges;
    std::atomic<int> databaseCalls{0};
    std::atomic<int> zoneCalls{0};
    // One entry per call in call order, with nullopt for a read from the beginning. It is filled
    // without a lock, so read it once the calls are over.
    std::vector<std::optional<CloudChangeToken>> databaseSince;
    std::vector<std::optional<CloudChangeToken>> zoneSince;

    static CloudChangeToken databaseToken(std::int64_t seq) {
        return CloudChangeToken(CloudChangeToken::Kind::database, "account-1", "", seq);
    }
    static CloudChangeToken zoneToken(std::int64_t seq) {
        // The token names zone "z1", not the "Pouch" that the record builders default to.
        return CloudChangeToken(CloudChangeToken::Kind::zone, "account-1", "z1", seq);
    }

    CloudAccount accountStatus() override { return status; }
    std::string accountIdentity() override {
        // Any status but available makes the identity read throw, whatever identity holds.
        if (status != CloudAccount::available) throw CloudDatabaseError(CloudErrorCode::notAuthenticated, "none");
        return identity;
    }
    void saveZone(const std::string&) override {}
    void deleteZone(const std::string&) override {}
    CloudModifyResult modifyRecords(const std::string&, const std::vector<CloudRecord>& saves,
                                    const std::vector<std::string>& deletes) override {
        CloudModifyResult result;
        // Each save is reported as stored with an empty second value, and each delete as done;
        // nothing is kept for later reads.
        for (const auto& s : saves) result.saved.push_back({s.recordName, {}});
        result.deleted = deletes;
        return result;
    }
    CloudDatabaseChanges databaseChanges(const std::optional<CloudChangeToken>& since) override {
        ++databaseCalls;
        databaseSince.push_back(since);
        // The token is recorded before the script runs, so a script that throws still leaves its
        // call in the count and the list.
        if (onDatabaseChanges) return onDatabaseChanges(since);
        return CloudDatabaseChanges{{}, {}, databaseToken(1)};
    }
    CloudZoneChanges zoneChanges(const std::string& zone, const std::optional<CloudChangeToken>& since,
                                 std::size_t) override {
        ++zoneCalls;
        zoneSince.push_back(since);
        if (onZoneChanges) return onZoneChanges(zone, since);
        // Without a script each read finds no changes and gives token 1, whatever zone or token
        // was asked for.
        return CloudZoneChanges{{}, {}, zoneToken(1), false};
    }
};

// The system fields the SQLite database would give a record.
inline CloudBytes fieldsFor(const std::string& name, const std::string& tag, const std::string& zone = "Pouch",
                            const std::string& type = "Item") {
    // Only the tag and the name must be given; the result is the encoded form, as a CloudRecord
    // carries it.
    return CloudSystemFields{"account-1", zone, name, type, tag}.encode();
}

// A server record as the engine reports it.
inline SyncRecord serverRecord(const std::string& name, std::string_view payload, std::int64_t v, const std::string& tag,
                               const std::string& zone = "Pouch") {
    SyncRecord r;
    r.id = SyncRecordID{zone, name};
    r.recordType = "Item";
    r.fields["payload"] = bytesOf(payload);
    r.fields["v"] = v;
    // Kept decoded here; its encoded form equals fieldsFor(name, tag, zone), which the tests use
    // as the expected value.
    r.system = CloudSystemFields{"account-1", zone, name, "Item", tag};
    return r;
}

}  // namespace morvane::cloudtest
