// Presence confirmation reuse, caps and expiry on a hand-driven scheduler,
// clock and executor.

#include <gtest/gtest.h>

#include <deque>

#include "PouchCore/Ports/AuthSession.h"
#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/MemoryAuthenticator.h"
#include "PouchCore/Ports/TestClock.h"
#include "TestSupport.h"

namespace morvane {
namespace {

using testing::pouchErrorOf;

// Runs one AuthSession without real time or real prompts. The session is built by a member
// initializer that calls makeSession, so clock, scheduler and auth must stay declared before it.
// Tests count prompts through auth->reasons and notices through expired.
class AuthSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<AuthSession> makeSession(std::shared_ptr<Authenticator> auth) {
        auto s = AuthSession::create(std::move(auth), TestClock::function(clock), scheduler);
        s->onExpire = [this] { ++expired; };
        return s;
    }

    // Moves the clock and the scheduler together.
    void advance(double seconds) {
        // The clock goes first, so a job that runs inside the scheduler's advance already reads
        // the new time.
        clock->advance(seconds);
        scheduler->advance(seconds);
    }

    // Drives the coroutine to its end on the manual executor. The result is either the context
    // already held or a new one from a prompt, so comparing pointers tells reuse from prompting.
    std::shared_ptr<AuthContext> confirm() { return runUntilDone(executor, session->authenticate("copy a thing")); }

    ManualExecutor executor;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(dateFromSeconds(1'800'000'000));
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<MemoryAuthenticator> auth = std::make_shared<MemoryAuthenticator>();
    std::shared_ptr<AuthSession> session = makeSession(auth);
    int expired = 0;
};

TEST_F(AuthSessionTest, ReuseRunsFromTheLatestUseWithoutACap) {
    auto first = confirm();
    // Each call comes 29 s after the one before and so stays inside the 30 s window, though the
    // last is 87 s after the prompt. Measuring from the prompt instead would fail at 58 s.
    for (double step : {29.0, 29.0, 29.0}) {  // calls at 29, 58, 87 s
        advance(step);
        EXPECT_EQ(confirm(), first);
    }
    EXPECT_EQ(auth->reasons.size(), 1u);
    EXPECT_EQ(session->reuses(), 3);

    // The window closes at 30 s but the expiry comes at 30.5 s. In between, the context is still
    // held but no longer reusable, so the new prompt replaces it, resets the reuse count and gives
    // no expiry notice.
    advance(30.001);  // just past the window, before the expiry
    auto second = confirm();
    EXPECT_NE(second, first);
    EXPECT_EQ(auth->reasons.size(), 2u);
    EXPECT_FALSE(first->isValid());  // replaced quietly
    EXPECT_EQ(expired, 0);
    EXPECT_EQ(session->reuses(), 0);
}

TEST_F(AuthSessionTest, WindowEdges) {
    auto first = confirm();
    advance(30);  // exactly 30 s still reuses
    EXPECT_EQ(session->reusableContext(), first);
    EXPECT_EQ(confirm(), first);

    // Only the clock moves here; the scheduler cannot run backwards. A negative time since the
    // last use must not count as recent.
    clock->advance(-0.001);  // a clock set back before the last use
    EXPECT_EQ(session->reusableContext(), nullptr);
    clock->advance(0.001);
    EXPECT_EQ(session->reusableContext(), first);

    // The session still holds this context, so it must ask the context itself whether it is valid,
    // not just look at the time.
    first->invalidate();  // withdrawn by someone else, e.g. on lock
    EXPECT_EQ(session->reusableContext(), nullptr);
    EXPECT_NE(confirm(), first);
    EXPECT_EQ(auth->reasons.size(), 2u);
}

TEST_F(AuthSessionTest, WindowCapSharesOnePromptWithThreeCalls) {
    // The cap counts reuses, not calls: one prompt and three reuses make four calls, and the fifth
    // prompts at 4 s, well inside the window.
    session->maxReuses = 3;
    auto first = confirm();
    for (int i = 0; i < 3; ++i) {
        advance(1);
        EXPECT_EQ(confirm(), first);
    }
    EXPECT_EQ(auth->reasons.size(), 1u);
    advance(1);
    auto fifth = confirm();
    EXPECT_NE(fifth, first);
    EXPECT_EQ(auth->reasons.size(), 2u);
    EXPECT_FALSE(first->isValid());
    EXPECT_EQ(expired, 0);  // replaced without onExpire
}

TEST_F(AuthSessionTest, ExpiresThirtyAndAHalfSecondsAfterTheLastUse) {
    auto ctx = confirm();
    advance(20);
    confirm();  // reuse re-arms the expiry
    // The reuse at 20 s moves the expiry from 30.5 s to 50.5 s. At 50.4 s the context must still
    // be valid, and the last 0.1 s ends it.
    advance(30.4);
    EXPECT_TRUE(ctx->isValid());
    EXPECT_EQ(expired, 0);
    advance(0.1);
    EXPECT_FALSE(ctx->isValid());
    EXPECT_EQ(session->context(), nullptr);
    EXPECT_FALSE(session->lastAuthAt());
    EXPECT_EQ(session->reuses(), 0);
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(scheduler->pending(), 0u);

    session->end(true);  // ending an empty session calls nothing
    EXPECT_EQ(expired, 1);
}

TEST_F(AuthSessionTest, LockModeAlwaysPromptsEveryTimeAndExpiresInHalfASecond) {
    // The window shrinks to nothing, so even a call at the same instant prompts again. The half
    // second of grace remains, to let the confirmed action use its context: valid at 0.49 s, gone
    // at 0.5 s.
    session->mode = LockMode::always;
    auto first = confirm();
    EXPECT_EQ(session->reusableContext(), nullptr);
    auto second = confirm();
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->isValid());
    EXPECT_EQ(auth->reasons.size(), 2u);
    EXPECT_EQ(expired, 0);
    advance(0.49);
    EXPECT_TRUE(second->isValid());
    advance(0.01);
    EXPECT_FALSE(second->isValid());
    EXPECT_EQ(expired, 1);
}

TEST_F(AuthSessionTest, FailedPromptsLeaveTheSessionEmpty) {
    struct Case {
        MemoryAuthenticator::Outcome outcome;
        PouchError::Code code;
        bool hasMessage;
    };
    // Only a cancel comes without a message; the other two outcomes carry one.
    for (const Case c : {Case{MemoryAuthenticator::Outcome::cancel, PouchError::Code::cancelled, false},
                         Case{MemoryAuthenticator::Outcome::fail, PouchError::Code::authFailed, true},
                         Case{MemoryAuthenticator::Outcome::notInteractive, PouchError::Code::locked, true}}) {
        // The previous round left a failing outcome set, and each round needs a successful prompt
        // first to have a context to lose.
        auth->outcome = MemoryAuthenticator::Outcome::allow;
        auto held = confirm();
        advance(30.2);  // not reusable any more (but not expired): the next call prompts
        auth->outcome = c.outcome;
        PouchError e = pouchErrorOf([&] { confirm(); });
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message.has_value(), c.hasMessage);
        EXPECT_FALSE(e.itemId);
        // A failed prompt also withdraws the old context and cancels its expiry job, so no late
        // onExpire can follow.
        EXPECT_FALSE(held->isValid());
        EXPECT_EQ(session->context(), nullptr);
        EXPECT_FALSE(session->lastAuthAt());
        EXPECT_EQ(session->reuses(), 0);
        EXPECT_FALSE(session->expiryPending());
        EXPECT_EQ(scheduler->pending(), 0u);
    }
    EXPECT_EQ(expired, 0);
}

// An authenticator whose prompts stay open until the test answers them.
class GatedAuthenticator final : public Authenticator {
public:
    explicit GatedAuthenticator(Executor& e) : executor(e) {}
    // The gate is stored before the wait, and the stored copy shares its completion with the
    // awaited one, so setting a value on it resumes the call.
    Task<std::shared_ptr<AuthContext>> authenticate(std::string) override {
        CompletionSource<std::shared_ptr<AuthContext>> gate(executor);
        gates.push_back(gate);
        co_return co_await gate;
    }
    Executor& executor;
    // Kept in call order: gates[0] belongs to the first prompt.
    std::deque<CompletionSource<std::shared_ptr<AuthContext>>> gates;
};

TEST_F(AuthSessionTest, OverlappingPromptsLeaveNoStrayContext) {
    auto gated = std::make_shared<GatedAuthenticator>(executor);
    session = makeSession(gated);
    std::vector<std::shared_ptr<AuthContext>> results;
    auto collect = [&](Outcome<std::shared_ptr<AuthContext>> o) { results.push_back(o.value()); };
    spawn(executor, session->authenticate("one"), collect);
    spawn(executor, session->authenticate("two"), collect);
    // Both calls start before either is answered. Nothing is reusable yet, so each opens its own
    // prompt.
    executor.drain();
    ASSERT_EQ(gated->gates.size(), 2u);

    auto a = std::make_shared<MemoryAuthContext>();
    auto b = std::make_shared<MemoryAuthContext>();
    gated->gates[0].setValue(a);
    executor.drain();
    EXPECT_EQ(session->context(), a);
    gated->gates[1].setValue(b);
    executor.drain();
    ASSERT_EQ(results.size(), 2u);
    // The later answer wins. Both callers still receive a context, but the first caller's is no
    // longer valid.
    EXPECT_EQ(session->context(), b);
    EXPECT_FALSE(a->isValid());  // the replaced context is withdrawn
    EXPECT_TRUE(b->isValid());
}

TEST_F(AuthSessionTest, NoContextOutlivesItsSession) {
    auto ctx = confirm();
    EXPECT_EQ(scheduler->pending(), 1u);
    // The test still holds ctx, so releasing the session's pointer alone would leave it usable;
    // the session has to invalidate it as it goes.
    session.reset();
    EXPECT_FALSE(ctx->isValid());
    EXPECT_EQ(scheduler->pending(), 0u);  // the expiry job was cancelled
    advance(60);
    EXPECT_EQ(expired, 0);
}

TEST_F(AuthSessionTest, EndWithoutNoticeInvalidatesQuietly) {
    auto ctx = confirm();
    session->end(false);
    EXPECT_FALSE(ctx->isValid());
    EXPECT_EQ(expired, 0);
    EXPECT_EQ(scheduler->pending(), 0u);
    // A new context is needed here, since end(true) on an empty session gives no notice.
    auto again = confirm();
    session->end(true);
    EXPECT_EQ(expired, 1);
}

}  // namespace
}  // namespace morvane
