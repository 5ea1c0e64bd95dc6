// The agent in a KWin Wayland session (run through tests/with-kwin.sh):
// the agent on XWayland, a Wayland-native window in front, and keys
// pressed as a keyboard would press them, through KWin's fake input.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include "PouchUI/Qt/KWinActiveWindow.h"
#include "tests/agent/process/ChildProcess.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace morvane {
namespace {

using testing::Env;
using testing::Process;
using testing::TempDir;

// Left Ctrl, left Alt, left Super, V: the standard hot key.
const std::vector<std::string> kHotkey = {"29", "56", "125", "47"};

// Windows come and go while the tree is walked: an error about one that
// went is no failure of the walk.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// The viewable windows of a process anywhere in the X window tree (KWin
// puts frames around X11 windows).
int viewableWindowsOf(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return -1;
    const auto previous = XSetErrorHandler(ignoreXErrors);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    int count = 0;
    std::vector<Window> pending{DefaultRootWindow(display)};
    while (!pending.empty()) {
        const Window window = pending.back();
        pending.pop_back();
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &n)) {
            pending.insert(pending.end(), children, children + n);
            if (children) XFree(children);
        }
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (pidAtom == None || XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                                  &items, &after, &data) != Success)
            continue;
        const bool ours = data && format == 32 && items == 1 && *reinterpret_cast<unsigned long*>(data) ==
                                                                    static_cast<unsigned long>(pid);
        if (data) XFree(data);
        XWindowAttributes attributes{};
        if (ours && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) ++count;
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return count;
}

// The root window's _NET_ACTIVE_WINDOW; none when unset.
std::optional<unsigned long> x11ActiveWindow() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> window;
    if (active != None && XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type,
                                             &format, &items, &after, &data) == Success &&
        data && format == 32 && items == 1)
        window = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    XCloseDisplay(display);
    return window;
}

class AgentUnderKWin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs a KWin session: run through tests/with-kwin.sh";
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PATH",
                                 "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) base[name] = v;
        base["HOME"] = dir.path();
        base["LANG"] = "C.UTF-8";
        // A Wayland-native window in front, as a person's editor or browser.
        Env native = base;
        native["QT_QPA_PLATFORM"] = "wayland";
        window = std::make_unique<Process>(std::vector<std::string>{MORVANE_NATIVE_WINDOW}, native);
        ASSERT_TRUE(testing::eventually([&] { return window->stdoutText().find("active") != std::string::npos; },
                                        std::chrono::seconds(20)))
            << window->stderrText();
    }

    std::unique_ptr<Process> startAgent(const std::string& desktop) {
        Env env = base;
        env["XDG_SESSION_TYPE"] = "wayland";
        env["XDG_CURRENT_DESKTOP"] = desktop;
        env["XDG_DATA_HOME"] = dir / "data";
        env["XDG_CONFIG_HOME"] = dir / "config";
        env["MORVANE_SOCKET"] = dir / "agent.sock";
        env["MORVANE_PREVIEW"] = "1";
        env["MORVANE_PREVIEW_PASTEBOARD"] = "kwin-test";
        env["LSAN_OPTIONS"] += env["LSAN_OPTIONS"].empty() ? "print_suppressions=0" : ":print_suppressions=0";
        auto agent = std::make_unique<Process>(std::vector<std::string>{MORVANE_AGENT_PROGRAM}, env);
        EXPECT_TRUE(agent->waitForStderr("MorvaneAgent: login item ")) << agent->stderrText();
        return agent;
    }

    bool press(const std::vector<std::string>& codes) {
        std::vector<std::string> args{MORVANE_KWIN_KEYS};
        args.insert(args.end(), codes.begin(), codes.end());
        Process keys(args, base);
        const int status = keys.exitStatus();
        EXPECT_EQ(status, 0) << keys.stderrText();
        return status == 0;
    }

    void stop(std::unique_ptr<Process>& agent) {
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
    }

    TempDir dir;
    Env base;
    std::unique_ptr<Process> window;
};

TEST_F(AgentUnderKWin, TheHotKeyOpensAndClosesTheCardOverANativeWindowThroughKdesShortcutService) {
    auto agent = startAgent("KDE");
    ASSERT_EQ(viewableWindowsOf(agent->pid()), 0) << "no notice where the desktop's shortcut service holds the key";

    ASSERT_TRUE(press(kHotkey));
    EXPECT_TRUE(testing::eventually([&] { return viewableWindowsOf(agent->pid()) == 1; }, std::chrono::seconds(10)))
        << "the card did not open";
    ASSERT_TRUE(press(kHotkey));
    EXPECT_TRUE(testing::eventually([&] { return viewableWindowsOf(agent->pid()) == 0; }, std::chrono::seconds(10)))
        << "the key closes the card again";
    stop(agent);
}

TEST_F(AgentUnderKWin, WhereOnlyTheX11GrabHoldsTheKeyThePersonIsToldOnce) {
    // A desktop that is not KDE: only the X11 grab is left, and it never
    // fires while the native window is in front.
    auto agent = startAgent("sway");
    EXPECT_TRUE(testing::eventually([&] { return viewableWindowsOf(agent->pid()) == 1; }, std::chrono::seconds(10)))
        << "the notice did not show";
    ASSERT_TRUE(press(kHotkey));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(viewableWindowsOf(agent->pid()), 1) << "the grab fired over a native window";
    stop(agent);
}

TEST_F(AgentUnderKWin, KWinNamesTheNativeWindowInFrontThatX11CannotName) {
    EXPECT_EQ(x11ActiveWindow().value_or(0), 0ul) << "XWayland names no native window";
    int argc = 1;
    char name[] = "agent_kwin_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(KWinActiveWindow::answers(bus));
    KWinActiveWindow watch(bus);
    ASSERT_TRUE(watch.start());
    const auto reported = [&] {
        QCoreApplication::processEvents();
        return watch.otherPid().has_value();
    };
    ASSERT_TRUE(testing::eventually(reported, std::chrono::seconds(10))) << "KWin did not report";
    EXPECT_EQ(watch.pid(), std::optional<std::int32_t>(window->pid()));
    EXPECT_EQ(watch.otherPid(), std::optional<std::int32_t>(window->pid()));
    EXPECT_EQ(watch.otherClass(), "morvane-native-window");

    // A report from anyone but KWin changes nothing.
    QDBusMessage forged = QDBusMessage::createMethodCall(bus.baseService(), "/dev/morvane/ActiveWindow",
                                                         "dev.morvane.ActiveWindow", "activated");
    forged << 1 << QString("forged");
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "forger");
    ASSERT_TRUE(other.isConnected());
    other.call(forged, QDBus::NoBlock);
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(watch.otherPid(), std::optional<std::int32_t>(window->pid()));
    QDBusConnection::disconnectFromBus("forger");
}

}  // namespace
}  // namespace morvane
