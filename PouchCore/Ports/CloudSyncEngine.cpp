#include "PouchCore/Ports/CloudSyncEngine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "PouchCore/Ports/CloudErrors.h"
#include "model/Base64.h"
#include "model/Async/WorkerPool.h"
#include "model/ThreadName.h"

namespace morvane {

// ---- records ----

CloudBytes SyncRecord::encodeSystemFields() const {
    if (system) return system->encode();
    return CloudSystemFields{"", id.zone, id.name, recordType, ""}.encode();
}

std::optional<SyncRecord> SyncRecord::fromSystemFields(const CloudBytes& bytes) {
    auto fields = CloudSystemFields::decode(bytes);
    if (!fields) return std::nullopt;
    SyncRecord record;
    record.id = SyncRecordID{fields->zone, fields->recordName};
    record.recordType = fields->recordType;
    record.system = std::move(*fields);
    return record;
}

namespace {

const CloudBytes* bytesField(const std::map<std::string, SyncFieldValue>& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end()) return nullptr;
    return std::get_if<CloudBytes>(&it->second);
}

}  // namespace

CloudRecord SyncRecord::toCloudRecord() const {
    CloudRecord out;
    out.recordName = id.name;
    out.recordType = recordType;
    if (const auto* payload = bytesField(fields, "payload")) {
        out.payload = *payload;
    } else if (const auto* hidden = bytesField(encryptedValues, "payload")) {
        out.payload = *hidden;
    }
    if (const auto it = fields.find("v"); it != fields.end())
        if (const auto* v = std::get_if<std::int64_t>(&it->second)) out.v = *v;
    if (system) out.systemFields = system->encode();
    return out;
}

std::size_t SyncRecord::payloadSize() const {
    if (const auto* payload = bytesField(fields, "payload")) return payload->size();
    if (const auto* hidden = bytesField(encryptedValues, "payload")) return hidden->size();
    return 0;
}

SyncRecord SyncRecord::fromCloudRecord(const std::string& zone, const CloudRecord& record) {
    SyncRecord out;
    out.id = SyncRecordID{zone, record.recordName};
    out.recordType = record.recordType;
    out.fields["payload"] = record.payload;
    out.fields["v"] = record.v;
    if (record.systemFields) out.system = CloudSystemFields::decode(*record.systemFields);
    return out;
}

// ---- serialization ----

namespace {

const char* kindText(PendingRecordZoneChange::Kind kind) {
    return kind == PendingRecordZoneChange::Kind::save ? "save" : "delete";
}
const char* kindText(PendingDatabaseChange::Kind kind) {
    return kind == PendingDatabaseChange::Kind::saveZone ? "saveZone" : "deleteZone";
}

CloudBytes bytesOf(const JSONValue& value, std::string_view what) {
    auto bytes = base64Decode(value.asString(what));
    if (!bytes) throw JSONError(std::string(what) + " is not base64");
    return std::move(*bytes);
}

const JSONValue& member(const JSONValue& object, std::string_view key) {
    const JSONValue* v = object.find(key);
    if (v == nullptr || v->isNull()) throw JSONError("missing " + std::string(key));
    return *v;
}

}  // namespace

JSONValue SyncEngineSerialization::toJSON() const {
    JSONValue out = JSONValue::object();
    out.set("v", 1);
    if (account) out.set("account", *account);
    if (databaseToken) out.set("database", base64Encode(*databaseToken));
    JSONValue zones = JSONValue::object();
    for (const auto& [zone, token] : zoneTokens) zones.set(zone, base64Encode(token));
    out.set("zones", std::move(zones));
    JSONValue::Array database;
    for (const auto& change : pendingDatabaseChanges) {
        JSONValue entry = JSONValue::object();
        entry.set("kind", kindText(change.kind));
        entry.set("zone", change.zone);
        database.push_back(std::move(entry));
    }
    out.set("pendingDatabase", std::move(database));
    JSONValue::Array records;
    for (const auto& change : pendingRecordZoneChanges) {
        JSONValue entry = JSONValue::object();
        entry.set("kind", kindText(change.kind));
        entry.set("zone", change.id.zone);
        entry.set("name", change.id.name);
        records.push_back(std::move(entry));
    }
    out.set("pendingRecords", std::move(records));
    return out;
}

SyncEngineSerialization SyncEngineSerialization::fromJSON(const JSONValue& value) {
    value.asObject("engine state");
    if (member(value, "v").asInt64("v") != 1) throw JSONError("unknown engine state version");
    SyncEngineSerialization s;
    if (const JSONValue* a = value.find("account"); a != nullptr && !a->isNull()) s.account = a->asString("account");
    if (const JSONValue* d = value.find("database"); d != nullptr && !d->isNull()) s.databaseToken = bytesOf(*d, "database");
    for (const auto& [zone, token] : member(value, "zones").asObject("zones")) s.zoneTokens[zone] = bytesOf(token, "zone token");
    for (const auto& entry : member(value, "pendingDatabase").asArray("pendingDatabase")) {
        const std::string& kind = member(entry, "kind").asString("kind");
        PendingDatabaseChange change;
        if (kind == "saveZone") {
            change.kind = PendingDatabaseChange::Kind::saveZone;
        } else if (kind == "deleteZone") {
            change.kind = PendingDatabaseChange::Kind::deleteZone;
        } else {
            throw JSONError("unknown database change kind");
        }
        change.zone = member(entry, "zone").asString("zone");
        s.pendingDatabaseChanges.push_back(std::move(change));
    }
    for (const auto& entry : member(value, "pendingRecords").asArray("pendingRecords")) {
        const std::string& kind = member(entry, "kind").asString("kind");
        PendingRecordZoneChange change;
        if (kind == "save") {
            change.kind = PendingRecordZoneChange::Kind::save;
        } else if (kind == "delete") {
            change.kind = PendingRecordZoneChange::Kind::remove;
        } else {
            throw JSONError("unknown record change kind");
        }
        change.id.zone = member(entry, "zone").asString("zone");
        change.id.name = member(entry, "name").asString("name");
        s.pendingRecordZoneChanges.push_back(std::move(change));
    }
    return s;
}

// ---- state ----

SyncEngineState::SyncEngineState(const SyncEngineSerialization& restored) : s_(restored) {}

std::vector<PendingRecordZoneChange> SyncEngineState::pendingRecordZoneChanges() const {
    std::lock_guard lock(mutex_);
    return s_.pendingRecordZoneChanges;
}

void SyncEngineState::changed(std::unique_lock<std::mutex>& lock, bool added) {
    dirty_ = true;
    auto listener = added ? onAdd_ : std::function<void()>{};
    lock.unlock();
    if (listener) listener();
}

void SyncEngineState::add(const std::vector<PendingRecordZoneChange>& changes) {
    if (changes.empty()) return;
    std::unique_lock lock(mutex_);
    auto& list = s_.pendingRecordZoneChanges;
    for (const auto& change : changes)
        if (std::find(list.begin(), list.end(), change) == list.end()) list.push_back(change);
    changed(lock, true);
}

void SyncEngineState::remove(const std::vector<PendingRecordZoneChange>& changes) {
    if (changes.empty()) return;
    std::unique_lock lock(mutex_);
    auto& list = s_.pendingRecordZoneChanges;
    std::erase_if(list, [&](const auto& c) { return std::find(changes.begin(), changes.end(), c) != changes.end(); });
    changed(lock, false);
}

std::vector<PendingDatabaseChange> SyncEngineState::pendingDatabaseChanges() const {
    std::lock_guard lock(mutex_);
    return s_.pendingDatabaseChanges;
}

void SyncEngineState::add(const std::vector<PendingDatabaseChange>& changes) {
    if (changes.empty()) return;
    std::unique_lock lock(mutex_);
    auto& list = s_.pendingDatabaseChanges;
    for (const auto& change : changes)
        if (std::find(list.begin(), list.end(), change) == list.end()) list.push_back(change);
    changed(lock, true);
}

void SyncEngineState::remove(const std::vector<PendingDatabaseChange>& changes) {
    if (changes.empty()) return;
    std::unique_lock lock(mutex_);
    auto& list = s_.pendingDatabaseChanges;
    std::erase_if(list, [&](const auto& c) { return std::find(changes.begin(), changes.end(), c) != changes.end(); });
    changed(lock, false);
}

SyncEngineSerialization SyncEngineState::serialization() const {
    std::lock_guard lock(mutex_);
    return s_;
}

std::optional<CloudBytes> SyncEngineState::databaseToken() const {
    std::lock_guard lock(mutex_);
    return s_.databaseToken;
}

void SyncEngineState::setDatabaseToken(std::optional<CloudBytes> token) {
    std::unique_lock lock(mutex_);
    if (s_.databaseToken == token) return;
    s_.databaseToken = std::move(token);
    changed(lock, false);
}

std::optional<CloudBytes> SyncEngineState::zoneToken(const std::string& zone) const {
    std::lock_guard lock(mutex_);
    const auto it = s_.zoneTokens.find(zone);
    if (it == s_.zoneTokens.end()) return std::nullopt;
    return it->second;
}

void SyncEngineState::setZoneToken(const std::string& zone, std::optional<CloudBytes> token) {
    std::unique_lock lock(mutex_);
    const auto it = s_.zoneTokens.find(zone);
    if (token) {
        if (it != s_.zoneTokens.end() && it->second == *token) return;
        s_.zoneTokens[zone] = std::move(*token);
    } else {
        if (it == s_.zoneTokens.end()) return;
        s_.zoneTokens.erase(it);
    }
    changed(lock, false);
}

std::optional<std::string> SyncEngineState::account() const {
    std::lock_guard lock(mutex_);
    return s_.account;
}

void SyncEngineState::setAccount(std::optional<std::string> account) {
    std::unique_lock lock(mutex_);
    if (s_.account == account) return;
    s_.account = std::move(account);
    changed(lock, false);
}

void SyncEngineState::reset() {
    std::unique_lock lock(mutex_);
    auto account = std::move(s_.account);
    s_ = SyncEngineSerialization{};
    s_.account = std::move(account);
    changed(lock, false);
}

void SyncEngineState::setOnAdd(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    onAdd_ = std::move(listener);
}

bool SyncEngineState::takeDirty() {
    std::lock_guard lock(mutex_);
    return std::exchange(dirty_, false);
}

// ---- scope and batches ----

bool SyncScope::contains(const SyncRecordID& id) const {
    switch (kind) {
        case Kind::all:
            return true;
        case Kind::zones:
            return zones.count(id.zone) > 0;
        case Kind::records:
            return records.count(id) > 0;
    }
    return false;
}

bool SyncScope::containsZone(const std::string& zone) const {
    switch (kind) {
        case Kind::all:
            return true;
        case Kind::zones:
            return zones.count(zone) > 0;
        case Kind::records:
            return std::any_of(records.begin(), records.end(), [&](const auto& id) { return id.zone == zone; });
    }
    return false;
}

std::optional<RecordZoneChangeBatch> RecordZoneChangeBatch::make(const std::vector<PendingRecordZoneChange>& changes,
                                                                 const RecordProvider& provider) {
    RecordZoneChangeBatch batch;
    std::size_t bytes = 0;
    for (const auto& change : changes) {
        if (batch.recordsToSave.size() + batch.recordIDsToDelete.size() >= maxRecords) break;
        if (change.kind == PendingRecordZoneChange::Kind::remove) {
            batch.recordIDsToDelete.push_back(change.id);
            continue;
        }
        if (!batch.recordsToSave.empty() && bytes >= maxBytes) break;
        auto record = provider ? provider(change.id) : std::nullopt;
        if (!record) continue;
        bytes += record->payloadSize();
        batch.recordsToSave.push_back(std::move(*record));
    }
    if (batch.recordsToSave.empty() && batch.recordIDsToDelete.empty()) return std::nullopt;
    return batch;
}

// ---- the engine over a database ----

class CloudSyncEngine::Core final : public SyncEngine {
public:
    Core(SyncEngineConfiguration configuration, Timing timing)
        : config_(std::move(configuration)),
          timing_(timing),
          state_(config_.stateSerialization.value_or(SyncEngineSerialization{})),
          backoff_(timing.sendDelaySeconds) {}

    SyncEngineState& state() override { return state_; }

    void fetchChanges(const FetchChangesOptions& options) override {
        std::lock_guard op(opMutex_);
        checkCancelled();
        EmitState emit{this};
        checkAccount();
        fetchLocked(options);
    }

    void sendChanges(const SendChangesOptions& options) override {
        std::lock_guard op(opMutex_);
        checkCancelled();
        EmitState emit{this};
        checkAccount();
        sendLocked(options);
    }

    void cancelOperations() override {
        cancelled_ = true;
        stopLoop();
        std::lock_guard op(opMutex_);  // waits for a running operation
    }

    void scheduleSend() {
        std::lock_guard lock(loopMutex_);
        const auto at = Clock::now() + seconds(timing_.sendDelaySeconds);
        if (!sendAt_ || *sendAt_ > at) sendAt_ = at;
        loopCv_.notify_all();
    }

    void stopLoop() {
        std::lock_guard lock(loopMutex_);
        loopStop_ = true;
        loopCv_.notify_all();
    }

    // A database that tells of other writers' changes prompts a fetch at
    // once; the periodic poll stays as the fallback.
    void fetchSoon() {
        std::lock_guard lock(loopMutex_);
        fetchWanted_ = true;
        loopCv_.notify_all();
    }

    void runLoop() {
        std::unique_ptr<CloudChangeWatch> watch;
        try {
            if (config_.database) watch = config_.database->watchChanges([this] { fetchSoon(); });
        } catch (...) {
            // Polling alone.
        }
        auto nextPoll = Clock::now();
        std::unique_lock lock(loopMutex_);
        while (!loopStop_) {
            const auto now = Clock::now();
            const bool doSend = sendAt_ && *sendAt_ <= now;
            const bool doPoll = nextPoll <= now || fetchWanted_;
            fetchWanted_ = false;
            if (!doSend && !doPoll) {
                auto wake = nextPoll;
                if (sendAt_ && *sendAt_ < wake) wake = *sendAt_;
                loopCv_.wait_until(lock, wake);
                continue;
            }
            if (doSend) sendAt_.reset();
            lock.unlock();
            if (doPoll) {
                try {
                    fetchChanges(FetchChangesOptions{});
                } catch (...) {
                    // Tried again at the next poll.
                }
                nextPoll = Clock::now() + seconds(timing_.pollSeconds);
            }
            bool retry = false;
            if (doSend) {
                retryWanted_ = false;
                try {
                    sendChanges(SendChangesOptions{});
                    retry = retryWanted_;
                } catch (...) {
                    retry = true;
                }
            }
            lock.lock();
            if (doSend) {
                backoff_ = retry ? std::min(backoff_ * 2, timing_.retryMaxSeconds) : timing_.sendDelaySeconds;
                if (retry) {
                    const auto at = Clock::now() + seconds(backoff_);
                    if (!sendAt_ || *sendAt_ > at) sendAt_ = at;
                }
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    static Clock::duration seconds(double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
    }

    // Reports a changed state when an operation ends, also when it fails.
    struct EmitState {
        Core* core;
        ~EmitState() {
            try {
                core->emitStateIfDirty();
            } catch (...) {
                // The next operation reports it.
            }
        }
    };

    void checkCancelled() const {
        if (cancelled_) throw CloudDatabaseError(operationCancelled, "the sync engine was stopped");
    }

    void post(const SyncEvent& event) {
        if (auto delegate = config_.delegate.lock()) delegate->handleEvent(event, *this);
    }

    void emitStateIfDirty() {
        if (state_.takeDirty()) post(SyncEvent{SyncEvent::StateUpdate{state_.serialization()}});
    }

    // Compares the account with the one seen last; a switch or sign-out
    // forgets the tokens and pending changes of the old account.
    void checkAccount() {
        std::optional<std::string> now;
        try {
            now = config_.database->accountIdentity();
        } catch (const CloudDatabaseError& e) {
            if (e.code() != CloudErrorCode::notAuthenticated) return;  // cannot tell now
        } catch (...) {
            return;
        }
        const auto before = state_.account();
        if (before == now) return;
        using Kind = SyncEvent::AccountChange::Kind;
        Kind kind = Kind::signIn;
        if (before) {
            state_.reset();
            kind = now ? Kind::switchAccounts : Kind::signOut;
        }
        state_.setAccount(now);
        if (kind == Kind::signIn && !now) return;
        post(SyncEvent{SyncEvent::AccountChange{kind}});
    }

    void fetchLocked(const FetchChangesOptions& requested) {
        FetchChangesOptions options = requested;
        if (auto delegate = config_.delegate.lock())
            options = delegate->nextFetchChangesOptions(FetchChangesContext{requested}, *this);
        post(SyncEvent{SyncEvent::Other{"willFetchChanges"}});

        auto& db = *config_.database;
        std::optional<CloudChangeToken> since;
        if (auto bytes = state_.databaseToken()) since = CloudChangeToken::fromBytes(*bytes);
        CloudDatabaseChanges changes = [&] {
            try {
                return db.databaseChanges(since);
            } catch (const CloudDatabaseError& e) {
                if (e.code() != CloudErrorCode::changeTokenExpired || !since) throw;
            }
            state_.setDatabaseToken(std::nullopt);
            return db.databaseChanges(std::nullopt);
        }();

        SyncEvent::FetchedDatabaseChanges zones;
        for (const auto& zone : changes.changed)
            if (options.scope.containsZone(zone)) zones.modifications.push_back(zone);
        for (const auto& zone : changes.deleted)
            if (options.scope.containsZone(zone)) zones.deletions.push_back(zone);
        for (const auto& zone : zones.deletions) state_.setZoneToken(zone, std::nullopt);
        if (!zones.modifications.empty() || !zones.deletions.empty()) post(SyncEvent{zones});

        for (const auto& zone : zones.modifications) fetchZone(zone);
        // Advanced only once every zone was read to its end.
        state_.setDatabaseToken(changes.token.bytes());
        post(SyncEvent{SyncEvent::Other{"didFetchChanges"}});
    }

    void fetchZone(const std::string& zone) {
        auto& db = *config_.database;
        while (true) {
            checkCancelled();
            std::optional<CloudChangeToken> since;
            if (auto bytes = state_.zoneToken(zone)) since = CloudChangeToken::fromBytes(*bytes);
            std::optional<CloudZoneChanges> page;
            try {
                try {
                    page = db.zoneChanges(zone, since, 0);
                } catch (const CloudDatabaseError& e) {
                    if (e.code() != CloudErrorCode::changeTokenExpired || !since) throw;
                    state_.setZoneToken(zone, std::nullopt);
                    page = db.zoneChanges(zone, std::nullopt, 0);
                }
            } catch (const CloudDatabaseError& e) {
                if (e.code() != CloudErrorCode::zoneNotFound && e.code() != CloudErrorCode::userDeletedZone) throw;
                state_.setZoneToken(zone, std::nullopt);
                SyncEvent::FetchedDatabaseChanges gone;
                gone.deletions.push_back(zone);
                post(SyncEvent{gone});
                return;
            }
            SyncEvent::FetchedRecordZoneChanges found;
            for (const auto& record : page->records) found.modifications.push_back(SyncRecord::fromCloudRecord(zone, record));
            for (const auto& name : page->deletions) found.deletions.push_back({SyncRecordID{zone, name}, std::string()});
            if (!found.modifications.empty() || !found.deletions.empty()) post(SyncEvent{found});
            state_.setZoneToken(zone, page->token.bytes());
            if (!page->moreComing) return;
        }
    }

    void sendLocked(const SendChangesOptions& options) {
        sendDatabaseChanges(options);
        // Every batch removes what it settled from the pending changes; the
        // cap only guards against a delegate that keeps handing out changes.
        for (int round = 0; round < 10'000; ++round) {
            checkCancelled();
            auto delegate = config_.delegate.lock();
            if (!delegate) return;
            auto batch = delegate->nextRecordZoneChangeBatch(SendChangesContext{options}, *this);
            delegate.reset();
            if (!batch) return;
            if (!sendBatch(*batch)) return;
        }
    }

    void sendDatabaseChanges(const SendChangesOptions& options) {
        auto& db = *config_.database;
        SyncEvent::SentDatabaseChanges sent;
        std::vector<PendingDatabaseChange> settled;
        for (const auto& change : state_.pendingDatabaseChanges()) {
            if (!options.scope.containsZone(change.zone)) continue;
            checkCancelled();
            const bool save = change.kind == PendingDatabaseChange::Kind::saveZone;
            try {
                if (save) {
                    db.saveZone(change.zone);
                    sent.savedZones.push_back(change.zone);
                } else {
                    db.deleteZone(change.zone);
                    sent.deletedZones.push_back(change.zone);
                }
            } catch (const CloudDatabaseError& e) {
                if (cloudErrorRetries(e.code())) {
                    state_.remove(settled);
                    throw;
                }
                (save ? sent.failedZoneSaves : sent.failedZoneDeletes).push_back({change.zone, SyncError{e.code(), {}}});
            }
            settled.push_back(change);
        }
        state_.remove(settled);
        if (!sent.savedZones.empty() || !sent.deletedZones.empty() || !sent.failedZoneSaves.empty() ||
            !sent.failedZoneDeletes.empty())
            post(SyncEvent{sent});
    }

    // Sends one batch, zone by zone. False when the send should stop here
    // (a change that will be retried later).
    bool sendBatch(const RecordZoneChangeBatch& batch) {
        std::vector<std::string> zones;
        for (const auto& r : batch.recordsToSave)
            if (std::find(zones.begin(), zones.end(), r.id.zone) == zones.end()) zones.push_back(r.id.zone);
        for (const auto& id : batch.recordIDsToDelete)
            if (std::find(zones.begin(), zones.end(), id.zone) == zones.end()) zones.push_back(id.zone);

        SyncEvent::SentRecordZoneChanges sent;
        std::vector<PendingRecordZoneChange> settled;
        bool again = true;
        for (const auto& zone : zones) {
            std::vector<const SyncRecord*> records;
            std::vector<CloudRecord> saves;
            std::vector<std::string> deletes;
            for (const auto& r : batch.recordsToSave)
                if (r.id.zone == zone) {
                    records.push_back(&r);
                    saves.push_back(r.toCloudRecord());
                }
            for (const auto& id : batch.recordIDsToDelete)
                if (id.zone == zone) deletes.push_back(id.name);

            CloudModifyResult result;
            try {
                result = config_.database->modifyRecords(zone, saves, deletes);
            } catch (const CloudDatabaseError& e) {
                if (cloudErrorRetries(e.code())) {
                    // Nothing of this zone changed; what was settled before stays settled.
                    state_.remove(settled);
                    if (!sent.savedRecords.empty() || !sent.failedRecordSaves.empty() ||
                        !sent.deletedRecordIDs.empty() || !sent.failedRecordDeletes.empty())
                        post(SyncEvent{sent});
                    throw;
                }
                // The whole call was refused: every change of the zone fails with its cause.
                for (const auto& s : saves) result.failedSaves.push_back({s.recordName, e.code(), std::nullopt});
                for (const auto& d : deletes) result.failedDeletes.push_back({d, e.code(), std::nullopt});
            }

            const auto recordNamed = [&](const std::string& name) -> const SyncRecord* {
                for (const SyncRecord* r : records)
                    if (r->id.name == name) return r;
                return nullptr;
            };
            for (const auto& saved : result.saved) {
                const SyncRecord* r = recordNamed(saved.name);
                if (r == nullptr) continue;
                SyncRecord copy = *r;
                copy.system = CloudSystemFields::decode(saved.systemFields);
                sent.savedRecords.push_back(std::move(copy));
                settled.push_back(PendingRecordZoneChange::save(r->id));
            }
            for (const auto& failure : result.failedSaves) {
                const SyncRecord* r = recordNamed(failure.name);
                if (r == nullptr) continue;
                SyncError error{failure.code, std::nullopt};
                if (failure.serverRecord) error.serverRecord = SyncRecord::fromCloudRecord(zone, *failure.serverRecord);
                sent.failedRecordSaves.push_back({*r, std::move(error)});
                if (cloudErrorRetries(failure.code)) {
                    again = false;
                } else {
                    settled.push_back(PendingRecordZoneChange::save(r->id));
                }
            }
            for (const auto& name : result.deleted) {
                sent.deletedRecordIDs.push_back(SyncRecordID{zone, name});
                settled.push_back(PendingRecordZoneChange::remove(SyncRecordID{zone, name}));
            }
            for (const auto& failure : result.failedDeletes) {
                const SyncRecordID id{zone, failure.name};
                sent.failedRecordDeletes[id] = SyncError{failure.code, std::nullopt};
                if (cloudErrorRetries(failure.code)) {
                    again = false;
                } else {
                    settled.push_back(PendingRecordZoneChange::remove(id));
                }
            }
        }
        // Settled changes leave the list before the delegate hears of them,
        // so that whatever it queues again stays queued.
        state_.remove(settled);
        post(SyncEvent{sent});
        if (!again) retryWanted_ = true;
        return again && !settled.empty();
    }

    const SyncEngineConfiguration config_;
    const Timing timing_;
    SyncEngineState state_;
    std::recursive_mutex opMutex_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> retryWanted_{false};

    std::mutex loopMutex_;
    std::condition_variable loopCv_;
    bool loopStop_ = false;
    bool fetchWanted_ = false;
    std::optional<Clock::time_point> sendAt_;
    double backoff_;
};

class CloudSyncEngine::Handle final : public SyncEngine {
public:
    Handle(std::shared_ptr<Core> core, bool automatic) : core_(std::move(core)) {
        if (!automatic) return;
        std::weak_ptr<Core> weak = core_;
        core_->state().setOnAdd([weak] {
            if (auto core = weak.lock()) core->scheduleSend();
        });
        if (!core_->state().pendingRecordZoneChanges().empty() || !core_->state().pendingDatabaseChanges().empty())
            core_->scheduleSend();
        loop_ = std::thread([core = core_] {
            nameThisThread("mv-sync");
            core->runLoop();
        });
    }
    ~Handle() override {
        core_->stopLoop();
        if (!loop_.joinable()) return;
        if (loop_.get_id() == std::this_thread::get_id()) {
            // The loop holds its own reference and ends by itself once this
            // returns: a worker joins it. Only a process that is ending
            // drops that work; its loop is then left to end with it.
            struct Ending {
                std::thread thread;
                ~Ending() {
                    if (thread.joinable()) thread.detach();
                }
            };
            auto loop = std::make_shared<Ending>();
            loop->thread = std::move(loop_);
            WorkerPool::waits().post("mv-sync-join", [loop] { loop->thread.join(); });
        } else {
            loop_.join();
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    SyncEngineState& state() override { return core_->state(); }
    void fetchChanges(const FetchChangesOptions& options) override { core_->fetchChanges(options); }
    void sendChanges(const SendChangesOptions& options) override { core_->sendChanges(options); }
    void cancelOperations() override { core_->cancelOperations(); }

private:
    std::shared_ptr<Core> core_;
    std::thread loop_;
};

std::shared_ptr<SyncEngine> CloudSyncEngine::make(SyncEngineConfiguration configuration, Timing timing) {
    const bool automatic = configuration.automaticallySync;
    auto core = std::make_shared<Core>(std::move(configuration), timing);
    return std::make_shared<Handle>(std::move(core), automatic);
}

}  // namespace morvane
