// The updater's run loop against an in-process stand-in agent on a real
// Unix socket: the run ends when the agent has nothing, at most four jobs
// run at once, an install waits for the running jobs and goes to the agent
// that answered after it, the job that agent handed over runs next, the kept
// previous app goes at the end, an install that might outlive the deadline
// is not started, and a lost agent ends the loop. Then the configuration and
// the program's exit when no agent answers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "MorvaneUpdater/UpdaterLog.h"
#include "MorvaneUpdater/UpdaterRun.h"
#include "ReleaseFixture.h"
#include "tests/ThreadAsleep.h"

using namespace morvane;
using namespace morvane::testing;
namespace fs = std::filesystem;
using Status = UpdaterResult::Status;
using Kind = UpdaterJob::Kind;

namespace {

// Hands out queued jobs and records every request and result.
class StandInAgent {
public:
    explicit StandInAgent(std::string path, std::string version = "1.0.0") : path_(std::move(path)), version_(std::move(version)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("no socket");
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard g(m_);
                if (stopped_) {
                    ::close(fd);
                    return;
                }
                fds_.push_back(fd);
                threads_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~StandInAgent() { stop(); }
    void stop() {
        {
            std::lock_guard g(m_);
            if (stopped_) return;
            stopped_ = true;
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& t : threads_) t.join();
        for (int fd : fds_) ::close(fd);
        ::unlink(path_.c_str());
    }
    void queue(UpdaterJob job) {
        std::lock_guard g(m_);
        jobs_.push_back(std::move(job));
    }
    // "job" for every request, "done <id> <status>" for every result.
    std::vector<std::string> events() {
        std::lock_guard g(m_);
        return events_;
    }

private:
    void serve(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const auto request = UpdaterRequest::fromLine(buffer.substr(0, end));
                buffer.erase(0, end + 1);
                JSONValue result = JSONValue::object();
                {
                    std::lock_guard g(m_);
                    if (request.op == UpdaterOp::job) {
                        events_.push_back("job");
                        result.set("agent", JSONValue(version_));
                        if (!jobs_.empty()) {
                            result.set("job", jobs_.front().toJSON());
                            jobs_.pop_front();
                        }
                    } else {
                        const auto r = UpdaterResult::fromJSON(*request.args.find("result"));
                        events_.push_back("done " + request.args.find("id")->asString() + " " + std::string(toString(r.status)));
                    }
                }
                const std::string answer = WireResponse(request.id, std::move(result)).line() + "\n";
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
    }

    std::string path_;
    std::string version_;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex m_;
    bool stopped_ = false;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::deque<UpdaterJob> jobs_;
    std::vector<std::string> events_;
};

ServerCheck anyProcessOfThisUser() {
    ServerCheck c;
    c.allowUnsignedSameUser = true;
    return c;
}

// Job stand-ins that wait at a gate until the test opens it.
class Gate {
public:
    UpdaterResult pass(const UpdaterJob&) {
        std::unique_lock l(m_);
        ++inside_;
        most_ = std::max(most_, inside_);
        changed_.notify_all();
        changed_.wait(l, [this] { return open_; });
        --inside_;
        return UpdaterResult(Status::ok);
    }
    void open() {
        std::lock_guard g(m_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitForInside(int n) {
        std::unique_lock l(m_);
        return changed_.wait_for(l, std::chrono::seconds(10), [&] { return inside_ >= n; });
    }
    int most() {
        std::lock_guard g(m_);
        return most_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool open_ = false;
    int inside_ = 0;
    int most_ = 0;
};

class UpdaterRunTest : public ::testing::Test {
protected:
    UpdaterRunTest() {
        char tmpl[] = "/tmp/mvrunXXXXXX";
        dir = fs::canonical(::mkdtemp(tmpl));
    }
    ~UpdaterRunTest() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::shared_ptr<SocketLink> connect(const std::string& name = "agent.sock") {
        return SocketLink::connect((dir / name).string(), anyProcessOfThisUser());
    }
    static UpdaterJob job(const std::string& n, Kind kind) {
        return UpdaterJob("j-00000000000000" + n, kind, UpdateChannel::stable, "1.1.0");
    }
    fs::path dir;
};

TEST_F(UpdaterRunTest, NoJobEndsTheRunAtOnce) {
    StandInAgent agent((dir / "agent.sock").string());
    int ran = 0;
    UpdaterRun run(
        connect(), [&](const UpdaterJob&) { return ++ran, UpdaterResult(Status::ok); },
        [](const UpdaterJob&, std::shared_ptr<SocketLink> l) { return InstallOutcome{UpdaterResult(Status::ok), l, {}, {}}; });
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(agent.events(), (std::vector<std::string>{"job"}));
}

TEST_F(UpdaterRunTest, AtMostFourJobsRunAtOnceAndTheFifthWaits) {
    StandInAgent agent((dir / "agent.sock").string());
    for (int i = 1; i <= 5; ++i) agent.queue(job("d" + std::to_string(i), Kind::download));
    Gate gate;
    UpdaterRun run(
        connect(), [&](const UpdaterJob& j) { return gate.pass(j); },
        [](const UpdaterJob&, std::shared_ptr<SocketLink> l) { return InstallOutcome{UpdaterResult(Status::ok), l, {}, {}}; });
    run.poll = 0.05;
    std::thread loop([&] { run.run(); });
    ASSERT_TRUE(gate.waitForInside(4));
    // Four taken with four requests; the fifth is not asked for yet.
    EXPECT_EQ(agent.events().size(), 4u);
    gate.open();
    loop.join();
    EXPECT_EQ(gate.most(), 4);
    EXPECT_EQ(run.reported().size(), 5u);
}

TEST_F(UpdaterRunTest, AnInstallWaitsForRunningJobsThenTheNewAgentGetsTheReportAndItsJobRunsNext) {
    StandInAgent oldAgent((dir / "agent.sock").string());
    StandInAgent newAgent((dir / "new.sock").string(), "1.1.0");
    oldAgent.queue(job("c1", Kind::check));
    oldAgent.queue(job("c2", Kind::check));
    oldAgent.queue(job("i1", Kind::install));
    writeText(dir / "Applications/.Morvane.app.previous/Contents/Info.plist", "old");
    std::vector<std::string> order;
    std::mutex orderLock;
    Gate gate;
    UpdaterRun run(
        connect(),
        [&](const UpdaterJob& j) {
            if (j.kind == Kind::check) gate.pass(j);
            std::lock_guard g(orderLock);
            order.push_back("ran " + j.id.substr(16));
            return UpdaterResult(Status::ok);
        },
        [&](const UpdaterJob& j, std::shared_ptr<SocketLink>) {
            {
                std::lock_guard g(orderLock);
                order.push_back("install " + j.id.substr(16));
            }
            return InstallOutcome{UpdaterResult(Status::ok), connect("new.sock"), job("d9", Kind::download),
                                  (dir / "Applications/.Morvane.app.previous").string()};
        });
    run.poll = 0.05;
    std::thread loop([&] { run.run(); });
    ASSERT_TRUE(gate.waitForInside(2));
    gate.open();
    loop.join();
    // The two checks end in either order, both before the install.
    ASSERT_EQ(order.size(), 4u);
    std::sort(order.begin(), order.begin() + 2);
    EXPECT_EQ(order, (std::vector<std::string>{"ran c1", "ran c2", "install i1", "ran d9"}));
    // The checks' results went to the old agent before the install; the
    // install's and the carried job's to the new one, which was asked for
    // more only after the carried job had been started.
    const auto oldEvents = oldAgent.events();
    EXPECT_EQ(std::count(oldEvents.begin(), oldEvents.end(), "done j-00000000000000c1 ok"), 1);
    EXPECT_EQ(std::count(oldEvents.begin(), oldEvents.end(), "done j-00000000000000c2 ok"), 1);
    const auto newEvents = newAgent.events();
    ASSERT_GE(newEvents.size(), 3u);
    EXPECT_EQ(newEvents[0], "done j-00000000000000i1 ok");
    EXPECT_EQ(std::count(newEvents.begin(), newEvents.end(), "done j-00000000000000d9 ok"), 1);
    // The kept previous app goes when the run ends.
    EXPECT_FALSE(fs::exists(dir / "Applications/.Morvane.app.previous"));
}

TEST_F(UpdaterRunTest, AnInstallThatMightOutliveTheDeadlineIsNotStarted) {
    StandInAgent agent((dir / "agent.sock").string());
    agent.queue(job("i1", Kind::install));
    bool installed = false;
    UpdaterRun run(
        connect(), [](const UpdaterJob&) { return UpdaterResult(Status::ok); },
        [&](const UpdaterJob&, std::shared_ptr<SocketLink> l) {
            installed = true;
            return InstallOutcome{UpdaterResult(Status::ok), l, {}, {}};
        });
    run.installWorstCase = 200;
    run.secondsLeft = [] { return 150.0; };
    run.running = "1.0.0";
    run.run();
    EXPECT_FALSE(installed);
    EXPECT_EQ(run.reported(), (std::vector<std::pair<std::string, Status>>{{"j-00000000000000i1", Status::failed}}));
}

TEST_F(UpdaterRunTest, TheDeadlineWaitsForAStartedInstallAndThenNoInstallStarts) {
    StandInAgent agent((dir / "agent.sock").string());
    agent.queue(job("i1", Kind::install));
    agent.queue(job("i2", Kind::install));
    Gate gate;
    std::atomic<int> installs{0};
    UpdaterRun run(
        connect(), [](const UpdaterJob&) { return UpdaterResult(Status::ok); },
        [&](const UpdaterJob& j, std::shared_ptr<SocketLink> l) {
            ++installs;
            gate.pass(j);
            return InstallOutcome{UpdaterResult(Status::ok), l, {}, {}};
        });
    run.running = "1.0.0";
    std::thread loop([&] { run.run(); });
    ASSERT_TRUE(gate.waitForInside(1));
    // The deadline fires in the middle of the install: it is held until the
    // install has ended.
    std::atomic<bool> released{false};
    std::atomic<pid_t> holder{0};
    std::thread deadline([&] {
        holder = ::gettid();
        run.holdForDeadline();
        released = true;
    });
    // Asleep inside the hold, while the install still runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(holder != 0 && morvane::testing::threadAsleep(holder)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(holder != 0 && morvane::testing::threadAsleep(holder)) << "the deadline never waited";
    EXPECT_FALSE(released);
    gate.open();
    deadline.join();
    EXPECT_TRUE(released);
    loop.join();
    // The second install was answered, not started.
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(run.reported(), (std::vector<std::pair<std::string, Status>>{{"j-00000000000000i1", Status::ok},
                                                                           {"j-00000000000000i2", Status::failed}}));
}

TEST_F(UpdaterRunTest, ALostAgentEndsTheLoopAndNoAgentAfterAnInstallEndsItWithoutAReport) {
    {
        auto agent = std::make_unique<StandInAgent>((dir / "agent.sock").string());
        agent->queue(job("d1", Kind::download));
        Gate gate;
        UpdaterRun run(
            connect(), [&](const UpdaterJob& j) { return gate.pass(j); },
            [](const UpdaterJob&, std::shared_ptr<SocketLink> l) { return InstallOutcome{UpdaterResult(Status::ok), l, {}, {}}; });
        run.poll = 0.05;
        std::thread loop([&] { run.run(); });
        ASSERT_TRUE(gate.waitForInside(1));
        agent->stop();
        gate.open();
        loop.join();
        EXPECT_EQ(run.reported().size(), 1u);
    }
    StandInAgent agent((dir / "agent.sock").string());
    agent.queue(job("i1", Kind::install));
    UpdaterRun run(
        connect(), [](const UpdaterJob&) { return UpdaterResult(Status::ok); },
        [](const UpdaterJob&, std::shared_ptr<SocketLink>) { return InstallOutcome{UpdaterResult(Status::refused), nullptr, {}, {}}; });
    run.run();
    EXPECT_TRUE(run.reported().empty());
}

TEST(UpdaterConfig, TheDevelopmentSwitchesOfTheAgentChangeNothingAndTheVersionComesFromInfoPlist) {
    const Wire::Environment plain{{"HOME", "/home/x"}, {"XDG_RUNTIME_DIR", "/run/user/1"}};
    Wire::Environment switched = plain;
    switched["MORVANE_SOCKET"] = "/tmp/elsewhere.sock";
    switched["MORVANE_DEV"] = "1";
    const auto a = UpdaterConfig::fromEnvironment(plain);
    const auto b = UpdaterConfig::fromEnvironment(switched);
    EXPECT_EQ(a.socketPath, b.socketPath);
    EXPECT_NE(b.socketPath, "/tmp/elsewhere.sock");
    EXPECT_FALSE(b.serverCheck.allowUnsignedSameUser);
    EXPECT_EQ(b.serverCheck.requirement, MorvaneCode::requirement(MorvaneCode::agent, MorvaneCode::team));

    char tmpl[] = "/tmp/mvcfgXXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    writeText(dir / "A.app/Contents/Info.plist", plistOf({{"CFBundleShortVersionString", "1.2.3"}}));
    writeText(dir / "B.app/Contents/Info.plist", plistOf({{"CFBundleShortVersionString", "1.2.3"}, {"MorvaneVersion", "1.2.4-beta.1"}}));
    writeText(dir / "C.app/Contents/Info.plist", "not a property list");
    EXPECT_EQ(UpdaterConfig::versionOf((dir / "A.app").string()), "1.2.3");
    EXPECT_EQ(UpdaterConfig::versionOf((dir / "B.app").string()), "1.2.4-beta.1");
    EXPECT_EQ(UpdaterConfig::versionOf((dir / "C.app").string()), "0.0.0");
    EXPECT_EQ(UpdaterConfig::versionOf((dir / "D.app").string()), "0.0.0");
    EXPECT_EQ(UpdaterConfig::versionOf(std::nullopt), "0.0.0");
    fs::remove_all(dir);
}

// Runs the updater program with only these variables; its exit status, or
// -1 when it is still running after 20 s.
int runUpdater(const std::vector<std::string>& variables) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> env;
        for (const auto& v : variables) env.push_back(const_cast<char*>(v.c_str()));
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(MORVANE_UPDATER_PROGRAM), nullptr};
        ::execve(MORVANE_UPDATER_PROGRAM, argv, env.data());
        ::_exit(121);
    }
    int status = 0;
    for (int i = 0; i < 400; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

TEST(UpdaterProgram, ASecondUpdaterLeavesAtOnceWhileTheLockIsHeld) {
    // The lock lies where the agent looks for it too: in XDG_DATA_HOME, or
    // else under HOME (not the user database's home).
    for (const bool homeOnly : {false, true}) {
        SCOPED_TRACE(homeOnly ? "HOME only" : "XDG_DATA_HOME");
        char tmpl[] = "/tmp/mvlckXXXXXX";
        const fs::path dir = ::mkdtemp(tmpl);
        const fs::path state = homeOnly ? dir / ".local/share/Morvane Updater" : dir / "data/Morvane Updater";
        fs::create_directories(state);
        fs::create_directories(dir / "KX7WQ2PJ4N.dev.morvane.app");
        std::vector<std::string> variables = {"XDG_RUNTIME_DIR=" + dir.string(), "HOME=" + dir.string()};
        if (!homeOnly) variables.push_back("XDG_DATA_HOME=" + (dir / "data").string());
        // A socket that takes connections: an updater that got past the
        // lock would connect (and, finding no signed agent, leave with 1).
        StandInAgent agent((dir / "KX7WQ2PJ4N.dev.morvane.app/agent.sock").string());
        const int lock = ::open((state / "updater.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(runUpdater(variables), 0);
        ::close(lock);
        EXPECT_EQ(runUpdater(variables), 1);
        agent.stop();
        fs::remove_all(dir);
    }
}

TEST(UpdaterProgram, LeavesWithStatusOneWhenNoAgentAnswers) {
    char tmpl[] = "/tmp/mvprgXXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    EXPECT_EQ(runUpdater({"XDG_RUNTIME_DIR=" + dir.string(), "XDG_DATA_HOME=" + dir.string(), "HOME=" + dir.string()}), 1);
    fs::remove_all(dir);
}

}  // namespace
