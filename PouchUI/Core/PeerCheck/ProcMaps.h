#pragma once
// The text of /proc/<pid>/maps, one mapping a line:
//
//     address perms offset major:minor inode [path]
//
// The peer check reads it for another process, so it is read as outside
// input: a line that does not have that shape is skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::ProcMaps {


// One line, read strictly: numbers in range, four permission letters, a
// path (or nothing) after the inode.
struct Line {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string perms;
    std::uint64_t offset = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string path;
    bool executable() const { return perms.size() > 2 && perms[2] == 'x'; }
    friend bool operator==(const Line&, const Line&) = default;
};
std::optional<Line> parseLine(std::string_view line);

// The executable mappings of `maps`, in order.
std::vector<Line> executable(std::string_view maps);

}  // namespace morvane::ProcMaps
