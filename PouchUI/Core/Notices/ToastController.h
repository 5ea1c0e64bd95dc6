#pragma once
// Toasts: a short notice 16 points in from the top right corner of the
// screen under the pointer that confirms a tuck-in or a delete and offers
// Undo and, for one new item, Edit. Shown for 4 s (held while the pointer
// rests on it); each button runs its action and then hides the toast.

#include <functional>
#include <memory>

#include "PouchUI/Core/Notices/NoticePanel.h"

namespace morvane {

class ToastController {
public:
    ToastController(std::shared_ptr<NoticeWindow> window, Executor& main);
    ~ToastController();
    ToastController(const ToastController&) = delete;
    ToastController& operator=(const ToastController&) = delete;

    // The frames (y-up) of the surfaces open now, which a toast must not
    // cover; set by the coordinator.
    std::function<std::vector<PanelRect>()> openSurfaces = [] { return std::vector<PanelRect>(); };

    void show(const ToastContent& content, Language language, std::function<void()> onEdit,
              std::function<void()> onUndo);
    // Fades the toast out (nothing when none shows).
    void dismiss();
    // A toast that shows moves clear of the surfaces open now (told when
    // one opened); nothing when none shows.
    void keepClear();

    NoticePanel& notice() { return notice_; }
    // What the toast shown last says, or none.
    const std::optional<ToastContent>& content() const { return content_; }

private:
    NoticePanel notice_;
    std::optional<ToastContent> content_;
    std::shared_ptr<ToastController*> self_;
};

}  // namespace morvane
