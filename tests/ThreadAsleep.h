#pragma once
// Whether a thread of this process is asleep (waiting for a lock, a
// condition, a future or a reply): a test's sign that a thread it started
// has reached the wait it means to show.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace morvane::testing {

inline bool threadAsleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace morvane::testing
