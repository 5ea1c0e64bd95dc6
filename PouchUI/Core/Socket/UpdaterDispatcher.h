#pragma once
// Answers the updater on its link: `job` hands out the next waiting job of
// update coordination's queue with the agent's version, `done` takes a job's
// result back. Runs on the main executor; `handle(UpdaterRequest)` never
// suspends, so each updater line is answered completely before the next.
//
// Error answers carry a code only: "invalid" for a line or argument that
// does not fit, "unsupported" for another protocol version, "notFound" for a
// result the queue does not take.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "PouchUI/Core/Shell/UpdaterJobs.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/UpdaterLink.h"
#include "model/Wire.h"

namespace morvane {

class UpdaterDispatcher : public std::enable_shared_from_this<UpdaterDispatcher> {
public:
    // The longest job id, in user-perceived characters; the largest manifest
    // and signature a result may carry, in bytes.
    static constexpr std::size_t maxJobIdCharacters = 64;
    static constexpr std::size_t maxManifestBytes = UpdaterResult::maxBodyBytes;
    static constexpr std::size_t maxSignatureBytes = 1024;

    // The version defaults to the agent's own.
    explicit UpdaterDispatcher(std::weak_ptr<UpdaterJobs> jobs = {});
    UpdaterDispatcher(std::weak_ptr<UpdaterJobs> jobs, std::string agentVersion);

    // The job queue; none until update coordination is set up. Never kept
    // alive.
    std::weak_ptr<UpdaterJobs> jobs;
    // Reported with every `job` answer.
    std::string agentVersion;

    // One line (without its line feed) in, its answer line out. Never fails.
    // The task keeps the dispatcher alive when it is owned by a shared_ptr;
    // otherwise the owner must outlive the task.
    Task<std::string> handle(std::string line);
    // An already decoded request. Never fails. `gone` is the connection it
    // came on, as the task's cancellation carries it for a line: a job handed
    // out is tied to it (UpdaterJobs::take).
    WireResponse handle(const UpdaterRequest& request, const std::shared_ptr<Cancellation>& gone = {});
    // Starts handling one line as its own task on the main executor; `answer`
    // is called there with the answer line. Safe to call from any thread.
    void submit(Executor& main, std::string line, std::function<void(std::string)> answer,
                std::shared_ptr<Cancellation> gone = {});

private:
    WireResponse done(const UpdaterRequest& request);
};

}  // namespace morvane
