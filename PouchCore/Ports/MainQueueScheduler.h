#pragma once
// The live scheduler: each action is queued on the main executor after its
// delay. May be asked from any thread; the actions always run on the main
// thread.

#include <memory>
#include <mutex>

#include "PouchCore/Ports/PouchScheduler.h"
#include "model/Async/Executor.h"

namespace morvane {

class MainQueueScheduler final : public PouchScheduler {
public:
    class Token final : public PouchCancellable {
    public:
        // Cancels the queued work and forgets it; later calls do nothing.
        void cancel() override;

    private:
        friend class MainQueueScheduler;
        std::mutex mutex_;
        std::shared_ptr<ExecutorCancellable> item_;
    };

    // The executor must outlive the scheduler and its queued work.
    explicit MainQueueScheduler(Executor& main) : main_(main) {}

    std::shared_ptr<PouchCancellable> schedule(double seconds, std::function<void()> action) override;

private:
    Executor& main_;
};

}  // namespace morvane
