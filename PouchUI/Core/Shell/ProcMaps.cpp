#include "PouchUI/Core/Shell/ProcMaps.h"

#include <sys/sysmacros.h>
// Only makedev is used here; major() and minor() would reach whatever is
// compiled after this source and rename members called major and minor.
#undef major
#undef minor

#include <cstdio>

namespace morvane::ProcMaps {

std::vector<Mapping> executable(std::string_view maps) {
    std::vector<Mapping> found;
    while (!maps.empty()) {
        const auto nl = maps.find('\n');
        const std::string_view line = maps.substr(0, nl);
        maps.remove_prefix(nl == std::string_view::npos ? maps.size() : nl + 1);
        char perms[8] = {};
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        int pathAt = 0;
        const std::string text(line);
        if (std::sscanf(text.c_str(), "%*x-%*x %7s %*x %x:%x %llu %n", perms, &major, &minor, &inode, &pathAt) <
            4)
            continue;
        if (perms[2] != 'x') continue;
        found.push_back(Mapping{static_cast<std::uint64_t>(makedev(major, minor)), static_cast<std::uint64_t>(inode),
                                text.substr(static_cast<std::size_t>(pathAt))});
    }
    return found;
}

}  // namespace morvane::ProcMaps
