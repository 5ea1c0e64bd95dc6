/*
 * Checks how a process at the other end of a unix socket is identified and whether it is let in.
 * The tests follow the layers of that decision: a requirement text is compiled and matched against
 * a signature, a program file is checked against its signature file and a team key, the facts
 * about a connected peer are gathered, and a policy turns those facts into allow, allow for
 * development, or deny. The table tests feed the requirement and policy layers with hand-made
 * values; the others use real files, sockets and client processes. A recurring rule is that a
 * check which could not finish is reported apart from a program that failed it.
 */
#include "PouchUI/Core/PeerCheck/PeerVerifier.h"

#include "PouchUI/Core/PeerCheck/HashingTurns.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

using testing::TempDir;
using testing::TestTeamKey;

// Spelled out in full instead of being taken from PeerCheck, so a change in how the text is built
// fails the comparison below. The same text serves as the compiler's well-formed input and as the
// requirement matched against signatures.
const std::string kWindowRequirement =
    "anchor apple generic and identifier \"dev.morvane.app\" and certificate 1[field.1.2.840.113635.100.6.2.6] and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = \"KX7WQ2PJ4N\"";

TEST(PeerRequirementTest, StandardTextsAndPick) {
    EXPECT_EQ(PeerCheck::windowRequirement(), kWindowRequirement);
    EXPECT_EQ(PeerCheck::requirement("a.b", "T1"),
              "anchor apple generic and identifier \"a.b\" and certificate 1[field.1.2.840.113635.100.6.2.6] and "
              "certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = \"T1\"");
    // The pick takes the identifier a program claims and returns the channel with the text it must
    // then satisfy. The claim grants nothing by itself: claiming the updater's identifier only
    // selects the updater's stricter match, and a peer with no identifier is measured against the
    // window's text.
    const auto& standard = PeerRequirements::standard();
    EXPECT_EQ(standard.window, kWindowRequirement);
    EXPECT_EQ(standard.updater, PeerCheck::requirement("dev.morvane.app.updater", "KX7WQ2PJ4N"));
    EXPECT_EQ(standard.pick(std::nullopt), std::make_pair(PeerChannel::window, standard.window));
    EXPECT_EQ(standard.pick("dev.morvane.app"), std::make_pair(PeerChannel::window, standard.window));
    EXPECT_EQ(standard.pick("dev.morvane.app.updater"), std::make_pair(PeerChannel::updater, standard.updater));
}

// The compiler takes a narrow form, and whatever it can't read must yield an error text and no
// requirement. If it skipped an unknown part instead, a text such as one joined with "or" would
// compile to something looser than what was written.
TEST(PeerRequirementTest, CompilesOnlyTheWrittenForm) {
    EXPECT_TRUE(Requirement::compile(kWindowRequirement).requirement);
    EXPECT_TRUE(Requirement::compile("identifier \"x\"").requirement);
    const char* bad[] = {
        "",
        "anchor apple",
        "identifier x",
        "identifier \"x",
        "identifier \"x\" identifier \"y\"",
        "identifier \"x\" and",
        "identifier \"x\" or identifier \"y\"",
        "certificate leaf[field.1.2.3] and identifier \"x\"",
        "certificate leaf[subject.OU] \"T\"",
        "anchor apple generic and (identifier \"x\")",
    };
    // Both halves of the result are checked: no requirement, and an error that is present and not
    // empty. The ASSERT before the last line matters, since reading through an empty optional is
    // undefined.
    for (const char* text : bad) {
        const auto compiled = Requirement::compile(text);
        EXPECT_FALSE(compiled.requirement) << text;
        ASSERT_TRUE(compiled.error) << text;
        EXPECT_FALSE(compiled.error->empty()) << text;
    }
}

TEST(PeerRequirementTest, SatisfiedOnlyByAValidSignatureOfTheNamedProgramAndTeam) {
    const auto requirement = *Requirement::compile(kWindowRequirement).requirement;
    // Builds a signature by hand, so no file or key is involved. The signed_ flag follows from
    // whether an identifier is given, while validity is set separately; that lets the second row
    // carry the right names on a signature that doesn't verify.
    auto sig = [](std::optional<std::string> id, std::optional<std::string> team, bool valid) {
        CodeSignature s;
        s.identifier = std::move(id);
        s.teamId = std::move(team);
        s.signed_ = s.identifier.has_value();
        s.valid = valid;
        return s;
    };
    struct Row {
        CodeSignature signature;
        bool satisfied;
    };
    // After the one match, each row breaks a single condition or leaves it out: validity, an
    // identifier one letter short, a team differing in its last letter, no team, and nothing at
    // all. The near misses show that names are compared whole, not by prefix.
    const Row rows[] = {
        {sig("dev.morvane.app", "KX7WQ2PJ4N", true), true},
        {sig("dev.morvane.app", "KX7WQ2PJ4N", false), false},
        {sig("dev.morvane.ap", "KX7WQ2PJ4N", true), false},
        {sig("dev.morvane.app", "KX7WQ2PJ4M", true), false},
        {sig("dev.morvane.app", std::nullopt, true), false},
        {sig(std::nullopt, std::nullopt, false), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(requirement.satisfiedBy(row.signature), row.satisfied)
            << row.signature.identifier.value_or("-") << " " << row.signature.teamId.value_or("-") << " "
            << row.signature.valid;
    }
}

// Fills in only the facts the policy table varies and leaves the other fields at their defaults.
// Identifier and reason come last with empty defaults, so rows that don't depend on them can omit
// them.
PeerFacts facts(bool requirementOk, bool sameUser, std::int32_t pid, std::optional<PeerChannel> channel,
                std::optional<std::string> identifier = std::nullopt, std::optional<std::string> reason = std::nullopt) {
    PeerFacts f;
    f.requirementOk = requirementOk;
    f.sameUser = sameUser;
    f.pid = pid;
    f.channel = channel;
    f.identifier = std::move(identifier);
    f.reason = std::move(reason);
    return f;
}

// The rows also fix the order of the rules. A met requirement with the same user gives a plain
// allow even under the development policy, another user is denied whatever else holds, and only
// then does the development allowance apply. When it doesn't, the denial carries the reason from
// the facts, or a general text if there is none.
TEST(PeerPolicyTest, DecisionRules) {
    const PeerPolicy strict;
    const PeerPolicy dev(true);
    const PeerPolicy devUpdater(true, PeerChannel::updater);
    struct Row {
        const char* what;
        PeerPolicy policy;
        PeerFacts facts;
        PeerDecision decision;
    };
    // The name rows mark the edge of the updater match: "MorvaneUpdater" and "MorvaneUpdater-x" go
    // to the updater's channel, but "MorvaneUpdaterX" has no hyphen after the name and falls to
    // the window's. A fixed channel in the policy overrides this choice. Pid 0 stands for a peer
    // that was never identified, so even the development policy denies it.
    const Row rows[] = {
        {"signed window", strict, facts(true, true, 10, PeerChannel::window), PeerDecision::allow(PeerChannel::window)},
        {"signed updater", strict, facts(true, true, 10, PeerChannel::updater),
         PeerDecision::allow(PeerChannel::updater)},
        {"signed, other user", strict, facts(true, false, 10, PeerChannel::window), PeerDecision::deny("another user")},
        {"unsigned, other user", strict, facts(false, false, 10, std::nullopt, std::nullopt, "x"),
         PeerDecision::deny("another user")},
        {"unsigned, reason kept", strict, facts(false, true, 10, std::nullopt, "tool", "not signed"),
         PeerDecision::deny("not signed")},
        {"no reason", strict, facts(false, true, 10, std::nullopt), PeerDecision::deny("not the Morvane window or Morvane Updater")},
        {"signed wins over dev", dev, facts(true, true, 10, PeerChannel::updater),
         PeerDecision::allow(PeerChannel::updater)},
        {"dev, other user", dev, facts(false, false, 10, std::nullopt, "MorvaneUpdater"),
         PeerDecision::deny("another user")},
        {"dev, fixed channel", devUpdater, facts(false, true, 10, std::nullopt, "anything"),
         PeerDecision::allowDev(PeerChannel::updater)},
        {"dev, updater id", dev, facts(false, true, 10, std::nullopt, "dev.morvane.app.updater"),
         PeerDecision::allowDev(PeerChannel::updater)},
        {"dev, updater name", dev, facts(false, true, 10, std::nullopt, "MorvaneUpdater"),
         PeerDecision::allowDev(PeerChannel::updater)},
        {"dev, updater- name", dev, facts(false, true, 10, std::nullopt, "MorvaneUpdater-x"),
         PeerDecision::allowDev(PeerChannel::updater)},
        {"dev, near name", dev, facts(false, true, 10, std::nullopt, "MorvaneUpdaterX"),
         PeerDecision::allowDev(PeerChannel::window)},
        {"dev, no identifier", dev, facts(false, true, 10, std::nullopt), PeerDecision::allowDev(PeerChannel::window)},
        {"dev, no pid", dev, facts(false, true, 0, std::nullopt, std::nullopt, "not a connected unix socket"),
         PeerDecision::deny("not a connected unix socket")},
    };
    for (const auto& row : rows) {
        const auto got = row.policy.decide(row.facts);
        EXPECT_EQ(got, row.decision) << row.what << ": got reason '" << got.reason() << "'";
    }
}

// Two conditions must hold together: the variable is exactly "1" and the second argument, the
// development build flag, is true. So "true" as a value is not enough, and setting the variable
// has no effect when the flag is false.
TEST(PeerPolicyTest, DevelopmentAllowanceOnlyInDevelopmentBuilds) {
    EXPECT_FALSE(PeerPolicy::fromEnvironment({{"MORVANE_DEV", "1"}}, false).allowDevSameUser);
    EXPECT_TRUE(PeerPolicy::fromEnvironment({{"MORVANE_DEV", "1"}}, true).allowDevSameUser);
    EXPECT_FALSE(PeerPolicy::fromEnvironment({{"MORVANE_DEV", "true"}}, true).allowDevSameUser);
    EXPECT_FALSE(PeerPolicy::fromEnvironment({}, true).allowDevSameUser);
    EXPECT_EQ(PeerPolicy::fromEnvironment({{"MORVANE_DEV", "1"}}, true).devChannel, std::nullopt);
}

// Each test gets its own fixture object, hence a fresh folder, key and copy of the probe program
// that it may alter freely. The folder must stay declared before the program path, because members
// are initialized in order of declaration and the path is built from the folder.
class CodeIdentityTest : public ::testing::Test {
protected:
    TempDir dir;
    TestTeamKey key;
    std::string program = dir / "client";
    void SetUp() override { testing::copyProgram(testing::probeProgram(), program); }
};

TEST_F(CodeIdentityTest, SignedProgramVerifies) {
    key.sign(program, "dev.morvane.app");
    const auto sig = key.identity().signatureOfFile(program);
    EXPECT_TRUE(sig.valid);
    EXPECT_TRUE(sig.signed_);
    EXPECT_FALSE(sig.adhoc);
    EXPECT_EQ(sig.identifier, "dev.morvane.app");
    EXPECT_EQ(sig.teamId, "KX7WQ2PJ4N");
    EXPECT_EQ(sig.problem, std::nullopt);
}

TEST_F(CodeIdentityTest, AProgramChangedInPlaceIsCheckedAfreshNotFromMemory) {
    key.sign(program, "dev.morvane.app");
    // This first check must succeed before the byte is changed: it shows the signature was good,
    // and it gives a remembered digest the chance to be wrongly reused by the check at the end.
    ASSERT_TRUE(key.identity().signatureOfFile(program).valid);
    // One byte changed in the same file (same inode and size); its change
    // times move on.
    const int fd = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto bytes = testing::readFile(program);
    const char flipped = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(bytes.size() / 2)), 1);
    timespec later[2];
    ::clock_gettime(CLOCK_REALTIME, &later[0]);
    // The modification time is set a second past the present, so it differs from the earlier one
    // even if the copy and the change fall in the same step of the file system's clock. Inode and
    // size stay equal, which leaves the times as the sign that the content is new.
    later[0].tv_sec += 1;
    later[1] = later[0];
    ASSERT_EQ(::futimens(fd, later), 0);
    ::close(fd);
    const auto sig = key.identity().signatureOfFile(program);
    EXPECT_FALSE(sig.valid);
    EXPECT_EQ(sig.problem, "the program's signature is not valid");
}

// A file's change times step with its file system's clock: one written
// again within a step keeps them, so the digest of a program changed just
// now is not kept (it is read at every check), and one of a program that
// had settled is.
TEST_F(CodeIdentityTest, OnlyTheDigestOfAProgramThatHadSettledIsKept) {
    // A copy no earlier test hashed.
    std::ofstream(program, std::ios::app | std::ios::binary) << "settling";
    // Signed only after the append, because the signature covers the program's digest. The stream
    // above is a temporary, destroyed at the end of its statement, so its bytes are already in the
    // file when signing reads it.
    key.sign(program, "dev.morvane.app");
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto read = [&] {
        bool wasRead = false;
        // The callback runs when the file's bytes are about to be read, so the flag stays false if
        // a kept digest answers the check. Every pass also expects a valid signature, which shows
        // that touching the times alone doesn't affect the verdict.
        const auto sig = key.identity().signatureOf(fd, program, {}, [&wasRead](std::uint64_t) { wasRead = true; });
        EXPECT_TRUE(sig.valid);
        return wasRead;
    };
    // Changed just now, then read twice: the second read reads again. The
    // round counts only where both reads began well inside the time a
    // change takes to settle (a loaded machine can hold the test longer
    // between two lines); else the file is changed again and the round
    // tried again.
    bool counted = false;
    for (int round = 0; round < 20 && !counted; ++round) {
        const auto changed = std::chrono::steady_clock::now();
        ASSERT_EQ(::futimens(fd, nullptr), 0);
        const bool first = read();
        const bool second = read();
        // A round that took too long proves nothing, since the file may have settled between the
        // two reads and its digest been rightly kept. For example, reads ending 1.6 s after the
        // change are discarded before any expectation, and the next round touches the file again.
        if (std::chrono::steady_clock::now() - changed > std::chrono::milliseconds(1500)) continue;
        counted = true;
        EXPECT_TRUE(first);
        EXPECT_TRUE(second) << "the digest of a program changed just now was kept";
    }
    ASSERT_TRUE(counted) << "no round of two reads came within 1.5 s of the change";
    // Once settled, the first check still has to read, as nothing was kept in the rounds before;
    // it is this read whose digest is kept, and the second check then calls no callback.
    testing::waitUntilSettled(program);
    EXPECT_TRUE(read());
    EXPECT_FALSE(read()) << "the digest of a settled program was not kept";
    ::close(fd);
}

TEST_F(CodeIdentityTest, ReadingStoppedByTheChecksEndingIsNoVerdictOnTheProgram) {
    key.sign(program, "dev.morvane.app");
    // A copy no earlier test hashed, so that it is read, not remembered.
    std::ofstream(program, std::ios::app | std::ios::binary) << "stopped";
    // The append changed the digest, so the earlier signature no longer fits. Signing again leaves
    // the interrupted read as the sole cause of the failures below.
    key.sign(program, "dev.morvane.app");
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    HashingTurns turns(1);
    // Stopped before the check begins, so the reader's first request for a turn throws Stopped
    // inside the callback. The check has to catch that and return it as a marked result, neither
    // letting it escape nor blaming the program or a shortage of resources.
    turns.stop();
    const auto stopped = key.identity().signatureOf(fd, program, {}, [&turns](std::uint64_t left) {
        HashingTurns::Reader reader(turns);
        reader.before(left);
    });
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.valid);
    EXPECT_FALSE(stopped.outOfResources);
    EXPECT_EQ(stopped.problem, "the peer checks are stopping");
    // Anything else thrown there is a program that can't be read.
    const auto failed = key.identity().signatureOf(
        fd, program, {}, [](std::uint64_t) { throw std::runtime_error("the disk is gone"); });
    EXPECT_FALSE(failed.stopped);
    EXPECT_EQ(failed.problem, "the program can't be read");
    ::close(fd);
}

TEST_F(CodeIdentityTest, TamperedMisnamedForeignOrMissingSignaturesFail) {
    // One byte changed in the program.
    key.sign(program, "dev.morvane.app");
    {
        auto bytes = testing::readFile(program);
        bytes[bytes.size() / 2] ^= 1;
        testing::writeFile(program, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0755);
    }
    auto sig = key.identity().signatureOfFile(program);
    EXPECT_FALSE(sig.valid);
    // The identifier is still reported although the signature fails, because the signature file
    // itself could be read. An identifier therefore means nothing until the valid flag has been
    // looked at too.
    EXPECT_EQ(sig.identifier, "dev.morvane.app");
    EXPECT_EQ(sig.problem, "the program's signature is not valid");

    // The identifier line edited after signing.
    testing::copyProgram(testing::probeProgram(), program);
    key.sign(program, "tool.other");
    {
        const auto text = testing::readFile(CodeIdentity::signaturePath(program));
        std::string s(text.begin(), text.end());
        // Only the claimed name changes; program and signature bytes stay as they were. The check
        // must still fail, because the identifier is part of the signed message. Otherwise a
        // program signed as one tool could be renamed into the window app.
        s.replace(s.find("tool.other"), 10, "dev.morvane.app");
        testing::writeFile(CodeIdentity::signaturePath(program), s);
    }
    EXPECT_FALSE(key.identity().signatureOfFile(program).valid);

    // Signed with another key.
    key.sign(program, "dev.morvane.app");
    // Confirms the signature is good under its own key, so the two failures that follow come from
    // the key alone.
    EXPECT_TRUE(key.identity().signatureOfFile(program).valid);
    EXPECT_FALSE(TestTeamKey().identity().signatureOfFile(program).valid);
    EXPECT_FALSE(CodeIdentity().signatureOfFile(program).valid);

    // Malformed signature files.
    for (const char* text : {"", "morvane-signature 1\n", "morvane-signature 2\nidentifier a\nteam T\nsignature AA==\n",
                             "morvane-signature 1\nidentifier a b\nteam T\nsignature AA==\n",
                             "morvane-signature 1\nidentifier a\nteam t\nsignature AA==\n",
                             "morvane-signature 1\nidentifier a\nteam T\nsignature !!\n",
                             "morvane-signature 1\nidentifier a\nteam T\nsignature AA=="}) {
        // The texts cover an empty file, missing lines, an unknown format number, a space in the
        // identifier, a lower-case team, a signature that isn't base64, and a last line without
        // its newline. Each is refused as a whole: no identifier is passed on from a file that was
        // only partly well formed, unlike the well-formed but wrong signatures above.
        testing::writeFile(CodeIdentity::signaturePath(program), text);
        sig = key.identity().signatureOfFile(program);
        EXPECT_FALSE(sig.valid) << text;
        EXPECT_EQ(sig.problem, "the program's signature file is malformed") << text;
        EXPECT_EQ(sig.identifier, std::nullopt) << text;
    }

    // No signature file: an ad hoc signature named after the program.
    ::unlink(CodeIdentity::signaturePath(program).c_str());
    // A missing signature file is not an error of its own. The result counts as signed and ad hoc
    // but not valid, with the file name "client" as identifier and no team, so code that looks
    // only at signed_ would take it for more than it is.
    sig = key.identity().signatureOfFile(program);
    EXPECT_FALSE(sig.valid);
    EXPECT_TRUE(sig.adhoc);
    EXPECT_TRUE(sig.signed_);
    EXPECT_EQ(sig.identifier, "client");
    EXPECT_EQ(sig.teamId, std::nullopt);
}

// An absent or empty setting means the built-in key. A setting that is present but unusable
// throws, whether it isn't base64 or decodes to something that is no key, so a mistyped key
// doesn't quietly fall back to the built-in one.
TEST(CodeIdentitySettingTest, TeamKeySetting) {
    EXPECT_EQ(CodeIdentity::fromSetting(std::nullopt).teamPublicKey(), CodeIdentity::builtInTeamKey());
    EXPECT_EQ(CodeIdentity::fromSetting("").teamPublicKey(), CodeIdentity::builtInTeamKey());
    EXPECT_TRUE(isP256PublicKey(CodeIdentity::builtInTeamKey()));
    TestTeamKey key;
    EXPECT_EQ(CodeIdentity::fromSetting(base64Encode(key.publicKey())).teamPublicKey(), key.publicKey());
    EXPECT_THROW(CodeIdentity::fromSetting("not base64"), std::invalid_argument);
    EXPECT_THROW(CodeIdentity::fromSetting("AAAA"), std::invalid_argument);
}

#ifdef MORVANE_QT_CLIENT
// A signed Qt widget program in the Fusion style, with the focus in a
// text field and accessibility on, on an X server of its own (or
// offscreen where there is none): its plug-ins, their libraries and what
// the toolkit opens by name are all code it asked for.
TEST(PeerCheckQtClientTest, ASignedQtProgramWithItsPlugInsIsTakenForTheWindowApp) {
    TempDir dir;
    const TestTeamKey key;
    const std::string program = dir / "client";
    testing::copyProgram(MORVANE_QT_CLIENT, program);
    key.sign(program, "dev.morvane.app");
    std::unique_ptr<testing::Child> xserver;
    std::vector<std::string> platform = {"QT_QPA_PLATFORM=offscreen"};
    if (::access("/usr/bin/Xvfb", X_OK) == 0) {
        xserver = std::make_unique<testing::Child>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
        // With -displayfd 1 the server picks a free display and writes its number to standard
        // output once it is ready. Reading the line thus also waits for the start; dropping the
        // newline turns "99\n" into DISPLAY=:99.
        std::string display = xserver->readLine(std::chrono::seconds(30));
        ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
        display.pop_back();
        platform = {"QT_QPA_PLATFORM=xcb", "DISPLAY=:" + display};
    }
    const std::string path = dir / "check.sock";
    const int listener = testing::listenAt(path, 4);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    for (const char* inputMethod : {"compose", "ibus"}) {
        // The env program sets the variables and then replaces itself with the client, keeping the
        // process id. The child waited for below is therefore the signed program itself, and its
        // exit status is the one checked.
        std::vector<std::string> args = {"/usr/bin/env", "XDG_RUNTIME_DIR=" + dir.path(),
                                         std::string("QT_IM_MODULE=") + inputMethod,
                                         "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
        args.insert(args.end(), platform.begin(), platform.end());
        args.insert(args.end(), {program, path});
        testing::Child client(args);
        const int peer = testing::acceptWithin(listener);
        ASSERT_GE(peer, 0);
        // It says so once its window is up.
        pollfd ready{peer, POLLIN, 0};
        // The peer is examined only after it has written its six bytes. Checked earlier, the
        // process might not have loaded its plug-ins yet, and the test would pass without having
        // covered them.
        ASSERT_EQ(::poll(&ready, 1, 60000), 1) << inputMethod;
        char line[6] = {};
        ASSERT_EQ(::read(peer, line, sizeof line), 6) << inputMethod;
        const PeerFacts facts = PeerCheck::facts(peer, PeerRequirements::standard(), key.identity());
        EXPECT_EQ(facts.reason, std::nullopt) << inputMethod;
        EXPECT_EQ(PeerPolicy().decide(facts), PeerDecision::allow(PeerChannel::window)) << inputMethod;
        ::close(peer);
        const int status = client.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << inputMethod << ": " << status;
    }
    ::close(listener);
}
#endif

TEST(PeerCheckTest, NotAConnectedUnixSocket) {
    const TestTeamKey key;
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // In order: a descriptor that is no socket, a unix socket without a peer, a socket of another
    // family, and no descriptor at all. The whole facts are compared, so besides the reason
    // everything must still be at its default, with no half-filled pid or user.
    for (int fd : {pipeFds[0], unconnected, inet, -1}) {
        const auto f = PeerCheck::facts(fd, PeerRequirements::standard(), key.identity());
        PeerFacts expected;
        expected.reason = "not a connected unix socket";
        EXPECT_EQ(f, expected) << fd;
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(unconnected);
    ::close(inet);
}

TEST(PeerCheckTest, ExecutableMemoryMustBeTheProgramOrASystemLibraryStillOnDisk) {
    struct stat self {};
    struct stat libc {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    const std::string libcPath = "/lib/x86_64-linux-gnu/libc.so.6";
    ASSERT_EQ(::stat(libcPath.c_str(), &libc), 0);
    const ProgramFile program{static_cast<std::uint64_t>(self.st_dev), static_cast<std::uint64_t>(self.st_ino)};
    // Writes one line in the layout of /proc/<pid>/maps: range, permissions, offset, device in
    // hex, inode in decimal, path. The memfd row, for instance, becomes "7f0000000000-7f0000001000
    // rwxs 00000000 00:01 4099" followed by padding and its name.
    const auto line = [](const char* perms, dev_t device, std::uint64_t inode, const std::string& path) {
        char text[512];
        std::snprintf(text, sizeof text, "7f0000000000-7f0000001000 %s 00000000 %02x:%02x %llu %s%s", perms,
                      ::major(device), ::minor(device), static_cast<unsigned long long>(inode),
                      path.empty() ? "" : "                   ", path.c_str());
        return std::string(text);
    };
    const std::string foreign(PeerCheck::foreignCode);
    const std::string anonymous(PeerCheck::anonymousCode);
    struct Row {
        std::string what;
        std::string maps;
        std::optional<std::string> reason;
    };
    // The program is recognized by device and inode, so a deleted or odd path doesn't matter for
    // it. A system library needs its path and its inode to agree, which is why the inode plus one
    // is foreign. Memory without a file behind it is refused only when executable, apart from the
    // kernel's own pages, and the last row shows that good lines don't end the scan.
    const Row rows[] = {
        {"the kernel's pages", line("r-xp", 0, 0, "[vdso]") + "\n" + line("--xp", 0, 0, "[vsyscall]"), std::nullopt},
        {"writable memory that does not run", line("rw-p", 0, 0, ""), std::nullopt},
        {"a system library", line("r-xp", libc.st_dev, libc.st_ino, libcPath), std::nullopt},
        {"the program, even replaced on disk",
         line("r-xp", self.st_dev, self.st_ino, "/opt/gone/Morvane (deleted)"), std::nullopt},
        {"anonymous code", line("r-xp", 0, 0, ""), anonymous},
        {"anonymous writable code", line("rwxp", 0, 0, ""), anonymous},
        {"a named anonymous region", line("r-xp", 0, 0, "[anon:jit]"), anonymous},
        {"an executable stack", line("rwxp", 0, 0, "[stack]"), anonymous},
        {"an executable heap", line("rwxp", 0, 0, "[heap]"), anonymous},
        {"a memfd", line("rwxs", ::makedev(0, 1), 4099, "/memfd:hidden (deleted)"), foreign},
        {"a deleted system library", line("r-xp", libc.st_dev, libc.st_ino, libcPath + " (deleted)"), foreign},
        {"another file under a system library's name", line("r-xp", libc.st_dev, libc.st_ino + 1, libcPath),
         foreign},
        {"fine lines before anonymous code",
         line("r-xp", libc.st_dev, libc.st_ino, libcPath) + "\n" + line("r-xp", 0, 0, "[vdso]") + "\n" +
             line("rwxp", 0, 0, ""),
         anonymous},
    };
    for (const auto& row : rows) EXPECT_EQ(PeerCheck::foreignMapping(row.maps, program), row.reason) << row.what;
}

TEST(PeerCheckTest, UnsignedPeerOfTheSameUser) {
    // The test program itself is the peer: same user, no signature file.
    int pair[2];
    // Both ends belong to this process, so the kernel names the test itself as the peer, which
    // gives known values for pid and user.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const auto f = PeerCheck::facts(pair[0], PeerRequirements::standard(), TestTeamKey().identity());
    EXPECT_EQ(f.pid, ::getpid());
    EXPECT_EQ(f.uid, ::getuid());
    EXPECT_TRUE(f.sameUser);
    EXPECT_TRUE(f.adhoc);
    EXPECT_FALSE(f.requirementOk);
    EXPECT_EQ(f.channel, std::nullopt);
    EXPECT_EQ(f.reason, "the program is not signed by the team");
    EXPECT_EQ(PeerPolicy().decide(f), PeerDecision::deny("the program is not signed by the team"));
    EXPECT_EQ(PeerPolicy(true).decide(f), PeerDecision::allowDev(PeerChannel::window));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(CodeIdentityTest, DescriptorsRunningOutAtAnyStepOfTheCheckGiveNoVerdictNeverARefusal) {
    key.sign(program, "dev.morvane.app");
    // Signed clients connected to a listener of this test, waiting.
    const std::string path = dir / "check.sock";
    const int listener = testing::listenAt(path, 8);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    std::vector<std::unique_ptr<testing::Child>> clients;
    std::vector<int> peers;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<testing::Child>(std::vector<std::string>{program, "connect", path, "1"}));
        peers.push_back(testing::acceptWithin(listener));
        ASSERT_GE(peers.back(), 0);
    }
    const CodeIdentity identity = key.identity();
    const PeerPolicy policy;
    // Before descriptors are made scarce, one check must pass. Without this, a broken setup could
    // look like an effect of the shortage.
    ASSERT_EQ(policy.decide(PeerCheck::facts(peers[0], PeerRequirements::standard(), identity)).kind(),
              PeerDecision::Kind::allow);

    auto limit = std::make_unique<testing::LowDescriptorLimit>(6);
    ASSERT_TRUE(limit->ok());
    // Takes the free descriptors and gives a few back, over and over, as
    // accepting does on a busy server, so that each open of the check now
    // and then finds the table full.
    std::atomic<bool> stop{false};
    std::thread taker([&] {
        std::vector<int> held;
        unsigned seed = 7;
        while (!stop) {
            for (int f; (f = ::dup(0)) >= 0;) held.push_back(f);
            // The fixed seed makes the sequence of counts and pauses the same on each run. With a
            // 32-bit unsigned, the first step turns 7 into 3429651764, which gives back 2
            // descriptors, then waits 17 microseconds holding the rest and 32 after closing them.
            seed = seed * 1103515245 + 12345;
            for (unsigned n = (seed >> 8) % 5; n > 0 && !held.empty(); --n) {
                ::close(held.back());
                held.pop_back();
            }
            std::this_thread::sleep_for(std::chrono::microseconds((seed >> 12) % 50));
            for (int f : held) ::close(f);
            held.clear();
            std::this_thread::sleep_for(std::chrono::microseconds((seed >> 16) % 50));
        }
    });
    int allowed = 0;
    int noVerdict = 0;
    std::vector<std::string> refusals;
    // At least 300 rounds, and on a loaded machine, where the taker can hold
    // the table full for most of them, on until both outcomes were seen.
    for (int round = 0; round < 300 || ((allowed == 0 || noVerdict == 0) && round < 6000); ++round) {
        const PeerFacts facts = PeerCheck::facts(peers[round % peers.size()], PeerRequirements::standard(), identity);
        // This must be asked before the policy is. Facts cut short by a full table say nothing
        // about the program, and passing them on would turn a passing shortage into a refusal of a
        // properly signed client.
        if (facts.outOfResources) {
            ++noVerdict;
            continue;
        }
        const PeerDecision decision = policy.decide(facts);
        if (decision.kind() == PeerDecision::Kind::allow) ++allowed;
        else refusals.push_back(decision.reason());
    }
    stop = true;
    // The taker closes what it holds before it looks at the flag again, so after the join none of
    // its descriptors remain. Only then is the limit lifted and the clients released.
    taker.join();
    limit.reset();
    for (int fd : peers) {
        testing::sendAll(fd, "done\n");
        ::close(fd);
    }
    for (auto& client : clients) client->wait();
    ::close(listener);
    std::cout << "checks with descriptors running out: " << allowed << " allowed, " << noVerdict
              << " without a verdict, " << refusals.size() << " refused\n";
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused, first: " << refusals.front();
    EXPECT_GT(allowed, 0);
    EXPECT_GT(noVerdict, 0) << "the table was never full";
}

}  // namespace
}  // namespace morvane
