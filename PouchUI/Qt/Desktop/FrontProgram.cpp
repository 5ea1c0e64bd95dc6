#include "PouchUI/Qt/Desktop/FrontProgram.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include "PouchUI/Core/Hotkey/SessionHotkey.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Shell/DesktopEntry.h"
#include "PouchUI/Qt/Desktop/KWinActiveWindow.h"
#include "PouchUI/Qt/Desktop/X11ActiveWindow.h"

namespace morvane::FrontProgram {

namespace {
KWinActiveWindow*& kwin() {
    static KWinActiveWindow* watch = nullptr;  // lives for the process, as the bus connection does
    return watch;
}
bool& started() {
    static bool value = false;
    return value;
}
}  // namespace

void startWatching() {
    if (started()) return;
    started() = true;
    const HotkeySession session = HotkeySession::of(AgentEnvironment::current());
    // KWin is asked without waiting (KWinActiveWindow): X11 answers until
    // KWin's script reports, and wherever KWin does not run.
    X11ActiveWindow::startWatching(session.wayland);
    if (frontProgramFromKWin(session, [] { return true; })) {
        auto* watch = new KWinActiveWindow(QDBusConnection::sessionBus());
        if (watch->start()) kwin() = watch;
        else delete watch;
    }
}

void stopWatching() {
    auto* watch = kwin();
    if (!watch) return;
    watch->stop();
    // The unload goes out without waiting for KWin; the process ends soon
    // after. The bus's own answer to a ping comes after the bus took every
    // message sent before it, so the unload is not lost in the ending
    // process's queue (the bus answers at once, whatever KWin does).
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected())
        bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")),
                 QDBus::Block, 500);
}

std::optional<RunningApp> frontmostOther() {
    if (auto* watch = kwin(); watch && watch->reporting()) {
        const auto pid = watch->otherPid();
        if (!pid) return std::nullopt;
        RunningApp app = RunningApp::of(*pid);
        if (!app.bundleId && !watch->otherClass().empty())
            app.bundleId = DesktopEntry::installedId(watch->otherClass(), DesktopEntry::dataDirs());
        return app;
    }
    return X11ActiveWindow::frontmostOther();
}

}  // namespace morvane::FrontProgram
