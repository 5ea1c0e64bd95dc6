/*
 * Carries records between the program and the cloud database over two paths. In the first, enqueue
 * hands records to a Session, which keeps the latest version of each under a generation number;
 * the sync engine asks the session for batches and reports back through handleEvent. In the
 * second, fetchNow reads the database directly, page by page, with tokens of its own. Results of
 * both reach the delegate on the main executor, where tokens_ is changed too, so tokens_ has no
 * lock; the session's maps are guarded by its own. Nothing is queued before start or after stop.
 */
#include "PouchCore/Ports/CloudKitTransport.h"

#include <algorithm>
#include <utility>

#include "PouchCore/Ports/CloudErrors.h"
#include "PouchCore/Ports/PouchEntitlements.h"
#include "model/Async/Task.h"
#include "model/Async/WorkerPool.h"
#include "model/Base64.h"
#include "model/JSONValue.h"

namespace morvane {

namespace {

std::string textOf(const CloudBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
CloudBytes bytesOf(const std::string& text) { return CloudBytes(text.begin(), text.end()); }

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// ---- tokens ----

CloudBytes CloudKitTransport::Tokens::toJSONBytes() const {
    // Tokens that are not set are left out, and fromJSONBytes reads a missing key as not set.
    JSONValue out = JSONValue::object();
    if (engine) out.set("engine", base64Encode(*engine));
    if (database) out.set("database", base64Encode(*database));
    if (zone) out.set("zone", base64Encode(*zone));
    return bytesOf(out.write());
}

// A missing or null key leaves that token unset, but a value of the wrong type or bad Base64
// rejects the whole state, so tokens from a half-readable state are not mixed with blank ones.
std::optional<CloudKitTransport::Tokens> CloudKitTransport::Tokens::fromJSONBytes(const CloudBytes& bytes) {
    JSONValue value;
    try {
        value = JSONValue::parse(textOf(bytes));
    } catch (const JSONError&) {
        return std::nullopt;
    }
    if (!value.isObject()) return std::nullopt;
    Tokens tokens;
    for (auto [key, field] : {std::pair{"engine", &tokens.engine}, std::pair{"database", &tokens.database},
                              std::pair{"zone", &tokens.zone}}) {
        const JSONValue* v = value.find(key);
        if (v == nullptr || v->isNull()) continue;
        if (!v->isString()) return std::nullopt;
        auto decoded = base64Decode(v->asString());
        if (!decoded) return std::nullopt;
        *field = std::move(*decoded);
    }
    return tokens;
}

// ---- the direct check ----

std::optional<CloudBytes> CloudKitTransport::DirectCheck::archiveToken(const std::optional<CloudChangeToken>& token) {
    if (!token) return std::nullopt;
    return token->bytes();
}

// Bytes that are not a token give none, just like no bytes, and the check then reads from the
// beginning.
std::optional<CloudChangeToken> CloudKitTransport::DirectCheck::unarchiveToken(const std::optional<CloudBytes>& bytes) {
    if (!bytes) return std::nullopt;
    return CloudChangeToken::fromBytes(*bytes);
}

CloudDatabaseChanges CloudKitTransport::DirectCheck::databaseChanges(CloudDatabase& database,
                                                                     const std::optional<CloudChangeToken>& since) {
    return database.databaseChanges(since);
}

CloudZoneChanges CloudKitTransport::DirectCheck::zoneChanges(CloudDatabase& database, const std::string& zone,
                                                             const std::optional<CloudChangeToken>& since) {
    return database.zoneChanges(zone, since, 0);  // one page of the database's size
}

// One pass of the direct check: first which zones changed, then one page of this zone. It works on
// the tokens it is given and returns the new ones without touching the transport, so it can run on
// a worker while the main executor goes on.
CloudKitTransport::DirectCheck::Result CloudKitTransport::DirectCheck::run(
    CloudDatabase& database, const std::string& zone, const std::optional<CloudBytes>& databaseToken,
    const std::optional<CloudBytes>& zoneToken) {
    Result result;
    // The old tokens are the default answer; each path below replaces just those it may move on.
    result.databaseToken = databaseToken;
    result.zoneToken = zoneToken;
    bool restarted = false;

    std::optional<CloudDatabaseChanges> changes;
    try {
        // The inner try handles an expired token by reading again from the beginning. The outer
        // one also covers that second read, so whichever call fails, the caller gets a PouchError.
        try {
            changes = databaseChanges(database, unarchiveToken(databaseToken));
        } catch (const CloudDatabaseError& e) {
            if (e.code() != CloudErrorCode::changeTokenExpired) throw;
            restarted = true;
            changes = databaseChanges(database, std::nullopt);
        }
    } catch (...) {
        throw cloudPouchError(std::current_exception());
    }

    const auto zoneGone = [&] {
        // The zone token belongs to the life of the zone that ended. The database token moves on,
        // so the next pass does not meet the same deletion again.
        result.zoneToken = std::nullopt;
        result.zoneDeleted = databaseToken.has_value();  // a zone missing at the very first check was never seen
        result.databaseToken = changes->token.bytes();
        return result;
    };
    if (contains(changes->deleted, zone)) return zoneGone();
    // The zone is skipped only when both stored tokens exist and the database token was accepted.
    // Otherwise its absence from the changed list does not show that this side already has its
    // records.
    if (!restarted && !contains(changes->changed, zone) && zoneToken && databaseToken) {
        result.databaseToken = changes->token.bytes();
        return result;
    }

    std::optional<CloudZoneChanges> page;
    try {
        try {
            // The zone has its own history, so its token can expire although the database token
            // was accepted; it gets the same second try from the beginning.
            page = zoneChanges(database, zone, unarchiveToken(zoneToken));
        } catch (const CloudDatabaseError& e) {
            if (e.code() != CloudErrorCode::changeTokenExpired) throw;
            restarted = true;
            page = zoneChanges(database, zone, std::nullopt);
        }
    } catch (const CloudDatabaseError& e) {
        // The zone may be missing although the list above did not say so, for one because it was
        // never made. On a first check, without a database token, that is reported as no deletion.
        if (e.code() == CloudErrorCode::zoneNotFound || e.code() == CloudErrorCode::userDeletedZone) return zoneGone();
        throw cloudPouchError(std::current_exception());
    } catch (...) {
        throw cloudPouchError(std::current_exception());
    }

    // The records take the same conversion as those the engine fetches, so the delegate gets one
    // form from both paths.
    for (const auto& record : page->records) result.records.push_back(cloudRecord(SyncRecord::fromCloudRecord(zone, record)));
    result.deletions = page->deletions;
    result.zoneToken = page->token.bytes();
    result.moreComing = page->moreComing;
    result.zoneDeleted = false;
    // The database token moves on only with the zone's last page, so an
    // interrupted fetch never skips a page of the zone.
    if (!page->moreComing) {
        result.databaseToken = changes->token.bytes();
    } else if (restarted) {
        // A restart means a stored token was refused. With none, the next pass lists the database
        // from the beginning and goes on in the zone from the new zone token. Without a restart
        // the old database token stays: over three pages it is kept for the first two and replaced
        // at the third.
        result.databaseToken = std::nullopt;
    }
    return result;
}

// ---- records ----

const std::vector<std::string>& CloudKitTransport::allowedRecordTypes() {
    // The database rules accept the same two types; enqueue leaves out records of any other.
    static const std::vector<std::string> types{"Item", "Device"};
    return types;
}

// Flattens an engine record. A payload in the plain fields wins over one in the encrypted values,
// and a field that holds something other than bytes counts as missing. Without a payload or a
// whole number in "v", the defaults of CloudRecord stay.
CloudRecord CloudKitTransport::cloudRecord(const SyncRecord& record) {
    CloudRecord out;
    const auto bytesIn = [](const std::map<std::string, SyncFieldValue>& map) -> const CloudBytes* {
        const auto it = map.find("payload");
        return it == map.end() ? nullptr : std::get_if<CloudBytes>(&it->second);
    };
    if (const CloudBytes* plain = bytesIn(record.fields)) {
        out.payload = *plain;
    } else if (const CloudBytes* hidden = bytesIn(record.encryptedValues)) {
        out.payload = *hidden;
    }
    out.recordName = record.id.name;
    out.recordType = record.recordType;
    if (const auto it = record.fields.find("v"); it != record.fields.end())
        if (const auto* v = std::get_if<std::int64_t>(&it->second)) out.v = *v;
    out.systemFields = record.encodeSystemFields();
    return out;
}

// The reverse of cloudRecord, with the payload in the plain fields. The stored system fields carry
// the change tag, without which a save over an existing record is refused as a conflict.
SyncRecord CloudKitTransport::makeCKRecord(const SyncRecordID& id, const CloudRecord& record) {
    std::optional<SyncRecord> made;
    if (record.systemFields) {
        made = SyncRecord::fromSystemFields(*record.systemFields);
        // System fields of another record or type would present the wrong tag, so they are dropped
        // and the record goes out as a new one.
        if (made && (made->id != id || made->recordType != record.recordType)) made.reset();
    }
    if (!made) {
        made.emplace();
        made->id = id;
        made->recordType = record.recordType;
    }
    made->fields["payload"] = record.payload;
    made->fields["v"] = record.v;
    return std::move(*made);
}

// ---- the session ----

CloudKitTransport::Session::Session(std::shared_ptr<CloudDatabase> container, std::string zoneID,
                                    std::weak_ptr<CloudKitTransport> owner, Executor& main)
    : container_(std::move(container)), zoneID_(std::move(zoneID)), owner_(std::move(owner)), main_(main) {}

CloudKitTransport::Session::~Session() = default;

// Separate from the constructor because weak_from_this gives an empty pointer until a shared_ptr
// owns the session.
void CloudKitTransport::Session::startEngine(const std::optional<SyncEngineSerialization>& serialization,
                                             const EngineFactory& factory) {
    SyncEngineConfiguration configuration;
    configuration.database = container_;
    configuration.stateSerialization = serialization;
    configuration.delegate = weak_from_this();
    configuration.automaticallySync = true;
    auto engine = factory ? factory(std::move(configuration)) : CloudSyncEngine::make(std::move(configuration));
    // A factory may give no engine. The session then stays idle: enqueue and ensureZone do nothing
    // and sendNow ends without error.
    if (!engine) return;
    // Every session (re)saves the zone with its first send.
    engine->state().add({PendingDatabaseChange{PendingDatabaseChange::Kind::saveZone, zoneID_}});
    // The engine is published after the zone save is queued, so records from enqueue come behind
    // it.
    std::lock_guard lock(lock_);
    engineRef_ = std::move(engine);
}

// Marks the session stopped and hands the engine to the caller, who cancels it outside the lock,
// since the engine's operations take the same lock in their callbacks.
std::shared_ptr<SyncEngine> CloudKitTransport::Session::stop() {
    std::lock_guard lock(lock_);
    stopped_ = true;
    return std::exchange(engineRef_, nullptr);
}

// The caller gets a share of its own, so the engine stays alive for a running call even if stop()
// comes in between.
std::shared_ptr<SyncEngine> CloudKitTransport::Session::engine() const {
    std::lock_guard lock(lock_);
    return engineRef_;
}

// The caller holds lock_. The counter runs across all records, so each version handed over gets a
// number of its own: saving one record twice may give 7 and then 8, and just 8 stays pending.
void CloudKitTransport::Session::track(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes) {
    for (const auto& save : saves) {
        ++generation_;
        // The record is shared and const: batches that still hold an earlier version are not
        // disturbed when the entry is replaced.
        pending_.insert_or_assign(save.recordName, Outgoing{std::make_shared<const CloudRecord>(save), generation_});
    }
    for (const auto& name : deletes) pending_.erase(name);
}

void CloudKitTransport::Session::enqueue(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes) {
    std::shared_ptr<SyncEngine> engine;
    {
        std::lock_guard lock(lock_);
        engine = engineRef_;
        if (!engine) return;
        // The records are stored before the engine hears of them. The other way round, a batch
        // built in between would find a queued save without a record and remove it as stale.
        track(saves, deletes);
    }
    // From here on the lock is free, so the engine's state is not called while it is held.
    auto& state = engine->state();
    // The later of a save and a deletion of one record is the one that
    // stays pending: a batch with both would store the record and then
    // delete it.
    std::vector<PendingRecordZoneChange> superseded;
    for (const auto& name : deletes) superseded.push_back(PendingRecordZoneChange::save({zoneID_, name}));
    for (const auto& save : saves) superseded.push_back(PendingRecordZoneChange::remove({zoneID_, save.recordName}));
    // The opposite changes are taken out before the new ones go in, so a delete after a save
    // leaves just the delete.
    state.remove(superseded);
    std::vector<PendingRecordZoneChange> changes;
    for (const auto& save : saves) changes.push_back(PendingRecordZoneChange::save({zoneID_, save.recordName}));
    for (const auto& name : deletes) changes.push_back(PendingRecordZoneChange::remove({zoneID_, name}));
    state.add(changes);
}

void CloudKitTransport::Session::ensureZone() {
    if (auto engine = this->engine())
        engine->state().add({PendingDatabaseChange{PendingDatabaseChange::Kind::saveZone, zoneID_}});
}

// Builds the next batch from the engine's queue and a snapshot of the pending records. The
// snapshot shares the records, so taking it copies no payload.
std::optional<RecordZoneChangeBatch> CloudKitTransport::Session::nextRecordZoneChangeBatch(
    const SendChangesContext& context, SyncEngine& engine) {
    auto snapshot = std::make_shared<std::map<std::string, Outgoing>>();
    {
        std::lock_guard lock(lock_);
        if (stopped_) return std::nullopt;
        *snapshot = pending_;
    }
    const SyncScope& scope = context.options.scope;
    std::vector<PendingRecordZoneChange> toSend;
    std::vector<PendingRecordZoneChange> stale;
    for (const auto& change : engine.state().pendingRecordZoneChanges()) {
        // Changes outside the asked scope or zone stay queued; they are neither sent nor treated
        // as stale.
        if (!scope.contains(change.id) || change.id.zone != zoneID_) continue;
        // A deletion needs nothing but its name, while a save needs a record to send. A save is
        // left without one after, for example, a conflict, which erases the pending version.
        if (change.kind == PendingRecordZoneChange::Kind::remove || snapshot->count(change.id.name) > 0) {
            toSend.push_back(change);
        } else {
            stale.push_back(change);
        }
    }
    if (!stale.empty()) engine.state().remove(stale);
    if (toSend.empty()) return std::nullopt;

    // The batch holds the session weakly, so it does not keep a stopped session alive.
    std::weak_ptr<Session> weak = weak_from_this();
    const std::string zone = zoneID_;
    auto provider = [weak, snapshot, zone](const SyncRecordID& id) -> std::optional<SyncRecord> {
        auto session = weak.lock();
        if (!session || id.zone != zone) return std::nullopt;
        // Reads the snapshot, not pending_. A version handed over meanwhile therefore waits, and
        // the generation noted below is that of the record really given out.
        const auto it = snapshot->find(id.name);
        if (it == snapshot->end()) return std::nullopt;
        {
            std::lock_guard lock(session->lock_);
            // handleSentChanges compares this number with the pending one to tell whether the
            // stored version is still the latest.
            session->inFlight_[id.name] = it->second.generation;
        }
        return makeCKRecord(id, *it->second.record);
    };
    return RecordZoneChangeBatch::make(toSend, provider);
}

FetchChangesOptions CloudKitTransport::Session::nextFetchChangesOptions(const FetchChangesContext& context,
                                                                        SyncEngine&) {
    return context.options;
}

// Runs the closure on the main executor if the transport still exists then. A closure posted
// before stop() can still run after it.
void CloudKitTransport::Session::deliver(std::function<void(CloudKitTransport&)> closure) {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    // Posted under the lock: once stop() has returned nothing new is scheduled.
    main_.post([owner = owner_, closure = std::move(closure)] {
        if (auto transport = owner.lock()) closure(*transport);
    });
}

// Turns the engine's events into calls on the delegate. The work on the event is done here and
// just the result is posted, so the main executor does not wait for the database.
void CloudKitTransport::Session::handleEvent(const SyncEvent& event, SyncEngine& engine) {
    using Event = SyncEvent;
    if (const auto* update = std::get_if<Event::StateUpdate>(&event.kind)) {
        CloudBytes bytes;
        try {
            bytes = bytesOf(update->serialization.toJSON().write());
        } catch (...) {
            return;  // this update is skipped
        }
        // The engine's state is saved together with the two direct tokens, since all three share
        // one stored form.
        deliver([bytes = std::move(bytes)](CloudKitTransport& t) {
            t.tokens_.engine = bytes;
            t.persistTokens();
        });
    } else if (const auto* account = std::get_if<Event::AccountChange>(&event.kind)) {
        if (account->kind == Event::AccountChange::Kind::signIn) {
            deliver([](CloudKitTransport& t) {
                if (auto d = t.delegate()) d->cloudSignedIn();
            });
            return;
        }
        // For other account changes the database is asked for the present status, because the
        // event's kind alone does not give it. A failure is passed on as could not determine.
        CloudAccount status = CloudAccount::couldNotDetermine;
        try {
            status = container_->accountStatus();
        } catch (...) {
            status = CloudAccount::couldNotDetermine;
        }
        deliver([status](CloudKitTransport& t) {
            if (auto d = t.delegate()) d->cloudAccountChanged(status);
        });
    } else if (const auto* zones = std::get_if<Event::FetchedDatabaseChanges>(&event.kind)) {
        if (contains(zones->deletions, zoneID_))
            deliver([](CloudKitTransport& t) {
                if (auto d = t.delegate()) d->cloudZoneDeleted();
            });
    } else if (const auto* fetched = std::get_if<Event::FetchedRecordZoneChanges>(&event.kind)) {
        std::vector<CloudRecord> records;
        std::vector<std::string> deleted;
        for (const auto& record : fetched->modifications)
            if (record.id.zone == zoneID_) records.push_back(cloudRecord(record));
        for (const auto& deletion : fetched->deletions)
            if (deletion.id.zone == zoneID_) deleted.push_back(deletion.id.name);
        // Changes in other zones alone do not wake the delegate.
        if (records.empty() && deleted.empty()) return;
        deliver([records = std::move(records), deleted = std::move(deleted)](CloudKitTransport& t) {
            if (auto d = t.delegate()) d->cloudFetched(records, deleted);
        });
    } else if (const auto* sentZones = std::get_if<Event::SentDatabaseChanges>(&event.kind)) {
        // A deletion sent from here is reported in the same way as one made elsewhere.
        if (contains(sentZones->deletedZones, zoneID_))
            deliver([](CloudKitTransport& t) {
                if (auto d = t.delegate()) d->cloudZoneDeleted();
            });
    } else if (const auto* sent = std::get_if<Event::SentRecordZoneChanges>(&event.kind)) {
        handleSentChanges(*sent, engine);
    }
}

// Settles each sent change against pending_ and inFlight_ and gathers one result for the delegate.
// Each record takes the lock for itself, and the engine's state is changed after it is released.
void CloudKitTransport::Session::handleSentChanges(const SyncEvent::SentRecordZoneChanges& event, SyncEngine& engine) {
    CloudSendResult result;
    std::vector<PendingRecordZoneChange> resend;
    for (const auto& saved : event.savedRecords) {
        if (saved.id.zone != zoneID_) continue;
        const std::string& name = saved.id.name;
        CloudBytes fields = saved.encodeSystemFields();
        {
            std::lock_guard lock(lock_);
            const auto p = pending_.find(name);
            const auto f = inFlight_.find(name);
            // Equal numbers mean nothing newer came. With 5 in flight and 6 pending, version 5 was
            // stored while 6 still has to go out. Without a pending entry, as after a deletion,
            // just the in-flight note is cleared.
            if (p != pending_.end() && f != inFlight_.end() && p->second.generation == f->second) {
                pending_.erase(p);  // the version sent is the latest
            } else if (p != pending_.end()) {
                // A newer version was handed over meanwhile: send it again on
                // top of the copy just stored, so that it does not conflict.
                auto fresh = std::make_shared<CloudRecord>(*p->second.record);
                fresh->systemFields = fields;
                p->second.record = std::move(fresh);
                // The entry keeps its generation: the next batch notes 6 as in flight, and once
                // that is stored the numbers match and the entry goes.
                resend.push_back(PendingRecordZoneChange::save(saved.id));
            }
            inFlight_.erase(name);
        }
        // The save is reported even if a newer version follows, so the delegate learns the new
        // system fields.
        result.saved.push_back({name, std::move(fields)});
    }
    if (!resend.empty()) engine.state().add(resend);

    for (const auto& id : event.deletedRecordIDs)
        if (id.zone == zoneID_) result.deleted.push_back(id.name);

    for (const auto& failure : event.failedRecordSaves) {
        if (failure.record.id.zone != zoneID_) continue;
        const std::string& name = failure.record.id.name;
        const int code = failure.error.code;
        // In a conflict the pending version is dropped and the delegate gets the server's copy;
        // the record goes out again once it is enqueued anew. A conflict without that copy falls
        // through and is reported as a failure that is not retried.
        if (code == CloudErrorCode::serverRecordChanged && failure.error.serverRecord) {
            result.conflicts.push_back({name, cloudRecord(*failure.error.serverRecord)});
            std::lock_guard lock(lock_);
            pending_.erase(name);
            inFlight_.erase(name);
            continue;
        }
        const bool retrying = cloudErrorRetries(code);
        // On a transient cause the pending version stays, because the retry needs it to build the
        // record. For 3 (network unavailable) it is kept, for 25 (storage full) it is dropped.
        if (!retrying) {
            std::lock_guard lock(lock_);
            pending_.erase(name);
            inFlight_.erase(name);
        }
        result.failed.push_back({name, cloudErrorName(code), retrying});
    }

    for (const auto& [id, error] : event.failedRecordDeletes) {
        if (id.zone != zoneID_) continue;
        if (error.code == CloudErrorCode::unknownItem) {
            result.deleted.push_back(id.name);  // the server did not have it: gone all the same
        } else {
            // Deletions have no pending entry to clear, as track removed it when they were queued.
            result.failed.push_back({id.name, cloudErrorName(error.code), cloudErrorRetries(error.code)});
        }
    }

    if (result.isEmpty()) return;
    deliver([result = std::move(result)](CloudKitTransport& t) {
        if (auto d = t.delegate()) d->cloudSent(result);
    });
}

bool CloudKitTransport::Session::stopped() const {
    std::lock_guard lock(lock_);
    return stopped_;
}

// The version waiting to be confirmed as stored; it differs from the in-flight number while a
// newer one waits.
std::optional<std::uint64_t> CloudKitTransport::Session::pendingGeneration(const std::string& name) const {
    std::lock_guard lock(lock_);
    const auto it = pending_.find(name);
    if (it == pending_.end()) return std::nullopt;
    return it->second.generation;
}

std::optional<CloudRecord> CloudKitTransport::Session::pendingRecord(const std::string& name) const {
    std::lock_guard lock(lock_);
    const auto it = pending_.find(name);
    if (it == pending_.end()) return std::nullopt;
    return *it->second.record;
}

// The number stays after a transient failure until the next batch that sends the record overwrites
// it.
std::optional<std::uint64_t> CloudKitTransport::Session::inFlightGeneration(const std::string& name) const {
    std::lock_guard lock(lock_);
    const auto it = inFlight_.find(name);
    if (it == inFlight_.end()) return std::nullopt;
    return it->second;
}

std::uint64_t CloudKitTransport::Session::generation() const {
    std::lock_guard lock(lock_);
    return generation_;
}

// ---- the transport ----

CloudKitTransport::CloudKitTransport(Executor& main, std::shared_ptr<CloudDatabase> database, std::string container,
                                     std::string zone, EngineFactory engineFactory)
    : main_(main),
      database_(std::move(database)),
      containerID_(std::move(container)),
      zoneName_(std::move(zone)),
      engineFactory_(std::move(engineFactory)) {}

// The transport must be owned by a shared_ptr: start passes on a weak pointer to it, and the
// coroutines take a shared one to stay alive.
std::shared_ptr<CloudKitTransport> CloudKitTransport::make(Executor& main, std::shared_ptr<CloudDatabase> database,
                                                           std::string container, std::string zone,
                                                           EngineFactory engineFactory) {
    return std::shared_ptr<CloudKitTransport>(new CloudKitTransport(
        main, std::move(database), std::move(container), std::move(zone), std::move(engineFactory)));
}

// The weak pointers to the transport have expired by now, so closures still waiting on the main
// executor do nothing.
CloudKitTransport::~CloudKitTransport() { stop(); }

// Brings up a session from the stored state. A second call while one runs changes nothing, though
// the entitlement check still comes first and can throw. State that cannot be read leaves tokens_
// as it was.
void CloudKitTransport::start(const std::optional<CloudBytes>& state) {
    if (PouchEntitlements::cloudKitProblem(containerID_)) throw cloudNotSignedIn();
    if (session_) return;
    if (state)
        if (auto read = Tokens::fromJSONBytes(*state)) tokens_ = std::move(*read);
    std::optional<SyncEngineSerialization> serialization;
    // The engine's part is read apart from the others: if it is damaged, the database and zone
    // tokens still hold and the direct check goes on from them.
    if (tokens_.engine) {
        try {
            serialization = SyncEngineSerialization::fromJSON(JSONValue::parse(textOf(*tokens_.engine)));
        } catch (...) {
            serialization.reset();  // the engine starts from a blank state
        }
    }
    session_ = std::make_shared<Session>(database_, zoneName_, weak_from_this(), main_);
    session_->startEngine(serialization, engineFactory_);
}

void CloudKitTransport::stop() {
    if (!session_) return;
    // The session is stopped before the engine is cancelled, so events raised by the cancelling no
    // longer reach the delegate. tokens_ stays, and a later start without state goes on from it.
    auto engine = session_->stop();
    session_.reset();
    // The engine's cancellation waits for its operations to end: off the
    // main thread, among the work that waits on others. Dropped unrun only
    // when the process is ending.
    if (engine) {
        WorkerPool::waits().post("mv-sync-cancel", [engine = std::move(engine)] {
            try {
                engine->cancelOperations();
            } catch (...) {
                // Cancelled either way: the session is gone.
            }
        });
    }
}

void CloudKitTransport::ensureZone() {
    if (session_) session_->ensureZone();
}

// Without a session the call does nothing. Records of an unknown type or over the payload limit do
// not reach the engine, so no result comes back for them; deletions pass as they are.
void CloudKitTransport::enqueue(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes) {
    if (!session_) return;
    std::vector<CloudRecord> kept;
    for (const auto& save : saves)
        if (contains(allowedRecordTypes(), save.recordType) && save.payload.size() <= payloadLimit) kept.push_back(save);
    session_->enqueue(kept, deletes);
}

// In the coroutines below no temporary crosses a suspension (g++ 12 may
// destroy such a temporary twice): every task is named before it is awaited,
// and no conditional expression builds a value that lives across one.

Task<CloudAccount> CloudKitTransport::accountStatus() {
    // The coroutine holds the transport for as long as it is suspended; its members are used again
    // afterwards.
    auto self = shared_from_this();
    if (PouchEntitlements::cloudKitProblem(containerID_)) co_return CloudAccount::noAccount;
    std::shared_ptr<CloudDatabase> database = database_;
    if (session_) database = session_->container();
    std::optional<CloudAccount> status;
    try {
        auto read = [database] { return database->accountStatus(); };
        // The database call blocks, so it runs in the pool for waiting work and the coroutine
        // resumes with its answer.
        Task<CloudAccount> work = runOnWorker(main_, std::move(read), "mv-cloud", WorkerPool::waits());
        status = co_await std::move(work);
    } catch (...) {
        status = CloudAccount::couldNotDetermine;
    }
    co_return *status;
}

// Unlike accountStatus this can fail: the worker's error is kept and leaves as a PouchError.
Task<std::string> CloudKitTransport::accountIdentity() {
    auto self = shared_from_this();
    if (PouchEntitlements::cloudKitProblem(containerID_)) throw cloudNotSignedIn();
    std::shared_ptr<CloudDatabase> database = database_;
    if (session_) database = session_->container();
    std::optional<std::string> identity;
    std::exception_ptr failure;
    try {
        auto read = [database] { return database->accountIdentity(); };
        Task<std::string> work = runOnWorker(main_, std::move(read), "mv-cloud", WorkerPool::waits());
        identity = co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw cloudPouchError(failure);
    co_return std::move(*identity);
}

// Asks the engine to send now and waits until it has finished. The outcome of single records
// arrives through cloudSent; just a failure of the whole call is thrown here.
Task<void> CloudKitTransport::sendNow() {
    auto self = shared_from_this();
    if (!session_) throw cloudNotSignedIn();
    auto engine = session_->engine();
    // A session without an engine has nothing queued, so this counts as success.
    if (!engine) co_return;
    std::exception_ptr failure;
    try {
        auto send = [engine] { engine->sendChanges(SendChangesOptions{}); };
        Task<void> work = runOnWorker(main_, std::move(send), "mv-cloud", WorkerPool::waits());
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw cloudPouchError(failure);
}

// Lets the engine fetch first and then runs the direct check whatever came of it. The engine's
// error is held back: if the direct check gets through, the fetch as a whole has succeeded.
Task<void> CloudKitTransport::fetchNow() {
    auto self = shared_from_this();
    if (!session_) throw cloudNotSignedIn();
    std::optional<PouchError> engineError;
    if (auto engine = session_->engine()) {
        std::exception_ptr failure;
        try {
            auto fetch = [engine] { engine->fetchChanges(FetchChangesOptions{}); };
            Task<void> work = runOnWorker(main_, std::move(fetch), "mv-cloud", WorkerPool::waits());
            co_await std::move(work);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) engineError = cloudPouchError(failure);
    }

    auto database = database_;
    const std::string zone = zoneName_;
    // At most 20 pages are read in one call. The count rises after a page with more to come, so
    // the loop ends after page 20 at the latest, and the tokens let the next fetch go on from
    // there.
    constexpr int maxPasses = 20;
    int passes = 0;
    std::exception_ptr passError;
    while (true) {
        // Read anew for each pass, as the pass before has moved them on, and copied because the
        // worker must not touch tokens_.
        const auto databaseToken = tokens_.database;
        const auto zoneToken = tokens_.zone;
        std::optional<DirectCheck::Result> result;
        try {
            auto pass = [database, zone, databaseToken, zoneToken] {
                return DirectCheck::run(*database, zone, databaseToken, zoneToken);
            };
            Task<DirectCheck::Result> work = runOnWorker(main_, std::move(pass), "mv-cloud", WorkerPool::waits());
            result = co_await std::move(work);
        } catch (...) {
            passError = std::current_exception();
        }
        if (passError) break;
        // The tokens move on before the delegate is called, so a save of the state made during its
        // work already holds the new position.
        tokens_.database = result->databaseToken;
        tokens_.zone = result->zoneToken;
        if (result->zoneDeleted)
            if (auto d = delegate()) d->cloudZoneDeleted();
        if (!result->records.empty() || !result->deletions.empty())
            if (auto d = delegate()) d->cloudFetched(result->records, result->deletions);
        if (!result->moreComing) break;
        if (++passes >= maxPasses) break;  // the rest waits for the next fetch
    }
    // Saved after a failed pass too, so the pages already handed over are not read again.
    persistTokens();
    if (passError) {
        // When both paths failed, the engine's error, which came first, is the one reported.
        if (engineError) throw *engineError;
        throw pouchErrorFrom(passError);
    }
}

// Hands all three tokens to the delegate as one state, replacing the one before. If they cannot be
// written out, the call is skipped and the delegate keeps what it had.
void CloudKitTransport::persistTokens() {
    CloudBytes bytes;
    try {
        bytes = tokens_.toJSONBytes();
    } catch (...) {
        return;
    }
    if (auto d = delegate()) d->cloudStateChanged(bytes);
}

}  // namespace morvane
