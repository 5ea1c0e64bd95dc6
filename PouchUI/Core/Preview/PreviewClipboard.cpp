/*
 * Puts one secret at a time on a pasteboard and remembers the change count that followed, so that
 * a later clear can tell whether the pasteboard still holds it; also turns the outcome of a
 * simulated confirmation into an error.
 */
#include "PouchUI/Core/Preview/PreviewClipboard.h"

#include "PouchUI/Core/Words/Words.h"
#include "model/CoreError.h"

namespace morvane {

std::int64_t PreviewClipboard::write(const SecretBytes& value) {
    // Emptying the clipboard also ends an earlier copy of ours.
    lastChangeCount_.reset();
    pasteboard_->prepareForNewContents(true);
    PasteboardItem item;
    item.representations.emplace_back(Pasteboard::stringType, value.copy());
    item.representations.emplace_back(Pasteboard::concealedType, SecretBytes());
    item.representations.emplace_back(Pasteboard::transientType, SecretBytes());
    const bool written = pasteboard_->writeItem(item);
    // Wiped before the result is looked at, so a refused write, which throws below, leaves no
    // filled copy in the item either.
    for (auto& [type, data] : item.representations) data.wipe();
    if (!written) throw CoreError("port-failed", "the clipboard refused the value");
    lastChangeCount_ = pasteboard_->changeCount();
    return *lastChangeCount_;
}

bool PreviewClipboard::clearIfOurs() {
    // If our write left the count at 7 and it now reads 8, someone wrote after us and their
    // contents stay.
    if (!lastChangeCount_ || *lastChangeCount_ != pasteboard_->changeCount()) return false;
    pasteboard_->clearContents();
    lastChangeCount_.reset();
    return true;
}

std::optional<PouchError> previewAuthError(PreviewAuth auth) {
    switch (auth) {
        case PreviewAuth::allow: return std::nullopt;
        case PreviewAuth::cancel: return PouchError(PouchError::Code::cancelled, Words::both(WordKey::errCancelled));
        case PreviewAuth::fail: return PouchError(PouchError::Code::authFailed);
    }
    return std::nullopt;
}

}  // namespace morvane
