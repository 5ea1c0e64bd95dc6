/*
 * Answers the drag events of another widget through an event filter, using the same acceptance
 * rule and reader as DropView. attach() marks the window with a property that names its holder,
 * and detach() checks that mark before it switches drops off, so one target does not undo
 * another's hold. The filter sees the window's events only between these two calls.
 */
#include "PouchUI/Qt/Capture/StatusDropTarget.h"

#include <QtCore/QVariant>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QWidget>

#include "PouchUI/Qt/Capture/DropView.h"
#include "PouchUI/Qt/Capture/MimePasteboard.h"

namespace morvane {
namespace {

// The window's property naming the target that holds it.
constexpr char kHolder[] = "morvaneStatusDropTarget";

// A window without the property gives an invalid QVariant, which reads as null: no holder.
QObject* holderOf(const QWidget* window) { return window->property(kHolder).value<QObject*>(); }

}  // namespace

StatusDropTarget::~StatusDropTarget() { detach(); }

bool StatusDropTarget::attach(QWidget* window) {
    if (!window) return false;
    if (window == window_) return true;
    // Checked before detach(), so a refused attach leaves the target on its old window.
    if (QObject* holder = holderOf(window); holder && holder != this) return false;
    detach();
    window->setProperty(kHolder, QVariant::fromValue(static_cast<QObject*>(this)));
    window->setAcceptDrops(true);
    window->installEventFilter(this);
    window_ = window;
    return true;
}

void StatusDropTarget::detach() {
    // The QPointer turns null when the window is destroyed first; then there is nothing to undo.
    if (!window_) return;
    window_->removeEventFilter(this);
    if (holderOf(window_) == this) {
        window_->setProperty(kHolder, QVariant());
        window_->setAcceptDrops(false);
    }
    window_ = nullptr;
}

bool StatusDropTarget::eventFilter(QObject* watched, QEvent* event) {
    // Returning false lets an event go on to the window; true, used below even for refused drags,
    // keeps it from the window's own handlers.
    if (watched != window_) return false;
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            const Qt::DropAction action = DropView::operation(drag->mimeData(), drag->possibleActions());
            if (action == Qt::IgnoreAction) {
                drag->ignore();
                return true;
            }
            drag->setDropAction(action);
            drag->accept();
            if (event->type() == QEvent::DragEnter && onEnter) onEnter();
            return true;
        }
        case QEvent::DragLeave:
            event->accept();
            if (onExit) onExit();
            return true;
        case QEvent::Drop: {
            // The hover ends with the drop, taken or not (no leave follows).
            if (onExit) onExit();
            auto* drop = static_cast<QDropEvent*>(event);
            const Qt::DropAction action = DropView::operation(drop->mimeData(), drop->possibleActions());
            std::optional<Drop> received;
            if (action != Qt::IgnoreAction) received = DropRead::receive(MimePasteboard(drop->mimeData()));
            // An empty result, an unset onDrop and an answer of false all end as a refused drop.
            const bool taken = received && onDrop && onDrop(std::move(*received));
            if (!taken) {
                drop->ignore();
                return true;
            }
            drop->setDropAction(action);
            drop->accept();
            return true;
        }
        default: return false;
    }
}

}  // namespace morvane
