#pragma once
// trayer as the tray of the test's X server, and the window Qt docks into
// it for a QSystemTrayIcon; shared by the tray tests.

#include <QApplication>
#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>

#include <chrono>
#include <optional>

#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Windows.h"
#include "tests/uiqt/XRoundTrip.h"

namespace morvane::testing {

// trayer at the top right of the screen, for one test: in its own light
// grey, or tinted with a colour of the test's (0xRRGGBB). To measure
// another tray by hand, MORVANE_TEST_TRAY names its command line instead
// (the tint is then the tray's own).
class TrayHost {
public:
    bool start(std::optional<unsigned> tint = std::nullopt) {
        if (const QString other = qEnvironmentVariable("MORVANE_TEST_TRAY"); !other.isEmpty()) {
            QStringList words = QProcess::splitCommand(other);
            const QString program = words.takeFirst();
            process_.start(program, words);
            if (!process_.waitForStarted(5000)) return false;
            return spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::chrono::seconds(10));
        }
        const QString program = QStandardPaths::findExecutable("trayer");
        if (program.isEmpty()) return false;
        QStringList arguments{"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                              "--SetDockType", "true", "--transparent", tint ? "true" : "false"};
        if (tint) arguments << "--alpha" << "0" << "--tint" << QString("0x%1").arg(*tint, 6, 16, QChar('0'));
        process_.start(program, arguments);
        if (!process_.waitForStarted(5000)) return false;
        return spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::chrono::seconds(10));
    }
    qint64 pid() const { return process_.processId(); }
    ~TrayHost() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
        // The X server hands the next program that connects the window ids
        // this tray's windows had. A window manager that has not let the old
        // windows go yet takes the next tray's windows for them (openbox
        // then left the next tray unmapped, outside any frame): the old
        // tray's windows are gone, and the window manager has seen them go,
        // before the test goes on.
        spinUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, std::chrono::seconds(10));
        wmRoundTrip();
    }

private:
    QProcess process_;
};

// The window Qt docks into the tray for the icon. Qt may replace it when
// the tray (re)appears, so it is looked up afresh each time.
inline QWidget* trayIconWindow() {
    for (QWidget* w : QApplication::allWidgets())
        if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys" && w->isVisible()) return w;
    return nullptr;
}

// The icon's window once it has sat in the tray for a moment.
inline QWidget* dockedTrayIcon() {
    QWidget* window = nullptr;
    const auto docked = [&] {
        window = trayIconWindow();
        return window && window->width() > 0 && !x11Ancestors(window->winId()).empty();
    };
    if (!spinUntil(docked, std::chrono::seconds(10))) return nullptr;
    spinFor(std::chrono::milliseconds(300));
    return spinUntil(docked, std::chrono::seconds(5)) ? window : nullptr;
}

}  // namespace morvane::testing
