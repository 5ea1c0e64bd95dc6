// The coordinator over the real socket: a check makes the job queue start a
// signed stand-in updater, which connects, passes the peer check, takes the
// check job, returns a manifest and signature made with a test feed key,
// then the download; the coordinator publishes the version as ready.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "PouchUI/Core/Socket/SocketServer.h"
#include "PouchUI/Core/Update/Updates.h"
#include "PouchUI/Core/Socket/UpdaterDispatcher.h"
#include "feed/Feed.h"
#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;
using testing::TestTeamKey;

// Updater lines to the updater dispatcher; no window app takes part.
class UpdaterOnlyLines final : public WireLines {
public:
    UpdaterOnlyLines(std::shared_ptr<UpdaterDispatcher> updater, Executor& main) : updater_(std::move(updater)), main_(main) {}
    void handle(PeerChannel channel, std::string line, std::function<void(std::string)> answer,
                std::shared_ptr<Cancellation> gone) override {
        if (channel == PeerChannel::updater) {
            updater_->submit(main_, std::move(line), std::move(answer), std::move(gone));
        } else {
            answer("");
        }
    }

private:
    std::shared_ptr<UpdaterDispatcher> updater_;
    Executor& main_;
};

TEST(UpdateSocket, ASignedUpdaterTakesTheCheckAndTheAvailableVersionIsPublished) {
    TempDir dir;
    ManualExecutor main;
    TestTeamKey team;
    const std::string updater = dir / "MorvaneUpdater";
    testing::copyProgram(MORVANE_FAKE_UPDATER, updater);
    team.sign(updater, "dev.morvane.app.updater");

    // The feed: a manifest for 1.3.0 signed by a test release key.
    const SoftwareFeedSigner feedKey{P256PrivateKey::generate()};
    const std::string prefix(FeedManifest::notesPrefix());
    const FeedManifest offered(1, "dev.morvane.app", UpdateChannel::stable, "1.3.0", "2.0", "2025-03-01T09:30:00Z", 7,
                               FeedManifest::Archive(Feed::zipName("1.3.0"), 1234, std::string(64, 'a')),
                               FeedManifest::Archive(Feed::dmgName("1.3.0"), 2345, std::string(64, 'b')),
                               FeedManifest::Notes(prefix + "notes/1.3.0", prefix + "ko/notes/1.3.0"));
    const auto manifest = offered.canonicalBytes();
    const std::string manifestFile = dir / "stable.json";
    const std::string signatureFile = dir / "stable.json.sig";
    testing::writeFile(manifestFile, std::string(manifest.begin(), manifest.end()));
    const auto signature = FeedSignature::file(manifest, "stable.json", feedKey);
    testing::writeFile(signatureFile, std::string(signature.begin(), signature.end()));

    // The agent's side: queue, updater dispatcher, server, coordinator.
    const std::string socket = dir / "agent.sock";
    std::vector<std::unique_ptr<Child>> started;
    auto queue = std::make_shared<UpdaterJobQueue>(main, [&] {
        started.push_back(std::make_unique<Child>(std::vector<std::string>{updater, socket, manifestFile, signatureFile}));
    });
    auto lines = std::make_shared<UpdaterOnlyLines>(std::make_shared<UpdaterDispatcher>(queue, "1.2.0"), main);
    WireServer server(socket, PeerPolicy(), PeerRequirements::standard(), team.identity(), lines, main);
    server.start();

    auto launcher = std::make_shared<UpdaterLauncher>();
    const fs::path app = fs::path(dir.path()) / "Applications/Morvane.app";
    fs::create_directories(app / "Contents/Library/LoginItems/MorvaneAgent.app");
    fs::create_directories(app / "Contents/Library/Helpers/Morvane Updater.app");
    launcher->agent = [app] { return app / "Contents/Library/LoginItems/MorvaneAgent.app"; };

    auto memory = std::make_shared<InMemoryUpdateMemory>();
    auto updates = std::make_shared<Updates>(main, queue, launcher, memory,
                                             FeedVerifier({FeedKey(feedKey.publicKey(), FeedKey::Role::release)}, {}),
                                             "1.2.0");
    updates->system = OSVersion(2, 36, 0);
    updates->installed = [] { return true; };
    updates->mode = [] { return UpdateMode::askFirst; };
    std::vector<UpdateState> states;
    updates->onChange = [&](const UpdateState& s) { states.push_back(s); };
    updates->start();
    main.drain();

    EXPECT_EQ(updates->checkNow().phase, UpdateState::Phase::checking);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (updates->state().phase != UpdateState::Phase::ready && std::chrono::steady_clock::now() < deadline) {
        if (main.drain() == 0) main.waitForWork(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(updates->state().phase, UpdateState::Phase::ready) << (started.empty() ? "" : started[0]->restOfStderr());
    EXPECT_EQ(updates->state().version, "1.3.0");
    EXPECT_EQ(updates->state().notes, prefix + "notes/1.3.0");
    EXPECT_EQ(memory->record.sequences.at("stable"), 7);
    ASSERT_TRUE(memory->record.ready);
    EXPECT_EQ(memory->record.ready->version, "1.3.0");

    std::vector<UpdateState::Phase> phases;
    for (const auto& s : states) phases.push_back(s.phase);
    EXPECT_EQ(phases, (std::vector<UpdateState::Phase>{UpdateState::Phase::idle, UpdateState::Phase::checking,
                                                       UpdateState::Phase::downloading, UpdateState::Phase::ready}));
    // The stand-ins took the check and the download between them, and each
    // leaves once the agent answers its last `job` with no job: that answer
    // is made on the main executor, so it keeps running until they are gone.
    ASSERT_FALSE(started.empty());
    const auto allEnded = [&] {
        bool all = true;
        for (auto& child : started) all = child->ended().has_value() && all;
        return all;
    };
    while (!allEnded() && std::chrono::steady_clock::now() < deadline) {
        if (main.drain() == 0) main.waitForWork(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(allEnded()) << "an updater stand-in is still running";
    std::string out;
    for (auto& child : started) {
        out += child->restOfStdout();
        const int status = child->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << child->restOfStderr();
    }
    EXPECT_NE(out.find(R"("kind":"check")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("kind":"download")"), std::string::npos) << out;
    server.stop();
    queue->entries.clear();
    main.drain();
}

}  // namespace
}  // namespace morvane
