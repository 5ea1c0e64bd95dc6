// Delete, restore and purge. Deleting moves an item to Recently Deleted;
// restoring brings it back; a purge destroys its value records and leaves a
// purged head that tells every computer the item is gone. Items stay in Recently
// Deleted for 30 days after this computer first saw them deleted (within a day of
// what the deleting computer's clock said); the automatic purge runs every six
// hours.

#include <algorithm>
#include <set>

#include "PouchCore/Engine/EngineErrors.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/Pouch.h"
#include "model/Limits.h"

namespace morvane {

namespace {

using namespace itemMessages;

// Too large for a 32-bit integer, hence the explicit 64-bit type.
constexpr std::int64_t kRecentlyDeletedMs = 2'592'000'000;  // 30 days
constexpr double kPurgeIntervalSeconds = 21'600;            // six hours

// The head that replaces a purged item's head: only its id and the moment.
HeadDoc purgedHead(const std::string& id, std::int64_t now) {
    // Kind, category and times are fixed values and not copies, so the head that stays behind
    // tells nothing about the item it replaces. With 0 parts it also points to no value records.
    HeadDoc h;
    h.v = 1;
    h.id = id;
    h.valueGen = 1;
    h.parts = 0;
    h.size = 0;
    h.kind = ItemKind::key;
    h.category = Category::other;
    h.pinned = false;
    h.createdAt = 0;
    h.updatedAt = 0;
    h.purgedAt = now;
    return h;
}

}  // namespace

// False for an unknown id, a live item and a purged one. A purged head may still be in the map, so
// finding the id is not enough.
bool Pouch::isRecentlyDeleted(const std::string& id) const {
    auto it = s_.heads.find(id);
    return it != s_.heads.end() && it->second.deletedAt && !it->second.purgedAt;
}

void Pouch::noteDeletedSeen(const std::string& id) {
    // emplace leaves an existing entry alone, so the first sighting stands. purgeExpired calls
    // this on each run for each deleted item; overwriting would push the 30 days forward every
    // time.
    if (!s_.deletedSeen) s_.deletedSeen.emplace();
    s_.deletedSeen->emplace(id, sightingMs());
}

void Pouch::deleteOne(const std::string& id) {
    HeadDoc head = liveHead(id);
    const std::int64_t now = nowMs();
    head.deletedAt = now;
    head.deletedOn = env_.macName();
    head.updatedAt = now;
    // The head is stored before the sighting and the history line, so a failed store records
    // neither. Saving the state, flushing and notifying are left to the caller, which lets
    // deleteMany do them once for a whole batch.
    storeHead(head);
    noteDeletedSeen(id);
    appendHistory(HistoryLine::What::deleted, id, head.title);
}

Task<UndoToken> Pouch::delete_(std::string id) {
    auto self = shared_from_this();
    try {
        // The signer is awaited before the first change. From deleteOne onwards there is no
        // further await, so the delete and its undo entry are made in one go.
        co_await signerReady();
        deleteOne(id);
        saveState();
        flushOutbox();
        notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
        scheduleSync();
        co_return undoLog_.add(UndoEntry::Delete{id}, env_.clock(), *random_);
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

Task<UndoToken> Pouch::deleteMany(std::vector<std::string> ids) {
    auto self = shared_from_this();
    try {
        co_await signerReady();
        std::vector<std::string> kept;
        std::set<std::string> seen;
        for (const auto& id : ids) {
            // Repeated ids count once, and ids that are unknown, deleted or purged are dropped.
            // For a, b, a with b already deleted, just a is kept.
            if (!seen.insert(id).second) continue;
            auto it = s_.heads.find(id);
            if (it != s_.heads.end() && !it->second.deletedAt && !it->second.purgedAt) kept.push_back(id);
        }
        if (kept.empty()) throw notInPouch();
        // Tested before the first delete, so that a missing writer fails the batch while it is
        // still whole.
        if (!recordWriter()) throw noWriterError();
        const auto announce = [this] {
            saveState();
            flushOutbox();
            notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
            scheduleSync();
        };
        std::size_t done = 0;
        try {
            for (const auto& id : kept) {
                deleteOne(id);
                ++done;
            }
        } catch (...) {
            // Items deleted before the failure stay deleted, so they are saved and announced, but
            // the caller gets the error and no undo token.
            if (done > 0) announce();
            throw;
        }
        const std::string token = undoLog_.add(UndoEntry::DeleteMany{kept}, env_.clock(), *random_);
        announce();
        co_return token;
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

Task<void> Pouch::restore(std::string id) {
    auto self = shared_from_this();
    try {
        co_await signerReady();
        restoreDeleted(id);
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
    co_return;
}

void Pouch::restoreDeleted(const std::string& id) {
    if (!isRecentlyDeleted(id)) throw notInRecentlyDeleted();
    // Deleted items do not count towards the limit, so a restore adds one live item. With the
    // count already at the limit it is refused.
    const auto live = static_cast<std::int64_t>(liveHeads().size());
    if (live >= Limits::items) throw PouchError(PouchError::Code::full, fullText(live));
    HeadDoc head = s_.heads.at(id);
    head.deletedAt.reset();
    head.deletedOn.reset();
    head.updatedAt = nowMs();
    storeHead(head);
    // Dropping the sighting makes a later delete start a new 30 days; otherwise the old moment
    // would be kept and the item could expire early.
    if (s_.deletedSeen) s_.deletedSeen->erase(id);
    appendHistory(HistoryLine::What::restored, id, head.title);
    saveState();
    flushOutbox();
    notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
    scheduleSync();
}

void Pouch::restoreMany(const std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    for (const auto& id : ids)
        if (isRecentlyDeleted(id)) kept.push_back(id);
    if (kept.empty()) throw notInRecentlyDeleted();
    const auto live = static_cast<std::int64_t>(liveHeads().size());
    // The batch must fit as a whole. If 3 places are left and 5 items are to come back, none is
    // restored.
    if (!Limits::itemsFit(live, static_cast<std::int64_t>(kept.size())))
        throw PouchError(PouchError::Code::full, fullText(live));
    if (!recordWriter()) throw noWriterError();
    const auto announce = [this] {
        saveState();
        flushOutbox();
        notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
        scheduleSync();
    };
    for (const auto& id : kept) {
        HeadDoc head = s_.heads.at(id);
        head.deletedAt.reset();
        head.deletedOn.reset();
        head.updatedAt = nowMs();
        try {
            // Heads are stored one after another, so a failure can come midway. The items already
            // restored are saved and announced before the error goes on.
            storeHead(head);
        } catch (...) {
            announce();
            throw;
        }
        if (s_.deletedSeen) s_.deletedSeen->erase(id);
        appendHistory(HistoryLine::What::restored, id, head.title);
    }
    announce();
}

void Pouch::purgeItems(const std::vector<std::string>& ids) {
    auto writer = recordWriter();
    if (!writer) throw noWriterError();
    const auto queueRecords = [this](const std::string& body, std::int64_t parts) {
        queueDelete(body);
        // The first record carries the bare name and the others a numbered suffix. With 3 parts
        // the names end in nothing, -c1 and -c2; with 1 part the loop adds none.
        for (std::int64_t k = 1; k < parts; ++k) queueDelete(body + "-c" + std::to_string(k));
    };
    for (const auto& id : ids) {
        auto it = s_.heads.find(id);
        if (it == s_.heads.end() || it->second.purgedAt) continue;
        // A copy, because sealing the purged head below replaces what is known of the item, while
        // its records and title are still needed.
        const HeadDoc before = it->second;
        if (before.body) queueRecords(*before.body, before.parts);
        if (before.prev) queueRecords(before.prev->body, before.prev->parts);
        // The current and the previous value are queued for deletion above, and the purged head
        // then takes the item's place so that other computers learn of it.
        sealHead(purgedHead(id, nowMs()), *writer);
        s_.bases.erase(id);
        s_.lastUsed.erase(id);
        if (s_.deletedSeen) s_.deletedSeen->erase(id);
        appendHistory(HistoryLine::What::purged, id, before.title);
    }
    saveState();
    flushOutbox();
    notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
    scheduleSync();
}

Task<void> Pouch::purge(std::string id) {
    auto self = shared_from_this();
    try {
        co_await signerReady();
        // An item that is unknown or already purged fails here, before the person is asked to
        // confirm.
        auto it = s_.heads.find(id);
        if (it == s_.heads.end() || it->second.purgedAt) throw notInPouch();
        // A fresh confirmation: a session's recent one does not count here.
        auto context = co_await env_.authenticator->authenticate(
            pickLanguage("delete things from your pouch for good", "파우치에서 항목을 완전히 삭제"));
        // The confirmation serves this purge alone, so its context is invalidated at once. Unless
        // a reusable session context exists, the keys are wiped as well.
        if (context) context->invalidate();
        if (!reusableAuthContext()) wipeKeys();
        // The item may have been purged while the prompt was open; purgeItems looks it up again
        // and skips it then.
        purgeItems({id});
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

Task<void> Pouch::emptyRecentlyDeleted() {
    auto self = shared_from_this();
    try {
        co_await signerReady();
        std::vector<std::string> ids;
        for (const auto& head : deletedHeads()) ids.push_back(head.id);
        // With nothing to purge there is no prompt and no error.
        if (ids.empty()) co_return;
        auto context = co_await env_.authenticator->authenticate(
            pickLanguage("delete things from your pouch for good", "파우치에서 항목을 완전히 삭제"));
        if (context) context->invalidate();
        if (!reusableAuthContext()) wipeKeys();
        purgeItems(ids);
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

void Pouch::purgeExpired() {
    const std::int64_t now = nowMs();
    // A copied list, so that purgeItems can change the heads while this run still works from it.
    const std::vector<HeadDoc> deleted = deletedHeads();
    for (const auto& head : deleted) noteDeletedSeen(head.id);

    // Previous values: first sightings.
    const std::int64_t sighting = sightingMs();
    for (const auto& [id, head] : s_.heads) {
        if (!head.prev || head.purgedAt) continue;
        if (!s_.prevSeen) s_.prevSeen.emplace();
        // Keyed by the value's record name and not the item id: a value replaced again later gets
        // a sighting of its own.
        s_.prevSeen->emplace(head.prev->body, sighting);
    }

    std::vector<std::string> expired;
    for (const auto& head : deleted) {
        // An item without a sighting counts as seen just now, which delays its purge rather than
        // bringing it forward.
        std::int64_t seen = now;
        if (s_.deletedSeen) {
            auto it = s_.deletedSeen->find(head.id);
            if (it != s_.deletedSeen->end()) seen = it->second;
        }
        const std::int64_t moment = clampedMoment(head.deletedAt, seen);
        // Times come from other computers: a difference out of range is far apart.
        std::int64_t age = 0;
        const bool overflow = __builtin_sub_overflow(now, moment, &age);
        // An age of exactly 2,592,000,000 ms stays; one millisecond more expires. If the
        // subtraction overflows, a negative moment lies far in the past and expires, while a
        // positive one lies far ahead and stays.
        if (overflow ? moment < 0 : age > kRecentlyDeletedMs) expired.push_back(head.id);
    }
    // The signer is read on the keyring's worker first when it is not held;
    // these writes then run again (the sightings above are kept meanwhile).
    if (!expired.empty() && signerHeldForOwnWrites()) {
        try {
            purgeItems(expired);
        } catch (...) {
            // Left to the next run.
        }
    }

    expirePreviousValues(now);

    // Sightings of items that were restored or purged, here or elsewhere, are dropped. Left in
    // place, they would shorten the 30 days of a later delete.
    if (s_.deletedSeen)
        for (auto it = s_.deletedSeen->begin(); it != s_.deletedSeen->end();)
            it = isRecentlyDeleted(it->first) ? std::next(it) : s_.deletedSeen->erase(it);
    if (s_.prevSeen) {
        // The names still in use are collected once, then sightings of previous values that no
        // unpurged head names are removed.
        std::set<std::string> prevBodies;
        for (const auto& [id, head] : s_.heads)
            if (head.prev && !head.purgedAt) prevBodies.insert(head.prev->body);
        for (auto it = s_.prevSeen->begin(); it != s_.prevSeen->end();)
            it = prevBodies.count(it->first) ? std::next(it) : s_.prevSeen->erase(it);
    }

    // The run can be started by more than the timer, so the pending one is cancelled first and a
    // single timer remains. The weak pointer keeps that timer from holding the engine alive.
    if (purgeTimer_) purgeTimer_->cancel();
    std::weak_ptr<Pouch> weak = weak_from_this();
    purgeTimer_ = env_.scheduler->schedule(kPurgeIntervalSeconds, [weak] {
        if (auto pouch = weak.lock()) pouch->purgeExpired();
    });
}

}  // namespace morvane
