/*
 * Runs Uninstall::run with recording callbacks and a hand-advanced executor, then checks the order
 * of the steps, the log line and the delayed quit. partsFor fills in what the tests share, and a
 * test adds an unopened environment, a running pouch or neither. The quit waits on the executor,
 * so it is counted only after main.advance.
 */
#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "MorvaneAgent/Uninstall.h"
#include "PouchCore/Ports/MemoryKeychain.h"

namespace morvane {
namespace {

using testing::AgentTempDir;

struct Recorded {
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    int quits = 0;
};

// The callbacks capture r by reference and parts.main points at the executor, so both must outlive
// the parts and any queued quit.
Uninstall::Parts partsFor(Recorded& r, ManualExecutor& main) {
    Uninstall::Parts parts;
    parts.clearPreferences = [&r] { r.calls.push_back("clearPreferences"); };
    parts.quit = [&r] { ++r.quits; };
    parts.main = &main;
    parts.log = [&r](const PouchLogLine& line) { r.logs.emplace_back(line.description()); };
    parts.sweepPreviews = [&r] { r.calls.push_back("sweepPreviews"); };
    parts.removeDesktopShortcut = [&r] { r.calls.push_back("removeDesktopShortcut"); };
    return parts;
}

TEST(Uninstall, ForgetsThroughAFreshEnvironmentAndQuitsHalfASecondLater) {
    AgentTempDir dir;
    ManualExecutor main;
    Recorded r;
    const std::filesystem::path folder = dir / "Pouch";
    std::filesystem::create_directories(folder);
    auto parts = partsFor(r, main);
    parts.unopened = PouchEnvironment::preview(folder, main);
    Uninstall::run(parts);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"sweepPreviews", "clearPreferences", "removeDesktopShortcut"}));
    EXPECT_EQ(r.logs, std::vector<std::string>{"uninstall: this computer's files and keys deleted"});
    // 0.49 stops just short of the half second and the further 0.01 reaches it, pinning the delay
    // from both sides.
    main.advance(0.49);
    EXPECT_EQ(r.quits, 0);
    main.advance(0.01);
    EXPECT_EQ(r.quits, 1);
}

TEST(Uninstall, RunningEngineIsForgottenAfterTheSurfacesClose) {
    AgentTempDir dir;
    ManualExecutor main;
    Recorded r;
    auto pouch = Pouch::create(PouchEnvironment::preview(std::filesystem::path(dir / "Pouch"), main));
    auto parts = partsFor(r, main);
    parts.pouch = pouch;
    // Writes into the same r.calls as the callbacks, so one comparison covers the order across
    // both.
    parts.surfaces = std::make_shared<testing::SurfacesRecorder>(r.calls);
    Uninstall::run(parts);
    EXPECT_TRUE(pouch->hasForgotten());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"surfaces.lockEvent", "sweepPreviews", "clearPreferences",
                                                 "removeDesktopShortcut"}));
    Uninstall::run(parts);  // a second request runs again; forgetting twice does nothing
    main.advance(0.5);
    // Each run queued its own quit before the clock moved, so one advance fires two.
    EXPECT_EQ(r.quits, 2);
}

TEST(Uninstall, AFailedStepStillClearsAndQuitsThenReportsTheError) {
    AgentTempDir dir;
    ManualExecutor main;
    Recorded r;
    auto parts = partsFor(r, main);
    auto env = PouchEnvironment::preview(std::filesystem::path(dir / "Pouch"), main);
    // The keychain is held by shared pointer, so the copy of env put in parts sees this flag too.
    std::dynamic_pointer_cast<MemoryKeychain>(env.keychain)->unavailable = true;
    parts.unopened = env;
    try {
        Uninstall::run(parts);
        ADD_FAILURE() << "a keychain that cannot delete was reported as success";
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, PouchError::Code::internal);
    }
    EXPECT_EQ(r.calls, (std::vector<std::string>{"sweepPreviews", "clearPreferences", "removeDesktopShortcut"}));
    EXPECT_EQ(r.logs, std::vector<std::string>{"uninstall: a step failed; the rest ran"});
    // The error left run with the quit already queued.
    main.advance(0.5);
    EXPECT_EQ(r.quits, 1);

    // Nothing to forget at all: the preferences go and the agent quits.
    Recorded none;
    // The temporary parts are gone before the clock advances; the queued quit must work without
    // them.
    Uninstall::run(partsFor(none, main));
    EXPECT_EQ(none.logs, std::vector<std::string>{"uninstall: this computer's files and keys deleted"});
    main.advance(0.5);
    EXPECT_EQ(none.quits, 1);
}

}  // namespace
}  // namespace morvane
