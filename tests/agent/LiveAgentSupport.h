#pragma once
// Shared by the tests that run the agent's live assembly on the real engine
// under a private X server: a scheduler that holds the engine's long timers
// for the test to run, and a task run to its end on the main queue.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "PouchCore/Ports/PouchScheduler.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {

// The engine's timers on a clock the test moves: jobs of a second or more
// wait here until the test runs them (the clipboard's clearing); shorter
// ones go to the main queue as usual.
class HeldScheduler final : public PouchScheduler {
public:
    explicit HeldScheduler(std::shared_ptr<PouchScheduler> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<PouchCancellable> schedule(double seconds, std::function<void()> action) override {
        if (seconds < 1) return inner_->schedule(seconds, std::move(action));
        auto job = std::make_shared<Job>();
        job->seconds = seconds;
        job->action = std::move(action);
        jobs_.push_back(job);
        return job;
    }
    // Runs the first waiting job of exactly this delay; false when there is none.
    bool runJobOf(double seconds) {
        for (auto& job : jobs_) {
            if (job->cancelled || job->ran || job->seconds != seconds) continue;
            job->ran = true;
            job->action();
            return true;
        }
        return false;
    }

private:
    struct Job final : PouchCancellable {
        void cancel() override { cancelled = true; }
        double seconds = 0;
        std::function<void()> action;
        bool cancelled = false;
        bool ran = false;
    };
    std::shared_ptr<PouchScheduler> inner_;
    std::vector<std::shared_ptr<Job>> jobs_;
};

// Runs the task on the main queue, spinning Qt's events, until it ends.
template <class T>
Outcome<T> runTask(Executor& main, Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::optional<Outcome<T>> outcome;
    spawn(main, std::move(task), [&](Outcome<T> o) { outcome.emplace(std::move(o)); });
    testing::spinUntil([&] { return outcome.has_value(); }, timeout);
    if (!outcome) throw std::runtime_error("the task did not finish");
    return std::move(*outcome);
}

}  // namespace morvane
