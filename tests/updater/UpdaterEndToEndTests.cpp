// The real updater program refusing releases: Morvane.app 1.0.0 installed
// in a temporary Applications folder, its agent (a signed stand-in that hands
// out a download and an install) running, 1.1.0 published to a loopback
// HTTPS feed. Releases that do not check out (a flipped archive byte, an
// untrusted feed key, a lower sequence, an entry reaching outside, another
// identifier) change nothing. A successful update, with the real agent, is
// in agent/RealAgentUpdateTests.cpp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "HTTPSTestServer.h"
#include "MorvaneUpdater/AgentLink.h"
#include "MorvaneUpdater/Staging.h"
#include "ReleaseFixture.h"
#include "model/Base64.h"

using namespace morvane;
using namespace morvane::testing;
namespace fs = std::filesystem;
using Route = HTTPSTestServer::Route;

namespace {



// Waits for a process of ours, killing it after `limit`; the raw status.
int waitFor(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

class UpdaterEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new TestCA(feedHost);
        // The updater as it would ship, without its debugging sections.
        updater_ = new fs::path(ca_->dir / "Morvane Updater");
        const std::string strip = "strip -o '" + updater_->string() + "' '" + MORVANE_UPDATER_PROGRAM + "'";
        if (std::system(strip.c_str()) != 0) fs::copy_file(MORVANE_UPDATER_PROGRAM, *updater_);
    }
    static void TearDownTestSuite() {
        delete updater_;
        updater_ = nullptr;
        delete ca_;
        ca_ = nullptr;
    }

    UpdaterEndToEnd() : server(ca_->certFile, ca_->keyFile) {
        char tmpl[] = "/tmp/mve2eXXXXXX";
        dir = fs::canonical(::mkdtemp(tmpl));
        app = dir / "Applications/Morvane.app";
        const fs::path updater = *updater_;

        Staging::makeFolder((dir / "run" / (std::string(Wire::groupId))).string());
        Staging::makeFolder((dir / "agent").string());
        const std::string socket = (dir / "run" / std::string(Wire::groupId) / "agent.sock").string();
        const auto spki = keys.team.publicKey().spki();
        const std::vector<std::uint8_t> point(spki.end() - 65, spki.end());
        env = {
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"MORVANE_APPLICATIONS", (dir / "Applications").string()},
            {"MORVANE_TEAM_KEY", base64Encode(point)},
            {"MORVANE_NOTARY_KEY", base64Encode(keys.notary.publicKey().spki())},
            {"MORVANE_FEED_KEY", base64Encode(keys.feed.publicKey().spki())},
            {"MORVANE_FEED_CONNECT_TO", feedHost + ":443:127.0.0.1:" + std::to_string(server.port())},
            {"MORVANE_FEED_CA", ca_->caFile.string()},
            {"MORVANE_TEST_AGENT_SOCKET", socket},
            {"MORVANE_TEST_AGENT_DIR", (dir / "agent").string()},
        };
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);

        for (const auto& [version, at] : {std::pair<std::string, fs::path>{"1.0.0", app},
                                          std::pair<std::string, fs::path>{"1.1.0", dir / "build/Morvane.app"}}) {
            BundleOptions o;
            o.agentProgram = MORVANE_FAKE_AGENT;
            // The installed copy runs the real updater; the release's copy is
            // only carried, so a small signed stand-in keeps the archive small.
            o.updaterProgram = version == "1.0.0" ? updater.string() : std::string(MORVANE_FAKE_AGENT);
            o.agentFiles["Contents/Resources/agent.conf"] = "version " + version + "\nmode normal\n";
            makeBundle(at, version, keys, o);
        }
        release = publish(dir / "build/Morvane.app", dir / "feed", "1.1.0", 3, keys);
        server.route("/pouch/stable.json", bytesRoute(release.manifest));
        server.route("/pouch/stable.json.sig", bytesRoute(release.signature));
        server.route("/pouch/" + Feed::zipName("1.1.0"), fileRoute(release.zip));
    }
    ~UpdaterEndToEnd() override {
        for (pid_t pid : UpdaterSystem::runningAgents(app.string())) ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        for (const auto& [k, v] : env) ::unsetenv(k.c_str());
        std::error_code ec;
        if (!std::getenv("MVE2E_KEEP")) fs::remove_all(dir, ec);
    }

    std::string socketPath() const { return env.at("MORVANE_TEST_AGENT_SOCKET"); }
    ServerCheck check() const {
        return ServerCheck{MorvaneCode::requirement(MorvaneCode::agent, MorvaneCode::team), false, keys.team.publicKey()};
    }
    // The installed agent's answer, once it is up.
    std::optional<std::string> agentVersion() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            try {
                return SocketLink::connect(socketPath(), check())->nextJob(std::chrono::milliseconds(2000)).agent;
            } catch (...) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return std::nullopt;
    }
    // The agent's queue, once the test has heard the old agent.
    void queueJobs() const {
        writeText(dir / "agent/jobs", "j-00000000000000d1 download 1.1.0\nj-00000000000000e1 install 1.1.0\n");
    }
    int runUpdater() const {
        const std::string program = (app / std::string(MorvaneCode::updaterPath) / "Contents/MacOS/Morvane Updater").string();
        const pid_t pid = ::fork();
        const std::string errors = (dir / "updater.err").string();
        if (pid == 0) {
            const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) ::dup2(fd, 2);
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execv(program.c_str(), argv);
            ::_exit(121);
        }
        const int status = waitFor(pid, std::chrono::seconds(60));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static TestCA* ca_;
    static fs::path* updater_;
    HTTPSTestServer server;
    ReleaseKeys keys;
    fs::path dir;
    fs::path app;
    PublishedRelease release;
    std::map<std::string, std::string> env;
};
TestCA* UpdaterEndToEnd::ca_ = nullptr;
fs::path* UpdaterEndToEnd::updater_ = nullptr;

// Each release the updater must refuse, downloaded and "installed" by the
// real updater program: the download is refused with its refusal, the install
// that follows has nothing to install, the installed tree stays byte for
// byte, nothing lands outside, and the old agent still answers. The bundles
// are built once; each case changes only what it serves.
TEST_F(UpdaterEndToEnd, ReleasesThatDoNotCheckOutChangeNothing) {
    const auto didntCheckOut = refusalText(UpdateRefusal::didntCheckOut, "1.1.0").en;
    const auto serveRelease = [&](const PublishedRelease& r) {
        server.route("/pouch/stable.json", bytesRoute(r.manifest));
        server.route("/pouch/stable.json.sig", bytesRoute(r.signature));
        server.route("/pouch/" + Feed::zipName("1.1.0"), fileRoute(r.zip));
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"one archive byte flipped",
         [&] {
             std::string bytes = readText(release.zip);
             bytes[bytes.size() / 2] ^= 1;
             writeText(dir / "flipped.zip", bytes);
             server.route("/pouch/" + Feed::zipName("1.1.0"), fileRoute(dir / "flipped.zip"));
         },
         didntCheckOut},
        {"an untrusted feed key",
         [&] {
             const SoftwareFeedSigner stranger{P256PrivateKey::generate()};
             server.route("/pouch/stable.json.sig",
                          bytesRoute(FeedSignature::file(release.manifest, "stable.json", stranger)));
         },
         didntCheckOut},
        {"a sequence lower than one seen before",
         [&] { Staging((dir / "data/Morvane Updater").string()).raise(9, UpdateChannel::stable); },
         refusalText(UpdateRefusal::rollback).en},
        {"an entry reaching outside",
         [&] {
             serveRelease(publish(dir / "build/Morvane.app", dir / "feed-evil", "1.1.0", 3, keys, UpdateChannel::stable,
                                  {{"../evil", "x"}}));
         },
         didntCheckOut},
        // Last: it builds the release anew.
        {"another identifier",
         [&] {
             BundleOptions o;
             o.identifier = "dev.other";
             o.agentProgram = MORVANE_FAKE_AGENT;
             o.updaterProgram = MORVANE_FAKE_AGENT;
             o.agentFiles["Contents/Resources/agent.conf"] = "version 1.1.0\nmode normal\n";
             makeBundle(dir / "other/Morvane.app", "1.1.0", keys, o);
             serveRelease(publish(dir / "other/Morvane.app", dir / "feed-other", "1.1.0", 3, keys));
         },
         didntCheckOut},
    };

    UpdaterSystem::open((app / std::string(MorvaneCode::agentPath)).string());
    ASSERT_EQ(agentVersion(), "1.0.0");
    const auto before = treeOf(dir / "Applications");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serveRelease(release);
        for (const char* file : {"jobs", "taken", "results", "refusals"}) fs::remove(dir / "agent" / file);
        fs::remove_all(dir / "data/Morvane Updater");
        c.arrange();
        queueJobs();

        EXPECT_EQ(runUpdater(), 0) << readText(dir / "updater.err");
        EXPECT_EQ(readText(dir / "agent/results"), "j-00000000000000d1 refused\nj-00000000000000e1 failed\n");
        const std::string refusals = readText(dir / "agent/refusals");
        EXPECT_TRUE(refusals.starts_with("j-00000000000000d1 " + c.refusal + "\n")) << refusals;
        EXPECT_EQ(treeOf(dir / "Applications"), before);
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            EXPECT_NE(entry.path().filename(), "evil") << entry.path();
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(dir / "data/Morvane Updater/staged") || fs::is_empty(dir / "data/Morvane Updater/staged", ec));
        EXPECT_EQ(agentVersion(), "1.0.0");
    }
}

}  // namespace
