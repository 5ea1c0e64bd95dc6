#pragma once
// The agent's life: launching (one agent per user, opening the pouch or
// serving the closed mode while it cannot, retrying after 3, 6, 12, 24, 48
// and then every 60 seconds), the full set-up that connects the engine,
// the surfaces, the hot key, the socket server and the system hooks, and
// the shutdown in a fixed order.
//
// Everything here runs on the main thread. The platform (the Qt event
// loop, X11, D-Bus, the real sockets; or a test's fakes) is reached only
// through AgentPlatform.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAgent/AgentSurfaces.h"
#include "MorvaneAgent/Assembly.h"
#include "MorvaneAgent/ClosedMode.h"
#include "PouchCore/Ports/PouchLog.h"
#include "PouchCore/Ports/PouchScheduler.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Hotkey/HotkeyReach.h"
#include "PouchUI/Core/Hotkey/HotkeySpec.h"
#include "PouchUI/Core/Notices/NoticeContent.h"
#include "PouchUI/Core/Socket/SocketServer.h"
#include "PouchUI/Core/Shell/WindowLauncher.h"
#include "PouchUI/Core/Update/Updates.h"
#include "PouchUI/Core/Socket/WireDispatcher.h"
#include "model/Appearance.h"
#include "model/SystemEvent.h"

namespace morvane {

class AgentPlatform {
public:
    virtual ~AgentPlatform() = default;

    virtual Executor& main() = 0;
    // Retries and the secure-input watch.
    virtual PouchScheduler& scheduler() = 0;
    // The process environment, read afresh.
    virtual Wire::Environment environment() = 0;
    virtual std::vector<std::string> preferredLanguages() = 0;
    // One standard-error line (with its line feed).
    virtual void writeError(std::string_view line) = 0;
    virtual void log(const PouchLogLine& line) = 0;
    // Ends the process at once with the status.
    virtual void exitNow(int status) = 0;
    // Asks the application to terminate; the shutdown then runs.
    virtual void terminate() = 0;

    virtual void installEditMenu(Language language) = 0;
    virtual void setAppearance(Appearance appearance) = 0;

    // Makes ready what the next opening attempt needs of the keyring (its
    // connection and the reads every start makes first) off the main
    // thread, and then calls `ready` on the main thread; build() then
    // finds them made. The default has nothing to make ready and calls it
    // at once.
    virtual void prepareOpening(std::function<void()> ready) { ready(); }
    // One opening attempt; throws the error that keeps the pouch closed.
    virtual Built build(const Wire::Environment& environment) = 0;
    virtual std::shared_ptr<AgentSurfaces> makeSurfaces(const Built& built) = 0;
    virtual std::shared_ptr<StatusItem> makeStatusItem() = 0;
    // Makes and starts the socket server; throws WireServer::StartError.
    virtual std::unique_ptr<WireServer> startServer(std::shared_ptr<WireDispatcher> dispatcher) = 0;
    // The ports over the default pouch folder with the cloud off, for an
    // uninstall from the closed mode.
    virtual PouchEnvironment unopenedEnvironment() = 0;
    virtual void clearPreferences() = 0;
    virtual void sweepPreviews() = 0;

    virtual bool registerHotkey(const HotkeySpec& spec) = 0;
    virtual void unregisterHotkey() = 0;
    // What a press of the key, or the tuck-in command, runs.
    virtual void setHotkeyAction(std::function<void()> action) = 0;
    // What is known about the key on this session now (HotkeyReach decides
    // from it what every text says); the default is an X11 session whose
    // grab holds it.
    virtual HotkeyFacts hotkeyFacts() {
        HotkeyFacts facts;
        facts.held = HotkeyBackend::x11;
        return facts;
    }
    // Told once when on a Wayland session only the X11 grab holds the key.
    virtual void setHotkeyOnlyX11(std::function<void(const HotkeySpec&)> tell) { (void)tell; }
    // Told, with whether the key is held now and why it went where a
    // holder lost it, when after registerHotkey answered the key was lost
    // (the grab after a change of keyboard layout, the portal's session
    // closed), came back (also a key refused at the start), or moved to
    // the desktop's shortcut service.
    virtual void setHotkeyChanged(std::function<void(const HotkeyChange&)> changed) { (void)changed; }
    // Adds the desktop keyboard shortcut that runs the tuck-in command on
    // `spec` (named in `language`); false when it could not.
    virtual bool addDesktopShortcut(const HotkeySpec& spec, Language language) {
        (void)spec;
        (void)language;
        return false;
    }
    // The key changed from `from` to `to`: the desktop's shortcut that still
    // runs the tuck-in command on `from` moves to `to`; one whose key the
    // person changed or turned off in the desktop's settings stays as it
    // is. True when it moved.
    virtual bool rebindDesktopShortcut(const HotkeySpec& from, const HotkeySpec& to) {
        (void)from;
        (void)to;
        return false;
    }
    // Removes that shortcut; nothing when there is none.
    virtual void removeDesktopShortcut() {}

    virtual void startSystemObserver(std::function<void(SystemEvent)> handler) = 0;
    // Whether the session's screen is locked now; no answer counts as not.
    virtual bool screenLocked() { return false; }
    virtual void stopSystemObserver() = 0;
    // The name of the application holding secure keyboard input; none.
    virtual std::optional<std::string> secureInputHolder() = 0;
    virtual void releaseSecureInput() = 0;
    virtual std::string loginItemStatus() = 0;
    // Opens or activates the window app; why not, when it could not.
    virtual std::optional<WindowLauncher::OpenProblem> openWindowApp() = 0;
    // Shows a notice that what the person clicked can't be done; its
    // button (when the content has one) runs `onAction`.
    virtual void showProblemNotice(const ProblemNoticeContent& content, Language language,
                                   std::function<void()> onAction) = 0;
    // Whether the desktop has a tray to show the icon in.
    virtual bool trayAvailable() { return true; }
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr double secureInputInterval = 5.0;
    // How long after the icon went in the tray is looked for: a desktop's
    // panel may start after the agent.
    static constexpr double trayWait = 10.0;
    // How long after the socket opens the card's and the panel's windows
    // are built, hidden: long enough for the window app's first requests
    // and the tray's embedding of the icon to be answered first, short
    // enough that the first key press still finds them built.
    static constexpr double prepareDelay = 0.4;

    // Hooks hold the delegate weakly: make it with std::make_shared.
    explicit AppDelegate(AgentPlatform& platform);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch: single instance, edit menu, preview sweep, system
    // observer, then the first opening attempt.
    void applicationDidFinishLaunching();
    // The shutdown, in order; a second call does nothing.
    void applicationWillTerminate();

    // One attempt to open the pouch: its keyring reads are made off the
    // main thread first (AgentPlatform::prepareOpening), and the attempt
    // goes on once they are there. A call while one is on its way does
    // nothing more.
    void openPouch();
    void applySettings(const PouchSettings& settings);
    void handleSystemEvent(SystemEvent event);
    void checkSecureInput();

    // The delay before the next attempt after `attempts` failures: 3, 6,
    // 12, 24, 48, then 60 seconds.
    static double retryDelay(int attempts);

    // For the agent's own wiring and for tests.
    int attempts() const { return attempts_; }
    bool retryScheduled() const { return static_cast<bool>(retry_); }
    // An opening attempt waits for its keyring reads.
    bool opening() const { return opening_; }
    ClosedAgent* closed() { return closed_.get(); }
    const std::optional<Built>& built() const { return built_; }
    AgentSurfaces* surfaces() { return surfaces_.get(); }
    WireServer* server() { return server_.get(); }
    const std::shared_ptr<WireDispatcher>& dispatcher() const { return dispatcher_; }
    const std::shared_ptr<Updates>& updates() const { return updates_; }
    WindowLauncher& launcher() { return launcher_; }
    const std::optional<HotkeySpec>& registeredHotkey() const { return registeredHotkey_; }
    bool terminated() const { return terminated_; }

private:
    // The attempt, once its keyring reads are made.
    void buildPouch();
    void setUp(Built built);
    void enterClosedMode(const OpeningProblem& problem);
    void pointLauncherAt(WireServer* server);
    void startSecureInputWatch();
    void scheduleSecureInputCheck();
    // Shows the status item's warning when the detector's rules did not
    // load, once their load has ended (told by the load, on the main queue).
    void warnWhenRulesFailed();
    void showRulesWarning();
    // Says once, after trayWait, that there is no tray, where there is none.
    void scheduleTrayCheck();
    // The hot key's texts as the platform tells what holds it now.
    HotkeyTexts hotkeyTexts();
    // Gives the surfaces the hot key's texts afresh.
    void refreshHotkeyTexts();
    // The key was lost since it was registered (said as a refused
    // registration is), or held again.
    void hotkeyChanged(const HotkeyChange& change);
    // A notice's button that adds the desktop's shortcut, when it has one.
    std::function<void()> noticeAction(const ProblemNoticeContent& content);
    void addDesktopShortcut();
    // Handles a failed server start; false when the agent is leaving.
    bool serverStartFailed(std::exception_ptr error);
    Language systemLanguage();

    AgentPlatform& platform_;
    std::optional<Built> built_;
    std::shared_ptr<AgentSurfaces> surfaces_;
    std::unique_ptr<WireServer> server_;
    std::shared_ptr<WireDispatcher> dispatcher_;
    std::shared_ptr<Updates> updates_;
    std::optional<HotkeySpec> registeredHotkey_;
    // The key the settings last asked for, held or not.
    std::optional<HotkeySpec> wantedHotkey_;
    WindowLauncher launcher_;
    std::shared_ptr<PouchObservation> token_;
    std::shared_ptr<PouchCancellable> secureInputTimer_;
    bool trayCheckScheduled_ = false;
    std::optional<std::string> lastSecureInputApp_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<ClosedAgent> closed_;
    int attempts_ = 0;
    std::shared_ptr<PouchCancellable> retry_;
    bool opening_ = false;
    bool observing_ = false;
    bool terminated_ = false;
};

}  // namespace morvane
