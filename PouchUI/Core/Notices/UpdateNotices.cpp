// The updated toast and the updating notice.

#include "PouchUI/Core/Notices/UpdateNotices.h"

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

UpdateNotices::UpdateNotices(std::shared_ptr<NoticeWindow> window, Executor& main)
    : notice_(std::move(window), main), self_(std::make_shared<UpdateNotices*>(this)) {}

UpdateNotices::~UpdateNotices() { *self_ = nullptr; }

UpdateNoticeContent UpdateNotices::updatedContent(const std::string& version, Language language, bool whatsNew) {
    const Words words(language);
    UpdateNoticeContent out;
    out.title = words.t(WordKey::toastUpdated, {{"v", version}});
    // Without release notes the detail and the action keep their defaults, so only the title is
    // filled in.
    if (whatsNew) {
        out.detail = words.t(WordKey::toastUpdatedBody);
        out.action = words.t(WordKey::toastWhatsNew);
    }
    return out;
}

UpdateNoticeContent UpdateNotices::updatingContent(Language language) {
    return UpdateNoticeContent{Words(language).t(WordKey::hudUpdating), "", std::nullopt};
}

void UpdateNotices::showUpdated(const std::string& version, Language language, std::function<void()> whatsNew) {
    // Read before whatsNew is moved into the callback below, since a moved-from std::function
    // can't be relied on to tell whether it held anything.
    const bool hasNotes = static_cast<bool>(whatsNew);
    content_ = updatedContent(version, language, hasNotes);
    std::weak_ptr<UpdateNotices*> weak = self_;
    NoticeView view;
    view.content = *content_;
    view.language = language;
    // The release notes open first, and the weak pointer is locked only then, in case that call
    // destroyed this object.
    view.onAction = [weak, whatsNew = std::move(whatsNew)] {
        if (whatsNew) whatsNew();
        if (auto self = weak.lock(); self && *self) (*self)->notice_.dismiss();
    };
    notice_.appear(view, NoticeSizes::updatedRadius, NoticeOrigin::topRight(), NoticeTimes::updated);
}

// Both notices share one panel, so this replaces an updated toast that still shows, and that
// toast's pending time-out no longer counts.
void UpdateNotices::showUpdating(Language language, std::optional<PanelRect> anchor) {
    content_ = updatingContent(language);
    NoticeView view;
    view.content = *content_;
    view.language = language;
    // Does nothing, yet can be called, where an empty std::function would throw.
    view.onAction = [] {};
    notice_.appear(view, NoticeSizes::updatingRadius, NoticeOrigin::below(anchor), NoticeTimes::updating);
}

}  // namespace morvane
