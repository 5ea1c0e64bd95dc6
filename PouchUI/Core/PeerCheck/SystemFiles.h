#pragma once
// Which files are the system's, for the peer check: a file (or folder, or
// link) owned by root, not writable by group or others (a link's own mode
// means nothing), on a mount whose files' owners no person chose.
//
// Who owns a file and its mode are what the file system reports. On most
// mounts that is what was written to disk by whoever may write there; but
// on some, a person picks what is reported: a FUSE file system (a person
// may mount one at a folder of their own through the setuid fusermount, and
// it can show anything as root's), a mount made for a person (what mount(8)
// keeps for it in /run/mount/utab says so: user= naming someone other than
// root, uhelper=udisks2, x-gvfs-*; or its device is mounted nowhere but
// under /media/<user>/ or /run/media/<user>/, where udisks mounts a
// person's disk images and sticks) or one made in a user namespace a
// person created, where the "root" that owns its files is the person.
// Nothing on those is the system's; nor is anything on a device that such
// a mount shows too, or on a mount the table does not name (made after it
// was read, or on a line that could not be read).
//
// The mounts are read from /proc/self/mountinfo, one a line:
//
//     id parent major:minor root mount-point options [tag ...] - type source super-options
//
// (util-linux's libmount reads it, in every shape the kernel writes: a
// root that is no path, as an nsfs mount's "net:[4026532174]", a bound
// folder since deleted, "\ooo" escapes), with the options mount(8) keeps in
// /run/mount/utab matched to its lines as libmount matches them. A file's
// mount is the one statx names (its mount id); the device its mappings show
// in /proc/<pid>/maps is that mount's, which on btrfs (a device of its own
// for each subvolume) and overlayfs is not the one stat reports.
//
// The table is kept for the whole process and read again when the kernel
// says the mounts changed (/proc/self/mountinfo polls with POLLPRI then),
// or utab did: every look is at the mounts of now.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct MountEntry {
    // The mount's id, as statx (stx_mnt_id) names it.
    int id = 0;
    // The device its files' mappings show (the file system's).
    std::uint64_t device = 0;
    // The folder of its file system it shows, and where it shows it.
    std::string root;
    std::string mountPoint;
    std::string mountOptions;
    std::string type;
    std::string source;
    std::string superOptions;
    // What mount(8) keeps for it in /run/mount/utab (user=, uhelper=,
    // x-*): the kernel never writes these.
    std::string userOptions;

    // Whether a person chose who its files' owners are: FUSE, or options
    // that say it was made for a person.
    bool ownersChosenByAPerson() const;
    // Whether it is mounted in a person's folder under /media or /run/media.
    bool inPersonsMediaFolder() const;

    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// The mounts of a mount table, and what could not be read of it.
struct MountTable {
    std::vector<MountEntry> mounts;
    // Lines that could not be read: none of their files is the system's,
    // nor any file of a device they name.
    std::size_t unreadLines = 0;
    std::set<std::uint64_t> unreadDevices;
    friend bool operator==(const MountTable&, const MountTable&) = default;
};

namespace MountInfo {
// The mounts of a /proc/<pid>/mountinfo text in its order, with the options
// a /run/mount/utab text keeps for them: an entry names its mount by id
// (ID=), or else by its root and mount point, the last such line not yet
// named. A line that can't be read is left out and counted.
MountTable parse(std::string_view mountinfo, std::string_view utab = {});
// Whether a /proc/<pid>/uid_map text maps every user id to itself, as the
// first user namespace's does (in one line or in several): only there, or
// in a namespace root made so, is the "root" a file shows the system's. A
// namespace a person made maps one id, or a few of theirs.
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

// What the verdict on a file needs of it.
struct FileFacts {
    uid_t owner = 0;
    mode_t mode = 0;
    // What stat reports (on btrfs, a subvolume's own device).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The mount it was found on; none where the kernel does not tell.
    std::optional<int> mountId;
    // The entry at `path` (following its last link when `followLinks`);
    // none, errno set, when it can't be looked up.
    static std::optional<FileFacts> of(const std::string& path, bool followLinks);
};

class SystemFiles {
public:
    struct View;
    // A table of mounts and whether root is the system's, as given (tests).
    SystemFiles(std::optional<MountTable> mounts, bool rootIsRoot, std::optional<SystemStandIn> standIn = std::nullopt);
    // This process's view: its mounts now and its user namespace. Nothing
    // is the system's when they can't be read.
    static SystemFiles ofThisProcess(std::optional<SystemStandIn> standIn = std::nullopt);

    // Whether /proc/self/mountinfo or uid_map could not be read for want of
    // descriptors or memory: every answer is no then, and none is a verdict.
    bool lackedResources() const;
    // Which reading of this process's mounts this is: another number, a
    // table read again since.
    std::uint64_t reading() const;

    // Whether the entry at `path` (absolute, no link on the way), with
    // `file` its facts, is the system's.
    bool owns(const std::string& path, const FileFacts& file) const;
    // Whether `file` is the one a mapping of (`device`, `inode`) shows:
    // the device stat reports or that of the mount it is on, and its inode.
    bool isMapped(const FileFacts& file, std::uint64_t device, std::uint64_t inode) const;
    // The mount `path` lies under (the last mounted at the longest mount
    // point); none without a table.
    const MountEntry* holding(std::string_view path) const;

private:
    explicit SystemFiles(std::shared_ptr<const View> view, std::optional<SystemStandIn> standIn)
        : view_(std::move(view)), standIn_(std::move(standIn)) {}
    const MountEntry* mountOf(const std::string& path, const FileFacts& file) const;

    std::shared_ptr<const View> view_;
    std::optional<SystemStandIn> standIn_;
};

}  // namespace morvane
