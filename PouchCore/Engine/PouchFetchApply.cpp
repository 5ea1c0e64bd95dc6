// Records from the user's other computers: each fetched record is judged by its
// kind, checked against the trusted keyring and the version this computer holds,
// and stored, held until it can be judged, recognised as known or outgrown,
// or refused. Also the deletions of a fetch, the held replay, the history
// lines of a remote change and the clean-up of value records no head uses.

#include <algorithm>

#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Crypto/KJSON.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Engine/EngineErrors.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Engine/SyncRules.h"
#include "model/Category.h"
#include "model/CategoryMove.h"

namespace morvane {

namespace {

// Judges a fetch of cloud records one by one and gives each an ApplyResult that decides what is
// stored, held or sent back. cloudFetched sorts the batch, applyRecord or applyKeyring returns the
// verdict, and bookkeep acts on it. replayHeld then puts held records through the same judging,
// since a keyring taken in between may supply the member or names key they waited for.
// storeFetched moves marks, base marks and authors in s_ together, and only after the disk write
// worked. currentBatch_ points at the batch only while its records are being judged.
constexpr std::size_t kHeldLimit = 500;
constexpr int kReplayPasses = 4;

bool isHeadName(const std::string& name) { return name.starts_with("i-") && isRecordId(std::string_view(name).substr(2)); }

// A key provider that answers only for the record's own generation.
KGenerationLookup vaultKeyProvider(std::int64_t gen, const SecretBytes& names) {
    // The returned lookup shares one copy of the names key and hands out a new copy per answer, so
    // a receiver can wipe its own without harm. Another generation gets no answer, so this key is
    // never offered for a wrap it does not belong to.
    auto key = std::make_shared<SecretBytes>(names.copy());
    return [gen, key](std::int64_t asked) -> std::optional<SecretBytes> {
        if (asked != gen) return std::nullopt;
        return key->copy();
    };
}

}  // namespace

// ---------------------------------------------------------------- a fetched batch

void Pouch::cloudFetched(const std::vector<CloudRecord>& records, const std::vector<std::string>& deleted) {
    if (reportsBlocked()) return;

    std::vector<CloudRecord> batch;
    for (const auto& r : records)
        if (isSafeRecordName(r.recordName)) batch.push_back(r);
    // The sort is stable, so records that recordBatchOrder ranks as equal keep the order in which
    // they were fetched.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const CloudRecord& a, const CloudRecord& b) { return recordBatchOrder(a.recordName, b.recordName); });

    // otherPouchProvablyEmpty looks through this pointer for item records that come later in the
    // same fetch. The batch is a local, so the guard clears the pointer even when judging a record
    // throws; otherwise it would dangle.
    currentBatch_ = &batch;
    struct Reset {
        const std::vector<CloudRecord>*& batch;
        ~Reset() { batch = nullptr; }
    } reset{currentBatch_};

    // Names returned here are not judged in this fetch. Their payload goes to the held store, and
    // replayHeld passes over heads whose item is listed in pausedPurges.
    const std::set<std::string> hold = pauseMassPurges(batch);
    for (const auto& record : batch) {
        const std::string& name = record.recordName;
        // Kept before the verdict, so the system fields are remembered for held and refused
        // records too.
        if (record.systemFields) s_.systemFields.insert_or_assign(name, *record.systemFields);
        if (hold.count(name)) {
            try {
                store_->writeHeld(name, record.payload);
            } catch (...) {
                refetchNeeded_ = true;
            }
            continue;
        }
        // A name that fits none of the kinds below keeps this value, so bookkeep clears a held
        // copy of it.
        ApplyResult result = ApplyResult::refused;
        if (name == kKeyringRecordName)
            result = applyKeyring(record.payload);
        else if (isHeadName(name) || bodyRecordBase(name) || (name.starts_with("d-") && name.size() < 67))
            result = applyRecord(name, record.payload);
        bookkeep(name, record.payload, result);
    }
    currentBatch_ = nullptr;

    for (const auto& name : deleted)
        if (isSafeRecordName(name)) applyCloudDeletion(name);

    // The replay comes after the whole batch, when a keyring from it is already in place. The
    // state is saved after these steps because they can still change it, and listeners are told
    // last.
    replayHeld();
    notePendingJoins();
    sealPendingMerges();
    refreshSetup();
    saveState();
    notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
}

// Turns a verdict into stored state, for fetched and replayed records alike. A held copy outlives
// only notYet; the other results remove it.
void Pouch::bookkeep(const std::string& name, const Bytes& bytes, ApplyResult result) {
    switch (result) {
        case ApplyResult::notYet:
            try {
                store_->writeHeld(name, bytes);
            } catch (...) {
                // Neither stored nor held: fetch it again.
                refetchNeeded_ = true;
            }
            return;
        case ApplyResult::refused:
            store_->removeHeld(name);
            log("a record was refused");
            // The cloud now carries a record this computer turned away. If a copy on disk is still
            // wanted and its author has not been removed, it is queued so that it can replace the
            // refused one.
            if (store_->read(name) && isWanted(name) && authorNotRemoved(name)) queueSave(name);
            return;
        case ApplyResult::notNewer:
            store_->removeHeld(name);
            // A value record no head wants is not sent back.
            if (bodyRecordBase(name) && !isWanted(name)) return;
            // The cloud is behind the copy on disk, so that copy is queued for sending again.
            if (store_->read(name) && authorNotRemoved(name)) queueSave(name);
            return;
        case ApplyResult::applied:
        case ApplyResult::same:
            store_->removeHeld(name);
            return;
    }
}

// The way in for a held record during a replay. bookkeep may remove or rewrite the held copy, so
// the bytes must be read before this call and not after it.
Pouch::ApplyResult Pouch::applyIncoming(const std::string& name, const Bytes& bytes) {
    ApplyResult result = ApplyResult::refused;
    if (name == kKeyringRecordName)
        result = applyKeyring(bytes);
    else if (isHeadName(name) || bodyRecordBase(name) || isDeviceRecordName(name))
        result = applyRecord(name, bytes);
    bookkeep(name, bytes, result);
    return result;
}

// ---------------------------------------------------------------- one record

Pouch::ApplyResult Pouch::applyRecord(const std::string& name, const Bytes& bytes) {
    // Nothing is stored before the name, author, signature, version and type have passed. notYet
    // is for what may change later, such as a missing keyring, an unlisted author, a missing names
    // key or a failed disk write. What would fail the same way next time is refused, which also
    // drops the held copy.
    KParsedEnvelope envelope;
    try {
        envelope = openEnvelope(bytes);
    } catch (...) {
        return ApplyResult::refused;
    }
    const KEnvelopeHeader& header = envelope.header;
    std::string rn;
    std::string author;
    std::string hlc;
    try {
        rn = header.rnUTF8();
        author = utf8StringFromUTF16(header.author);
        hlc = utf8StringFromUTF16(header.hlc);
    } catch (...) {
        return ApplyResult::refused;
    }
    // The envelope's own name must match the cloud's name for it, or a validly signed record could
    // take another record's place.
    if (rn != name) return ApplyResult::refused;
    if (!trusted_) return ApplyResult::notYet;
    const auto& removed = trusted_->inner.removed;
    // Removal is tested before membership: a removed author is refused, while an unknown one is
    // held because a later keyring may list it.
    if (containsName(removed, author)) return ApplyResult::refused;
    const auto member = trusted_->inner.device(author);
    if (!member) return ApplyResult::notYet;
    if (!verifyP256Signature(member->signPublic, envelope.signedBytes, envelope.signature))
        return ApplyResult::refused;

    const bool head = isHeadName(name);
    if (auto mark = s_.marks.find(name); mark != s_.marks.end()) {
        if (header.rev == mark->second.rev && hlc == mark->second.hlc) return ApplyResult::same;
        bool take = false;
        // When the copy held here came from a removed computer, a current member's record replaces
        // it whatever its version.
        if (auto held = s_.authors.find(name); held != s_.authors.end() && containsName(removed, held->second))
            take = true;
        // A local change not yet in the cloud has raised the mark, so the fetched head is measured
        // against the last version taken from the cloud instead. With base rev 4, local rev 6 and
        // a fetched rev 5, the mark alone would hide the other computer's change; against the base
        // it counts as newer and goes on to applyHead.
        if (!take && head) {
            std::string itemId;
            for (const auto& [id, record] : s_.headRecords)
                if (record == name) itemId = id;
            if (aheadOfCloud(itemId, name)) {
                const auto base = s_.baseMarks.find(name);
                if (base == s_.baseMarks.end() || isNewerVersion(header.rev, hlc, base->second)) take = true;
            }
        }
        if (!take) {
            if (!isNewerVersion(header.rev, hlc, mark->second)) return ApplyResult::notNewer;
        }
    }

    // The vault wrap names the key generation, which later selects the names key. A record without
    // such a wrap is refused, value records included.
    const auto vault = std::find_if(envelope.wraps.begin(), envelope.wraps.end(),
                                    [](const KWrap& w) { return w.kind == KWrap::Kind::vault; });
    if (vault == envelope.wraps.end()) return ApplyResult::refused;
    const std::int64_t gen = vault->gen;
    std::string type;
    try {
        type = utf8StringFromUTF16(header.type);
    } catch (...) {
        return ApplyResult::refused;
    }

    if (isDeviceRecordName(name)) {
        // A computer may describe only itself: the record name, and further down the id inside the
        // opened document, must both be the signing author.
        if (type != "Device" || name != "d-" + author) return ApplyResult::refused;
        const auto names = s_.names.find(std::to_string(gen));
        if (names == s_.names.end()) return ApplyResult::notYet;
        DeviceDoc doc;
        try {
            KOpenKeys keys;
            keys.vault = vaultKeyProvider(gen, names->second);
            SecretBytes plain = openEnvelopeContent(envelope, keys);
            doc = plain.withBytes([](std::span<const std::uint8_t> b) { return DeviceDoc::decode(b); });
        } catch (...) {
            return ApplyResult::refused;
        }
        if (doc.id != author) return ApplyResult::refused;
        if (!storeFetched(name, bytes, header.rev, hlc, author)) return ApplyResult::notYet;
        s_.devices.insert_or_assign(author, doc.checked());
        return ApplyResult::applied;
    }
    if (type != "Item") return ApplyResult::refused;
    if (bodyRecordBase(name)) {
        // Stored as it came: a value is opened only when it is used.
        if (!storeFetched(name, bytes, header.rev, hlc, author)) return ApplyResult::notYet;
        return ApplyResult::applied;
    }
    if (!head) return ApplyResult::refused;
    const auto names = s_.names.find(std::to_string(gen));
    if (names == s_.names.end()) return ApplyResult::notYet;
    std::optional<HeadDoc> doc;
    try {
        KOpenKeys keys;
        keys.vault = vaultKeyProvider(gen, names->second);
        SecretBytes plain = openEnvelopeContent(envelope, keys);
        doc = plain.withBytes([](std::span<const std::uint8_t> b) { return HeadDoc::decode(b); }).checked();
    } catch (...) {
        return ApplyResult::refused;
    }
    if (!doc) return ApplyResult::refused;
    // An item stays tied to the record name it is known under, so a second head record claiming
    // the same id is refused.
    if (auto known = s_.headRecords.find(doc->id); known != s_.headRecords.end() && known->second != name)
        return ApplyResult::refused;
    if (!applyHead(*doc, name, bytes, header.rev, hlc, author)) return ApplyResult::notYet;
    return ApplyResult::applied;
}

bool Pouch::storeFetched(const std::string& name, const Bytes& bytes, std::int64_t rev, const std::string& hlc,
                         const std::string& author) {
    // A record that is not on disk is not taken: its marks and the outbox
    // stay as they were, and the caller holds it for another try.
    try {
        // The write comes first, because a mark for a record missing on disk would make the next
        // fetch of it look like one already known.
        store_->write(name, bytes);
    } catch (...) {
        log({"a fetched record was not stored: ", codeOf(std::current_exception())});
        // The next round fetches again from the change token kept before
        // this fetch; meanwhile the caller holds the record.
        refetchNeeded_ = true;
        return false;
    }
    // Mark and base mark become equal, meaning nothing local is ahead of the cloud. For the same
    // reason a waiting save of this name is dropped from the outbox.
    s_.marks.insert_or_assign(name, RecordMark{rev, hlc});
    s_.baseMarks.insert_or_assign(name, RecordMark{rev, hlc});
    s_.authors.insert_or_assign(name, author);
    auto& saves = s_.outboxSaves;
    saves.erase(std::remove(saves.begin(), saves.end(), name), saves.end());
    return true;
}

// Decides whether bookkeep may send a stored copy back. Of the device records only this computer's
// own counts, and a value record counts while a head that is not purged names its base as the
// current or previous value.
bool Pouch::isWanted(const std::string& name) const {
    if (name == kKeyringRecordName) return true;
    if (name == "d-" + s_.deviceId) return true;
    if (isHeadName(name)) {
        for (const auto& [id, record] : s_.headRecords)
            if (record == name) return true;
        return false;
    }
    if (auto base = bodyRecordBase(name)) {
        for (const auto& [id, head] : s_.heads) {
            if (head.purgedAt) continue;
            if (head.body && *head.body == *base) return true;
            if (head.prev && head.prev->body == *base) return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- held replay

void Pouch::replayHeld() {
    auto listed = store_->listHeld();
    // Above the limit, the first names in listHeld's order are dropped without being judged: with
    // 503 held records, three go.
    if (listed.size() > kHeldLimit) {
        const std::size_t extra = listed.size() - kHeldLimit;
        for (std::size_t k = 0; k < extra; ++k) store_->removeHeld(listed[k]);
    }
    // A record applied in one pass can unlock others, as a keyring does for heads sealed under its
    // generation, so the list is read again and retried. The passes end once one applies nothing,
    // and four is the ceiling.
    for (int pass = 0; pass < kReplayPasses; ++pass) {
        auto names = store_->listHeld();
        if (names.empty()) return;
        std::stable_sort(names.begin(), names.end(),
                         [](const std::string& a, const std::string& b) { return recordBatchOrder(a, b); });
        // Worked out anew in each pass, because records applied in the pass before may have
        // changed headRecords or pausedPurges.
        std::set<std::string> paused;
        for (const auto& id : s_.pausedPurges)
            if (auto record = s_.headRecords.find(id); record != s_.headRecords.end()) paused.insert(record->second);
        bool appliedAny = false;
        for (const auto& name : names) {
            if (paused.count(name)) continue;
            auto bytes = store_->readHeld(name);
            if (!bytes) continue;
            if (applyIncoming(name, *bytes) == ApplyResult::applied) appliedAny = true;
        }
        if (!appliedAny) return;
    }
}

// ---------------------------------------------------------------- history and clean-up

void Pouch::noteRemoteChange(const std::optional<HeadDoc>& old, const HeadDoc& next, const std::string& author) {
    const std::string mac = macName(author);
    const auto line = [&](HistoryLine::What what, const HeadDoc& about, std::optional<LocalizedText> detail) {
        appendHistory(what, about.id, about.title, std::move(detail), mac);
    };
    // A first sight of an item gives at most one line, and none if it arrives already purged.
    if (!old) {
        if (next.purgedAt) return;
        line(next.deletedAt ? HistoryLine::What::deleted : HistoryLine::What::added, next, std::nullopt);
        return;
    }
    if (next.purgedAt) {
        // The line uses the old head's title, and a purge seen twice adds no second line.
        if (!old->purgedAt) line(HistoryLine::What::purged, *old, std::nullopt);
        return;
    }
    // An item leaves the trash only if the old head was deleted but not purged, so a purged item
    // that returns gets no restored line.
    if (!old->deletedAt || old->purgedAt) {
        if (next.deletedAt) line(HistoryLine::What::deleted, next, std::nullopt);
    } else if (!next.deletedAt) {
        line(HistoryLine::What::restored, next, std::nullopt);
    }
    // These tests are independent, so one fetched head that renames, moves and edits an item
    // writes three lines.
    if (next.title != old->title) line(HistoryLine::What::renamed, next, renamedFromText(old->title));
    if (next.category != old->category) {
        line(HistoryLine::What::moved, next, categoryMovedTo(next.category));
    }
    if (next.body != old->body) line(HistoryLine::What::edited, next, std::nullopt);
    if (next.pinned != old->pinned)
        line(next.pinned ? HistoryLine::What::pinned : HistoryLine::What::unpinned, next, std::nullopt);
}

// Compares two versions of a head and queues deletion of the values the new one names neither as
// current nor as previous. An edit that moves the old value into prev therefore keeps it.
void Pouch::dropUnusedBodies(const HeadDoc& old, const HeadDoc& next) {
    std::set<std::string> kept;
    if (next.body) kept.insert(*next.body);
    if (next.prev) kept.insert(next.prev->body);
    const auto drop = [&](const std::string& base, std::int64_t parts) {
        if (kept.count(base)) return;
        // A count below one still means the base record itself. With parts 3 the names are the
        // base, then the base with -c1 and -c2.
        const std::int64_t count = std::max<std::int64_t>(parts, 1);
        for (std::int64_t j = 0; j < count; ++j) {
            const std::string name = j == 0 ? base : base + "-c" + std::to_string(j);
            if (name.empty() || !isSafeRecordName(name)) continue;
            // Gone here and from the cloud, so a value no head wants can
            // never be fetched back.
            queueDelete(name);
        }
    };
    if (old.body) drop(*old.body, old.parts);
    if (old.prev) drop(old.prev->body, old.prev->parts);
}

}  // namespace morvane
