// Two engines in two processes on one cloud database file. The parent is
// Mac A; it runs this same test binary again (fork and exec) with only the
// otherwise skipped child test, which plays Mac B.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "tests/engine/SqliteSyncSupport.h"

extern char** environ;

namespace morvane::enginetest {
namespace {

constexpr const char* kChildFolderVariable = "MORVANE_TWO_PROCESS_FOLDER";

std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs this binary's child test with the folder in its environment; its
// exit status, or -1 when it had to be stopped after `limit`.
int runChild(const std::filesystem::path& folder, std::chrono::seconds limit) {
    const std::string filter = "--gtest_filter=TwoProcessSync.ChildMacB";
    const std::string variable = std::string(kChildFolderVariable) + "=" + folder.string();
    std::vector<std::string> env;
    // Without gtest's settings (a shard of the parent's run would filter
    // the child's one test out).
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
    env.push_back(variable);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string arg0 = self;
    std::string arg1 = filter;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -2;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(TwoProcessSync, TwoEnginesInTwoProcessesConverge) {
    EngineRig scratch;  // for its private folder
    const auto folder = scratch.root / "shared";
    const auto cloud = folder / "cloud";
    std::filesystem::create_directories(cloud);

    std::vector<std::string> expected;
    {
        SqliteMac a(cloud, "Mac A");
        a.open();
        a.run(a.pouch->createPouch());
        a.run(a.pouch->tuckIn(draftOf(ItemKind::key, "one", "v-0001-aaaa-bbbb")));
        a.run(a.pouch->tuckIn(draftOf(ItemKind::key, "two", "v-0002-cccc-dddd")));
        a.sync();
        a.saveRootKey(folder / "root-key");
        a.pouch->stop();

        ASSERT_EQ(runChild(folder, std::chrono::seconds(120)), 0) << "Mac B's process failed";
        const auto childTitles = readLines(folder / "titles-b");

        a.open();  // again, on what it saved
        a.sync();
        a.sync();
        expected = a.titles();
        EXPECT_EQ(expected, (std::vector<std::string>{"one (from B)", "three", "two"}));
        EXPECT_EQ(childTitles, expected);
        EXPECT_EQ(a.pouch->devices().size(), 2u);
    }
}

// Mac B: runs only inside the child process.
TEST(TwoProcessSync, ChildMacB) {
    const char* folderText = std::getenv(kChildFolderVariable);
    if (!folderText) GTEST_SKIP() << "runs as the second process of TwoEnginesInTwoProcessesConverge";
    const std::filesystem::path folder(folderText);
    SqliteMac b(folder / "cloud", "Mac B");
    b.loadRootKey(folder / "root-key");
    b.open();
    b.run(b.pouch->createPouch());  // finds the pouch and joins it
    b.sync();
    ASSERT_EQ(b.pouch->setup(), PouchSetup::ready);
    ASSERT_EQ(b.titles(), (std::vector<std::string>{"one", "two"}));
    b.run(b.pouch->tuckIn(draftOf(ItemKind::key, "three", "v-0003-eeee-ffff")));
    std::string one;
    for (const auto& h : b.pouch->items())
        if (h.title == "one") one = h.id;
    ItemPatch rename;
    rename.title = "one (from B)";
    b.run(b.pouch->update(one, rename));
    b.sync();
    b.sync();
    std::ofstream out(folder / "titles-b");
    for (const auto& t : b.titles()) out << t << "\n";
}

}  // namespace
}  // namespace morvane::enginetest
