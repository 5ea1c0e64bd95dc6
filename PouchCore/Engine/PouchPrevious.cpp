// Previous values and one-time codes: putting the value replaced last back
// in place (an exchange: the current value becomes the previous one),
// taking such an exchange back, marking the next code used, and dropping
// previous values whose 30 days have run out.

#include <algorithm>

#include "PouchCore/Engine/EngineErrors.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/Pouch.h"

namespace morvane {

namespace {

using namespace itemMessages;

// Gives nullopt when there is no previous value, so that stillShowsRestore can compare it directly
// with the optional body of a head.
std::optional<std::string> prevBodyOf(const HeadDoc& head) {
    if (!head.prev) return std::nullopt;
    return head.prev->body;
}

}  // namespace

std::optional<Date> Pouch::previousValueDate(const std::string& id) {
    auto it = s_.heads.find(id);
    if (it == s_.heads.end() || !it->second.prev || it->second.purgedAt) return std::nullopt;
    // The head stores only when the previous value runs out, so the day it was set aside is found
    // by subtracting the keeping period. With 30 days, one that ends on day 40 was set aside on
    // day 10.
    return dateFromMilliseconds(it->second.prev->until - kPreviousValueKeptMs);
}

Task<std::pair<HeadDoc, HeadDoc>> Pouch::swapPreviousValue(std::string id) {
    // Returns the head before and after the exchange. restorePreviousValue needs only the second,
    // while restorePrevious also keeps the first for undoing.
    co_await signerReady();
    // This first read serves to refuse early and to word the prompt; the exchange itself uses the
    // head read again after the awaits.
    const HeadDoc first = liveHead(id);
    if (!first.prev) throw notInPouch();
    const LocalizedText reason = restorePreviousReason(first.title);
    auto surfaceSession = session(currentSurface());
    auto context = co_await surfaceSession->authenticate(pickLanguage(reason.en, reason.ko));
    co_await generationKeyReady(context.get());

    // The item may have changed while the prompt was shown.
    const HeadDoc before = liveHead(id);
    if (!before.prev || !before.body) throw notInPouch();
    // The current head with the value fields of prev laid over it, which lets openValue open the
    // old value as if it were the current one.
    HeadDoc previous = before;
    previous.body = before.prev->body;
    previous.parts = before.prev->parts;
    previous.size = before.prev->size;
    previous.valueGen = before.prev->valueGen;
    SecretBytes value = openValue(previous, context.get());
    WipeOnExit valueWipe(value);

    // The value being replaced gets a full keeping period counted from now, whatever was left of
    // the other one's.
    const PrevBody setAside{*before.body, before.parts, before.size, before.valueGen,
                            nowMs() + kPreviousValueKeptMs, before.appleRecovery};
    notePrevSeen(setAside);
    // If the body was A with B as previous, next has body B with A as previous. A second restore
    // therefore swaps them back.
    HeadDoc next = previous;
    next.prev = setAside;
    // The facts copied from before describe the value just set aside, so they are worked out again
    // from the opened one.
    setValueFacts(next, value, before.envName, before.file, before.names);
    relabelLength(next, before.length);
    next.updatedAt = nowMs();
    storeHead(next);

    appendHistory(HistoryLine::What::edited, id, next.title);
    saveState();
    flushOutbox();
    if (s_.settings.lockMode == LockMode::always) {
        surfaceSession->end(false);
        wipeKeys();
    }
    notify(PouchChange{PouchChange::items, PouchChange::history});
    scheduleSync();
    co_return std::make_pair(before, next);
}

Task<ItemHead> Pouch::restorePreviousValue(std::string id) {
    auto self = shared_from_this();
    try {
        auto swapped = co_await swapPreviousValue(id);
        co_return itemHeads({swapped.second}).front();
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

Task<HeadAndUndo> Pouch::restorePrevious(std::string id) {
    auto self = shared_from_this();
    try {
        auto swapped = co_await swapPreviousValue(id);
        // Keeps the whole head from before the exchange; undoRestorePrevious compares against it
        // and copies from it.
        const std::string token =
            undoLog_.add(UndoEntry::RestorePrevious{id, swapped.first}, env_.clock(), *random_);
        co_return HeadAndUndo{itemHeads({swapped.second}).front(), token};
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

bool Pouch::stillShowsRestore(const HeadDoc& current, const HeadDoc& saved) {
    // With A current and B previous in saved, the restore left B current and A previous, and only
    // that pair passes. If the value has since become C, the undo is refused.
    return current.body == prevBodyOf(saved) && prevBodyOf(current) == saved.body;
}

Task<void> Pouch::undoRestorePrevious(std::string id, HeadDoc saved) {
    // Undoing never opens the value, since saved already carries its facts. That is why no
    // generation key is fetched here.
    co_await readSigner();
    const HeadDoc first = liveHead(id);
    if (!stillShowsRestore(first, saved)) throw tooLateToUndo();
    const LocalizedText reason = restorePreviousReason(first.title);
    auto surfaceSession = session(currentSurface());
    co_await surfaceSession->authenticate(pickLanguage(reason.en, reason.ko));

    HeadDoc head = liveHead(id);
    // Tested again because an edit may have landed while the prompt was open.
    if (!stillShowsRestore(head, saved)) throw tooLateToUndo();
    // Copied field by field onto the current head and not replaced by saved as a whole, so that a
    // change outside the value, such as a new title, survives the undo.
    head.body = saved.body;
    head.parts = saved.parts;
    head.size = saved.size;
    head.valueGen = saved.valueGen;
    head.prev = saved.prev;
    // Must be read before the next line overwrites it, because relabelLength needs the length that
    // is being replaced.
    const std::optional<std::int64_t> lengthBefore = head.length;
    head.length = saved.length;
    relabelLength(head, lengthBefore);
    head.codesTotal = saved.codesTotal;
    head.codesUsed = saved.codesUsed;
    head.file = saved.file;
    head.lines = saved.lines;
    head.names = saved.names;
    head.dup = saved.dup;
    head.appleRecovery = saved.appleRecovery;
    head.updatedAt = nowMs();
    notePrevSeen(head.prev);
    storeHead(head);

    appendHistory(HistoryLine::What::edited, id, head.title);
    saveState();
    flushOutbox();
    if (s_.settings.lockMode == LockMode::always) {
        surfaceSession->end(false);
        wipeKeys();
    }
    notify(PouchChange{PouchChange::items, PouchChange::history});
    scheduleSync();
}

Task<ItemHead> Pouch::markCodeUsed(std::string id) {
    auto self = shared_from_this();
    try {
        co_await signerReady();
        HeadDoc head = liveHead(id);
        if (head.kind != ItemKind::codes) throw onlyCodesHaveNext();
        // Works from the head alone: only the index of the next unused code is recorded, so the
        // codes are not opened and no prompt is shown.
        const auto index = nextCodeIndex(head);
        if (!index) throw everyCodeUsed();
        if (!head.codesUsed) head.codesUsed.emplace();
        head.codesUsed->push_back(*index);
        head.updatedAt = nowMs();
        storeHead(head);
        saveState();
        flushOutbox();
        notify(PouchChange::items);
        scheduleSync();
        co_return itemHeads({head}).front();
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

void Pouch::expirePreviousValues(std::int64_t now) {
    for (const auto& head : liveHeads()) {
        if (!head.prev) continue;
        const PrevBody& prev = *head.prev;
        // Without a local sighting of this previous value, the current time stands in for it.
        std::int64_t seen = now;
        if (s_.prevSeen) {
            auto it = s_.prevSeen->find(prev.body);
            if (it != s_.prevSeen->end()) seen = it->second;
        }
        std::int64_t setAside = 0;
        // Extreme dates are pinned to the ends of the range and do not wrap. An end pinned to
        // INT64_MAX is never before now, so such a value is kept.
        if (__builtin_sub_overflow(prev.until, kPreviousValueKeptMs, &setAside)) setAside = INT64_MIN;
        const std::int64_t moment = clampedMoment(setAside, seen);
        std::int64_t ends = 0;
        if (__builtin_add_overflow(moment, kPreviousValueKeptMs, &ends)) ends = INT64_MAX;
        // A value whose end equals now is still kept; it goes on the first pass after that moment.
        if (ends >= now) continue;

        // The old value goes only once the head that no longer names it is
        // stored; should sealing fail, both stay and the next pass tries again.
        // Left to the run once the signer is read (see purgeExpired).
        if (!signerHeldForOwnWrites()) return;
        // A copy, so prev still refers to the untouched head when the deletes are queued below.
        HeadDoc cleared = head;
        cleared.prev.reset();
        try {
            auto writer = recordWriter();
            if (!writer) continue;
            sealHead(cleared, *writer);
        } catch (...) {
            continue;
        }
        queueDelete(prev.body);
        // The first part is stored under the body name itself and later ones add a suffix: with 3
        // parts, the body, then "-c1" and "-c2" are deleted.
        for (std::int64_t k = 1; k < prev.parts; ++k) queueDelete(prev.body + "-c" + std::to_string(k));
        if (s_.prevSeen) s_.prevSeen->erase(prev.body);
    }
}

}  // namespace morvane
