#pragma once
// Another program dragging, as a person drags: the drag-source program
// (tests/uiqt/drag-source) shows a small window, and the test presses the
// mouse on it, moves the pointer across the screen and releases it,
// through XTest. The source says when its window shows, when its drag has
// begun, each answer it hears from the target under the pointer, and what
// the drag ended in (the drop action the target chose).

#include <QByteArray>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <optional>

#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"

namespace morvane::testing {

class DragSource {
public:
    // The source program: the built one, or another that speaks its lines
    // (MORVANE_TEST_DRAG_SOURCE, to measure another toolkit's drags by
    // hand).
    static QString program(const char* built) {
        const QByteArray other = qgetenv("MORVANE_TEST_DRAG_SOURCE");
        return other.isEmpty() ? QString::fromUtf8(built) : QString::fromLocal8Bit(other);
    }
    // The source's window at (x, y), 80 by 80 pixels; `what` is its data
    // ("--files" and the paths, "--text" and the text, or "--image"),
    // `actions` what it allows ("copy", "move" or "both"). False when it
    // did not show.
    bool start(const QString& program, const QStringList& what, const char* actions = "copy",
               QPoint at = QPoint(40, 240)) {
        at_ = at;
        QStringList arguments{"--at", QString::number(at.x()), QString::number(at.y()), "--actions", actions};
        arguments += what;
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, arguments);
        // A busy machine can take seconds to start a toolkit program.
        if (!process_.waitForStarted(30000)) return false;
        return waitFor("ready", std::chrono::seconds(30));
    }
    ~DragSource() {
        // A test that ended while the button was down lets go of it: held,
        // it would keep the next test's press from starting a drag.
        if (buttonDown_) X11Client().button(1, false);
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(3000);
    }

    // Presses the mouse on the source's window and waits until its drag
    // has begun (the drag holds the pointer from then on).
    bool press(X11Client& mouse) {
        const QPoint middle = at_ + QPoint(40, 40);
        if (!mouse.moveTo(middle.x(), middle.y())) return false;
        spinFor(std::chrono::milliseconds(30));
        if (!mouse.button(1, true)) return false;
        buttonDown_ = true;
        if (!waitFor("dragging", std::chrono::seconds(10))) return false;
        pointer_ = middle;
        return true;
    }
    // Moves the pointer to `to` in small steps, at a hand's pace, so the
    // drag follows it over everything in between; the hand rests there a
    // moment, as before letting go.
    bool moveTo(X11Client& mouse, QPoint to) {
        const int steps = 12;
        const QPoint from = pointer_;
        for (int i = 1; i <= steps; ++i) {
            const QPoint p = from + (to - from) * i / steps;
            if (!mouse.moveTo(p.x(), p.y())) return false;
            spinFor(std::chrono::milliseconds(15));
        }
        pointer_ = to;
        spinFor(std::chrono::milliseconds(150));
        return true;
    }
    // Waits until the last answer the source heard from the target under
    // the pointer is `action` (0 refused or no target, 1 copy, 2 move): a
    // release before that drops on what the source last heard, not on where
    // the pointer is. False when it did not come.
    bool hears(int action, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return spinUntil(
            [&] {
                pump();
                return action_ == action;
            },
            timeout);
    }
    // Releases the mouse where the pointer is; the drop action the drag
    // ended in (0 refused, 1 copied, 2 moved), none when it did not end.
    std::optional<int> release(X11Client& mouse) {
        if (!mouse.button(1, false)) return std::nullopt;
        buttonDown_ = false;
        if (!waitFor("result ", std::chrono::seconds(10))) return std::nullopt;
        return last_.mid(7).trimmed().toInt();
    }

private:
    // Runs the event loop until the source prints a line starting with
    // `what`.
    bool waitFor(const char* what, std::chrono::milliseconds timeout) {
        return spinUntil(
            [&] {
                pump();
                while (!lines_.empty()) {
                    const QByteArray line = lines_.takeFirst();
                    if (line.startsWith(what)) {
                        last_ = line;
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }
    // Takes in the source's lines; an "action" line is the answer it heard.
    void pump() {
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine();
            if (line.startsWith("action "))
                action_ = line.mid(7).trimmed().toInt();
            else
                lines_.append(line);
        }
    }

    QProcess process_;
    QList<QByteArray> lines_;
    int action_ = 0;
    QPoint at_;
    QPoint pointer_;
    QByteArray last_;
    bool buttonDown_ = false;  // pressed through XTest and not let go yet
};

}  // namespace morvane::testing
