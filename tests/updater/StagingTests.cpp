// The staging folder in a temporary data home: its layout and modes, the
// sequence rules, finding a staged copy, refusing version texts that are
// not versions, replacing a staged version, and pruning that leaves the
// work folder of a job still running alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "MorvaneUpdater/Staging.h"
#include "feed/Feed.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

class StagingTest : public ::testing::Test {
protected:
    StagingTest() {
        char tmpl[] = "/tmp/mvstageXXXXXX";
        home = ::mkdtemp(tmpl);
        staging.emplace(Staging::defaultRoot({{"XDG_DATA_HOME", home.string()}}));
    }
    ~StagingTest() override { fs::remove_all(home); }

    static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
    std::string download(const std::string& content) {
        const fs::path p = home / ("dl-" + content);
        std::ofstream(p) << content;
        return p.string();
    }
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    std::string readState() {
        std::ifstream in(fs::path(staging->root()) / "state.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path home;
    std::optional<Staging> staging;
};

}  // namespace

TEST_F(StagingTest, StagesUnderTheDataHomeWithPrivateFoldersAndMovesTheArchive) {
    EXPECT_EQ(staging->root(), (home / "Morvane Updater").string());
    EXPECT_EQ(Staging::defaultRoot({{"XDG_DATA_HOME", "relative/path"}}).find("relative"), std::string::npos);
    EXPECT_FALSE(fs::exists(staging->root()));  // nothing is made until needed

    const std::string zip = download("archive");
    staging->stage("1.4.0", UpdateChannel::stable, bytes("manifest"), bytes("sig"), zip);
    const fs::path version = fs::path(staging->root()) / "staged/1.4.0";
    for (const auto& p : {fs::path(staging->root()), fs::path(staging->root()) / "staged", version}) {
        EXPECT_EQ(mode(p), 0700u) << p;
    }
    EXPECT_FALSE(fs::exists(zip));
    const auto copy = staging->stagedCopy("1.4.0");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->channel, UpdateChannel::stable);
    EXPECT_EQ(copy->manifest, bytes("manifest"));
    EXPECT_EQ(copy->signature, bytes("sig"));
    EXPECT_EQ(copy->zip, (version / Feed::zipName("1.4.0")).string());
    // Only the three files: no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(version), fs::directory_iterator()), 3);

    // Staging it again replaces the folder whole.
    std::ofstream(version / "leftover") << "x";
    staging->stage("1.4.0", UpdateChannel::beta, bytes("beta manifest"), bytes("beta sig"), download("second"));
    EXPECT_FALSE(fs::exists(version / "leftover"));
    EXPECT_FALSE(fs::exists(version / "stable.json"));
    EXPECT_EQ(staging->stagedCopy("1.4.0")->channel, UpdateChannel::beta);

    // A root made looser by someone else is tightened by the next use.
    fs::permissions(staging->root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const auto work = staging->workFolder();
    EXPECT_EQ(mode(staging->root()), 0700u);
    EXPECT_EQ(mode(fs::path(staging->root()) / "work"), 0700u);
    EXPECT_EQ(mode(work), 0700u);
    EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(StagingTest, SequencesOnlyRiseAndAnUnreadableStateReadsAsEmpty) {
    EXPECT_EQ(staging->lastSequence(UpdateChannel::stable), std::nullopt);
    staging->raise(0, UpdateChannel::stable);
    EXPECT_FALSE(fs::exists(fs::path(staging->root()) / "state.json"));
    staging->raise(5, UpdateChannel::stable);
    EXPECT_EQ(readState(), "{\"sequences\":{\"stable\":5}}");
    staging->raise(3, UpdateChannel::stable);
    staging->raise(5, UpdateChannel::stable);
    staging->raise(1, UpdateChannel::beta);
    EXPECT_EQ(staging->lastSequence(UpdateChannel::stable), 5);
    EXPECT_EQ(staging->lastSequence(UpdateChannel::beta), 1);

    for (const char* bad : {"{}", "not json", "{\"sequences\":{\"stable\":\"5\"}}", "[]"}) {
        SCOPED_TRACE(bad);
        std::ofstream(fs::path(staging->root()) / "state.json") << bad;
        EXPECT_EQ(staging->lastSequence(UpdateChannel::stable), std::nullopt);
        staging->raise(2, UpdateChannel::beta);
        EXPECT_EQ(readState(), "{\"sequences\":{\"beta\":2}}");
    }
    // Extra keys are ignored when reading.
    std::ofstream(fs::path(staging->root()) / "state.json") << "{\"other\":1,\"sequences\":{\"stable\":9}}";
    EXPECT_EQ(staging->lastSequence(UpdateChannel::stable), 9);
}

TEST_F(StagingTest, RaisesFromManyThreadsNeverLoseAChannel) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const auto channel = t % 2 ? UpdateChannel::beta : UpdateChannel::stable;
            for (int i = 1; i <= 25; ++i) staging->raise(i * 4 + t, channel);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(staging->lastSequence(UpdateChannel::stable), 102);
    EXPECT_EQ(staging->lastSequence(UpdateChannel::beta), 103);
}

TEST_F(StagingTest, AStagedCopyNeedsAllThreeFilesAndPrefersStable) {
    const fs::path v = fs::path(staging->root()) / "staged/1.5.0";
    fs::create_directories(v);
    std::ofstream(v / "beta.json") << "b";
    std::ofstream(v / "beta.json.sig") << "bs";
    EXPECT_FALSE(staging->stagedCopy("1.5.0"));  // no archive yet
    std::ofstream(v / Feed::zipName("1.5.0")) << "zip";
    EXPECT_EQ(staging->stagedCopy("1.5.0")->channel, UpdateChannel::beta);
    std::ofstream(v / "stable.json") << "s";
    EXPECT_EQ(staging->stagedCopy("1.5.0")->channel, UpdateChannel::beta);  // its signature is missing
    std::ofstream(v / "stable.json.sig") << "ss";
    EXPECT_EQ(staging->stagedCopy("1.5.0")->channel, UpdateChannel::stable);
}

TEST_F(StagingTest, TextsThatAreNotVersionsNeverBecomePaths) {
    for (const char* bad : {"../x", "1.0", "", "1.4.0/../../x", "/etc", "1.4.0-../x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(staging->folder(bad));
        EXPECT_FALSE(staging->stagedCopy(bad));
        const std::string zip = download("z");
        EXPECT_THROW(staging->stage(bad, UpdateChannel::stable, bytes("m"), bytes("s"), zip), std::exception);
        EXPECT_TRUE(fs::exists(zip));
    }
    EXPECT_FALSE(fs::exists(staging->root()));
    EXPECT_TRUE(staging->folder("1.5.0-beta.1"));
}

TEST_F(StagingTest, PruneKeepsOneVersionAndLeavesTheWorkOfRunningJobsAlone) {
    for (const char* v : {"1.3.0", "1.4.0", "1.5.0-beta.1"})
        staging->stage(v, UpdateChannel::stable, bytes("m"), bytes("s"), download(v));
    const auto running = staging->workFolder();
    std::ofstream(fs::path(running) / "partial.zip") << "half";
    const auto finished = staging->workFolder();
    // A work folder left behind by an earlier run.
    const fs::path stale = fs::path(staging->root()) / "work/0A1B2C3D-0000-4000-8000-000000000000";
    fs::create_directories(stale);

    staging->prune(std::string("1.4.0"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(fs::path(staging->root()) / "staged"))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"1.4.0"});
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fs::path(running) / "partial.zip"));
    EXPECT_TRUE(fs::exists(finished));

    // A job removes only its own folder.
    staging->finishWork(finished);
    EXPECT_FALSE(fs::exists(finished));
    EXPECT_TRUE(fs::exists(fs::path(running) / "partial.zip"));
    EXPECT_NE(running, finished);

    staging->prune(std::nullopt);
    EXPECT_TRUE(fs::is_empty(fs::path(staging->root()) / "staged"));
    EXPECT_TRUE(fs::exists(running));
    staging->finishWork(running);
    staging->prune(std::nullopt);
    EXPECT_TRUE(fs::is_empty(fs::path(staging->root()) / "work"));
}
