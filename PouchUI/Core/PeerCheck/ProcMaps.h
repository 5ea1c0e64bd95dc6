#pragma once
// The text of /proc/<pid>/maps, one mapping a line:
//
//     address perms offset major:minor inode [path]
//
// The peer check reads it for another process, so it is read as outside
// input, strictly: numbers in range, four permission letters (r or -, w or
// -, x or -, then p or s), a path (or nothing) after the inode. A text with a line of any other shape can't be
// told apart from one that hides a mapping, and reads as none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::ProcMaps {

// One mapping.
struct Line {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string perms;  // "r-xp" and the like: r/-, w/-, x/-, p/s
    std::uint64_t offset = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string path;
    bool executable() const { return perms.size() > 2 && perms[2] == 'x'; }
    friend bool operator==(const Line&, const Line&) = default;
};
// The executable mappings of `maps`, in order; none when a line of it is
// not a mapping (the text's last line end is its end, not an empty line).
std::optional<std::vector<Line>> executable(std::string_view maps);

}  // namespace morvane::ProcMaps
