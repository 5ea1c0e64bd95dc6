// Tuck-in: drafts become stored items. Also the routines every operation
// that seals a value or a head reuses: the checks of a draft, the bytes in
// use, the duplicate tag, the value facts of a head, sealing a value into
// its records and sealing a head into its record.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "PouchCore/Crypto/KBase32.h"
#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KHpke.h"
#include "PouchCore/Crypto/PouchKDF.h"
#include "PouchCore/Engine/EngineErrors.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Engine/TextNormalisation.h"
#include "model/AppleAccountRecoveryKey.h"
#include "model/Base64.h"
#include "model/KeyLengthLabel.h"
#include "model/Limits.h"
#include "model/NameFragment.h"

namespace morvane {

namespace {

using namespace itemMessages;

// The largest slice of a value body sealed into one record: the largest
// padding bucket less its 4-byte length.
constexpr std::size_t kPartBytes = 716'796;

// Every copy of a value is wiped when the operation ends.
struct DraftWiper {
    // A reference, so copies added after the wiper was built are wiped as well.
    std::vector<Draft>& drafts;
    ~DraftWiper() {
        for (auto& d : drafts) d.value.wipe();
    }
};

}  // namespace

// ---------------------------------------------------------------- checks

void Pouch::validateDraft(const Draft& draft) const {
    const DraftHead& head = draft.head;
    const SecretBytes& value = draft.value;
    // Emptiness is checked first, so the later tests all have at least one byte to look at.
    if (value.count() == 0) throw nothingToTuckIn();

    bool recovery = head.ruleId && *head.ruleId == AppleAccountRecoveryKey::ruleId;
    // The content of a file is not searched for a recovery key; a file counts as one solely
    // through its rule id.
    if (!recovery && head.kind != ItemKind::file)
        recovery = value.withBytes([](std::span<const std::uint8_t> b) {
            return isAppleAccountRecoveryKeyValue(b) || containsAppleAccountRecoveryKey(b);
        });
    // No trusted keyring at all is treated like one without a password: a recovery key is refused
    // in both cases.
    if (recovery && !(trusted_ && trusted_->inner.mode == PouchKDF::Mode::pw))
        throw PouchError(PouchError::Code::passwordNeeded,
                         LocalizedText("Add a pouch password first, or keep this key on paper.",
                                       "먼저 파우치 암호를 추가하거나, 이 키는 종이에 적어 보관하십시오."));

    const auto size = static_cast<std::int64_t>(value.count());
    if (head.kind == ItemKind::file) {
        if (size > Limits::fileBytes)
            throw PouchError(PouchError::Code::tooBig,
                             LocalizedText("The pouch takes files up to 10 MB. Make it smaller, then try again.",
                                           "파우치에는 10MB까지의 파일을 넣을 수 있습니다. 크기를 줄인 뒤 다시 "
                                           "시도하십시오."));
        // Files end here, since they may hold any bytes and their name is not compared with their
        // content.
        return;
    }
    if (size > Limits::valueBytes(head.kind))
        throw PouchError(PouchError::Code::tooBig,
                         LocalizedText("That's more text than the pouch takes. Save it as a file and tuck in the "
                                       "file instead.",
                                       "파우치에 넣을 수 있는 텍스트보다 깁니다. 파일로 저장한 뒤 그 파일을 "
                                       "넣으십시오."));
    if (!value.withBytes([](std::span<const std::uint8_t> b) { return isValidUTF8(b); })) throw cannotUseThat();
    // The title and environment name are kept in the head, apart from the value, so for a key or
    // password neither may give away a piece of it. A missing environment name is tested as empty
    // text.
    if (head.kind == ItemKind::key || head.kind == ItemKind::password) {
        const std::string envName = head.envName.value_or(std::string());
        const bool shares = value.withBytes([&](std::span<const std::uint8_t> b) {
            return sharesNameFragment(head.title, b) || sharesNameFragment(envName, b);
        });
        if (shares)
            throw PouchError(PouchError::Code::invalid,
                             LocalizedText("Its name has part of the value in it. Give it another name, then try "
                                           "again.",
                                           "이름에 값의 일부가 들어 있습니다. 다른 이름을 붙인 뒤 다시 "
                                           "시도하십시오."));
    }
}

// Counts value bytes, not the larger sealed records. An item of 100 bytes with a previous version
// of 40 adds 140, and a deleted item goes on counting until it is purged.
std::int64_t Pouch::bytesInUse() const {
    std::int64_t total = 0;
    for (const auto& [id, head] : s_.heads) {
        if (head.purgedAt) continue;
        total += head.size;
        if (head.prev) total += head.prev->size;
    }
    return total;
}

// ---------------------------------------------------------------- duplicates

bool Pouch::tracksDuplicates(ItemKind kind, std::int64_t length) noexcept {
    // Values of 16 bytes or more are tracked, the same limit that duplicate() applies before it
    // searches. Change both together.
    return (kind == ItemKind::key || kind == ItemKind::codes || kind == ItemKind::file) && length > 15;
}

// The tag is the generation number, a colon and the Base64 of an HMAC-SHA-256 over the value,
// under a key derived from that generation's names entry. The same value therefore gets different
// tags in different generations. No key, or a failure on the way, gives no tag instead of an
// error.
std::optional<std::string> Pouch::duplicateTag(const SecretBytes& value, std::int64_t generation) const {
    const std::string genText = std::to_string(generation);
    auto names = s_.names.find(genText);
    if (names == s_.names.end()) return std::nullopt;
    SecretBytes key;
    try {
        key = PouchKDF::duplicateKey(names->second);
        auto mac = value.withBytes([&](std::span<const std::uint8_t> b) { return hmacSha256(key, b); });
        // The derived key is wiped here and in the handler below, so neither way out leaves it in
        // memory.
        key.wipe();
        return genText + ":" + base64Encode(mac);
    } catch (...) {
        key.wipe();
        return std::nullopt;
    }
}

Task<std::optional<ItemHead>> Pouch::duplicate(SecretBytes value) {
    auto self = shared_from_this();
    try {
        if (value.count() < 16) co_return std::nullopt;
        // One tag per generation, worked out when the first head of that generation turns up. A
        // generation that gives no tag is remembered too and is not tried again for each head.
        std::map<std::int64_t, std::optional<std::string>> tags;
        for (const auto& head : liveHeads()) {
            if (!head.dup || head.dup->empty()) continue;
            const std::string& dup = *head.dup;
            // The first non-empty piece before a ":" is the generation.
            std::size_t start = 0;
            while (start < dup.size() && dup[start] == ':') ++start;
            std::size_t end = dup.find(':', start);
            if (end == std::string::npos) end = dup.size();
            std::int64_t gen = 0;
            const char* first = dup.data() + start;
            const char* last = dup.data() + end;
            auto parsed = std::from_chars(first, last, gen);
            // The whole piece has to be a number: "3:abc" gives generation 3, while "3x:abc" stops
            // before the end of the piece and the head is skipped.
            if (start >= end || parsed.ec != std::errc() || parsed.ptr != last) continue;
            auto cached = tags.find(gen);
            if (cached == tags.end()) cached = tags.emplace(gen, duplicateTag(value, gen)).first;
            if (!cached->second) continue;
            const std::string& tag = *cached->second;
            if (tag.size() != dup.size()) continue;
            // The differences are gathered over the full length without stopping early, so the
            // time taken does not show where two tags part.
            unsigned char diff = 0;
            for (std::size_t i = 0; i < tag.size(); ++i)
                diff |= static_cast<unsigned char>(tag[i] ^ dup[i]);
            if (diff == 0) co_return itemHeads({head}).front();
        }
    } catch (...) {
    }
    // Reached when nothing matched and also after an exception, so a failed search looks to the
    // caller like no duplicate.
    co_return std::nullopt;
}

// ---------------------------------------------------------------- value facts

void Pouch::relabelLength(HeadDoc& head, const std::optional<std::int64_t>& lengthBefore) {
    // A label changes only if it is still the one made from the old length. Going from 40 to 52, a
    // label equal to keyLengthLabel(40) becomes keyLengthLabel(52), while a label of the user's
    // own stays.
    if (!lengthBefore || !head.length || *head.length == *lengthBefore) return;
    if (head.kindLabel == keyLengthLabel(*lengthBefore)) head.kindLabel = keyLengthLabel(*head.length);
}

void Pouch::setValueFacts(HeadDoc& head, const SecretBytes& value, const std::optional<std::string>& envName,
                          const std::optional<FileInfo>& file,
                          const std::optional<std::vector<std::string>>& names) const {
    // All facts that depend on the kind are cleared first, so a head whose value or kind has
    // changed keeps none from before. The caller must already have set kind, title, ruleId and
    // valueGen, because they are read below.
    head.length.reset();
    head.lines.reset();
    head.codesTotal.reset();
    head.codesUsed.reset();
    head.file.reset();
    const auto lineCount = [&value] {
        return static_cast<std::int64_t>(
            value.withBytes([](std::span<const std::uint8_t> b) { return trimmedLines(b); }).size());
    };
    switch (head.kind) {
    case ItemKind::key:
    case ItemKind::password: head.length = static_cast<std::int64_t>(value.characterCount()); break;
    case ItemKind::codes:
        head.codesTotal = lineCount();
        // A new set of codes starts with none marked as used.
        head.codesUsed = std::vector<std::int64_t>{};
        break;
    case ItemKind::note:
        head.lines = lineCount();
        // Without a list the head keeps the names it has; with one, entries that are not valid
        // environment names are dropped.
        if (names) {
            std::vector<std::string> kept;
            for (const auto& name : *names)
                if (isEnvironmentName(name)) kept.push_back(name);
            head.names = std::move(kept);
        }
        break;
    case ItemKind::file: {
        FileInfo info;
        // Without file details the title serves as the file name, and if normalising leaves
        // nothing the name becomes "file".
        info.name = normalizedText(file ? file->name : head.title, 120, true);
        if (info.name.empty()) info.name = "file";
        info.type = file ? file->type : std::string("public.data");
        info.size = static_cast<std::int64_t>(value.count());
        head.file = std::move(info);
        break;
    }
    }
    // No argument leaves the present name alone, whereas an invalid name, including an empty one
    // if that fails the test, clears it.
    if (envName) {
        if (isEnvironmentName(*envName))
            head.envName = *envName;
        else
            head.envName.reset();
    }
    // Cleared before the test, so a value that is too short or of an untracked kind does not keep
    // the tag of the value it replaced.
    head.dup.reset();
    if (tracksDuplicates(head.kind, static_cast<std::int64_t>(value.count())))
        head.dup = duplicateTag(value, head.valueGen);
    bool recovery = head.ruleId && *head.ruleId == AppleAccountRecoveryKey::ruleId;
    if (!recovery && head.kind != ItemKind::file)
        recovery = value.withBytes([](std::span<const std::uint8_t> b) {
            return isAppleAccountRecoveryKeyValue(b) || containsAppleAccountRecoveryKey(b);
        });
    if (recovery)
        head.appleRecovery = true;
    else
        head.appleRecovery.reset();
}

// ---------------------------------------------------------------- sealing

std::int64_t Pouch::sealValueChunks(const SecretBytes& value, const std::string& itemId, const std::string& base,
                                    RecordWriter& writer, std::span<const std::uint8_t> valuesPublic,
                                    std::vector<std::string>* written) {
    refuseOnceStopped();
    // One clock value and one creation time are shared by all parts of this value.
    const std::string hlc = nextHLC();
    const std::int64_t created = nowMs();

    std::vector<std::uint8_t> body;
    {
        SecretBytes plaintext = joinedSecret(valueTag(), value, {});
        watch(plaintext);
        // This text is authenticated with the ciphertext but not stored in the body. Opening needs
        // the same pouch, item, base name and generation, so a body moved to another item does not
        // open. Changing its form would make existing values unreadable.
        const std::string aadText = std::string(valueLabel().begin(), valueLabel().end()) + "|" + writer.pouchId +
                                    "|" + itemId + "|" + base + "|" + std::to_string(writer.gen);
        const std::vector<std::uint8_t> aad(aadText.begin(), aadText.end());
        KHpkeSealed sealed;
        try {
            // Sealing needs just the public key for values; the private one plays no part here.
            sealed = hpkeSeal(plaintext, valuesPublic, valueLabel(), aad, *writer.random);
        } catch (...) {
            plaintext.wipe();
            throw;
        }
        plaintext.wipe();
        body = encodeBody(sealed.encapsulatedKey, sealed.ciphertext);
    }

    // Rounds up. A body of 716,796 bytes takes one record and 716,797 takes two; an empty body
    // would still get one. A body of 1,500,000 bytes gives three, the last holding 66,408 bytes.
    const std::size_t count = body.empty() ? 1 : (body.size() + kPartBytes - 1) / kPartBytes;
    const KWrapTargets targets = writer.wrapTargets();
    // All parts are sealed in memory before the first write, so a failure while sealing leaves
    // nothing in the store.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        KSealHeader header;
        header.type = "Item";
        // The first part bears the base name itself and the rest follow as base-c1, base-c2 and so
        // on. The head stores the base and the number of parts, from which these names can be
        // built.
        header.rn = i == 0 ? base : base + "-c" + std::to_string(i);
        header.tier = "dev";
        header.rev = 1;
        header.hlc = hlc;
        header.author = writer.deviceId;
        header.created = created;
        if (count > 1) header.chunk = KChunk{static_cast<std::int64_t>(i), static_cast<std::int64_t>(count)};
        const std::size_t from = std::min(body.size(), i * kPartBytes);
        const std::size_t to = std::min(body.size(), from + kPartBytes);
        const std::span<const std::uint8_t> slice(body.data() + from, to - from);
        records.emplace_back(header.rn, sealEnvelope(header, slice, targets, *writer.signer, *writer.random,
                                                     kRecordMinimumBucket));
    }

    for (const auto& [name, bytes] : records) {
        store_->write(name, bytes);
        // Noted straight after each write, so if a later part fails the caller knows which records
        // to take back.
        if (written) written->push_back(name);
        s_.marks.insert_or_assign(name, RecordMark{1, hlc});
        s_.authors.insert_or_assign(name, s_.deviceId);
        queueSave(name);
    }
    return static_cast<std::int64_t>(count);
}

void Pouch::refuseOnceStopped() const {
    if (stopped_) throw PouchError(PouchError::Code::cancelled);
}

void Pouch::sealHead(const HeadDoc& head, RecordWriter& writer, std::vector<std::string>* written) {
    refuseOnceStopped();
    std::string name;
    // An item that already has a head record is written over under the same name; a new item gets
    // a fresh name with the prefix "i-".
    if (auto known = s_.headRecords.find(head.id); known != s_.headRecords.end())
        name = known->second;
    else
        name = "i-" + newRecordId(*random_);
    std::int64_t rev = 1;
    // The revision goes up by one with each write, from 4 to 5 for instance, and starts at 1 when
    // the record has no mark.
    if (auto mark = s_.marks.find(name); mark != s_.marks.end()) rev = mark->second.rev + 1;
    const std::string hlc = nextHLC();
    const std::int64_t created = nowMs();

    KSealHeader header;
    header.type = "Item";
    header.rn = name;
    header.tier = "dev";
    header.rev = rev;
    header.hlc = hlc;
    header.author = writer.deviceId;
    header.created = created;
    std::vector<std::uint8_t> plaintext = head.json();
    std::vector<std::uint8_t> sealed;
    try {
        sealed = sealEnvelope(header, plaintext, writer.wrapTargets(), *writer.signer, *writer.random,
                              kRecordMinimumBucket);
    } catch (...) {
        // The head's JSON holds readable details of the item, so it is zeroed on failure as well
        // as on success.
        secureZero(plaintext.data(), plaintext.size());
        throw;
    }
    secureZero(plaintext.data(), plaintext.size());

    store_->write(name, sealed);
    if (written) written->push_back(name);
    // The maps follow the write, so a write that throws leaves the previous head and mark in
    // place.
    s_.marks.insert_or_assign(name, RecordMark{rev, hlc});
    s_.authors.insert_or_assign(name, s_.deviceId);
    s_.heads.insert_or_assign(head.id, head);
    s_.headRecords.insert_or_assign(head.id, name);
    queueSave(name);
}

void Pouch::storeHead(const HeadDoc& head) {
    auto writer = recordWriter();
    if (!writer) throw noWriterError();
    sealHead(head, *writer);
}

// ---------------------------------------------------------------- tuck-in

HeadDoc Pouch::storeNewItem(const Draft& draft, RecordWriter& writer, std::span<const std::uint8_t> valuesPublic,
                            std::vector<std::string>& written) {
    const DraftHead& d = draft.head;
    const std::string itemId = newRecordId(*random_);
    const std::string base = "b-" + newRecordId(*random_);
    // The value goes first, so the head sealed at the end names parts that are already in the
    // store.
    const std::int64_t parts = sealValueChunks(draft.value, itemId, base, writer, valuesPublic, &written);

    HeadDoc head;
    head.v = 1;
    head.id = itemId;
    head.body = base;
    head.parts = parts;
    head.size = static_cast<std::int64_t>(draft.value.count());
    head.valueGen = writer.gen;
    head.title = normalizedText(d.title, 120);
    // tuckIn has checked that either the title or the file name survives normalising, so the title
    // is not left empty.
    if (head.title.empty() && d.file) head.title = normalizedText(d.file->name, 120, true);
    head.kind = d.kind;
    head.category = d.category;
    head.kindLabel = LocalizedText(normalizedText(d.kindLabel.en, 120), normalizedText(d.kindLabel.ko, 120));
    head.ruleId = normalizedOptional(d.ruleId, 128);
    // Has to come after valueGen, title, kind and ruleId are set, since setValueFacts works from
    // them.
    setValueFacts(head, draft.value, d.envName, d.file, d.names);
    head.account = normalizedOptional(d.account, 256);
    head.site = normalizedOptional(d.site, 256);
    head.pinned = false;
    head.createdAt = nowMs();
    head.updatedAt = head.createdAt;
    if (d.expiresAt) head.expiresAt = wholeMilliseconds(*d.expiresAt);
    if (d.source) {
        Source source;
        source.app = normalizedOptional(d.source->app, 120);
        source.host = normalizedOptional(d.source->host, 253);
        source.how = d.source->how;
        head.source = std::move(source);
    }
    head.addedBy = s_.deviceId;
    head.addedOn = env_.macName();
    sealHead(head, writer, &written);
    return head;
}

Task<HeadAndUndo> Pouch::tuckIn(Draft draft) {
    std::vector<Draft> drafts;
    drafts.push_back(std::move(draft));
    HeadsAndUndo result = co_await tuckIn(std::move(drafts));
    // The list version throws for an empty list and returns one head per draft, so front() has a
    // head to give.
    co_return HeadAndUndo{std::move(result.heads.front()), std::move(result.undo)};
}

Task<HeadsAndUndo> Pouch::tuckIn(std::vector<Draft> drafts) {
    auto self = shared_from_this();
    std::vector<Draft> copies;
    // Declared after copies and so destroyed before it, which means the values are wiped on every
    // way out while the vector still exists.
    DraftWiper wiper{copies};
    try {
        // The one suspension in this method, placed before any state is read, so what is checked
        // below cannot be changed by other work between suspension points.
        co_await signerReady();
        // With room for all drafts taken at the start, the vector does not move a value after
        // watch() has been given it.
        copies.reserve(drafts.size());
        for (const auto& d : drafts) {
            copies.emplace_back(d.value.copy(), d.head);
            watch(copies.back().value);
        }

        if (setup_ != PouchSetup::ready) throw noPouchYet();
        auto writer = recordWriter();
        if (!writer) throw noWriterError();
        auto valuesPublic = s_.valuesPublic.find(std::to_string(writer->gen));
        if (valuesPublic == s_.valuesPublic.end()) throw noWriterError();
        if (copies.empty()) throw nothingToTuckIn();

        const auto live = static_cast<std::int64_t>(liveHeads().size());
        if (!Limits::itemsFit(live, static_cast<std::int64_t>(copies.size())))
            throw PouchError(PouchError::Code::full, fullText(live));
        // The total runs across the whole list, so drafts that would each fit alone are refused
        // when together they pass the limit. Filling it exactly is allowed.
        std::int64_t total = bytesInUse();
        for (const auto& d : copies) {
            validateDraft(d);
            // Uses the same normalising as storeNewItem, so a title that comes out empty is caught
            // before anything is written.
            const bool named = !normalizedText(d.head.title, 120).empty() ||
                               (d.head.file && !normalizedText(d.head.file->name, 120, true).empty());
            if (!named) throw giveItAName();
            total += static_cast<std::int64_t>(d.value.count());
        }
        if (total > Limits::totalBytes) throw totalFull();

        // Up to here nothing was written. A failure while storing, or a state
        // that could not be saved to name the new records, takes back every
        // record and head this tuck-in wrote: failure adds nothing, and the
        // value stays where it came from (the clipboard) instead of living
        // only in records that no state on disk names.
        std::vector<HeadDoc> stored;
        std::vector<std::string> written;
        const auto takeBack = [&] {
            // Newest first, so an item's head record goes before the value parts it names. The
            // list also covers an item that failed halfway and is not in stored.
            for (auto it = written.rbegin(); it != written.rend(); ++it) discardNewRecord(*it);
            for (const auto& head : stored) {
                s_.heads.erase(head.id);
                s_.headRecords.erase(head.id);
            }
        };
        try {
            for (const auto& d : copies) stored.push_back(storeNewItem(d, *writer, valuesPublic->second, written));
        } catch (...) {
            takeBack();
            throw;
        }

        std::vector<std::string> ids;
        std::vector<std::string> lines;
        for (const auto& head : stored) {
            appendHistory(HistoryLine::What::added, head.id, head.title);
            // Relies on appendHistory putting its line at the end. The ids let a take-back remove
            // these lines and no others.
            lines.push_back(s_.history.back().id);
            ids.push_back(head.id);
        }
        // Takes back only when the previous state file is still the one on disk. After any other
        // save failure the new items stay and the tuck-in carries on.
        if (auto failure = trySaveState(); failure && failure->previousFileKept) {
            takeBack();
            std::erase_if(s_.history, [&lines](const HistoryLine& line) {
                return std::find(lines.begin(), lines.end(), line.id) != lines.end();
            });
            std::rethrow_exception(failure->error);
        }
        // The hand-over waits until after the save, so records that are taken back have not been
        // given to the transport here.
        flushOutbox();
        notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
        scheduleSync();
        HeadsAndUndo result;
        // The token covers the whole list, so one undo takes back all the items added together.
        result.undo = undoLog_.add(UndoEntry::TuckIn{ids}, env_.clock(), *random_);
        for (const auto& head : stored) result.heads.push_back(head.itemHead(std::nullopt));
        co_return result;
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

}  // namespace morvane
