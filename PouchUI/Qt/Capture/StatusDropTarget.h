#pragma once
// The tray icon's drop target. An X11 tray (XEmbed) embeds the icon's own
// window, so a drag (XDND) over the icon reaches the program's window like
// any other: attached to that window, this target makes it take drags and
// answers them as the card does (DropRead: file URLs or text, and only as
// a copy). A status-notifier tray draws the icon itself: there is no
// window, and nothing to attach to.
//
//   onEnter()      an accepted drag entered
//   onExit()       the drag left, or was dropped (before onDrop)
//   onDrop(drop)   the drop, handed over; answers whether it was taken
//
// A window holds one target at a time. Main thread.

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>

#include "PouchUI/Core/Capture/DropRead.h"

class QWidget;

namespace morvane {

class StatusDropTarget final : public QObject {
public:
    StatusDropTarget() = default;
    ~StatusDropTarget() override;

    std::function<void()> onEnter;
    std::function<void()> onExit;
    // Takes the drop (a dropped text's value is the receiver's to wipe).
    std::function<bool(Drop)> onDrop;

    // Makes `window` take drags for this target. False, changing nothing,
    // without a window or when another target holds it; true when attached
    // (again). A target attached elsewhere leaves its old window first.
    bool attach(QWidget* window);
    // The window takes no drags any more (unless another target holds it
    // meanwhile); the target forgets it.
    void detach();
    QWidget* window() const { return window_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace morvane
