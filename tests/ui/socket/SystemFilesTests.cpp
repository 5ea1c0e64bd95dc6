// Which files the peer check takes for the system's: the mount table as
// /proc/self/mountinfo writes it, the mounts whose files' owners a person
// chose, the verdict on a file from its owner, mode and mount, and the same
// for real mounts made in a mount namespace of the test's own.

#include "PouchUI/Core/PeerCheck/SystemFiles.h"

#include "PouchUI/Core/PeerCheck/PeerVerifier.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

// Lines as the kernel writes them: tags, \ooo escapes, an nsfs mount (a
// network namespace kept in a file) whose root is no path, a bind whose
// source folder was deleted, a mount point deleted since, no source.
constexpr const char* kKernelLines =
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "81 27 0:52 / /home/alice/My\\040Disk\\134x rw,nosuid,nodev,relatime shared:41 master:3 - fuse.bindfs "
    "bindfs rw,user_id=1000,group_id=1000,default_permissions\n"
    "47 46 0:4 net:[4026532174] /run/netns/x rw shared:2 - nsfs nsfs rw\n"
    "95 27 7:0 /sub /mnt/disk ro,relatime shared:51 - ext4 /dev/loop0 ro\n"
    "96 27 254:0 /srv/gone//deleted /mnt/bound rw,relatime - ext4 /dev/vda rw\n"
    "97 27 0:60 / /mnt/old\\040(deleted) rw,relatime - tmpfs  rw\n";

TEST(MountInfoTest, ReadsEveryShapeOfLineTheKernelWrites) {
    const MountTable table = MountInfo::parse(kKernelLines);
    EXPECT_EQ(table.unreadLines, 0u);
    ASSERT_EQ(table.mounts.size(), 6u);
    const MountEntry& disk = table.mounts[0];
    EXPECT_EQ(disk.id, 27);
    EXPECT_EQ(disk.device, static_cast<std::uint64_t>(::makedev(254, 0)));
    EXPECT_EQ(disk.root, "/");
    EXPECT_EQ(disk.mountPoint, "/");
    EXPECT_EQ(disk.mountOptions, "rw,relatime");
    EXPECT_EQ(disk.type, "ext4");
    EXPECT_EQ(disk.source, "/dev/vda");
    EXPECT_EQ(disk.superOptions, "rw,discard");
    EXPECT_EQ(table.mounts[1].mountPoint, "/home/alice/My Disk\\x") << "escapes undone, tags skipped";
    EXPECT_EQ(table.mounts[1].type, "fuse.bindfs");
    EXPECT_EQ(table.mounts[2].root, "net:[4026532174]");
    EXPECT_EQ(table.mounts[2].mountPoint, "/run/netns/x");
    EXPECT_EQ(table.mounts[3].root, "/sub");
    EXPECT_EQ(table.mounts[3].device, static_cast<std::uint64_t>(::makedev(7, 0)));
    EXPECT_EQ(table.mounts[4].root, "/srv/gone//deleted");
    EXPECT_EQ(table.mounts[5].mountPoint, "/mnt/old (deleted)");
    EXPECT_EQ(MountInfo::parse("").mounts, std::vector<MountEntry>());
}

TEST(MountInfoTest, ALineThatCannotBeReadCostsOnlyTheFilesOfItsMountAndDevice) {
    // Shapes no kernel writes, between lines that are read.
    const char* const notMounts[] = {
        "30 27 8:1 / /mnt/a rw,relatime ext4 /dev/sda1 rw",  // no separator
        "30 27 x:0 / /mnt/a rw - ext4 /dev/sda1 rw",         // not a device
        "30 27 8:1",                                         // cut short
        "not a mount at all",
    };
    for (const char* line : notMounts) {
        const std::string text = std::string("27 1 254:0 / / rw - ext4 /dev/vda rw\n") + line +
                                 "\n41 27 254:1 / /opt rw - ext4 /dev/vda2 rw\n";
        const MountTable table = MountInfo::parse(text);
        EXPECT_EQ(table.unreadLines, 1u) << line;
        ASSERT_EQ(table.mounts.size(), 2u) << line;
        EXPECT_EQ(table.mounts[1].mountPoint, "/opt") << line;
        const SystemFiles files(table, true);
        FileFacts file;
        file.mode = S_IFREG | 0644;
        file.mountId = 41;
        file.device = ::makedev(254, 1);
        EXPECT_TRUE(files.owns("/opt/lib/libx.so", file)) << line;
        // The unread line's mount is none the table names.
        file.mountId = 30;
        file.device = ::makedev(8, 1);
        EXPECT_FALSE(files.owns("/mnt/a/libx.so", file)) << line;
    }
    // Another mount of a device an unread line names is not the system's.
    const MountTable table = MountInfo::parse(
        "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "30 27 8:1 / /mnt/a rw,relatime ext4 /dev/sda1 rw\n"
        "31 27 8:1 / /srv/a rw - ext4 /dev/sda1 rw\n");
    EXPECT_EQ(table.unreadDevices, std::set<std::uint64_t>{::makedev(8, 1)});
    FileFacts file;
    file.mode = S_IFREG | 0644;
    file.mountId = 31;
    file.device = ::makedev(8, 1);
    EXPECT_FALSE(SystemFiles(table, true).owns("/srv/a/libx.so", file));
}

TEST(MountInfoTest, WhatMountKeepsInItsUserTableIsMatchedToTheKernelsLines) {
    const char* mountinfo =
        "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "60 27 7:0 / /mnt/x rw - ext4 /dev/loop0 rw\n"
        "61 27 7:1 / /mnt/y rw - ext4 /dev/loop1 rw\n"
        "62 27 7:1 / /mnt/y rw - ext4 /dev/loop1 rw\n"
        "63 27 7:2 /sub /mnt/z rw - ext4 /dev/loop2 rw\n"
        "64 27 7:3 / /mnt/my\\040disk rw - ext4 /dev/loop3 rw\n";
    // As mount(8) writes it: by mount point and root, or by id.
    const char* utab =
        "SRC=/dev/loop1 TARGET=/mnt/y ROOT=/ OPTS=uhelper=udisks2,x-gvfs-show\n"
        "ID=60 SRC=/dev/loop0 TARGET=/mnt/x ROOT=/ OPTS=user=alice\n"
        "SRC=/dev/loop2 TARGET=/mnt/z ROOT=/ OPTS=user=bob\n"
        "SRC=/dev/loop3 TARGET=/mnt/my\\040disk ROOT=/ OPTS=x-gvfs-show\n"
        "SRC=/dev/loop9 TARGET=/mnt/gone ROOT=/ OPTS=user=carol\n"
        // An id mountinfo does not use: the entry's place names its mount.
        "ID=98765432101 SRC=/dev/loop1 TARGET=/mnt/y ROOT=/ OPTS=user=dave\n";
    const MountTable table = MountInfo::parse(mountinfo, utab);
    ASSERT_EQ(table.mounts.size(), 6u);
    EXPECT_EQ(table.mounts[0].userOptions, "");
    EXPECT_EQ(table.mounts[1].userOptions, "user=alice");
    EXPECT_EQ(table.mounts[2].userOptions, "user=dave") << "the last mounted at /mnt/y not named before";
    EXPECT_EQ(table.mounts[3].userOptions, "uhelper=udisks2,x-gvfs-show") << "the last mounted at /mnt/y";
    EXPECT_EQ(table.mounts[4].userOptions, "") << "another root";
    EXPECT_EQ(table.mounts[5].userOptions, "x-gvfs-show");
}

TEST(MountInfoTest, AMountAPersonMadeOrThatWasMadeForThemHasOwnersTheyChose) {
    struct Row {
        const char* type;
        const char* userOptions;
        bool chosen;
    };
    const Row rows[] = {
        {"ext4", "", false},
        {"xfs", "", false},
        {"tmpfs", "", false},
        {"fuse.bindfs", "", true},
        {"fuse.sshfs", "", true},
        {"fuse", "", true},
        {"fuseblk", "", true},
        {"fuseblk.ntfs-3g", "", true},
        {"fusectl", "", false},
        {"ext4", "uhelper=udisks2", true},
        {"ext4", "x-gvfs-show", true},
        {"vfat", "user=alice", true},
        {"ext4", "user=root", false},
        {"ext4", "X-mount.mkdir", false},
    };
    for (const auto& row : rows) {
        MountEntry mount;
        mount.type = row.type;
        mount.mountPoint = "/mnt/x";
        mount.userOptions = row.userOptions;
        EXPECT_EQ(mount.ownersChosenByAPerson(), row.chosen) << row.type << " " << row.userOptions;
    }
}

TEST(MountInfoTest, OnlyAMapOfEveryUserToItselfKeepsRootTheSystems) {
    for (const char* map : {"         0          0 4294967295\n", "0 0 4294967295",
                            "         0          0       1000\n      1000       1000 4294966295\n",
                            "1000 1000 4294966295\n0 0 1000\n", "0 0 1\n1 1 99\n100 100 4294967195\n"})
        EXPECT_TRUE(MountInfo::mapsEveryUser(map)) << map;
    for (const char* map : {"", "         0      65534          1\n", "0 1000 1\n", "0 0 1\n", "0 0 65536\n1000 1000 1\n",
                            "0 0 1000\n1001 1001 4294966294\n", "0 0 1000\n1000 1001 4294966295\n",
                            "0 0 4294967295 x\n", "0 0 1000\n0 0 1000\n1000 1000 4294966295\n"})
        EXPECT_FALSE(MountInfo::mapsEveryUser(map)) << map;
}

TEST(SystemFilesTest, AFileIsTheSystemsOwnedByRootUnwritableOnAMountNoPersonChose) {
    const std::uint64_t disk = ::makedev(254, 0);
    const std::uint64_t fuse = ::makedev(0, 52);
    const std::uint64_t image = ::makedev(7, 0);
    const std::uint64_t stick = ::makedev(7, 1);
    const std::uint64_t loop = ::makedev(7, 2);
    const MountTable table = MountInfo::parse(
        "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "81 27 0:52 / /home/alice/m rw - fuse.bindfs bindfs rw,user_id=1000\n"
        "95 27 7:0 / /media/alice/disk rw - ext4 /dev/loop0 rw\n"
        "96 27 254:0 /usr /srv/usr ro - ext4 /dev/vda rw\n"
        "97 27 254:0 / /media/alice/system ro - ext4 /dev/vda rw\n"
        "98 27 7:1 / /mnt/stick rw - vfat /dev/loop1 rw\n"
        "99 27 7:1 / /srv/stick rw - vfat /dev/loop1 rw\n"
        "100 27 7:2 / /mnt/image rw - ext4 /dev/loop2 rw\n",
        "SRC=/dev/loop1 TARGET=/mnt/stick ROOT=/ OPTS=uhelper=udisks2\n");
    struct Row {
        const char* what;
        const char* path;
        uid_t owner;
        mode_t mode;
        int mount;
        std::uint64_t device;
        bool system;
    };
    const Row rows[] = {
        {"a root-owned library", "/usr/lib/libx.so", 0, S_IFREG | 0644, 27, disk, true},
        {"a root-owned folder", "/usr/lib", 0, S_IFDIR | 0755, 27, disk, true},
        {"a root-owned link, whatever its mode", "/usr/lib/liby.so", 0, S_IFLNK | 0777, 27, disk, true},
        {"the same disk bound elsewhere by root", "/srv/usr/lib/libx.so", 0, S_IFREG | 0644, 96, disk, true},
        {"the system's disk bound by root in a person's media folder", "/media/alice/system/libx.so", 0,
         S_IFREG | 0644, 97, disk, true},
        {"a root's plain loop mount of an image", "/mnt/image/libx.so", 0, S_IFREG | 0644, 100, loop, true},
        {"a btrfs subvolume's device of its own (the mount's is the file system's)", "/usr/lib/libx.so", 0,
         S_IFREG | 0644, 27, ::makedev(0, 45), true},
        {"a person's file", "/usr/lib/libx.so", 1000, S_IFREG | 0644, 27, disk, false},
        {"writable by its group", "/usr/lib/libx.so", 0, S_IFREG | 0664, 27, disk, false},
        {"writable by others", "/usr/lib", 0, S_IFDIR | 0757, 27, disk, false},
        {"under a FUSE mount", "/home/alice/m/lib/libx.so", 0, S_IFREG | 0644, 81, fuse, false},
        {"a disk image a person had mounted", "/media/alice/disk/libx.so", 0, S_IFREG | 0644, 95, image, false},
        {"a stick udisks mounted", "/mnt/stick/libx.so", 0, S_IFREG | 0644, 98, stick, false},
        {"the same stick bound elsewhere by root", "/srv/stick/libx.so", 0, S_IFREG | 0644, 99, stick, false},
        {"on a mount the table does not name", "/usr/lib/libx.so", 0, S_IFREG | 0644, 120, disk, false},
    };
    const SystemFiles files(table, true);
    for (const auto& row : rows) {
        FileFacts file;
        file.owner = row.owner;
        file.mode = row.mode;
        file.device = row.device;
        file.mountId = row.mount;
        EXPECT_EQ(files.owns(row.path, file), row.system) << row.what;
        // Where root is not the system's (a user namespace a person made)
        // or the mounts could not be read, nothing is.
        EXPECT_FALSE(SystemFiles(table, false).owns(row.path, file)) << row.what;
        EXPECT_FALSE(SystemFiles(std::nullopt, true).owns(row.path, file)) << row.what;
    }
    // Where the kernel does not name a file's mount: the mount its path
    // lies under, when that shows its device.
    FileFacts unnamed;
    unnamed.mode = S_IFREG | 0644;
    unnamed.device = disk;
    EXPECT_TRUE(files.owns("/usr/lib/libx.so", unnamed));
    EXPECT_FALSE(files.owns("/home/alice/m/libx.so", unnamed)) << "a device that mount does not show";
    unnamed.device = ::makedev(0, 99);
    EXPECT_FALSE(files.owns("/usr/lib/libx.so", unnamed)) << "a device no mount names";
    ASSERT_NE(files.holding("/home/alice/m/x"), nullptr);
    EXPECT_EQ(files.holding("/home/alice/m/x")->mountPoint, "/home/alice/m");
    EXPECT_EQ(files.holding("/home/alice/mx")->mountPoint, "/");
}

TEST(SystemFilesTest, AMappingIsItsFileByTheDeviceStatOrItsMountShowsAndByItsInode) {
    const SystemFiles files(MountInfo::parse("27 1 254:0 / / rw - ext4 /dev/vda rw\n"
                                             "68 27 0:40 /@opt /opt rw - btrfs /dev/vdb rw,subvol=/@opt\n"),
                            true);
    FileFacts onSubvolume;
    onSubvolume.device = ::makedev(0, 42);
    onSubvolume.inode = 257;
    onSubvolume.mountId = 68;
    EXPECT_TRUE(files.isMapped(onSubvolume, ::makedev(0, 40), 257)) << "the file system's device, as maps shows it";
    EXPECT_TRUE(files.isMapped(onSubvolume, ::makedev(0, 42), 257)) << "the device stat shows";
    EXPECT_FALSE(files.isMapped(onSubvolume, ::makedev(0, 40), 258)) << "another file";
    EXPECT_FALSE(files.isMapped(onSubvolume, ::makedev(254, 0), 257)) << "another device";
    onSubvolume.mountId = 120;
    EXPECT_FALSE(files.isMapped(onSubvolume, ::makedev(0, 40), 257)) << "a mount the table does not name";
}

TEST(SystemFilesTest, TheMountTableIsKeptWhileNothingChangesAndAnswersThreadsAtOnce) {
    const SystemFiles first = SystemFiles::ofThisProcess();
    ASSERT_FALSE(first.lackedResources());
    EXPECT_EQ(SystemFiles::ofThisProcess().reading(), first.reading()) << "read again though nothing changed";
    // This process's own mapping of the C library, looked at by checker
    // threads at once, each with a memo of its own.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::string libc;
    while (std::getline(maps, line)) {
        if (line.find("r-xp") != std::string::npos && line.find("/libc.so.6") != std::string::npos) libc = line + "\n";
    }
    ASSERT_FALSE(libc.empty());
    std::atomic<int> foreign{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                PeerCheck::MappingMemo memo;
                if (PeerCheck::foreignMapping(libc, ProgramFile{0, 0}, memo)) ++foreign;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(foreign.load(), 0);
}

// What the peer check makes of a library mapped from a mount made in a
// mount namespace of the test's: `script` prepares the mounts (sh -e) and
// runs the probe's mapped-file mode; `asUser` starts it as an ordinary user
// in a user namespace of its own.
std::string mappedFileVerdicts(const std::string& script, bool asUser) {
    std::vector<std::string> args;
    if (asUser) {
        if (::geteuid() == 0)
            args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/unshare", "-Urm"};
        else
            args = {"/usr/bin/unshare", "-Urm"};
    } else {
        args = {"/usr/bin/unshare", "-m", "--propagation", "private"};
    }
    for (const std::string& arg : {std::string("/bin/sh"), std::string("-ec"), script}) args.push_back(arg);
    Child child(args);
    std::string out = child.restOfStdout(60s);
    const int status = child.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + child.restOfStderr();
    return out;
}

TEST(SystemFilesTest, ALibraryOnAMountMadeForAPersonIsNeverTheSystems) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounts in the first user namespace need root";
    }
    const std::string library = MORVANE_PEER_PRELOAD;
    const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
    const std::string probe = testing::probeProgram();
    // A disk image udisks mounted for alice, her stick, and a plain mount
    // root made: every file on them owned by root and unwritable.
    std::string script;
    for (const char* top : {"/media", "/run"}) {
        script += std::string("mount -t tmpfs -o mode=755 none ") + top + "\n";
    }
    for (const char* folder : {"/media/alice/disk", "/run/media/alice/stick", "/run/plain"}) {
        script += std::string("mkdir -p ") + folder + " && mount -t tmpfs -o mode=755 none " + folder + "\n";
        script += "cp '" + library + "' " + folder + "/lib.so && chmod 644 " + folder + "/lib.so\n";
    }
    script += "exec '" + probe + "' mapped-file /media/alice/disk/lib.so /run/media/alice/stick/lib.so /run/plain/lib.so " +
              libc + "\n";
    const std::string verdicts = mappedFileVerdicts(script, false);
    if (verdicts.starts_with("failed: ") && verdicts.find("unshare") != std::string::npos) {
        GTEST_SKIP() << "no mount namespaces here: " << verdicts;
    }
    EXPECT_EQ(verdicts, "foreign\nforeign\nsystem\nsystem\n");
}

TEST(SystemFilesTest, ALibraryOnAMountAPersonMadeInTheirOwnNamespaceIsNeverTheSystems) {
    // There the person is "root", and owns what a tmpfs they mount holds;
    // the system's files show as the overflow user.
    TempDir dir;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    }
    ::chmod(dir.path().c_str(), 0755);
    const std::string mounted = dir / "m";
    ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(mounted.c_str(), 65534, 65534), 0);
    }
    // Copies the ordinary user may read and run: the build tree may lie in
    // a home only root may enter.
    const std::string library = dir / "lib.so";
    const std::string probe = dir / "probe";
    testing::copyProgram(MORVANE_PEER_PRELOAD, library);
    testing::copyProgram(testing::probeProgram(), probe);
    const std::string script = "mount -t tmpfs -o mode=755 none " + mounted + "\ncp '" + library + "' " + mounted +
                               "/lib.so && chmod 644 " + mounted + "/lib.so\nexec '" + probe + "' mapped-file " +
                               mounted + "/lib.so /lib/x86_64-linux-gnu/libc.so.6\n";
    const std::string verdicts = mappedFileVerdicts(script, true);
    if (verdicts.starts_with("failed: ")) {
        GTEST_SKIP() << "no user namespaces for an ordinary user here: " << verdicts;
    }
    EXPECT_EQ(verdicts, "foreign\nforeign\n");
}

}  // namespace
}  // namespace morvane
