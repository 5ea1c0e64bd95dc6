#include "MorvaneAgent/QtAgentPlatform.h"

#include <QCoreApplication>
#include <QSystemTrayIcon>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <unistd.h>
#include <utility>

#include "MorvaneAgent/QtSurfaces.h"
#include "MorvaneAgent/Uninstall.h"
#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchCore/Ports/PreferredLanguages.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "PouchUI/Core/Shell/LoginItem.h"
#include "PouchUI/Core/Notices/ProblemNotice.h"
#include "PouchUI/Core/PeerCheck/PeerVerifier.h"
#include "PouchUI/Core/Shell/SystemFacts.h"
#include "PouchUI/Core/Design/DisplayEnvironment.h"
#include "PouchUI/Qt/Desktop/DesktopDisplayOptions.h"
#include "PouchUI/Qt/Notices/QtNoticeWindow.h"
#include "PouchUI/Qt/Sheets/QtPasswordPrompter.h"
#include "PouchUI/Qt/Desktop/SystemObserver.h"
#include "PouchUI/Core/Hotkey/SessionHotkey.h"
#include "PouchUI/Qt/Hotkey/DesktopHotkey.h"
#include "PouchUI/Qt/Hotkey/GnomeShortcut.h"
#include "PouchUI/Qt/Desktop/TuckInService.h"
#include "PouchUI/Core/Hotkey/HotkeyReach.h"
#include "PouchUI/Core/Words/Words.h"

namespace morvane {

struct QtAgentPlatform::MainRelay {
    std::mutex mutex;
    Executor* main = nullptr;

    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        if (main) main->post(std::move(fn));
    }
    void close() {
        std::lock_guard lock(mutex);
        main = nullptr;
    }
};

QtAgentPlatform::QtAgentPlatform(QtMainExecutor& main, EarlyStart early)
    : main_(main),
      early_(std::move(early)),
      relay_(std::make_shared<MainRelay>()),
      scheduler_(main),
      observer_(std::make_unique<SystemObserver>()),
      prompter_(std::make_shared<QtPasswordPrompter>(main)) {
    // The key's names in the desktop's settings and the notice speak the
    // prompt's language, which follows the surfaces once they exist.
    hotkey_ = std::make_unique<DesktopHotkey>(
        main, AgentEnvironment::current(), QDBusConnection::sessionBus(), [this] { return prompter_->language(); },
        [this](const HotkeySpec& spec) {
            if (hotkeyOnlyX11_) hotkeyOnlyX11_(spec);
        });
    // Until the surfaces exist the prompt speaks the system's language.
    prompter_->language = [] { return systemLanguage(morvane::preferredLanguages()); };
    // The desktop's display options, read when the first prompt opens.
    prompter_->display = [] { return DesktopDisplayOptions::shared().current(); };
    relay_->main = &main_;
}

QtAgentPlatform::~QtAgentPlatform() {
    // An early read still on its way finds no main queue to hand its word to.
    relay_->close();
}

std::vector<std::string> QtAgentPlatform::preferredLanguages() { return morvane::preferredLanguages(); }

void QtAgentPlatform::writeError(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void QtAgentPlatform::log(const PouchLogLine& line) { PouchLog::agent(line); }

void QtAgentPlatform::exitNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void QtAgentPlatform::terminate() { QCoreApplication::quit(); }

// The agent has no menu bar of its own on Linux; Qt's text fields carry the
// editing shortcuts themselves, so the menu is only made.
void QtAgentPlatform::installEditMenu(Language language) { (void)EditMenu::make(language); }

// The surfaces take the chosen look with the desktop's other options.
void QtAgentPlatform::setAppearance(Appearance appearance) { DesktopDisplayOptions::shared().setAppearance(appearance); }

AssemblyContext QtAgentPlatform::assemblyContext() {
    AssemblyContext context;
    context.main = &main_;
    context.writeError = [this](std::string_view line) { writeError(line); };
    context.log = [](const PouchLogLine& line) { PouchLog::agent(line); };
    std::weak_ptr<QtPasswordPrompter> prompter = prompter_;
    context.liveEnvironment = [this, prompter](const std::filesystem::path& directory, bool cloud,
                                               std::shared_ptr<EarlyKeychainReads> early) {
        PouchEnvironment env = PouchEnvironment::live(directory, cloud, main_, {}, std::move(early));
        if (auto local = std::dynamic_pointer_cast<LocalAuthenticator>(env.authenticator)) {
            if (auto p = prompter.lock()) local->setPrompter(p);
        }
        return env;
    };
    return context;
}

void QtAgentPlatform::prepareOpening(std::function<void()> ready) {
    // The first attempt takes the reads the start began; a later one
    // (after a failed opening) begins its own, so its build finds the
    // keyring's answers (or its silence) already there.
    if (!early_.keychain) early_ = Built::startEarly(environment());
    if (!early_.keychain) {
        ready();  // a preview run reaches no keyring
        return;
    }
    early_.keychain->whenReady([relay = relay_, ready = std::move(ready)] { relay->post(ready); });
}

Built QtAgentPlatform::build(const Wire::Environment& environment) {
    return Built::build(environment, assemblyContext(), std::exchange(early_, {}));
}

std::shared_ptr<AgentSurfaces> QtAgentPlatform::makeSurfaces(const Built& built) {
    auto surfaces = makeQtSurfaces(built, main_, scheduler_);
    // The prompt speaks the surfaces' language from now on.
    prompter_->language = [weak = std::weak_ptr<AgentSurfaces>(surfaces)] {
        const auto s = weak.lock();
        return s ? s->language() : systemLanguage(morvane::preferredLanguages());
    };
    return surfaces;
}

std::shared_ptr<StatusItem> QtAgentPlatform::makeStatusItem() { return std::make_shared<QtClosedStatusItem>(); }

CodeIdentity QtAgentPlatform::teamIdentity(const Wire::Environment& environment, std::string* problem) {
    if (!AgentEnvironment::honoursDevSwitches) return CodeIdentity();
    const auto it = environment.find("MORVANE_TEAM_KEY");
    if (it == environment.end() || it->second.empty()) return CodeIdentity();
    try {
        return CodeIdentity::fromSetting(it->second);
    } catch (const std::exception&) {
        if (problem) *problem = "MorvaneAgent: MORVANE_TEAM_KEY is not a P-256 public key; the built-in key applies\n";
        return CodeIdentity();
    }
}

std::unique_ptr<WireServer> QtAgentPlatform::startServer(std::shared_ptr<WireDispatcher> dispatcher) {
    auto starter = liveServerStarter(
        [this] {
            const auto env = environment();
            constexpr bool debug = AgentEnvironment::honoursDevSwitches;
            std::string problem;
            ServerSettings settings{AgentEnvironment::socketPath(env, debug), PeerPolicy::fromEnvironment(env, debug),
                                    teamIdentity(env, &problem)};
            if (!problem.empty()) writeError(problem);
            return settings;
        },
        main_);
    return starter(std::move(dispatcher));
}

PouchEnvironment QtAgentPlatform::unopenedEnvironment() {
    return PouchEnvironment::live(PouchEnvironment::defaultDirectory(), false, main_);
}

void QtAgentPlatform::clearPreferences() { Uninstall::clearPreferences(); }

void QtAgentPlatform::sweepPreviews() { morvane::sweepPreviews(); }

bool QtAgentPlatform::registerHotkey(const HotkeySpec& spec) { return hotkey_->registerKey(spec); }

void QtAgentPlatform::unregisterHotkey() { hotkey_->unregister(); }

void QtAgentPlatform::setHotkeyChanged(std::function<void(const HotkeyChange&)> changed) {
    hotkey_->setChanged(std::move(changed));
}

void QtAgentPlatform::setHotkeyAction(std::function<void()> action) {
    hotkey_->setAction(action);
    // The tuck-in command reaches the agent once there is a card to open.
    if (!tuckIn_) {
        tuckIn_ = std::make_unique<TuckInService>(QDBusConnection::sessionBus());
        if (!tuckIn_->start()) writeError("MorvaneAgent: the tuck-in command can't reach this agent on the session bus\n");
    }
    tuckIn_->action = std::move(action);
}

namespace {

// The tuck-in command beside the agent's program; none when it is not there.
std::filesystem::path tuckInCommand() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const auto command = program.parent_path() / std::string(tuckInCommandName);
    return ::access(command.c_str(), X_OK) == 0 ? command : std::filesystem::path();
}

}  // namespace

HotkeyFacts QtAgentPlatform::hotkeyFacts() {
    HotkeyFacts facts;
    facts.session = HotkeySession::of(AgentEnvironment::current());
    facts.held = hotkey_->held();
    facts.kdeKey = hotkey_->kdeKey();
    facts.kdeKeyTaken = hotkey_->kdeKeyTaken();
    facts.kdeTakerActive = hotkey_->kdeTakerActive();
    facts.command = tuckInCommand();
    // GNOME's settings are looked at only where they can help: the
    // library that reads them is not loaded elsewhere.
    if (facts.session.gnome && facts.session.wayland && facts.held != HotkeyBackend::kdeShortcuts &&
        facts.held != HotkeyBackend::portal && !facts.command.empty()) {
        facts.gnomeShortcuts = GnomeShortcut::available();
        const auto entry = facts.gnomeShortcuts ? GnomeShortcut::current() : std::nullopt;
        if (entry && entry->command == shellWord(facts.command))
            facts.desktopShortcut = DesktopShortcut{entry->binding, entry->name};
    }
    return facts;
}

bool QtAgentPlatform::addDesktopShortcut(const HotkeySpec& spec, Language language) {
    const auto command = shellWord(tuckInCommand());
    const std::string binding = gnomeAccelerator(spec);
    if (!command || binding.empty()) return false;
    return GnomeShortcut::add({Words(language).t(WordKey::hotkeyShortcutName), *command, binding});
}

bool QtAgentPlatform::rebindDesktopShortcut(const HotkeySpec& from, const HotkeySpec& to) {
    // Only GNOME has the shortcut; the library that reads its settings is
    // not loaded elsewhere.
    if (!HotkeySession::of(AgentEnvironment::current()).gnome) return false;
    return GnomeShortcut::rebind(gnomeAccelerator(from), gnomeAccelerator(to));
}

void QtAgentPlatform::removeDesktopShortcut() { GnomeShortcut::remove(); }

bool QtAgentPlatform::screenLocked() { return SessionFacts::screenLocked().value_or(false); }

void QtAgentPlatform::startSystemObserver(std::function<void(SystemEvent)> handler) {
    observer_->start(std::move(handler));
}

void QtAgentPlatform::stopSystemObserver() { observer_->stop(); }

std::optional<std::string> QtAgentPlatform::secureInputHolder() {
    auto holder = SecureInput::holder();
    if (!holder) return std::nullopt;
    return holder->name;
}

void QtAgentPlatform::releaseSecureInput() { SecureInput::releaseIfOurs(); }

std::string QtAgentPlatform::loginItemStatus() { return LoginItem::currentStatusText(); }

std::optional<WindowLauncher::OpenProblem> QtAgentPlatform::openWindowApp() { return WindowLauncher::openWindowApp(); }

bool QtAgentPlatform::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtAgentPlatform::showProblemNotice(const ProblemNoticeContent& content, Language language,
                                        std::function<void()> onAction) {
    // Made on first use: the window reads the desktop's display options then.
    if (!problemNotice_)
        problemNotice_ = std::make_unique<ProblemNotice>(std::make_shared<QtNoticeWindow>(cachedDisplay()), main_);
    problemNotice_->show(content, language, std::move(onAction));
}

}  // namespace morvane
