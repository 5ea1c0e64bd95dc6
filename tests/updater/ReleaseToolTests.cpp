// The release tooling end to end on the file system: the bundle script
// assembles Morvane.app from a build folder and signs it with keys the user
// supplies, the publish script puts the archive, manifest and signature into
// a feed folder, and what it publishes passes the updater's own checks: the
// manifest verifies under the feed key, the archive matches it, and the
// unpacked bundle passes the bundle checks for that version.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>

#include "MorvaneUpdater/UpdaterSystem.h"
#include "ReleaseFixture.h"
#include "model/SecretBytes.h"

using namespace morvane;
using namespace morvane::testing;
namespace fs = std::filesystem;

namespace {

int runProgram(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(121);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

P256PrivateKey makeKey(const fs::path& pem) {
    EXPECT_EQ(runProgram({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                          pem.string()}),
              0);
    return *P256PrivateKey::fromPEM(SecretBytes(readText(pem)));
}

TEST(ReleaseTool, TheBundleAndTheFeedItPublishesPassTheUpdatersChecks) {
    char tmpl[] = "/tmp/mvrelXXXXXX";
    const fs::path dir = fs::canonical(::mkdtemp(tmpl));
    const auto team = makeKey(dir / "team.pem");
    const auto notary = makeKey(dir / "notary.pem");
    const auto feed = makeKey(dir / "feed.pem");

    // A build folder with the three programs where a build puts them.
    const fs::path build = dir / "build";
    fs::create_directories(build / "MorvaneAgent");
    fs::create_directories(build / "MorvaneUpdater");
    fs::copy_file(MORVANE_FAKE_AGENT, build / "MorvaneAgent/MorvaneAgent");
    // Stand-ins keep the archive small; this test runs no program from it.
    fs::copy_file(MORVANE_FAKE_AGENT, build / "MorvaneUpdater/Morvane Updater");
    fs::copy_file(MORVANE_RELEASE_TOOL, build / "MorvaneUpdater/morvane-release");

    const std::string scripts = std::string(MORVANE_SOURCE_DIR) + "/scripts/";
    ASSERT_EQ(runProgram({"sh", scripts + "make-bundle.sh", build.string(), (dir / "out").string(), "1.1.0",
                          (dir / "team.pem").string(), (dir / "notary.pem").string()}),
              0);
    const fs::path app = dir / "out/Morvane.app";
    EXPECT_TRUE(fs::exists(app / std::string(MorvaneCode::agentPath) / "Contents/MacOS/MorvaneAgent"));
    EXPECT_TRUE(fs::exists(app / std::string(MorvaneCode::updaterPath) / "Contents/MacOS/Morvane Updater.sig"));
    ASSERT_EQ(runProgram({"sh", scripts + "publish-release.sh", build.string(), app.string(), (dir / "feed").string(),
                          "1.1.0", "7", (dir / "feed.pem").string()}),
              0);

    const auto manifest = readText(dir / "feed/stable.json");
    const auto signature = readText(dir / "feed/stable.json.sig");
    const FeedVerifier verifier({FeedKey(feed.publicKey(), FeedKey::Role::release)}, {});
    const auto verified = verifier.verify(
        "stable.json", std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()),
        FeedExpect(UpdateChannel::stable, "1.1.0"));
    EXPECT_EQ(verified.manifest.sequence, 7);
    const fs::path zip = dir / "feed" / Feed::zipName("1.1.0");
    EXPECT_EQ(FeedHash::sha256OfFile(zip.string()), verified.manifest.zip.sha256);

    fs::create_directories(dir / "x");
    // Unpacked within the limits the updater sets from the manifest's size
    // (a sanitized build's stand-ins alone pass the 16 MiB floor).
    const auto unpacked = UpdaterSystem::unpack(zip.string(), (dir / "x").string(),
                                                UnpackLimits::forArchive(verified.manifest.zip.size));
    UpdaterSystem system("", ServerCheck{"", false, team.publicKey()});
    system.notaryKey = notary.publicKey();
    EXPECT_EQ(system.checkBundle(unpacked, *SemVer::parse("1.1.0"), OSVersion::current()), std::nullopt);
    EXPECT_EQ(treeOf(unpacked), treeOf(app));
    // Another version's check, or another team, does not pass.
    EXPECT_NE(system.checkBundle(unpacked, *SemVer::parse("1.2.0"), OSVersion::current()), std::nullopt);
    UpdaterSystem stranger("", ServerCheck{"", false, P256PrivateKey::generate().publicKey()});
    stranger.notaryKey = notary.publicKey();
    EXPECT_NE(stranger.checkBundle(unpacked, *SemVer::parse("1.1.0"), OSVersion::current()), std::nullopt);
    fs::remove_all(dir);
}

}  // namespace
