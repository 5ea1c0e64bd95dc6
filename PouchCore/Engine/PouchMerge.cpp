// Applying an accepted head from the cloud: it becomes this computer's head, or,
// when this computer has an unsent version of its own, the two are merged
// against the last version both shared and the merged head is sealed as a
// new version. A merged head that cannot be sealed yet (no record writer)
// stays this computer's head and is sealed as soon as a writer exists.

#include <algorithm>

#include "PouchCore/Engine/HeadMerge.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Engine/SyncRules.h"

namespace morvane {

namespace {

bool onOutbox(const std::vector<std::string>& saves, const std::string& name) {
    return std::find(saves.begin(), saves.end(), name) != saves.end();
}

}  // namespace

bool Pouch::aheadOfCloud(const std::string& itemId, const std::string& name) const {
    if (onOutbox(s_.outboxSaves, name)) return true;
    // A merged head waiting for a writer: this computer's head differs from the
    // last one taken from the cloud, while nothing is queued.
    if (itemId.empty()) return false;
    const auto record = s_.headRecords.find(itemId);
    const auto base = s_.bases.find(itemId);
    const auto head = s_.heads.find(itemId);
    if (record == s_.headRecords.end() || record->second != name) return false;
    if (base == s_.bases.end() || head == s_.heads.end()) return false;
    return head->second != base->second;
}

bool Pouch::applyHead(const HeadDoc& head, const std::string& name, const Bytes& payload, std::int64_t rev,
                      const std::string& hlc, const std::string& author) {
    std::optional<HeadDoc> old;
    if (auto it = s_.heads.find(head.id); it != s_.heads.end()) old = it->second;
    const bool fromOtherMac = author != s_.deviceId;

    const bool merge = old && aheadOfCloud(head.id, name) && *old != head && !(head.purgedAt && old->purgedAt);
    std::optional<HeadDoc> merged;
    std::optional<RecordMark> ownMark;
    if (merge) {
        if (auto m = s_.marks.find(name); m != s_.marks.end()) ownMark = m->second;
        // A version this computer sealed before its current one (a save whose
        // answer was lost, stored all the same) is already in this computer's
        // head: it is not a rival change, and the head stays whole.
        const bool ownEarlier = !fromOtherMac && ownMark && !isNewerVersion(rev, hlc, *ownMark);
        if (ownEarlier) {
            merged = *old;
        } else {
            std::optional<HeadDoc> base;
            if (auto b = s_.bases.find(head.id); b != s_.bases.end()) base = b->second;
            merged = mergeHeads(base, *old, head);
        }
    }

    if (!storeFetched(name, payload, rev, hlc, author)) return false;

    if (head.deletedAt && !head.purgedAt) noteDeletedSeen(head.id);
    if (head.prev) notePrevSeen(head.prev);
    if (head.purgedAt && old && !old->purgedAt && fromOtherMac) {
        if (!s_.purgesSeen) s_.purgesSeen.emplace();
        (*s_.purgesSeen)[head.id] = nowMs();
    }

    s_.heads.insert_or_assign(head.id, head);
    s_.bases.insert_or_assign(head.id, head);
    s_.headRecords.insert_or_assign(head.id, name);

    if (!merge) {
        if (fromOtherMac) noteRemoteChange(old, head, author);
        if (old) dropUnusedBodies(*old, head);
        return true;
    }

    // The next version this computer seals is numbered above both.
    if (ownMark && ownMark->rev > rev) s_.marks.insert_or_assign(name, RecordMark{ownMark->rev, hlc});
    if (*merged != head) {
        try {
            storeHead(*merged);
        } catch (...) {
            // Kept as this computer's head; sealPendingMerges() seals it once a
            // record writer exists.
            s_.heads.insert_or_assign(head.id, *merged);
        }
    }
    if (fromOtherMac) noteRemoteChange(old, *merged, author);
    dropUnusedBodies(*old, *merged);
    return true;
}

void Pouch::sealPendingMerges() {
    std::vector<std::string> pending;
    for (const auto& [id, record] : s_.headRecords)
        if (!onOutbox(s_.outboxSaves, record) && aheadOfCloud(id, record)) pending.push_back(id);
    if (pending.empty()) return;
    // Left to the run once the signer is read on the keyring's worker.
    if (!signerHeldForOwnWrites()) return;
    std::optional<RecordWriter> writer;
    try {
        writer = recordWriter();
    } catch (...) {
        return;
    }
    if (!writer) return;
    for (const auto& id : pending) {
        try {
            sealHead(s_.heads.at(id), *writer);
        } catch (...) {
            log({"a merged head is still waiting to be sealed: ", codeOf(std::current_exception())});
        }
    }
}

}  // namespace morvane
