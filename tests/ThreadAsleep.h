#pragma once
// Whether a thread of this process is asleep (waiting for a lock, a
// condition, a future or a reply): a test's sign that a thread it started
// has reached the wait it means to show.

#include <sys/types.h>

#include <string>

#include "tests/ProcessState.h"

namespace morvane::testing {

inline bool threadAsleep(pid_t thread) {
    return processState("/proc/self/task/" + std::to_string(thread) + "/stat") == 'S';
}

}  // namespace morvane::testing
