/*
 * Puts together the agent's service and proposer for a live or a preview run, and loads the
 * detector's rules on a thread of their own. Built::build picks the run from the honoured
 * environment; both runs give Built a service, a RulesLoad and the proposer made from it. Each
 * detecting call of that proposer waits for the load's single outcome, then goes to the detector
 * or, when the rules failed, to the simpler PlainProposals. startEarly can run ahead of build,
 * which hands its keychain reads on to the live assembly.
 */
#include "MorvaneAgent/Assembly.h"

#include "PouchCore/Ports/KeychainItem.h"
#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "model/Limits.h"
#include "model/ThreadName.h"
#include "model/Utf8.h"

namespace morvane {

namespace {

constexpr std::int64_t maxPlainTextBytes = Limits::noteBytes;

Proposal plainProposal(ItemKind kind, std::optional<Refusal> refusal) {
    Proposal p;
    p.title = "";
    p.kind = kind;
    p.category = Category::other;
    p.kindLabel = PlainProposals::kindLabel(kind);
    p.known = false;
    p.refusal = refusal;
    p.splitByDefault = false;
    return p;
}

// What one pass of scan learns about a text. After an invalid sequence the counts cover only the
// part before it, so valid has to be read first.
struct TextScan {
    bool valid = true;
    std::int64_t scalars = 0;
    std::int64_t contentLines = 0;
    bool blank = true;
};

// Counts Unicode scalars and the lines that hold something other than
// spaces, tabs and line breaks; stops at the first invalid sequence.
TextScan scan(const std::uint8_t* b, std::size_t n) {
    TextScan s;
    bool lineHasContent = false;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = b[i];
        const std::size_t len = utf8SequenceLength(std::span<const std::uint8_t>(b, n), i);
        const bool ok = len > 0;
        // Has to be caught before the step at the end of the loop: adding a length of zero to i
        // would loop forever.
        if (!ok) {
            s.valid = false;
            return s;
        }
        ++s.scalars;
        if (c == '\n') {
            // A line counts once, at its line break, and only if it held content: "a\n \nb" gives
            // 2 content lines and 5 scalars, the final b being counted after the loop.
            if (lineHasContent) ++s.contentLines;
            lineHasContent = false;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            lineHasContent = true;
            s.blank = false;
        }
        i += len;
    }
    if (lineHasContent) ++s.contentLines;
    return s;
}

// Cuts at the last dot, so "a.tar.gz" becomes "a.tar". A name without a dot, or whose only dot
// comes first, such as ".env", stays whole.
std::string withoutExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

// ---------------------------------------------------------------- plain proposals

LocalizedText PlainProposals::kindLabel(ItemKind kind) {
    switch (kind) {
        case ItemKind::key: return {"Key", "키"};
        case ItemKind::password: return {"Password", "암호"};
        case ItemKind::codes: return {"Codes", "코드"};
        case ItemKind::note: return {"Note", "노트"};
        case ItemKind::file: return {"File", "파일"};
    }
    return {"Key", "키"};
}

// Sorts by the order of the tests: refusals first (binary, empty, too much text), then note, then
// password for a typed source, else key. Invalid has to come before blank, because blank is still
// true when the very first byte is invalid. The value is copied into the result only when nothing
// was refused.
Proposed PlainProposals::text(const SecretBytes& value, const std::optional<Source>& source) {
    const TextScan s = value.withBytes(
        [](std::span<const std::uint8_t> bytes) { return scan(bytes.data(), bytes.size()); });
    Proposed out;
    if (!s.valid) {
        out.proposal = plainProposal(ItemKind::key, Refusal::binary);
    } else if (s.blank) {
        out.proposal = plainProposal(ItemKind::key, Refusal::empty);
    } else if (static_cast<std::int64_t>(value.count()) > maxPlainTextBytes) {
        out.proposal = plainProposal(ItemKind::note, Refusal::tooMuchText);
    } else if (s.contentLines >= 2 || static_cast<std::int64_t>(value.count()) > Limits::keyBytes) {
        // Several lines, or one line longer than a key or password may be.
        out.proposal = plainProposal(ItemKind::note, std::nullopt);
        // Blank lines are left out, so two lines with an empty one between give 2, and a single
        // overlong line gives 1.
        out.proposal.lines = s.contentLines;
    } else if (source && source->how == Source::How::typed) {
        out.proposal = plainProposal(ItemKind::password, std::nullopt);
        // Counted in Unicode scalars while the limits above are in bytes: a two-byte "é" adds 1
        // here and 2 there.
        out.proposal.length = s.scalars;
    } else {
        out.proposal = plainProposal(ItemKind::key, std::nullopt);
        out.proposal.length = s.scalars;
    }
    if (!out.proposal.refusal) out.value = value.copy();
    return out;
}

// Takes the bytes as they are: nothing is scanned or refused, and size is recorded as given, not
// compared with the bytes.
Proposed PlainProposals::file(const std::string& name, const SecretBytes& bytes, std::int64_t size) {
    Proposed out;
    out.proposal = plainProposal(ItemKind::file, std::nullopt);
    out.proposal.title = withoutExtension(name);
    out.proposal.file = FileInfo{name, "public.data", size};
    out.value = bytes.copy();
    return out;
}

// Works from name and size alone. A folder is refused but still gets its title and FileInfo.
Proposal PlainProposals::facts(const std::string& name, std::int64_t size, bool isFolder) {
    Proposal p = plainProposal(ItemKind::file, isFolder ? std::optional<Refusal>(Refusal::folder) : std::nullopt);
    p.title = withoutExtension(name);
    p.file = FileInfo{name, isFolder ? "public.folder" : "public.data", size};
    return p;
}

// Changes only the kind and its label, so a key recast as a note keeps its length and gets no line
// count.
Proposal PlainProposals::recast(const Proposal& proposal, ItemKind kind) {
    Proposal p = proposal;
    p.kind = kind;
    p.kindLabel = kindLabel(kind);
    return p;
}

// Wraps the static functions for use without a detector. With no rules to apply a choice, choose
// hands the proposal back unchanged.
Proposer PlainProposals::proposer() {
    Proposer p;
    p.text = [](const SecretBytes& text, const Source& source, Language) { return PlainProposals::text(text, source); };
    p.file = [](const std::string& name, const SecretBytes& bytes, std::int64_t size, const Source&, Language) {
        return PlainProposals::file(name, bytes, size);
    };
    p.facts = [](const std::string& name, std::int64_t size, bool isFolder, Language) {
        return PlainProposals::facts(name, size, isFolder);
    };
    p.choose = [](const Choice&, const Proposal& proposal, Language) { return proposal; };
    p.recast = [](const Proposal& proposal, ItemKind kind, Language) { return PlainProposals::recast(proposal, kind); };
    p.uniqueTitle = [](const std::string& title, const std::set<std::string>& taken) {
        return detect::Detector::uniqueTitle(title, taken);
    };
    return p;
}

// ---------------------------------------------------------------- rules

std::string_view rulesFailureWord(RulesFailure failure) {
    switch (failure) {
        case RulesFailure::missing: return "missing";
        case RulesFailure::badRegex: return "bad-regex";
        case RulesFailure::badSchema: return "bad-schema";
        case RulesFailure::other: break;
    }
    return "other";
}

// Rethrows the exception to sort it by type: only a LoadError carries a reason, while a null
// pointer or another exception becomes other.
RulesFailure rulesFailureReason(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const detect::RuleTable::LoadError& e) {
        switch (e.kind()) {
            case detect::RuleTable::LoadError::Kind::badSchema: return RulesFailure::badSchema;
            case detect::RuleTable::LoadError::Kind::badRegex: return RulesFailure::badRegex;
            case detect::RuleTable::LoadError::Kind::missing: return RulesFailure::missing;
        }
    } catch (...) {
    }
    return RulesFailure::other;
}

namespace {

// The log takes only literals: one line for each failure.
PouchLogLine rulesFailureLine(RulesFailure failure) {
    switch (failure) {
        case RulesFailure::missing: return {"the detector's rules didn't load: ", "missing"};
        case RulesFailure::badRegex: return {"the detector's rules didn't load: ", "bad-regex"};
        case RulesFailure::badSchema: return {"the detector's rules didn't load: ", "bad-schema"};
        case RulesFailure::other: break;
    }
    return {"the detector's rules didn't load: ", "other"};
}

}  // namespace

// Keeps the context without making a thread; the load begins at begin or at the first call that
// needs the outcome.
std::shared_ptr<RulesLoad> RulesLoad::later(const AssemblyContext& context) {
    auto load = std::make_shared<RulesLoad>();
    load->context_ = context;
    return load;
}

std::shared_ptr<RulesLoad> RulesLoad::start(const AssemblyContext& context) {
    auto load = later(context);
    load->begin();
    return load;
}

// Makes a load whose outcome is fixed from the start. The detector is null even when failure is
// empty, so its proposer uses the plain proposals either way.
std::shared_ptr<RulesLoad> RulesLoad::known(std::optional<RulesFailure> failure) {
    auto load = std::make_shared<RulesLoad>();
    // Begun and ended already: `begin` finds nothing to do.
    std::call_once(load->begun_, [] {});
    load->done_.set_value(Outcome{nullptr, std::move(failure)});
    // Makes whenLoaded post its callback at once instead of storing it for a load that never runs.
    load->ended_ = true;
    return load;
}

// The loading thread works on this object's members, so they have to stay until it ends. A load
// never begun has no thread to join.
RulesLoad::~RulesLoad() {
    if (loading_.joinable()) loading_.join();
}

// call_once allows repeated calls, also from several threads: one loading thread is made, and no
// caller waits here for the load itself.
void RulesLoad::begin() {
    std::call_once(begun_, [this] { loading_ = std::thread([this] { load(); }); });
}

void RulesLoad::load() {
    nameThisThread("mv-rules");
    detect::Detector::Clock now = [] { return systemNow(); };
    Outcome out;
    // An exception leaving the thread's function would end the process, so it is caught and kept
    // as the outcome's failure.
    try {
        out.detector = std::make_shared<const detect::Detector>(context_.loadDetector ? context_.loadDetector(now)
                                                                                     : detect::Detector::bundled(now));
    } catch (...) {
        out.failure = rulesFailureReason(std::current_exception());
    }
    if (out.failure) {
        if (context_.log) context_.log(rulesFailureLine(*out.failure));
        if (context_.writeError)
            context_.writeError("MorvaneAgent: the detector's rules didn't load (" +
                                std::string(rulesFailureWord(*out.failure)) + ")\n");
    }
    const bool loaded = !out.failure;
    // The outcome is set before the callback goes, so what it runs finds it.
    done_.set_value(std::move(out));
    {
        // The mutex closes the gap with whenLoaded: a callback is either stored before ended_ is
        // set and posted here, or arrives afterwards and is posted there. Either way it is posted
        // once.
        std::lock_guard lock(mutex_);
        ended_ = true;
        if (callback_) callbackQueue_->post(std::exchange(callback_, nullptr));
    }
    // The first long paste then finds its pages ready; nothing waits on
    // this, and a paste that comes sooner maps its own.
    if (loaded) detect::Detector::preparePages();
}

// Polls without blocking and without starting anything: it stays false until another call has
// begun the load and the outcome is set.
bool RulesLoad::ready() const {
    return outcome_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Posts fn to main at once if the load has ended, otherwise when it ends. There is room for one
// callback, so a second call before the end replaces the first. Only the address of main is kept,
// so it must still exist by then. This does not begin the load.
void RulesLoad::whenLoaded(Executor& main, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (ended_) {
        main.post(std::move(fn));
        return;
    }
    callbackQueue_ = &main;
    callback_ = std::move(fn);
}

// Begins the load if nothing has yet, then blocks until the outcome is set. On the main thread
// that can mean waiting for the whole load, unless ready is already true.
const RulesLoad::Outcome& RulesLoad::outcome() {
    begin();
    return outcome_.get();
}

std::optional<RulesFailure> RulesLoad::failure() { return outcome().failure; }

Proposer RulesLoad::proposer() {
    // Each call waits for the load (at once after the first) and goes to the
    // detector, or to the plain proposer when the rules did not load.
    auto self = shared_from_this();
    // The closures that hold self keep the load alive for as long as the proposer or a copy of it
    // exists.
    Proposer p;
    p.text = [self](const SecretBytes& text, const Source& source, Language language) {
        const auto& detector = self->outcome().detector;
        if (!detector) return PlainProposals::text(text, source);
        auto d = detector->detect(text, source, language);
        return Proposed{std::move(d.proposal), std::move(d.value), std::move(d.splitValues)};
    };
    p.file = [self](const std::string& name, const SecretBytes& bytes, std::int64_t size, const Source& source,
                    Language language) {
        const auto& detector = self->outcome().detector;
        if (!detector) return PlainProposals::file(name, bytes, size);
        auto d = detector->detect(name, bytes, size, source, language);
        return Proposed{std::move(d.proposal), std::move(d.value), std::move(d.splitValues)};
    };
    p.facts = [self](const std::string& name, std::int64_t size, bool isFolder, Language language) {
        const auto& detector = self->outcome().detector;
        if (!detector) return PlainProposals::facts(name, size, isFolder);
        return detector->facts(name, size, isFolder, language);
    };
    p.choose = [self](const Choice& choice, const Proposal& proposal, Language language) {
        const auto& detector = self->outcome().detector;
        if (!detector) return proposal;
        return detector->choose(choice, proposal, language);
    };
    p.recast = [self](const Proposal& proposal, ItemKind kind, Language language) {
        const auto& detector = self->outcome().detector;
        if (!detector) return PlainProposals::recast(proposal, kind);
        return detector->recast(proposal, kind, language);
    };
    // Calls a static function and holds no load, so unlike the others it never waits.
    p.uniqueTitle = [](const std::string& title, const std::set<std::string>& taken) {
        return detect::Detector::uniqueTitle(title, taken);
    };
    return p;
}

// Blocks until the load has ended. The local pointer goes at the return, but the returned proposer
// keeps the load alive.
std::pair<Proposer, std::optional<RulesFailure>> Built::rules(const AssemblyContext& context) {
    auto load = RulesLoad::start(context);
    auto failure = load->failure();
    return {load->proposer(), std::move(failure)};
}

// ---------------------------------------------------------------- assemblies

namespace {

// Only the exact text 1 counts; an absent variable or a value such as "true" means a live run.
bool asksForPreview(const Wire::Environment& honoured) {
    const auto it = honoured.find("MORVANE_PREVIEW");
    return it != honoured.end() && it->second == "1";
}

}  // namespace

// Tests the filtered environment, so MORVANE_PREVIEW works only where the filter lets it through.
// A preview run drops early unused.
Built Built::build(const Wire::Environment& environment, const AssemblyContext& context, EarlyStart early) {
    const auto honoured = AgentEnvironment::honoured(environment, AgentEnvironment::honoursDevSwitches);
    if (asksForPreview(honoured)) return makePreview(honoured, context);
    return live(context, std::move(early));
}

EarlyStart Built::startEarly(const Wire::Environment& environment) {
    // The same test as in build, so a preview run neither reads nor makes keychain items here.
    if (asksForPreview(AgentEnvironment::honoured(environment, AgentEnvironment::honoursDevSwitches))) return {};
    // The items every start of the live assembly reads first; a first start
    // finds this machine's key and device id made here, beside the toolkit's
    // start, as its build would make them. The state counter is only ever
    // stored with the state it counts.
    const auto key = [] {
        KSystemRandom random;
        return Pouch::newThisMacKey(random);
    };
    const auto deviceId = [] { return SecretBytes(std::string_view(Pouch::newDeviceId())); };
    return {SystemKeychain::readEarly(PouchKeychain::group, PouchEnvironment::defaultDirectory(),
                                      {{KeychainItem::thisMacKey(), key},
                                       {KeychainItem::stateCounter()},
                                       {KeychainItem::deviceId(), deviceId}})};
}

namespace {

// The engine on the given ports, on the main executor (password stretching
// hands its result back there), with the proposer around the detector.
Built assemble(PouchEnvironment env, const AssemblyContext& context) {
    auto pouch = Pouch::create(std::move(env));
    pouch->setMainExecutor(context.main);
    // A save's flush waits for the disk (a large copy beside it takes
    // tenths of a second): off the main thread, the answers waiting for it.
    pouch->saveOffTheMainThread(true);
    Built built;
    // Not begun here, unlike in makePreview: the holder of rulesLoad can choose the moment, and a
    // detecting call that comes sooner begins it itself.
    built.rulesLoad = RulesLoad::later(context);
    built.service = pouch;
    built.proposer = built.rulesLoad->proposer();
    // Moved last, after service has taken its share, so both fields refer to the same engine.
    built.pouch = std::move(pouch);
    return built;
}

}  // namespace

// Uses the context's own liveEnvironment when it has one, and the standard live ports otherwise.
// context.main must be set for the standard ports, as it is dereferenced for them. The early
// keychain reads are moved into whichever is used.
Built Built::live(const AssemblyContext& context, EarlyStart early) {
    const auto directory = PouchEnvironment::defaultDirectory();
    PouchEnvironment env = context.liveEnvironment
                               ? context.liveEnvironment(directory, true, std::move(early.keychain))
                               : PouchEnvironment::live(directory, true, *context.main, {}, std::move(early.keychain));
    return assemble(std::move(env), context);
}

// Builds the run on a PreviewPouch. The pouch field stays unset, which makes makeUpdates keep its
// record in memory, and preview makes it report the app as not installed.
Built Built::makePreview(const Wire::Environment& honoured, const AssemblyContext& context) {
    std::shared_ptr<Pasteboard> pasteboard;
    // A non-empty name selects a pasteboard in memory; without one the preview works on the
    // general pasteboard.
    if (const auto it = honoured.find("MORVANE_PREVIEW_PASTEBOARD"); it != honoured.end() && !it->second.empty())
        pasteboard = std::make_shared<MemoryPasteboard>(it->second);
    else
        pasteboard = Pasteboard::general();
    auto preview = std::make_shared<PreviewPouch>(std::make_shared<PreviewClipboard>(std::move(pasteboard)),
                                                  [] { return systemNow(); });
    if (context.main) preview->scheduler = std::make_shared<MainQueueScheduler>(*context.main);
    Built built;
    built.rulesLoad = RulesLoad::start(context);
    built.service = preview;
    built.previewPouch = std::move(preview);
    built.proposer = built.rulesLoad->proposer();
    built.preview = true;
    return built;
}

}  // namespace morvane
