/*
 * Checks that an executor bound to the Qt event loop runs posted work on the main thread, in
 * order, and honours delays and cancellation. Each test creates its own executor on the main
 * thread, queues closures that record what happened, then spins the event loop until the records
 * show the expected state. Nothing queued can run until that spin, so checks placed before it see
 * only what posting or cancelling did by itself. The last test puts the scheduler and coroutines
 * on top of the same executor.
 */
#include "PouchUI/Qt/QtMainExecutor.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "PouchCore/Ports/MainQueueScheduler.h"
#include "model/Async/Task.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::spinFor;
using testing::spinUntil;

TEST(QtMainExecutor, RunsWorkFromManyThreadsOnTheMainThreadInPostOrder) {
    QtMainExecutor executor;
    QThread* const main = QThread::currentThread();
    std::mutex mutex;
    std::vector<std::vector<int>> seen(4);
    // Counted after the push, so 800 (4 threads of 200 posts) means every list is complete before
    // it is read.
    std::atomic<int> ran{0};
    std::atomic<bool> offMain{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                executor.post([&, t, i] {
                    if (QThread::currentThread() != main) offMain = true;
                    std::lock_guard lock(mutex);
                    seen[t].push_back(i);
                    ++ran;
                });
            }
        });
    }
    // The main thread blocks here without running its loop, so post must return without waiting
    // for the work to run.
    for (auto& p : posters) p.join();
    ASSERT_TRUE(spinUntil([&] { return ran == 800; }));
    EXPECT_FALSE(offMain);
    // Each thread's work runs in the order that thread posted it.
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), 200u);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(list[i], i);
    }
}

TEST(QtMainExecutor, WorkPostedByWorkRunsAfterWorkAlreadyQueued) {
    QtMainExecutor executor;
    std::vector<int> order;
    executor.post([&] {
        order.push_back(1);
        executor.post([&] { order.push_back(3); });
    });
    executor.post([&] { order.push_back(2); });
    ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(QtMainExecutor, DelayedWorkWaitsItsTimeAndRunsInDueOrder) {
    QtMainExecutor executor;
    std::vector<int> order;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    executor.postAfter(0.15, [&] { order.push_back(150); });
    executor.postAfter(0.05, [&] {
        firstAt = std::chrono::steady_clock::now() - start;
        order.push_back(50);
    });
    executor.postAfter(0, [&] { order.push_back(0); });
    // A delay of zero or less is due at once and keeps post order: 0 was posted first, so it comes
    // before -3, and both precede 50 and 150.
    executor.postAfter(-3, [&] { order.push_back(-3); });
    ASSERT_TRUE(spinUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{0, -3, 50, 150}));
    // Only lower bounds are checked, since a busy machine may run a timer late but never early.
    EXPECT_GE(firstAt, 50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(QtMainExecutor, CancelledWorkNeverRunsAndReleasesWhatItHeld) {
    QtMainExecutor executor;
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    bool ranCancelled = false;
    bool ranKept = false;
    auto cancelled = executor.postAfter(0.03, [&ranCancelled, held] { ranCancelled = true; });
    // The queued closure now holds the only reference, so the weak pointer expires exactly when
    // that closure is destroyed.
    held.reset();
    auto kept = executor.postAfter(0.06, [&] { ranKept = true; });
    // Cancelled from another thread before the timer is even armed.
    std::thread([cancelled] { cancelled->cancel(); }).join();
    // Checked before the loop spins: cancel itself must free the closure, even while the handle is
    // still held.
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(spinUntil([&] { return ranKept; }));
    spinFor(50ms);
    EXPECT_FALSE(ranCancelled);
    // Cancelling after the work ran, or twice, does nothing.
    kept->cancel();
    kept->cancel();
    cancelled->cancel();
}

TEST(QtMainExecutor, DroppingTheHandleDoesNotCancel) {
    QtMainExecutor executor;
    bool ran = false;
    (void)executor.postAfter(0.01, [&] { ran = true; });
    EXPECT_TRUE(spinUntil([&] { return ran; }));
}

TEST(QtMainExecutor, WorkStillQueuedWhenTheExecutorGoesIsDropped) {
    // Declared outside the executor's scope, so work that ran after the executor's end would still
    // write to a live variable.
    bool ran = false;
    {
        QtMainExecutor executor;
        executor.post([&] { ran = true; });
        executor.postAfter(0.01, [&] { ran = true; });
    }
    spinFor(50ms);
    EXPECT_FALSE(ran);
}

TEST(QtMainExecutor, DrivesTheMainQueueSchedulerAndCoroutines) {
    QtMainExecutor executor;
    MainQueueScheduler scheduler(executor);
    bool fired = false;
    bool cancelledFired = false;
    scheduler.schedule(0.02, [&] { fired = true; });
    scheduler.schedule(0.02, [&] { cancelledFired = true; })->cancel();

    // A worker result comes back to the main thread.
    QThread* const main = QThread::currentThread();
    std::optional<Outcome<int>> outcome;
    bool resumedOnMain = false;
    // The coroutine reaches its captures through this closure object, so it must be a named local
    // that outlives the task.
    auto work = [&]() -> Task<int> {
        const int v = co_await runOnWorker(executor, [] { return 41; });
        resumedOnMain = QThread::currentThread() == main;
        co_return v + 1;
    };
    spawn(executor, work(), [&](Outcome<int> o) { outcome.emplace(std::move(o)); });
    ASSERT_TRUE(spinUntil([&] { return fired && outcome.has_value(); }));
    EXPECT_EQ(outcome->value(), 42);
    EXPECT_TRUE(resumedOnMain);
    // Both timers were due at 20 ms; the extra time lets a wrongly kept one show itself.
    spinFor(30ms);
    EXPECT_FALSE(cancelledFired);
}

}  // namespace
}  // namespace morvane
