#pragma once
// A scheduler whose time moves only when told: advance() runs the jobs that
// became due, on the calling thread. Driven from the main thread only (no
// lock). For tests and previews; nothing in the agent makes one.

#include <functional>
#include <memory>
#include <vector>

#include "PouchCore/Ports/PouchScheduler.h"

namespace morvane {

class ManualScheduler final : public PouchScheduler {
public:
    class Job final : public PouchCancellable {
    public:
        Job(double due, std::function<void()> action) : due(due), action(std::move(action)) {}
        // Marks the job cancelled; it leaves the list at the next advance().
        void cancel() override { cancelled = true; }

        double due;
        std::function<void()> action;
        bool cancelled = false;
    };

    ManualScheduler() = default;

    // A job due at now() + seconds (a delay of zero or less is due at once and
    // runs at the next advance()).
    std::shared_ptr<PouchCancellable> schedule(double seconds, std::function<void()> action) override;
    // Moves the time on and runs every job now due, earliest first, jobs due
    // together in the order they were scheduled. Jobs scheduled by those
    // actions wait for the next advance(), even with a delay of zero.
    void advance(double seconds);
    // Jobs in the list that are not cancelled.
    std::size_t pending() const;
    double now() const noexcept { return now_; }

private:
    double now_ = 0;
    std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace morvane
