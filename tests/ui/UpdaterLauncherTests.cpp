// Finding and starting the updater: the bundle layout around the agent, the
// Applications folder compared by real paths, the count of launches, and the
// lock that keeps a second updater from starting while one runs.

#include "PouchUI/Core/Update/UpdaterLauncher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;

struct InstalledApp {
    fs::path root;
    fs::path applications;
    fs::path app;
    fs::path agent;
    fs::path updater;

    explicit InstalledApp(const std::string& sub = "") {
        root = fs::temp_directory_path() /
               ("morvane-updater-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        applications = root / "Applications";
        app = applications / sub / "Morvane.app";
        agent = app / "Contents/Library/LoginItems/MorvaneAgent.app";
        updater = app / "Contents/Library/Helpers/Morvane Updater.app";
        fs::create_directories(agent);
        fs::create_directories(updater);
    }
    ~InstalledApp() { fs::remove_all(root); }

    UpdaterLauncher launcher(std::vector<fs::path>& opened, bool running = false) {
        UpdaterLauncher l;
        l.agent = [a = agent] { return a; };
        l.applications = [a = applications] { return a; };
        l.updaterRuns = [running] { return running; };
        l.open = [&opened](const fs::path& p) { opened.push_back(p); };
        return l;
    }
};

TEST(UpdaterLauncher, AnAppDirectlyInApplicationsCanUpdateAndKicksOnce) {
    InstalledApp installed;
    std::vector<fs::path> opened;
    auto launcher = installed.launcher(opened);
    EXPECT_TRUE(launcher.canUpdate());
    EXPECT_TRUE(launcher.kick());
    EXPECT_EQ(launcher.launches, 1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], installed.updater);
}

TEST(UpdaterLauncher, WhereTheAppLiesDecidesWhetherItMayUpdate) {
    {
        InstalledApp nested("Utilities");  // found, but not directly in the folder
        std::vector<fs::path> opened;
        auto launcher = nested.launcher(opened);
        EXPECT_FALSE(launcher.canUpdate());
        EXPECT_TRUE(launcher.kick());
    }
    {
        // A link to the Applications folder is the same folder by its real path.
        InstalledApp linked;
        fs::create_directory_symlink(linked.applications, linked.root / "Apps");
        EXPECT_TRUE(UpdaterLauncher::inApplications(linked.agent, linked.root / "Apps"));
        EXPECT_TRUE(UpdaterLauncher::inApplications(linked.root / "Apps/Morvane.app/Contents/Library/LoginItems/MorvaneAgent.app",
                                                    linked.applications));
        EXPECT_FALSE(UpdaterLauncher::inApplications(linked.agent, linked.root));
        EXPECT_FALSE(UpdaterLauncher::inApplications(linked.agent, ""));
    }
}

TEST(UpdaterLauncher, AMissingUpdaterIsNeitherLaunchedNorUpdatable) {
    std::vector<fs::path> opened;
    {
        // An agent run from a build folder has no app above it.
        InstalledApp installed;
        auto launcher = installed.launcher(opened);
        launcher.agent = [r = installed.root] { return r / "build/MorvaneAgent"; };
        EXPECT_FALSE(launcher.kick());
        EXPECT_FALSE(launcher.canUpdate());
    }
    {
        // A file where the updater's folder should be counts as missing.
        InstalledApp installed;
        fs::remove_all(installed.updater);
        std::ofstream(installed.updater) << "x";
        auto launcher = installed.launcher(opened);
        EXPECT_FALSE(launcher.kick());
        EXPECT_FALSE(launcher.canUpdate());
        EXPECT_EQ(launcher.launches, 0);
    }
    EXPECT_TRUE(opened.empty());
}

TEST(UpdaterLauncher, ARunningUpdaterIsNotStartedAgain) {
    InstalledApp installed;
    std::vector<fs::path> opened;
    auto launcher = installed.launcher(opened, /*running=*/true);
    EXPECT_TRUE(launcher.kick());
    EXPECT_EQ(launcher.launches, 0);
    EXPECT_TRUE(opened.empty());
}

TEST(UpdaterLauncher, TheLockIsHeldOnlyWhileAnotherHolderHasIt) {
    InstalledApp installed;
    const fs::path lock = installed.root / "updater.lock";
    EXPECT_FALSE(UpdaterLauncher::lockHeld(lock));  // no file: nobody runs
    EXPECT_FALSE(fs::exists(lock));                 // and the probe made none

    const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    EXPECT_FALSE(UpdaterLauncher::lockHeld(lock));
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(UpdaterLauncher::lockHeld(lock));
    ::flock(holder, LOCK_UN);
    EXPECT_FALSE(UpdaterLauncher::lockHeld(lock));
    ::close(holder);
}

}  // namespace
}  // namespace morvane
