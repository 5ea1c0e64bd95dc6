// fuzz-sources: PouchUI/Core/PeerCheck/SystemFiles.cpp PouchUI/Core/PeerCheck/ProcFile.cpp
// fuzz-packages: mount
// Fuzz target for the reading of the mount table, whose mount points and
// sources people name (a folder of theirs, a FUSE file system's source),
// with what mount(8) keeps in /run/mount/utab, and of uid_map. The input is
// a mountinfo text, then after a NUL byte a utab text. Whatever they hold:
// every mount read is at an absolute mount point, what could not be read
// is counted, and no file on a mount the table does not name, on a device
// an unread line names or of a mount made for a person is the system's.

#include <sys/sysmacros.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "PouchUI/Core/PeerCheck/SystemFiles.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "FuzzMountInfo: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\0');
    const std::string_view mountinfo = input.substr(0, cut);
    const std::string_view utab = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    std::size_t lines = 1;
    for (const char c : mountinfo) lines += c == '\n';

    const morvane::MountTable table = morvane::MountInfo::parse(mountinfo, utab);
    (void)morvane::MountInfo::mapsEveryUser(mountinfo);
    (void)morvane::MountInfo::mapsEveryUser(utab);
    if (table.mounts.size() + table.unreadLines > lines) fail("more mounts than lines");
    const morvane::SystemFiles files(table, true);
    morvane::FileFacts file;
    file.mode = S_IFREG | 0644;
    for (const auto& mount : table.mounts) {
        if (mount.mountPoint.empty() || mount.mountPoint[0] != '/') fail("a mount that is not at an absolute path");
        if (files.holding(mount.mountPoint + "/x") == nullptr) fail("a path under a mount that no mount holds");
        file.mountId = mount.id;
        file.device = mount.device;
        file.inode = 1;
        const bool system = files.owns(mount.mountPoint + "/x", file);
        if (system && (mount.ownersChosenByAPerson() || table.unreadDevices.contains(mount.device)))
            fail("a file of a mount made for a person, or of an unread line's device, is the system's");
        if (!files.isMapped(file, mount.device, 1)) fail("a file is not the one its own mount's mapping shows");
    }
    // A mount id no line has.
    int unknown = 1;
    for (const auto& mount : table.mounts) {
        if (mount.id >= unknown && mount.id < INT_MAX) unknown = mount.id + 1;
    }
    bool named = false;
    for (const auto& mount : table.mounts) named = named || mount.id == unknown;
    file.mountId = unknown;
    if (!named && files.owns("/x", file)) fail("a file on a mount the table does not name is the system's");
    return 0;
}
