#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/Async/WorkerPool.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

std::string threadName() {
    char name[17] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

// A gate work waits at until the test opens it; counts who arrived.
class Gate {
public:
    void arriveAndWait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    bool waitForArrivals(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    int arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// Polls a condition about the pool's threads, which end on their own time.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(WorkerPool, WorkRunsAtOnceUpToTheLimitOnNamedThreadsAndTheRestWaitsItsTurn) {
    WorkerPool pool(3, 10s);
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> names;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.post("mv-test-gate", [&] {
            {
                std::lock_guard lock(mutex);
                names.push_back(threadName());
                threads.insert(std::this_thread::get_id());
            }
            gate.arriveAndWait();
        }));
    }
    // Three run side by side (none waits for another to end); the fourth
    // waits for a thread.
    ASSERT_TRUE(gate.waitForArrivals(3));
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(gate.arrived(), 3);
    gate.open();
    ASSERT_TRUE(gate.waitForArrivals(4));
    EXPECT_TRUE(pool.stop(10s));
    EXPECT_EQ(names, std::vector<std::string>(4, "mv-test-gate"));
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(pool.threads(), 0u);
}

TEST(WorkerPool, AnIdleThreadEndsAndANewOneTakesLaterWork) {
    WorkerPool pool(2, 20ms);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.post("mv-test", [&] { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran == 1 && pool.threads() == 0; }));
    std::string name;
    Gate gate;
    ASSERT_TRUE(pool.post("mv-test-again", [&] {
        name = threadName();
        gate.arriveAndWait();
    }));
    ASSERT_TRUE(gate.waitForArrivals(1));
    EXPECT_EQ(pool.threads(), 1u);
    gate.open();
    EXPECT_TRUE(pool.stop(10s));
    EXPECT_EQ(name, "mv-test-again");
}

TEST(WorkerPool, StopDropsWorkNotBegunEndsWorkThatWatchesItAndRefusesMore) {
    WorkerPool pool(1, 10s);
    Gate started;
    bool sawStop = false;
    // Runs until the pool stops, as a wait in poll() would.
    ASSERT_TRUE(pool.post("mv-test-wait", [&] {
        started.arriveAndWait();
        pollfd fd{pool.stopFd(), POLLIN, 0};
        sawStop = ::poll(&fd, 1, 10000) == 1 && pool.stopping();
    }));
    started.open();
    ASSERT_TRUE(started.waitForArrivals(1));
    // Queued behind it (the pool has one thread): dropped unrun, and what
    // it held is let go.
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    bool droppedRan = false;
    ASSERT_TRUE(pool.post("mv-test-dropped", [&droppedRan, held] { droppedRan = true; }));
    held.reset();
    EXPECT_FALSE(watch.expired());

    EXPECT_TRUE(pool.stop(10s));
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(droppedRan);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_FALSE(pool.post("mv-test-late", [] { ADD_FAILURE() << "work ran after the stop"; }));
}

TEST(WorkerPool, StopSaysSoWhenWorkOutlastsItsLimit) {
    auto pool = std::make_unique<WorkerPool>(2, 10s);
    Gate gate;
    ASSERT_TRUE(pool->post("mv-test-stuck", [&] { gate.arriveAndWait(); }));
    ASSERT_TRUE(gate.waitForArrivals(1));
    EXPECT_FALSE(pool->stop(20ms));
    EXPECT_EQ(pool->threads(), 1u);
    gate.open();
    // The pool's end waits for the work and joins its thread.
    pool.reset();
}

// Work that waits on others (a started program's end, a cloud call, an
// engine's cancellation) filling every thread of its pool, and more of it
// queued: the work a person waits for (a password check, a stretching, a
// clipboard read) still runs at once, and the waiting work runs once let go.
TEST(WorkerPool, WorkWaitingOnOthersHoldsUpNoWorkAPersonWaitsFor) {
    WorkerPool& waits = WorkerPool::waits();
    ASSERT_NE(&waits, &WorkerPool::shared());
    Gate gate;
    std::atomic<int> ran{0};
    const int held = static_cast<int>(WorkerPool::defaultLimit) + 2;
    for (int i = 0; i < held; ++i) {
        ASSERT_TRUE(waits.post("mv-test-held", [&] {
            gate.arriveAndWait();
            ++ran;
        }));
    }
    ASSERT_TRUE(gate.waitForArrivals(static_cast<int>(WorkerPool::defaultLimit)));
    EXPECT_EQ(waits.threads(), WorkerPool::defaultLimit);

    // Through the path the password check and the stretching take.
    ManualExecutor main;
    std::string name;
    const int answer = runUntilDone(
        main,
        runOnWorker(
            main,
            [&name] {
                name = threadName();
                return 42;
            },
            "mv-test-person"),
        20s);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(name, "mv-test-person");
    // And posted straight, as a clipboard read is.
    std::promise<void> read;
    ASSERT_TRUE(WorkerPool::shared().post("mv-test-read", [&read] { read.set_value(); }));
    EXPECT_EQ(read.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(gate.arrived(), static_cast<int>(WorkerPool::defaultLimit)) << "held work ran early";

    gate.open();
    EXPECT_TRUE(eventually([&] { return ran == held; }, 20s));
}

// An exit while work that waits on others holds every thread of its pool
// and a person's work is under way: the waiting work that watches the stop
// ends, the queued work is dropped unrun, the person's work has the rest of
// the limit, and the exit says whether a thread was left. In a process of
// its own: the process's pools take no work after their stop.
TEST(WorkerPoolDeathTest, TheProcessPoolsStopTogetherWithinOneLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exitWhileHeld = [](bool personWorkEnds) {
        WorkerPool& waits = WorkerPool::waits();
        Gate waiting;
        for (std::size_t i = 0; i < WorkerPool::defaultLimit; ++i) {
            // As the reaper of started programs waits: for the stop.
            waits.post("mv-test-reap", [&waits, &waiting] {
                waiting.arriveAndWait();
                pollfd fd{waits.stopFd(), POLLIN, 0};
                ::poll(&fd, 1, 60000);
            });
        }
        std::atomic<bool> droppedRan{false};
        waits.post("mv-test-queued", [&droppedRan] { droppedRan = true; });
        Gate person;
        WorkerPool::shared().post("mv-test-person", [&person] { person.arriveAndWait(); });
        if (!person.waitForArrivals(1, 20s)) ::_exit(10);
        if (!waiting.waitForArrivals(static_cast<int>(WorkerPool::defaultLimit), 20s)) ::_exit(11);
        // The held work waits on the stop descriptor from here.
        waiting.open();
        std::thread letGo;
        if (personWorkEnds) letGo = std::thread([&person] { person.open(); });
        const auto began = std::chrono::steady_clock::now();
        const bool none = WorkerPool::stopProcessPools(2s);
        const auto took = std::chrono::steady_clock::now() - began;
        if (letGo.joinable()) letGo.join();
        if (droppedRan) ::_exit(12);
        if (took > 15s) ::_exit(13);
        if (WorkerPool::shared().post("mv-test-late", [] {}) || waits.post("mv-test-late", [] {})) ::_exit(14);
        std::fflush(nullptr);
        ::_exit(none ? 0 : 1);
    };
    EXPECT_EXIT(exitWhileHeld(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exitWhileHeld(false), ::testing::ExitedWithCode(1), "");
}

// A worker that used the crypto library (its random generators, its error
// queue) and ends idle only after the process's exit cleaned the library
// up: nothing it held is lost. The exit handler registered before the
// library's first use runs after the library's own clean-up and waits for
// the idle thread to end; the leak check at exit, in the sanitized build,
// turns anything lost into a failed exit.
TEST(WorkerPoolDeathTest, AThreadEndingAfterTheExitCleanedTheCryptoLibraryUpLosesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exitWhileIdle = [] {
        static WorkerPool* pool = new WorkerPool(1, 150ms);  // outlives the exit's handlers
        std::atexit([] {
            if (!eventually([] { return pool->threads() == 0; }, 20s)) ::_exit(21);
        });
        std::promise<bool> done;
        pool->post("mv-test-crypto", [&done] {
            unsigned char bytes[32];
            const bool drawn = RAND_bytes(bytes, sizeof bytes) == 1 && RAND_priv_bytes(bytes, sizeof bytes) == 1;
            ERR_raise(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT);
            done.set_value(drawn);
        });
        if (!done.get_future().get()) ::_exit(20);
        // The one thread has put that work behind it once it takes the next.
        std::promise<void> next;
        pool->post("mv-test-next", [&next] { next.set_value(); });
        next.get_future().get();
        std::exit(0);
    };
    EXPECT_EXIT(exitWhileIdle(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvane
