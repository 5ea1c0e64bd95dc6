// What the transport reports back, apart from fetched records: the outcome
// of a send (saved records, conflicts, failures, deletions), a deleted
// zone, account changes and the transport's own state; also one deletion
// made in the cloud, re-queueing every record, and the computers that joined.

#include <algorithm>

#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Crypto/KJSON.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Engine/EngineIds.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Engine/SyncRules.h"

namespace morvane {

namespace {

// Either code means the zone itself is missing, so the failure is answered by making the zone
// again and not by holding back the record.
bool isZoneCode(const std::string& code) { return code == "zoneNotFound" || code == "userDeletedZone"; }

void eraseAll(std::vector<std::string>& list, const std::string& name) {
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
}

}  // namespace

// ---------------------------------------------------------------- send results

void Pouch::cloudSent(const CloudSendResult& result) {
    // The report is settled in the order saved, deleted, conflicts, failures. Names still queued
    // after that go out again through flushOutbox at the end.
    if (reportsBlocked()) return;

    for (const auto& saved : result.saved) {
        const std::string& name = saved.name;
        s_.systemFields.insert_or_assign(name, saved.systemFields);
        // The server holds the oldest version handed over and not yet
        // reported, which may be older than the local one; a newer local
        // version stays queued. A report for nothing handed over (the record
        // was deleted meanwhile) settles nothing but the system fields.
        const auto it = handed_.find(name);
        if (it == handed_.end() || it->second.empty()) continue;
        const Handed handed = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) handed_.erase(it);
        const auto current = s_.marks.find(name);
        // Suppose versions A and B of a record were handed over in turn. The first report takes A
        // off the front; the local mark is B, so the name stays queued. The second takes B, which
        // matches, and the name leaves the queue. With no mark on either side the save counts as
        // settled.
        const bool newerHere = handed.mark && current != s_.marks.end() && current->second != *handed.mark;
        if (!newerHere) eraseAll(s_.outboxSaves, name);
        if (handed.mark) {
            // The base mark is the version the server now holds, so the mark handed over comes
            // first and the local one is a fallback.
            s_.baseMarks.insert_or_assign(name, *handed.mark);
        } else if (current != s_.marks.end()) {
            s_.baseMarks.insert_or_assign(name, current->second);
        }
        if (name.starts_with("i-")) {
            // headRecords maps item id to record name, so the id is found by searching the values.
            // The base becomes the head that was sent, not a newer local one, for the same reason
            // as the base mark.
            for (const auto& [id, record] : s_.headRecords) {
                if (record != name) continue;
                if (handed.head) {
                    s_.bases.insert_or_assign(id, *handed.head);
                } else if (auto head = s_.heads.find(id); head != s_.heads.end()) {
                    s_.bases.insert_or_assign(id, head->second);
                } else {
                    s_.bases.erase(id);
                }
                break;
            }
        }
    }

    for (const auto& name : result.deleted) eraseAll(s_.outboxDeletes, name);

    for (const auto& conflict : result.conflicts) {
        if (conflict.server.systemFields)
            s_.systemFields.insert_or_assign(conflict.name, *conflict.server.systemFields);
        else
            s_.systemFields.erase(conflict.name);
        // The refused versions must leave the list, or the next saved report for this name would
        // be matched to one of them.
        handed_.erase(conflict.name);
        resolveConflict(conflict.name, conflict.server);
    }

    // A failure that the transport will not retry ends that hand-over.
    for (const auto& f : result.failed)
        if (!f.retrying) handed_.erase(f.name);

    if (!result.failed.empty()) {
        log({"", static_cast<std::int64_t>(result.failed.size()), " record(s) not sent"});
        bool healed = false;
        const bool zoneGone = std::any_of(result.failed.begin(), result.failed.end(),
                                          [](const auto& f) { return isZoneCode(f.code); });
        // The counter limits the repairs: at 0, 1 or 2 the zone is made again, at 3 the zone
        // failures fall through to the loop below and are held back like others.
        if (zoneGone && zoneHeals_ <= 2) {
            ++zoneHeals_;
            log("the pouch's zone in the cloud is gone; making it again");
            for (const auto& f : result.failed)
                if (isZoneCode(f.code)) s_.systemFields.erase(f.name);
            try {
                env_.cloud->ensureZone();
            } catch (...) {
            }
            requeueAll();
            healed = true;
        }
        bool hardFailure = false;
        bool quota = false;
        // A full quota is noted even for a failure the transport will retry. Retried failures, and
        // zone failures just answered by requeueAll, are not held back.
        for (const auto& f : result.failed) {
            if (f.code == "quotaExceeded") quota = true;
            if (f.retrying) continue;
            if (healed && isZoneCode(f.code)) continue;
            holdBack_.insert(f.name);
            hardFailure = true;
        }
        if (quota) {
            roundProblem_ = SyncState::Status::iCloudFull;
            syncStatus_ = SyncState::Status::iCloudFull;
        } else if (hardFailure) {
            // An earlier problem of the round stands: after iCloudFull, a later plain failure
            // still shows iCloudFull.
            if (!roundProblem_) roundProblem_ = SyncState::Status::failed;
            syncStatus_ = *roundProblem_;
        }
    }

    replayHeld();
    notePendingJoins();
    refreshSetup();
    // The state is written before the transport is given more to send.
    saveState();
    flushOutbox();
    notify(PouchChange{PouchChange::items, PouchChange::state});
}

// Decides between the local and the server's version after a refused save. Taking the name off
// outboxSaves settles the conflict; leaving it there means the local version is to be sent again.
// The keyring and "i-" records go through their own apply methods, other records are compared by
// revision, then by HLC.
void Pouch::resolveConflict(const std::string& name, const CloudRecord& server) {
    if (name == kKeyringRecordName) {
        if (applyKeyring(server.payload) == ApplyResult::same) eraseAll(s_.outboxSaves, name);
        return;
    }
    if (name.starts_with("i-")) {
        if (applyIncoming(name, server.payload) == ApplyResult::same) eraseAll(s_.outboxSaves, name);
        return;
    }
    KParsedEnvelope envelope;
    try {
        envelope = openEnvelope(server.payload);
    } catch (...) {
        // With no readable header there is nothing to compare, so the queued save stays.
        return;
    }
    const auto mark = s_.marks.find(name);
    if (mark == s_.marks.end()) return;
    const RecordMark local = mark->second;
    const std::string serverHlc = utf8StringFromUTF16(envelope.header.hlc);
    // With local revision 5, a server revision of 4 leaves the save queued, and 6 drops it and
    // applies the server's record. At 5 on both sides the HLC decides: equal means the same
    // version, a later server HLC wins, and a later local one falls out of the method with the
    // save still queued.
    if (local.rev > envelope.header.rev) return;
    if (envelope.header.rev > local.rev) {
        eraseAll(s_.outboxSaves, name);
        applyIncoming(name, server.payload);
        return;
    }
    if (serverHlc == local.hlc) {
        eraseAll(s_.outboxSaves, name);
        return;
    }
    if (utf16Less(local.hlc, serverHlc)) {
        eraseAll(s_.outboxSaves, name);
        applyIncoming(name, server.payload);
    }
}

// ---------------------------------------------------------------- zone and account

void Pouch::requeueAll() {
    // The system fields belong to records of the lost zone. queueSave also cancels a pending
    // delete of the same name.
    s_.systemFields.clear();
    for (const auto& name : store_->list())
        if (isWanted(name) && authorNotRemoved(name)) queueSave(name);
    saveState();
    flushOutbox();
}

void Pouch::cloudZoneDeleted() {
    if (reportsBlocked()) return;
    try {
        env_.cloud->ensureZone();
    } catch (...) {
    }
    requeueAll();
}

void Pouch::cloudAccountChanged(CloudAccount account) {
    if (stopped_) return;
    accountChecked_ = false;
    // A stopped transport will not report on what it was given, so the hand-over lists are cleared
    // with it; the names themselves stay in the outbox.
    if (s_.accountHash && transportRunning_) {
        try {
            env_.cloud->stop();
        } catch (...) {
        }
        transportRunning_ = false;
        handed_.clear();
    }
    if (account != CloudAccount::available)
        syncStatus_ = SyncState::Status::noAccount;
    else
        scheduleSync();
    notify(PouchChange::state);
}

void Pouch::cloudSignedIn() {
    if (stopped_) return;
    scheduleSync();
    notify(PouchChange::state);
}

void Pouch::cloudStateChanged(const CloudBytes& state) {
    if (reportsBlocked()) return;
    // After a record could not be stored the old token is kept, so that the
    // next fetch brings the record again.
    if (refetchNeeded_) return;
    // Kept in memory here and written with the next saveState.
    s_.cloudState = state;
}

// ---------------------------------------------------------------- deletions from the cloud

bool Pouch::authorNotRemoved(const std::string& name) const {
    const auto author = s_.authors.find(name);
    // A record with no known author, or no trusted keyring to judge by, counts as not removed, so
    // requeueAll still sends it.
    if (author == s_.authors.end() || !trusted_) return true;
    return !containsName(trusted_->inner.removed, author->second);
}

void Pouch::applyCloudDeletion(const std::string& name) {
    s_.systemFields.erase(name);
    // The deletion was queued here too, so the cloud has done what was asked. queueDelete already
    // dealt with the file and the marks.
    if (containsName(s_.outboxDeletes, name)) {
        eraseAll(s_.outboxDeletes, name);
        return;
    }
    if (store_->read(name) && isWanted(name)) {
        // A value whose head still waits in "held" for a key stays as it is.
        if (auto base = bodyRecordBase(name)) {
            // Looks for a head that names this value as its current or previous body and has a
            // newer copy waiting in "held". While that copy cannot be opened, it is undecided
            // whether the value is still needed, so it is neither queued nor removed.
            for (const auto& [id, head] : s_.heads) {
                if (head.purgedAt) continue;
                const bool names = (head.body && *head.body == *base) || (head.prev && head.prev->body == *base);
                if (!names) continue;
                const auto record = s_.headRecords.find(id);
                if (record == s_.headRecords.end()) continue;
                auto held = store_->readHeld(record->second);
                if (!held || !trusted_) continue;
                try {
                    const KParsedEnvelope envelope = openEnvelope(*held);
                    const auto member = trusted_->inner.device(utf8StringFromUTF16(envelope.header.author));
                    if (!member) continue;
                    // A held copy counts only when a current member signed it; otherwise the
                    // search goes on and the value can be queued again.
                    if (!verifyP256Signature(member->signPublic, envelope.signedBytes, envelope.signature)) continue;
                    const auto vault = std::find_if(envelope.wraps.begin(), envelope.wraps.end(),
                                                    [](const KWrap& w) { return w.kind == KWrap::Kind::vault; });
                    if (vault == envelope.wraps.end()) continue;
                    // The names table is keyed by the generation in decimal, so generation 7 is
                    // looked up as "7". A missing entry means that key has not arrived.
                    if (!s_.names.count(std::to_string(vault->gen))) return;
                } catch (...) {
                }
            }
        }
        // A removed computer's record keeps its local file but is not sent up again.
        if (!authorNotRemoved(name)) return;
        queueSave(name);
        return;
    }
    // Nothing is queued, as the cloud no longer has the record.
    store_->remove(name);
    s_.marks.erase(name);
    s_.baseMarks.erase(name);
    s_.authors.erase(name);
}

void Pouch::notePendingJoins() {
    for (const auto& [id, at] : pendingJoins_) {
        // The time is set on the last history line, so nothing may be appended between these two
        // statements. Joins are stored in milliseconds: 1500 becomes 1.5 seconds.
        appendHistory(HistoryLine::What::macJoined, std::nullopt, std::nullopt, std::nullopt, macName(id));
        // The line keeps the time the computer joined.
        s_.history.back().at = dateFromSeconds(static_cast<double>(at) / 1000.0);
    }
    pendingJoins_.clear();
}

}  // namespace morvane
