#pragma once
// What the updater dispatcher asks of update coordination's job queue.
// Called on the main executor.

#include <memory>
#include <optional>
#include <string>

#include "model/Async/Cancellation.h"
#include "model/UpdaterLink.h"

namespace morvane {

class UpdaterJobs {
public:
    virtual ~UpdaterJobs() = default;

    // The next waiting job not yet handed out, now marked as handed out;
    // none when nothing waits. `gone` is the asking updater's connection
    // (see WireLines): a check or download it takes ends as failed when the
    // connection closes before the job's result came.
    virtual std::optional<UpdaterJob> take(const std::shared_ptr<Cancellation>& gone = {}) = 0;
    // Hands a job's result to whoever waits for it; true when the queue took
    // the result for that id, false when it knows no such job.
    virtual bool finish(const std::string& jobId, const UpdaterResult& result) = 0;
};

}  // namespace morvane
