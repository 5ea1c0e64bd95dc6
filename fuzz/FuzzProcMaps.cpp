// fuzz-share: 2
// fuzz-sources: PouchUI/Core/PeerCheck/ProcMaps.cpp
// Fuzz target for the reading of another process's /proc/<pid>/maps text,
// which the peer check walks for foreign code. Any text reads as none (a
// line that is not a mapping) or as a list of executable mappings, each
// found in the text: its path is what follows its inode on one line of the
// input, and its permissions are four letters, r or -, w or -, x (it is
// executable), p or s.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "PouchUI/Core/PeerCheck/ProcMaps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view maps(reinterpret_cast<const char*>(data), size);
    std::size_t lines = 1;
    for (const char c : maps) lines += c == '\n';
    const auto read = morvane::ProcMaps::executable(maps);
    if (!read) return 0;
    const auto& mappings = *read;
    if (mappings.size() > lines) {
        std::fprintf(stderr, "FuzzProcMaps: more mappings than lines\n");
        std::abort();
    }
    for (const auto& mapping : mappings) {
        const std::string& p = mapping.perms;
        if (p.size() != 4 || (p[0] != 'r' && p[0] != '-') || (p[1] != 'w' && p[1] != '-') || p[2] != 'x' ||
            (p[3] != 'p' && p[3] != 's')) {
            std::fprintf(stderr, "FuzzProcMaps: an executable mapping whose permissions are not r/-, w/-, x, p/s\n");
            std::abort();
        }
        if (mapping.path.find('\n') != std::string::npos || maps.find(mapping.path) == std::string_view::npos) {
            std::fprintf(stderr, "FuzzProcMaps: a path that is not on a line of the input\n");
            std::abort();
        }
    }
    return 0;
}
