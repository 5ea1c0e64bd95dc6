/*
 * Runs posted work on a bounded set of threads that start on demand and end after sitting idle.
 * post() queues a job and starts a worker or wakes one; workers loop in run(), taking jobs in
 * queue order until the idle time passes or the pool stops. mutex_ guards the queue, the counters
 * and the worker list, while jobs and joins run outside it. Stopping takes two steps: beginStop()
 * drops queued jobs, then joinAll() waits for running ones.
 */
#include "model/Async/WorkerPool.h"

#include <openssl/crypto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "model/ThreadName.h"

namespace morvane {

namespace {
constexpr const char* kIdleName = "mv-worker";
}  // namespace

// A limit of 0 becomes 1, as otherwise queued work would never get a thread.
WorkerPool::WorkerPool(std::size_t limit, std::chrono::milliseconds idle)
    : limit_(std::max<std::size_t>(1, limit)), idle_(idle), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WorkerPool::~WorkerPool() {
    stop(std::chrono::milliseconds::max());
    if (stopFd_ >= 0) ::close(stopFd_);
}

bool WorkerPool::post(const char* name, std::function<void()> work) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        collectEnded(ended);
        queue_.push_back(Job{name, std::move(work)});
        // A woken worker counts as waiting until it retakes the lock, so the queue length is
        // compared, not just waiting_ with zero. With two waiting, a second queued job only
        // notifies; a third (3 > 2) starts a thread.
        if (queue_.size() > waiting_ && running_ < limit_) {
            // Every piece of queued work has a thread to take it at once
            // while the pool has room.
            Worker& worker = workers_.emplace_back();
            try {
                worker.thread = std::thread([this, &worker] { run(worker); });
            } catch (...) {
                workers_.pop_back();
                queue_.pop_back();
                throw;
            }
            // The new thread blocks on mutex_ until post() lets go, so this count is raised before
            // run() can lower it.
            ++running_;
        } else {
            work_.notify_one();
        }
    }
    for (auto& thread : ended) thread.join();
    return true;
}

void WorkerPool::run(Worker& self) {
    nameThisThread(kIdleName);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            ++waiting_;
            const bool woken = work_.wait_for(lock, idle_, [this] { return stopping_ || !queue_.empty(); });
            --waiting_;
            // False means the idle time passed with the queue still empty; work arriving just at
            // the timeout is still taken.
            if (!woken) break;
            continue;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        nameThisThread(job.name);
        // Runs unlocked, so work may post to this pool. It must not throw: nothing here catches.
        job.work();
        // What the work holds goes before the thread waits again.
        job.work = nullptr;
        // So does the thread's own crypto state (its random generators, its
        // error queue): the library frees it otherwise as the thread ends,
        // and an idle thread may end after the process's exit has cleaned
        // the library up, when that state is lost. Nothing to do for a
        // thread that never used it.
        OPENSSL_thread_stop();
        nameThisThread(kIdleName);
        lock.lock();
    }
    // Changes together with running_ under the lock, so when joinAll() sees zero running, every
    // worker can be collected.
    self.ended = true;
    --running_;
    ended_.notify_all();
}

// The caller holds mutex_ and joins the collected threads after releasing it.
void WorkerPool::collectEnded(std::vector<std::thread>& ended) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (!it->ended) {
            ++it;
            continue;
        }
        ended.push_back(std::move(it->thread));
        it = workers_.erase(it);
    }
}

bool WorkerPool::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool WorkerPool::stop(std::chrono::milliseconds limit) {
    beginStop();
    // The maximum means no deadline; adding it to the clock would overflow.
    if (limit == std::chrono::milliseconds::max()) return joinAll(std::nullopt);
    return joinAll(std::chrono::steady_clock::now() + limit);
}

void WorkerPool::beginStop() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        dropped.swap(queue_);
        if (stopFd_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
        }
        work_.notify_all();
    }
    // Destroying dropped work can run other code, such as a CompletionSource posting
    // AbandonedError, so it happens unlocked.
    dropped.clear();
}

bool WorkerPool::joinAll(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::vector<std::thread> ended;
    bool none = false;
    {
        std::unique_lock lock(mutex_);
        const auto allEnded = [this] { return running_ == 0; };
        if (deadline) {
            ended_.wait_until(lock, *deadline, allEnded);
        } else {
            ended_.wait(lock, allEnded);
        }
        collectEnded(ended);
        // Workers still busy at the deadline stay listed for a later call.
        none = running_ == 0;
    }
    for (auto& thread : ended) thread.join();
    return none;
}

std::size_t WorkerPool::threads() {
    std::vector<std::thread> ended;
    std::size_t running = 0;
    {
        std::lock_guard lock(mutex_);
        collectEnded(ended);
        running = running_;
    }
    for (auto& thread : ended) thread.join();
    return running;
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool* pool = new WorkerPool();
    return *pool;
}

WorkerPool& WorkerPool::waits() {
    static WorkerPool* pool = new WorkerPool();
    return *pool;
}

bool WorkerPool::stopProcessPools(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    WorkerPool& person = shared();
    WorkerPool& others = waits();
    // Both pools stop before either is waited for, and share one deadline: with 2000 ms, if the
    // first takes 1500, the second has 500 left.
    person.beginStop();
    others.beginStop();
    const bool personDone = person.joinAll(deadline);
    const bool othersDone = others.joinAll(deadline);
    return personDone && othersDone;
}

}  // namespace morvane
