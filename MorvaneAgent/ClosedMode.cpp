#include "MorvaneAgent/ClosedMode.h"

#include "model/CoreError.h"

namespace morvane {

using OpenFailure = PouchEnvironment::OpenFailure;

// An exception_ptr shows its type only when rethrown, hence the throw and catch for the code. A
// null error, or one that is not a CoreError, leaves the code empty and keeps the kind.
OpeningProblem OpeningProblem::of(std::exception_ptr error) {
    OpeningProblem problem(PouchEnvironment::openFailure(error));
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CoreError& e) {
        problem.code = e.code();
    } catch (...) {
    }
    return problem;
}

AgentWord OpeningProblem::word() const {
    switch (failure) {
        case OpenFailure::keychain:
            // A keyring that answers "no" or answers nonsense is not one that
            // is not running: each has its own words.
            if (code == "not-entitled" || code == "auth-failed") return AgentWord::closedKeychainRefused;
            if (code == "keychain-error") return AgentWord::closedKeychainError;
            // Takes every code not named above, "unavailable" and the empty one included, so a new
            // keychain code reads like this until it gets its own line.
            return AgentWord::closedKeychain;
        case OpenFailure::locked: return AgentWord::closedUnlock;
        case OpenFailure::folder: return AgentWord::closedFolder;
        case OpenFailure::other: return AgentWord::closedOther;
    }
    return AgentWord::closedOther;
}

// No value means there are no special words here for that code.
KeyringWords OpeningProblem::keyringWords() {
    return [](std::string_view code) -> std::optional<LocalizedText> {
        if (code == "unavailable") return AgentWords::both(AgentWord::opKeychainNoAnswer);
        if (code == "keychain-error") return AgentWords::both(AgentWord::opKeychainError);
        return std::nullopt;
    };
}

// For example, a keychain failure with "auth-failed" becomes Code::internal with the
// closedKeychainRefused text; the code itself does not travel in the refusal.
PouchError OpeningProblem::refusal() const {
    const auto code = failure == OpenFailure::locked ? PouchError::Code::locked : PouchError::Code::internal;
    return PouchError(code, AgentWords::both(word()));
}

// ---------------------------------------------------------------- ClosedPouch

ClosedPouch::ClosedPouch(PouchError refusal, std::function<std::string()> macName)
    : refusal(std::move(refusal)), macName_(std::move(macName)) {}

PouchState ClosedPouch::state() {
    SyncState sync;
    sync.status = SyncState::Status::paused;
    std::string mac = macName_ ? macName_() : PouchEnvironment::machineName();
    // The last resort when the lookup gives an empty name, so the state always names a machine.
    if (mac.empty()) mac = "Computer";
    return PouchState(false, true, LockMode::withMac, false, false, 0, 100, sync, std::move(mac), std::nullopt,
                      PouchSetup::waitingForICloud, std::nullopt);
}

// Fixed values, built anew on each call; setSettings refuses, so they never change while the pouch
// is closed.
PouchSettings ClosedPouch::settings() {
    PouchSettings settings;
    settings.openAtLogin = true;
    settings.hotkey = "ctrl+opt+cmd+v";
    settings.clipboardSeconds = 30;
    settings.lockMode = LockMode::withMac;
    settings.language = std::nullopt;
    settings.appearance = Appearance::system;
    settings.dockIconWhileOpen = true;
    settings.updates = UpdateMode::automatic;
    return settings;
}

// Every refused operation throws the refusal as it is when the task runs.
// Values handed in belong to the caller (copies share their buffer), so
// nothing here wipes them.
Task<std::optional<ItemHead>> ClosedPouch::duplicate(SecretBytes) { co_return std::nullopt; }
// The co_return is never reached, but it makes the function a coroutine: without it the throw
// would leave from the call itself instead of from the task. The body reads `refusal` through the
// object, so the pouch must outlive the task.
Task<HeadAndUndo> ClosedPouch::tuckIn(Draft) { throw PouchError(refusal); co_return {}; }
Task<HeadsAndUndo> ClosedPouch::tuckIn(std::vector<Draft>) { throw PouchError(refusal); co_return {}; }
Task<CopyReceipt> ClosedPouch::copy(std::string, CopyVariant, std::string) { throw PouchError(refusal); co_return {}; }
Task<void> ClosedPouch::withValue(std::string, std::string, HistoryLine::What, std::function<void(const SecretBytes&)>) {
    throw PouchError(refusal);
    co_return;
}
Task<HeadAndUndo> ClosedPouch::update(std::string, ItemPatch) { throw PouchError(refusal); co_return {}; }
Task<ItemHead> ClosedPouch::replaceValue(std::string, SecretBytes) {
    throw PouchError(refusal);
    co_return {};
}
Task<ItemHead> ClosedPouch::markCodeUsed(std::string) { throw PouchError(refusal); co_return {}; }
Task<UndoToken> ClosedPouch::delete_(std::string) { throw PouchError(refusal); co_return {}; }
Task<void> ClosedPouch::restore(std::string) { throw PouchError(refusal); co_return; }
Task<void> ClosedPouch::purge(std::string) { throw PouchError(refusal); co_return; }
Task<void> ClosedPouch::emptyRecentlyDeleted() { throw PouchError(refusal); co_return; }
Task<void> ClosedPouch::undo(UndoToken) { throw PouchError(refusal); co_return; }
Task<void> ClosedPouch::unlock(std::string) { throw PouchError(refusal); co_return; }
Task<void> ClosedPouch::setSettings(PouchSettings) { throw PouchError(refusal); co_return; }
Task<void> ClosedPouch::removeDevice(std::string) { throw PouchError(refusal); co_return; }
Task<void> ClosedPouch::removeDevice(std::string, std::optional<SecretBytes>) {
    throw PouchError(refusal);
    co_return;
}
// Answers with no suggestions instead of refusing, as `duplicate` answers with no match.
Task<std::vector<TidySuggestion>> ClosedPouch::tidyUp() { co_return std::vector<TidySuggestion>{}; }

// ---------------------------------------------------------------- ClosedAgent

ClosedAgent::ClosedAgent(OpeningProblem problem, std::function<Language()> language, std::shared_ptr<StatusItem> status,
                         ServerStarter startServer, std::function<std::string()> macName)
    : status_(std::move(status)),
      problem_(std::move(problem)),
      language_(std::move(language)),
      startServer_(std::move(startServer)) {
    // From here on status_ is never null, which the other methods rely on.
    if (!status_) status_ = std::make_shared<QuietStatusItem>();
    pouch_ = std::make_shared<ClosedPouch>(problem_.refusal(), std::move(macName));
    // The weak pointer is empty: the closed agent has no native host to offer.
    dispatcher_ = std::make_shared<WireDispatcher>(pouch_, std::weak_ptr<NativeHost>(), language_);
    dispatcher_->refusal = problem_.refusal();
    status_->language = language_;
}

// Stops only the server; the status item is removed by stop() alone.
ClosedAgent::~ClosedAgent() {
    if (server_) server_->stop();
}

void ClosedAgent::showProblem() {
    const Language language = status_->language ? status_->language() : Language::en;
    status_->showProblem(AgentWords::t(problem_.word(), language));
}

// The status item comes first, so the problem is already showing if the server's start throws.
// Without a starter there is no server, and server() stays null.
void ClosedAgent::start() {
    status_->install();
    showProblem();
    if (startServer_) server_ = startServer_(dispatcher_);
}

// The running server keeps its dispatcher, so later requests meet the new refusal without a
// restart.
void ClosedAgent::update(OpeningProblem problem) {
    problem_ = std::move(problem);
    pouch_->refusal = problem_.refusal();
    dispatcher_->refusal = problem_.refusal();
    showProblem();
}

void ClosedAgent::stop() {
    if (server_) {
        server_->stop();
        // Dropping the server here keeps a second stop(), or the destructor, from stopping it
        // again.
        server_.reset();
    }
    status_->clearProblem();
    status_->remove();
}

}  // namespace morvane
