// fuzz-sources: PouchUI/Core/PeerCheck/SystemFiles.cpp PouchUI/Core/PeerCheck/ProcFile.cpp
// Fuzz target for the reading of /proc/self/mountinfo, whose mount points
// and sources people name (a folder of theirs, a FUSE file system's
// source). Any text reads as none or as one mount a line, each with an
// absolute root and mount point; whatever it reads, asking which mount holds
// a path and whether a person chose its owners never fails.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "PouchUI/Core/PeerCheck/SystemFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t lines = 1;
    for (const char c : text) lines += c == '\n';
    const auto mounts = morvane::MountInfo::parse(text);
    (void)morvane::MountInfo::mapsEveryUser(text);
    if (!mounts) return 0;
    if (mounts->size() > lines) {
        std::fprintf(stderr, "FuzzMountInfo: more mounts than lines\n");
        std::abort();
    }
    for (const auto& mount : *mounts) {
        if (mount.root.empty() || mount.root[0] != '/' || mount.mountPoint.empty() || mount.mountPoint[0] != '/') {
            std::fprintf(stderr, "FuzzMountInfo: a mount that is not at an absolute path\n");
            std::abort();
        }
        (void)mount.ownersChosenByAPerson();
    }
    const morvane::SystemFiles files(mounts, true);
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    for (const auto& mount : *mounts) {
        st.st_dev = static_cast<dev_t>(mount.device);
        const auto* holding = files.holding(mount.mountPoint + "/x");
        if (holding == nullptr) {
            std::fprintf(stderr, "FuzzMountInfo: a path under a mount that no mount holds\n");
            std::abort();
        }
        (void)files.owns(mount.mountPoint + "/x", st);
    }
    return 0;
}
