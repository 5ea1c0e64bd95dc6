#include "PouchUI/Core/Socket/SocketServer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "PouchUI/Core/Socket/RefusalLog.h"
#include "model/Hex.h"
#include "tests/ProcessState.h"
#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::connectTo;
using testing::eventually;
using testing::readLines;
using testing::readToEnd;
using testing::sendAll;
using testing::TempDir;
using testing::TestTeamKey;

const std::string kRefusal =
    "{\"error\":{\"code\":\"authFailed\",\"message\":{\"en\":\"Only the Morvane app may talk to its tray "
    "part.\",\"ko\":\"모르베인 앱만 트레이 프로그램과 연결할 수 있습니다.\"}},\"id\":0,\"ok\":false,\"v\":1}\n";

// Answers "<channel>:<length>:<line>" (the line itself only when short);
// "big" is answered with three million bytes; in hold mode answers wait
// until the test releases them; each call takes `cost` on the main thread.
class FakeLines final : public WireLines {
public:
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> offMainThread{false};
    std::atomic<int> costMicroseconds{0};
    std::thread::id mainThread;

    void handle(PeerChannel channel, std::string line, std::function<void(std::string)> answer,
                std::shared_ptr<Cancellation> gone) override {
        ++calls;
        {
            std::lock_guard lock(mutex_);
            gones_.push_back(gone);
        }
        if (std::this_thread::get_id() != mainThread) offMainThread = true;
        std::string reply;
        if (costMicroseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(costMicroseconds.load()));
        if (line == "big") {
            reply.assign(3000000, 'x');
        } else {
            reply = std::string(toString(channel)) + ":" + std::to_string(line.size()) + ":" +
                    (line.size() <= 256 ? line : std::string());
        }
        if (hold) {
            std::lock_guard lock(mutex_);
            held_.emplace_back(std::move(answer), std::move(reply));
            return;
        }
        answer(reply);
    }
    // The cancellation each call was given, in order.
    std::vector<std::shared_ptr<Cancellation>> gones() {
        std::lock_guard lock(mutex_);
        return gones_;
    }
    std::size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Answers the first `count` held calls (all by default).
    void release(std::size_t count = SIZE_MAX) {
        std::vector<std::pair<std::function<void(std::string)>, std::string>> held;
        {
            std::lock_guard lock(mutex_);
            const auto n = static_cast<std::ptrdiff_t>(std::min(count, held_.size()));
            held.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.begin() + n));
            held_.erase(held_.begin(), held_.begin() + n);
        }
        for (auto& [answer, reply] : held) answer(reply);
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::function<void(std::string)>, std::string>> held_;
    std::vector<std::shared_ptr<Cancellation>> gones_;
};

// A thread that plays the agent's main thread over a ManualExecutor.
class MainLoop {
public:
    ManualExecutor executor;
    MainLoop()
        : thread_([this] {
              while (!stop_) {
                  executor.waitForWork(5ms);
                  executor.drain();
              }
          }) {}
    ~MainLoop() {
        stop_ = true;
        thread_.join();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The greetings of the two channels: all a verified client may send before
// it has been checked.
const std::string kHello = R"({"args":{},"id":0,"op":"hello","v":1})";
const std::string kJob = R"({"args":{},"id":0,"op":"job","v":1})";

std::string answerFor(const std::string& line, const char* channel = "window") {
    return std::string(channel) + ":" + std::to_string(line.size()) + ":" + (line.size() <= 256 ? line : "") + "\n";
}

// Open descriptors of this process; and whether every socket, epoll,
// eventfd and pidfd among them is close-on-exec.
std::size_t openDescriptors() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

std::vector<std::string> inheritableKernelObjects() {
    std::vector<std::string> found;
    DIR* d = ::opendir("/proc/self/fd");
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        const std::string what(target);
        const bool watched = what.starts_with("socket:") || what.find("eventpoll") != std::string::npos ||
                             what.find("eventfd") != std::string::npos || what.find("pidfd") != std::string::npos;
        if (watched && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) found.push_back(what);
    }
    ::closedir(d);
    return found;
}

// Bytes sent on a socket that its peer has not read yet.
int unreadByPeer(int fd) {
    int queued = -1;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Bytes this process has read from files, pipes and sockets so far.
std::uint64_t bytesReadByThisProcess() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "rchar:") return value;
    }
    return 0;
}

// A steady clock that moves only when told; any thread.
class ManualSteadyClock {
public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
    }
    void advance(std::chrono::nanoseconds by) { nanos_ += by.count(); }

private:
    std::atomic<std::int64_t> nanos_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

// Threads of this process, and its resident memory in KiB.
std::size_t threadCount() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

std::size_t residentKiB() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

class WireServerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "run/agent.sock";
    std::shared_ptr<FakeLines> lines = std::make_shared<FakeLines>();
    MainLoop loop;
    // Why the server turned clients away.
    CapturingLog log;
    std::unique_ptr<WireServer> server;

    void SetUp() override { lines->mainThread = loop.id(); }
    void TearDown() override {
        server.reset();
        EXPECT_FALSE(lines->offMainThread) << "a line was handled off the main executor";
        // Why clients were turned away, for a test that failed.
        if (HasFailure()) {
            for (const std::string& line : log.lines()) std::cout << "server log: " << line << "\n";
        }
    }

    // The development allowance admits this unsigned test program (channel
    // window, as its name is no updater's).
    void startServer(PeerPolicy policy = PeerPolicy(true), CodeIdentity identity = CodeIdentity(),
                     const std::string& at = {}, std::function<void(std::int32_t)> checkGate = {}) {
        server = std::make_unique<WireServer>(at.empty() ? path : at, policy, PeerRequirements::standard(),
                                              std::move(identity), lines, loop.executor);
        server->setLog(log.sink());
        if (checkGate) server->setCheckGate(std::move(checkGate));
        server->start();
    }
    int client() {
        const int fd = connectTo(server->path());
        EXPECT_GE(fd, 0);
        return fd;
    }
};

TEST_F(WireServerTest, RefusalLineIsExact) { EXPECT_EQ(WireServer::refusalLine() + "\n", kRefusal); }

TEST_F(WireServerTest, StartMakesAPrivateFolderAndSocketAndStopRemovesIt) {
    const std::string nested = dir / "a/b/agent.sock";
    startServer(PeerPolicy(true), CodeIdentity(), nested);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const int fd = client();
    ASSERT_TRUE(sendAll(fd, "hi\n"));
    EXPECT_EQ(readLines(fd, 1), answerFor("hi"));
    EXPECT_EQ(server->connectionCount(), 1u);

    server->stop();
    bool ended = false;
    EXPECT_EQ(readToEnd(fd, &ended), "");
    EXPECT_TRUE(ended);
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_NE(::lstat(nested.c_str(), &st), 0);
    EXPECT_EQ(connectTo(nested), -1);
    server->stop();  // a second stop does nothing
    ::close(fd);
}

TEST_F(WireServerTest, ExistingFolderMustBeTheUsersOwnAndNotWritableByOthers) {
    struct Row {
        const char* name;
        mode_t mode;
        bool starts;
    };
    const Row rows[] = {{"private", 0700, true}, {"readable", 0755, true}, {"world", 0777, false},
                        {"group", 0770, false},  {"sticky", 01777, false}};
    for (const auto& row : rows) {
        const std::string folder = dir / row.name;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
        WireServer s(folder + "/agent.sock", PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines,
                     loop.executor);
        if (row.starts) {
            EXPECT_NO_THROW(s.start()) << row.name;
        } else {
            try {
                s.start();
                ADD_FAILURE() << row.name << " started";
            } catch (const WireServer::StartError& e) {
                EXPECT_EQ(e, WireServer::StartError::unsafeFolder(folder)) << row.name;
            }
        }
        struct stat st {};
        ::stat(folder.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, row.mode) << row.name << ": an existing folder keeps its mode";
    }
    if (::geteuid() == 0) {
        const std::string folder = dir / "foreign";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        WireServer s(folder + "/agent.sock", PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines,
                     loop.executor);
        EXPECT_THROW(s.start(), WireServer::StartError);
    }
    testing::writeFile(dir / "file", "x");
    WireServer s(dir / "file/agent.sock", PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines,
                 loop.executor);
    try {
        s.start();
        ADD_FAILURE() << "started under a file";
    } catch (const WireServer::StartError& e) {
        EXPECT_EQ(e.kind, WireServer::StartError::Kind::folder);
    }
}

TEST_F(WireServerTest, PathLengthLimit) {
    const std::size_t room = WireServer::maxPathBytes - dir.path().size() - 1;
    const std::string exact = dir / std::string(room, 's');
    ASSERT_EQ(exact.size(), 103u);
    startServer(PeerPolicy(true), CodeIdentity(), exact);
    const int fd = client();
    ASSERT_TRUE(sendAll(fd, "x\n"));
    EXPECT_EQ(readLines(fd, 1), answerFor("x"));
    ::close(fd);
    server.reset();

    WireServer tooLong(exact + "s", PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines,
                       loop.executor);
    try {
        tooLong.start();
        ADD_FAILURE() << "a 104-byte path started";
    } catch (const WireServer::StartError& e) {
        EXPECT_EQ(e, WireServer::StartError::pathTooLong(104));
    }
}

TEST_F(WireServerTest, WhatIsAlreadyAtThePath) {
    startServer();
    // A live server: the second start fails and changes nothing.
    WireServer second(path, PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines, loop.executor);
    try {
        second.start();
        ADD_FAILURE() << "second server started";
    } catch (const WireServer::StartError& e) {
        EXPECT_EQ(e, WireServer::StartError::alreadyServing(path));
    }
    second.stop();
    const int fd = client();
    ASSERT_TRUE(sendAll(fd, "still\n"));
    EXPECT_EQ(readLines(fd, 1), answerFor("still"));
    ::close(fd);

    // A stale socket (bound, nobody listening) is replaced.
    const std::string stale = dir / "stale.sock";
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, stale.data(), stale.size());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    }
    WireServer third(stale, PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines, loop.executor);
    EXPECT_NO_THROW(third.start());
    const int fd3 = connectTo(stale);
    ASSERT_GE(fd3, 0);
    ASSERT_TRUE(sendAll(fd3, "new\n"));
    EXPECT_EQ(readLines(fd3, 1), answerFor("new"));
    ::close(fd3);

    // Anything else is left alone.
    const std::string file = dir / "file.sock";
    testing::writeFile(file, "keep");
    WireServer fourth(file, PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines, loop.executor);
    try {
        fourth.start();
        ADD_FAILURE() << "started over a file";
    } catch (const WireServer::StartError& e) {
        EXPECT_EQ(e, WireServer::StartError::notASocket(file));
    }
    const auto kept = testing::readFile(file);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
}

TEST_F(WireServerTest, FramingEmptyLinesCarriageReturnsAndSplitReads) {
    startServer();
    const int fd = client();
    // Two lines and an empty one in one write; a carriage return stays.
    ASSERT_TRUE(sendAll(fd, "one\n\nt\r\n"));
    EXPECT_EQ(readLines(fd, 2), answerFor("one") + answerFor("t\r"));
    // A line over several writes, each read by the server before the next
    // is sent, is handled once complete.
    ASSERT_TRUE(sendAll(fd, "spl"));
    ASSERT_TRUE(eventually([&] { return unreadByPeer(fd) == 0; }));
    ASSERT_TRUE(sendAll(fd, "it"));
    ASSERT_TRUE(eventually([&] { return unreadByPeer(fd) == 0; }));
    ASSERT_TRUE(sendAll(fd, "\n\n\nnext\n"));
    // The empty lines got no answer: the one after "split" is the next line's.
    EXPECT_EQ(readLines(fd, 2), answerFor("split") + answerFor("next"));
    EXPECT_EQ(lines->calls, 4);
    ::close(fd);
}

TEST_F(WireServerTest, BytesSentWhileTheConnectionIsBeingAcceptedAreServed) {
    startServer();
    // Three threads of each client send its line a byte per write from the
    // moment it has connected, so that now and then some of its bytes reach
    // the server while it takes the connection off the queue: they too name
    // their sender, and the line is answered rather than the connection
    // closed.
    constexpr int senders = 3;
    constexpr int bytesEach = 50;
    constexpr int rounds = 200;
    const std::string line(senders * bytesEach, '.');
    int closed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<bool> connected{false};
        int fd = -1;
        const auto trickle = [&fd] {
            for (int i = 0; i < bytesEach; ++i) ::send(fd, ".", 1, MSG_NOSIGNAL);
        };
        std::vector<std::thread> threads;
        for (int t = 1; t < senders; ++t) {
            threads.emplace_back([&] {
                while (!connected) {
                }
                trickle();
            });
        }
        fd = client();
        connected = true;
        trickle();
        for (auto& t : threads) t.join();
        ASSERT_GE(fd, 0);
        bool ended = false;
        const bool sent = sendAll(fd, "\n");
        const std::string answer = sent ? readLines(fd, 1, &ended) : std::string();
        if (!sent || (ended && answer.empty())) ++closed;
        else EXPECT_EQ(answer, answerFor(line)) << "round " << round;
        ::close(fd);
    }
    EXPECT_EQ(closed, 0) << "of " << rounds << " connections closed unanswered";
    EXPECT_EQ(lines->calls, rounds - closed);
}

TEST_F(WireServerTest, LongestLineIsAcceptedAndOneByteMoreClosesWithoutAnswer) {
    startServer();
    // The greeting's answer says the check of a connection is over: what
    // follows is read as a checked client's lines, never as bytes sent
    // before the check.
    const auto greeted = [this] {
        const int fd = client();
        EXPECT_TRUE(sendAll(fd, kHello + "\n"));
        EXPECT_EQ(readLines(fd, 1), answerFor(kHello));
        return fd;
    };
    // Every line the I/O thread handed on before now has reached the
    // handler, or was dropped with its connection, once this returns.
    const auto mainLoopCaughtUp = [this] {
        std::promise<void> reached;
        loop.executor.post([&reached] { reached.set_value(); });
        return reached.get_future().wait_for(10s) == std::future_status::ready;
    };
    {
        const int fd = greeted();
        ASSERT_TRUE(sendAll(fd, std::string(Wire::maxLine, 'a') + "\n"));
        EXPECT_EQ(readLines(fd, 1), answerFor(std::string(Wire::maxLine, 'a')));
        ::close(fd);
    }
    struct Row {
        const char* what;
        std::string answeredFirst;  // a line sent, and answered, before the bytes
        std::string bytes;
        bool earlierInTheSameBytes;  // "first" comes with the over-long line
    };
    const std::string longer(Wire::maxLine + 1, 'b');
    const Row rows[] = {
        {"one byte more", "", longer + "\n", false},
        {"one byte more without a line feed", "", longer, false},
        {"an earlier line is still answered", "first", longer + "\nlater\n", false},
        {"an earlier line in the same bytes", "", "first\n" + longer + "\nlater\n", true},
    };
    for (const auto& row : rows) {
        const int fd = greeted();
        if (!row.answeredFirst.empty()) {
            ASSERT_TRUE(sendAll(fd, row.answeredFirst + "\n")) << row.what;
            ASSERT_EQ(readLines(fd, 1), answerFor(row.answeredFirst)) << row.what;
        }
        const int handledBefore = lines->calls;
        sendAll(fd, row.bytes);  // the server may close before all is sent
        bool ended = false;
        const std::string got = readToEnd(fd, &ended);
        EXPECT_TRUE(ended) << row.what;
        ASSERT_TRUE(mainLoopCaughtUp()) << row.what;
        const int handled = lines->calls - handledBefore;
        if (row.earlierInTheSameBytes) {
            // The earlier line was read before the close; whether the main
            // thread took it before the close dropped it is a race. Taken,
            // its answer is written before the close; nothing after the
            // over-long line is ever handed on.
            EXPECT_LE(handled, 1) << row.what;
            if (handled == 0) {
                EXPECT_EQ(got, "") << row.what;
            }
            EXPECT_TRUE(got.empty() || got == answerFor("first")) << row.what << ": " << got;
        } else {
            EXPECT_EQ(handled, 0) << row.what;
            EXPECT_EQ(got, "") << row.what;
        }
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
}

TEST_F(WireServerTest, UnsignedPeerIsRefusedWithTheExactLine) {
    const TestTeamKey key;
    startServer(PeerPolicy(), key.identity());
    const int fd = client();
    sendAll(fd, "{\"args\":null,\"id\":1,\"op\":\"state\",\"v\":1}\n");
    bool ended = false;
    EXPECT_EQ(readToEnd(fd, &ended), kRefusal);
    EXPECT_TRUE(ended);
    EXPECT_EQ(lines->calls, 0);
    EXPECT_EQ(server->connectionCount(), 0u);
    ::close(fd);
}

TEST_F(WireServerTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    // A folder others may pass through (not write) and a socket they may
    // open, so that the kernel lets the other user connect at all.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string open = dir / "agent.sock";
    // Under the development allowance too: another user is never admitted.
    startServer(PeerPolicy(true), CodeIdentity(), open);
    ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
    // The probe runs from a copy in the test's folder: the build folder may
    // sit under a home the other user cannot enter.
    namespace fs = std::filesystem;
    for (fs::path p = fs::path(dir.path()).parent_path(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            GTEST_SKIP() << "the other user cannot reach " << p << ", so the probe cannot run as that user";
        if (p == p.root_path()) break;
    }
    const std::string probe = dir / "probe";
    testing::copyProgram(testing::probeProgram(), probe);
    Child nobody({probe, "connect", open, "5", "{\"args\":null,\"id\":1,\"op\":\"state\",\"v\":1}"},
                 65534);
    const std::string out = nobody.restOfStdout();
    const int status = nobody.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << nobody.restOfStderr();
    EXPECT_EQ(out, kRefusal);
    EXPECT_EQ(lines->calls, 0);
}

// Holds the checks of the processes it is told of, on the server's checker
// threads, until it opens; sees every check that comes to it.
class CheckHold {
public:
    void hold(std::int32_t pid) {
        std::lock_guard lock(mutex_);
        held_.insert(pid);
    }
    void open() {
        std::lock_guard lock(mutex_);
        held_.clear();
        wake_.notify_all();
    }
    bool seen(std::int32_t pid) const {
        std::lock_guard lock(mutex_);
        return seen_.contains(pid);
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // How many of `others` came to the gate before `pid` did (all that came
    // when it has not).
    std::size_t cameBefore(std::int32_t pid, const std::set<std::int32_t>& others) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const std::int32_t p : order_) {
            if (p == pid) break;
            if (others.contains(p)) ++n;
        }
        return n;
    }
    // The server's gate: returns once the process is not held.
    void pass(std::int32_t pid) {
        std::unique_lock lock(mutex_);
        seen_.insert(pid);
        order_.push_back(pid);
        ++waiting_;
        wake_.wait(lock, [&] { return !held_.contains(pid); });
        --waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::set<std::int32_t> held_;
    std::set<std::int32_t> seen_;
    std::vector<std::int32_t> order_;
    std::size_t waiting_ = 0;
};

class SignedClientTest : public WireServerTest {
protected:
    TestTeamKey key;
    std::string program = dir / "bin/Morvane";

    void SetUp() override {
        WireServerTest::SetUp();
        ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
        testing::copyProgram(testing::probeProgram(), program);
        startServer(PeerPolicy(), key.identity());
    }
    // Starts the server again with its checks behind `hold`'s gate. What it
    // gives opens the gate whatever ends the test (the server's stop waits
    // for its checker threads).
    struct GateOpenedAtEnd {
        std::shared_ptr<CheckHold> hold;
        ~GateOpenedAtEnd() { hold->open(); }
    };
    GateOpenedAtEnd checksBehind(const std::shared_ptr<CheckHold>& hold) {
        server.reset();
        startServer(PeerPolicy(), key.identity(), {}, [hold](std::int32_t pid) { hold->pass(pid); });
        return GateOpenedAtEnd{hold};
    }
    // A signed window app of its own file: one admitted before (it greeted
    // once, so its digest is known), or one never admitted (a program just
    // written, as after an update).
    std::string signedWindowApp(bool admittedBefore) {
        const std::string file = dir / (std::string("bin/signed-") + (admittedBefore ? "known" : "new"));
        testing::copyProgram(testing::probeProgram(), file);
        key.sign(file, "dev.morvane.app");
        if (admittedBefore) {
            // Its digest is kept only once the file has settled.
            testing::waitUntilSettled(file);
            Child once({file, "connect", path, "1", kHello});
            EXPECT_EQ(once.restOfStdout(), answerFor(kHello, "window"));
            once.wait();
        }
        return file;
    }
    // A signed window app never admitted whose program is far smaller than
    // any stranger's at every build: the plain C client (the sanitized
    // build's probe is larger than a flood's strangers).
    std::string smallSignedWindowApp() {
        const std::string file = dir / "bin/signed-small";
        testing::copyProgram(MORVANE_EXEC_AFTER_WRITE, file);
        key.sign(file, "dev.morvane.app");
        return file;
    }
    // Whether the server has taken every stranger off the listener's queue:
    // each waits for its check, or has had it already (refused and ended).
    bool holdsAll(const std::vector<std::unique_ptr<Child>>& strangers) const {
        const auto refused =
            std::count_if(strangers.begin(), strangers.end(), [](const auto& c) { return c->ended().has_value(); });
        return server->checkingCount() + static_cast<std::size_t>(refused) >= strangers.size();
    }

    // Every stranger gets its refusal: within two minutes for them all (a
    // flood of them takes its time on a busy machine; the answers, not the
    // time, are what is looked at here).
    static void expectRefused(std::vector<std::unique_ptr<Child>>& strangers, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (auto& stranger : strangers) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            EXPECT_EQ(stranger->restOfStdout(std::max(left, std::chrono::milliseconds(1))), kRefusal) << what;
        }
    }
    std::string run(const std::string& line = kHello) {
        Child child({program, "connect", path, "1", line});
        std::string out = child.restOfStdout();
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << child.restOfStderr();
        return out;
    }
};

TEST_F(SignedClientTest, SignedWindowAppAndUpdaterAreServedOnTheirChannels) {
    key.sign(program, "dev.morvane.app");
    EXPECT_EQ(run(), answerFor(kHello, "window"));
    key.sign(program, "dev.morvane.app.updater");
    EXPECT_EQ(run(kJob), answerFor(kJob, "updater"));
}

TEST_F(SignedClientTest, UnsignedTamperedForeignOrOtherProgramsAreRefused) {
    struct Row {
        const char* what;
        std::function<void()> prepare;
    };
    const Row rows[] = {
        {"unsigned", [] {}},
        {"tampered",
         [&] {
             key.sign(program, "dev.morvane.app");
             std::ofstream(program, std::ios::app | std::ios::binary) << '\0';
         }},
        {"signed by another key", [&] { TestTeamKey().sign(program, "dev.morvane.app"); }},
        {"another program of the team", [&] { key.sign(program, "dev.morvane.tool"); }},
        {"another team", [&] { key.sign(program, "dev.morvane.app", "OTHERTEAM1"); }},
    };
    for (const auto& row : rows) {
        testing::copyProgram(testing::probeProgram(), program);
        ::unlink(CodeIdentity::signaturePath(program).c_str());
        row.prepare();
        EXPECT_EQ(run(), kRefusal) << row.what;
    }
    EXPECT_EQ(lines->calls, 0);
}

TEST_F(SignedClientTest, SigningScriptSignsWithTheUsersKey) {
    const std::string keyFile = dir / "team.pem";
    const std::string publicFile = dir / "team.pub";
    const std::string make = "openssl ecparam -name prime256v1 -genkey -noout -out '" + keyFile +
                             "' && openssl ec -in '" + keyFile + "' -pubout -outform DER 2>/dev/null | tail -c 65 > '" +
                             publicFile + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    Child sign({"/bin/sh", std::string(MORVANE_SOURCE_DIR) + "/scripts/sign-program.sh", keyFile, program,
                "dev.morvane.app"});
    const int status = sign.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sign.restOfStderr();

    // The server that trusts this key serves the program.
    server.reset();
    startServer(PeerPolicy(), CodeIdentity(testing::readFile(publicFile)));
    EXPECT_EQ(run(), answerFor(kHello, "window"));
    // The script refuses an identifier that could not be written safely.
    Child bad({"/bin/sh", std::string(MORVANE_SOURCE_DIR) + "/scripts/sign-program.sh", keyFile, program,
               "dev morvane"});
    const int badStatus = bad.wait();
    EXPECT_TRUE(WIFEXITED(badStatus) && WEXITSTATUS(badStatus) != 0);
    EXPECT_EQ(run(), answerFor(kHello, "window"));
}

TEST_F(WireServerTest, BroadcastReachesWindowConnectionsOnly) {
    startServer();
    const std::string updaterProgram = dir / "MorvaneUpdater-dev";
    testing::copyProgram(testing::probeProgram(), updaterProgram);
    const int w1 = client();
    const int w2 = client();
    // An unsigned development updater, told apart by its name.
    Child updater({updaterProgram, "connect", path, "2", "ping"});
    EXPECT_EQ(updater.readLine(), answerFor("ping", "updater"));
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 2 && server->updaterConnectionCount() == 1; }));

    const WireEvent event(WireEvent::Name::changed, JSONValue::parse("{\"items\":true}"));
    server->broadcast(event);
    EXPECT_EQ(readLines(w1, 1), event.line());
    EXPECT_EQ(readLines(w2, 1), event.line());

    server->stop();
    EXPECT_EQ(updater.restOfStdout(), "") << "the updater got the event";
    updater.wait();
    ::close(w1);
    ::close(w2);
}

TEST_F(WireServerTest, LinesRunOnTheMainExecutorOnly) {
    // A main executor that nobody drains: lines wait there.
    ManualExecutor paused;
    lines->mainThread = std::this_thread::get_id();
    WireServer s(path, PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines, paused);
    s.start();
    const int fd = connectTo(path);
    ASSERT_TRUE(sendAll(fd, "a\nb\n"));
    ASSERT_TRUE(eventually([&] { return paused.queued() == 2; }));
    EXPECT_EQ(lines->calls, 0);
    EXPECT_EQ(paused.drain(), 2u);
    EXPECT_EQ(readLines(fd, 2), answerFor("a") + answerFor("b"));
    ::close(fd);
}

TEST_F(WireServerTest, AnswersForGoneConnectionsOrServersAreDropped) {
    startServer();
    lines->hold = true;
    const int gone = client();
    ASSERT_TRUE(sendAll(gone, "late\n"));
    ASSERT_TRUE(eventually([&] { return lines->heldCount() == 1; }));
    ::close(gone);
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
    lines->release();

    // The server still serves others.
    const int fd = client();
    ASSERT_TRUE(sendAll(fd, "x\n"));
    ASSERT_TRUE(eventually([&] { return lines->heldCount() == 1; }));
    lines->release();
    EXPECT_EQ(readLines(fd, 1), answerFor("x"));

    // An answer after the server is gone.
    ASSERT_TRUE(sendAll(fd, "y\n"));
    ASSERT_TRUE(eventually([&] { return lines->heldCount() == 1; }));
    server.reset();
    lines->release();
    ::close(fd);
}

TEST_F(WireServerTest, SlowReaderIsClosedWhenItsOutboxWouldPassTheLimit) {
    startServer();
    const int slow = client();
    const int other = client();
    // Both are counted once their checks end: one left is then the slow one
    // closed, not the other still being checked.
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 2; }));
    // Three-million-byte answers that the peer never reads.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendAll(slow, "big\n"));
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
    bool ended = false;
    const std::string got = readToEnd(slow, &ended);
    EXPECT_TRUE(ended);
    EXPECT_LT(got.size(), 3u * 3000001u);
    // The other connection is untouched.
    ASSERT_TRUE(sendAll(other, "fine\n"));
    EXPECT_EQ(readLines(other, 1), answerFor("fine"));
    ::close(slow);
    ::close(other);
}

TEST_F(WireServerTest, ManyClientsAllAnsweredNoneMixedUpNoDescriptorLeak) {
    const std::size_t before = openDescriptors();
    startServer();
    constexpr int clients = 8;
    constexpr int requests = 500;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const int fd = connectTo(path);
            if (fd < 0) {
                ++failures;
                return;
            }
            std::string out;
            std::set<std::string> expected;
            for (int i = 0; i < requests; ++i) {
                const std::string line = "{\"args\":null,\"id\":" + std::to_string(c * 100000 + i) +
                                         ",\"op\":\"state\",\"v\":1}";
                out += line + "\n";
                expected.insert(answerFor(line));
            }
            if (!sendAll(fd, out)) ++failures;
            const std::string in = readLines(fd, requests);
            std::set<std::string> got;
            std::size_t start = 0;
            for (std::size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1)
                got.insert(in.substr(start, nl - start + 1));
            if (got != expected) ++failures;
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(lines->calls, clients * requests);
    EXPECT_TRUE(inheritableKernelObjects().empty());
    server.reset();
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(WireServerTest, EveryDescriptorIsCloseOnExec) {
    startServer();
    const int fd = client();
    ASSERT_TRUE(sendAll(fd, "x\n"));
    EXPECT_EQ(readLines(fd, 1), answerFor("x"));
    const auto inheritable = inheritableKernelObjects();
    EXPECT_TRUE(inheritable.empty()) << inheritable.front();
    ::close(fd);
}

TEST_F(WireServerTest, RunningOutOfDescriptorsBacksOffInsteadOfSpinning) {
    // The server's waits go by a clock the test moves.
    const auto clock = std::make_shared<ManualSteadyClock>();
    server = std::make_unique<WireServer>(path, PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines,
                                          loop.executor);
    server->setClock([clock] { return clock->now(); });
    server->start();
    // A client already served: its answers show the server's thread going
    // round.
    const int watcher = client();
    const auto roundTrip = [&] {
        return sendAll(watcher, "tick\n") && readLines(watcher, 1) == answerFor("tick");
    };
    ASSERT_TRUE(roundTrip());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    auto limit = std::make_unique<testing::LowDescriptorLimit>(4);
    ASSERT_TRUE(limit->ok());
    std::vector<int> filler;
    for (int f; (f = ::dup(0)) >= 0;) filler.push_back(f);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // It can't take the connection, and waits: while the clock stands
    // still it goes round without trying again.
    const bool pausedOnce = eventually([&] { return server->acceptBackoffCount() == 1; });
    bool served = true;
    for (int i = 0; i < 3; ++i) served = roundTrip() && served;
    const std::size_t stillOnce = server->acceptBackoffCount();
    // Once its first pause (50 ms) is over it tries again, and pauses
    // longer: 49 ms more are not enough.
    clock->advance(50ms);
    const bool pausedTwice = eventually([&] { return server->acceptBackoffCount() == 2; });
    clock->advance(49ms);
    for (int i = 0; i < 3; ++i) served = roundTrip() && served;
    const std::size_t stillTwice = server->acceptBackoffCount();

    for (int f : filler) ::close(f);
    limit.reset();
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(pausedOnce);
    EXPECT_TRUE(served);
    EXPECT_EQ(stillOnce, 1u) << "accepting was tried again before its pause was over";
    EXPECT_TRUE(pausedTwice);
    EXPECT_EQ(stillTwice, 2u) << "the second pause was no longer than the first";
    // Once descriptors are free again and the pause is over, the waiting
    // peer is served.
    clock->advance(1s);
    ASSERT_TRUE(sendAll(fd, "after\n"));
    EXPECT_EQ(readLines(fd, 1), answerFor("after"));
    ::close(fd);
    ::close(watcher);
}

// Reads until the stream ends; false when it ended in an error (a reset)
// rather than an orderly end, or did not end in time.
bool readUntilOrderlyEnd(int fd, std::string& data, std::chrono::milliseconds timeout = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

TEST_F(WireServerTest, RefusedPeerWithUnreadInputGetsTheLineAndAnOrderlyEnd) {
    const TestTeamKey key;
    startServer(PeerPolicy(), key.identity());
    for (const std::size_t unread : {std::size_t{100}, std::size_t{150000}}) {
        const int fd = client();
        // Input the server never reads as a request: still waiting when it
        // refuses.
        ASSERT_TRUE(sendAll(fd, std::string(unread, 'z'))) << unread;
        std::string got;
        EXPECT_TRUE(readUntilOrderlyEnd(fd, got)) << unread << ": the connection was reset";
        EXPECT_EQ(got, kRefusal) << unread;
        ::close(fd);
    }
    EXPECT_EQ(lines->calls, 0);
}

TEST_F(WireServerTest, AFloodingClientIsReadOnlyAsFastAsItIsAnswered) {
    // A main executor nobody drains: what waits there is what the server
    // handed on.
    ManualExecutor paused;
    lines->mainThread = std::this_thread::get_id();
    WireServer s(path, PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines, paused);
    s.start();
    const int flood = connectTo(path);
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "hello\n";
    ASSERT_TRUE(sendAll(flood, many));
    ASSERT_TRUE(eventually([&] { return paused.queued() == WireServer::maxInFlight; }));
    // An event the server's thread writes after what it read so far: once
    // the client has it, that thread has gone round.
    const WireEvent event(WireEvent::Name::changed, JSONValue::parse("{\"items\":true}"));
    const auto roundTrip = [&] {
        s.broadcast(event);
        return readLines(flood, 1) == event.line();
    };
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(paused.queued(), WireServer::maxInFlight) << "lines were handed on past the limit";
    // Handled but not yet answered: still in flight, nothing more comes.
    lines->hold = true;
    EXPECT_EQ(paused.drain(), WireServer::maxInFlight);
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(paused.queued(), 0u);
    // Each answer lets one more line in.
    lines->release();
    ASSERT_TRUE(eventually([&] { return paused.queued() == WireServer::maxInFlight; }));
    std::string answers;
    for (std::size_t i = 0; i < WireServer::maxInFlight; ++i) answers += answerFor("hello");
    EXPECT_EQ(readLines(flood, WireServer::maxInFlight), answers);
    ::close(flood);
    s.stop();
}

TEST_F(WireServerTest, AConnectionThatClosesCancelsItsRunningLinesAndDropsThoseNotBegun) {
    ManualExecutor paused;
    lines->mainThread = std::this_thread::get_id();
    lines->hold = true;
    WireServer s(path, PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(), lines, paused);
    s.start();
    const int stays = connectTo(path);
    ASSERT_TRUE(sendAll(stays, "stay\n"));
    ASSERT_TRUE(eventually([&] { return paused.queued() == 1; }));
    paused.drain();

    const int goes = connectTo(path);
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "unlock\n";
    ASSERT_TRUE(sendAll(goes, many));
    ASSERT_TRUE(eventually([&] { return paused.queued() == WireServer::maxInFlight; }));
    paused.drain();
    ASSERT_EQ(lines->calls.load(), 1 + static_cast<int>(WireServer::maxInFlight));
    const auto gones = lines->gones();
    EXPECT_EQ(gones[1], gones.back()) << "the lines of one connection share one cancellation";
    EXPECT_NE(gones[0], gones[1]);
    std::vector<int> fired(2, 0);
    std::vector<Cancellation::Watch> watches;
    for (std::size_t i = 0; i < 2; ++i) watches.push_back(gones[i]->watch([&fired, i] { ++fired[i]; }));
    // The first (on the connection that stays) and two more are answered:
    // two more lines wait on the main executor, not begun, when the client goes.
    lines->release(3);
    ASSERT_TRUE(eventually([&] { return paused.queued() == 2; }));
    ::close(goes);
    ASSERT_TRUE(eventually([&] { return s.connectionCount() == 1; }));
    EXPECT_TRUE(gones[1]->cancelled()) << "not marked cancelled as the connection closed";

    paused.drain();
    EXPECT_EQ(lines->calls.load(), 1 + static_cast<int>(WireServer::maxInFlight))
        << "lines of a closed connection were begun";
    EXPECT_EQ(fired, (std::vector<int>{0, 1}));
    EXPECT_FALSE(gones[0]->cancelled());
    lines->release();
    paused.drain();

    // The connection that stays is still served.
    EXPECT_EQ(readLines(stays, 1), answerFor("stay"));
    lines->hold = false;
    ASSERT_TRUE(sendAll(stays, "again\n"));
    ASSERT_TRUE(eventually([&] { return paused.queued() == 1; }));
    paused.drain();
    EXPECT_EQ(readLines(stays, 1), answerFor("again"));
    ::close(stays);
    s.stop();
}

TEST_F(WireServerTest, AConnectionThatClosesCancelsWhatItsAnsweredRequestsLeftOpen) {
    // An answered request may have opened something for its requester (a
    // file dialog): that goes when the requester goes.
    startServer();
    const int fd = client();
    ASSERT_TRUE(sendAll(fd, "addFile\n"));
    EXPECT_EQ(readLines(fd, 1), answerFor("addFile"));
    const auto gone = lines->gones().at(0);
    // Still open once the server has read and answered more.
    ASSERT_TRUE(sendAll(fd, "more\n"));
    EXPECT_EQ(readLines(fd, 1), answerFor("more"));
    EXPECT_FALSE(gone->cancelled());
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return gone->cancelled(); }));
}

TEST_F(WireServerTest, AClientThatNeverReadsDoesNotHoldUpAnother) {
    lines->costMicroseconds = 20;
    startServer();
    const int flood = client();
    std::atomic<bool> stop{false};
    // Writes requests as fast as the server takes them and never reads.
    std::thread flooder([&] {
        const std::string batch = [] {
            std::string b;
            for (int i = 0; i < 1000; ++i) b += "hello\n";
            return b;
        }();
        while (!stop) {
            pollfd p{flood, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (::send(flood, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        }
    });
    // Until the flooder's answers fill its socket and the server stops
    // reading it.
    EXPECT_TRUE(eventually([&] { return lines->calls > 5000; }, 30000ms));
    const int other = client();
    // How many lines the server worked between another client's hello and
    // its answer: behind the flood that would be the flood's backlog, not
    // a handful. Counted in lines, so a slow machine changes nothing.
    std::vector<int> worked;
    for (int i = 0; i < 5; ++i) {
        const int before = lines->calls.load();
        EXPECT_TRUE(sendAll(other, "hello\n"));
        EXPECT_EQ(readLines(other, 1), answerFor("hello"));
        worked.push_back(lines->calls.load() - before);
    }
    stop = true;
    flooder.join();
    std::sort(worked.begin(), worked.end());
    EXPECT_LT(worked[2], 100) << "another client's hello waited behind " << worked[2] << " of the flood's lines";
    // The flooder is held back, not dropped.
    EXPECT_EQ(server->connectionCount(), 2u);
    ::close(flood);
    ::close(other);
}

TEST_F(SignedClientTest, OnlyTheCheckedProcessIsServed) {
    key.sign(program, "dev.morvane.app");
    const std::string unsigned_ = dir / "bin/other";
    testing::copyProgram(testing::probeProgram(), unsigned_);
    struct Row {
        const char* what;
        std::vector<std::string> args;
    };
    const Row rows[] = {
        // The signed program connects and a child that kept the socket asks.
        {"a forked child", {program, "fork-send", path, kHello}},
        // The signed program connects, then runs an unsigned one in its
        // place, which asks.
        {"a program it started in its place", {program, "exec-send", path, unsigned_, kHello}},
        // An unsigned program connects, keeps the socket in a child and
        // runs the signed program in its place; then the child asks.
        {"a child of an unsigned parent", {unsigned_, "fork-exec-send", path, program, kHello}},
    };
    for (const auto& row : rows) {
        Child child(row.args);
        const std::string out = child.restOfStdout();
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.what << " " << status;
        EXPECT_TRUE(out.empty() || out == kRefusal) << row.what << ": " << out;
    }
    EXPECT_EQ(lines->calls, 0);
    // The signed program itself is served.
    EXPECT_EQ(run(), answerFor(kHello, "window"));
}

TEST_F(SignedClientTest, OnlyAGreetingSentBeforeTheCheckIsServed) {
    // A program large enough that its check takes a while (its bytes are
    // hashed, again whenever the file was touched): what it sends at once
    // arrives before its check ends, as what a process wrote before it ran
    // this program in its place would.
    // Grown to 64 MiB, never cut: a build whose probe is larger already
    // would lose the end of its program.
    const auto size = static_cast<off_t>(std::filesystem::file_size(program));
    ASSERT_EQ(::truncate(program.c_str(), std::max(size, off_t{64} << 20)), 0);
    key.sign(program, "dev.morvane.app");
    const auto bigProgram = [&] {
        EXPECT_EQ(::utimensat(AT_FDCWD, program.c_str(), nullptr, 0), 0);
        return program;
    };
    const std::string request = R"({"args":{},"id":2,"op":"items","v":1})";
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string answers;
    };
    const Row rows[] = {
        {"a request first", {"connect", path, "1", request}, ""},
        {"the greeting and a request", {"connect", path, "2", kHello, request}, ""},
        {"two greetings", {"connect", path, "2", kHello, kHello}, ""},
        {"the updater's greeting on the window channel", {"connect", path, "1", kJob}, ""},
        {"the greeting alone, then the request once answered", {"greet", path, "1", request},
         answerFor(request, "window")},
    };
    for (const auto& row : rows) {
        const int before = lines->calls;
        std::vector<std::string> args{bigProgram()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Child child(args);
        EXPECT_EQ(child.restOfStdout(), row.answers) << row.what;
        child.wait();
        EXPECT_EQ(lines->calls - before, row.answers.empty() ? 0 : 2) << row.what;
    }
}

TEST(WireServerGreeting, OnlyTheChannelsOwnGreetingCounts) {
    struct Row {
        PeerChannel channel;
        std::string line;
        bool greeting;
    };
    const Row rows[] = {
        {PeerChannel::window, kHello, true},
        {PeerChannel::updater, kJob, true},
        {PeerChannel::updater, kHello, false},
        {PeerChannel::window, kJob, false},
        {PeerChannel::window, R"({"args":{},"id":1,"op":"items","v":1})", false},
        {PeerChannel::window, "hello", false},
        {PeerChannel::window, R"({"id":1,"op":["hello"]})", false},
        {PeerChannel::window, R"({"id":1})", false},
        {PeerChannel::window, R"({"op":"hello")", false},
    };
    for (const auto& row : rows) EXPECT_EQ(WireServer::isGreeting(row.channel, row.line), row.greeting) << row.line;
}

TEST_F(SignedClientTest, ForeignCodeInTheProcessOrATracerIsRefused) {
    key.sign(program, "dev.morvane.app");
    // The test library, in a folder others may write to, and in a private
    // folder but writable by its group.
    const std::string loose = dir / "libloose.so";
    testing::copyProgram(MORVANE_PEER_PRELOAD, loose);
    const std::string privateFolder = dir / "lib";
    ASSERT_EQ(::mkdir(privateFolder.c_str(), 0755), 0);
    const std::string groupWritable = privateFolder + "/libgroup.so";
    testing::copyProgram(MORVANE_PEER_PRELOAD, groupWritable);
    ASSERT_EQ(::chmod(groupWritable.c_str(), 0775), 0);
    const std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
    auto preloaded = [&](const std::string& library) {
        Child child({"/usr/bin/env", "LD_PRELOAD=" + library, asan, program, "connect", path, "1", kHello});
        std::string out = child.restOfStdout();
        child.wait();
        return out;
    };
    EXPECT_EQ(preloaded(loose), kRefusal) << "a library in a folder others can write to";
    EXPECT_EQ(preloaded(groupWritable), kRefusal) << "a library its group can change";
    // A system library the program needs anyway is no foreign code; one it
    // never asked for is, even preloaded (only what the whole session
    // preloads is allowed).
    EXPECT_EQ(preloaded("/lib/x86_64-linux-gnu/libm.so.6"), answerFor(kHello, "window"));
    EXPECT_EQ(lines->calls, 1);
    const std::string python = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
    if (::access(python.c_str(), R_OK) == 0) {
        EXPECT_EQ(preloaded(python), kRefusal) << "a runtime it never needed";
    }
    EXPECT_EQ(lines->calls, 1);

    // Started under a tracer.
    Child traced({"/usr/bin/env", asan, program, "traced", program, "connect", path, "1", kHello});
    EXPECT_EQ(traced.restOfStdout(), kRefusal);
    traced.wait();
    EXPECT_EQ(lines->calls, 1);
}

// A session that preloads a system library into every program (a desktop
// that sets LD_PRELOAD for its whole session) starts the agent with it too:
// clients that carry it are served, also by an agent that runs as an
// ordinary user and has made itself not dumpable, as the agent does. The
// test library counts as a system library only from a folder of root's
// (the build tree may lie in /tmp, which anyone may write to).
TEST(SessionPreloadTest, ALibraryTheSessionPreloadsIsNoForeignCodeToAnUnprivilegedAgent) {
    testing::SystemPlace system;
    const std::string library = system.copyOf(MORVANE_PEER_PRELOAD);
    if (library.empty()) GTEST_SKIP() << system.problem();
    // The checker runs as an ordinary user: the test's, or nobody's when
    // the test runs as root (from a copy it may run: the build tree may lie
    // in a home only root may enter).
    const std::optional<uid_t> runAs = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
    const std::string checkerProgram = runAs ? system.copyOf(testing::probeProgram()) : testing::probeProgram();
    ASSERT_FALSE(checkerProgram.empty()) << system.problem();
    TempDir dir;
    if (runAs) {
        ASSERT_EQ(::chown(dir.path().c_str(), *runAs, *runAs), 0);
    }
    const std::string program = dir / "Morvane";
    testing::copyProgram(testing::probeProgram(), program);
    TestTeamKey key;
    key.sign(program, "dev.morvane.app");
    if (runAs) {
        ASSERT_EQ(::chown(program.c_str(), *runAs, *runAs), 0);
        ASSERT_EQ(::chown(CodeIdentity::signaturePath(program).c_str(), *runAs, *runAs), 0);
    }
    const std::string socket = dir / "s";
    const std::string preload = "LD_PRELOAD=" + library;
    const std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
    const std::string python = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
    const bool withPython = ::access(python.c_str(), R_OK) == 0;
    Child checker({"/usr/bin/env", preload, asan, checkerProgram, "check-peers", socket, hexEncode(key.publicKey()),
                   withPython ? "4" : "3"},
                  runAs);
    ASSERT_EQ(checker.readLine(60s), "listening\n") << checker.restOfStderr();
    const auto checked = [&](std::vector<std::string> environment) {
        environment.insert(environment.begin(), "/usr/bin/env");
        for (const std::string& arg : {program, std::string("connect"), socket, std::string("1"), kHello})
            environment.push_back(arg);
        Child client(environment, runAs);
        EXPECT_EQ(client.restOfStdout(60s), "checked\n") << client.restOfStderr();
        client.wait();
        return checker.readLine(60s);
    };
    EXPECT_EQ(checked({preload, asan}), "served\n") << "preloaded as the session preloads it";
    EXPECT_EQ(checked({}), "served\n") << "without it";
    // What the session does not preload stays foreign: the same library
    // from the client's own folder, and a system library the client never
    // asked for (the system's Python library, where there is one).
    const std::string ownCopy = dir / "libpeer_preload.so";
    testing::copyProgram(library, ownCopy);
    EXPECT_EQ(checked({preload + ":" + ownCopy, asan}), std::string(PeerCheck::loaderTold) + "\n");
    if (withPython) {
        EXPECT_EQ(checked({preload + ":" + python, asan}), std::string(PeerCheck::loaderTold) + "\n");
    }
    EXPECT_EQ(checker.wait(), 0) << checker.restOfStderr();
}

TEST_F(SignedClientTest, CodeInMemoryNoFileBacksIsNeverServed) {
    key.sign(program, "dev.morvane.app");
    const std::string items = R"({"args":{},"id":2,"op":"items","v":1})";
    // A preloaded library copies itself into anonymous memory, a memfd or
    // a private mapping of the C library's file it made writable and then
    // executable again, unmaps its file, and from the copy greets and asks:
    // with its hello, or once the hello is answered. The signed program
    // never runs.
    struct Row {
        const char* in;
        const char* ask;
    };
    const Row rows[] = {{"anonymous", "before"}, {"anonymous", "after"}, {"memfd", "before"},
                        {"memfd", "after"},     {"libc", "before"},      {"libc", "after"}};
    // A copy: LD_PRELOAD can't name a path with a space, as the build's may be.
    const std::string hiding = dir / "libhiding.so";
    testing::copyProgram(MORVANE_HIDING_PRELOAD, hiding);
    for (const auto& row : rows) {
        Child child({"/usr/bin/env", "LD_PRELOAD=" + hiding,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "MORVANE_HIDE_SOCKET=" + path,
                     std::string("MORVANE_HIDE_IN=") + row.in, std::string("MORVANE_HIDE_ASK=") + row.ask, program,
                     "idle"});
        EXPECT_EQ(child.restOfStdout(), kRefusal) << row.in << ", asking " << row.ask << " the answer";
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.in << ": it did not hide (" << status << ")";
    }
    EXPECT_EQ(lines->calls, 0);

    // Admitted, the program then makes executable memory of its own: its
    // next request ends the connection unanswered.
    Child jit({program, "greet-jit", path, "1", items});
    EXPECT_EQ(jit.restOfStdout(), "");
    jit.wait();
    EXPECT_EQ(lines->calls, 1) << "only its hello";
    // Without that, the same program is served.
    Child plain({program, "greet", path, "1", items});
    EXPECT_EQ(plain.restOfStdout(), answerFor(items, "window"));
    plain.wait();
    EXPECT_EQ(lines->calls, 3);
}

// A person whose client is turned away learns why from the agent's log:
// once per program and reason however often it comes back, with the
// program's path and the check's reason, and nothing the client sent.
TEST_F(SignedClientTest, WhyAClientWasTurnedAwayIsLoggedOncePerProgramAndReason) {
    const std::string sent = R"({"args":{"note":"sent-by-the-client-7f3a"},"id":0,"op":"hello","v":1})";
    const auto refused = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"connect", path, "1", sent});
        Child child(args);
        std::string out = child.restOfStdout();
        child.wait();
        return out;
    };
    // Unsigned, five times; then another program (a line feed in its
    // name) for the same reason.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(refused({program}), kRefusal);
    const std::string other = dir / "bin/Other\napp";
    testing::copyProgram(testing::probeProgram(), other);
    EXPECT_EQ(refused({other}), kRefusal);
    // Signed, with a library from a folder others may write to, twice.
    key.sign(program, "dev.morvane.app");
    const std::string loose = dir / "libloose.so";
    testing::copyProgram(MORVANE_PEER_PRELOAD, loose);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(refused({"/usr/bin/env", "LD_PRELOAD=" + loose, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                           program}),
                  kRefusal);
    }
    // Served, then closed: it made executable memory of its own after its
    // hello.
    const std::string items = R"({"args":{},"id":2,"op":"items","v":1})";
    Child jit({program, "greet-jit", path, "1", items});
    EXPECT_EQ(jit.restOfStdout(), "");
    jit.wait();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "client refused: the program is not signed by the team; program " + program,
                               "client refused: the program is not signed by the team; program " + dir.path() +
                                   "/bin/Other\\x0aapp",
                               "client refused: " + std::string(PeerCheck::loaderTold) + "; program " + program,
                               "served client closed: " + std::string(PeerCheck::anonymousCode) + "; program " + program,
                           }));
    // A served client adds nothing.
    Child plain({program, "greet", path, "1", items});
    EXPECT_EQ(plain.restOfStdout(), answerFor(items, "window"));
    plain.wait();
    EXPECT_EQ(log.lines().size(), 4u);
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("7f3a"), std::string::npos) << line;
}

TEST(RefusalLogTest, OncePerProgramAndReasonWithoutValuesAndWithABoundedMemory) {
    CapturingLog log;
    RefusalLog refusals(log.sink());
    using What = RefusalLog::What;
    struct Row {
        What what;
        const char* reason;
        const char* program;
        const char* line;  // nothing when it was logged before
    };
    const Row rows[] = {
        {What::refused, "the peer is being traced", "/opt/m/Morvane",
         "client refused: the peer is being traced; program /opt/m/Morvane"},
        {What::refused, "the peer is being traced", "/opt/m/Morvane", nullptr},
        {What::closed, "the peer is being traced", "/opt/m/Morvane",
         "served client closed: the peer is being traced; program /opt/m/Morvane"},
        {What::refused, "the peer is being traced", "/opt/m/Other",
         "client refused: the peer is being traced; program /opt/m/Other"},
        // What follows ": " is a value (a mapping's name, a requirement's
        // text): cut, and the reason is the same as without it.
        {What::refused, "an executable mapping without a file: memfd:chosen-by-the-peer", "/opt/m/Morvane",
         "client refused: an executable mapping without a file; program /opt/m/Morvane"},
        {What::refused, "an executable mapping without a file: other", "/opt/m/Morvane", nullptr},
        {What::refused, "another user", "", "client refused: another user; its program can't be looked up"},
        {What::refused, "another user", "", nullptr},
    };
    std::size_t expected = 0;
    for (const Row& row : rows) {
        refusals.note(row.what, row.reason, row.program);
        if (row.line) ++expected;
        ASSERT_EQ(log.lines().size(), expected) << row.reason;
        if (row.line) {
            EXPECT_EQ(log.lines().back(), row.line);
        }
    }
    // The oldest are forgotten first once as many others were logged.
    for (std::size_t i = 0; i + 1 < RefusalLog::remembered; ++i) {
        refusals.note(What::refused, "another user", "/p/" + std::to_string(i));
    }
    expected += RefusalLog::remembered - 1;
    refusals.note(What::refused, "another user", "/p/0");
    refusals.note(What::refused, "the peer is being traced", "/opt/m/Morvane");
    EXPECT_EQ(log.lines().size(), expected + 1);
    EXPECT_EQ(log.lines().back(), "client refused: the peer is being traced; program /opt/m/Morvane");
    // Logged again, and now remembered again.
    refusals.note(What::refused, "the peer is being traced", "/opt/m/Morvane");
    EXPECT_EQ(log.lines().size(), expected + 1);
}

TEST_F(SignedClientTest, LibraryCodeChangedInMemoryIsNeverServed) {
    key.sign(program, "dev.morvane.app");
    const std::string items = R"({"args":{},"id":2,"op":"items","v":1})";
    // The signed program writes over a page of the C library's code (its
    // private mapping) and makes it executable again: before it connects,
    // its hello is refused; after its hello, its next request ends the
    // connection unanswered.
    Child before({program, "patched", path, "2", kHello, items});
    EXPECT_EQ(before.restOfStdout(), kRefusal);
    EXPECT_EQ(before.wait(), 0);
    EXPECT_EQ(lines->calls, 0);
    Child after({program, "greet-patch", path, "1", items});
    EXPECT_EQ(after.restOfStdout(), "");
    EXPECT_EQ(after.wait(), 0);
    EXPECT_EQ(lines->calls, 1) << "only its hello";
}

TEST_F(SignedClientTest, ARuntimeTheProgramNeverAskedForIsNeverServed) {
    const std::string python = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
    if (::access(python.c_str(), R_OK) != 0) GTEST_SKIP() << "no system Python library";
    key.sign(program, "dev.morvane.app");
    // A preloaded library has the system's Python library run code at the
    // program's exit, then unmaps its own code: what is left executable is
    // the signed program and system libraries. As a system library where
    // the test can have one (else from a folder the test's user alone may
    // change), and from a folder anyone may write to. Copies: LD_PRELOAD
    // can't name a path with a space, as the build's may be.
    testing::SystemPlace system;
    std::string own = system.copyOf(MORVANE_PYTHON_PRELOAD);
    if (own.empty() || own.find(' ') != std::string::npos) {
        ASSERT_EQ(::mkdir((dir / "own").c_str(), 0755), 0);
        own = dir / "own/libpython-preload.so";
        testing::copyProgram(MORVANE_PYTHON_PRELOAD, own);
    }
    const std::string loose = dir / "libpython-preload.so";
    testing::copyProgram(MORVANE_PYTHON_PRELOAD, loose);
    for (const std::string& preload : {own, loose}) {
        for (const char* ask : {"before", "after"}) {
            Child child({"/usr/bin/env", "LD_PRELOAD=" + preload, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                         "MORVANE_PYTHON_LIBRARY=" + python, "PYTHONHOME=/usr", "MORVANE_HIDE_SOCKET=" + path,
                         std::string("MORVANE_HIDE_ASK=") + ask, program, "idle"});
            EXPECT_EQ(child.restOfStdout(), kRefusal) << preload << ", asking " << ask << " the answer";
            const int status = child.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << preload << ": it did not run (" << status << ")";
        }
    }
    EXPECT_EQ(lines->calls, 0);

    // The signed program itself opens the runtime once its hello is
    // answered, with nothing in its environment to tell: its next request
    // ends the connection unanswered.
    const std::string items = R"({"args":{},"id":2,"op":"items","v":1})";
    Child loads({"/usr/bin/env", "MORVANE_PROBE_LIBRARY=" + python, program, "greet-load", path, "1", items});
    EXPECT_EQ(loads.restOfStdout(), "");
    EXPECT_EQ(loads.wait(), 0);
    EXPECT_EQ(lines->calls, 1) << "only its hello";
}

TEST_F(SignedClientTest, ARequestWaitsForTheLookAtItsPeersMappingsAndNobodyElseDoes) {
    // A server whose look at a peer's mappings the test holds for one
    // program until it gives the verdict.
    struct Gate {
        std::mutex mutex;
        std::condition_variable wake;
        ProgramFile held;
        std::size_t waiting = 0;
        std::optional<std::optional<std::string>> verdict;
    };
    const auto gate = std::make_shared<Gate>();
    const std::string heldProgram = dir / "bin/held";
    testing::copyProgram(testing::probeProgram(), heldProgram);
    key.sign(heldProgram, "dev.morvane.app");
    key.sign(program, "dev.morvane.app");
    struct stat st {};
    ASSERT_EQ(::stat(heldProgram.c_str(), &st), 0);
    gate->held = ProgramFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    server.reset();
    server = std::make_unique<WireServer>(path, PeerPolicy(), PeerRequirements::standard(), key.identity(), lines,
                                          loop.executor);
    server->setCodeWalk([gate](std::int32_t pid, const ProgramFile& program, PeerCheck::MappingMemo& memo) {
        if (program == gate->held) {
            std::unique_lock lock(gate->mutex);
            ++gate->waiting;
            gate->wake.notify_all();
            gate->wake.wait(lock, [&] { return gate->verdict.has_value(); });
            --gate->waiting;
            auto verdict = *gate->verdict;
            if (gate->waiting == 0) gate->verdict.reset();
            return verdict;
        }
        return PeerCheck::foreignCodeOf(pid, program, memo);
    });
    server->start();
    const auto give = [&](std::optional<std::string> verdict) {
        std::lock_guard lock(gate->mutex);
        gate->verdict = std::move(verdict);
        gate->wake.notify_all();
    };
    const auto waitingLooks = [&] {
        std::lock_guard lock(gate->mutex);
        return gate->waiting;
    };
    struct Row {
        const char* what;
        std::optional<std::string> verdict;
        std::string answers;
    };
    const Row rows[] = {{"no foreign code", std::nullopt, answerFor(kHello, "window")},
                        {"foreign code", std::string(PeerCheck::foreignCode), ""}};
    for (const auto& row : rows) {
        const int before = lines->calls;
        Child held({heldProgram, "connect", path, "1", kHello});
        // Admitted, its hello waits for the look at its mappings...
        ASSERT_TRUE(eventually([&] { return waitingLooks() == 1; })) << row.what;
        EXPECT_EQ(lines->calls, before) << row.what << ": handed on before its look ended";
        // ...and other peers are served meanwhile.
        EXPECT_EQ(run(), answerFor(kHello, "window")) << row.what;
        EXPECT_EQ(lines->calls, before + 1) << row.what;
        // The verdict lets it through, or closes its connection unanswered.
        give(row.verdict);
        EXPECT_EQ(held.restOfStdout(), row.answers) << row.what;
        held.wait();
        EXPECT_EQ(lines->calls, before + 1 + (row.answers.empty() ? 0 : 1)) << row.what;
    }
}

TEST_F(SignedClientTest, AHugeProgramIsRefusedUnreadAndHoldsUpNobody) {
    // A working program made 16 GiB long (sparse), with a signature file.
    const std::string huge = dir / "bin/huge";
    testing::copyProgram(testing::probeProgram(), huge);
    ASSERT_EQ(::truncate(huge.c_str(), off_t{16} << 30), 0);
    key.sign(program, "dev.morvane.app");
    ::rename(CodeIdentity::signaturePath(program).c_str(), CodeIdentity::signaturePath(huge).c_str());
    key.sign(program, "dev.morvane.app");
    const std::uint64_t readBefore = bytesReadByThisProcess();
    Child big({huge, "connect", path, "1", kHello});
    EXPECT_EQ(run(), answerFor(kHello, "window"));
    EXPECT_EQ(big.restOfStdout(), kRefusal);
    big.wait();
    // Neither check read the huge program (the signed one is a few MiB).
    EXPECT_LT(bytesReadByThisProcess() - readBefore, std::uint64_t{1} << 30);
    const auto sig = key.identity().signatureOfFile(huge);
    EXPECT_EQ(sig.problem, "the program is too large to check");
}

TEST_F(SignedClientTest, RunningOutOfDescriptorsWhileCheckingIsNoRefusal) {
    key.sign(program, "dev.morvane.app");
    // Connects only once told to, so that the check meets a full table.
    Child child({"/bin/sh", "-c", "read go; exec \"$0\" connect \"$1\" 1 \"$2\"", program, path, kHello});
    auto limit = std::make_unique<testing::LowDescriptorLimit>(4);
    ASSERT_TRUE(limit->ok());
    std::vector<int> filler;
    for (int f; (f = ::dup(0)) >= 0;) filler.push_back(f);
    // One left: enough to accept, not to check.
    ::close(filler.back());
    filler.pop_back();
    const std::size_t before = server->acceptBackoffCount();
    const bool told = child.writeStdin("go\n");
    const bool backedOff = eventually([&] { return server->acceptBackoffCount() >= before + 2; });
    for (int f : filler) ::close(f);
    limit.reset();
    ASSERT_TRUE(told);
    EXPECT_TRUE(backedOff);
    EXPECT_EQ(child.restOfStdout(), answerFor(kHello, "window"));
    child.wait();
}

TEST_F(SignedClientTest, RunningOutOfDescriptorsWhileLookingBeforeARequestIsNoVerdict) {
    key.sign(program, "dev.morvane.app");
    // Served clients whose next request waits for the word, so that the
    // look at its mappings meets a full table; one of them makes code of
    // its own before it asks.
    struct Row {
        const char* what;
        const char* mode;
        std::string answers;
    };
    const Row rows[] = {{"its program alone", "greet", answerFor(kHello, "window")},
                        {"code of its own", "greet-jit", ""}};
    for (const auto& row : rows) {
        const int before = lines->calls;
        Child child({"/usr/bin/env", "MORVANE_PROBE_WAIT=1", program, row.mode, path, "1", kHello});
        ASSERT_TRUE(eventually([&] { return lines->calls == before + 1; })) << row.what << ": its greeting was not served";
        auto limit = std::make_unique<testing::LowDescriptorLimit>(4);
        ASSERT_TRUE(limit->ok());
        std::vector<int> filler;
        for (int f; (f = ::dup(0)) >= 0;) filler.push_back(f);
        const std::size_t backoffs = server->acceptBackoffCount();
        const bool told = child.writeStdin("go\n");
        // The look waits and looks again, and serves nothing meanwhile.
        const bool backedOff = eventually([&] { return server->acceptBackoffCount() >= backoffs + 2; });
        const int servedMeanwhile = lines->calls - before - 1;
        for (int f : filler) ::close(f);
        limit.reset();
        ASSERT_TRUE(told);
        EXPECT_TRUE(backedOff) << row.what;
        EXPECT_EQ(servedMeanwhile, 0) << row.what << ": served before a verdict";
        // Once descriptors are back the verdict is given: served, or closed
        // unanswered.
        EXPECT_EQ(child.restOfStdout(), row.answers) << row.what;
        child.wait();
        EXPECT_EQ(lines->calls, before + 1 + (row.answers.empty() ? 0 : 1)) << row.what;
    }
}

// Whether a child started with "send-on-go" runs `program` (not the test's
// own, before its exec) and is blocked reading standard input.
bool waitsForItsWord(Child& child, const std::string& program) {
    if (child.ended()) return true;
    const std::string proc = "/proc/" + std::to_string(child.pid());
    std::error_code running, named;
    const auto exe = std::filesystem::read_symlink(proc + "/exe", running);
    if (running || exe != std::filesystem::canonical(program, named) || named) return false;
    // The system call it is blocked in comes first: 0 is read.
    std::ifstream syscall(proc + "/syscall");
    std::string number;
    if (syscall >> number) return number == "0";
    // Where that cannot be read, a sleeping process is taken for one that
    // waits.
    return testing::processState(proc + "/stat") == 'S';
}

TEST_F(SignedClientTest, ASignedProgramIsAnsweredWhileLargeStrangersAreChecked) {
    // Strangers: distinct large programs (256 MiB; the size in MiB from
    // MORVANE_STRANGER_MIB, up to the 512 MiB that are still read) whose
    // signature files claim the window app's name, half of them the team's
    // (copied from another program), half another key's, so that each is
    // read whole before it is refused.
    const char* mib = std::getenv("MORVANE_STRANGER_MIB");
    const off_t strangerBytes = off_t{mib ? std::atoi(mib) : 256} << 20;
    key.sign(program, "dev.morvane.app");
    const std::string otherKeys = dir / "bin/other-keys";
    testing::copyProgram(testing::probeProgram(), otherKeys);
    TestTeamKey().sign(otherKeys, "dev.morvane.app");
    // The strangers' checks are held until the signed client is in line,
    // so that they are all unchecked when it asks however fast a machine
    // reads them; from then on the server alone decides who goes first.
    const auto hold = std::make_shared<CheckHold>();
    const auto openAtEnd = checksBehind(hold);
    // The window app admitted before (its digest known), and one never
    // admitted (a first start after an update: a program just written).
    struct Row {
        const char* what;
        bool admittedBefore;
    };
    for (const Row row : {Row{"admitted before", true}, Row{"never admitted", false}}) {
        const std::string signedProgram = signedWindowApp(row.admittedBefore);
        // Waits, started, for the word to connect and greet.
        Child timed({signedProgram, "timed", path, kHello});
        std::vector<std::unique_ptr<Child>> strangers;
        std::vector<std::string> strangerPrograms;
        for (int i = 0; i < 12; ++i) {
            const std::string stranger = strangerPrograms.emplace_back(dir / ("bin/stranger" + std::to_string(i)));
            testing::copyProgram(MORVANE_EXEC_AFTER_WRITE, stranger);
            ASSERT_EQ(::truncate(stranger.c_str(), strangerBytes), 0);
            std::filesystem::copy_file(CodeIdentity::signaturePath(i % 2 == 0 ? program : otherKeys),
                                       CodeIdentity::signaturePath(stranger),
                                       std::filesystem::copy_options::overwrite_existing);
            strangers.push_back(
                std::make_unique<Child>(std::vector<std::string>{stranger, "send-on-go", path, kHello}));
            hold->hold(strangers.back()->pid());
        }
        // Their starts take a while and spread far apart on a busy machine,
        // and those connected first would be checked while the last start:
        // once every one runs its program and waits for the word, they all
        // connect at once.
        ASSERT_TRUE(eventually(
            [&] {
                for (std::size_t i = 0; i < strangers.size(); ++i)
                    if (!waitsForItsWord(*strangers[i], strangerPrograms[i])) return false;
                return true;
            },
            60000ms))
            << row.what << ": the strangers did not start";
        for (auto& stranger : strangers) ASSERT_TRUE(stranger->writeStdin("go\n"));
        // Once they are all taken off the listener's queue, the signed
        // client asks.
        ASSERT_TRUE(eventually([&] { return holdsAll(strangers); }));
        const auto stillChecked = [&] {
            return std::count_if(strangers.begin(), strangers.end(), [](const auto& c) { return !c->ended(); });
        };
        const auto uncheckedWhenAsking = stillChecked();
        ASSERT_TRUE(timed.writeStdin("go\n"));
        // In line: its check under way, or waiting for a checker.
        ASSERT_TRUE(eventually([&] { return hold->seen(timed.pid()) || server->checkingCount() > strangers.size(); },
                               60000ms))
            << row.what << ": the signed client was not taken";
        hold->open();
        const std::string out = timed.restOfStdout(120s);
        timed.wait();
        const auto uncheckedWhenAnswered = stillChecked();
        ASSERT_TRUE(out.starts_with(answerFor(kHello, "window") + "ms ")) << row.what << ": " << out;
        const int ms = std::atoi(out.c_str() + answerFor(kHello, "window").size() + 3);
        std::cout << "hello of a program " << row.what << ", while 12 strangers of " << (strangerBytes >> 20)
                  << " MiB are checked: " << ms << " ms; strangers still checked when it asked "
                  << uncheckedWhenAsking << ", when it was answered " << uncheckedWhenAnswered << "\n";
        // Taken after the strangers that came first, it would be answered
        // only once all but the two last were refused: it goes ahead of
        // them instead.
        EXPECT_EQ(uncheckedWhenAsking, 12) << row.what << ": a held stranger ended before it asked";
        EXPECT_GE(uncheckedWhenAnswered, 3) << row.what << ": it waited behind the strangers";
        // Every stranger gets its refusal.
        const auto asked = std::chrono::steady_clock::now();
        expectRefused(strangers, row.what);
        std::cout << "the strangers were refused within "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                         .count()
                  << " ms after\n";
    }
}

TEST_F(SignedClientTest, ASignedClientIsAnsweredBesideAFloodOfStrangers) {
    // A flood: many strangers (64; MORVANE_STRANGERS more) with distinct
    // large programs (32 MiB; MORVANE_STRANGER_MIB) whose signature files
    // claim the window app's name, so that each is read whole before it is
    // refused. They all connect at once, and a signed client asks while
    // they wait: it is answered while most are still unchecked, and the
    // flood costs descriptors, not threads. The strangers' checks are held
    // until the signed client is in line (its check under way, or waiting
    // for one), so that every stranger is unchecked when it asks however
    // fast a busy machine's checks would otherwise race ahead.
    const char* count = std::getenv("MORVANE_STRANGERS");
    const int strangerCount = count ? std::atoi(count) : 64;
    const char* mib = std::getenv("MORVANE_STRANGER_MIB");
    const off_t strangerBytes = off_t{mib ? std::atoi(mib) : 32} << 20;
    key.sign(program, "dev.morvane.app");
    const auto hold = std::make_shared<CheckHold>();
    const auto openAtEnd = checksBehind(hold);
    // Every stranger's descriptors and its pipes in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(strangerCount * 6 + 64)) << "too few descriptors for the flood";
    const std::size_t idleThreads = threadCount();
    const std::size_t idleKiB = residentKiB();
    struct Row {
        const char* what;
        bool admittedBefore;
    };
    for (const Row row : {Row{"admitted before", true}, Row{"never admitted", false}}) {
        // Admitted before: the probe, whatever its size. Never admitted:
        // a program far smaller than the strangers', which goes in line
        // by the bytes it has to be read.
        const std::string signedProgram = row.admittedBefore ? signedWindowApp(true) : smallSignedWindowApp();
        struct stat signedFile {};
        ASSERT_EQ(::stat(signedProgram.c_str(), &signedFile), 0);
        ASSERT_TRUE(row.admittedBefore || signedFile.st_size < strangerBytes)
            << "MORVANE_STRANGER_MIB makes the strangers smaller than the signed client";
        Child timed({signedProgram, "timed", path, kHello});
        std::vector<std::unique_ptr<Child>> strangers;
        std::set<std::int32_t> strangerPids;
        for (int i = 0; i < strangerCount; ++i) {
            const std::string stranger = dir / ("bin/flood" + std::to_string(i));
            if (!std::filesystem::exists(stranger)) {
                testing::copyProgram(MORVANE_EXEC_AFTER_WRITE, stranger);
                ASSERT_EQ(::truncate(stranger.c_str(), strangerBytes), 0);
                std::filesystem::copy_file(CodeIdentity::signaturePath(program), CodeIdentity::signaturePath(stranger),
                                           std::filesystem::copy_options::overwrite_existing);
            } else {
                // Read again: not a digest known from the first row.
                ASSERT_EQ(::utimensat(AT_FDCWD, stranger.c_str(), nullptr, 0), 0);
            }
            strangers.push_back(
                std::make_unique<Child>(std::vector<std::string>{stranger, "send-on-go", path, kHello}));
            hold->hold(strangers.back()->pid());
            strangerPids.insert(strangers.back()->pid());
        }
        // Started, they all connect at once.
        for (auto& stranger : strangers) ASSERT_TRUE(stranger->writeStdin("go\n"));
        // Every stranger is taken off the listener's queue and waits for its
        // check before the signed client asks.
        const auto strangersWaiting = static_cast<std::size_t>(strangerCount);
        ASSERT_TRUE(eventually([&] { return server->checkingCount() == strangersWaiting; }, 60000ms))
            << row.what << ": " << server->checkingCount() << " strangers accepted";
        const std::size_t uncheckedWhenAsking = strangersWaiting;
        const std::size_t heldWhenAsking = hold->waiting();
        ASSERT_TRUE(timed.writeStdin("go\n"));
        // Once it is in line, the strangers' checks go on: from then on the
        // server alone decides who goes first.
        ASSERT_TRUE(eventually([&] { return hold->seen(timed.pid()) || server->checkingCount() > strangersWaiting; },
                               60000ms))
            << row.what << ": the signed client was not taken";
        hold->open();
        // Read for two minutes: a flood takes its time on a busy machine,
        // and the order, not the time, is looked at.
        const std::string out = timed.restOfStdout(120s);
        timed.wait();
        const std::size_t uncheckedWhenAnswered = server->checkingCount();
        const std::size_t checkersWhenAnswered = server->checkerThreadCount();
        const std::size_t threadsWhenAnswered = threadCount();
        const std::size_t kibWhenAnswered = residentKiB();
        ASSERT_TRUE(out.starts_with(answerFor(kHello, "window") + "ms ")) << row.what << ": " << out;
        const int ms = std::atoi(out.c_str() + answerFor(kHello, "window").size() + 3);
        // Behind the strangers its check would start once theirs had: it
        // goes ahead of all but those being read when it came in line (at
        // most the checker threads strangers may have), one admitted before
        // as admitted, one never admitted as the program with the fewest
        // bytes to read; and it is answered while most are still unchecked.
        const std::size_t startedBefore = hold->cameBefore(timed.pid(), strangerPids);
        EXPECT_LE(startedBefore, WireServer::maxStrangerCheckers)
            << row.what << ": its check started behind the strangers'";
        EXPECT_GE(uncheckedWhenAnswered, uncheckedWhenAsking / 2)
            << row.what << ": it waited behind the strangers (" << uncheckedWhenAsking << " when it asked)";
        EXPECT_LE(checkersWhenAnswered, WireServer::maxCheckers) << row.what;
        EXPECT_LE(threadsWhenAnswered, idleThreads + WireServer::maxCheckers) << row.what;
        // Every stranger gets its refusal.
        expectRefused(strangers, row.what);
        // Once the checks are over the checker threads end.
        EXPECT_TRUE(eventually([&] { return server->checkerThreadCount() == 0 && threadCount() == idleThreads; },
                               30000ms))
            << row.what << ": " << server->checkerThreadCount() << " checker threads stayed";
        std::cout << row.what << ": a signed client's hello beside " << strangerCount << " strangers of "
                  << (strangerBytes >> 20) << " MiB took " << ms << " ms; unchecked when it asked "
                  << uncheckedWhenAsking << " (" << heldWhenAsking << " of them on checker threads), when answered "
                  << uncheckedWhenAnswered << "; its check started after " << startedBefore
                  << " of theirs; threads idle "
                  << idleThreads << ", then " << threadsWhenAnswered << ", after " << threadCount()
                  << "; resident KiB idle " << idleKiB << ", then " << kibWhenAnswered << ", after "
                  << residentKiB() << "\n";
    }
}

}  // namespace
}  // namespace morvane
