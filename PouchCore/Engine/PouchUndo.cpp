// Undo: for 600 s after an operation that handed out a token, the token
// takes the operation back through the other item operations. A token is
// spent on first use, whatever the outcome. A tuck-in taken back within
// 120 s is purged for good; later its items go to Recently Deleted.

#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/Pouch.h"

namespace morvane {

namespace {
constexpr double kPurgeWithinSeconds = 120;
}  // namespace

Task<void> Pouch::undo(UndoToken token) {
    auto self = shared_from_this();
    try {
        // This machine's signer first, while the token is still unspent: a
        // keyring that fails leaves the undo to be tried again. The undo
        // then runs on in its turn among the changes (its own steps take no
        // second turn, which would come after changes sent later).
        co_await signerReady();
        // Spent before anything else can suspend: two calls can never both act.
        std::optional<UndoEntry> entry = undoLog_.take(token, env_.clock());
        if (!entry) throw itemMessages::tooLateToUndo();
        const UndoEntry::Action& action = entry->action;

        if (const auto* tuck = std::get_if<UndoEntry::TuckIn>(&action)) {
            const double age = secondsSince1970(env_.clock()) - secondsSince1970(entry->at);
            if (age < kPurgeWithinSeconds) {
                std::vector<std::string> ids;
                for (const auto& id : tuck->ids) {
                    auto it = s_.heads.find(id);
                    if (it != s_.heads.end() && !it->second.purgedAt) ids.push_back(id);
                }
                purgeItems(ids);
            } else {
                for (const auto& id : tuck->ids) {
                    auto it = s_.heads.find(id);
                    if (it == s_.heads.end() || it->second.deletedAt || it->second.purgedAt) continue;
                    deleteOne(id);
                    saveState();
                    flushOutbox();
                    notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
                    scheduleSync();
                }
            }
        } else if (const auto* update = std::get_if<UndoEntry::Update>(&action)) {
            applyPatch(update->id, update->patch);
        } else if (const auto* deleted = std::get_if<UndoEntry::Delete>(&action)) {
            restoreDeleted(deleted->id);
        } else if (const auto* many = std::get_if<UndoEntry::DeleteMany>(&action)) {
            restoreMany(many->ids);
        } else if (const auto* previous = std::get_if<UndoEntry::RestorePrevious>(&action)) {
            co_await undoRestorePrevious(previous->id, previous->head);
        }
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

}  // namespace morvane
