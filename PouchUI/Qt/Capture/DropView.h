#pragma once
// The card's drop target: a widget that takes files and text dragged onto
// it from other programs (XDND, through Qt). It asks DropRead whether a drag
// is accepted, reports what hovers (DragFacts) and hands over what was
// dropped (Drop). Only a copy is ever taken: a drag whose source offers
// only to move or link its data is refused.
//
//   onEnter(facts)  an accepted drag entered
//   onExit()        the drag left, or the drop delivered nothing
//   onDrop(drop)    the drop, handed over; answers whether it was taken
//
// Main thread.

#include <QtWidgets/QWidget>

#include <functional>

#include "PouchUI/Core/Capture/DropRead.h"

class QMimeData;

namespace morvane {

class DropView : public QWidget {
    Q_OBJECT
public:
    explicit DropView(QWidget* parent = nullptr);

    std::function<void(const DragFacts&)> onEnter;
    std::function<void()> onExit;
    // Takes the drop (a pasted text's value is the receiver's to wipe).
    std::function<bool(Drop)> onDrop;

    // The action a drag of this data with these allowed actions gets:
    // CopyAction when the data is accepted and the source allows a copy,
    // else IgnoreAction.
    static Qt::DropAction operation(const QMimeData* data, Qt::DropActions allowed);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

}  // namespace morvane
