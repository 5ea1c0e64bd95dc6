#pragma once
// The update coordinator's two notices, in one notice panel: "Morvane is
// now {v}" in the top right corner of the screen under the pointer (with a
// What's New button when release notes exist; 6 s), and "Updating
// Morvane…" under the tray icon while an update installs (30 s).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchUI/Core/Notices/NoticePanel.h"

namespace morvane {

class UpdateNotices {
public:
    UpdateNotices(std::shared_ptr<NoticeWindow> window, Executor& main);
    ~UpdateNotices();
    UpdateNotices(const UpdateNotices&) = delete;
    UpdateNotices& operator=(const UpdateNotices&) = delete;

    // `whatsNew` opens the release notes; none: no button and no detail.
    void showUpdated(const std::string& version, Language language, std::function<void()> whatsNew = {});
    // `anchor`: the tray icon's frame (y-up), none when it has none.
    void showUpdating(Language language, std::optional<PanelRect> anchor);

    NoticePanel& notice() { return notice_; }
    const std::optional<UpdateNoticeContent>& content() const { return content_; }

    // The contents, for the view and for pictures.
    static UpdateNoticeContent updatedContent(const std::string& version, Language language, bool whatsNew);
    static UpdateNoticeContent updatingContent(Language language);

private:
    NoticePanel notice_;
    std::optional<UpdateNoticeContent> content_;
    std::shared_ptr<UpdateNotices*> self_;
};

}  // namespace morvane
