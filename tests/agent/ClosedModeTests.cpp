/*
 * Checks how the agent answers while its pouch could not be opened. An opening error is sorted
 * into an OpeningProblem, whose refusal and word then drive both the placeholder ClosedPouch and
 * the ClosedAgent that serves it on a real Unix socket. The tests climb that path in order: the
 * mapping from error code to words, the answers for operations the keyring fails, the
 * placeholder's own answers, and whole request lines through the server. Tasks and server work run
 * on a ManualExecutor, so nothing on it advances until a test drains it, directly or through
 * failureOf and exchange.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

#include "AgentTestSupport.h"
#include "MorvaneAgent/ClosedMode.h"
#include "SocketExchange.h"

namespace morvane {
namespace {

using testing::AgentTempDir;
using OpenFailure = PouchEnvironment::OpenFailure;

// Runs the task to its end and hands back the PouchError it failed with. A task that succeeds, or
// throws something else, yields a cancelled error reading "no failure"; no test here expects that
// one, so the caller's comparison fails instead of passing by accident.
template <class T>
PouchError failureOf(ManualExecutor& main, Task<T> task) {
    std::optional<PouchError> error;
    // Kept apart from error, which stays empty both for a task that succeeded and for one that
    // never ended.
    bool finished = false;
    spawn(main, std::move(task), [&](Outcome<T> outcome) {
        finished = true;
        // The outcome holds either a value or the exception; value() rethrows the latter, which is
        // the only way the error gets out here.
        try {
            (void)outcome.value();
        } catch (const PouchError& e) {
            error = e;
        } catch (...) {
        }
    });
    main.drain();
    EXPECT_TRUE(finished);
    return error.value_or(PouchError(PouchError::Code::cancelled, LocalizedText("no failure")));
}

TEST(ClosedMode, RefusalFollowsTheProblem) {
    // The first two fields are the input, the last two what the refusal must carry. One failure
    // can lead to several words: keychain with "auth-failed" gives closedKeychainRefused, with
    // "keychain-error" closedKeychainError.
    struct Case {
        OpenFailure failure;
        std::string errorCode;
        PouchError::Code code;
        AgentWord word;
    };
    const std::vector<Case> cases = {
        {OpenFailure::locked, "locked", PouchError::Code::locked, AgentWord::closedUnlock},
        {OpenFailure::keychain, "", PouchError::Code::internal, AgentWord::closedKeychain},
        {OpenFailure::keychain, "unavailable", PouchError::Code::internal, AgentWord::closedKeychain},
        {OpenFailure::keychain, "not-entitled", PouchError::Code::internal, AgentWord::closedKeychainRefused},
        {OpenFailure::keychain, "auth-failed", PouchError::Code::internal, AgentWord::closedKeychainRefused},
        {OpenFailure::keychain, "keychain-error", PouchError::Code::internal, AgentWord::closedKeychainError},
        {OpenFailure::folder, "disk", PouchError::Code::internal, AgentWord::closedFolder},
        {OpenFailure::other, "bad-envelope", PouchError::Code::internal, AgentWord::closedOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorCode);
        // As the opening's error makes it.
        const OpeningProblem problem = OpeningProblem::of(std::make_exception_ptr(CoreError(c.errorCode, "x")));
        // The row without a code stands for a keychain problem built directly, not from an error,
        // so only its refusal is checked; it must read the same as "unavailable".
        if (!c.errorCode.empty()) {
            EXPECT_EQ(problem, (OpeningProblem{c.failure, c.errorCode}));
            EXPECT_EQ(problem.word(), c.word);
        }
        const auto refusal = OpeningProblem{c.failure, c.errorCode}.refusal();
        EXPECT_EQ(refusal.code, c.code);
        // Must be an ASSERT: the next check dereferences the message.
        ASSERT_TRUE(refusal.message);
        EXPECT_EQ(*refusal.message, AgentWords::both(c.word));
        EXPECT_FALSE(refusal.itemId);
    }
    // The loop compares refusals with the word table itself, so a changed text would still pass
    // there; this pins one sentence literally.
    EXPECT_EQ(AgentWords::t(AgentWord::closedKeychain, Language::en),
              "The keyring isn't answering, so Morvane can't reach its keys. Check that your desktop's keyring is "
              "running, or log out and log in again. Morvane tries again by itself.");
    // A keyring that answers is never said not to, in either language.
    for (const AgentWord word : {AgentWord::closedKeychainRefused, AgentWord::closedKeychainError}) {
        EXPECT_EQ(AgentWords::t(word, Language::en).find("isn't answering"), std::string::npos);
        EXPECT_EQ(AgentWords::t(word, Language::ko).find("응답하지 않아"), std::string::npos);
    }
    // Neither an error that is no engine error nor none at all names a code.
    EXPECT_EQ(OpeningProblem::of(std::make_exception_ptr(std::runtime_error("x"))), OpeningProblem{OpenFailure::other});
    // A null exception_ptr cannot be rethrown to learn its type, so it needs an answer of its own.
    EXPECT_EQ(OpeningProblem::of(nullptr), OpeningProblem{OpenFailure::other});
}

// Once the pouch is open, an operation the keyring fails says that this
// operation was not done and is the person's to try again (nothing tries it
// by itself, unlike the closed mode's opening), and a keyring that answered
// too slowly is not said to be silent; other failures keep their own
// answers, and without the words set (a program other than the agent) the
// plain answers stay.
TEST(ClosedMode, AnOperationTheKeyringFailsSaysItWasNotDone) {
    const auto answer = [](const char* code) {
        return pouchErrorFrom(std::make_exception_ptr(CoreError(code, "Secret Service: create item: x")));
    };
    // These three are taken before the words are set: two serve as the baseline for the end of the
    // test, and locked shows that setting the words leaves that answer alone.
    const PouchError plainUnavailable = answer("unavailable");
    const PouchError plainRefused = answer("keychain-error");
    const PouchError locked = answer("locked");
    // The words outlive this call and change what pouchErrorFrom returns from here on, which is
    // why the test clears them again below.
    setKeyringWords(OpeningProblem::keyringWords());
    struct Case {
        const char* code;
        PouchError expected;
    };
    // Built while the words are set, so "exists" is compared with what "bad-envelope" gives under
    // the same words. The exact messages also show that the "Secret Service" text of the engine's
    // error does not reach the person.
    const std::vector<Case> cases = {
        {"unavailable", PouchError(PouchError::Code::internal, AgentWords::both(AgentWord::opKeychainNoAnswer))},
        {"keychain-error", PouchError(PouchError::Code::internal, AgentWords::both(AgentWord::opKeychainError))},
        {"locked", locked},
        {"exists", answer("bad-envelope")},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.code), c.expected) << c.code;
    // Equality above only ties the answers to the word table; these searches hold the wording of
    // the table itself.
    for (const char* code : {"unavailable", "keychain-error"}) {
        SCOPED_TRACE(code);
        const LocalizedText said = *answer(code).message;
        EXPECT_NE(said.en.find("Morvane didn't do that. Try again"), std::string::npos) << said.en;
        EXPECT_NE(said.ko.find("작업을 하지 않았습니다"), std::string::npos) << said.ko;
        EXPECT_NE(said.ko.find("다시 시도하십시오"), std::string::npos) << said.ko;
        EXPECT_EQ(said.en.find("by itself"), std::string::npos) << said.en;
        EXPECT_EQ(said.ko.find("스스로"), std::string::npos) << said.ko;
        EXPECT_EQ(said.en.find("isn't answering"), std::string::npos) << said.en;
    }
    setKeyringWords({});
    EXPECT_EQ(answer("unavailable"), plainUnavailable);
    // The words change the code as well as the text: "unavailable" is unsupported without them and
    // internal with them.
    EXPECT_EQ(plainUnavailable.code, PouchError::Code::unsupported);
    EXPECT_EQ(answer("keychain-error"), plainRefused);
}

TEST(ClosedMode, PlaceholderPouchAnswers) {
    ManualExecutor main;
    ClosedPouch pouch(OpeningProblem{OpenFailure::locked}.refusal(), [] { return "desk"; });
    const auto state = pouch.state();
    EXPECT_FALSE(state.exists);
    EXPECT_TRUE(state.locked);
    EXPECT_EQ(state.limit, 100);
    EXPECT_EQ(state.count, 0);
    EXPECT_EQ(state.setup, PouchSetup::waitingForICloud);
    EXPECT_EQ(state.sync.status, SyncState::Status::paused);
    EXPECT_EQ(state.thisMac, "desk");
    EXPECT_FALSE(state.update);
    // The closed mode's own settings, field by field (not the model's
    // defaults, which may change on their own).
    const PouchSettings settings = pouch.settings();
    EXPECT_TRUE(settings.openAtLogin);
    EXPECT_EQ(settings.hotkey, "ctrl+opt+cmd+v");
    EXPECT_EQ(settings.clipboardSeconds, 30);
    EXPECT_EQ(settings.lockMode, LockMode::withMac);
    EXPECT_FALSE(settings.language);
    EXPECT_EQ(settings.appearance, Appearance::system);
    EXPECT_TRUE(settings.dockIconWhileOpen);
    EXPECT_EQ(settings.updates, UpdateMode::automatic);
    EXPECT_TRUE(pouch.items().empty() && pouch.deleted().empty() && pouch.history(10).empty() &&
                pouch.devices().empty());
    EXPECT_TRUE(pouch.observe([](PouchChange) { FAIL() << "the closed pouch never changes"; }));

    // A copy, so it keeps the locked reason when pouch.refusal is replaced below.
    const auto refusal = pouch.refusal;
    EXPECT_EQ(failureOf(main, pouch.copy("a", CopyVariant::value, "copy a")), refusal);
    EXPECT_EQ(failureOf(main, pouch.unlock("open")), refusal);
    EXPECT_EQ(failureOf(main, pouch.setSettings(PouchSettings{})), refusal);
    EXPECT_EQ(failureOf(main, pouch.delete_("a")), refusal);
    EXPECT_EQ(failureOf(main, pouch.deleteMany({"a", "b"})), refusal);
    // An empty list is answered as notFound even while closed, so that answer wins over the
    // refusal.
    EXPECT_EQ(failureOf(main, pouch.deleteMany({})).code, PouchError::Code::notFound);
    EXPECT_EQ(failureOf(main, pouch.removeDevice("d", SecretBytes(std::string_view("pw")))), refusal);
    // Making a pouch is unsupported here whatever the problem is, and does not carry the refusal's
    // text.
    EXPECT_EQ(failureOf(main, pouch.createPouch()), PouchError(PouchError::Code::unsupported));

    // A new problem: the same service now refuses with the new reason.
    pouch.refusal = OpeningProblem{OpenFailure::folder}.refusal();
    // The first refusal's code was locked and the folder's is internal, so this passes only if the
    // refusal is read at the call, not when the pouch was made.
    EXPECT_EQ(failureOf(main, pouch.tuckIn(Draft{})).code, PouchError::Code::internal);
}

TEST(ClosedMode, ServesHelloRefusesTheRestAndFreesTheSocket) {
    AgentTempDir dir;
    ManualExecutor main;
    const std::string path = dir / "agent.sock";
    std::vector<std::string> calls;
    auto status = std::make_shared<testing::StatusRecorder>(calls);
    // Declared after the executor, path and call list that its callbacks and recorder use, so it
    // is destroyed before them.
    ClosedAgent closed(
        OpenFailure::locked, [] { return Language::en; }, status,
        [&](std::shared_ptr<WireDispatcher> dispatcher) {
            return liveServerStarter([&] { return ServerSettings{path, PeerPolicy(true), CodeIdentity()}; },
                                     main)(std::move(dispatcher));
        },
        [] { return "desk"; });
    closed.start();
    // Stops the test here if no server started, since everything below talks to it.
    ASSERT_NE(closed.server(), nullptr);
    EXPECT_EQ(status->problem, AgentWords::t(AgentWord::closedUnlock, Language::en));

    const auto hello = testing::exchange(main, path, R"({"v":1,"id":1,"op":"hello","args":{}})");
    EXPECT_NE(hello.find(R"("ok":true)"), std::string::npos) << hello;
    // Each exchange opens its own connection, so this request arrives without a hello before it on
    // the same one.
    const auto state = WireResponse::fromLine(testing::exchange(main, path, R"({"v":1,"id":2,"op":"state","args":{}})"));
    EXPECT_FALSE(state.ok);
    EXPECT_EQ(state.id, 2);
    // The refusal survives the trip through the wire line whole, in both languages, while the
    // status text above is in the one language the agent was given.
    EXPECT_EQ(state.error, OpeningProblem{OpenFailure::locked}.refusal());

    // Another kind of failure changes the text and both refusals.
    closed.update(OpenFailure::keychain);
    EXPECT_EQ(status->problem, AgentWords::t(AgentWord::closedKeychain, Language::en));
    // The same socket path still answers after the update, without a new start.
    const auto items = WireResponse::fromLine(testing::exchange(main, path, R"({"v":1,"id":3,"op":"items","args":{}})"));
    EXPECT_EQ(items.error, OpeningProblem{OpenFailure::keychain}.refusal());
    EXPECT_EQ(closed.pouch().refusal.code, PouchError::Code::internal);

    closed.stop();
    struct stat info {};
    // lstat looks at the path itself, so a nonzero result means the socket's entry is gone.
    EXPECT_NE(::lstat(path.c_str(), &info), 0) << "the socket file stays after stop";
    EXPECT_EQ(calls.back(), "status.remove");
}

}  // namespace
}  // namespace morvane
