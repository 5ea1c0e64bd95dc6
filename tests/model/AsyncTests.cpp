/*
 * Drives coroutine tasks by hand through a ManualExecutor, so a test decides when queued work runs
 * and can look at the state between steps. Most tests build a Task, start it with spawn or
 * runUntilDone, and complete a CompletionSource, sometimes from another thread. Results come back
 * as a return value or as an Outcome given to a callback. A spawned task moves only when the
 * executor is drained, so the order of setValue, drain and the checks matters. The surface and the
 * cancellation a task sees are followed across waits and into child tasks.
 */
#include "model/Async/Task.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace morvane;

namespace {

Task<int> answer() { co_return 42; }

// Takes the inner task by value and moves it into co_await, so the awaiting frame owns it. Nested
// twice around answer(), this gives 42 + 1 + 1 = 44.
Task<int> addOne(Task<int> inner) {
    const int v = co_await std::move(inner);
    co_return v + 1;
}

Task<void> thrower() {
    throw std::runtime_error("boom");
    // Never reached, but its presence makes the function a coroutine. Without it the throw would
    // happen in the call itself, before there was a Task to carry the exception.
    co_return;
}

Task<std::string> catches() {
    try {
        // The exception surfaces here, out of the co_await, so an ordinary try block around the
        // wait catches it.
        co_await thrower();
    } catch (const std::runtime_error& e) {
        co_return std::string("caught ") + e.what();
    }
    co_return "not thrown";
}

// Reads the surface before and after waiting for a result that another
// thread supplies.
Task<std::vector<PouchSurface>> surfacesAcrossWait(CompletionSource<int> source) {
    std::vector<PouchSurface> seen;
    seen.push_back(currentSurface());
    const int v = co_await source;
    seen.push_back(currentSurface());
    // A wrong value is recorded as agent, so in a window-bound run it shows up as a mismatch in
    // the third entry.
    seen.push_back(v == 5 ? currentSurface() : PouchSurface::agent);
    co_return seen;
}

Task<PouchSurface> childSurface(ManualExecutor& ex) {
    // Gives up the turn first, so the surface is read after a resumption by the executor and not
    // in the parent's own run.
    co_await YieldTo{ex};
    co_return currentSurface();
}

Task<std::vector<PouchSurface>> parentWithChildren(ManualExecutor& ex) {
    std::vector<PouchSurface> seen;
    seen.push_back(co_await childSurface(ex));                                         // inherits
    seen.push_back(co_await withSurface(PouchSurface::agent, childSurface(ex)));       // bound
    seen.push_back(currentSurface());                                                  // own again
    co_return seen;
}

// Passed by value into a coroutine, it lives in the coroutine's frame, so the use count of alive
// tells whether that frame still exists.
struct Tracker {
    std::shared_ptr<int> alive;
};

Task<int> holdsTracker(Tracker t) { co_return *t.alive; }

}  // namespace

TEST(Task, IsLazyAndReturnsValues) {
    ManualExecutor ex;
    bool started = false;
    // The flag is a parameter and not a capture: parameters are copied into the coroutine frame,
    // while captures stay in the lambda object and could be gone when the body runs.
    auto body = [](bool* flag) -> Task<int> {
        *flag = true;
        co_return 1;
    };
    Task<int> t = body(&started);
    EXPECT_FALSE(started);
    EXPECT_EQ(runUntilDone(ex, std::move(t)), 1);
    EXPECT_TRUE(started);
    EXPECT_EQ(runUntilDone(ex, addOne(addOne(answer()))), 44);
}

TEST(Task, ExceptionsPropagate) {
    ManualExecutor ex;
    EXPECT_THROW(runUntilDone(ex, thrower()), std::runtime_error);
    EXPECT_EQ(runUntilDone(ex, catches()), "caught boom");
    std::exception_ptr seen;
    // A spawned task has no awaiter to throw into, so its exception is handed to the callback
    // inside the Outcome and drain returns normally.
    spawn(ex, thrower(), [&seen](Outcome<void> o) { seen = o.error(); });
    ex.drain();
    ASSERT_TRUE(seen);
    EXPECT_THROW(std::rethrow_exception(seen), std::runtime_error);
}

TEST(Task, UnstartedTaskFreesItsFrame) {
    auto alive = std::make_shared<int>(3);
    {
        Task<int> t = holdsTracker(Tracker{alive});
        // One count is the local pointer, the other the copy in the suspended frame; the temporary
        // Tracker is already gone.
        EXPECT_EQ(alive.use_count(), 2);
    }
    EXPECT_EQ(alive.use_count(), 1);
    // Spawned work that the executor drops without running is freed as well.
    {
        ManualExecutor ex;
        // Never drained, so the task is still queued when ex is destroyed at the end of this
        // block, and its frame must go with it.
        spawn(ex, holdsTracker(Tracker{alive}));
        EXPECT_EQ(alive.use_count(), 2);
    }
    EXPECT_EQ(alive.use_count(), 1);
}

TEST(Task, SurfaceSurvivesResumptionFromAnotherThread) {
    ManualExecutor ex;
    CompletionSource<int> source(ex);
    EXPECT_EQ(currentSurface(), PouchSurface::agent);
    std::vector<PouchSurface> seen;
    spawn(ex, withSurface(PouchSurface::window, surfacesAcrossWait(source)),
          [&seen](Outcome<std::vector<PouchSurface>> o) { seen = o.value(); });
    // Runs the task up to its wait on source; one surface is recorded by then, but seen stays
    // empty until the callback runs.
    ex.drain();
    // Suspended: outside the task the default is back.
    EXPECT_EQ(currentSurface(), PouchSurface::agent);
    // The thread holds its own copy of source, and the join makes sure the value is set before the
    // checks below, so an empty seen cannot be a matter of timing.
    std::thread([source] { source.setValue(5); }).join();
    EXPECT_TRUE(seen.empty());  // resumption waits for the executor
    ex.drain();
    EXPECT_EQ(seen, (std::vector<PouchSurface>{PouchSurface::window, PouchSurface::window, PouchSurface::window}));
    EXPECT_EQ(currentSurface(), PouchSurface::agent);
}

// A worker that posts what it found to the executor and then completes:
// the waiter goes on after those posts, also when the result came before it
// waited.
Task<void> handOverThenWait(ManualExecutor& ex, CompletionSource<int> source, std::vector<std::string>& order) {
    // The join puts both the post and the result in place before the co_await. If waiting on a
    // finished source went straight on, "went on" would be recorded ahead of the post still in the
    // queue. It also keeps the reference captures valid for the thread's whole life.
    std::thread([&ex, source, &order] {
        ex.post([&order] { order.push_back("handed over"); });
        source.setValue(1);
    }).join();
    co_await source;
    order.push_back("went on");
}

TEST(Task, AWaiterGoesOnAfterWhatTheProducerPostedBeforeCompleting) {
    ManualExecutor ex;
    std::vector<std::string> order;
    runUntilDone(ex, handOverThenWait(ex, CompletionSource<int>(ex), order));
    EXPECT_EQ(order, (std::vector<std::string>{"handed over", "went on"}));
}

TEST(Task, InterleavedTasksEachSeeTheirOwnSurface) {
    ManualExecutor ex;
    CompletionSource<int> a(ex), b(ex);
    std::vector<PouchSurface> seenA, seenB;
    spawn(ex, withSurface(PouchSurface::window, surfacesAcrossWait(a)),
          [&seenA](Outcome<std::vector<PouchSurface>> o) { seenA = o.value(); });
    spawn(ex, surfacesAcrossWait(b), [&seenB](Outcome<std::vector<PouchSurface>> o) { seenB = o.value(); });
    ex.drain();
    // Completed in the opposite order to the spawns, so a surface left over from the task that ran
    // last would show in the other's list. The second task is unbound and sees the default, agent.
    b.setValue(5);
    ex.drain();
    a.setValue(5);
    ex.drain();
    EXPECT_EQ(seenA, (std::vector<PouchSurface>(3, PouchSurface::window)));
    EXPECT_EQ(seenB, (std::vector<PouchSurface>(3, PouchSurface::agent)));
}

TEST(Task, ChildrenInheritUnlessBound) {
    ManualExecutor ex;
    // The parent is bound to window: the first child inherits it, the second is bound to agent,
    // and the parent's own read afterwards must be window again.
    auto seen = runUntilDone(ex, withSurface(PouchSurface::window, parentWithChildren(ex)));
    EXPECT_EQ(seen, (std::vector<PouchSurface>{PouchSurface::window, PouchSurface::agent, PouchSurface::window}));
    // A SurfaceScope around spawn gives an unbound root task its surface.
    {
        SurfaceScope scope(PouchSurface::window);
        EXPECT_EQ(currentSurface(), PouchSurface::window);
        // Starts as the value not expected, so the check also fails if the callback never runs.
        PouchSurface got = PouchSurface::agent;
        spawn(ex, childSurface(ex), [&got](Outcome<PouchSurface> o) { got = o.value(); });
        ex.drain();
        EXPECT_EQ(got, PouchSurface::window);
    }
    EXPECT_EQ(currentSurface(), PouchSurface::agent);
}

// The cancellation a task sees before and after a wait, through a child.
Task<std::shared_ptr<Cancellation>> seenCancellation() { co_return co_await currentCancellation(); }

// Records four entries: read directly, through a child, through a child after the wait, and
// through a child bound to own. The first three must be the parent's, which shows that neither a
// child nor a resumption loses it.
Task<std::vector<std::shared_ptr<Cancellation>>> cancellationsAcrossWait(CompletionSource<int> source,
                                                                          std::shared_ptr<Cancellation> own) {
    std::vector<std::shared_ptr<Cancellation>> seen;
    seen.push_back(co_await currentCancellation());
    seen.push_back(co_await seenCancellation());
    co_await source;
    seen.push_back(co_await seenCancellation());
    seen.push_back(co_await withCancellation(own, seenCancellation()));
    co_return seen;
}

TEST(Task, ChildrenCarryTheCancellationTheyWereGivenOrTheirParents) {
    ManualExecutor executor;
    const auto parent = Cancellation::make(executor);
    const auto own = Cancellation::make(executor);
    CompletionSource<int> source(executor);
    // Empty until the callback runs, which tells a task that is still waiting from one that has
    // finished.
    std::optional<Outcome<std::vector<std::shared_ptr<Cancellation>>>> seen;
    spawn(executor, withCancellation(parent, cancellationsAcrossWait(source, own)),
          [&](Outcome<std::vector<std::shared_ptr<Cancellation>>> o) { seen.emplace(std::move(o)); });
    executor.drain();
    ASSERT_FALSE(seen.has_value()) << "the task did not wait";
    std::thread([source] { source.setValue(1); }).join();
    executor.drain();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->value(), (std::vector<std::shared_ptr<Cancellation>>{parent, parent, parent, own}));
    // Unbound work carries none.
    EXPECT_EQ(runUntilDone(executor, seenCancellation()), nullptr);
}

TEST(Cancellation, MarksAtOnceAndRunsWatchersOnceOnTheExecutorUnlessDropped) {
    ManualExecutor executor;
    const auto gone = Cancellation::make(executor);
    int kept = 0, dropped = 0, late = 0;
    // The returned handle keeps the watcher registered, so it must be held; resetting it, as done
    // with drop below, takes the watcher out before the cancel.
    auto keep = gone->watch([&] { ++kept; });
    auto drop = gone->watch([&] { ++dropped; });
    drop.reset();
    // Cancels twice from another thread: the mark is visible right after the join, while the
    // watcher waits for drain and still runs only once.
    std::thread([gone] {
        gone->cancel();
        gone->cancel();
    }).join();
    EXPECT_TRUE(gone->cancelled());
    EXPECT_EQ(kept, 0) << "a watcher ran off the executor";
    executor.drain();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    // Watching what has already fired runs on the executor's next turn.
    auto after = gone->watch([&] { ++late; });
    EXPECT_EQ(late, 0);
    executor.drain();
    EXPECT_EQ(late, 1);
    EXPECT_EQ(kept, 1);
}

TEST(CompletionSource, FirstCompletionWinsAndErrorsReachTheWaiter) {
    ManualExecutor ex;
    CompletionSource<int> s(ex);
    // The return value says whether this call completed the source. Later values and errors are
    // turned down, and the waiter, which starts only afterwards, still gets 1.
    EXPECT_TRUE(s.setValue(1));
    EXPECT_FALSE(s.setValue(2));
    EXPECT_FALSE(s.setException(std::make_exception_ptr(std::runtime_error("late"))));
    auto wait = [](CompletionSource<int> src) -> Task<int> { co_return co_await src; };
    EXPECT_EQ(runUntilDone(ex, wait(s)), 1);

    CompletionSource<int> failing(ex);
    failing.setException(std::make_exception_ptr(std::logic_error("no")));
    EXPECT_THROW(runUntilDone(ex, wait(failing)), std::logic_error);
}

namespace {
using Callbacks = std::vector<std::function<void(int)>>;

// Hands the producer side to a callback list (as a prompt or a cloud call
// would) and keeps only the awaiter.
Task<int> waitForCallback(ManualExecutor& e, std::shared_ptr<Callbacks> callbacks) {
    // The source is local to this lambda, so once it returns the copy in the callback list is the
    // only producer left. Keeping src in the coroutine frame instead would hold the source alive
    // while the task waits, and dropping the callback would never end the wait.
    auto awaiter = [&] {
        CompletionSource<int> src(e);
        callbacks->push_back([src](int v) { src.setValue(v); });
        return src.operator co_await();
    }();
    co_return co_await awaiter;
}
}  // namespace

TEST(CompletionSource, DroppedSourceAbandonsTheWaiter) {
    ManualExecutor ex;
    auto callbacks = std::make_shared<Callbacks>();
    std::optional<Outcome<int>> got;
    spawn(ex, waitForCallback(ex, callbacks), [&got](Outcome<int> o) { got = std::move(o); });
    ex.drain();
    ASSERT_EQ(callbacks->size(), 1u);
    EXPECT_FALSE(got);
    callbacks->clear();  // the callback is dropped without ever being called
    ex.drain();
    ASSERT_TRUE(got);
    // Dropping the last producer completes the wait with an error, which value() rethrows.
    EXPECT_THROW(got->value(), AbandonedError);

    // Called normally, the value arrives.
    spawn(ex, waitForCallback(ex, callbacks), [&got](Outcome<int> o) { got = std::move(o); });
    ex.drain();
    (*callbacks)[0](9);
    ex.drain();
    EXPECT_EQ(got->value(), 9);
}

TEST(RunOnWorker, ResultsComeBackOnTheMainThread) {
    ManualExecutor ex;
    const auto mainThread = std::this_thread::get_id();
    // Checks three things after the wait: the work ran on another thread, the task went on on the
    // main thread, and the window surface survived the trip.
    auto job = [](ManualExecutor& e, std::thread::id main) -> Task<bool> {
        auto workerId = co_await runOnWorker(e, [] { return std::this_thread::get_id(); });
        co_return workerId != main && std::this_thread::get_id() == main && currentSurface() == PouchSurface::window;
    };
    EXPECT_TRUE(runUntilDone(ex, withSurface(PouchSurface::window, job(ex, mainThread))));
    auto failing = [](ManualExecutor& e) -> Task<void> {
        // Covers work without a result: the exception thrown on the worker must cross back and
        // come out of the co_await.
        co_await runOnWorker(e, []() -> void { throw std::runtime_error("worker failed"); });
    };
    EXPECT_THROW(runUntilDone(ex, failing(ex)), std::runtime_error);
}

TEST(ManualExecutor, DelayedWorkRunsInDueOrderAndCancels) {
    ManualExecutor ex;
    std::vector<int> order;
    ex.postAfter(5, [&order] { order.push_back(5); });
    ex.postAfter(1, [&order] { order.push_back(1); });
    auto c = ex.postAfter(3, [&order] { order.push_back(3); });
    ex.postAfter(5, [&order] { order.push_back(6); });
    ex.post([&order] { order.push_back(0); });
    // Only the undelayed post is due at 0.5, hence one item run. The following advance(10) moves
    // the clock to 10.5 and runs the work due at 1 and 5; the two entries due at 5 run in the
    // order they were posted.
    EXPECT_EQ(ex.advance(0.5), 1u);
    c->cancel();
    ex.advance(10);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 5, 6}));
    c->cancel();  // again: nothing
    EXPECT_EQ(ex.now(), 10.5);
}

TEST(ManualExecutor, RunPendingLeavesNewWorkQueued) {
    ManualExecutor ex;
    int ran = 0;
    // Work posted by running work is left for a later turn: runPending runs only the outer
    // function and returns 1, one item stays queued, and drain then runs it, bringing ran to 2.
    ex.post([&ex, &ran] {
        ++ran;
        ex.post([&ran] { ++ran; });
    });
    EXPECT_EQ(ex.runPending(), 1u);
    EXPECT_EQ(ex.queued(), 1u);
    EXPECT_EQ(ex.drain(), 1u);
    EXPECT_EQ(ran, 2);
}
