#pragma once
// Every delayed action of the engine and the ports (the clipboard clear, the
// expiry of a presence confirmation, the periodic sync, the purge of Recently
// Deleted) goes through a PouchScheduler; no port starts a timer of its own.
// The time comes from a clock function handed in with the environment.

#include <functional>
#include <memory>

#include "model/Date.h"

namespace morvane {

class PouchCancellable {
public:
    virtual ~PouchCancellable() = default;
    // The action will not run if it has not run yet. Cancelling twice, or
    // after the action ran, does nothing.
    virtual void cancel() = 0;
};

class PouchScheduler {
public:
    virtual ~PouchScheduler() = default;
    // Runs `action` on the main thread after `seconds`. Releasing the handle
    // does not cancel the action.
    virtual std::shared_ptr<PouchCancellable> schedule(double seconds, std::function<void()> action) = 0;
};

// The clock: the current date.
using PouchClock = std::function<Date()>;

}  // namespace morvane
