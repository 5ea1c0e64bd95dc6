#include "PouchUI/Qt/Desktop/FrontProgram.h"

#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Shell/DesktopEntry.h"
#include "PouchUI/Core/Shell/SessionHotkey.h"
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
    const QDBusConnection bus = QDBusConnection::sessionBus();
    const HotkeySession session = HotkeySession::of(AgentEnvironment::current());
    if (frontProgramFromKWin(session, [&bus] { return KWinActiveWindow::answers(bus); })) {
        auto* watch = new KWinActiveWindow(bus);
        if (watch->start()) {
            kwin() = watch;
            return;
        }
        delete watch;
    }
    X11ActiveWindow::startWatching(session.wayland);
}

void stopWatching() {
    if (auto* watch = kwin()) watch->stop();
}

std::optional<RunningApp> frontmostOther() {
    if (auto* watch = kwin()) {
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
