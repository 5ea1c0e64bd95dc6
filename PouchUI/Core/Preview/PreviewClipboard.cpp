#include "PouchUI/Core/Preview/PreviewClipboard.h"

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

std::int64_t PreviewClipboard::write(const SecretBytes& value) {
    pasteboard_->prepareForNewContents(true);
    PasteboardItem item;
    item.representations.emplace_back(Pasteboard::stringType, value.copy());
    item.representations.emplace_back(Pasteboard::concealedType, SecretBytes());
    item.representations.emplace_back(Pasteboard::transientType, SecretBytes());
    pasteboard_->writeItem(item);
    for (auto& [type, data] : item.representations) data.wipe();
    lastChangeCount_ = pasteboard_->changeCount();
    return *lastChangeCount_;
}

bool PreviewClipboard::clearIfOurs() {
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
