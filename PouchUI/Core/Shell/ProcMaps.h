#pragma once
// The text of /proc/<pid>/maps, one mapping a line:
//
//     address perms offset major:minor inode [path]
//
// The peer check reads it for another process, so it is read as outside
// input: a line that does not have that shape is skipped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::ProcMaps {

struct Mapping {
    std::uint64_t device = 0;  // makedev(major, minor)
    std::uint64_t inode = 0;
    // What follows the inode, as written: a path, a name in brackets
    // ("[vdso]"), or nothing for anonymous memory.
    std::string path;
};

// The executable mappings of `maps`, in order.
std::vector<Mapping> executable(std::string_view maps);

}  // namespace morvane::ProcMaps
