#pragma once
// A drag made in code: the drag events a drop target gets from a real drag
// (enter, move, leave, drop), built over given data and allowed actions and
// sent straight to a widget. Feeds data through the same path as a drag
// from another program; for tests and for handing a file to the card
// without a real drag. Main thread.

#include <QtCore/QMimeData>
#include <QtCore/QPoint>
#include <QtCore/Qt>

#include <memory>

class QWidget;

namespace morvane {

class SyntheticDrag {
public:
    SyntheticDrag(std::unique_ptr<QMimeData> data, Qt::DropActions allowed);

    const QMimeData* data() const { return data_.get(); }
    Qt::DropActions allowed() const { return allowed_; }
    // Where the drag is, in the target's coordinates; (0, 0) unless set.
    QPoint position;

    // Each answers whether the target accepted the event; `action` is the
    // action it chose (IgnoreAction when it refused). As in a real drag, Qt
    // delivers move and drop only to the widget that accepted the enter:
    // enter() first.
    struct Answer {
        bool accepted = false;
        Qt::DropAction action = Qt::IgnoreAction;
    };
    Answer enter(QWidget* target) const;
    Answer move(QWidget* target) const;
    void leave(QWidget* target) const;
    Answer drop(QWidget* target) const;

private:
    std::unique_ptr<QMimeData> data_;
    Qt::DropActions allowed_;
};

}  // namespace morvane
