#pragma once
// The agent never calls the updater; the updater calls the agent. Each piece
// of work for it (a check, a download, an install) waits here until the
// updater asks for work, and its waiter is resumed exactly once: with the
// updater's result, or at the job's deadline with `timeout` (the updater
// never took it) or `failed` (it took it and did not report in time). A
// check or download also ends `failed`, as at its deadline, as soon as the
// connection that took it closes without its result: an updater that died
// never reports. An install's result comes on another connection (the
// updater closes the one to the agent it stops and reports to the agent
// that answers after the swap), so installs wait for their deadline.
//
// A job nobody takes makes the queue launch the updater at most three times:
// at submission, `rekickAfter` later and twice that later. Everything runs
// on the main executor; delayed work holds the queue weakly.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PouchUI/Core/Shell/UpdaterJobs.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"

namespace morvane {

class UpdaterJobQueue final : public UpdaterJobs {
public:
    static constexpr std::size_t maxAbandoned = 64;
    static constexpr int maxKicks = 3;

    struct Entry {
        UpdaterJob job;
        bool taken = false;
        std::function<void(UpdaterResult)> resume;
        std::shared_ptr<ExecutorCancellable> deadline;
        // Ends the job when the connection that took it closes.
        Cancellation::Watch taker;
    };

    explicit UpdaterJobQueue(Executor& executor, std::function<void()> kick = [] {})
        : kick(std::move(kick)), executor_(executor) {}
    ~UpdaterJobQueue() override;
    UpdaterJobQueue(const UpdaterJobQueue&) = delete;
    UpdaterJobQueue& operator=(const UpdaterJobQueue&) = delete;

    // The agent's one queue, made on first use over the main executor; its
    // kick starts the updater through UpdaterLauncher::shared(). It lives
    // until the process ends.
    static std::shared_ptr<UpdaterJobQueue> shared(Executor& main);

    // Queues the job, launches the updater and waits for the job's result;
    // `timeout` seconds after submission the job ends by its deadline.
    Task<UpdaterResult> submit(UpdaterJob job, double timeout);

    std::optional<UpdaterJob> take(const std::shared_ptr<Cancellation>& gone = {}) override;
    bool finish(const std::string& jobId, const UpdaterResult& result) override;

    // Jobs not yet handed to the updater, in submission order.
    std::deque<std::string> waiting;
    // Every job whose waiter still waits.
    std::map<std::string, Entry> entries;
    // Jobs ended without their result (their deadline passed, or the
    // connection that took them closed), newest last.
    std::deque<std::string> abandoned;
    // Results that a coordinator waits for across a restart of the agent,
    // written by the coordinator.
    std::map<std::string, std::function<void(UpdaterResult)>> expected;
    // How often the updater was launched for each waiting job.
    std::map<std::string, int> kicks;
    // Launches the updater.
    std::function<void()> kick;
    double rekickAfter = 8;

private:
    void start(UpdaterJob job, double timeout, std::function<void(UpdaterResult)> resume);
    void expire(const std::string& id);
    void abandon(const std::string& id);
    void scheduleRekick();
    void rekickNow();

    Executor& executor_;
    std::shared_ptr<ExecutorCancellable> rekick_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace morvane
