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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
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

    // The threads that exist now, running work or idle.
    std::size_t threads() const;

    // Joins the threads that ended on their own since the last post. A
    // process that forks and goes on using the pool in the child does this
    // first: the child holds a copy of every thread not yet joined, and a
    // join there would free memory of a thread it never had.
    void joinEnded();

    // The process's pool: made at its first use and never destroyed, so a
    // thread may post to it until the process ends.
    static WorkerPool& shared();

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
