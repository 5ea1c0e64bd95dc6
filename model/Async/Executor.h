#pragma once
// The main executor: the one thread on which everything that reads or
// changes the pouch runs. Background threads hand work to it with post();
// delayed work goes through postAfter(). The agent provides an executor over
// its event loop; tests use ManualExecutor and run posted work by hand.

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace morvane {

// A handle on delayed work: cancel() before it runs and it never runs.
// Cancelling twice, or after it ran, does nothing.
class ExecutorCancellable {
public:
    virtual ~ExecutorCancellable() = default;
    virtual void cancel() = 0;
};

class Executor {
public:
    virtual ~Executor() = default;
    // Queues fn to run on the executor's thread, after work queued before it.
    // Safe to call from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Queues fn to run on the executor's thread once `seconds` have passed
    // (at once for zero or less). Safe to call from any thread. Dropping the
    // handle does not cancel the work.
    virtual std::shared_ptr<ExecutorCancellable> postAfter(double seconds, std::function<void()> fn) = 0;
};

// An executor whose work runs only when the test says so. post() is safe
// from any thread; runPending(), drain() and advance() are called on the
// thread that plays the main thread. Delayed work is measured on the
// executor's own time, which moves only with advance().
class ManualExecutor final : public Executor {
public:
    ManualExecutor() = default;
    ~ManualExecutor() override;
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    void post(std::function<void()> fn) override;
    std::shared_ptr<ExecutorCancellable> postAfter(double seconds, std::function<void()> fn) override;

    // Runs the work that was queued when the call began (not work queued by
    // it); returns how many ran.
    std::size_t runPending();
    // Runs work until the queue is empty, also work queued meanwhile; returns
    // how many ran.
    std::size_t drain();
    // Moves the executor's time on, queues the delayed work that became due
    // (earliest first, ties in the order posted) and drains.
    std::size_t advance(double seconds);
    // Blocks until work is queued or the timeout passes; true when work waits.
    bool waitForWork(std::chrono::milliseconds timeout);

    std::size_t queued() const;
    double now() const;

private:
    struct Delayed;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::shared_ptr<Delayed>> delayed_;
    double now_ = 0;
};

}  // namespace morvane
