// Two engines in two processes on one cloud database: a file in a cloud
// folder, or one database of a PostgreSQL server (a temporary cluster). The
// parent is Mac A; it runs this same test binary again (fork and exec) with
// only the otherwise skipped child test, which plays Mac B. The child finds
// the server through a URL that names libpq's password file: the password
// itself never goes into its arguments or environment.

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

#include "tests/PostgresCluster.h"
#include "tests/engine/CloudMacSupport.h"

extern char** environ;

namespace morvane::enginetest {
namespace {

constexpr const char* kChildFolderVariable = "MORVANE_TWO_PROCESS_FOLDER";
constexpr const char* kChildServerVariable = "MORVANE_TWO_PROCESS_SERVER";
constexpr const char* kChildRoleVariable = "MORVANE_TWO_PROCESS_ROLE";

std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs this binary's child test with the folder in its environment; its
// exit status, or -1 when it had to be stopped after `limit`.
int runChild(const std::filesystem::path& folder, const std::optional<std::string>& server, const char* role,
             std::chrono::seconds limit) {
    const std::string filter = "--gtest_filter=TwoProcessSync.ChildMacB";
    const std::string variable = std::string(kChildFolderVariable) + "=" + folder.string();
    std::vector<std::string> env;
    // Without gtest's settings (a shard of the parent's run would filter
    // the child's one test out).
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
    env.push_back(variable);
    if (server) env.push_back(std::string(kChildServerVariable) + "=" + *server);
    env.push_back(std::string(kChildRoleVariable) + "=" + role);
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

std::string idOf(CloudMac& mac, const std::string& title) {
    for (const auto& h : mac.pouch->items())
        if (h.title == title) return h.id;
    return {};
}

// Mac A's side, on the folder's cloud file or on the server. A makes the
// pouch; B, in its own process, joins, adds, renames, deletes and edits an
// item A edits too while offline; A syncs again; then C, a third process,
// joins and must see what A sees.
void convergeWith(const std::filesystem::path& folder, const std::optional<std::string>& server) {
    const auto cloud = folder / "cloud";
    std::filesystem::create_directories(cloud);

    auto a = server ? CloudMac(*server, "Mac A") : CloudMac(cloud, "Mac A");
    a.open();
    a.run(a.pouch->createPouch());
    a.run(a.pouch->tuckIn(draftOf(ItemKind::key, "one", "v-0001-aaaa-bbbb")));
    a.run(a.pouch->tuckIn(draftOf(ItemKind::key, "two", "v-0002-cccc-dddd")));
    a.run(a.pouch->tuckIn(draftOf(ItemKind::key, "four", "v-0004-gggg-hhhh")));
    a.sync();
    a.saveRootKey(folder / "root-key");
    ItemPatch offline;
    offline.title = "two (from A)";
    a.run(a.pouch->update(idOf(a, "two"), offline));  // not sent yet
    a.pouch->stop();

    ASSERT_EQ(runChild(folder, server, "B", std::chrono::seconds(120)), 0) << "Mac B's process failed";
    EXPECT_EQ(readLines(folder / "titles-B"), (std::vector<std::string>{"one (from B)", "three", "two (from B)"}));

    a.open();  // again, on what it saved
    a.sync();
    a.sync();
    const auto expected = a.titles();
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[0], "one (from B)");
    EXPECT_EQ(expected[1], "three");
    EXPECT_TRUE(expected[2] == "two (from A)" || expected[2] == "two (from B)") << expected[2];
    EXPECT_EQ(a.pouch->devices().size(), 2u);

    ASSERT_EQ(runChild(folder, server, "C", std::chrono::seconds(120)), 0) << "Mac C's process failed";
    EXPECT_EQ(readLines(folder / "titles-C"), expected);
}

TEST(TwoProcessSync, TwoEnginesInTwoProcessesConverge) {
    EngineRig scratch;  // for its private folder
    convergeWith(scratch.root / "shared", std::nullopt);
}

TEST(TwoProcessSync, TwoEnginesConvergeThroughOnePostgresDatabase) {
    EngineRig scratch;
    auto& cluster = testsupport::PostgresCluster::shared();
    convergeWith(scratch.root / "shared", cluster.urlWithPassFile(cluster.freshDatabase()));
}

// Mac B or C: runs only inside a child process.
TEST(TwoProcessSync, ChildMacB) {
    const char* folderText = std::getenv(kChildFolderVariable);
    const char* roleText = std::getenv(kChildRoleVariable);
    if (!folderText || !roleText) GTEST_SKIP() << "runs as a child process of the two-process tests";
    const std::filesystem::path folder(folderText);
    const std::string role(roleText);
    const char* server = std::getenv(kChildServerVariable);
    auto b = server ? CloudMac(std::string(server), "Mac " + role) : CloudMac(folder / "cloud", "Mac " + role);
    b.loadRootKey(folder / "root-key");
    b.open();
    b.run(b.pouch->createPouch());  // finds the pouch and joins it
    b.sync();
    ASSERT_EQ(b.pouch->setup(), PouchSetup::ready);
    if (role == "B") {
        ASSERT_EQ(b.titles(), (std::vector<std::string>{"four", "one", "two"}));
        b.run(b.pouch->tuckIn(draftOf(ItemKind::key, "three", "v-0003-eeee-ffff")));
        ItemPatch rename;
        rename.title = "one (from B)";
        b.run(b.pouch->update(idOf(b, "one"), rename));
        ItemPatch edit;
        edit.title = "two (from B)";
        b.run(b.pouch->update(idOf(b, "two"), edit));
        b.run(b.pouch->delete_(idOf(b, "four")));
        b.sync();
        b.sync();
    }
    std::ofstream out(folder / ("titles-" + role));
    for (const auto& t : b.titles()) out << t << "\n";
}

}  // namespace
}  // namespace morvane::enginetest
