#pragma once
// The agent's platform on Linux: the Qt event loop as the main executor,
// the X11 clipboard and password dialog, the hot key the desktop's session
// allows, the session signals over D-Bus, the real socket and the real
// engine.

#include <memory>
#include <optional>
#include <string>

#include "MorvaneAgent/AgentLife.h"
#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchUI/Core/PeerCheck/CodeIdentity.h"
#include "PouchUI/Qt/QtMainExecutor.h"

namespace morvane {

class DesktopHotkey;
class ProblemNotice;
class QtPasswordPrompter;
class TuckInService;
class SystemObserver;

class QtAgentPlatform final : public AgentPlatform {
public:
    // Needs the QApplication; `main` must outlive the platform. The first
    // build takes `early`.
    explicit QtAgentPlatform(QtMainExecutor& main, EarlyStart early = {});
    ~QtAgentPlatform() override;

    Executor& main() override { return main_; }
    PouchScheduler& scheduler() override { return scheduler_; }
    Wire::Environment environment() override { return AgentEnvironment::current(); }
    std::vector<std::string> preferredLanguages() override;
    void writeError(std::string_view line) override;
    void log(const PouchLogLine& line) override;
    void exitNow(int status) override;
    void terminate() override;

    void installEditMenu(Language language) override;
    void setAppearance(Appearance appearance) override;

    // The start's early reads, or for a later attempt new ones, on a thread
    // of their own; `ready` runs on the main queue once they are there.
    void prepareOpening(std::function<void()> ready) override;
    Built build(const Wire::Environment& environment) override;
    std::shared_ptr<AgentSurfaces> makeSurfaces(const Built& built) override;
    std::shared_ptr<StatusItem> makeStatusItem() override;
    std::unique_ptr<WireServer> startServer(std::shared_ptr<WireDispatcher> dispatcher) override;
    PouchEnvironment unopenedEnvironment() override;
    void clearPreferences() override;
    void sweepPreviews() override;

    bool registerHotkey(const HotkeySpec& spec) override;
    void unregisterHotkey() override;
    void setHotkeyAction(std::function<void()> action) override;
    HotkeyFacts hotkeyFacts() override;
    void setHotkeyOnlyX11(std::function<void(const HotkeySpec&)> tell) override { hotkeyOnlyX11_ = std::move(tell); }
    void setHotkeyChanged(std::function<void(const HotkeyChange&)> changed) override;
    bool addDesktopShortcut(const HotkeySpec& spec, Language language) override;
    bool rebindDesktopShortcut(const HotkeySpec& from, const HotkeySpec& to) override;
    void removeDesktopShortcut() override;

    void startSystemObserver(std::function<void(SystemEvent)> handler) override;
    bool screenLocked() override;
    void stopSystemObserver() override;
    std::optional<std::string> secureInputHolder() override;
    void releaseSecureInput() override;
    std::string loginItemStatus() override;
    std::optional<WindowLauncher::OpenProblem> openWindowApp() override;
    void showProblemNotice(const ProblemNoticeContent& content, Language language,
                           std::function<void()> onAction) override;
    bool trayAvailable() override;

    // The notice shown last that a click can't be done; none before the first.
    ProblemNotice* problemNotice() const { return problemNotice_.get(); }
    DesktopHotkey& hotkey() { return *hotkey_; }

    // The team key the peer check trusts: the built-in key, or in a
    // development build the base64 key in MORVANE_TEAM_KEY.
    static CodeIdentity teamIdentity(const Wire::Environment& environment, std::string* problem);

private:
    AssemblyContext assemblyContext();

    // Hands a keyring thread's word to the main queue while the platform
    // lives; nothing once it is gone.
    struct MainRelay;

    QtMainExecutor& main_;
    EarlyStart early_;
    std::shared_ptr<MainRelay> relay_;
    MainQueueScheduler scheduler_;
    std::unique_ptr<DesktopHotkey> hotkey_;
    std::unique_ptr<SystemObserver> observer_;
    std::shared_ptr<QtPasswordPrompter> prompter_;
    std::unique_ptr<ProblemNotice> problemNotice_;
    std::unique_ptr<TuckInService> tuckIn_;
    std::function<void(const HotkeySpec&)> hotkeyOnlyX11_;
};

}  // namespace morvane
