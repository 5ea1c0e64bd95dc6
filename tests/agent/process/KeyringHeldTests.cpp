// The real MorvaneAgent as a process whose keyring daemon stops answering
// (SIGSTOP) while the pouch is being made or its state saved: the socket
// goes on answering, SIGTERM ends the agent soon wherever it comes, and the
// next start, on a keyring that answers again, holds everything the first
// acknowledged.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/Base64.h"
#include "model/PouchSettings.h"
#include "model/PouchSetup.h"
#include "model/PouchState.h"
#include "tests/BusMonitor.h"
#include "tests/StandInSecretService.h"
#include "tests/agent/process/AgentSession.h"
#include "tests/agent/process/ChildProcess.h"
#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

using testing::Env;
using testing::Process;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A setSettings request with this id and hot key (no presence check needed).
std::string settingLine(int id, const std::string& hotkey) {
    PouchSettings chosen;
    chosen.clipboardSeconds = 15;
    chosen.hotkey = hotkey;
    JSONValue args = JSONValue::object();
    args.set("settings", chosen.toJSON());
    JSONValue request = JSONValue::object();
    request.set("v", JSONValue(1));
    request.set("id", JSONValue(id));
    request.set("op", JSONValue("setSettings"));
    request.set("args", args);
    return Wire::encode(request);
}

const std::string createLine = R"({"v":1,"id":30,"op":"createPouch","args":{}})";

#if defined(MORVANE_STAND_IN_SECRET_SERVICE)
// A session bus of the test's own (nothing is started on it by activation),
// and the stand-in Secret Service on it with the given options. The
// stand-in ends when its standard input closes.
class StandInBus {
public:
    StandInBus(const std::string& folder, const Env& env, std::vector<std::string> options) {
        const std::string config = folder + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << folder
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        bus_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                                     "--print-address=1"},
            env);
        EXPECT_TRUE(testing::eventually([&] { return bus_->stdoutText().find('\n') != std::string::npos; },
                                        std::chrono::seconds(20)))
            << bus_->stderrText();
        address_ = bus_->stdoutText().substr(0, bus_->stdoutText().find('\n'));
        service_.emplace(std::move(options), address_);
    }
    ~StandInBus() {
        service_.reset();
        bus_->signal(SIGTERM);
        bus_->exitStatus();
    }
    StandInBus(const StandInBus&) = delete;
    StandInBus& operator=(const StandInBus&) = delete;

    const std::string& address() const { return address_; }

private:
    std::unique_ptr<Process> bus_;
    std::string address_;
    std::optional<testing::StandInSecretService> service_;
};
#endif

class KeyringHeldAgent : public ::testing::Test {
protected:
    void SetUp() override {
        env = testing::agentEnvironment(dir, socket, team);
        // No cloud folder is set: the pouch works on this machine alone.
        std::filesystem::create_directories(dir / "config/Morvane");
        testing::copyProgram(MORVANE_WINDOW_CLIENT, client);
        team.sign(client, "dev.morvane.app");
    }

    // An agent on its own data folder, its socket answering.
    std::unique_ptr<Process> startAgent(const std::string& data) {
        env["XDG_DATA_HOME"] = data;
        auto agent = std::make_unique<Process>(std::vector<std::string>{MORVANE_AGENT_PROGRAM}, env);
        const bool up = testing::eventually([&] {
            if (agent->exited()) return true;
            const int fd = testing::connectTo(socket);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        }, std::chrono::seconds(30)) && !agent->exited();
        EXPECT_TRUE(up) << agent->stderrText();
        return agent;
    }

    // The signed client sending these lines, started now.
    std::unique_ptr<Process> asking(const std::vector<std::string>& lines) {
        std::vector<std::string> args{client, socket};
        args.insert(args.end(), lines.begin(), lines.end());
        return std::make_unique<Process>(args, env);
    }
    // Its answers by id, once it ended.
    static std::map<std::int64_t, WireResponse> answersOf(Process& probe) {
        EXPECT_EQ(probe.exitStatus(std::chrono::seconds(60)), 0) << probe.stderrText();
        return testing::answersIn(probe.stdoutText());
    }
    std::map<std::int64_t, WireResponse> ask(const std::vector<std::string>& lines) { return answersOf(*asking(lines)); }

    // A client saying hello every 100 ms for `seconds`, started now.
    std::unique_ptr<Process> pacing(int seconds) {
        return std::make_unique<Process>(
            std::vector<std::string>{client, "--pace", "100", std::to_string(seconds), socket}, env);
    }
    // Its longest wait for an answer, in ms; -1 (a failure) when it said none.
    static long long longestWait(Process& pace) {
        EXPECT_EQ(pace.exitStatus(std::chrono::seconds(90)), 0) << pace.stderrText();
        const std::string paced = pace.stdoutText();
        std::cerr << "hello every 100 ms: " << paced;
        const auto at = paced.find("longest ");
        EXPECT_NE(at, std::string::npos) << paced;
        return at == std::string::npos ? -1 : std::atoll(paced.c_str() + at + 8);
    }

    // Ends the agent with `signo`: for SIGTERM, how long it took to end with
    // status 0 (a failure when it did not).
    static long long endWith(Process& agent, int signo) {
        const auto start = Clock::now();
        agent.signal(signo);
        const int status = agent.exitStatus(std::chrono::seconds(30));
        const long long took = msSince(start);
        if (signo == SIGTERM) {
            EXPECT_EQ(status, 0) << agent.stderrText();
        }
        return took;
    }

    // The next start on `data`, on a keyring that answers: it accepts the
    // state it finds, holds the pouch when one was made and the hot key
    // last acknowledged, and ends on SIGTERM with status 0.
    void expectTheNextStartHolds(const std::string& data, bool pouch, const std::string& hotkey) {
        auto again = startAgent(data);
        auto answers = ask({R"({"v":1,"id":8,"op":"settings","args":{}})", R"({"v":1,"id":9,"op":"state","args":{}})"});
        ASSERT_TRUE(answers[8].ok && answers[8].result);
        EXPECT_EQ(PouchSettings::fromJSON(*answers[8].result).hotkey, hotkey);
        ASSERT_TRUE(answers[9].ok && answers[9].result);
        EXPECT_EQ(PouchState::fromJSON(*answers[9].result).exists, pouch);
        EXPECT_FALSE(std::filesystem::exists(data + "/Morvane/Pouch/state.sealed.refused"))
            << "the next start refused the state the first one left";
        EXPECT_EQ(endWith(*again, SIGTERM) >= 0, true);
    }

    // How many calls to the keyring daemon (its unique name on the bus)
    // the monitor saw.
    static int callsTo(testing::BusMonitor& bus, const std::string& daemon) {
        int n = 0;
        for (const auto& call : bus.calls()) n += call.destination == daemon;
        return n;
    }
    // Whether the calls to the daemon stop, none coming for 300 ms, within 20 s.
    static bool keyringQuiet(testing::BusMonitor& bus, const std::string& daemon) {
        int seen = callsTo(bus, daemon);
        for (const auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const int now = callsTo(bus, daemon);
            if (now == seen) return true;
            seen = now;
        }
        return false;
    }

    testing::TempDir dir;
    testing::TestTeamKey team;
    Env env;
    std::string socket = dir / "run/agent.sock";
    std::string client = dir / "morvane-window";
};

// The longest a socket's answer may wait and the longest an exit may take
// under the sanitizers on a busy machine (the toolkit's end and the leak
// check are most of an exit there). A quiet machine shows tens of ms and
// about a second; an operation's bound (6 s) does not come near either.
constexpr long long answerBoundMs = 1000;
constexpr long long exitBoundMs = 4000;
// SIGTERM while a keyring call is under way on a worker: the exit's own
// call (the last save's counter) waits for its turn on the connection
// within the exit's keyring moment (600 ms), and the exit then cuts the
// worker's call off; it used to wait inside the bus library until the
// worker's call reached its own limit (3 s). The agent's own part then
// takes tens of ms. The leak check of a sanitized build, at the very end,
// is not part of it: there it took one to three seconds more (it looks
// again at the desktop libraries' blocks it keeps), so that agent runs
// without it; the toolkit's end under the sanitizers is given half a
// second more.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_TESTS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVANE_TESTS_SANITIZED 1
#endif
#if defined(MORVANE_TESTS_SANITIZED)
constexpr long long callCutExitBoundMs = 1500;
#else
constexpr long long callCutExitBoundMs = 1000;
#endif

// The longest a hello may wait while the state is saved beside another
// program flushing large writes to the same disk: a save's flush there
// took 0.35-0.7 s, which the socket waited for when the save held the main
// thread; a quiet machine answers within tens of ms. On a machine whose
// load alone makes a hello wait longer, twice that.
constexpr long long diskWriterHelloBoundMs = 250;

// With the pouch made and the keyring then stopped, each save of a setting
// is answered at once (the counter written behind is still on its way and
// the save does not wait for it), a client's hellos are answered meanwhile,
// and SIGTERM or kill -9 right after the last acknowledged setting loses
// none of them.
TEST_F(KeyringHeldAgent, SavesDoNotWaitForAHungKeyringsCounterWrite) {
    for (const int signo : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "kill -9");
        const std::string data = dir / ("data-save-" + std::to_string(signo));
        {
            auto agent = startAgent(data);
            auto created = ask({createLine});
            ASSERT_TRUE(created[30].ok) << (created[30].error ? created[30].error->what() : "");
            testing::StoppedKeyring stopped;
            auto pace = pacing(2);
            std::vector<long long> answered;
            for (int round = 0; round < 3; ++round) {
                const auto asked = Clock::now();
                auto set = ask({settingLine(40 + round, "ctrl+shift+" + std::string(1, char('a' + round)))});
                answered.push_back(msSince(asked));
                ASSERT_TRUE(set[40 + round].ok) << (set[40 + round].error ? set[40 + round].error->what() : "");
            }
            const long long longest = longestWait(*pace);
            const long long ended = endWith(*agent, signo);
            for (const long long ms : answered) std::cerr << "a setting with the keyring hung: " << ms << " ms\n";
            std::cerr << "then the agent ended after " << ended << " ms\n";
            // The client's own start and greeting are in these; a save that
            // waits for the counter's write (3 s) is not.
            for (const long long ms : answered) EXPECT_LT(ms, 2 * answerBoundMs);
            EXPECT_GE(longest, 0);
            EXPECT_LT(longest, answerBoundMs);
            if (signo == SIGTERM) {
                EXPECT_LT(ended, exitBoundMs);
            }
        }
        ASSERT_NO_FATAL_FAILURE(expectTheNextStartHolds(data, true, "ctrl+shift+c"));
    }
}

// A first start whose keyring stops before the pouch is made: creating it
// waits for the keyring off the main thread, so a client's hellos are
// answered throughout, a setting acknowledged before is kept, and the
// creation is refused within its bound saying it was not done; SIGTERM at
// any moment of the creation's keyring calls (from 50 ms into the first to
// past its 3 s limit) ends the agent within a second, kill -9 ends it, and the
// next start, on a keyring that answers, accepts what was left. The
// SIGTERM and the kill come only once the creation's call has reached the
// stopped daemon, as the bus shows it.
TEST_F(KeyringHeldAgent, CreatingThePouchOnAHungKeyringHoldsNeitherTheSocketNorTheExit) {
    struct Round {
        std::string name;
        int signo;  // 0: the creation is answered, then SIGTERM
        int intoCallMs;
        bool settingFirst = true;  // a setting is acknowledged before the daemon stops
    };
    std::vector<Round> rounds{{"answered", 0, 0}, {"kill -9", SIGKILL, 1000}};
    // On a first start that changed nothing yet, the start's items (this
    // machine's key and its device id) still wait to be added, and the
    // exit tries them on the connection the creation's calls hold; past
    // 3 s the creation is in its next call.
    for (const int ms : {50, 1500, 3000})
        rounds.push_back({"SIGTERM " + std::to_string(ms) + " ms into the call", SIGTERM, ms});
    for (const int ms : {50, 500, 1500, 2500, 3000, 3500})
        rounds.push_back(
            {"SIGTERM " + std::to_string(ms) + " ms into the call on a start that changed nothing", SIGTERM, ms, false});
    int run = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        const std::string data = dir / ("data-create-" + std::to_string(run++));
        {
            const std::string asan = env["ASAN_OPTIONS"];
            if (round.signo == SIGTERM) env["ASAN_OPTIONS"] += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
            auto agent = startAgent(data);
            env["ASAN_OPTIONS"] = asan;
            testing::BusMonitor bus;
            const std::string daemon = testing::BusMonitor::secretServiceOwner();
            ASSERT_FALSE(daemon.empty()) << "no keyring daemon";
            if (round.settingFirst) {
                auto set = ask({settingLine(7, "ctrl+shift+k")});
                ASSERT_TRUE(set[7].ok) << (set[7].error ? set[7].error->what() : "");
            }
            // The setting's keyring work (its counter, the start's items)
            // is over before the daemon stops: the next call to it is the
            // creation's.
            ASSERT_TRUE(keyringQuiet(bus, daemon)) << "the agent's calls to the keyring never ended";
            testing::StoppedKeyring stopped;
            const int before = callsTo(bus, daemon);
            const auto asked = Clock::now();
            auto creating = asking({createLine});
            if (round.signo == 0) {
                auto pace = pacing(8);
                const auto answers = answersOf(*creating);
                const long long refusedAfter = msSince(asked);
                const long long longest = longestWait(*pace);
                std::cerr << "the creation was refused after " << refusedAfter << " ms\n";
                ASSERT_EQ(answers.count(30), 1u);
                const WireResponse& created = answers.at(30);
                ASSERT_TRUE(created.error) << "created with a keyring that does not answer";
                ASSERT_TRUE(created.error->message);
                EXPECT_NE(created.error->message->en.find("didn't answer in time, so Morvane didn't do that"),
                          std::string::npos)
                    << created.error->message->en;
                // The operation's bound (6 s) and the client's start.
                EXPECT_LT(refusedAfter, 6000 + 2 * answerBoundMs);
                EXPECT_GE(longest, 0);
                EXPECT_LT(longest, answerBoundMs);
                auto state = ask({R"({"v":1,"id":31,"op":"state","args":{}})"});
                ASSERT_TRUE(state[31].ok && state[31].result);
                EXPECT_FALSE(PouchState::fromJSON(*state[31].result).exists);
                const long long ended = endWith(*agent, SIGTERM);
                std::cerr << "then the agent ended after " << ended << " ms\n";
                EXPECT_LT(ended, exitBoundMs);
            } else {
                // The point under test: the creation's call is under way.
                ASSERT_TRUE(testing::eventually([&] { return callsTo(bus, daemon) > before; },
                                                std::chrono::seconds(20)))
                    << "the creation never called the keyring";
                const long long began = msSince(asked);
                std::this_thread::sleep_for(std::chrono::milliseconds(round.intoCallMs));
                const long long ended = endWith(*agent, round.signo);
                std::cerr << round.name << " (the call began " << began << " ms after the creation was sent): "
                          << "the agent ended after " << ended << " ms\n";
                if (round.signo == SIGTERM) {
                    EXPECT_LT(ended, callCutExitBoundMs);
                }
                creating->exitStatus(std::chrono::seconds(30));
            }
        }
        ASSERT_NO_FATAL_FAILURE(
            expectTheNextStartHolds(data, false, round.settingFirst ? "ctrl+shift+k" : PouchSettings{}.hotkey));
    }
}

// Another program writing to the same disk as the agent's state: 256 MiB
// at a time, each flushed to the device, again and again until this goes.
class DiskWriter {
public:
    DiskWriter(const std::string& folder, const Env& env)
        : file_(folder + "/disk-writer.bin"),
          shell_({"/bin/sh", "-c",
                  "while :; do dd if=/dev/zero of=\"$0\" bs=1M count=256 conv=fsync status=none & "
                  "dd if=/dev/zero of=\"$0.2\" bs=1M count=256 conv=fsync status=none; wait; done",
                  file_},
                 env) {}
    ~DiskWriter() {
        // The shell first, so that it starts no other dd; then its dd.
        std::ifstream list("/proc/" + std::to_string(shell_.pid()) + "/task/" + std::to_string(shell_.pid()) +
                           "/children");
        std::vector<pid_t> pids;
        for (long pid = 0; list >> pid;) pids.push_back(static_cast<pid_t>(pid));
        shell_.signal(SIGKILL);
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        shell_.exitStatus(std::chrono::seconds(30));
        std::filesystem::remove(file_);
        std::filesystem::remove(file_ + ".2");
    }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

private:
    std::string file_;
    Process shell_;
};

// Saves of the state (a setting changed every quarter second) while
// another program writes large files to the same disk and flushes them:
// each save waits for the device, and the socket's answers (a client's
// hellos every 100 ms) do not wait with it, while every setting is
// answered only once its state is on disk: SIGTERM or kill -9 right after
// the last one loses none of them.
TEST_F(KeyringHeldAgent, StateSavesBesideADiskWriterHoldNoHello) {
    for (const int signo : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "kill -9");
        const std::string data = dir / ("data-disk-" + std::to_string(signo));
        std::string last;
        {
            auto agent = startAgent(data);
            auto created = ask({createLine});
            ASSERT_TRUE(created[30].ok) << (created[30].error ? created[30].error->what() : "");
            const DiskWriter writer(data, env);
            std::this_thread::sleep_for(std::chrono::seconds(1));  // the writer under way
            // The same writer with no save: what this machine's load alone
            // makes a hello wait.
            auto alone = pacing(2);
            const long long besideTheWriter = longestWait(*alone);
            auto pace = pacing(6);
            long long slowest = 0;
            for (int round = 0; round < 16; ++round) {
                last = "ctrl+shift+" + std::string(1, char('a' + round));
                const auto asked = Clock::now();
                auto set = ask({settingLine(40 + round, last)});
                slowest = std::max(slowest, msSince(asked));
                ASSERT_TRUE(set[40 + round].ok) << (set[40 + round].error ? set[40 + round].error->what() : "");
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            const long long longest = longestWait(*pace);
            std::cerr << "saves beside a disk writer: the slowest setting answered after " << slowest
                      << " ms; the longest hello waited " << longest << " ms (" << besideTheWriter
                      << " ms beside the writer with no save)\n";
            EXPECT_GE(longest, 0);
            EXPECT_LT(longest, std::max(diskWriterHelloBoundMs, 2 * besideTheWriter));
            const long long ended = endWith(*agent, signo);
            if (signo == SIGTERM) {
                EXPECT_LT(ended, exitBoundMs);
            }
        }
        ASSERT_NO_FATAL_FAILURE(expectTheNextStartHolds(data, true, last));
    }
}

// kill -9 while a setting's save waits for a disk another program keeps
// busy (sent, not answered yet): the next start opens the state it finds,
// which holds the setting acknowledged before it or this one, never an
// older one, and refuses nothing.
TEST_F(KeyringHeldAgent, AKillWhileASaveWaitsForTheDiskLosesNothingAcknowledged) {
    const std::string data = dir / "data-disk-kill";
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::string acknowledged = "ctrl+shift+" + std::string(1, char('a' + round));
        const std::string sent = "ctrl+shift+" + std::string(1, char('k' + round));
        {
            auto agent = startAgent(data);
            if (round == 0) {
                auto created = ask({createLine});
                ASSERT_TRUE(created[30].ok) << (created[30].error ? created[30].error->what() : "");
            }
            const DiskWriter writer(data, env);
            std::this_thread::sleep_for(std::chrono::seconds(1));  // the writer under way
            auto set = ask({settingLine(50, acknowledged)});
            ASSERT_TRUE(set[50].ok) << (set[50].error ? set[50].error->what() : "");
            auto unanswered = asking({settingLine(51, sent)});
            // The next save is sealed and on its way to the disk.
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * (round + 1)));
            endWith(*agent, SIGKILL);
        }
        auto again = startAgent(data);
        auto answers = ask({R"({"v":1,"id":8,"op":"settings","args":{}})", R"({"v":1,"id":9,"op":"state","args":{}})"});
        ASSERT_TRUE(answers[8].ok && answers[8].result);
        const std::string held = PouchSettings::fromJSON(*answers[8].result).hotkey;
        EXPECT_TRUE(held == acknowledged || held == sent) << held;
        ASSERT_TRUE(answers[9].ok && answers[9].result);
        EXPECT_TRUE(PouchState::fromJSON(*answers[9].result).exists);
        EXPECT_FALSE(std::filesystem::exists(data + "/Morvane/Pouch/state.sealed.refused"))
            << "the next start refused the state the first one left";
        endWith(*again, SIGTERM);
    }
}

#if defined(MORVANE_STAND_IN_SECRET_SERVICE)
// A first start on a keyring that answers every call late, and on one that
// refuses every item it is asked to create: once the start's own reads are
// over, the creation is made, or
// refused within its bound saying it was not done (the refusing keyring's
// words are not "not answering"), while a client's hellos are answered
// throughout; SIGTERM then ends the agent soon, and the next start accepts
// what was left.
TEST_F(KeyringHeldAgent, CreatingThePouchOnASlowOrRefusingKeyringHoldsNeitherTheSocketNorTheExit) {
    struct Round {
        const char* name;
        std::vector<std::string> options;
    };
    for (const Round& round : {Round{"slow", {"--delay-ms", "200"}}, Round{"refusing", {"--refuse-creates", "always"}}}) {
        SCOPED_TRACE(round.name);
        const std::string busFolder = dir / (std::string("bus-") + round.name);
        std::filesystem::create_directories(busFolder);
        StandInBus bus(busFolder, env, round.options);
        const std::string sessionBus = env["DBUS_SESSION_BUS_ADDRESS"];
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        const std::string data = dir / (std::string("data-") + round.name);
        bool made = false;
        {
            auto agent = startAgent(data);
            // The start's own reads on this keyring (not what is under test
            // here) are over once a second of hellos is answered promptly.
            long long start = -1;
            for (int tries = 0; tries < 30 && (start < 0 || start >= answerBoundMs / 4); ++tries) {
                auto settling = pacing(1);
                start = longestWait(*settling);
            }
            const auto asked = Clock::now();
            auto creating = asking({createLine});
            auto pace = pacing(7);
            const auto answers = answersOf(*creating);
            const long long answeredAfter = msSince(asked);
            const long long longest = longestWait(*pace);
            ASSERT_EQ(answers.count(30), 1u);
            const WireResponse& created = answers.at(30);
            made = created.ok;
            std::cerr << round.name << " keyring: the creation " << (made ? "succeeded" : "was refused") << " after "
                      << answeredAfter << " ms\n";
            if (!made) {
                ASSERT_TRUE(created.error && created.error->message);
                const std::string& said = created.error->message->en;
                EXPECT_NE(said.find("so Morvane didn't do that"), std::string::npos) << said;
                if (std::string(round.name) == "refusing") {
                    EXPECT_EQ(said.find("didn't answer"), std::string::npos) << said;
                }
            } else {
                EXPECT_STREQ(round.name, "slow") << "created on a keyring that refuses every item";
            }
            EXPECT_LT(answeredAfter, 6000 + 2 * answerBoundMs);
            EXPECT_GE(longest, 0);
            EXPECT_LT(longest, answerBoundMs);
            const long long ended = endWith(*agent, SIGTERM);
            std::cerr << "then the agent ended after " << ended << " ms\n";
            EXPECT_LT(ended, exitBoundMs);
        }
        ASSERT_NO_FATAL_FAILURE(expectTheNextStartHolds(data, made, PouchSettings{}.hotkey));
        env["DBUS_SESSION_BUS_ADDRESS"] = sessionBus;
    }
}
#endif

}  // namespace
}  // namespace morvane
