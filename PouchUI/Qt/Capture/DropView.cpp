/*
 * Every enter, move and drop is judged afresh by operation(), and the data is read by DropRead
 * through a MimePasteboard made for that one call. Only an accepted enter reports what hovers; a
 * drop reads the content itself and hands it on.
 */
#include "PouchUI/Qt/Capture/DropView.h"

#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>

#include "PouchUI/Qt/Capture/MimePasteboard.h"

namespace morvane {

DropView::DropView(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }

Qt::DropAction DropView::operation(const QMimeData* data, Qt::DropActions allowed) {
    // A source that allows only move and link is refused here, before its formats are looked at.
    if (!data || !allowed.testFlag(Qt::CopyAction)) return Qt::IgnoreAction;
    return DropRead::accepts(MimePasteboard(data)) ? Qt::CopyAction : Qt::IgnoreAction;
}

void DropView::dragEnterEvent(QDragEnterEvent* event) {
    const Qt::DropAction action = operation(event->mimeData(), event->possibleActions());
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    // The action is set outright, since the source may propose a move and could then delete its
    // original.
    event->setDropAction(action);
    event->accept();
    if (onEnter) onEnter(DropRead::facts(MimePasteboard(event->mimeData())));
}

void DropView::dragMoveEvent(QDragMoveEvent* event) {
    const Qt::DropAction action = operation(event->mimeData(), event->possibleActions());
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
}

void DropView::dragLeaveEvent(QDragLeaveEvent* event) {
    event->accept();
    if (onExit) onExit();
}

void DropView::dropEvent(QDropEvent* event) {
    const Qt::DropAction action = operation(event->mimeData(), event->possibleActions());
    std::optional<Drop> drop;
    if (action != Qt::IgnoreAction) drop = DropRead::receive(MimePasteboard(event->mimeData()));
    if (!drop) {
        // Nothing to take: the hover ends here (no leave follows a drop).
        event->ignore();
        if (onExit) onExit();
        return;
    }
    // From here on onExit is not called, even when the answer is false or no onDrop is set, so
    // ending the hover is left to the receiver.
    const bool taken = onDrop ? onDrop(std::move(*drop)) : false;
    if (!taken) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
}

}  // namespace morvane
