#pragma once
// Keeps a Return that arrives right after the card opened or changed its
// content from acting on the new content: after arming, Return and its
// companions are ignored for 0.3 s. Times are seconds on nowSeconds().

#include <cstdint>

namespace morvane {

struct ReturnGuard {
    static constexpr double window = 0.3;
    double armedUntil = 0;

    // Holds Return until t + window (never shortens an earlier arming).
    void arm(double t);
    // True once t has reached the end of the window; always when never armed.
    bool allows(double t) const;
    // Milliseconds left of the window, rounded to the nearest, never below 0.
    std::int64_t msLeft(double t) const;
};

// Seconds on a clock that only moves forward and ignores changes of the
// wall clock (CLOCK_MONOTONIC).
double nowSeconds();

}  // namespace morvane
