/*
 * Picks the executable mappings out of a maps text. executable() cuts the text into lines and
 * hands each to parseLine, which walks it left to right with one cursor that its two helpers share
 * and move. Nothing is kept between calls, and the first line that fails to parse ends the read,
 * dropping the mappings already found.
 */
#include "PouchUI/Core/PeerCheck/ProcMaps.h"

#include <sys/sysmacros.h>
// Only makedev is used here; major() and minor() would reach whatever is
// compiled after this source and rename members called major and minor.
#undef major
#undef minor

#include <cstdint>

namespace morvane::ProcMaps {

namespace {

std::optional<Line> parseLine(std::string_view line) {
    // start-end perms offset major:minor inode [path]
    std::size_t at = 0;
    // Stops at the first character that is no digit and leaves it for the next expect(); a field
    // with no digits fails.
    const auto number = [&](int base, std::uint64_t& out) {
        const std::size_t from = at;
        std::uint64_t value = 0;
        while (at < line.size()) {
            const char c = line[at];
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) break;
            // Tested before multiplying, so the value can't wrap: in base 16, 0x0fffffffffffffff
            // still takes an f, while 0x1000000000000000 takes no further digit.
            if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
                return false;
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
            ++at;
        }
        out = value;
        return at > from;
    };
    const auto expect = [&](char c) {
        if (at >= line.size() || line[at] != c) return false;
        ++at;
        return true;
    };
    Line m;
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    if (!number(16, m.start) || !expect('-') || !number(16, m.end) || !expect(' ')) return std::nullopt;
    const auto space = line.find(' ', at);
    // Exactly four letters, so the indexes 0 to 3 below are in range.
    if (space == std::string_view::npos || space - at != 4) return std::nullopt;
    const std::string_view perms = line.substr(at, 4);
    if ((perms[0] != 'r' && perms[0] != '-') || (perms[1] != 'w' && perms[1] != '-') ||
        (perms[2] != 'x' && perms[2] != '-') || (perms[3] != 'p' && perms[3] != 's'))
        return std::nullopt;
    m.perms = std::string(perms);
    at = space + 1;
    if (!number(16, m.offset) || !expect(' ') || !number(16, major) || !expect(':') || !number(16, minor) ||
        !expect(' ') || !number(10, m.inode))
        return std::nullopt;
    // Bounded first, so the casts to unsigned lose nothing.
    if (major > 0xfffff || minor > 0xfffff) return std::nullopt;
    m.device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    if (at < line.size() && line[at] != ' ') return std::nullopt;
    while (at < line.size() && line[at] == ' ') ++at;
    m.path = std::string(line.substr(at));
    return m;
}

}  // namespace

std::optional<std::vector<Line>> executable(std::string_view maps) {
    std::vector<Line> found;
    while (!maps.empty()) {
        const auto nl = maps.find('\n');
        auto line = parseLine(maps.substr(0, nl));
        // Without a last newline nl is npos, and npos + 1 would wrap to 0 and parse the same line
        // forever.
        maps.remove_prefix(nl == std::string_view::npos ? maps.size() : nl + 1);
        if (!line) return std::nullopt;
        if (line->executable()) found.push_back(std::move(*line));
    }
    return found;
}

}  // namespace morvane::ProcMaps
