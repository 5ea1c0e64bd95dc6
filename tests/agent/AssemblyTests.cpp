#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "MorvaneAgent/Assembly.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "model/CoreError.h"
#include "model/Async/Executor.h"
#include "tests/ThreadAsleep.h"

namespace morvane {
namespace {

SecretBytes text(std::string_view s) { return SecretBytes(s); }

TEST(PlainProposals, TextTable) {
    struct Case {
        const char* name;
        std::string value;
        std::optional<Source::How> how;
        ItemKind kind;
        std::optional<Refusal> refusal;
        std::optional<std::int64_t> length;
        std::optional<std::int64_t> lines;
    };
    const std::vector<Case> cases = {
        {"one line copied", "sk-abc 123", Source::How::paste, ItemKind::key, std::nullopt, 10, std::nullopt},
        {"no source", "héllo", std::nullopt, ItemKind::key, std::nullopt, 5, std::nullopt},
        {"typed", "pässword", Source::How::typed, ItemKind::password, std::nullopt, 8, std::nullopt},
        {"two lines, blank between", "first\n\n  \nsecond\n", Source::How::paste, ItemKind::note, std::nullopt,
         std::nullopt, 2},
        {"blank", "   \n", Source::How::paste, ItemKind::key, Refusal::empty, std::nullopt, std::nullopt},
        {"empty", "", Source::How::paste, ItemKind::key, Refusal::empty, std::nullopt, std::nullopt},
        {"not UTF-8", std::string("ab\xC3(", 4), Source::How::paste, ItemKind::key, Refusal::binary, std::nullopt,
         std::nullopt},
        {"too much text", std::string(262'145, 'a'), Source::How::paste, ItemKind::note, Refusal::tooMuchText,
         std::nullopt, std::nullopt},
        // One line longer than a key or password may be is a note of one line.
        {"longest key", std::string(65'536, 'k'), Source::How::paste, ItemKind::key, std::nullopt, 65'536, std::nullopt},
        {"one line over the key limit", std::string(65'537, 'k'), Source::How::paste, ItemKind::note, std::nullopt,
         std::nullopt, 1},
        {"typed over the key limit", std::string(262'144, 'p'), Source::How::typed, ItemKind::note, std::nullopt,
         std::nullopt, 1},
        {"control characters are content", "\x01\n\x02", Source::How::paste, ItemKind::note, std::nullopt,
         std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Source> source;
        if (c.how) source = Source{std::nullopt, std::nullopt, *c.how};
        const auto value = text(c.value);
        auto proposed = PlainProposals::text(value, source);
        EXPECT_EQ(proposed.proposal.kind, c.kind);
        EXPECT_EQ(proposed.proposal.refusal, c.refusal);
        EXPECT_EQ(proposed.proposal.length, c.length);
        EXPECT_EQ(proposed.proposal.lines, c.lines);
        EXPECT_EQ(proposed.proposal.title, "");
        EXPECT_EQ(proposed.proposal.category, Category::other);
        EXPECT_FALSE(proposed.proposal.known);
        EXPECT_FALSE(proposed.proposal.splitByDefault);
        EXPECT_TRUE(proposed.splitValues.empty());
        // The value goes with every proposal that can be tucked in.
        ASSERT_EQ(proposed.value.has_value(), !c.refusal);
        if (proposed.value) {
            EXPECT_TRUE(proposed.value->equalBytes(value));
        }
    }
}

TEST(PlainProposals, FileAndFacts) {
    const auto bytes = text("PNG...");
    auto proposed = PlainProposals::file("holiday.photo.png", bytes, 6);
    EXPECT_EQ(proposed.proposal.title, "holiday.photo");
    EXPECT_EQ(proposed.proposal.kind, ItemKind::file);
    EXPECT_EQ(proposed.proposal.kindLabel.en, "File");
    ASSERT_TRUE(proposed.proposal.file);
    EXPECT_EQ(proposed.proposal.file->type, "public.data");
    EXPECT_EQ(proposed.proposal.file->size, 6);
    ASSERT_TRUE(proposed.value);
    EXPECT_TRUE(proposed.value->equalBytes(bytes));

    EXPECT_EQ(PlainProposals::facts("keys", 0, true).refusal, Refusal::folder);
    const auto recast = PlainProposals::recast(proposed.proposal, ItemKind::note);
    EXPECT_EQ(recast.kind, ItemKind::note);
    EXPECT_EQ(recast.kindLabel.ko, "노트");
}

TEST(Assembly, RulesThatDoNotLoadGiveThePlainProposer) {
    struct Case {
        std::exception_ptr error;
        RulesFailure failure;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(detect::RuleTable::LoadError::missing()), RulesFailure::missing, "missing"},
        {std::make_exception_ptr(detect::RuleTable::LoadError::badRegex("r1")), RulesFailure::badRegex, "bad-regex"},
        {std::make_exception_ptr(detect::RuleTable::LoadError::badSchema(9)), RulesFailure::badSchema, "bad-schema"},
        {std::make_exception_ptr(std::runtime_error("disk")), RulesFailure::other, "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> errors;
        CapturingLog log;
        AssemblyContext context;
        context.writeError = [&](std::string_view line) { errors.emplace_back(line); };
        context.log = log.sink();
        context.loadDetector = [&](detect::Detector::Clock) -> detect::Detector { std::rethrow_exception(c.error); };
        auto [proposer, failure] = Built::rules(context);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(rulesFailureWord(c.failure), c.reason);
        EXPECT_EQ(errors, std::vector<std::string>{"MorvaneAgent: the detector's rules didn't load (" + c.reason +
                                                   ")\n"});
        EXPECT_EQ(log.lines(), std::vector<std::string>{"the detector's rules didn't load: " + c.reason});
        const auto copied = proposer.text(text("AKIA0000"), Source{}, Language::en);
        EXPECT_EQ(copied.proposal.kind, ItemKind::key);
        EXPECT_EQ(copied.proposal.length, 8);
        EXPECT_TRUE(copied.value);
    }
}

TEST(Assembly, BundledRulesLoad) {
    AssemblyContext context;
    std::vector<std::string> errors;
    context.writeError = [&](std::string_view line) { errors.emplace_back(line); };
    auto [proposer, reason] = Built::rules(context);
    EXPECT_FALSE(reason);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(proposer.text && proposer.file && proposer.facts && proposer.choose && proposer.recast &&
                proposer.uniqueTitle);
}

TEST(Assembly, ACaptureRightAtStartWaitsForTheRules) {
    // Rules that are still loading when the assembly is made and the first
    // capture comes: the assembly does not wait for them, the capture does,
    // and gets the detector's proposal.
    std::promise<void> release;
    AssemblyContext context;
    context.loadDetector = [held = release.get_future().share()](detect::Detector::Clock now) {
        held.wait();
        return detect::Detector::bundled(now);
    };
    ManualExecutor main;
    context.main = &main;
    std::shared_ptr<RulesLoad> rules;
    Proposer proposer;
    if (AgentEnvironment::honoursDevSwitches) {
        auto built = Built::build({{"MORVANE_PREVIEW", "1"}}, context);
        rules = built.rulesLoad;
        proposer = built.proposer;
    } else {
        rules = RulesLoad::start(context);
        proposer = rules->proposer();
    }
    EXPECT_FALSE(rules->ready());
    // The rules go on loading once the capture is waiting for them.
    const auto key = text("AKIAQYLPMN5HHHFPZAM2");
    std::atomic<pid_t> capturer{0};
    auto capture = std::async(std::launch::async, [&] {
        capturer = ::gettid();
        return proposer.text(key, Source{}, Language::en);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(capturer != 0 && testing::threadAsleep(capturer)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(capturer, 0);
    EXPECT_FALSE(rules->ready());
    release.set_value();
    const auto captured = capture.get();
    EXPECT_TRUE(rules->ready());
    EXPECT_EQ(rules->failure(), std::nullopt);
    const auto direct = detect::Detector::bundled([] { return systemNow(); }).detect(key, Source{}, Language::en);
    EXPECT_TRUE(direct.proposal.known) << "the sample is no longer a key the rules know";
    EXPECT_EQ(captured.proposal.known, direct.proposal.known);
    EXPECT_EQ(captured.proposal.title, direct.proposal.title);
    EXPECT_EQ(captured.proposal.ruleId, direct.proposal.ruleId);
    ASSERT_TRUE(captured.value);
    EXPECT_TRUE(captured.value->equalBytes(key));
}

TEST(Assembly, RulesLoadedLaterBeginOnceFromBeginOrTheFirstQuestion) {
    // The agent's rules wait for `begin` (just after the socket answers);
    // a capture that comes before then begins the load itself and waits.
    // However often either happens, the rules load once.
    for (const bool beginFirst : {true, false}) {
        SCOPED_TRACE(beginFirst ? "begun, then asked" : "asked first");
        std::atomic<int> loads{0};
        AssemblyContext context;
        context.loadDetector = [&loads](detect::Detector::Clock now) {
            ++loads;
            return detect::Detector::bundled(now);
        };
        auto rules = RulesLoad::later(context);
        ManualExecutor main;
        bool told = false;
        rules->whenLoaded(main, [&told] { told = true; });
        main.drain();
        EXPECT_EQ(loads, 0);
        EXPECT_FALSE(rules->ready());
        EXPECT_FALSE(told);
        if (beginFirst) {
            rules->begin();
            rules->begin();
        }
        const auto key = text("AKIAQYLPMN5HHHFPZAM2");
        EXPECT_TRUE(rules->proposer().text(key, Source{}, Language::en).proposal.known);
        rules->begin();
        EXPECT_TRUE(rules->ready());
        // The callback reaches the main queue as the load ends; one posted
        // once the load has ended goes to the queue at once.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!told && std::chrono::steady_clock::now() < until) {
            main.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(told);
        bool toldAfter = false;
        rules->whenLoaded(main, [&toldAfter] { toldAfter = true; });
        main.drain();
        EXPECT_TRUE(toldAfter);
        EXPECT_EQ(rules->failure(), std::nullopt);
        EXPECT_EQ(loads, 1);
    }
}

TEST(Assembly, PreviewSwitchFollowsTheBuild) {
    ManualExecutor main;
    bool liveAsked = false;
    AssemblyContext context;
    context.main = &main;
    context.loadDetector = [](detect::Detector::Clock) -> detect::Detector {
        throw detect::RuleTable::LoadError::missing();
    };
    context.liveEnvironment = [&](const std::filesystem::path&, bool cloud,
                                  std::shared_ptr<EarlyKeychainReads>) -> PouchEnvironment {
        liveAsked = true;
        EXPECT_TRUE(cloud);
        throw CoreError("unavailable", "the Secret Service is not running");
    };
    const Wire::Environment env{{"MORVANE_PREVIEW", "1"}};
    if (AgentEnvironment::honoursDevSwitches) {
        auto built = Built::build(env, context);
        EXPECT_TRUE(built.preview);
        EXPECT_FALSE(liveAsked);
        EXPECT_EQ(built.rulesLoad->failure(), RulesFailure::missing);
    } else {
        EXPECT_THROW(Built::build(env, context), CoreError);
        EXPECT_TRUE(liveAsked);
    }
    // The live assembly's failure is the engine's opening error.
    liveAsked = false;
    try {
        Built::build({}, context);
        ADD_FAILURE() << "the live assembly opened without a keychain";
    } catch (...) {
        EXPECT_EQ(PouchEnvironment::openFailure(std::current_exception()), PouchEnvironment::OpenFailure::keychain);
    }
    EXPECT_TRUE(liveAsked);
}

}  // namespace
}  // namespace morvane
