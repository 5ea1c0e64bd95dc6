#include "model/Async/Executor.h"

#include <algorithm>

namespace morvane {

struct ManualExecutor::Delayed final : ExecutorCancellable {
    double due = 0;
    std::mutex mutex;  // guards fn and cancelled
    std::function<void()> fn;
    bool cancelled = false;
    void cancel() override {
        std::function<void()> dropped;
        {
            std::lock_guard lock(mutex);
            cancelled = true;
            dropped = std::move(fn);
        }
    }
    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

ManualExecutor::~ManualExecutor() {
    // Work that never ran is dropped here.
    std::vector<std::shared_ptr<Delayed>> delayed;
    std::deque<std::function<void()>> queue;
    {
        std::lock_guard lock(mutex_);
        delayed.swap(delayed_);
        queue.swap(queue_);
    }
    // Destroying the functions may release coroutine frames; do it unlocked.
    for (auto& d : delayed) d->cancel();
}

void ManualExecutor::post(std::function<void()> fn) {
    // Notify under the lock: a waiter may run the work and destroy the
    // executor as soon as the lock is released.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
}

std::shared_ptr<ExecutorCancellable> ManualExecutor::postAfter(double seconds, std::function<void()> fn) {
    auto d = std::make_shared<Delayed>();
    d->fn = std::move(fn);
    std::lock_guard lock(mutex_);
    d->due = now_ + seconds;
    delayed_.push_back(d);
    return d;
}

std::size_t ManualExecutor::runPending() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
    }
    std::size_t ran = 0;
    while (!batch.empty()) {
        auto fn = std::move(batch.front());
        batch.pop_front();
        if (fn) fn();
        ++ran;
    }
    return ran;
}

std::size_t ManualExecutor::drain() {
    std::size_t total = 0;
    for (;;) {
        const std::size_t ran = runPending();
        if (ran == 0) return total;
        total += ran;
    }
}

std::size_t ManualExecutor::advance(double seconds) {
    {
        std::lock_guard lock(mutex_);
        now_ += seconds;
        std::vector<std::shared_ptr<Delayed>> due;
        std::vector<std::shared_ptr<Delayed>> rest;
        for (auto& d : delayed_) {
            if (d->isCancelled()) continue;
            (d->due <= now_ ? due : rest).push_back(d);
        }
        delayed_.swap(rest);
        std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
        for (auto& d : due) {
            // The work checks the flag when it runs, so a cancel between now
            // and then still holds.
            queue_.push_back([d] {
                std::function<void()> fn;
                {
                    std::lock_guard inner(d->mutex);
                    if (d->cancelled) return;
                    d->cancelled = true;  // ran: a later cancel does nothing
                    fn = std::move(d->fn);
                }
                if (fn) fn();
            });
        }
    }
    return drain();
}

bool ManualExecutor::waitForWork(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return !queue_.empty(); });
}

std::size_t ManualExecutor::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

double ManualExecutor::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

}  // namespace morvane
