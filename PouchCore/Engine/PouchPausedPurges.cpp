// The mass-deletion guard: when a fetch purges many items at once compared
// with what this computer holds, those purges are held back in "held" until the
// user applies them here too or keeps the items, which re-seals them as
// newer than the purge so that they return on every computer.

#include <algorithm>

#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Crypto/KJSON.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Engine/SyncRules.h"

namespace morvane {

namespace {

// One day in milliseconds: 24 x 60 x 60 x 1000 = 86,400,000.
constexpr std::int64_t kRecentPurgeMs = 86'400'000;

LocalizedText pausedNotice() {
    return LocalizedText(
        "The cloud removed many things at once, so Morvane kept them here and paused. Open Morvane to choose.",
        "클라우드에서 많은 항목이 한꺼번에 삭제되어 모르베인이 이 컴퓨터에 보관하고 동기화를 멈췄습니다. 모르베인을 열어 "
        "선택하십시오.");
}

// A fetched purge of an item that is still live here. The name goes into the set of held records,
// the id into the paused list, and the author lets pausedPurgeSummary name the device.
struct NewPurge {
    std::string name;
    std::string id;
    std::string author;
};

}  // namespace

// Returns the names of the records to hold back, or an empty set when the purges may go through.
// It only reads the fetched records and leaves the local heads alone.
std::set<std::string> Pouch::pauseMassPurges(const std::vector<CloudRecord>& records) {
    std::vector<NewPurge> fresh;
    for (const auto& record : records) {
        const std::string& name = record.recordName;
        // Item records are named "i-" followed by a record id; anything else in the batch is
        // passed over.
        if (!name.starts_with("i-") || !isRecordId(std::string_view(name).substr(2))) continue;
        try {
            const KParsedEnvelope envelope = openEnvelope(record.payload);
            const auto vault = std::find_if(envelope.wraps.begin(), envelope.wraps.end(),
                                            [](const KWrap& w) { return w.kind == KWrap::Kind::vault; });
            if (vault == envelope.wraps.end()) continue;
            // Keys are filed under the generation as decimal text, so generation 3 is looked up as
            // "3". Without that key the head cannot be read, and the record is not counted.
            const auto names = s_.names.find(std::to_string(vault->gen));
            if (names == s_.names.end()) continue;
            const std::int64_t gen = vault->gen;
            // The callback shares ownership of the key and hands out a fresh copy per request, and
            // only for the generation this envelope was wrapped with.
            auto key = std::make_shared<SecretBytes>(names->second.copy());
            KOpenKeys keys;
            keys.vault = [gen, key](std::int64_t asked) -> std::optional<SecretBytes> {
                if (asked != gen) return std::nullopt;
                return key->copy();
            };
            SecretBytes plain = openEnvelopeContent(envelope, keys);
            const HeadDoc head = plain.withBytes([](std::span<const std::uint8_t> b) { return HeadDoc::decode(b); });
            if (!head.purgedAt) continue;
            // Only a purge that would take something away counts: an id unknown here, or already
            // purged, is skipped.
            const auto local = s_.heads.find(head.id);
            if (local == s_.heads.end() || local->second.purgedAt) continue;
            fresh.push_back({name, head.id, utf8StringFromUTF16(envelope.header.author)});
        } catch (...) {
            // A record that fails to open or decode is left out of the count and does not stop the
            // scan.
            continue;
        }
    }
    if (fresh.empty()) return {};

    const std::int64_t now = nowMs();
    std::int64_t recent = 0;
    if (s_.purgesSeen) {
        // Forgets purges seen a full day ago or longer, so that only recent ones add to the count.
        // An entry dated in the future has a negative age and stays, as does one whose age
        // overflows.
        for (auto it = s_.purgesSeen->begin(); it != s_.purgesSeen->end();) {
            std::int64_t age = 0;
            const bool overflow = __builtin_sub_overflow(now, it->second, &age);
            if (!overflow && age >= kRecentPurgeMs)
                it = s_.purgesSeen->erase(it);
            else
                ++it;
        }
        recent = static_cast<std::int64_t>(s_.purgesSeen->size());
    }
    const auto live = static_cast<std::int64_t>(
        std::count_if(s_.heads.begin(), s_.heads.end(), [](const auto& h) { return !h.second.purgedAt; }));
    // Recent purges count on both sides, while the fresh ones are still live here and so are
    // already part of n. With 2 recent, 10 fresh and 18 live items, d is 2 + 10 = 12 and n is 2 +
    // 18 = 20.
    const std::int64_t d = recent + static_cast<std::int64_t>(fresh.size());
    const std::int64_t n = recent + live;
    if (!massPurgeHolds(d, n)) return {};

    if (!s_.pausedBy) s_.pausedBy.emplace();
    std::set<std::string> held;
    for (const auto& purge : fresh) {
        // The name is held even when the id is already on the list, so a purge fetched again stays
        // held but is listed once, under the author noted first.
        held.insert(purge.name);
        if (std::find(s_.pausedPurges.begin(), s_.pausedPurges.end(), purge.id) != s_.pausedPurges.end()) continue;
        s_.pausedPurges.push_back(purge.id);
        s_.pausedBy->insert_or_assign(purge.id, purge.author);
    }
    syncStatus_ = SyncState::Status::paused;
    appendHistory(HistoryLine::What::purged, std::nullopt, std::nullopt, pausedNotice());
    return held;
}

std::optional<PausedPurges> Pouch::pausedPurgeSummary() const {
    if (s_.pausedPurges.empty()) return std::nullopt;
    std::set<std::string> authors;
    if (s_.pausedBy) {
        for (const auto& id : s_.pausedPurges)
            if (auto it = s_.pausedBy->find(id); it != s_.pausedBy->end()) authors.insert(it->second);
    }
    PausedPurges summary;
    summary.ids = s_.pausedPurges;
    // A device is named only when one author stands behind the purges whose author is known. Ten
    // purges by one device leave one entry in the set; with two authors, or a device not in the
    // list, the name stays unset.
    if (authors.size() == 1) {
        if (auto device = s_.devices.find(*authors.begin()); device != s_.devices.end())
            summary.mac = device->second.name;
    }
    return summary;
}

Task<void> Pouch::resolvePausedPurges(bool apply) {
    auto self = shared_from_this();
    co_await signerReady();
    // A snapshot, because the loop below shortens the live list and more purges can be paused
    // while the prompt is open.
    const std::vector<std::string> ids = s_.pausedPurges;
    try {
        if (!apply) {
            // Obtained once, before anything is touched, so a pouch without a usable writer fails
            // with all items still paused.
            auto writer = recordWriter();
            if (!writer)
                throw PouchError(PouchError::Code::locked,
                                 LocalizedText("Your pouch has a new key since a change on another computer. Open "
                                               "Morvane with your password once, then try again.",
                                               "다른 컴퓨터에서 변경이 있어 파우치에 새 키가 생겼습니다. 암호로 모르베인을 "
                                               "한 번 연 뒤 다시 시도하십시오."));
            for (const auto& id : ids) {
                const auto record = s_.headRecords.find(id);
                const auto head = s_.heads.find(id);
                if (record != s_.headRecords.end() && head != s_.heads.end()) {
                    const std::string name = record->second;
                    // Remembers the mark as it was, or that there was none, so that a failed seal
                    // can put it back.
                    std::optional<RecordMark> before;
                    if (auto m = s_.marks.find(name); m != s_.marks.end()) before = m->second;
                    auto held = store_->readHeld(name);
                    bool fromHeld = false;
                    if (held) {
                        try {
                            const KParsedEnvelope envelope = openEnvelope(*held);
                            // The held purge's revision and clock become the mark before sealHead
                            // runs. Left at the older local mark, the kept head could lose to the
                            // purge it is meant to outrank.
                            s_.marks.insert_or_assign(
                                name, RecordMark{envelope.header.rev, utf8StringFromUTF16(envelope.header.hlc)});
                            // Stays false when the held copy cannot be opened; the mark is then
                            // unchanged and the held copy is not removed below.
                            fromHeld = true;
                        } catch (...) {
                        }
                    }
                    HeadDoc kept = head->second;
                    kept.updatedAt = nowMs();
                    try {
                        sealHead(kept, *writer);
                    } catch (...) {
                        // This id and the ones after it stay paused.
                        if (before)
                            s_.marks.insert_or_assign(name, *before);
                        else
                            s_.marks.erase(name);
                        // Ends the whole loop. With three items and a failure on the second, the
                        // first is already kept, and the outer handler saves that.
                        throw;
                    }
                    // Removed only after the new head is sealed, so a failure above still leaves
                    // the purge on hand for another try.
                    if (fromHeld) store_->removeHeld(name);
                }
                // Off the list only once its head is stored.
                auto& paused = s_.pausedPurges;
                // An id with no local record or head also leaves the list here, since there is
                // nothing to seal again.
                paused.erase(std::remove(paused.begin(), paused.end(), id), paused.end());
            }
        } else {
            if (!ids.empty()) {
                const std::string reason =
                    pickLanguage("delete things from your pouch for good", "파우치에서 항목을 완전히 삭제");
                auto authenticator = env_.authenticator;
                auto context = co_await authenticator->authenticate(reason);
                // The prompt serves only as consent. Its context is dropped at once, and an
                // exception from it leaves the paused list untouched.
                if (context) context->invalidate();
                if (!reusableAuthContext()) wipeKeys();
            }
            // Only what the person was shown: deletions paused while the
            // prompt was up stay paused for a choice of their own.
            auto& paused = s_.pausedPurges;
            paused.erase(std::remove_if(paused.begin(), paused.end(),
                                        [&](const std::string& id) {
                                            return std::find(ids.begin(), ids.end(), id) != ids.end();
                                        }),
                         paused.end());
            // Comes after the list is trimmed, so the replay sees only the purges that are still
            // waiting for a choice.
            replayHeld();
            if (s_.purgesSeen)
                for (const auto& id : ids) s_.purgesSeen->erase(id);
        }
    } catch (...) {
        // What was kept before a failure stays kept; save it.
        if (!apply) {
            saveState();
            flushOutbox();
            notify(PouchChange{PouchChange::items, PouchChange::state});
        }
        throw pouchErrorFrom(std::current_exception());
    }
    if (s_.pausedPurges.empty()) {
        s_.pausedBy.reset();
        syncStatus_ = SyncState::Status::upToDate;
    } else {
        // Purges paused during the prompt are still waiting, so only the settled ids lose their
        // author and the status stays paused.
        for (const auto& id : ids)
            if (s_.pausedBy) s_.pausedBy->erase(id);
        syncStatus_ = SyncState::Status::paused;
    }
    saveState();
    flushOutbox();
    notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
    scheduleSync();
}

}  // namespace morvane
