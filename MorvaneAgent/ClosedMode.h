#pragma once
// The closed mode: while the pouch cannot open, the agent shows why on its
// status item (with Try Again, Open and Quit) and serves the window app on
// the usual socket with a stand-in pouch that refuses every operation with
// the same reason. `hello` and, when wired, `uninstall` still work.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MorvaneAgent/AgentServer.h"
#include "MorvaneAgent/AgentSurfaces.h"
#include "MorvaneAgent/AgentWords.h"
#include "PouchCore/Ports/PouchEnvironment.h"
#include "PouchUI/Core/Socket/WireDispatcher.h"
#include "model/KeyringWords.h"
#include "model/PouchService.h"

namespace morvane {

// Why the pouch is closed: the kind of failure, and for a keyring's the
// code of the error that stopped the opening ("unavailable" for a keyring
// that does not answer, "not-entitled" for one that may not be used,
// "keychain-error" for an answer that could not be used), so the words
// say which.
struct OpeningProblem {
    PouchEnvironment::OpenFailure failure = PouchEnvironment::OpenFailure::other;
    std::string code;

    OpeningProblem() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a kind alone is a problem
    OpeningProblem(PouchEnvironment::OpenFailure kind, std::string errorCode = {})
        : failure(kind), code(std::move(errorCode)) {}
    // The problem an opening's error makes (its kind, and the code of an
    // engine error).
    static OpeningProblem of(std::exception_ptr error);

    friend bool operator==(const OpeningProblem&, const OpeningProblem&) = default;

    AgentWord word() const;
    // `locked` for a locked machine, `internal` otherwise, with the
    // problem's text in both languages.
    PouchError refusal() const;
    // The words an operation's failure on the keyring answers with once
    // the pouch is open (setKeyringWords): the keyring did not answer in
    // the operation's time, or answered what could not be used; the
    // operation was not done and is not tried again by itself.
    static KeyringWords keyringWords();
};

// The stand-in pouch: empty reads, default settings, every change refused.
class ClosedPouch final : public PouchService {
public:
    class Token final : public PouchObservation {};

    // `macName` answers this machine's name.
    explicit ClosedPouch(PouchError refusal, std::function<std::string()> macName = {});

    PouchError refusal;

    PouchState state() override;
    std::vector<ItemHead> items() override { return {}; }
    std::vector<ItemHead> deleted() override { return {}; }
    PouchSettings settings() override;
    std::shared_ptr<PouchObservation> observe(std::function<void(PouchChange)>) override {
        return std::make_shared<Token>();
    }

    using PouchService::openWithRecoveryKey;
    using PouchService::removeDevice;
    using PouchService::tuckIn;

    Task<std::optional<ItemHead>> duplicate(SecretBytes value) override;
    Task<HeadAndUndo> tuckIn(Draft draft) override;
    Task<HeadsAndUndo> tuckIn(std::vector<Draft> drafts) override;
    Task<CopyReceipt> copy(std::string id, CopyVariant variant, std::string reason) override;
    Task<void> withValue(std::string id, std::string reason, HistoryLine::What purpose,
                         std::function<void(const SecretBytes&)> body) override;
    Task<HeadAndUndo> update(std::string id, ItemPatch patch) override;
    Task<ItemHead> replaceValue(std::string id, SecretBytes value) override;
    Task<ItemHead> markCodeUsed(std::string id) override;
    Task<UndoToken> delete_(std::string id) override;
    Task<void> restore(std::string id) override;
    Task<void> purge(std::string id) override;
    Task<void> emptyRecentlyDeleted() override;
    Task<void> undo(UndoToken token) override;
    void lock() override {}
    Task<void> unlock(std::string reason) override;
    Task<void> setSettings(PouchSettings settings) override;
    std::vector<HistoryLine> history(std::int64_t) override { return {}; }
    std::vector<DeviceInfo> devices() override { return {}; }
    Task<void> removeDevice(std::string deviceId) override;
    Task<std::vector<TidySuggestion>> tidyUp() override;
    void noteUsed(const std::string&) override {}
    Task<void> removeDevice(std::string deviceId, std::optional<SecretBytes> password) override;

private:
    std::function<std::string()> macName_;
};

class ClosedAgent {
public:
    // The status item gets the same language callback. Nothing is shown
    // and no socket is made until start().
    ClosedAgent(OpeningProblem problem, std::function<Language()> language,
                std::shared_ptr<StatusItem> status, ServerStarter startServer,
                std::function<std::string()> macName = {});
    ~ClosedAgent();
    ClosedAgent(const ClosedAgent&) = delete;
    ClosedAgent& operator=(const ClosedAgent&) = delete;

    // Shows the status item with the problem, then starts the socket
    // server; a failed start is thrown (the status item stays).
    void start();
    // A new problem: the refusals and the status item's text follow it.
    void update(OpeningProblem problem);
    // Stops the server (the socket file goes) and removes the status item.
    void stop();

    StatusItem& status() { return *status_; }
    ClosedPouch& pouch() { return *pouch_; }
    const std::shared_ptr<WireDispatcher>& dispatcher() const { return dispatcher_; }
    WireServer* server() { return server_.get(); }
    const OpeningProblem& problem() const { return problem_; }

private:
    void showProblem();

    std::shared_ptr<StatusItem> status_;
    std::shared_ptr<ClosedPouch> pouch_;
    std::shared_ptr<WireDispatcher> dispatcher_;
    std::unique_ptr<WireServer> server_;
    OpeningProblem problem_;
    std::function<Language()> language_;
    ServerStarter startServer_;
};

}  // namespace morvane
