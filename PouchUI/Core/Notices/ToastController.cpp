// Toasts in the top right corner: show, buttons that hide, dismiss.

#include "PouchUI/Core/Notices/ToastController.h"

namespace morvane {

ToastController::ToastController(std::shared_ptr<NoticeWindow> window, Executor& main)
    : notice_(std::move(window), main), self_(std::make_shared<ToastController*>(this)) {}

// A button pressed later finds the pointer null or expired and skips the dismissal; its action
// still runs.
ToastController::~ToastController() { *self_ = nullptr; }

void ToastController::show(const ToastContent& content, Language language, std::function<void()> onEdit,
                           std::function<void()> onUndo) {
    std::weak_ptr<ToastController*> weak = self_;
    // The controller is looked up only after the action, which may have destroyed it. An empty
    // action leaves a button that just hides the toast.
    auto thenHide = [weak](std::function<void()> action) {
        return [weak, action = std::move(action)] {
            if (action) action();
            if (auto self = weak.lock(); self && *self) (*self)->notice_.dismiss();
        };
    };
    content_ = content;
    NoticeView view;
    view.content = content;
    view.language = language;
    view.onEdit = thenHide(std::move(onEdit));
    view.onUndo = thenHide(std::move(onUndo));
    notice_.appear(view, NoticeSizes::toastRadius, NoticeOrigin::topRight(openSurfaces()), NoticeTimes::toast);
}

void ToastController::dismiss() { notice_.dismiss(); }

// The place is worked out afresh from the corner, so a toast pushed aside earlier returns there
// once the corner is free. openSurfaces must hold a callable, as calling an empty std::function
// throws.
void ToastController::keepClear() { notice_.replace(NoticeOrigin::topRight(openSurfaces())); }

}  // namespace morvane
