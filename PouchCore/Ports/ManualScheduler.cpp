/*
 * Keeps jobs in a list stamped with their due time; advance() moves the clock, takes the due jobs
 * out and runs them from a list of its own.
 */
#include "PouchCore/Ports/ManualScheduler.h"

#include <algorithm>

namespace morvane {

std::shared_ptr<PouchCancellable> ManualScheduler::schedule(double seconds, std::function<void()> action) {
    auto job = std::make_shared<Job>(now_ + seconds, std::move(action));
    jobs_.push_back(job);
    return job;
}

void ManualScheduler::advance(double seconds) {
    now_ += seconds;
    std::vector<std::shared_ptr<Job>> due;
    for (const auto& j : jobs_)
        if (!j->cancelled && j->due <= now_) due.push_back(j);
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
    const double reached = now_;
    // Erased before anything runs, so an action may call schedule() or advance() without
    // disturbing the loop below. With now_ at 5, advance(3) takes the jobs due at 8 or sooner.
    std::erase_if(jobs_, [reached](const auto& j) { return j->cancelled || j->due <= reached; });
    for (const auto& j : due) {
        // An earlier action in this run may have cancelled it.
        if (j->cancelled) continue;
        if (j->action) j->action();
    }
}

std::size_t ManualScheduler::pending() const {
    return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return !j->cancelled; }));
}

}  // namespace morvane
