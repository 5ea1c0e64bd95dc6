#pragma once
// A fake platform for the agent's life cycle: a manual executor and
// scheduler, recorded standard-error and log lines, real sockets in a
// temporary folder, and an opening that fails on command.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAgent/AgentLife.h"
#include "MorvaneAgent/AgentServer.h"
#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/PouchEnvironment.h"
#include "model/Async/Executor.h"
#include "model/CoreError.h"

namespace morvane::testing {

class AgentTempDir {
public:
    AgentTempDir() {
        char tmpl[] = "/tmp/mvagent-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        path_ = made;
    }
    ~AgentTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    AgentTempDir(const AgentTempDir&) = delete;
    AgentTempDir& operator=(const AgentTempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class StatusRecorder final : public StatusItem {
public:
    explicit StatusRecorder(std::vector<std::string>& calls) : calls_(calls) {}
    void install() override { calls_.push_back("status.install"); }
    void showProblem(const std::string& text) override {
        problem = text;
        calls_.push_back("status.showProblem");
    }
    void clearProblem() override { calls_.push_back("status.clearProblem"); }
    void remove() override { calls_.push_back("status.remove"); }
    void showWarning(const std::string& title, const std::string& body) override {
        warning = title + " / " + body;
        calls_.push_back("status.showWarning");
    }
    std::string problem;
    std::string warning;

private:
    std::vector<std::string>& calls_;
};

class SurfacesRecorder final : public AgentSurfaces {
public:
    explicit SurfacesRecorder(std::vector<std::string>& calls) : calls_(calls), status_(calls) {}
    void install() override { calls_.push_back("surfaces.install"); }
    void lockEvent() override { calls_.push_back("surfaces.lockEvent"); }
    Language language() override { return speaks; }
    Language speaks = Language::en;
    void copied(const CopyReceipt&, const ItemHead&, bool hud) override {
        calls_.push_back(hud ? "surfaces.copied hud" : "surfaces.copied");
    }
    StatusItem& status() override { return status_; }
    CaptureCard& card() override { return card_; }
    std::shared_ptr<NativeHost> host() override { return nullptr; }
    void setHotkeyTexts(const HotkeyTexts& texts) override { hotkey = texts; }
    std::optional<HotkeyTexts> hotkey;  // what the surfaces were told last

    class Card final : public CaptureCard {
    public:
        void toggle() override { ++toggles; }
        int toggles = 0;
    };
    Card card_;

private:
    std::vector<std::string>& calls_;
    StatusRecorder status_;
};

// The platform scheduler, telling each cancelled job by its delay.
class TracingScheduler final : public PouchScheduler {
public:
    TracingScheduler(ManualScheduler& inner, std::function<void(const std::string&)> note)
        : inner_(inner), note_(std::move(note)) {}
    std::shared_ptr<PouchCancellable> schedule(double seconds, std::function<void()> action) override {
        return std::make_shared<Traced>(inner_.schedule(seconds, std::move(action)), seconds, note_);
    }

private:
    class Traced final : public PouchCancellable {
    public:
        Traced(std::shared_ptr<PouchCancellable> job, double seconds, std::function<void(const std::string&)> note)
            : job_(std::move(job)), seconds_(seconds), note_(std::move(note)) {}
        void cancel() override {
            note_("cancel " + std::to_string(static_cast<long long>(seconds_)) + " s");
            job_->cancel();
        }

    private:
        std::shared_ptr<PouchCancellable> job_;
        double seconds_;
        std::function<void(const std::string&)> note_;
    };
    ManualScheduler& inner_;
    std::function<void(const std::string&)> note_;
};

class FakePlatform final : public AgentPlatform {
public:
    FakePlatform() {
        environmentMap["MORVANE_SOCKET"] = dir / "agent.sock";
        build_ = [this](const Wire::Environment&) -> Built {
            if (failures.empty()) return openBuilt();
            auto next = failures.front();
            failures.erase(failures.begin());
            throw CoreError(next, "the opening failed");
        };
    }

    // Built over the in-memory ports.
    Built openBuilt() {
        Built built;
        auto pouch = Pouch::create(PouchEnvironment::preview(std::filesystem::path(dir / "pouch"), executor));
        built.service = pouch;
        built.pouch = pouch;
        built.proposer = PlainProposals::proposer();
        built.rulesLoad = rules ? rules : RulesLoad::known(rulesFailure);
        observations.push_back(pouch->observe([this](PouchChange change) {
            if (change.contains(PouchChange::locked)) note("pouch.locked");
        }));
        return built;
    }

    // With `traceShutdown` set, what the shutdown does is recorded in
    // `calls` beside the platform's own calls: cancelled scheduler jobs
    // ("cancel <delay> s"), the engine's locked notices ("pouch.locked"), and
    // "socket gone" once the socket file has gone.
    void note(const std::string& call) {
        if (traceShutdown) {
            if (!socketGone && !std::filesystem::exists(environmentMap["MORVANE_SOCKET"])) {
                socketGone = true;
                calls.push_back("socket gone");
            }
            calls.push_back(call);
        }
    }

    Executor& main() override { return executor; }
    PouchScheduler& scheduler() override { return tracingScheduler; }
    Wire::Environment environment() override { return environmentMap; }
    std::vector<std::string> preferredLanguages() override { return {"en"}; }
    void writeError(std::string_view line) override { errors.emplace_back(line); }
    void log(const PouchLogLine& line) override { logs.emplace_back(line.description()); }
    void exitNow(int status) override {
        calls.push_back("exit");
        exitStatus = status;
    }
    void terminate() override { ++terminations; }
    void installEditMenu(Language language) override {
        calls.push_back(language == Language::ko ? "editMenu ko" : "editMenu en");
    }
    void setAppearance(Appearance) override { calls.push_back("appearance"); }
    // With `holdOpenings` set, each attempt's keyring reads stay on their
    // way until the test runs what is kept in `openings`.
    void prepareOpening(std::function<void()> ready) override {
        if (holdOpenings)
            openings.push_back(std::move(ready));
        else
            ready();
    }
    Built build(const Wire::Environment& environment) override {
        ++builds;
        return build_(environment);
    }
    std::shared_ptr<AgentSurfaces> makeSurfaces(const Built&) override {
        surfaces = std::make_shared<SurfacesRecorder>(calls);
        return surfaces;
    }
    std::shared_ptr<StatusItem> makeStatusItem() override {
        closedStatus = std::make_shared<StatusRecorder>(calls);
        return closedStatus;
    }
    std::unique_ptr<WireServer> startServer(std::shared_ptr<WireDispatcher> dispatcher) override {
        calls.push_back("server.start");
        if (serverError) throw *serverError;
        auto starter = liveServerStarter(
            [this] {
                return ServerSettings{environmentMap["MORVANE_SOCKET"], PeerPolicy(true), CodeIdentity()};
            },
            executor);
        return starter(std::move(dispatcher));
    }
    PouchEnvironment unopenedEnvironment() override {
        return PouchEnvironment::preview(std::filesystem::path(dir / "pouch"), executor);
    }
    void clearPreferences() override { calls.push_back("clearPreferences"); }
    void sweepPreviews() override { calls.push_back("sweepPreviews"); }
    bool registerHotkey(const HotkeySpec& spec) override {
        calls.push_back("hotkey.register " + spec.display());
        return hotkeyAccepted;
    }
    void unregisterHotkey() override {
        if (traceShutdown) note("hotkey.unregister");
        else calls.push_back("hotkey.unregister");
    }
    void setHotkeyAction(std::function<void()> action) override { hotkeyAction = std::move(action); }
    void startSystemObserver(std::function<void(SystemEvent)> handler) override {
        calls.push_back("observer.start");
        systemHandler = std::move(handler);
    }
    void stopSystemObserver() override {
        if (traceShutdown) note("observer.stop");
        else calls.push_back("observer.stop");
    }
    std::optional<std::string> secureInputHolder() override { return holder; }
    void releaseSecureInput() override {
        if (traceShutdown) note("secureInput.release");
        else calls.push_back("secureInput.release");
    }
    std::string loginItemStatus() override { return "not an app bundle"; }
    std::optional<WindowLauncher::OpenProblem> openWindowApp() override {
        ++windowOpens;
        return windowProblem;
    }
    void showProblemNotice(const ProblemNoticeContent& content, Language, std::function<void()> onAction) override {
        notices.push_back(content);
        noticeActions.push_back(std::move(onAction));
    }
    bool trayAvailable() override { return tray; }
    HotkeyFacts hotkeyFacts() override { return facts; }
    void setHotkeyOnlyX11(std::function<void(const HotkeySpec&)> tell) override { hotkeyOnlyX11 = std::move(tell); }
    void setHotkeyChanged(std::function<void(const HotkeyChange&)> changed) override {
        hotkeyChanged = std::move(changed);
    }
    bool addDesktopShortcut(const HotkeySpec& spec, Language) override {
        calls.push_back("desktopShortcut.add " + spec.display());
        if (shortcutAccepted) facts.desktopShortcut = DesktopShortcut{gnomeAccelerator(spec), "Morvane: Tuck In"};
        return shortcutAccepted;
    }
    // As GNOME's settings do: the binding moves only while it is still on `from`.
    bool rebindDesktopShortcut(const HotkeySpec& from, const HotkeySpec& to) override {
        calls.push_back("desktopShortcut.rebind " + from.display() + " to " + to.display());
        if (!facts.desktopShortcut || gnomeAcceleratorDisplay(facts.desktopShortcut->binding) != from.display())
            return false;
        facts.desktopShortcut->binding = gnomeAccelerator(to);
        return true;
    }
    void removeDesktopShortcut() override { calls.push_back("desktopShortcut.remove"); }

    AgentTempDir dir;
    ManualExecutor executor;
    ManualScheduler schedulerImpl;
    TracingScheduler tracingScheduler{schedulerImpl, [this](const std::string& call) { note(call); }};
    bool traceShutdown = false;
    bool socketGone = false;
    bool tray = true;
    std::vector<std::shared_ptr<PouchObservation>> observations;
    Wire::Environment environmentMap;
    std::vector<std::string> errors;
    std::vector<std::string> logs;
    std::vector<std::string> calls;
    std::optional<int> exitStatus;
    int terminations = 0;
    int builds = 0;
    bool holdOpenings = false;
    std::vector<std::function<void()>> openings;
    int windowOpens = 0;
    std::optional<WindowLauncher::OpenProblem> windowProblem;  // what opening the window app answers
    std::vector<ProblemNoticeContent> notices;
    std::vector<std::function<void()>> noticeActions;  // the button of each notice; empty: none
    // What the platform says of the hot key; an X11 session's grab by default.
    HotkeyFacts facts = [] {
        HotkeyFacts f;
        f.held = HotkeyBackend::x11;
        return f;
    }();
    bool shortcutAccepted = true;
    std::function<void(const HotkeySpec&)> hotkeyOnlyX11;
    std::function<void(const HotkeyChange&)> hotkeyChanged;
    // Codes of the next opening failures, in order; empty: it opens.
    std::vector<std::string> failures;
    std::optional<RulesFailure> rulesFailure;
    std::shared_ptr<RulesLoad> rules;  // when set, the rules as they load (else known at once)
    std::optional<WireServer::StartError> serverError;
    bool hotkeyAccepted = true;
    std::optional<std::string> holder;
    std::function<void()> hotkeyAction;
    std::function<void(SystemEvent)> systemHandler;
    std::shared_ptr<SurfacesRecorder> surfaces;
    std::shared_ptr<StatusRecorder> closedStatus;

private:
    std::function<Built(const Wire::Environment&)> build_;
};

}  // namespace morvane::testing
