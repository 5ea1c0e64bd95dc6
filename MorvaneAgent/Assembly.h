#pragma once
// What the agent assembles when it opens the pouch: the pouch service the
// surfaces and the window dispatcher use, the proposer around the secret
// detector that the capture card calls (the card's Proposer), and a few facts about the assembly.
// The live assembly runs the engine over this machine's ports; a
// development build can ask for the preview assembly (MORVANE_PREVIEW=1).
// The detector's rule table loads on a thread of its own while the agent
// starts; the proposer waits for it on first use. When it does not load,
// the proposer works without detection and the reason is kept for the
// status item's warning.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/PouchEnvironment.h"
#include "PouchUI/Core/Card/Proposer.h"
#include "PouchUI/Core/Preview/PreviewPouch.h"
#include "detect/Detector.h"
#include "model/Choice.h"
#include "model/ItemKind.h"
#include "model/Language.h"
#include "model/Proposal.h"
#include "model/SecretBytes.h"
#include "model/Source.h"
#include "model/Wire.h"

namespace morvane {

// What the assembly needs of the agent: the main executor, where its lines
// go, how the detector loads and how the live ports are made (tests put
// their own in).
// `liveEnvironment` is given the start's early keychain reads (none after
// the first build) for its keychain to take.
struct AssemblyContext {
    Executor* main = nullptr;
    std::function<void(std::string_view line)> writeError;
    PouchLogSink log;
    std::function<detect::Detector(detect::Detector::Clock)> loadDetector;
    std::function<PouchEnvironment(const std::filesystem::path& directory, bool cloud,
                                   std::shared_ptr<EarlyKeychainReads> early)>
        liveEnvironment;
};

// What a start begins early, while the process has other work to do first
// (the toolkit, the display), for the live assembly to take: the keyring's
// connection and the reads of the keyring items every start reads first,
// one future (see EarlyKeychainReads). Empty for a preview run, which never
// reaches the keyring. The first build takes it; a later one (after a
// failed opening) reads the keyring itself.
struct EarlyStart {
    std::shared_ptr<EarlyKeychainReads> keychain;
};

// Why the detector's rules did not load.
enum class RulesFailure { missing, badRegex, badSchema, other };
// The word the log and standard error give a failure: "missing",
// "bad-regex", "bad-schema" or "other".
std::string_view rulesFailureWord(RulesFailure failure);

// The detector's rules, loading on a thread of their own, so that nothing
// before the socket waits for them. The outcome is one shared future; the
// loading thread reports a failure to the log and standard error as the
// load ends, then hands the one callback of `whenLoaded` to the main queue.
// The proposer waits for the load at its first call (and begins it when
// nobody has yet). The object waits for its loading thread when it goes.
class RulesLoad : public std::enable_shared_from_this<RulesLoad> {
public:
    // Loading from now on.
    static std::shared_ptr<RulesLoad> start(const AssemblyContext& context);
    // Loading from `begin`, or from the first question that waits for the
    // outcome, whichever comes first: the agent begins it once its socket
    // answers, so the load's thread does not compete with the start.
    static std::shared_ptr<RulesLoad> later(const AssemblyContext& context);
    // Starts the load unless it has started (any thread, any number of times).
    void begin();
    // An outcome known already, without a detector: none for rules that
    // loaded, else the reason. Reports nothing.
    static std::shared_ptr<RulesLoad> known(std::optional<RulesFailure> failure);
    ~RulesLoad();

    // Whether the load has ended (never waits).
    bool ready() const;
    // Posts `fn` to `main` once the load has ended (at once when it has).
    // One callback: a later call replaces one not yet posted.
    void whenLoaded(Executor& main, std::function<void()> fn);
    // Why the rules did not load; none when they did. Waits for the load.
    std::optional<RulesFailure> failure();
    // The detector's proposer, or the plain one when the rules did not load.
    Proposer proposer();

private:
    struct Outcome {
        std::shared_ptr<const detect::Detector> detector;
        std::optional<RulesFailure> failure;
    };
    const Outcome& outcome();
    // Run on the loading thread: the outcome, the report, the callback.
    void load();

    std::promise<Outcome> done_;
    std::shared_future<Outcome> outcome_ = done_.get_future().share();
    AssemblyContext context_;
    std::once_flag begun_;
    std::thread loading_;
    std::mutex mutex_;  // guards the callback and whether the load has ended
    bool ended_ = false;
    Executor* callbackQueue_ = nullptr;
    std::function<void()> callback_;
};

struct Built {
    std::shared_ptr<PouchService> service;
    Proposer proposer;
    bool preview = false;
    // The engine; the same object as `service`. None in a preview run.
    std::shared_ptr<Pouch> pouch;
    // The preview pouch; the same object as `service`. Only in a preview run.
    std::shared_ptr<PreviewPouch> previewPouch;
    // The detector's rules as they load.
    std::shared_ptr<RulesLoad> rulesLoad;

    // The development switches applied, then the preview assembly when
    // MORVANE_PREVIEW is "1", else the live one, which takes `early`.
    // Throws the engine's opening error.
    static Built build(const Wire::Environment& environment, const AssemblyContext& context,
                       EarlyStart early = {});
    // Starts what the live assembly of build() will take (see EarlyStart).
    static EarlyStart startEarly(const Wire::Environment& environment);
    // The engine over this machine's ports (cloud on) in the default folder;
    // its keychain takes the early reads.
    static Built live(const AssemblyContext& context, EarlyStart early = {});
    // The in-memory preview pouch over the sample items, copying to the
    // pasteboard named by MORVANE_PREVIEW_PASTEBOARD (a private one) or else
    // to the session's clipboard. No keyring, no PAM, no files. Never fails.
    static Built makePreview(const Wire::Environment& honoured, const AssemblyContext& context);
    // The detector's proposer, or the plain one with the reason why the
    // rules did not load (logged and written to standard error), once the
    // rules have loaded. Never fails.
    static std::pair<Proposer, std::optional<RulesFailure>> rules(const AssemblyContext& context);
};

// The proposer that works without detection.
namespace PlainProposals {
// One scan of the text as UTF-8: binary, empty, too much text, a note of
// several lines, a typed password or a key.
Proposed text(const SecretBytes& value, const std::optional<Source>& source);
// A file named after itself without its extension, of type "public.data".
Proposed file(const std::string& name, const SecretBytes& bytes, std::int64_t size);
// A file known by name and size only (a folder is refused).
Proposal facts(const std::string& name, std::int64_t size, bool isFolder);
// The proposal as another kind.
Proposal recast(const Proposal& proposal, ItemKind kind);
LocalizedText kindLabel(ItemKind kind);
Proposer proposer();
}  // namespace PlainProposals

// Why a rule table did not load, from the error its load threw.
RulesFailure rulesFailureReason(std::exception_ptr error);

}  // namespace morvane
