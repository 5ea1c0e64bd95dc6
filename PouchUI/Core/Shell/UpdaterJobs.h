#pragma once
// What the updater dispatcher asks of update coordination's job queue.
// Called on the main executor.

#include <optional>
#include <string>

#include "model/UpdaterLink.h"

namespace morvane {

class UpdaterJobs {
public:
    virtual ~UpdaterJobs() = default;

    // The next waiting job not yet handed out, now marked as handed out;
    // none when nothing waits.
    virtual std::optional<UpdaterJob> take() = 0;
    // Hands a job's result to whoever waits for it; true when the queue took
    // the result for that id, false when it knows no such job.
    virtual bool finish(const std::string& jobId, const UpdaterResult& result) = 0;
};

}  // namespace morvane
