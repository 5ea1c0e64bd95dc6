#pragma once
// Which files are the system's, for the peer check: a file (or folder, or
// link) owned by root, not writable by group or others (a link's own mode
// means nothing), on a mount whose files' owners no person chose.
//
// Who owns a file and its mode are what the file system reports. On most
// mounts that is what was written to disk by whoever may write there; but
// on some, a person picks what is reported: a FUSE file system (a person
// may mount one at a folder of their own through the setuid fusermount, and
// it can show anything as root's), a mount made for a person (mount options
// user=/user_id= naming someone other than root, uhelper=udisks2, x-gvfs-*,
// a mount point under /media/<user>/ or /run/media/<user>/, where udisks
// mounts a person's disk images and sticks) or one made in a user namespace
// a person created, where the "root" that owns its files is the person.
// Nothing on those is the system's.
//
// The mounts are read from /proc/self/mountinfo, one a line:
//
//     id parent major:minor root mount-point options [tag ...] - type source super-options
//
// with space, tab, line feed and backslash in the paths written as \ooo. A
// file's mount is the one its path lies under (the last mounted at the
// longest mount point), and any mount of its device (st_dev).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct MountEntry {
    // The device its files report (st_dev).
    std::uint64_t device = 0;
    // The folder of its file system it shows, and where it shows it.
    std::string root;
    std::string mountPoint;
    std::string mountOptions;
    std::string type;
    std::string source;
    std::string superOptions;

    // Whether a person chose who its files' owners are (see above).
    bool ownersChosenByAPerson() const;

    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

namespace MountInfo {
// The mounts of a /proc/<pid>/mountinfo text in its order; none when a line
// is not a mount (a text that can't be read whole can't be trusted).
std::optional<std::vector<MountEntry>> parse(std::string_view text);
// Whether a /proc/<pid>/uid_map text maps every user id to itself, as the
// first user namespace's does: only there, or in a namespace root made so,
// is the "root" a file shows the system's. A namespace a person made maps
// one id, or a few of theirs.
bool mapsEveryUser(std::string_view uidMap);
}  // namespace MountInfo

// A folder that stands in for the system's "/" in tests (its owner stands
// for root, the folders above it pass).
struct SystemStandIn {
    std::string folder;
    uid_t owner = 0;
    // The folder as the kernel names it, with its owner; none when it
    // can't be looked up.
    static std::optional<SystemStandIn> of(const std::string& folder);
    friend bool operator==(const SystemStandIn&, const SystemStandIn&) = default;
};

class SystemFiles {
public:
    SystemFiles(std::optional<std::vector<MountEntry>> mounts, bool rootIsRoot,
                std::optional<SystemStandIn> standIn = std::nullopt)
        : mounts_(std::move(mounts)), rootIsRoot_(rootIsRoot), standIn_(std::move(standIn)) {}
    // This process's view: its mounts and its user namespace. Nothing is
    // the system's when they can't be read.
    static SystemFiles ofThisProcess(std::optional<SystemStandIn> standIn = std::nullopt);

    // Whether /proc/self/mountinfo or uid_map could not be read for want of
    // descriptors or memory: every answer is no then, and none is a verdict.
    bool lackedResources() const { return lackedResources_; }

    // Whether the entry at `path` (absolute, no link on the way), whose
    // lstat (or stat) is `st`, is the system's.
    bool owns(const std::string& path, const struct stat& st) const;
    // The mount `path` lies under; none without a table.
    const MountEntry* holding(std::string_view path) const;

private:
    bool onSystemMount(std::string_view path, std::uint64_t device) const;

    std::optional<std::vector<MountEntry>> mounts_;
    bool rootIsRoot_ = false;
    std::optional<SystemStandIn> standIn_;
    bool lackedResources_ = false;
};

}  // namespace morvane
