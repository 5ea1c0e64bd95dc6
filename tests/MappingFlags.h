#pragma once
// The VmFlags line of the mapping of this process that holds an address
// ("VmFlags: rd wr mr mw me dd lo ..."), empty when none does: a test's view
// of what the kernel holds of a page (readable, writable, left out of core
// files, locked).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace morvane::testing {

inline std::string mappingFlags(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) {
            inside = at >= from && at < to;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return {};
}

}  // namespace morvane::testing
