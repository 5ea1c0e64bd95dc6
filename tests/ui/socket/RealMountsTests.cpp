// What the peer check makes of libraries on the mount layouts people have,
// made for real in a mount namespace of the test's own (root only): lines
// of every shape in the table (an nsfs mount, a bind whose source was
// deleted), images mounted for a person by mount(8) with what it keeps in
// utab, btrfs subvolumes, an overlay whose upper layer is another file
// system, and a FUSE mount made after a connection's first look. Each
// verdict is asked by the probe, which maps the file and gives the check
// its own maps line, as root and as an ordinary user.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;

constexpr const char* kLibc = "/lib/x86_64-linux-gnu/libc.so.6";

// Runs `script` (sh -e) in a mount namespace of its own, after a prelude
// that mounts a tmpfs of root's over /mnt (everything the test makes lies
// there), copies the probe there (so that an ordinary user may run it
// wherever the build lives) and defines `probe` (as root) and `person`
// (the probe as uid 65534). Its output, or "failed: " and why; a script
// that prints "skip: <why>" tells the machine can't.
std::string inMountNamespace(const std::string& body) {
    const std::string script = std::string("mount -t tmpfs -o mode=755 none /mnt\n") + "cp '" +
                               testing::probeProgram() + "' /mnt/probe && chmod 755 /mnt/probe\n" +
                               "probe() { /mnt/probe \"$@\"; }\n"
                               "person() { setpriv --reuid=65534 --regid=65534 --clear-groups /mnt/probe \"$@\"; }\n"
                               "skip() { echo \"skip: $*\"; exit 0; }\n" +
                               body;
    Child child({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-ec", script});
    std::string out = child.restOfStdout(120s);
    const int status = child.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + out + child.restOfStderr();
    return out;
}

#define RUN_OR_SKIP(out, script)                                                  \
    if (::geteuid() != 0) GTEST_SKIP() << "mounts in the first user namespace need root"; \
    const std::string out = inMountNamespace(script);                             \
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;                           \
    if (out.starts_with("failed: ") && out.find("unshare") != std::string::npos)  \
        GTEST_SKIP() << "no mount namespaces here: " << out

// A root install (root-owned, in root's folders) and a person's copy.
constexpr const char* kInstall =
    "mkdir -p /mnt/opt/app /mnt/person && cp /lib/x86_64-linux-gnu/libc.so.6 /mnt/opt/app/lib.so\n"
    "cp /lib/x86_64-linux-gnu/libc.so.6 /mnt/person/lib.so && chown -R 65534:65534 /mnt/person\n";

TEST(SystemFilesOnRealMountsTest, AnNsfsMountAndABindOfADeletedFolderLeaveTheRestOfTheTableRead) {
    RUN_OR_SKIP(out, std::string(kInstall) +
                         // A network namespace kept in a file, as `ip netns add` keeps one.
                         "touch /mnt/netns && unshare --net=/mnt/netns true || skip no network namespaces\n"
                         "mkdir -p /mnt/gone /mnt/bound && mount --bind /mnt/gone /mnt/bound && rmdir /mnt/gone\n"
                         "grep -q 'net:\\[' /proc/self/mountinfo && grep -q '//deleted' /proc/self/mountinfo\n"
                         "for who in probe person; do $who mapped-file " +
                         kLibc + " /mnt/opt/app/lib.so /mnt/person/lib.so | tr '\\n' ' '; echo; done\n" +
                         // The whole look at a system program's code.
                         "probe walk /bin/sleep 30 && person walk /bin/sleep 30\n");
    EXPECT_EQ(out, "system system foreign \nsystem system foreign \naccepted\naccepted\n");
}

TEST(SystemFilesOnRealMountsTest, AnImageMountedForAPersonIsNotTheSystemsButRootsPlainLoopMountIs) {
    // Three copies of a person's image whose files are root's (made without
    // privileges); mount(8) keeps its options in /run/mount/utab, here on
    // a tmpfs of the namespace's own.
    RUN_OR_SKIP(out, std::string(
                         "[ -e /dev/loop-control ] || skip no loop devices\n"
                         "command -v mke2fs >/dev/null || skip no mke2fs\n"
                         "mount -t tmpfs -o mode=755 none /run && mkdir /run/mount\n"
                         "mkdir -p /mnt/tree/lib /mnt/a /mnt/b /mnt/c && cp /lib/x86_64-linux-gnu/libc.so.6 "
                         "/mnt/tree/lib/\n"
                         "truncate -s 16M /mnt/image && unshare -Ur mke2fs -q -t ext4 -d /mnt/tree /mnt/image\n"
                         "cp /mnt/image /mnt/image2 && cp /mnt/image /mnt/image3 && chmod 644 /mnt/image*\n"
                         // As udisks mounts an image for a person, with its options.
                         "mount -o loop,uhelper=udisks2,x-gvfs-show /mnt/image /mnt/a || skip no loop mounts\n"
                         // As a person mounts one through an fstab `user` line.
                         "echo '/mnt/image2 /mnt/b ext4 user,loop,exec 0 0' > /mnt/fstab && mount --bind /mnt/fstab "
                         "/etc/fstab\n"
                         "setpriv --reuid=65534 --regid=65534 --clear-groups mount /mnt/b\n"
                         // As root mounts one of its own.
                         "mount -o loop /mnt/image3 /mnt/c\n"
                         "grep -q uhelper=udisks2 /run/mount/utab && grep -q user=nobody /run/mount/utab\n"
                         "! grep ' /mnt/' /proc/self/mountinfo | grep -E 'uhelper|user=|x-gvfs'\n"
                         "for who in probe person; do $who mapped-file /mnt/a/lib/libc.so.6 /mnt/b/lib/libc.so.6 "
                         "/mnt/c/lib/libc.so.6 /lib/x86_64-linux-gnu/libc.so.6 | tr '\\n' ' '; echo; done\n"));
    EXPECT_EQ(out, "foreign foreign system system \nforeign foreign system system \n");
}

TEST(SystemFilesOnRealMountsTest, OnBtrfsSubvolumesRootsInstallIsServedAndAPersonsCopyOrAnotherFileIsNot) {
    RUN_OR_SKIP(out, std::string(
                         "[ -e /dev/loop-control ] || skip no loop devices\n"
                         "command -v mkfs.btrfs >/dev/null || skip no mkfs.btrfs\n"
                         "truncate -s 160M /mnt/btrfs && mkfs.btrfs -q -f /mnt/btrfs >/dev/null 2>&1\n"
                         "mkdir -p /mnt/top /mnt/opt /mnt/home\n"
                         "mount -o loop /mnt/btrfs /mnt/top || skip no btrfs\n"
                         "btrfs -q subvolume create /mnt/top/@opt && btrfs -q subvolume create /mnt/top/@home\n"
                         "umount /mnt/top\n"
                         "mount -o loop,subvol=@opt /mnt/btrfs /mnt/opt && mount -o loop,subvol=@home /mnt/btrfs "
                         "/mnt/home\n"
                         "mkdir -p /mnt/opt/app && cp /lib/x86_64-linux-gnu/libc.so.6 /mnt/opt/app/lib.so\n"
                         "cp /lib/x86_64-linux-gnu/libm.so.6 /mnt/opt/app/other.so\n"
                         "mkdir -p /mnt/home/person && cp /lib/x86_64-linux-gnu/libc.so.6 /mnt/home/person/lib.so\n"
                         "chown -R 65534:65534 /mnt/home/person\n"
                         // stat shows a device of the subvolume's own: no mount line names it.
                         "[ \"$(stat -c %d /mnt/opt/app/lib.so)\" != \"$(stat -c %d /mnt/home/person/lib.so)\" ]\n"
                         "for who in probe person; do\n"
                         "  $who mapped-file /mnt/opt/app/lib.so /mnt/home/person/lib.so | tr '\\n' ' '\n"
                         // A mapping of another file that names the install's path.
                         "  $who mapped-file-at /mnt/opt/app/other.so /mnt/opt/app/lib.so 2>/dev/null\n"
                         "done\n"
                         // A program installed there, and a person's copy of it: the
                         // whole look at their code (its own mapping, its closure).
                         "cp /bin/sleep /mnt/opt/app/sleep && cp /bin/sleep /mnt/home/person/sleep && chown "
                         "65534:65534 /mnt/home/person/sleep\n"
                         "probe walk /mnt/opt/app/sleep 30 && person walk /mnt/home/person/sleep 30\n"));
    EXPECT_EQ(out, "system foreign foreign\nsystem foreign foreign\naccepted\naccepted\n");
}

TEST(SystemFilesOnRealMountsTest, AnOverlayWhoseUpperLayerIsAnotherFileSystemKeepsRootsFilesTheSystems) {
    RUN_OR_SKIP(out, std::string(
                         "mkdir -p /mnt/lower/app /mnt/layer /mnt/usr && cp /lib/x86_64-linux-gnu/libc.so.6 "
                         "/mnt/lower/app/lib.so\n"
                         "mount -t tmpfs -o mode=755 none /mnt/layer && mkdir /mnt/layer/upper /mnt/layer/work\n"
                         "mount -t overlay overlay -o lowerdir=/mnt/lower,upperdir=/mnt/layer/upper,workdir=/mnt/layer/"
                         "work /mnt/usr || skip no overlayfs\n"
                         "cp /lib/x86_64-linux-gnu/libm.so.6 /mnt/usr/app/upper.so\n"
                         "mkdir /mnt/usr/person && cp /lib/x86_64-linux-gnu/libc.so.6 /mnt/usr/person/lib.so && "
                         "chown -R 65534:65534 /mnt/usr/person\n"
                         "for who in probe person; do $who mapped-file /mnt/usr/app/lib.so /mnt/usr/app/upper.so "
                         "/mnt/usr/person/lib.so | tr '\\n' ' '; echo; done\n"));
    EXPECT_EQ(out, "system system foreign \nsystem system foreign \n");
}

TEST(SystemFilesOnRealMountsTest, AFuseMountMadeAfterAConnectionsFirstLookIsSeenAtItsNextLook) {
    // A person's folder shown as root's (bindfs), at a folder of root's,
    // after the probe's first look with what that look kept.
    RUN_OR_SKIP(out, std::string(kInstall) +
                         "command -v bindfs >/dev/null && [ -e /dev/fuse ] || skip no bindfs or FUSE\n"
                         "mkdir -p /mnt/shown\n"
                         "probe mapped-file-later /mnt/go " +
                         kLibc +
                         " /mnt/shown/lib.so > /mnt/verdicts &\n"
                         "for i in $(seq 500); do [ -s /mnt/verdicts ] && break; sleep 0.02; done\n"
                         "bindfs -u 0 -g 0 -p 0755 /mnt/person /mnt/shown || { touch /mnt/go; wait; skip bindfs "
                         "could not mount; }\n"
                         "trap 'umount /mnt/shown' EXIT\n"
                         "stat -c %u /mnt/shown/lib.so\n"
                         "touch /mnt/go && wait $!\n"
                         "cat /mnt/verdicts\n");
    EXPECT_EQ(out, "0\nsystem\nforeign\n");
}

}  // namespace
}  // namespace morvane
