#pragma once
// The state letter the kernel gives a process or thread in its stat file
// (R running, S asleep, T stopped, Z ended and not yet reaped, X gone),
// '?' where the file cannot be read.

#include <fstream>
#include <string>

namespace morvane::testing {

inline char processState(const std::string& statPath) {
    std::ifstream stat(statPath);
    std::string line;
    std::getline(stat, line);
    // The program's name, in parentheses, may hold anything: the state
    // follows the last closing one.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

}  // namespace morvane::testing
