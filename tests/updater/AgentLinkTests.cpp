// The link to the agent against an agent played by the test over a real
// Unix socket: connecting and the peer check, request ids, replies split
// over reads or batched in one, time-outs, the agent's refusal line, the
// end of the stream, and the line-length limit.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <future>
#include <optional>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MorvaneUpdater/AgentLink.h"
#include "tests/updater/ChildAsUser.h"

using namespace morvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Plays the agent's side of the link over a Unix socket in a temporary folder, so the tests decide
// what bytes SocketLink receives and when. A typical test connects, starts a blocking link call on
// another thread with std::async, reads the request line here, writes a reply, and then collects
// the call's outcome from the future. Reading the request before answering matters, because the
// reply has to carry its id and the call has to be under way. The peer check on other users and on
// undumpable processes needs real processes instead, so peerCheckAs forks its own listener.
class FakeAgent {
public:
    FakeAgent() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/mvlinkXXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/agent.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the path stays terminated even if
        // it were cut.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
    }
    ~FakeAgent() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listener_);
        fs::remove_all(dir_);
    }
    const std::string& path() const { return path_; }

    // Connecting and accepting can run one after the other on one thread because the kernel
    // completes the connection from the listen queue before accept is called. If the link refuses
    // the peer it throws, and conn_ stays as it was.
    std::shared_ptr<SocketLink> connect() {
        auto link = SocketLink::connect(path_, ServerCheck{"", true, std::nullopt});
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return link;
    }
    // The next request line the updater sent.
    UpdaterRequest readRequest() {
        // Reads a byte at a time so that nothing past the newline is taken: a second request
        // already in the socket stays there for the next call. If the stream ends early, whatever
        // arrived so far is parsed.
        std::string line;
        char c;
        while (::read(conn_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return UpdaterRequest::fromLine(line);
    }
    // send may take just part of a long line, so the loop goes on from the offset reached.
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the whole
    // test run. A failed assertion leaves this method but not the test that called it.
    void write(std::string_view bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(conn_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            off += static_cast<std::size_t>(n);
        }
    }
    void hangUp() {
        ::close(conn_);
        // Tells the destructor that the connection is gone, so the descriptor number is not closed
        // a second time.
        conn_ = -1;
    }

private:
    std::string dir_, path_;
    int listener_ = -1;
    int conn_ = -1;
};

std::string okLine(std::int64_t id, JSONValue result) { return WireResponse(id, std::move(result)).line(); }
std::string errorLine(std::int64_t id, PouchError::Code code) { return WireResponse(id, PouchError(code)).line(); }

// Without a job the key is left out altogether; it is not sent as null.
JSONValue agentResult(std::optional<JSONValue> job) {
    JSONValue::Object o;
    o.emplace("agent", JSONValue("1.4.0"));
    if (job) o.emplace("job", *job);
    return JSONValue(std::move(o));
}

// The updater's peer check made by a process of `uid` (see inChildAs)
// against a listening process of the same user that is dumpable or not: 0
// when the peer passed, 1 when it was refused as a program outside a bundle,
// 2 for any other refusal, 3 when the run itself failed.
int peerCheckAs(std::optional<uid_t> uid, bool peerDumpable) {
    return morvane::testing::inChildAs(uid, [peerDumpable](const std::string& folder) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/agent.sock", folder.c_str());
        // The listener reports through this pipe that it is ready. Connecting before its listen
        // call would be refused and look like a failed run.
        int ready[2];
        if (::pipe(ready) != 0) return 3;
        const pid_t peer = ::fork();
        // The forked peer leaves through _exit in each branch, so it never returns into the test
        // framework's code or runs the exit handlers it inherited.
        if (peer == 0) {
            // Set before the ready byte is sent, so the peer is already undumpable when the check
            // looks at it.
            if (!peerDumpable) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
            const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            const int conn = ::accept(listener, nullptr, nullptr);
            char c;
            // Keeps the peer alive while it is being checked; the read returns 0 once the other
            // side closes its socket.
            while (::read(conn, &c, 1) > 0) {
            }
            ::_exit(0);
        }
        char c = 0;
        // Stays 3 unless the fork, the ready byte and the connect all succeed, so a broken setup
        // is not mistaken for a verdict.
        int result = 3;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (peer > 0 && ::read(ready[0], &c, 1) == 1 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // An empty result means the peer passed; otherwise it holds the reason for refusal.
            const auto reason = verifyServer(fd, ServerCheck{"identifier \"x\"", false, std::nullopt}, nullptr);
            result = !reason ? 0 : *reason == "no code" ? 1 : 2;
        }
        ::close(fd);
        // Has to come after closing fd: that close ends the peer's read loop, and waiting first
        // would leave both processes waiting for each other.
        if (peer > 0) ::waitpid(peer, nullptr, 0);
        return result;
    });
}

// Runs f and hands back the LinkError it throws, so tests can compare it as a value. Other
// exception types pass through. If nothing is thrown the test is marked as failed, so the closed
// error returned to satisfy the signature can't make a comparison with closed pass unnoticed.
template <class F>
LinkError linkErrorOf(F&& f) {
    try {
        f();
    } catch (const LinkError& e) {
        return e;
    }
    ADD_FAILURE() << "no LinkError";
    return LinkError::closed();
}

}  // namespace

TEST(AgentLink, RefusesPathsTooLongForTheSystemWithoutTryingAndReportsConnectErrors) {
    // "/tmp/" is 5 bytes, so taking 4 off the limit ends one byte over it: with a limit of 107, 5
    // + 103 = 108. The path further down takes off 5 and lands exactly on the limit.
    const std::string tooLong = "/tmp/" + std::string(SocketLink::maxPathBytes() - 4, 'x');
    ASSERT_EQ(tooLong.size(), SocketLink::maxPathBytes() + 1);
    auto e = linkErrorOf([&] { SocketLink::connect(tooLong, ServerCheck{"", true, std::nullopt}); });
    // The two error codes tell the cases apart: ENAMETOOLONG for the path over the limit, ENOENT
    // for the one that fits but names no socket.
    EXPECT_EQ(e, LinkError::cantConnect(ENAMETOOLONG));

    const std::string atLimit = "/tmp/" + std::string(SocketLink::maxPathBytes() - 5, 'x');
    e = linkErrorOf([&] { SocketLink::connect(atLimit, ServerCheck{"", true, std::nullopt}); });
    EXPECT_EQ(e, LinkError::cantConnect(ENOENT));  // attempted: nothing listens there
}

// Nothing accepts here: both connections wait in the listen queue, which is enough for the peer
// check to run.
TEST(AgentLink, APeerOutsideASignedBundlePassesOnlyInDevelopmentRuns) {
    FakeAgent agent;
    auto e = linkErrorOf([&] { SocketLink::connect(agent.path(), ServerCheck{"identifier \"x\"", false, std::nullopt}); });
    EXPECT_EQ(e.kind, LinkError::Kind::notTheAgent);
    EXPECT_EQ(e.reason, "no code");

    auto link = SocketLink::connect(agent.path(), ServerCheck{"", true, std::nullopt});
    // The listener was opened by this very process, so the peer's process id is the test's own.
    EXPECT_EQ(link->serverPid(), ::getpid());
}

TEST(AgentLink, AnAgentThatHidesItsMemoryFromItsUserPassesOnItsUserAlone) {
    // The agent is not dumpable: an updater of a user other than root can't
    // read its program, and takes it on its user. Root reads it, and a
    // dumpable peer is readable by its user: both are checked in full.
    const std::optional<uid_t> user = morvane::testing::otherThanRoot();
    EXPECT_EQ(peerCheckAs(user, false), 0);
    // A result of 1, not 0, shows that the peer's program was really looked at and found to be
    // outside a bundle.
    EXPECT_EQ(peerCheckAs(user, true), 1);
    // The full check of an undumpable peer needs root's rights, so this part is skipped when
    // another user runs the tests.
    if (::getuid() == 0) {
        EXPECT_EQ(peerCheckAs(std::nullopt, false), 1);
    }
}

TEST(AgentLink, RequestsCarryRisingIdsAndRepliesAreMatchedToThem) {
    FakeAgent agent;
    auto link = agent.connect();

    // nextJob waits for its reply, so it runs on a second thread while this one answers as the
    // agent.
    auto first = std::async(std::launch::async, [&] { return link->nextJob(); });
    UpdaterRequest r = agent.readRequest();
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(r.op, UpdaterOp::job);
    EXPECT_EQ(r.args, JSONValue::object());
    agent.write(okLine(1, agentResult(UpdaterJob("j1", UpdaterJob::Kind::check, UpdateChannel::stable).toJSON())));
    const auto next = first.get();
    EXPECT_EQ(next.agent, "1.4.0");
    ASSERT_TRUE(next.job);
    EXPECT_EQ(next.job->id, "j1");

    auto done = std::async(std::launch::async, [&] { return link->report("j1", UpdaterResult(UpdaterResult::Status::ok)); });
    r = agent.readRequest();
    // The counter belongs to the link and not to the operation: a done request after a job request
    // gets 2.
    EXPECT_EQ(r.id, 2);
    EXPECT_EQ(r.op, UpdaterOp::done);
    EXPECT_EQ(r.args.find("id")->asString(), "j1");
    EXPECT_EQ(r.args.find("result")->find("status")->asString(), "ok");
    agent.write(okLine(2, JSONValue::object()));
    EXPECT_TRUE(done.get());
}

// The cases run in order over one link, so ids keep rising from case to case. Each case therefore
// answers with the id it has just read, not a fixed number, and has to collect its future before
// the next one starts.
TEST(AgentLink, AnswersToJobAndDoneMapAsTheAgentMeantThem) {
    FakeAgent agent;
    auto link = agent.connect();
    struct Case {
        const char* name;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"no job: the version only",
         [&] {
             auto a = std::async(std::launch::async, [&] { return link->nextJob(); });
             agent.write(okLine(agent.readRequest().id, agentResult(std::nullopt)));
             const auto n = a.get();
             EXPECT_EQ(n.agent, "1.4.0");
             EXPECT_FALSE(n.job);
         }},
        {"a job that is not a job throws",
         [&] {
             auto a = std::async(std::launch::async, [&] { return link->nextJob(); });
             JSONValue::Object o;
             o.emplace("job", JSONValue("nonsense"));
             agent.write(okLine(agent.readRequest().id, JSONValue(std::move(o))));
             // Accepts any standard exception, since the failure lies in reading the job and need
             // not be a LinkError.
             EXPECT_THROW(a.get(), std::exception);
         }},
        {"an error reply to job is refused with its code",
         [&] {
             auto a = std::async(std::launch::async, [&] { return link->nextJob(); });
             agent.write(errorLine(agent.readRequest().id, PouchError::Code::busy));
             EXPECT_EQ(linkErrorOf([&] { a.get(); }), LinkError::refused(PouchError::Code::busy));
         }},
        {"done for a dropped job is false",
         [&] {
             auto a = std::async(std::launch::async, [&] { return link->report("gone", UpdaterResult()); });
             agent.write(errorLine(agent.readRequest().id, PouchError::Code::notFound));
             // notFound is the one error code here that report turns into a return value; the next
             // case shows invalid being thrown as a refusal.
             EXPECT_FALSE(a.get());
         }},
        {"done answered invalid is refused with invalid",
         [&] {
             auto a = std::async(std::launch::async, [&] { return link->report("j", UpdaterResult()); });
             agent.write(errorLine(agent.readRequest().id, PouchError::Code::invalid));
             EXPECT_EQ(linkErrorOf([&] { a.get(); }), LinkError::refused(PouchError::Code::invalid));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(AgentLink, RepliesSplitOverReadsOrBatchedInOneAreEachDeliveredOnce) {
    FakeAgent agent;
    auto link = agent.connect();
    auto a = std::async(std::launch::async, [&] { return link->request(UpdaterOp::job, JSONValue::object()); });
    // Read before the second request is started, which pins this id to the first call. With both
    // started at once, either could have sent its line first and the expected results might be
    // swapped.
    const auto ra = agent.readRequest();
    auto b = std::async(std::launch::async, [&] { return link->request(UpdaterOp::job, JSONValue::object()); });
    const auto rb = agent.readRequest();

    // Both replies in one write, the later request's first, and a stray
    // reply for an id nobody waits for.
    agent.write(okLine(rb.id, JSONValue("b")) + okLine(99, JSONValue("stray")) + okLine(ra.id, JSONValue("a")));
    EXPECT_EQ(a.get().result, JSONValue("a"));
    EXPECT_EQ(b.get().result, JSONValue("b"));

    // One reply in pieces, a byte at a time at its start.
    auto c = std::async(std::launch::async, [&] { return link->request(UpdaterOp::job, JSONValue::object()); });
    const std::string line = okLine(agent.readRequest().id, JSONValue("c"));
    // Five separate one-byte sends, then the rest, so the reader may see a line start without its
    // end and has to keep it until the newline comes.
    for (std::size_t i = 0; i < 5; ++i) agent.write(line.substr(i, 1));
    agent.write(line.substr(5));
    EXPECT_EQ(c.get().result, JSONValue("c"));
}

TEST(AgentLink, ARequestWithoutAnswerTimesOutAndItsLateReplyIsDropped) {
    FakeAgent agent;
    auto link = agent.connect();
    auto a = std::async(std::launch::async, [&] { return link->request(UpdaterOp::job, JSONValue::object(), 50ms); });
    const auto r = agent.readRequest();
    // Waiting for the time-out before writing makes sure the reply really is late.
    EXPECT_EQ(linkErrorOf([&] { a.get(); }), LinkError::timeout());
    agent.write(okLine(r.id, JSONValue("late")));

    auto b = std::async(std::launch::async, [&] { return link->request(UpdaterOp::job, JSONValue::object()); });
    const auto rb = agent.readRequest();
    // The timed-out id is not used again, so the late reply can't be taken for the answer to this
    // request.
    EXPECT_EQ(rb.id, r.id + 1);
    agent.write(okLine(rb.id, JSONValue("b")));
    EXPECT_EQ(b.get().result, JSONValue("b"));
}

TEST(AgentLink, TheAgentsRefusalLineFailsWhatWaitsButLeavesTheLinkOpen) {
    FakeAgent agent;
    auto link = agent.connect();
    auto a = std::async(std::launch::async, [&] { return link->nextJob(); });
    agent.readRequest();
    // Ids start at 1, so 0 belongs to no request. A line with it is taken as addressed to the link
    // as a whole and fails the call that is waiting.
    agent.write(errorLine(0, PouchError::Code::authFailed));
    EXPECT_EQ(linkErrorOf([&] { a.get(); }), LinkError::refused(PouchError::Code::authFailed));

    auto b = std::async(std::launch::async, [&] { return link->nextJob(); });
    agent.write(okLine(agent.readRequest().id, agentResult(std::nullopt)));
    EXPECT_FALSE(b.get().job);

    // failAll with something other than closed leaves it open too.
    auto c = std::async(std::launch::async, [&] { return link->request(UpdaterOp::job, JSONValue::object()); });
    const auto rc = agent.readRequest();
    link->failAll(LinkError::timeout());
    EXPECT_EQ(linkErrorOf([&] { c.get(); }), LinkError::timeout());
    auto d = std::async(std::launch::async, [&] { return link->request(UpdaterOp::job, JSONValue::object()); });
    // The next id arriving at the agent shows that the link still sends after failAll. Reading it
    // also makes sure the request went out before the link is closed.
    EXPECT_EQ(agent.readRequest().id, rc.id + 1);
    link->close();
    EXPECT_EQ(linkErrorOf([&] { d.get(); }), LinkError::closed());
}

TEST(AgentLink, WhenTheAgentHangsUpWaitingAndLaterRequestsFailClosed) {
    FakeAgent agent;
    auto link = agent.connect();
    auto a = std::async(std::launch::async, [&] { return link->nextJob(); });
    agent.readRequest();
    // The request has been read by now, so the call is caught while waiting for its reply rather
    // than while sending.
    agent.hangUp();
    EXPECT_EQ(linkErrorOf([&] { a.get(); }), LinkError::closed());
    // Called directly on this thread: there is no agent left to answer, so the call has to fail by
    // itself.
    EXPECT_EQ(linkErrorOf([&] { link->nextJob(); }), LinkError::closed());
}

TEST(AgentLink, CloseFailsWhatWaitsAndASecondCloseIsHarmless) {
    FakeAgent agent;
    auto link = agent.connect();
    auto a = std::async(std::launch::async, [&] { return link->nextJob(); });
    agent.readRequest();
    link->close();
    EXPECT_EQ(linkErrorOf([&] { a.get(); }), LinkError::closed());
    link->close();
    // Requests made after closing fail with the same error as the one that was waiting.
    EXPECT_EQ(linkErrorOf([&] { link->nextJob(); }), LinkError::closed());
}

// A reply of exactly the longest line, followed in the same write by the
// next reply, is taken whole; only an unterminated remainder past the
// limit ends the reader.
TEST(AgentLink, ALineAtTheLimitFollowedByMoreDataIsDeliveredAndAnOverlongRemainderCloses) {
    FakeAgent agent;
    auto link = agent.connect();
    auto a = std::async(std::launch::async, [&] { return link->request(UpdaterOp::job, JSONValue::object()); });
    const auto ra = agent.readRequest();
    auto b = std::async(std::launch::async, [&] { return link->request(UpdaterOp::job, JSONValue::object()); });
    const auto rb = agent.readRequest();

    // An empty reply measures what surrounds the text. If that line had 30 bytes with its newline,
    // overhead would be 29, and a text of maxLine - 29 bytes would give a line of maxLine bytes
    // plus the newline. The letter p needs no escaping in JSON, so each one adds a single byte.
    std::string big = okLine(ra.id, JSONValue(std::string()));
    const std::size_t overhead = big.size() - 1;
    big = okLine(ra.id, JSONValue(std::string(Wire::maxLine - overhead, 'p')));
    // The extra byte is the newline, which does not count towards the limit.
    ASSERT_EQ(big.size(), Wire::maxLine + 1);
    agent.write(big + okLine(rb.id, JSONValue("after")));
    EXPECT_EQ(a.get().result->asString().size(), Wire::maxLine - overhead);
    EXPECT_EQ(b.get().result, JSONValue("after"));

    auto c = std::async(std::launch::async, [&] { return link->request(UpdaterOp::job, JSONValue::object()); });
    agent.readRequest();
    // One byte over the limit and no newline, so no complete line can be cut from it. The reader
    // gives up and the waiting request fails as closed.
    agent.write(std::string(Wire::maxLine + 1, ' '));
    EXPECT_EQ(linkErrorOf([&] { c.get(); }), LinkError::closed());
}
