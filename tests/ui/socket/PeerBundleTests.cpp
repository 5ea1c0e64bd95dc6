// The peer check of a program that sits inside an app bundle: a real client
// process started from a bundle in a temporary folder connects, and its
// program must be the one its bundle's team signature lists.
#include "PouchUI/Core/PeerCheck/PeerBundle.h"
#include "PouchUI/Core/PeerCheck/PeerVerifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "feed/BundleSignature.h"
#include "feed/Feed.h"
#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

using testing::TempDir;

// A team key made here, usable for the program's signature file and the
// bundle's signature alike.
struct BundleTeamKey {
    P256PrivateKey key = P256PrivateKey::generate();
    CodeIdentity identity() const {
        const P256PublicKey pub = key.publicKey();
        const auto& spki = pub.spki();
        return CodeIdentity(std::vector<std::uint8_t>(spki.end() - 65, spki.end()));
    }
    void signProgram(const std::string& program, std::string_view identifier) const {
        const auto digest = sha256(testing::readFile(program));
        const std::string message = CodeIdentity::signedMessage(digest, identifier, Wire::teamId);
        const auto der = key.sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
        testing::writeFile(CodeIdentity::signaturePath(program), CodeIdentity::signatureFile(identifier, Wire::teamId, der));
    }
};

// Starts `program` as a client of a fresh socket and returns the facts the
// agent's check finds about it.
PeerFacts factsOfClient(const TempDir& dir, const std::string& program, const CodeIdentity& identity) {
    const std::string path = dir / "agent.sock";
    ::unlink(path.c_str());
    const int listener = testing::listenAt(path, 1);
    EXPECT_GE(listener, 0) << std::strerror(errno);
    testing::Child child({program, "connect", path, "1"});
    const int fd = testing::acceptWithin(listener);
    EXPECT_GE(fd, 0);
    const PeerFacts facts = PeerCheck::facts(fd, PeerRequirements::standard(), identity);
    testing::sendAll(fd, "done\n");
    child.wait();
    ::close(fd);
    ::close(listener);
    return facts;
}

class PeerBundleTest : public ::testing::Test {
protected:
    TempDir dir;
    BundleTeamKey team;
    std::string app = dir / "Morvane.app";
    std::string program = app + "/Contents/MacOS/Morvane";

    void SetUp() override {
        std::filesystem::create_directories(app + "/Contents/MacOS");
        testing::copyProgram(testing::probeProgram(), program);
        team.signProgram(program, "dev.morvane.app");
    }
    void signBundle() const { BundleSigner::sign(app, MorvaneCode::app, MorvaneCode::team, team.key); }
};

TEST_F(PeerBundleTest, AProgramItsBundleListsIsAllowed) {
    signBundle();
    const auto facts = factsOfClient(dir, program, team.identity());
    EXPECT_TRUE(facts.requirementOk) << facts.reason.value_or("");
    EXPECT_EQ(facts.channel, PeerChannel::window);
    EXPECT_EQ(facts.reason, std::nullopt);
}

TEST_F(PeerBundleTest, ASignedProgramInAnUnsignedBundleIsRefused) {
    const auto facts = factsOfClient(dir, program, team.identity());
    EXPECT_FALSE(facts.requirementOk);
    EXPECT_EQ(facts.reason, "the bundle is not signed");
    EXPECT_EQ(PeerPolicy().decide(facts), PeerDecision::deny("the bundle is not signed"));
}

TEST_F(PeerBundleTest, AProgramReplacedAfterTheBundleWasSignedIsRefused) {
    signBundle();
    // Another build of the program, with a valid signature file of its own.
    std::filesystem::remove(program);
    testing::copyProgram(testing::probeProgram(), program);
    {
        std::ofstream out(program, std::ios::binary | std::ios::app);
        out << "appended";
    }
    team.signProgram(program, "dev.morvane.app");
    const auto facts = factsOfClient(dir, program, team.identity());
    EXPECT_FALSE(facts.requirementOk);
    EXPECT_EQ(facts.reason, "the program is not the one its bundle signed");
}

TEST_F(PeerBundleTest, AProgramOutsideAnyBundleIsNotLookedAt) {
    const std::string loose = dir / "client";
    testing::copyProgram(testing::probeProgram(), loose);
    const int fd = ::open(loose.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(bundleProblemOfProgram(fd, loose, team.identity()), std::nullopt);
    ::close(fd);
}

}  // namespace
}  // namespace morvane
