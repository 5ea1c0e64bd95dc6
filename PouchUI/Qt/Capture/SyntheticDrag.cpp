/*
 * Each step builds its Qt event on the stack over the same owned data and sends it synchronously,
 * so the answer can be read from the event as soon as the call returns.
 */
#include "PouchUI/Qt/Capture/SyntheticDrag.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QWidget>

namespace morvane {

SyntheticDrag::SyntheticDrag(std::unique_ptr<QMimeData> data, Qt::DropActions allowed)
    : data_(std::move(data)), allowed_(allowed) {}

SyntheticDrag::Answer SyntheticDrag::enter(QWidget* target) const {
    QDragEnterEvent event(position, allowed_, data_.get(), Qt::LeftButton, Qt::NoModifier);
    // The event starts refused, so acceptance comes from the target's handling. A DropView given
    // acceptable data answers true with CopyAction when copy and move are allowed, and false with
    // IgnoreAction when only move is.
    event.ignore();
    QCoreApplication::sendEvent(target, &event);
    return {event.isAccepted(), event.isAccepted() ? event.dropAction() : Qt::IgnoreAction};
}

SyntheticDrag::Answer SyntheticDrag::move(QWidget* target) const {
    QDragMoveEvent event(position, allowed_, data_.get(), Qt::LeftButton, Qt::NoModifier);
    event.ignore();
    QCoreApplication::sendEvent(target, &event);
    return {event.isAccepted(), event.isAccepted() ? event.dropAction() : Qt::IgnoreAction};
}

void SyntheticDrag::leave(QWidget* target) const {
    QDragLeaveEvent event;
    QCoreApplication::sendEvent(target, &event);
}

// The event only borrows the data, so the same drag can be sent again after a drop.
SyntheticDrag::Answer SyntheticDrag::drop(QWidget* target) const {
    QDropEvent event(QPointF(position), allowed_, data_.get(), Qt::LeftButton, Qt::NoModifier);
    event.ignore();
    QCoreApplication::sendEvent(target, &event);
    return {event.isAccepted(), event.isAccepted() ? event.dropAction() : Qt::IgnoreAction};
}

}  // namespace morvane
