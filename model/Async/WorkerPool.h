#pragma once
// The worker threads of the process. Work that blocks (a password check, a
// password's stretching, a cloud call, a clipboard read, waiting for a
// started program to end) runs on these instead of on a thread of its own,
// so that an orderly exit can stop the work and join every thread within a
// time limit, and then end the process the ordinary way.
//
// - Bounded: at most `limit` threads exist; more work waits its turn, in
//   the order it came.
// - Named: a thread carries the name of the work it runs ("mv-<what>"), and
//   "mv-worker" between two pieces of work.
// - Gone when idle: a thread without work for `idle` ends, so an idle
//   process keeps none.
// - Cancellable: stop() refuses new work and drops the work that has not
//   begun; work that may wait long watches stopping() or stopFd() and ends
//   early.
//
// The process has two: shared() for the work a person waits for (a password
// check, a password's stretching, a clipboard read), and waits() for work
// that waits on others for as long as they take (a cloud call, the sync
// engine's cancellations and joins, a started program's end). Work of the
// second kind filling its threads never holds up the first.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morvane {

class WorkerPool {
public:
    static constexpr std::size_t defaultLimit = 8;
    static constexpr std::chrono::milliseconds defaultIdle{1000};

    explicit WorkerPool(std::size_t limit = defaultLimit, std::chrono::milliseconds idle = defaultIdle);
    // Stops, waiting for the work under way however long it takes.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `work` to run on a worker named `name` (a literal: it is kept,
    // not copied). False once the pool has stopped: the work is dropped
    // without running. Any thread.
    bool post(const char* name, std::function<void()> work);

    // Whether stop() has begun.
    bool stopping() const;
    // A descriptor that turns readable when stop() begins, for work that
    // waits in poll(); -1 when none could be made.
    int stopFd() const noexcept { return stopFd_; }

    // Refuses work from now on and drops the work not yet begun (outside
    // the pool's lock: what it holds may complete a result). Waits up to
    // `limit` for the work under way and joins every thread that ended.
    // True when no thread is left.
    bool stop(std::chrono::milliseconds limit);

    // The threads that exist now, running work or idle; those that ended on
    // their own are joined first. A process that forks and goes on using
    // the pool in the child forks once this says none: the child would
    // otherwise hold a copy of a thread not yet joined, and a join there
    // would free memory of a thread it never had.
    std::size_t threads();

    // The process's pools: made at their first use and never destroyed, so
    // a thread may post to them until the process ends. shared() runs the
    // work a person waits for; waits() the work that waits on others.
    static WorkerPool& shared();
    static WorkerPool& waits();
    // Stops both process pools (stop()) within one `limit`: both refuse
    // work and drop what has not begun at once, then their work under way
    // has what is left of the limit. True when no thread is left in either.
    static bool stopProcessPools(std::chrono::milliseconds limit);

private:
    struct Job {
        const char* name;
        std::function<void()> work;
    };
    struct Worker {
        std::thread thread;
        bool ended = false;
    };
    void run(Worker& self);
    // The first half of stop(): refuses work, drops what has not begun and
    // wakes the waiting work.
    void beginStop();
    // The second half: waits until `deadline` (none: however long it takes)
    // for the work under way, and joins the threads that ended.
    bool joinAll(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Moves the threads of ended workers out; the caller joins them
    // without the lock. Under the lock.
    void collectEnded(std::vector<std::thread>& ended);

    const std::size_t limit_;
    const std::chrono::milliseconds idle_;
    const int stopFd_;
    mutable std::mutex mutex_;
    std::condition_variable work_;   // work queued, or stopping
    std::condition_variable ended_;  // a worker ended
    std::deque<Job> queue_;
    std::list<Worker> workers_;
    std::size_t running_ = 0;  // workers not ended
    std::size_t waiting_ = 0;  // workers waiting for work
    bool stopping_ = false;
};

}  // namespace morvane
