/*
 * Keeps one date behind a mutex that reading and moving both take, so a reader never sees a
 * half-made move.
 */
#include "PouchCore/Ports/TestClock.h"

namespace morvane {

Date TestClock::now() const {
    std::lock_guard guard(lock_);
    return current_;
}

void TestClock::advance(double seconds) {
    std::lock_guard guard(lock_);
    current_ += Seconds(seconds);
}

PouchClock TestClock::function(std::shared_ptr<TestClock> clock) {
    return [clock = std::move(clock)] { return clock->now(); };
}

}  // namespace morvane
