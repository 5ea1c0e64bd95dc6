// The installer in a temporary Applications folder, with signed bundles
// whose agent is a stand-in program that really runs, serves the socket and
// answers (or, as asked, never answers or ignores SIGTERM), and with short
// waits: the checks that refuse before anything is touched, a successful
// install keeping the previous bundle, a new agent that never answers (the
// tree comes back byte for byte and the old agent is opened again), and an
// old agent that will not quit (nothing on disk changes).

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>

#include "MorvaneUpdater/Installer.h"
#include "MorvaneUpdater/UpdaterLog.h"
#include "ReleaseFixture.h"

using namespace morvane;
using namespace morvane::testing;
namespace fs = std::filesystem;
using Status = UpdaterResult::Status;

namespace {

// The version written here is what the agent will claim to be, which is separate from the version
// makeBundle gives the bundle itself; the two differ in the test where a 1.1.0 bundle holds an
// agent saying 1.0.9. The tests use the modes normal, silent and stubborn.
BundleOptions agentOptions(const std::string& version, const std::string& mode) {
    BundleOptions o;
    o.agentProgram = MORVANE_FAKE_AGENT;
    o.agentFiles["Contents/Resources/agent.conf"] = "version " + version + "\nmode " + mode + "\n";
    return o;
}

// Every test gets its own folder, keys, staging and installer. Staging and installer are optionals
// because both need dir, which exists only once the constructor body runs. Members are destroyed
// in reverse order, so the installer goes before the staging, system and verifier it was built
// from; keep that order when adding members.
class InstallerTest : public ::testing::Test {
protected:
    InstallerTest() {
        char tmpl[] = "/tmp/mvinsXXXXXX";
        // Symlinks are resolved first, so that paths built from dir have the form in which the
        // system reports a running program's path.
        dir = fs::canonical(::mkdtemp(tmpl));
        app = (dir / "Applications/Morvane.app").string();
        ::setenv("MORVANE_TEST_AGENT_SOCKET", (dir / "agent.sock").c_str(), 1);
        ::setenv("MORVANE_TEST_AGENT_LOG", (dir / "agents.log").c_str(), 1);
        staging.emplace((dir / "state").string());
        // 1.0.0 is the version the installer takes as running, the same one refused() puts into
        // its expected texts.
        installer.emplace(system, verifier, *staging, "1.0.0", 0.5, 3.0);
        installer->containingApp = [this] { return std::optional<std::string>(app); };
        installer->applications = (dir / "Applications").string();
        installer->osVersion = OSVersion(2, 36, 0);
        installer->agentExtraWait = 1.0;
        installer->helloTimeout = std::chrono::milliseconds(300);
    }
    ~InstallerTest() override {
        // The install moves bundles about, so an agent may be running out of either place. Agents
        // are killed before the folder is removed from under them.
        for (const auto& bundle : {app, (dir / "Applications" / Installer::backupName).string()}) {
            for (pid_t pid : UpdaterSystem::runningAgents(bundle)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        // Collects children that have already ended, such as agents the installer stopped. WNOHANG
        // makes waitpid return 0 while the remaining children still run and -1 when there are
        // none; both end the loop.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // The overload with an error code doesn't throw on a failed removal, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Installs 1.0.0 with its agent running, and stages 1.1.0.
    // The new agent answers with `newAnswers` (its own version unless given).
    std::shared_ptr<SocketLink> setUp(const std::string& oldMode, const std::string& newMode,
                                      const std::string& newAnswers = "1.1.0") {
        // This is not GoogleTest's SetUp: each test calls it with the modes it needs, after
        // setting system.socketPath. It returns null when the old agent doesn't answer, so callers
        // assert the link first.
        makeBundle(app, "1.0.0", keys, agentOptions("1.0.0", oldMode));
        const fs::path built = dir / "build/Morvane.app";
        // The bundle is 1.1.0 whatever newAnswers says; only the agent's own answer changes.
        makeBundle(built, "1.1.0", keys, agentOptions(newAnswers, newMode));
        const auto r = publish(built, dir / "feed", "1.1.0", 5, keys);
        // Staging is handed a copy, so the published zip stays in the feed folder whatever becomes
        // of the upload.
        fs::copy_file(r.zip, dir / "upload.zip");
        staging->stage("1.1.0", UpdateChannel::stable, r.manifest, r.signature, (dir / "upload.zip").string());
        UpdaterSystem::open(app + "/" + std::string(MorvaneCode::agentPath));
        auto answered = installer->awaitAgent(app, "1.0.0");
        if (!answered) return nullptr;
        return answered->link;
    }
    // Counts starts over the whole test, since the log is shared by all its agents: an old agent
    // opened by setUp and again after a swap back gives 2 for 1.0.0.
    std::size_t started(const std::string& version) const {
        const std::string log = readText(dir / "agents.log");
        std::size_t n = 0;
        for (auto at = log.find(version + " started"); at != std::string::npos; at = log.find(version + " started", at + 1)) ++n;
        return n;
    }
    bool noScratchLeft() const {
        for (const auto& e : fs::directory_iterator(dir / "Applications"))
            if (e.path().filename().string().starts_with(".morvane-scratch")) return false;
        return true;
    }
    UpdaterResult refused(UpdateRefusal r, std::optional<std::string> version = "1.1.0", Status s = Status::refused) const {
        return UpdaterResult(s, std::nullopt, std::nullopt, std::nullopt, refusalText(r, version, "1.0.0"));
    }
    static UpdaterJob job(std::optional<std::string> version = "1.1.0") {
        return UpdaterJob("j-00000000000000f1", UpdaterJob::Kind::install, UpdateChannel::stable, std::move(version));
    }

    fs::path dir;
    std::string app;
    ReleaseKeys keys;
    FeedVerifier verifier = keys.verifier();
    // dir is still empty when this is initialised, so the real socket path can't be built yet;
    // each test sets it to agent.sock in dir before starting an agent.
    UpdaterSystem system = keys.system((fs::temp_directory_path() / "unused").string());
    std::optional<Staging> staging;
    std::optional<Installer> installer;
    CapturedUpdaterLog log;
};

TEST_F(InstallerTest, AnInstallThatCannotGoAheadChangesNothingAndStopsNothing) {
    system.socketPath = (dir / "agent.sock").string();
    auto link = setUp("normal", "normal");
    ASSERT_TRUE(link);
    const pid_t agent = link->serverPid();
    const auto before = treeOf(dir / "Applications");

    // The cases share one set-up and run in order, so what an arrange step leaves on disk is still
    // there for the next case.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        UpdaterJob job;
        UpdaterResult expected;
    };
    const auto here = [this] { return std::optional<std::string>(app); };
    const std::vector<Case> cases = {
        {"no version", [] {}, job(std::nullopt), refused(UpdateRefusal::didntCheckOut, std::nullopt)},
        {"the running version", [] {}, job("1.0.0"), refused(UpdateRefusal::rollback, "1.0.0")},
        {"nothing staged for it", [] {}, job("1.2.0"), refused(UpdateRefusal::downloadAgain, "1.2.0", Status::failed)},
        {"another channel", [] {},
         UpdaterJob("j-00000000000000f1", UpdaterJob::Kind::install, UpdateChannel::beta, "1.1.0"),
         refused(UpdateRefusal::downloadAgain, "1.1.0", Status::failed)},
        {"not in the Applications folder",
         [&] { installer->containingApp = [this] { return std::optional<std::string>((dir / "Morvane.app").string()); }; },
         job(), refused(UpdateRefusal::notInApplications)},
        // The agent at the other end runs from another copy of the app.
        {"the agent of another copy",
         [&] {
             // This copy does lie in the Applications folder, so the refusal comes from the agent
             // on the link belonging to Morvane.app, and not from the place.
             fs::create_directories(dir / "Applications/Other.app/Contents");
             installer->containingApp = [this] { return std::optional<std::string>((dir / "Applications/Other.app").string()); };
         },
         job(), refused(UpdateRefusal::didntInstall)},
        {"a staged archive changed after staging",
         [&] {
             // Removes what the case before created; otherwise the tree comparison at the end
             // would fail.
             fs::remove_all(dir / "Applications/Other.app");
             const std::string zip = staging->stagedCopy("1.1.0")->zip;
             std::string bytes = readText(zip);
             // Flips one bit in the middle byte: the length stays the same, so only a check of the
             // content can notice. The staged copy is spoilt from here on, which is why this case
             // comes last.
             bytes[bytes.size() / 2] ^= 1;
             writeText(zip, bytes);
         },
         job(), refused(UpdateRefusal::downloadAgain, "1.1.0", Status::failed)},
    };
    for (const auto& c : cases) {
        // Undoes the previous case's change of containing app before the next arrange step.
        installer->containingApp = here;
        c.arrange();
        const auto out = installer->install(c.job, link);
        EXPECT_EQ(out.result, c.expected) << c.name << " " << Wire::line(out.result.toJSON());
        // The very same link comes back, because the old agent was never asked to quit.
        EXPECT_EQ(out.link, link) << c.name;
        EXPECT_FALSE(out.backup) << c.name;
    }
    EXPECT_TRUE(Installer::exists(agent));
    EXPECT_EQ(started("1.1.0"), 0u);
    EXPECT_TRUE(noScratchLeft());
    EXPECT_EQ(treeOf(dir / "Applications"), before);
}

TEST_F(InstallerTest, ASuccessfulInstallKeepsThePreviousBundleAndPrunesStaging) {
    system.socketPath = (dir / "agent.sock").string();
    auto link = setUp("normal", "normal");
    ASSERT_TRUE(link);
    const pid_t oldAgent = link->serverPid();
    // Both trees are recorded before the install: afterwards the old one must be found under the
    // backup name and the new one, unpacked from the archive, at the app's path.
    const auto oldTree = treeOf(app);
    const auto newTree = treeOf(dir / "build/Morvane.app");

    const auto out = installer->install(job(), link);
    EXPECT_EQ(out.result, UpdaterResult(Status::ok));
    ASSERT_TRUE(out.link);
    // The old link ended with the old agent, so the caller must go on with the one returned.
    EXPECT_NE(out.link, link);
    EXPECT_EQ(out.link->nextJob().agent, "1.1.0");
    EXPECT_FALSE(Installer::exists(oldAgent));
    ASSERT_TRUE(out.backup);
    EXPECT_EQ(*out.backup, (dir / "Applications" / Installer::backupName).string());
    EXPECT_EQ(treeOf(*out.backup), oldTree);
    EXPECT_EQ(treeOf(app), newTree);
    EXPECT_FALSE(staging->stagedCopy("1.1.0"));
    EXPECT_TRUE(noScratchLeft());
    EXPECT_EQ(log.lines().back(), "install: the new agent answered");
}

TEST_F(InstallerTest, ANewAgentThatNeverAnswersIsSwappedBackAndTheOldOneReopened) {
    system.socketPath = (dir / "agent.sock").string();
    auto link = setUp("normal", "silent");
    ASSERT_TRUE(link);
    // A left-over previous bundle from an earlier run goes first.
    writeText(dir / "Applications" / Installer::backupName / "stale", "x");
    // Only the app's tree is recorded, as the stale backup beside it is expected to disappear.
    const auto before = treeOf(app);

    const auto out = installer->install(job(), link);
    EXPECT_EQ(out.result, refused(UpdateRefusal::didntInstall));
    EXPECT_FALSE(out.backup);
    EXPECT_EQ(treeOf(app), before);
    // The stale bundle is gone, and the one set aside during this install has moved back to the
    // app's path.
    EXPECT_FALSE(fs::exists(dir / "Applications" / Installer::backupName));
    EXPECT_TRUE(noScratchLeft());
    // One start shows that the new agent really ran and was given up for its silence; the two
    // starts of 1.0.0 are setUp's and the reopening.
    EXPECT_EQ(started("1.1.0"), 1u);
    EXPECT_EQ(started("1.0.0"), 2u);
    ASSERT_TRUE(out.link);
    EXPECT_EQ(out.link->nextJob().agent, "1.0.0");
    // One agent in all, so the silent one was stopped before the old one took over.
    EXPECT_TRUE(UpdaterSystem::runningAgents(app).size() == 1);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "install: the new agent didn't answer; swapping back"), lines.end());
}

TEST_F(InstallerTest, AnOldAgentThatIgnoresSIGTERMLeavesEverythingOnDiskAsItWas) {
    system.socketPath = (dir / "agent.sock").string();
    auto link = setUp("stubborn", "normal");
    ASSERT_TRUE(link);
    const pid_t agent = link->serverPid();
    const auto before = treeOf(dir / "Applications");

    const auto out = installer->install(job(), link);
    EXPECT_EQ(out.result, refused(UpdateRefusal::didntInstall));
    EXPECT_FALSE(out.backup);
    // The whole folder is compared here, so a backup or scratch folder left beside the app would
    // fail too.
    EXPECT_EQ(treeOf(dir / "Applications"), before);
    EXPECT_TRUE(Installer::exists(agent));
    EXPECT_EQ(started("1.1.0"), 0u);
    // The staged copy survives, so the install can be tried again without another download.
    EXPECT_TRUE(staging->stagedCopy("1.1.0"));
    // The same old agent answers on a fresh link.
    ASSERT_TRUE(out.link);
    // A new link to the same process: the installer let go of the first one when it tried to make
    // the agent quit.
    EXPECT_NE(out.link, link);
    EXPECT_EQ(out.link->serverPid(), agent);
}

TEST_F(InstallerTest, ANewAgentAnsweringWithAnotherVersionIsSwappedBack) {
    system.socketPath = (dir / "agent.sock").string();
    // The new bundle checks out, but its agent says it is 1.0.9.
    auto link = setUp("normal", "normal", "1.0.9");
    ASSERT_TRUE(link);
    const auto before = treeOf(app);

    const auto out = installer->install(job(), link);
    EXPECT_EQ(out.result, refused(UpdateRefusal::didntInstall));
    EXPECT_FALSE(out.backup);
    EXPECT_EQ(treeOf(app), before);
    // The log carries the version the agent claims, so the new bundle's single start is counted
    // under 1.0.9.
    EXPECT_EQ(started("1.0.9"), 1u);
    ASSERT_TRUE(out.link);
    EXPECT_EQ(out.link->nextJob().agent, "1.0.0");
    EXPECT_TRUE(noScratchLeft());
}

TEST_F(InstallerTest, OnlyAnAgentRunningFromInsideTheAppCountsAsItsAnswer) {
    system.socketPath = (dir / "agent.sock").string();
    // The same signed app, with the right version, but in another folder.
    const fs::path elsewhere = dir / "Downloads/Morvane.app";
    makeBundle(elsewhere, "1.1.0", keys, agentOptions("1.1.0", "normal"));
    UpdaterSystem::open((elsewhere / std::string(MorvaneCode::agentPath)).string());
    // First the agent must be accepted for its own folder. That shows it runs and answers
    // properly, so the refusals below can only come from where it runs.
    ASSERT_TRUE(installer->awaitAgent(elsewhere.string(), "1.1.0"));
    fs::create_directories(app);
    EXPECT_FALSE(installer->awaitAgent(app, "1.1.0"));
    // Nor does a copy whose folder merely begins like the app's.
    const fs::path lookalike = dir / "Applications/Morvane.app2";
    // The agent keeps running while its bundle is renamed. Its path now begins with the app's
    // whole path, followed by a 2, so a plain prefix comparison without the separating slash would
    // accept it.
    fs::rename(elsewhere, lookalike);
    EXPECT_FALSE(installer->awaitAgent(app, "1.1.0"));
    // The fixture's destructor looks for agents only in the app and its backup, so this one has to
    // be ended here.
    for (pid_t pid : UpdaterSystem::runningAgents(lookalike.string())) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
