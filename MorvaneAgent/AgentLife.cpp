/*
 * Drives the agent from launch to shutdown around one question: is the pouch open yet? openPouch
 * prepares an attempt and buildPouch makes it; a failure enters the closed mode and schedules
 * another attempt, a success drops the closed mode and runs setUp. Callbacks given to the
 * platform, the surfaces and the dispatcher hold the delegate weakly and return here. The
 * terminated_ flag stops late callbacks, and the launcher points at whichever server is running,
 * so it must be pointed elsewhere before that server is destroyed.
 */
#include "MorvaneAgent/AgentLife.h"

#include <cmath>

#include "MorvaneAgent/AgentUpdates.h"
#include "MorvaneAgent/AgentWords.h"
#include "MorvaneAgent/Uninstall.h"
#include "PouchUI/Core/Notices/ProblemNotice.h"
#include "PouchUI/Core/Words/Words.h"

namespace morvane {

using OpenFailure = PouchEnvironment::OpenFailure;

// The hooks here capture the platform and `this` directly, because weak_from_this is still empty
// while the constructor runs.
AppDelegate::AppDelegate(AgentPlatform& platform) : platform_(platform) {
    launcher_.openApp = [&platform] { return platform.openWindowApp(); };
    // The launcher lives in the delegate: `this` outlives it.
    launcher_.onProblem = [this](const WindowLauncher::OpenProblem& problem) {
        // Before the full set-up there are no surfaces, so the notice falls back on the system's
        // language.
        const Language language = surfaces_ ? surfaces_->language() : systemLanguage();
        platform_.showProblemNotice(ProblemNotice::windowApp(problem, language), language, {});
    };
}

AppDelegate::~AppDelegate() = default;

// Doubles from 3 seconds: attempt 5 gives 3 * 2^4 = 48, attempt 6 gives 96 and is cut to 60. Zero
// or negative counts give 3. Capping n at 11 keeps the power small however long the pouch stays
// closed.
double AppDelegate::retryDelay(int attempts) {
    if (attempts <= 1) return 3;
    const int n = attempts < 11 ? attempts : 11;
    const double delay = 3 * std::pow(2.0, n - 1);
    return delay < 60 ? delay : 60;
}

// The namespace is spelled out because the plain name would find this member, which takes no
// argument.
Language AppDelegate::systemLanguage() { return morvane::systemLanguage(platform_.preferredLanguages()); }

// ---------------------------------------------------------------- launch

void AppDelegate::applicationDidFinishLaunching() {
    const auto environment = platform_.environment();
    const auto socket = AgentEnvironment::socketPath(environment, AgentEnvironment::honoursDevSwitches);
    // The lock's path is derived from the socket's, so two agents on the same socket compete for
    // the same lock. This comes before anything is installed or observed: a second agent leaves
    // with status 0 and has nothing to undo.
    auto instance = SingleInstance::acquire(SingleInstance::lockPath(socket));
    if (!instance) {
        platform_.writeError(SingleInstance::leavingLine);
        platform_.exitNow(0);
        return;
    }
    // Kept in a member so that the instance is held for the delegate's life and not just for this
    // call.
    instance_ = std::move(instance);
    platform_.installEditMenu(systemLanguage());
    platform_.sweepPreviews();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform_.startSystemObserver([weak](SystemEvent event) {
        if (auto self = weak.lock()) self->handleSystemEvent(event);
    });
    // Tells the shutdown that there is an observer to stop.
    observing_ = true;
    openPouch();
}

// ---------------------------------------------------------------- opening

void AppDelegate::openPouch() {
    // Reached from the launch, the retry timer, a wake or unlock, and the closed mode's try-again.
    // A waiting retry is cancelled first, so an attempt made by hand does not leave a second one
    // behind it.
    if (terminated_) return;
    if (retry_) {
        retry_->cancel();
        retry_.reset();
    }
    if (built_ || opening_) return;
    // The keyring may not answer for seconds: the tray, the hot key and the
    // socket go on answering meanwhile, and a quit is never held up.
    opening_ = true;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // opening_ is already true here because prepareOpening may call back at once, and buildPouch
    // clears the flag. Set afterwards, it would stay true and block every later attempt.
    platform_.prepareOpening([weak] {
        if (auto self = weak.lock()) self->buildPouch();
    });
}

void AppDelegate::buildPouch() {
    // Cleared before anything can return, so that a failed attempt can be followed by another.
    opening_ = false;
    // The wait for the keyring may have lasted seconds, and the agent may have begun to quit
    // meanwhile.
    if (terminated_ || built_) return;
    std::optional<Built> built;
    std::exception_ptr error;
    try {
        built = platform_.build(platform_.environment());
    } catch (...) {
        error = std::current_exception();
    }
    if (!built) {
        // Counts failures since the last success, whatever started the attempt. The first failure
        // makes it 1 and so waits 3 seconds.
        ++attempts_;
        const OpenFailure failure = PouchEnvironment::openFailure(error);
        const std::string name = PouchEnvironment::code(failure);
        switch (failure) {
            case OpenFailure::keychain: platform_.log({"the pouch can't open: keychain, attempt ", attempts_}); break;
            case OpenFailure::locked: platform_.log({"the pouch can't open: locked, attempt ", attempts_}); break;
            case OpenFailure::folder: platform_.log({"the pouch can't open: folder, attempt ", attempts_}); break;
            case OpenFailure::other: platform_.log({"the pouch can't open: other, attempt ", attempts_}); break;
        }
        platform_.writeError("MorvaneAgent: the pouch can't open yet (" + name + "); trying again\n");
        enterClosedMode(OpeningProblem::of(error));
        // Entering the closed mode starts a server, which may find another agent on the socket and
        // set terminated_. No retry may be scheduled then.
        if (terminated_) return;
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        retry_ = platform_.scheduler().schedule(retryDelay(attempts_), [weak] {
            if (auto self = weak.lock()) {
                // The fired timer is dropped before the new attempt. In the other order, an
                // attempt that fails within the call would store its new timer in retry_ and this
                // reset would throw it away.
                self->retry_.reset();
                self->openPouch();
            }
        });
        return;
    }
    attempts_ = 0;
    // The launcher lets go of the closed mode's server before that server goes away, and all of it
    // is stopped before setUp starts the full server.
    if (closed_) {
        pointLauncherAt(nullptr);
        closed_->stop();
        closed_.reset();
    }
    setUp(std::move(*built));
}

// ---------------------------------------------------------------- closed mode

void AppDelegate::pointLauncherAt(WireServer* server) {
    // With no server the launcher gets working but empty functions: sending does nothing and
    // connected is false.
    if (!server) {
        launcher_.send = [](const WireEvent&) {};
        launcher_.connected = [] { return false; };
        return;
    }
    // The server is captured as a raw pointer, so these functions are valid only while it lives.
    // Whoever destroys it calls pointLauncherAt(nullptr) first.
    launcher_.send = [server](const WireEvent& event) { server->broadcast(event); };
    launcher_.connected = [server] { return server->connectionCount() > 0; };
}

void AppDelegate::enterClosedMode(const OpeningProblem& problem) {
    // Later failures keep the running closed mode and its server. Only a changed problem is passed
    // on: locked, then locked again, updates nothing.
    if (closed_) {
        if (closed_->problem() != problem) closed_->update(problem);
        return;
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    AgentPlatform& platform = platform_;
    // Asks the platform at each call, so a change of the preferred languages is seen without
    // rebuilding the closed mode.
    auto language = [&platform] { return morvane::systemLanguage(platform.preferredLanguages()); };
    closed_ = std::make_unique<ClosedAgent>(
        problem, language, platform_.makeStatusItem(),
        [&platform](std::shared_ptr<WireDispatcher> dispatcher) { return platform.startServer(std::move(dispatcher)); });
    closed_->status().onTryAgain = [weak] {
        if (auto self = weak.lock()) self->openPouch();
    };
    closed_->status().onOpen = [weak] {
        // Two empty values ask for the window with no item and no pane named.
        if (auto self = weak.lock()) self->launcher_.request(std::nullopt, std::nullopt);
    };
    closed_->status().onQuit = [&platform] { platform.terminate(); };
    // The flush is posted to the main queue and not run inside the hello's own handler.
    closed_->dispatcher()->onHello = [weak, &platform] {
        platform.main().post([weak] {
            if (auto self = weak.lock()) self->launcher_.flush();
        });
    };
    closed_->dispatcher()->uninstall = [weak, &platform]() -> Task<void> {
        auto self = weak.lock();
        // The task can't run without its delegate, so the request is answered with an error.
        if (!self) throw PouchError(PouchError::Code::unsupported);
        // A retry that fired during the uninstall would try to open the pouch while its data is
        // being removed.
        if (self->retry_) {
            self->retry_->cancel();
            self->retry_.reset();
        }
        Uninstall::Parts parts;
        // No pouch is open in this mode, so the uninstall works through ports made for that case.
        // The full set-up hands over the pouch itself instead.
        parts.unopened = platform.unopenedEnvironment();
        parts.clearPreferences = [&platform] { platform.clearPreferences(); };
        parts.quit = [&platform] { platform.terminate(); };
        parts.main = &platform.main();
        parts.log = [&platform](const PouchLogLine& line) { platform.log(line); };
        parts.sweepPreviews = [&platform] { platform.sweepPreviews(); };
        parts.removeDesktopShortcut = [&platform] { platform.removeDesktopShortcut(); };
        return Uninstall::runTask(std::move(parts));
    };
    try {
        closed_->start();
    } catch (...) {
        // False means that the agent is leaving. After other failures the closed mode goes on with
        // its status item.
        if (!serverStartFailed(std::current_exception())) return;
    }
    pointLauncherAt(closed_->server());
}

// Rethrows the stored error to learn its type. A socket that another agent serves ends this one
// with status 0 and returns false, and the caller must stop there. Another StartError, or an error
// of another type, is written as one line and returns true, so the agent carries on.
bool AppDelegate::serverStartFailed(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const WireServer::StartError& e) {
        if (e.kind == WireServer::StartError::Kind::alreadyServing) {
            platform_.writeError("MorvaneAgent: another agent answers on the socket; leaving\n");
            terminated_ = true;
            platform_.exitNow(0);
            return false;
        }
    } catch (...) {
    }
    platform_.writeError("MorvaneAgent: the window's socket didn't start: " + startErrorText(error) + "\n");
    return true;
}

// ---------------------------------------------------------------- full set-up

void AppDelegate::scheduleTrayCheck() {
    // The flag is never cleared, so the check is scheduled once in the delegate's life.
    if (trayCheckScheduled_) return;
    trayCheckScheduled_ = true;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform_.main().postAfter(trayWait, [weak] {
        auto self = weak.lock();
        // Ten seconds have passed since the scheduling, so the state is looked at afresh: a quit,
        // missing surfaces or a tray that has appeared by now each end it silently.
        if (!self || self->terminated_ || !self->surfaces_ || self->platform_.trayAvailable()) return;
        // The surfaces get new texts along with the notice, so that both speak from what the
        // platform reports now.
        self->refreshHotkeyTexts();
        const HotkeyTexts texts = self->hotkeyTexts();
        const ProblemNoticeContent notice = texts.noTrayNotice();
        self->platform_.showProblemNotice(notice, texts.language, self->noticeAction(notice));
    });
}

HotkeyTexts AppDelegate::hotkeyTexts() {
    // Built anew at each call and not stored, since what holds the key can change at any time.
    // Before the settings have named a key, the standard one is used.
    HotkeyTexts texts;
    texts.facts = platform_.hotkeyFacts();
    // The key the person set, also when another program holds it: the
    // texts say where it reaches the agent, if anywhere.
    texts.spec = wantedHotkey_.value_or(HotkeySpec::standard());
    texts.language = surfaces_ ? surfaces_->language() : systemLanguage();
    return texts;
}

void AppDelegate::refreshHotkeyTexts() {
    if (surfaces_) surfaces_->setHotkeyTexts(hotkeyTexts());
}

namespace {

// What happened to the key, for the log.
std::string lossLine(HotkeyLoss loss, const std::string& key) {
    switch (loss) {
        case HotkeyLoss::takenByAnother: return "another app uses " + key;
        case HotkeyLoss::noKeyForLetter: return "no key of the keyboard's layouts types " + key;
        case HotkeyLoss::sessionClosed: return "the desktop closed the shortcut session of " + key;
        case HotkeyLoss::serviceGone: return "the desktop's shortcut service for " + key + " went away";
    }
    // Reached only for a value outside the cases above.
    return "lost " + key;
}

}  // namespace

// Compares the report with registeredHotkey_. A loss with held false clears it; a later report
// with held true sets it again and says that the key works. A loss with held true, the key having
// moved to another holder, leaves a registered key as it is.
void AppDelegate::hotkeyChanged(const HotkeyChange& change) {
    // Until applySettings has chosen a key there is nothing to report on.
    if (terminated_ || !wantedHotkey_) return;
    const std::string key = wantedHotkey_->display();
    if (change.lost)
        platform_.writeError("MorvaneAgent: " + lossLine(*change.lost, key) +
                             (change.held ? "; it is held another way now\n" : "\n"));
    if (!change.held && registeredHotkey_) {
        // As when it was refused at the start: the next change of key (or
        // of layout) tries again.
        registeredHotkey_.reset();
    } else if (change.held && !registeredHotkey_) {
        // The wanted key is the one that came back, also when it was refused at first and never
        // stood in registeredHotkey_.
        registeredHotkey_ = wantedHotkey_;
        platform_.writeError("MorvaneAgent: " + key + " works again\n");
    }
    refreshHotkeyTexts();
}

// Content without an action gives an empty function. Otherwise the button may be pressed long
// after the notice was made, so the delegate and terminated_ are checked at the press.
std::function<void()> AppDelegate::noticeAction(const ProblemNoticeContent& content) {
    if (!content.action) return {};
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    return [weak] {
        if (auto self = weak.lock(); self && !self->terminated_) self->addDesktopShortcut();
    };
}

void AppDelegate::addDesktopShortcut() {
    const HotkeyTexts texts = hotkeyTexts();
    if (!platform_.addDesktopShortcut(texts.spec, texts.language)) {
        const Words words(texts.language);
        // This notice has no action, so a failure does not offer the same step again.
        platform_.showProblemNotice({words.t(WordKey::hotkeyShortcutFailed), {}, {}}, texts.language, {});
        return;
    }
    // The new shortcut can change how the key reaches the agent, and the texts must say so.
    refreshHotkeyTexts();
}

void AppDelegate::setUp(Built built) {
    // Stored first, and the reference is taken to the member: the code below and later callbacks
    // use the same object, not the parameter that was moved from.
    built_ = std::move(built);
    Built& b = *built_;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    AgentPlatform& platform = platform_;

    // Started as a task on the main executor; the set-up does not wait for it. A preview may come
    // without a real pouch, hence the test.
    if (b.pouch) spawn(platform_.main(), b.pouch->start());

    // Made before the settings and the dispatcher, which take the language and the host from the
    // surfaces.
    surfaces_ = platform_.makeSurfaces(b);
    // Hooks kept by the platform and the dispatcher use this weak pointer, so that they do not
    // keep the surfaces alive.
    std::weak_ptr<AgentSurfaces> weakSurfaces = surfaces_;
    surfaces_->openWindow = [weak](std::optional<std::string> id, std::optional<std::string> pane) {
        if (auto self = weak.lock()) self->launcher_.request(id, pane);
    };
    surfaces_->quit = [&platform] { platform.terminate(); };
    if (b.pouch) {
        std::weak_ptr<Pouch> weakPouch = b.pouch;
        surfaces_->card().clearSource = [weakPouch](std::int64_t changeCount) {
            // The card does not own the pouch. If the pouch or its clipboard is gone, the answer
            // is false.
            auto pouch = weakPouch.lock();
            return pouch && pouch->clipboard() && pouch->clipboard()->clearSource(changeCount);
        };
    }
    surfaces_->install();
    scheduleTrayCheck();
    // The three hot key hooks are set before applySettings registers the key, so a report made
    // during the registration already finds them.
    platform_.setHotkeyAction([weakSurfaces] {
        if (auto s = weakSurfaces.lock()) s->card().toggle();
    });
    platform_.setHotkeyOnlyX11([weak](const HotkeySpec& spec) {
        auto self = weak.lock();
        if (!self || self->terminated_) return;
        HotkeyTexts texts = self->hotkeyTexts();
        // The notice must name the key that the platform reports, which replaces the one
        // hotkeyTexts took from the settings.
        texts.spec = spec;
        // Where GNOME's shortcut runs on the key, the key reaches the agent
        // from every window after all: the reach says so, and nothing is shown.
        const auto notice = texts.x11OnlyNotice(self->platform_.trayAvailable());
        if (notice) self->platform_.showProblemNotice(*notice, texts.language, self->noticeAction(*notice));
    });
    platform_.setHotkeyChanged([weak](const HotkeyChange& change) {
        if (auto self = weak.lock()) self->hotkeyChanged(change);
    });
    // Comes after the surfaces exist, because registering the key refreshes their texts.
    applySettings(b.service->settings());

    dispatcher_ = std::make_shared<WireDispatcher>(b.service, surfaces_->host(), [weakSurfaces] {
        // The dispatcher may outlive the surfaces; English is the answer then.
        auto s = weakSurfaces.lock();
        return s ? s->language() : Language::en;
    });
    dispatcher_->onCopied = [weakSurfaces](const CopyReceipt& receipt, const ItemHead& head) {
        if (auto s = weakSurfaces.lock()) s->copied(receipt, head, false);
    };
    // A settings change that arrives over the socket takes the same path as the settings read at
    // the start.
    dispatcher_->onSettings = [weak](const PouchSettings& settings) {
        if (auto self = weak.lock()) self->applySettings(settings);
    };
    dispatcher_->onChanged = [weak](PouchChange change) {
        // server_ is tested because the dispatcher exists before its server, and stays when the
        // server failed to start or was stopped.
        if (auto self = weak.lock(); self && self->server_) self->server_->broadcast(WireDispatcher::event(change));
    };
    dispatcher_->onHello = [weak, &platform] {
        platform.main().post([weak] {
            if (auto self = weak.lock()) self->launcher_.flush();
        });
    };
    dispatcher_->uninstall = [weak, weakSurfaces, &platform]() -> Task<void> {
        auto self = weak.lock();
        if (!self || !self->built_) throw PouchError(PouchError::Code::unsupported);
        Uninstall::Parts parts;
        // A preview pouch is not handed to the uninstall: parts.pouch then stays empty.
        if (!self->built_->preview) parts.pouch = self->built_->pouch;
        parts.surfaces = weakSurfaces.lock();
        parts.clearPreferences = [&platform] { platform.clearPreferences(); };
        parts.quit = [&platform] { platform.terminate(); };
        parts.main = &platform.main();
        parts.log = [&platform](const PouchLogLine& line) { platform.log(line); };
        parts.sweepPreviews = [&platform] { platform.sweepPreviews(); };
        parts.removeDesktopShortcut = [&platform] { platform.removeDesktopShortcut(); };
        return Uninstall::runTask(std::move(parts));
    };

    try {
        server_ = platform_.startServer(dispatcher_);
    } catch (...) {
        // After a failure other than another agent's server, server_ stays null and the set-up
        // goes on: the tray and the hot key work without the window's socket.
        if (!serverStartFailed(std::current_exception())) return;
    }
    pointLauncherAt(server_.get());
    // The windows a key press or a click opens are built, hidden, once the
    // first answers went out, and the detector's rules begin to load then:
    // their first use is quick too, and building them (fonts, styles, a
    // first layout, the rules' patterns) does not hold up the window app's
    // hello or the icon's arrival in the tray. A capture before then begins
    // the rules' load itself and waits for it.
    std::weak_ptr<RulesLoad> weakRules = b.rulesLoad;
    platform_.main().postAfter(prepareDelay, [weakSurfaces, weakRules] {
        // Both are held weakly, so a quit within the delay leaves nothing to do here.
        if (auto rules = weakRules.lock()) rules->begin();
        if (auto s = weakSurfaces.lock()) s->prepare();
    });

    {
        UpdateParts parts = liveUpdateParts(platform_.main(), [&platform] { return platform.screenLocked(); });
        // Looks server_ up at each event, so updates made while no server runs are dropped and not
        // sent through a stale pointer.
        parts.broadcast = [weak](const WireEvent& event) {
            if (auto self = weak.lock(); self && self->server_) self->server_->broadcast(event);
        };
        updates_ = makeUpdates(platform_.main(), b, weakSurfaces, *dispatcher_, std::move(parts));
    }

    // Passes the service's own changes to the connected windows. The token is kept in a member so
    // that the observation is not let go when setUp returns.
    token_ = b.service->observe([weak](PouchChange change) {
        if (auto self = weak.lock(); self && self->server_) self->server_->broadcast(WireDispatcher::event(change));
    });

    warnWhenRulesFailed();
    startSecureInputWatch();
    if (b.preview) platform_.writeError("MorvaneAgent: preview pouch (MORVANE_PREVIEW=1, a development build)\n");
    platform_.writeError("MorvaneAgent: login item " + platform_.loginItemStatus() + "\n");
}

void AppDelegate::applySettings(const PouchSettings& settings) {
    const auto parsed = HotkeySpec::parse(settings.hotkey);
    // A text that does not parse as a key falls back to the standard one, so there is always a key
    // to register.
    const HotkeySpec spec = parsed ? *parsed : HotkeySpec::standard();
    // True for a new key, and also when the wanted key is not held. A key refused at the start is
    // therefore tried again at the next settings change, even one that concerns only the
    // appearance.
    if (!registeredHotkey_ || !(*registeredHotkey_ == spec)) {
        // The desktop's shortcut follows a change of key first, so that the
        // texts read it back on the new key.
        if (wantedHotkey_ && !(*wantedHotkey_ == spec) && platform_.rebindDesktopShortcut(*wantedHotkey_, spec))
            platform_.log("hot key: the desktop's shortcut moved to the new key");
        // Replaced only after the rebinding above, which needs the old key. registeredHotkey_ is
        // emptied before the attempt, so after a refusal it does not name the earlier key.
        wantedHotkey_ = spec;
        registeredHotkey_.reset();
        if (platform_.registerHotkey(spec)) {
            registeredHotkey_ = spec;
        } else {
            platform_.writeError("MorvaneAgent: another app uses " + spec.display() + "\n");
        }
        refreshHotkeyTexts();
    }
    // Outside the key's branch, since the language or the appearance can change while the key
    // stays the same.
    platform_.installEditMenu(settings.effectiveLanguage(platform_.preferredLanguages()));
    platform_.setAppearance(settings.appearance);
}

// ---------------------------------------------------------------- system hooks

void AppDelegate::handleSystemEvent(SystemEvent event) {
    if (terminated_) return;
    // While the pouch is closed, a wake or an unlock tries again at once: a wait of 60 seconds is
    // cut short. Other events have nothing to act on yet.
    if (!built_) {
        if (event == SystemEvent::wake || event == SystemEvent::screenUnlocked) openPouch();
        return;
    }
    built_->service->handle(event);
    if (updates_) updates_->handle(event);
    // These events mean that the person has left the screen or is leaving the session. Waking and
    // unlocking are passed to the service and the updates but do not reach the surfaces as a lock.
    const bool lockEvent = event == SystemEvent::sleep || event == SystemEvent::screenLocked ||
                           event == SystemEvent::screensaver || event == SystemEvent::userSwitched ||
                           event == SystemEvent::quit;
    if (lockEvent && surfaces_) surfaces_->lockEvent();
}

void AppDelegate::warnWhenRulesFailed() {
    if (!built_ || !built_->rulesLoad) return;
    // A load that has already ended is judged now; otherwise the same check runs on the main queue
    // when the load ends.
    if (built_->rulesLoad->ready()) {
        showRulesWarning();
        return;
    }
    // The main queue outlives the agent's parts.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    built_->rulesLoad->whenLoaded(platform_.main(), [weak] {
        if (auto self = weak.lock()) self->showRulesWarning();
    });
}

void AppDelegate::showRulesWarning() {
    // The load may end after the shutdown began, so what warnWhenRulesFailed saw is tested again.
    if (terminated_ || !built_ || !built_->rulesLoad || !surfaces_) return;
    if (built_->rulesLoad->failure()) {
        const Language language = surfaces_->language();
        surfaces_->status().showWarning(AgentWords::t(AgentWord::rulesMissingTitle, language),
                                        AgentWords::t(AgentWord::rulesMissingBody, language));
    }
}

// The first check is made now, not after the first five seconds.
void AppDelegate::startSecureInputWatch() {
    scheduleSecureInputCheck();
    checkSecureInput();
}

void AppDelegate::scheduleSecureInputCheck() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The timer fires once, so each run schedules the next. Storing it in the same member leaves
    // the newest one for the shutdown to cancel.
    secureInputTimer_ = platform_.scheduler().schedule(secureInputInterval, [weak] {
        auto self = weak.lock();
        if (!self || self->terminated_) return;
        self->scheduleSecureInputCheck();
        self->checkSecureInput();
    });
}

void AppDelegate::checkSecureInput() {
    auto holder = platform_.secureInputHolder();
    if (holder == lastSecureInputApp_) return;
    // Tested before the name is remembered. The other way round, a change seen without a pouch
    // would count as told and never reach it.
    if (!built_) return;
    // Copied before the moves below, which leave holder without a dependable value. An empty
    // holder is passed on too, and so clears the name when the secure input ends.
    lastSecureInputApp_ = holder;
    if (built_->pouch) {
        built_->pouch->setSecureInputApp(std::move(holder));
    } else if (built_->previewPouch) {
        built_->previewPouch->set([&holder](PouchState& state) { state.secureInputApp = std::move(holder); });
    }
}

// ---------------------------------------------------------------- shutdown

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    // Set before any step, so that callbacks arriving during the shutdown return at once and no
    // new attempt begins.
    terminated_ = true;
    if (retry_) {
        retry_->cancel();
        retry_.reset();
    }
    if (closed_) {
        pointLauncherAt(nullptr);
        closed_->stop();
        closed_.reset();
    }
    // Called directly, because handleSystemEvent returns early once terminated_ is set.
    if (surfaces_) surfaces_->lockEvent();
    if (built_) built_->service->handle(SystemEvent::quit);
    // Stopped after the service has handled the quit, which may still need a running pouch.
    if (built_ && built_->pouch) built_->pouch->stop();
    platform_.unregisterHotkey();
    registeredHotkey_.reset();
    if (observing_) {
        platform_.stopSystemObserver();
        observing_ = false;
    }
    if (secureInputTimer_) {
        secureInputTimer_->cancel();
        secureInputTimer_.reset();
    }
    if (server_) {
        server_->stop();
        // The launcher's functions hold the server's raw pointer, so they are replaced before the
        // server is destroyed.
        pointLauncherAt(nullptr);
        server_.reset();
    }
    platform_.releaseSecureInput();
}

}  // namespace morvane
