/*
 * Holds Return back for a short window: arm(10.0) makes allows(10.1) false with msLeft(10.1) at
 * 200, and arming again can only move the end later.
 */
#include "PouchUI/Core/Keys/ReturnGuard.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace morvane {

void ReturnGuard::arm(double t) { armedUntil = std::max(armedUntil, t + window); }

bool ReturnGuard::allows(double t) const { return t >= armedUntil; }

std::int64_t ReturnGuard::msLeft(double t) const {
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::llround((armedUntil - t) * 1000.0)));
}

double nowSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace morvane
