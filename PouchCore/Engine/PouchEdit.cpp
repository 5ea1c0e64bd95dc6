// Editing an item's public facts (update, with an undo token) and replacing
// its value (after a presence confirmation; the replaced value stays for 30
// days as the previous value).

#include "PouchCore/Engine/EngineErrors.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Engine/TextNormalisation.h"
#include "model/CategoryMove.h"
#include "model/Limits.h"

namespace morvane {

namespace {

using namespace itemMessages;

// The old value of an optional text as the field of an inverse patch.
Patch<std::string> inverseOf(const std::optional<std::string>& old) {
    // A field that was empty is undone by clearing it, not by leaving it alone, so undo also
    // removes a text the edit added.
    return old ? Patch<std::string>::set(*old) : Patch<std::string>::clear();
}

// A memo, account or site: null clears, an empty normalised text clears.
void applyText(const Patch<std::string>& edit, std::optional<std::string>& field, std::size_t max,
               Patch<std::string>& inverse) {
    // The inverse stays untouched too, so an undo does not overwrite a field this edit never
    // named.
    if (edit.isLeave()) return;
    inverse = inverseOf(field);
    if (edit.isClear()) {
        field.reset();
        return;
    }
    // The inverse was taken before this, so it holds the old text even when the new one normalises
    // to nothing and clears the field.
    std::string text = normalizedText(*edit.value(), max);
    if (text.empty())
        field.reset();
    else
        field = std::move(text);
}

}  // namespace

// Starts the clock of a previous value on this computer. As with deleted items, emplace keeps the
// first sighting if the value is noted again by purgeExpired.
void Pouch::notePrevSeen(const std::optional<PrevBody>& prev) {
    if (!prev) return;
    if (!s_.prevSeen) s_.prevSeen.emplace();
    s_.prevSeen->emplace(prev->body, sightingMs());
}

std::pair<HeadDoc, ItemPatch> Pouch::applyPatch(const std::string& id, const ItemPatch& patch) {
    auto it = s_.heads.find(id);
    // Just purged items are refused; an item in Recently Deleted can still be edited.
    if (it == s_.heads.end() || it->second.purgedAt) throw notInPouch();
    const HeadDoc old = it->second;
    // The edits are made on a copy. A later field that is refused, such as a bad environment name
    // after a good title, therefore leaves the stored item unchanged.
    HeadDoc next = old;
    ItemPatch inverse;

    if (patch.title) {
        // Unlike the optional texts, a title cannot be cleared: one that normalises to nothing is
        // an error.
        std::string title = normalizedText(*patch.title, 120);
        if (title.empty()) throw giveItAName();
        inverse.title = old.title;
        next.title = std::move(title);
    }
    if (patch.category) {
        inverse.category = old.category;
        next.category = *patch.category;
    }
    if (patch.pinned) {
        inverse.pinned = old.pinned;
        next.pinned = *patch.pinned;
    }
    if (!patch.envName.isLeave()) {
        if (patch.envName.isSet() && !isEnvironmentName(*patch.envName.value())) throw cannotUseThat();
        inverse.envName = inverseOf(old.envName);
        patch.envName.applyTo(next.envName);
    }
    applyText(patch.memo, next.memo, 1000, inverse.memo);
    applyText(patch.account, next.account, 256, inverse.account);
    applyText(patch.site, next.site, 256, inverse.site);
    if (!patch.expiresAt.isLeave()) {
        inverse.expiresAt = old.expiresAt ? Patch<Date>::set(dateFromMilliseconds(*old.expiresAt))
                                          : Patch<Date>::clear();
        if (patch.expiresAt.isClear())
            next.expiresAt.reset();
        else
            next.expiresAt = wholeMilliseconds(*patch.expiresAt.value());
    }

    // Compared before updatedAt is set, or no two heads would match. An edit that changes nothing
    // writes no record and no history, but the inverse is still returned and update still issues a
    // token.
    if (next == old) return {old, inverse};

    next.updatedAt = nowMs();
    storeHead(next);

    // Title, category and pin each get their own history line, so one patch can add up to three.
    // Changes to the other fields are stored without one.
    if (next.title != old.title)
        appendHistory(HistoryLine::What::renamed, id, next.title, renamedFromText(old.title));
    if (next.category != old.category) {
        appendHistory(HistoryLine::What::moved, id, next.title, categoryMovedTo(next.category));
    }
    if (next.pinned != old.pinned)
        appendHistory(next.pinned ? HistoryLine::What::pinned : HistoryLine::What::unpinned, id, next.title);

    saveState();
    flushOutbox();
    notify(PouchChange{PouchChange::items, PouchChange::history});
    scheduleSync();
    return {next, inverse};
}

Task<HeadAndUndo> Pouch::update(std::string id, ItemPatch patch) {
    auto self = shared_from_this();
    try {
        co_await signerReady();
        auto [head, inverse] = applyPatch(id, patch);
        // Added after applyPatch has returned, so a refused or failed edit leaves no undo entry.
        const std::string token = undoLog_.add(UndoEntry::Update{id, std::move(inverse)}, env_.clock(), *random_);
        co_return HeadAndUndo{itemHeads({head}).front(), token};
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

Task<ItemHead> Pouch::replaceValue(std::string id, SecretBytes value) {
    auto self = shared_from_this();
    SecretBytes copy = value.copy();
    WipeOnExit copyWipe(copy);
    watch(copy);
    try {
        co_await signerReady();
        HeadDoc head = liveHead(id);
        // The new value is checked together with the facts the item keeps, since the rules can
        // depend on them. This and the size check come before the prompt, so nobody confirms a
        // value that would then be refused.
        Draft check;
        check.value = copy;
        check.head.title = head.title;
        check.head.kind = head.kind;
        check.head.category = head.category;
        check.head.kindLabel = head.kindLabel;
        check.head.ruleId = head.ruleId;
        check.head.envName = head.envName;
        validateDraft(check);
        if (!Limits::totalFits(bytesInUse(), static_cast<std::int64_t>(copy.count()))) throw totalFull();

        const LocalizedText reason = replaceValueReason(head.title);
        auto surfaceSession = session(currentSurface());
        co_await surfaceSession->authenticate(pickLanguage(reason.en, reason.ko));

        // Looked up after the confirmation, because the keyring may have changed during the wait.
        // The public key must belong to the writer's generation: generation 2 is found under the
        // text "2".
        auto writer = recordWriter();
        if (!writer) throw noPouchYet();
        auto valuesPublic = s_.valuesPublic.find(std::to_string(writer->gen));
        if (valuesPublic == s_.valuesPublic.end()) throw noPouchYet();

        // Read again, since the item may have been edited or deleted while the prompt was open;
        // the first copy would undo such a change.
        head = liveHead(id);
        // A new record name keeps the current value's records intact until the new head is sealed.
        const std::string base = "b-" + newRecordId(*random_);
        std::vector<std::string> written;
        HeadDoc next = head;
        try {
            const std::int64_t parts = sealValueChunks(copy, id, base, *writer, valuesPublic->second, &written);
            // An item without a value has nothing to keep, so next retains whatever previous value
            // the head already named.
            if (head.body) {
                next.prev = PrevBody{*head.body,      head.parts, head.size, head.valueGen,
                                     nowMs() + kPreviousValueKeptMs, head.appleRecovery};
                notePrevSeen(next.prev);
            }
            next.body = base;
            next.parts = parts;
            next.size = static_cast<std::int64_t>(copy.count());
            next.valueGen = writer->gen;
            setValueFacts(next, copy, head.envName, head.file, head.names);
            relabelLength(next, head.length);
            next.updatedAt = nowMs();
            // The switch from old to new value happens here. Everything before it can still be
            // taken back by discarding the records listed in written.
            sealHead(next, *writer);
        } catch (...) {
            // The head is unchanged: the new records are nobody's.
            for (auto it = written.rbegin(); it != written.rend(); ++it) discardNewRecord(*it);
            throw;
        }
        // The value before the previous one goes only now that the new head
        // no longer names it.
        if (head.body && head.prev) {
            queueDelete(head.prev->body);
            for (std::int64_t k = 1; k < head.prev->parts; ++k)
                queueDelete(head.prev->body + "-c" + std::to_string(k));
        }

        appendHistory(HistoryLine::What::edited, id, next.title);
        saveState();
        flushOutbox();
        // In this lock mode a confirmation is good for one action, so the session ends and the
        // keys are wiped, after the last write that may need them.
        if (s_.settings.lockMode == LockMode::always) {
            surfaceSession->end(false);
            wipeKeys();
        }
        notify(PouchChange{PouchChange::items, PouchChange::history});
        scheduleSync();
        co_return itemHeads({next}).front();
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

}  // namespace morvane
