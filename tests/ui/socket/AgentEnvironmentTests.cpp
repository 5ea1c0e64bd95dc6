/*
 * Checks what surrounds the agent process: which environment switches count, where its socket and
 * lock file lie, its menu, its signals and its process limits. Pure functions are called directly
 * with the build kind passed as a flag. Whatever belongs to a whole process runs in a probe
 * program started as a Child, and the test compares its output lines and exit status. Where timing
 * matters, the test first reads a line from the probe, so that it acts only once the probe is set
 * up.
 */
#include "PouchUI/Core/Shell/AgentEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

using testing::Child;
using testing::TempDir;

TEST(AgentEnvironmentTest, ReleaseBuildsDropEveryDevelopmentSwitch) {
    // MORVANE_OTHER shares the prefix of the five switches but must survive the filter, so names
    // are matched whole and not by prefix.
    const Wire::Environment environment{{"MORVANE_DEV", "1"},
                                        {"MORVANE_SOCKET", "/tmp/x.sock"},
                                        {"MORVANE_PREVIEW", "1"},
                                        {"MORVANE_PREVIEW_PASTEBOARD", "p"},
                                        {"MORVANE_WINDOW_APP", "/a"},
                                        {"HOME", "/home/u"},
                                        {"MORVANE_OTHER", "kept"}};
    EXPECT_EQ(AgentEnvironment::honoured(environment, true), environment);
    EXPECT_EQ(AgentEnvironment::honoured(environment, false),
              (Wire::Environment{{"HOME", "/home/u"}, {"MORVANE_OTHER", "kept"}}));
#if defined(MORVANE_DEV_BUILD)
    // The calls above pass the flag themselves, so both answers are tested in either build; only
    // this constant depends on the build macro.
    EXPECT_TRUE(AgentEnvironment::honoursDevSwitches);
#else
    EXPECT_FALSE(AgentEnvironment::honoursDevSwitches);
#endif
}

TEST(AgentEnvironmentTest, SocketPathFollowsTheSwitchOnlyInDevelopmentBuilds) {
    const std::string standard = Wire::socketPath({});
    EXPECT_TRUE(standard.ends_with("/KX7WQ2PJ4N.dev.morvane.app/agent.sock")) << standard;
    EXPECT_EQ(AgentEnvironment::socketPath({{"MORVANE_SOCKET", "/tmp/x.sock"}}, true), "/tmp/x.sock");
    EXPECT_EQ(AgentEnvironment::socketPath({{"MORVANE_SOCKET", "/tmp/x.sock"}}, false), standard);
    // A switch set to an empty value counts as not set, since an empty string is no usable socket
    // path.
    EXPECT_EQ(AgentEnvironment::socketPath({{"MORVANE_SOCKET", ""}}, true), standard);
}

TEST(SingleInstanceTest, LockPathSitsBesideTheSocket) {
    // The last path component is replaced by agent.lock, whatever its name. The two edges are a
    // socket directly under the root, which keeps its slash, and a bare name, which must not gain
    // one.
    EXPECT_EQ(SingleInstance::lockPath("/run/user/1/KX7WQ2PJ4N.dev.morvane.app/agent.sock"),
              "/run/user/1/KX7WQ2PJ4N.dev.morvane.app/agent.lock");
    EXPECT_EQ(SingleInstance::lockPath("/agent.sock"), "/agent.lock");
    EXPECT_EQ(SingleInstance::lockPath("agent.sock"), "agent.lock");
    EXPECT_EQ(SingleInstance::lockPath("rel/x.sock"), "rel/agent.lock");
}

TEST(SingleInstanceTest, OneHolderAtATimeAndTheLockReturnsWhenReleased) {
    TempDir dir;
    // Neither nested nor folder exists yet, so acquire() has to create the folders on the way
    // before it can make the file.
    const std::string path = dir / "nested/folder/agent.lock";
    auto first = SingleInstance::acquire(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), path);
    // Without close-on-exec a started program would inherit the descriptor, and a lock tied to the
    // open file could outlive the agent.
    EXPECT_NE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "nested/folder").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The refusal holds even within one process, so the lock belongs to the holder object and not
    // to the process as a whole.
    EXPECT_FALSE(SingleInstance::acquire(path));
    first.reset();
    auto again = SingleInstance::acquire(path);
    EXPECT_TRUE(again);
    // Removing the file on release could leave one process locking the deleted file while another
    // locks a new one at the same path.
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the lock file stays";
}

TEST(SingleInstanceTest, WhatIsNotTheUsersRegularFileIsRefused) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    EXPECT_FALSE(SingleInstance::acquire(dir / "folder"));
    ASSERT_EQ(::symlink("/dev/null", (dir / "device").c_str()), 0);
    EXPECT_FALSE(SingleInstance::acquire(dir / "device"));
    // /proc/version is a file, so no folder can be made there; failing to create the path ends in
    // the same empty result as a refused file.
    EXPECT_FALSE(SingleInstance::acquire("/proc/version/agent.lock"));
    // Giving a file to another user takes root's rights, so this case runs only for root.
    if (::geteuid() == 0) {
        testing::writeFile(dir / "foreign", "");
        ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(SingleInstance::acquire(dir / "foreign"));
    }
}

TEST(SingleInstanceTest, SecondAgentProcessLeavesWithTheLineAndStatusZero) {
    TempDir dir;
    const std::string path = dir / "agent.lock";
    // Held by pointer so that this child can be destroyed halfway through the test, before the
    // third one starts.
    auto first = std::make_unique<Child>(std::vector<std::string>{testing::probeProgram(), "lock", path});
    // Reading the line proves the lock is taken; if the second started earlier, either of the two
    // could win it.
    ASSERT_EQ(first->readLine(), "held\n");

    Child second({testing::probeProgram(), "lock", path});
    const int status = second.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(second.restOfStderr(), "MorvaneAgent: another Morvane agent is running; leaving\n");
    EXPECT_EQ(second.restOfStdout(), "");

    // The first one crashes: the system releases its lock.
    ::kill(first->pid(), SIGKILL);
    first.reset();
    Child third({testing::probeProgram(), "lock", path});
    EXPECT_EQ(third.readLine(), "held\n");
    third.closeStdin();
    const int thirdStatus = third.wait();
    EXPECT_TRUE(WIFEXITED(thirdStatus) && WEXITSTATUS(thirdStatus) == 0);
}

TEST(EditMenuTest, TitlesFollowTheLanguageKeysDoNot) {
    struct Expected {
        const char* title;
        const char* action;
        const char* key;
        bool shift;
    };
    const Expected en[] = {{"Undo", "undo:", "z", false},   {"Redo", "redo:", "z", true},
                           {"", nullptr, "", false},         {"Cut", "cut:", "x", false},
                           {"Copy", "copy:", "c", false},    {"Paste", "paste:", "v", false},
                           {"Select All", "selectAll:", "a", false}};
    // Matched to en by index, so both arrays need the same order, with an empty entry for the
    // separator.
    const char* ko[] = {"실행 취소", "다시 실행", "", "잘라내기", "복사", "붙여 넣기", "모두 선택"};
    for (Language language : {Language::en, Language::ko}) {
        const Menu menu = EditMenu::make(language);
        EXPECT_EQ(menu.title, "Morvane");
        ASSERT_EQ(menu.items.size(), 2u);
        const MenuItem& app = menu.items[0];
        EXPECT_EQ(app.title, "Morvane");
        EXPECT_FALSE(app.action);
        EXPECT_EQ(app.keyEquivalent, "");
        ASSERT_TRUE(app.submenu);
        EXPECT_EQ(app.submenu->title, "Morvane");
        EXPECT_TRUE(app.submenu->items.empty());

        const MenuItem& editItem = menu.items[1];
        const std::string editTitle = language == Language::ko ? "편집" : "Edit";
        EXPECT_EQ(editItem.title, editTitle);
        EXPECT_FALSE(editItem.action);
        ASSERT_TRUE(editItem.submenu);
        EXPECT_EQ(editItem.submenu->title, editTitle);
        const auto& items = editItem.submenu->items;
        // The loop indexes en and ko with i, so a menu of another length must stop the test here.
        ASSERT_EQ(items.size(), 7u);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& e = en[i];
            EXPECT_EQ(items[i].title, language == Language::ko ? ko[i] : e.title) << i;
            EXPECT_EQ(items[i].separator, e.action == nullptr) << i;
            // A null action marks the separator row, which has no action or key to compare.
            if (e.action == nullptr) continue;
            EXPECT_EQ(items[i].action, e.action) << i;
            EXPECT_EQ(items[i].keyEquivalent, e.key) << i;
            EXPECT_TRUE(items[i].command) << i;
            EXPECT_EQ(items[i].shift, e.shift) << i;
        }
    }
}

TEST(TerminationSignalsTest, TermIntAndHupRunAnOrderlyShutdown) {
    // SIGHUP: the terminal the agent was started from closed.
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        Child agent({testing::probeProgram(), "signals"});
        // A signal sent before the probe has its handlers would end it by the default action, so
        // the test waits for this line.
        ASSERT_EQ(agent.readLine(), "ready\n");
        ::kill(agent.pid(), signo);
        EXPECT_EQ(agent.readLine(), "terminating " + std::to_string(signo) + "\n");
        const int status = agent.wait();
        // Death by a signal makes WIFEXITED false, which tells a shutdown that ran to its end from
        // the default action.
        ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal: " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(TerminationSignalsTest, StartedProgramsGetDefaultDispositionsAndAnEmptyMask) {
    // The started program's blocked and ignored sets, as /proc shows them.
    auto run = [](const char* how) {
        Child parent({testing::probeProgram(), "spawn-status", how});
        const std::string out = parent.restOfStdout();
        const int status = parent.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto blk = out.find("SigBlk:\t");
        const auto ign = out.find("SigIgn:\t");
        EXPECT_NE(blk, std::string::npos) << out;
        EXPECT_NE(ign, std::string::npos) << out;
        // The label and its tab are 8 characters, so parsing starts at the first hex digit and
        // stops at the line's end.
        return std::make_pair(std::strtoull(out.c_str() + blk + 8, nullptr, 16),
                              std::strtoull(out.c_str() + ign + 8, nullptr, 16));
    };
    // Bits 31 and 32 are the C library's own two real-time signals, which
    // posix_spawn always leaves ignored in the child until exec.
    constexpr unsigned long long libraryInternal = 0x180000000ULL;
    const auto [blocked, ignored] = run("reset");
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & ~libraryInternal, 0u);
    // Without the reset the blocked signals, and SIGPIPE and the SIGQUIT the
    // probe ignores (whatever the test runner left), leak into the child.
    const auto [plainBlocked, plainIgnored] = run("plain");
    // Signal n is bit n - 1: SIGTERM 15, SIGINT 2 and SIGHUP 1 give 0x4000 + 0x2 + 0x1 = 0x4003.
    EXPECT_EQ(plainBlocked, (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGHUP - 1)));
    // SIGPIPE 13 and SIGQUIT 3 give 0x1000 + 0x4 = 0x1004.
    EXPECT_EQ(plainIgnored & ~libraryInternal, (1ULL << (SIGPIPE - 1)) | (1ULL << (SIGQUIT - 1)));
}

TEST(ProcessHardeningTest, NoCoreFileNotDumpableAndAGoneReaderIsAnError) {
    // These settings hold for a whole process, so a child takes them on and the test runner keeps
    // its own.
    Child probe({testing::probeProgram(), "harden"});
    const std::string out = probe.restOfStdout();
    const int status = probe.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;
    // Writing to a pipe whose reader has gone fails with EPIPE rather than
    // ending the process.
    EXPECT_EQ(out, "core 0 0 dumpable 0 pipe EPIPE\n");
}

}  // namespace
}  // namespace morvane
