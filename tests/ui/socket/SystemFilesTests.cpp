// Which files the peer check takes for the system's: the mount table as
// /proc/self/mountinfo writes it, the mounts whose files' owners a person
// chose, the verdict on a file from its owner, mode and mount, and the same
// for real mounts made in a mount namespace of the test's own.

#include "PouchUI/Core/PeerCheck/SystemFiles.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

TEST(MountInfoTest, ReadsEachLineOfTheTableAndRefusesATextWithALineOfAnotherShape) {
    const auto table = MountInfo::parse(
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
        "81 27 0:52 / /home/alice/My\\040Disk\\134x rw,nosuid,nodev,relatime shared:41 master:3 - fuse.bindfs "
        "bindfs rw,user_id=1000,group_id=1000,default_permissions\n"
        "95 27 7:0 /sub /media/alice/disk ro,relatime shared:51 - ext4 /dev/loop0 ro\n");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 3u);
    const MountEntry& disk = (*table)[0];
    EXPECT_EQ(disk.device, static_cast<std::uint64_t>(::makedev(254, 0)));
    EXPECT_EQ(disk.root, "/");
    EXPECT_EQ(disk.mountPoint, "/");
    EXPECT_EQ(disk.mountOptions, "rw,relatime");
    EXPECT_EQ(disk.type, "ext4");
    EXPECT_EQ(disk.source, "/dev/vda");
    EXPECT_EQ(disk.superOptions, "rw,discard");
    EXPECT_EQ((*table)[1].mountPoint, "/home/alice/My Disk\\x") << "escapes undone, tags skipped";
    EXPECT_EQ((*table)[1].type, "fuse.bindfs");
    EXPECT_EQ((*table)[1].superOptions, "rw,user_id=1000,group_id=1000,default_permissions");
    EXPECT_EQ((*table)[2].root, "/sub");
    EXPECT_EQ((*table)[2].device, static_cast<std::uint64_t>(::makedev(7, 0)));
    EXPECT_EQ(MountInfo::parse(""), std::vector<MountEntry>());

    const char* const notMounts[] = {
        "27 1 254:0 / / rw,relatime ext4 /dev/vda rw",             // no separator
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda",              // a field short after it
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw extra",     // one too many
        "27 1 254 / / rw - ext4 /dev/vda rw",                      // no minor number
        "27 1 x:0 / / rw - ext4 /dev/vda rw",                      // not a number
        "27 1 99999999999:0 / / rw - ext4 /dev/vda rw",            // out of range
        "x 1 254:0 / / rw - ext4 /dev/vda rw",                     // no id
        "27 1 254:0 / media rw - ext4 /dev/vda rw",                // a relative mount point
        "27 1 254:0 / /a\\09 rw - ext4 /dev/vda rw",               // a backslash that escapes nothing
        "27 1 254:0 / /a\\04 rw - ext4 /dev/vda rw",               // an escape cut short
        "27 1 254:0 / /a  rw - ext4 /dev/vda rw",                  // an empty field
    };
    for (const char* line : notMounts) {
        EXPECT_EQ(MountInfo::parse(line), std::nullopt) << line;
        // One such line spoils the whole text: it could hide a mount.
        EXPECT_EQ(MountInfo::parse(std::string("27 1 254:0 / / rw - ext4 /dev/vda rw\n") + line + "\n"), std::nullopt)
            << line;
    }
}

TEST(MountInfoTest, AMountAPersonMadeOrThatWasMadeForThemHasOwnersTheyChose) {
    struct Row {
        const char* line;
        bool chosen;
    };
    const Row rows[] = {
        {"27 1 254:0 / / rw,relatime - ext4 /dev/vda rw", false},
        {"40 27 254:1 / /usr rw,relatime - ext4 /dev/vda2 rw", false},
        {"41 27 254:2 / /opt ro,relatime - xfs /dev/vdb rw,attr2,inode64", false},
        {"42 27 0:25 / /run rw,nosuid,nodev,noexec,relatime shared:5 - tmpfs tmpfs rw,size=1600k,mode=755", false},
        {"43 27 11:0 / /media/cdrom0 ro,nosuid,nodev,relatime - iso9660 /dev/sr0 ro", false},
        {"44 27 0:26 / /media rw,relatime - tmpfs tmpfs rw,mode=755", false},
        {"45 27 0:27 / /srv/share rw - cifs //server/share rw,username=alice,uid=0", false},
        {"46 27 0:28 / /home/alice/m rw,nosuid,nodev - fuse.bindfs bindfs rw,user_id=1000,group_id=1000", true},
        {"47 27 0:29 / /mnt/x rw,nosuid,nodev - fuse.sshfs alice@host: rw,user_id=0,group_id=0", true},
        {"48 27 0:30 / /mnt/y rw - fuse /dev/fuse rw,user_id=0,group_id=0", true},
        {"49 27 8:17 / /mnt/win rw - fuseblk /dev/sdb1 rw,user_id=0,group_id=0,allow_other", true},
        {"50 27 7:0 / /media/alice/disk rw,nosuid,nodev,relatime shared:51 - ext4 /dev/loop0 rw", true},
        {"51 27 8:33 / /run/media/alice/STICK rw,nosuid,nodev - vfat /dev/sdc1 rw,uid=1000,gid=1000", true},
        {"52 27 8:34 / /mnt/z rw - ext4 /dev/sdc2 rw,uhelper=udisks2", true},
        {"53 27 8:35 / /mnt/w rw,x-gvfs-show - ext4 /dev/sdc3 rw", true},
        {"54 27 8:36 / /mnt/v rw - ext4 /dev/sdc4 rw,user=alice", true},
        {"55 27 8:37 / /mnt/u rw - ext4 /dev/sdc5 rw,user=0", false},
    };
    for (const auto& row : rows) {
        const auto table = MountInfo::parse(row.line);
        ASSERT_TRUE(table && table->size() == 1) << row.line;
        EXPECT_EQ((*table)[0].ownersChosenByAPerson(), row.chosen) << row.line;
    }
}

TEST(MountInfoTest, OnlyAMapOfEveryUserToItselfKeepsRootTheSystems) {
    EXPECT_TRUE(MountInfo::mapsEveryUser("         0          0 4294967295\n"));
    EXPECT_TRUE(MountInfo::mapsEveryUser("0 0 4294967295"));
    for (const char* map : {"", "         0      65534          1\n", "0 1000 1\n", "0 0 1\n", "0 0 65536\n1000 1000 1\n"})
        EXPECT_FALSE(MountInfo::mapsEveryUser(map)) << map;
}

TEST(SystemFilesTest, AFileIsTheSystemsOwnedByRootUnwritableOnAMountNoPersonChose) {
    const std::uint64_t disk = ::makedev(254, 0);
    const std::uint64_t fuse = ::makedev(0, 52);
    const std::uint64_t image = ::makedev(7, 0);
    const auto mounts = MountInfo::parse(
        "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "81 27 0:52 / /home/alice/m rw - fuse.bindfs bindfs rw,user_id=1000\n"
        "95 27 7:0 / /media/alice/disk rw - ext4 /dev/loop0 rw\n"
        "96 27 254:0 /usr /srv/usr ro - ext4 /dev/vda rw\n");
    ASSERT_TRUE(mounts);
    struct Row {
        const char* what;
        const char* path;
        uid_t owner;
        mode_t mode;
        std::uint64_t device;
        bool system;
    };
    const Row rows[] = {
        {"a root-owned library", "/usr/lib/libx.so", 0, S_IFREG | 0644, disk, true},
        {"a root-owned folder", "/usr/lib", 0, S_IFDIR | 0755, disk, true},
        {"a root-owned link, whatever its mode", "/usr/lib/liby.so", 0, S_IFLNK | 0777, disk, true},
        {"the same disk bound elsewhere by root", "/srv/usr/lib/libx.so", 0, S_IFREG | 0644, disk, true},
        {"a person's file", "/usr/lib/libx.so", 1000, S_IFREG | 0644, disk, false},
        {"writable by its group", "/usr/lib/libx.so", 0, S_IFREG | 0664, disk, false},
        {"writable by others", "/usr/lib", 0, S_IFDIR | 0757, disk, false},
        {"under a FUSE mount", "/home/alice/m/lib/libx.so", 0, S_IFREG | 0644, fuse, false},
        {"the FUSE mount's own folder", "/home/alice/m", 0, S_IFDIR | 0755, fuse, false},
        {"a file of the FUSE device met elsewhere", "/usr/lib/libx.so", 0, S_IFREG | 0644, fuse, false},
        {"a disk image a person had mounted", "/media/alice/disk/libx.so", 0, S_IFREG | 0644, image, false},
        {"beside the FUSE mount, not under it", "/home/alice/mx/libx.so", 0, S_IFREG | 0644, disk, true},
    };
    const SystemFiles files(mounts, true);
    for (const auto& row : rows) {
        struct stat st {};
        st.st_uid = row.owner;
        st.st_mode = row.mode;
        st.st_dev = static_cast<dev_t>(row.device);
        EXPECT_EQ(files.owns(row.path, st), row.system) << row.what;
        // Where root is not the system's (a user namespace a person made)
        // or the mounts could not be read, nothing is.
        EXPECT_FALSE(SystemFiles(mounts, false).owns(row.path, st)) << row.what;
        EXPECT_FALSE(SystemFiles(std::nullopt, true).owns(row.path, st)) << row.what;
    }
    ASSERT_NE(files.holding("/home/alice/m/x"), nullptr);
    EXPECT_EQ(files.holding("/home/alice/m/x")->mountPoint, "/home/alice/m");
    EXPECT_EQ(files.holding("/home/alice/mx")->mountPoint, "/");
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
