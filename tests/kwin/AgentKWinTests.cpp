// The agent in a KWin Wayland session (run through tests/with-kwin.sh):
// the agent on XWayland, a Wayland-native window in front, and keys
// pressed as a keyboard would press them, through KWin's fake input.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QDBusConnection>
#include <QDBusMessage>

#include "PouchUI/Qt/Desktop/KWinActiveWindow.h"
#include "PouchUI/Qt/Hotkey/KdeShortcutHotkey.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "tests/agent/process/ChildProcess.h"
#include "tests/agent/process/XKeys.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace morvane {
namespace {

using testing::Env;
using testing::Process;
using testing::TempDir;
using testing::viewableWindowsOf;

// The shortcut service's presses and releases as the bus carries them,
// said when the agent does not follow the key.
class ShortcutSignals {
public:
    explicit ShortcutSignals(const Env& env)
        : monitor_({"/usr/bin/dbus-monitor", "--session", "type='signal',interface='org.freedesktop.DBus'",
                    "type='signal',interface='org.kde.kglobalaccel.Component'"},
                   env) {}
    // Once the monitor has become one (the bus takes its name back then).
    bool listening() {
        return testing::eventually([&] { return monitor_.stdoutText().find("member=NameLost") != std::string::npos; },
                                   std::chrono::seconds(10));
    }
    // Each press and release so far, with the bus's time.
    std::string said() {
        std::string out;
        std::istringstream lines(monitor_.stdoutText());
        for (std::string line; std::getline(lines, line);) {
            const auto member = line.find("member=globalShortcut");
            const auto time = line.find("time=");
            if (member == std::string::npos || time == std::string::npos) continue;
            out += line.substr(time + 5, line.find(' ', time) - time - 5) + " " +
                   line.substr(member + 21, line.find_first_of(" ;", member) - member - 21) + "; ";
        }
        return out.empty() ? "nothing" : out;
    }

private:
    Process monitor_;
};

// Left Ctrl, left Alt, left Super, V: the standard hot key.
const std::vector<std::string> kHotkey = {"29", "56", "125", "47"};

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

// What a command prints, standard error included.
std::string output(const std::string& command) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {};
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
    return out;
}

// A call on KDE's shortcut service about the agent's action, as KDE's
// shortcut settings make it; its answer as gdbus prints it.
std::string shortcutService(const std::string& method, const std::string& arguments = {}) {
    return output("gdbus call --session --dest org.kde.kglobalaccel --object-path /kglobalaccel --method "
                  "org.kde.KGlobalAccel." +
                  method + " \"['morvane-agent', 'tuck-in', '', '']\" " + arguments);
}

// Ctrl+Alt+Meta and a letter, as the service numbers keys.
std::string serviceKey(char letter) { return std::to_string(0x04000000 | 0x08000000 | 0x10000000 | letter); }

// Whether KWin runs a script of ours (asked with dbus-send, so that no
// bus connection of this process is needed).
bool ourScriptLoaded() {
    FILE* p = ::popen("dbus-send --session --print-reply --dest=org.kde.KWin /Scripting "
                      "org.kde.kwin.Scripting.isScriptLoaded string:morvane-active-window 2>&1",
                      "r");
    if (!p) return false;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
    return out.find("boolean true") != std::string::npos;
}

// The script files of ours in a folder.
int scriptFilesIn(const std::string& folder) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename().string().starts_with("morvane-active-")) ++count;
    return count;
}

// The toolkit's application of this process, made once: the tests that
// talk to KWin's services from here share it and its bus connection.
QCoreApplication& qtApp() {
    static int argc = 1;
    static char name[] = "agent_kwin_tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs the toolkit's events until `done` answers true, 10 s at most.
bool spinUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whether KDE's service gives the agent's key to the hot key, as it does
// at the agent's start.
bool holdsTheAgentsKey(KdeShortcutHotkey& kde) {
    std::optional<bool> held;
    if (kde.hold(HotkeySpec::standard(), [&](bool yes) { held = yes; }) != HotkeyHolder::Answer::later) return false;
    return spinUntil([&] { return held.has_value(); }) && *held;
}

class AgentUnderKWin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs a KWin session: run through tests/with-kwin.sh";
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PATH",
                                 "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QT_LOGGING_RULES"})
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

    // Taps the keys, or with `holdMs` holds them down that long first.
    bool press(const std::vector<std::string>& codes, std::optional<int> holdMs = std::nullopt) {
        std::vector<std::string> args{MORVANE_KWIN_KEYS};
        if (holdMs) args.insert(args.end(), {"--hold-ms", std::to_string(*holdMs)});
        args.insert(args.end(), codes.begin(), codes.end());
        Process keys(args, base);
        const int status = keys.exitStatus();
        EXPECT_EQ(status, 0) << keys.stderrText();
        return status == 0;
    }

    // How often the native window in front was given the key of an evdev
    // code (its native scan code is the code + 8) so far.
    std::size_t timesTheNativeWindowHad(const std::string& code) {
        const std::string text = window->stdoutText();
        const std::string line = "key " + std::to_string(std::stoi(code) + 8) + "\n";
        std::size_t count = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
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
    // The card's window is prepared soon after the start, and follows the
    // window in front through KWin's script from then on.
    EXPECT_TRUE(testing::eventually(ourScriptLoaded, std::chrono::seconds(20))) << "the script is running";
    ASSERT_EQ(viewableWindowsOf(agent->pid()), 0) << "no notice where the desktop's shortcut service holds the key";

    ShortcutSignals heard(base);
    ASSERT_TRUE(heard.listening());
    // When each step ended, in ms from the first press, for a failure's message.
    const auto start = std::chrono::steady_clock::now();
    const auto msSinceStart = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    ASSERT_TRUE(press(kHotkey));
    const auto pressed = msSinceStart();
    EXPECT_TRUE(testing::eventually([&] { return viewableWindowsOf(agent->pid()) == 1; }, std::chrono::seconds(10)))
        << "the card did not open; the service said: " << heard.said() << "\n" << agent->stderrText();
    const auto opened = msSinceStart();
    const std::string shownWhenOpened = testing::viewableWindowsSaid(agent->pid());
    ASSERT_TRUE(press(kHotkey));
    const auto pressedAgain = msSinceStart();
    EXPECT_TRUE(testing::eventually([&] { return viewableWindowsOf(agent->pid()) == 0; }, std::chrono::seconds(10)))
        << "the key closes the card again; the service said: " << heard.said()
        << "; the agent's windows shown: " << testing::viewableWindowsSaid(agent->pid()) << "; the first press ran "
        << pressed << " ms, the card showed at " << opened << " ms (" << shownWhenOpened
        << "), the second press ended at " << pressedAgain << " ms\n"
        << agent->stderrText();
    stop(agent);
    EXPECT_TRUE(testing::eventually([] { return !ourScriptLoaded(); }, std::chrono::seconds(10)))
        << "the script outlived the agent";
}

// The person gives "Tuck In" a key of their own in KDE's shortcut
// settings while the agent runs; the agent, started again in the same
// session, keeps it: that key opens the card, and the service still lists it.
TEST_F(AgentUnderKWin, AKeyThePersonGaveTuckInInKdesSettingsIsKeptWhenTheAgentStartsAgain) {
    auto agent = startAgent("KDE");
    const std::string agentsKey = "([" + serviceKey('V') + "],)";
    const std::string personsKey = "([" + serviceKey('B') + "],)";
    ASSERT_TRUE(testing::eventually([&] { return shortcutService("shortcut").find(agentsKey) != std::string::npos; },
                                    std::chrono::seconds(20)))
        << shortcutService("shortcut");
    output("gdbus call --session --dest org.kde.kglobalaccel --object-path /kglobalaccel --method "
           "org.kde.KGlobalAccel.setForeignShortcut \"['morvane-agent', 'tuck-in', '', '']\" \"[" +
           serviceKey('B') + "]\"");
    ASSERT_NE(shortcutService("shortcut").find(personsKey), std::string::npos) << shortcutService("shortcut");
    stop(agent);

    agent = startAgent("KDE");
    ASSERT_TRUE(testing::eventually([&] { return ourScriptLoaded(); }, std::chrono::seconds(20)));
    ASSERT_EQ(viewableWindowsOf(agent->pid()), 0);
    // The person's key opens the card once the agent's action is active
    // again (a press just before the agent hears the service is pressed
    // again).
    ASSERT_TRUE(testing::eventually(
        [] {
            return output("gdbus call --session --dest org.kde.kglobalaccel --object-path /component/morvane_agent "
                          "--method org.kde.kglobalaccel.Component.isActive")
                       .find("true") != std::string::npos;
        },
        std::chrono::seconds(20)));
    const std::vector<std::string> personsChord = {"29", "56", "125", "48"};
    bool opened = false;
    for (int attempt = 0; attempt < 2 && !opened; ++attempt) {
        ASSERT_TRUE(press(personsChord));
        opened = testing::eventually([&] { return viewableWindowsOf(agent->pid()) == 1; }, std::chrono::seconds(10));
    }
    EXPECT_TRUE(opened) << "the person's key did not open the card";
    EXPECT_NE(shortcutService("shortcut").find(personsKey), std::string::npos)
        << "the agent replaced the person's key: " << shortcutService("shortcut");
    stop(agent);
    EXPECT_NE(shortcutService("shortcut").find(personsKey), std::string::npos) << "the key left with the agent";
}

// Whether the agent's "Tuck In" is active with KDE's shortcut service.
bool agentsActionActive() {
    return output("gdbus call --session --dest org.kde.kglobalaccel --object-path /component/morvane_agent "
                  "--method org.kde.kglobalaccel.Component.isActive")
               .find("true") != std::string::npos;
}

// Asks the agent to open the card over the session bus, as the tuck-in
// command does; once it answered, it has handled what came to it before.
bool tuckInAnswered() {
    return output("gdbus call --session --dest dev.morvane.Agent --object-path /dev/morvane/Agent --method "
                  "dev.morvane.Agent.TuckIn")
               .find("()") != std::string::npos;
}

// The person clears "Tuck In"'s shortcut in KDE's settings; the agent,
// started again, leaves it cleared (the service tells that from an action
// it never knew), and a key the person gives it later opens the card.
TEST_F(AgentUnderKWin, AShortcutThePersonClearedInKdesSettingsStaysClearedWhenTheAgentStartsAgain) {
    auto agent = startAgent("KDE");
    ASSERT_TRUE(testing::eventually(agentsActionActive, std::chrono::seconds(20)));
    output("gdbus call --session --dest org.kde.kglobalaccel --object-path /kglobalaccel --method "
           "org.kde.KGlobalAccel.setForeignShortcut \"['morvane-agent', 'tuck-in', '', '']\" \"@ai []\"");
    const std::string none = "(@ai [],)";
    ASSERT_NE(shortcutService("shortcut").find(none), std::string::npos) << shortcutService("shortcut");
    stop(agent);
    ASSERT_TRUE(testing::eventually([] { return !agentsActionActive(); }, std::chrono::seconds(10)));

    agent = startAgent("KDE");
    ASSERT_TRUE(testing::eventually(agentsActionActive, std::chrono::seconds(20)));
    // The service's answer to the agent went out before it said the action
    // is active; the agent's own call after that answer came before this one.
    ASSERT_TRUE(tuckInAnswered()) << agent->stderrText();
    EXPECT_TRUE(testing::eventually([&] { return viewableWindowsOf(agent->pid()) == 1; }, std::chrono::seconds(10)))
        << "the card did not open";
    EXPECT_NE(shortcutService("shortcut").find(none), std::string::npos)
        << "the agent set its key again: " << shortcutService("shortcut");

    // A key the person gives it now works at once.
    output("gdbus call --session --dest org.kde.kglobalaccel --object-path /kglobalaccel --method "
           "org.kde.KGlobalAccel.setForeignShortcut \"['morvane-agent', 'tuck-in', '', '']\" \"[" +
           serviceKey('B') + "]\"");
    ASSERT_TRUE(press({"29", "56", "125", "48"}));
    EXPECT_TRUE(testing::eventually([&] { return viewableWindowsOf(agent->pid()) == 0; }, std::chrono::seconds(10)))
        << "the person's new key did not close the card";
    stop(agent);
}

TEST_F(AgentUnderKWin, WhereOnlyTheX11GrabHoldsTheKeyThePersonIsToldOnce) {
    // A desktop that is not KDE: only the X11 grab is left, and it never
    // fires while the native window is in front.
    auto agent = startAgent("sway");
    EXPECT_TRUE(testing::eventually([&] { return viewableWindowsOf(agent->pid()) == 1; }, std::chrono::seconds(10)))
        << "the notice did not show";
    const std::size_t before = timesTheNativeWindowHad(kHotkey.back());
    ASSERT_TRUE(press(kHotkey));
    // The compositor has handed the chord out once the window in front has
    // its last key: by then XWayland has whatever it was given of it.
    ASSERT_TRUE(testing::eventually([&] { return timesTheNativeWindowHad(kHotkey.back()) > before; },
                                    std::chrono::seconds(20)))
        << window->stdoutText();
    EXPECT_LE(viewableWindowsOf(agent->pid()), 1) << "the grab fired over a native window";
    stop(agent);
}

TEST_F(AgentUnderKWin, KWinNamesTheNativeWindowInFrontThatX11CannotName) {
    EXPECT_EQ(x11ActiveWindow().value_or(0), 0ul) << "XWayland names no native window";
    // A temporary folder of this test's own, to see what is left there.
    const std::string temporary = dir / "tmp";
    std::filesystem::create_directories(temporary);
    ::setenv("TMPDIR", temporary.c_str(), 1);
    qtApp();
    const QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(KWinActiveWindow::answers(bus));
    // The script an agent that was killed left behind.
    const std::string stale = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/stale.js";
    std::ofstream(stale) << "callDBus(\"org.example.gone\", \"/\", \"org.example\", \"gone\");\n";
    QDBusMessage load = QDBusMessage::createMethodCall("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                                       "loadScript");
    load << QString::fromStdString(stale) << QString("morvane-active-window");
    ASSERT_GE(bus.call(load).arguments().value(0).toInt(), 0);
    ASSERT_TRUE(ourScriptLoaded());
    KWinActiveWindow watch(bus);
    ASSERT_TRUE(watch.start());
    EXPECT_FALSE(watch.reporting()) << "start() waited for KWin";
    const auto reported = [&] {
        QCoreApplication::processEvents();
        return watch.otherPid().has_value();
    };
    ASSERT_TRUE(testing::eventually(reported, std::chrono::seconds(10)))
        << "KWin did not report (the stale script is unloaded first)";
    EXPECT_TRUE(watch.reporting());
    EXPECT_EQ(watch.pid(), std::optional<std::int32_t>(window->pid()));
    EXPECT_EQ(watch.otherPid(), std::optional<std::int32_t>(window->pid()));
    EXPECT_EQ(watch.otherClass(), "morvane-native-window");
    // KWin runs the script: its file is gone, from the runtime folder and
    // from the temporary one.
    EXPECT_EQ(scriptFilesIn(std::getenv("XDG_RUNTIME_DIR")), 0);
    EXPECT_EQ(scriptFilesIn(temporary), 0);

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

    EXPECT_TRUE(ourScriptLoaded());
    watch.stop();
    EXPECT_FALSE(watch.reporting());
    EXPECT_TRUE(testing::eventually([] { return !ourScriptLoaded(); }, std::chrono::seconds(10)))
        << "stopped, the script is unloaded";
}

// The key the action holds, as the texts name it, follows what the person
// sets in KDE's shortcut settings while the key is held.
TEST_F(AgentUnderKWin, TheKeyThePersonSetsInKdesSettingsIsTheOneNamed) {
    qtApp();
    const auto setByPerson = [](const std::string& keys) {
        output("gdbus call --session --dest org.kde.kglobalaccel --object-path /kglobalaccel --method "
               "org.kde.KGlobalAccel.setForeignShortcut \"['morvane-agent', 'tuck-in', '', '']\" \"" + keys + "\"");
    };
    // The person's key from before the start.
    shortcutService("doRegister");
    setByPerson("[" + serviceKey('N') + "]");
    ASSERT_NE(shortcutService("shortcut").find(serviceKey('N')), std::string::npos);

    QtMainExecutor executor;
    KdeShortcutHotkey kde(executor, QDBusConnection::sessionBus(), "Morvane", "Tuck In");
    int changes = 0;
    kde.keyChanged = [&] { ++changes; };
    ASSERT_TRUE(holdsTheAgentsKey(kde));
    EXPECT_EQ(kde.personalKey(), "Ctrl+Alt+Super+N");

    setByPerson("@ai []");
    ASSERT_TRUE(spinUntil([&] { return changes == 1; })) << "the change was not heard";
    EXPECT_EQ(kde.personalKey(), "");
    setByPerson("[" + serviceKey('J') + "]");
    ASSERT_TRUE(spinUntil([&] { return changes == 2; }));
    EXPECT_EQ(kde.personalKey(), "Ctrl+Alt+Super+J");
    kde.release();
}

// A person holds the key a moment too long: the compositor repeats it, and
// the service reports each repeat; the action runs once for the hold.
TEST_F(AgentUnderKWin, AHeldKeyRunsTheActionOnceForAllItsRepeats) {
    qtApp();
    // As on a machine where the agent never ran: the action takes its key.
    output("gdbus call --session --dest org.kde.kglobalaccel --object-path /kglobalaccel --method "
           "org.kde.KGlobalAccel.unregister morvane-agent tuck-in");
    QtMainExecutor executor;
    KdeShortcutHotkey kde(executor, QDBusConnection::sessionBus(), "Morvane", "Tuck In");
    int presses = 0;
    kde.action = [&] { ++presses; };
    ASSERT_TRUE(holdsTheAgentsKey(kde));
    // Once the compositor has taken the keys, a call to the service is
    // answered after every signal it sent for them (and after what the
    // hot key asked the service before); then what they queued has run.
    const auto heard = [&] {
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "allMainComponents"));
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    heard();
    // Past the repeat's delay, through several repeats.
    ASSERT_TRUE(press(kHotkey, 1500));
    heard();
    EXPECT_EQ(presses, 1);
    // A tap after it runs the action again, and so does one right after.
    ASSERT_TRUE(press(kHotkey));
    heard();
    EXPECT_EQ(presses, 2);
    ASSERT_TRUE(press(kHotkey));
    heard();
    EXPECT_EQ(presses, 3);
    kde.release();
}

// Another program's action holds the agent's key: the service refuses it
// to the agent, which leaves no empty shortcut behind (a later start would
// read it as one the person cleared) and takes the key once it is free.
TEST_F(AgentUnderKWin, AKeyAnotherActionHoldsIsRefusedAndLeavesNoEmptyShortcutBehind) {
    const auto service = [](const std::string& method, const std::string& arguments) {
        return output("gdbus call --session --dest org.kde.kglobalaccel --object-path /kglobalaccel --method "
                      "org.kde.KGlobalAccel." + method + " " + arguments);
    };
    const std::string other = "\"['morvane-test-other', 'act', 'Other', 'Act']\"";
    // As on a machine where the agent never ran.
    service("unregister", "morvane-agent tuck-in");
    service("doRegister", other);
    service("setShortcut", other + " \"[" + serviceKey('V') + "]\" 6");
    ASSERT_NE(service("shortcut", other).find(serviceKey('V')), std::string::npos);

    auto agent = startAgent("KDE");
    // The grab holds the key instead, over X11 windows only: the person is
    // told, once the service said no.
    ASSERT_TRUE(testing::eventually([&] { return viewableWindowsOf(agent->pid()) == 1; }, std::chrono::seconds(20)))
        << "no notice";
    EXPECT_EQ(service("allActionsForComponent", "\"['morvane-agent', '', '', '']\"").find("tuck-in"),
              std::string::npos)
        << "an empty shortcut was left behind";
    stop(agent);

    service("unregister", "morvane-test-other act");
    agent = startAgent("KDE");
    const std::string agentsKey = "([" + serviceKey('V') + "],)";
    EXPECT_TRUE(testing::eventually([&] { return shortcutService("shortcut").find(agentsKey) != std::string::npos; },
                                    std::chrono::seconds(20)))
        << shortcutService("shortcut");
    stop(agent);
}

}  // namespace
}  // namespace morvane
