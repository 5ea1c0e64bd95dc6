#pragma once
// A date that moves only when told; safe to read and move from any thread.

#include <memory>
#include <mutex>

#include "PouchCore/Ports/PouchScheduler.h"

namespace morvane {

class TestClock final {
public:
    explicit TestClock(Date start) : current_(start) {}

    Date now() const;
    // Moves the date by `seconds` (back when negative).
    void advance(double seconds);

    // A clock function that reads this clock; it keeps the clock alive.
    static PouchClock function(std::shared_ptr<TestClock> clock);

private:
    mutable std::mutex lock_;
    Date current_;
};

}  // namespace morvane
