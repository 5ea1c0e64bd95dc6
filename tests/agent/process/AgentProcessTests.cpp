// The real MorvaneAgent as a process: a private X server, session bus and
// keyring (with-session.sh), its own folders and socket, and the signed
// test client talking to it.

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PouchCore/Ports/SqliteCloudDatabase.h"
#include "PouchUI/Core/Keys/ReturnGuard.h"
#include "PouchUI/Core/Shell/DisplayPlatform.h"
#include "PouchUI/Core/Socket/SocketServer.h"
#include "model/Base64.h"
#include "model/PouchSettings.h"
#include "model/PouchSetup.h"
#include "model/PouchState.h"
#include "tests/BusMonitor.h"
#include "tests/ProcessState.h"
#include "tests/agent/process/AgentSession.h"
#include "tests/agent/process/ChildProcess.h"
#include "tests/agent/process/XKeys.h"
#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

using testing::TempDir;
using testing::TestTeamKey;
using testing::Env;
using testing::Process;

bool socketExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A setSettings request (id 7): a shorter clipboard time (no presence
// check needed) and the hot key ctrl+shift+k.
std::string settingLine() {
    PouchSettings chosen;
    chosen.clipboardSeconds = 15;
    chosen.hotkey = "ctrl+shift+k";
    JSONValue args = JSONValue::object();
    args.set("settings", chosen.toJSON());
    JSONValue request = JSONValue::object();
    request.set("v", JSONValue(1));
    request.set("id", JSONValue(7));
    request.set("op", JSONValue("setSettings"));
    request.set("args", args);
    return Wire::encode(request);
}

class AgentProcess : public ::testing::Test {
protected:
    void SetUp() override {
        env = testing::agentEnvironment(dir, socket, team);
        env["XDG_DATA_HOME"] = dir / "data";
        // The window app: a copy of the test client signed with the test team key.
        testing::copyProgram(MORVANE_WINDOW_CLIENT, client);
        team.sign(client, "dev.morvane.app");
    }

    std::unique_ptr<Process> startAgent() {
        return std::make_unique<Process>(std::vector<std::string>{MORVANE_AGENT_PROGRAM}, env);
    }
    bool waitForSocket(Process& agent) {
        return testing::eventually([&] {
            if (agent.exited()) return true;
            const int fd = testing::connectTo(socket);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        }, std::chrono::seconds(30)) && !agent.exited();
    }
    // The answers of the signed client to these request lines, by id.
    std::map<std::int64_t, WireResponse> ask(const std::vector<std::string>& lines) {
        std::vector<std::string> args{client, socket};
        args.insert(args.end(), lines.begin(), lines.end());
        Process probe(args, env);
        EXPECT_EQ(probe.exitStatus(), 0) << probe.stderrText();
        return testing::answersIn(probe.stdoutText());
    }

    // A start on what an earlier start left in `data` (its XDG_DATA_HOME):
    // it accepts the state it finds (it makes no copy of a refused one),
    // holds the setting of settingLine() when the earlier start
    // acknowledged it (`set`), and ends on SIGTERM with status 0.
    void expectTheNextStartHoldsWhatWasAcknowledged(const std::string& data, bool set) {
        env["XDG_DATA_HOME"] = data;
        auto again = startAgent();
        ASSERT_TRUE(waitForSocket(*again)) << again->stderrText();
        auto settings = ask({R"({"v":1,"id":8,"op":"settings","args":{}})"});
        ASSERT_TRUE(settings[8].ok && settings[8].result);
        if (set) {
            EXPECT_EQ(PouchSettings::fromJSON(*settings[8].result).hotkey, "ctrl+shift+k");
        }
        EXPECT_FALSE(std::filesystem::exists(data + "/Morvane/Pouch/state.sealed.refused"))
            << "the next start refused the state the first one left";
        again->signal(SIGTERM);
        EXPECT_EQ(again->exitStatus(), 0) << again->stderrText();
    }

    TempDir dir;
    TestTeamKey team;
    Env env;
    std::string socket = dir / "run/agent.sock";
    std::string client = dir / "morvane-window";
};

TEST_F(AgentProcess, SecondAgentLeavesAndSigtermShutsDown) {
    auto first = startAgent();
    ASSERT_TRUE(waitForSocket(*first)) << first->stderrText();
    ASSERT_TRUE(first->waitForStderr("MorvaneAgent: login item "));

    auto second = startAgent();
    EXPECT_EQ(second->exitStatus(), 0);
    EXPECT_EQ(second->stderrText(), "MorvaneAgent: another Morvane agent is running; leaving\n");
    EXPECT_TRUE(socketExists(socket)) << "the second agent touched the first one's socket";

    first->signal(SIGTERM);
    EXPECT_EQ(first->exitStatus(), 0) << first->stderrText();
    EXPECT_FALSE(socketExists(socket)) << "the socket file outlived the shutdown";

    // The lock went with the first agent: a new one starts.
    auto third = startAgent();
    ASSERT_TRUE(waitForSocket(*third)) << third->stderrText();
    third->signal(SIGINT);
    EXPECT_EQ(third->exitStatus(), 0) << third->stderrText();
}

TEST_F(AgentProcess, ClosedModeWithoutSecretService) {
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus");
    auto agent = startAgent();
    ASSERT_TRUE(agent->waitForStderr("MorvaneAgent: the pouch can't open yet (keychain); trying again\n"))
        << agent->stderrText();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    auto answers = ask({R"({"v":1,"id":1,"op":"hello","args":{}})", R"({"v":1,"id":2,"op":"state","args":{}})"});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1].ok);
    ASSERT_TRUE(answers[2].error);
    EXPECT_EQ(answers[2].error->code, PouchError::Code::internal);
    ASSERT_TRUE(answers[2].error->message);
    EXPECT_NE(answers[2].error->message->en.find("The keyring isn't answering"), std::string::npos);
    EXPECT_EQ(agent->stderrText().find("login item"), std::string::npos) << "the full set-up ran while closed";

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0);
    EXPECT_FALSE(socketExists(socket));
}

// A keyring daemon that is stopped keeps its name on the bus and never
// answers. The agent's socket still answers within seconds of the start,
// in closed mode, and says that the keyring does not answer.
TEST_F(AgentProcess, ClosedModeSoonWhenTheKeyringDoesNotAnswer) {
    testing::StoppedKeyring stopped;
    const auto start = std::chrono::steady_clock::now();
    auto agent = startAgent();
    ASSERT_TRUE(agent->waitForStderr("MorvaneAgent: the pouch can't open yet (keychain); trying again\n",
                                     std::chrono::seconds(60)))
        << agent->stderrText();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    auto answers = ask({R"({"v":1,"id":1,"op":"hello","args":{}})", R"({"v":1,"id":2,"op":"state","args":{}})"});
    const auto took = std::chrono::steady_clock::now() - start;
    // One call's short limit and the start (the bus's own limit is 25 s).
    EXPECT_LT(took, std::chrono::seconds(20));
    std::cerr << "closed mode answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the start\n";
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1].ok);
    ASSERT_TRUE(answers[2].error && answers[2].error->message);
    EXPECT_NE(answers[2].error->message->en.find("The keyring isn't answering"), std::string::npos)
        << answers[2].error->message->en;

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
}

// The threads of the process that have this name, by id.
std::set<pid_t> threadsNamed(pid_t pid, const std::string& name) {
    std::set<pid_t> found;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string named;
        if (std::getline(comm, named) && named == name)
            found.insert(static_cast<pid_t>(std::stol(task.path().filename())));
    }
    return found;
}

// Whether a thread of the process has this name.
bool hasThreadNamed(pid_t pid, const std::string& name) { return !threadsNamed(pid, name).empty(); }

// Whether a thread of the process is asleep (waiting for a lock, a
// condition or an answer).
bool threadAsleep(pid_t pid, pid_t thread) {
    return testing::processState("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/stat") == 'S';
}

// How long the agent takes to end after SIGTERM, in ms; -1 when it did
// not end with status 0 within 30 s (what it said is then a failure).
long long msToEndAfterSigterm(Process& agent) {
    const auto start = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    const int status = agent.exitStatus();
    const auto took = std::chrono::steady_clock::now() - start;
    if (status != 0) {
        ADD_FAILURE() << "the agent ended with " << status << " after SIGTERM: " << agent.stderrText();
        return -1;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

// With the keyring hung from the start, every opening attempt waits for it
// off the main thread: a client saying hello every 100 ms through two of
// the closed mode's retries is answered without a stall, and SIGTERM ends
// the agent within about a second wherever it comes (while the start's
// reads wait, in the closed mode, during a retry's reads).
TEST_F(AgentProcess, AHungKeyringHoldsNeitherTheSocketNorTheExit) {
    testing::StoppedKeyring stopped;
    std::vector<std::pair<std::string, long long>> ends;
    {
        auto agent = startAgent();
        // The start's reads wait for the keyring: their thread runs (the
        // signals are watched before it starts).
        ASSERT_TRUE(testing::eventually([&] { return hasThreadNamed(agent->pid(), "mv-keyring-read"); },
                                        std::chrono::seconds(30)));
        ends.emplace_back("while the start's reads wait", msToEndAfterSigterm(*agent));
    }
    auto agent = startAgent();
    ASSERT_TRUE(agent->waitForStderr("MorvaneAgent: the pouch can't open yet (keychain); trying again\n",
                                     std::chrono::seconds(60)))
        << agent->stderrText();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    // The retries come 3 and then 6 s after a failure, each reading for
    // one call's limit: 14 s take in the reads and the builds of two.
    Process pace({client, "--pace", "100", "14", socket}, env);
    ASSERT_EQ(pace.exitStatus(std::chrono::seconds(60)), 0) << pace.stderrText();
    const std::string paced = pace.stdoutText();
    std::cerr << "hello every 100 ms with the keyring hung: " << paced;
    long long longest = -1;
    if (const auto at = paced.find("longest "); at != std::string::npos) longest = std::atoll(paced.c_str() + at + 8);
    EXPECT_GE(longest, 0) << paced;
    // 100 ms is what a quiet machine shows; the sanitizers and a busy
    // machine add to it, a call's limit (3 s) does not come near.
    EXPECT_LT(longest, 1000) << paced;
    const auto retried = [&] {
        const std::string err = agent->stderrText();
        std::size_t n = 0;
        for (std::size_t at = err.find("can't open yet"); at != std::string::npos; at = err.find("can't open yet", at + 1))
            ++n;
        return n;
    };
    EXPECT_GE(retried(), 2u) << agent->stderrText();
    ends.emplace_back("in the closed mode, " + std::to_string(retried()) + " attempts made", msToEndAfterSigterm(*agent));

    // SIGTERM while a retry reads: a second of the closed mode's attempts
    // begins 3 s after the first one failed, its reads on a thread of their
    // own, which waits for the keyring as the first attempt's did.
    agent = startAgent();
    std::set<pid_t> firstReads;
    ASSERT_TRUE(testing::eventually([&] {
        const auto reading = threadsNamed(agent->pid(), "mv-keyring-read");
        firstReads.insert(reading.begin(), reading.end());
        return agent->stderrText().find("can't open yet") != std::string::npos || agent->exited();
    }, std::chrono::seconds(60)))
        << agent->stderrText();
    ASSERT_FALSE(agent->exited()) << agent->stderrText();
    ASSERT_FALSE(firstReads.empty()) << "the first attempt's reads were never seen";
    ASSERT_TRUE(testing::eventually([&] {
        for (const pid_t thread : threadsNamed(agent->pid(), "mv-keyring-read"))
            if (!firstReads.count(thread) && threadAsleep(agent->pid(), thread)) return true;
        return false;
    }, std::chrono::seconds(60)))
        << "no retry read the keyring: " << agent->stderrText();
    ends.emplace_back("during a retry's reads", msToEndAfterSigterm(*agent));
    for (const auto& [when, ms] : ends) {
        std::cerr << "SIGTERM " << when << ": the agent ended after " << ms << " ms\n";
        EXPECT_GE(ms, 0) << when;
        // The keyring's moment at the exit is 600 ms; the rest of the exit
        // (the toolkit, the leak check) takes up to 2 s more on a busy
        // machine under the sanitizers. Waiting for the start's reads (one
        // call's limit, 3 s) and then exiting does not fit.
        EXPECT_LT(ms, 3000) << when;
    }
}

// A first start whose keyring hangs while the items the start made still
// wait to be added (right after hello, and once their add is under way,
// a few seconds on), or once they are stored and a setting was
// acknowledged: SIGTERM ends the agent within the exit's moment, and the
// next start, on a keyring that answers again, accepts what the first left
// and holds what it acknowledged.
TEST_F(AgentProcess, AFirstStartEndsSoonWhenItsKeyringHangsAndLosesNothingItAcknowledged) {
    std::filesystem::create_directories(dir / "config/Morvane");
    const std::string setting = settingLine();
    struct Round {
        const char* name;
        bool set;
        bool addUnderWay;  // the keyring stops before the add of what the start made, SIGTERM once it began
    };
    int rounds = 0;
    for (const Round& round : {Round{"right after hello", false, false},
                               Round{"while their add is under way", false, true},
                               Round{"after an acknowledged setting", true, false}}) {
        SCOPED_TRACE(round.name);
        ++rounds;
        // A busy machine can let the add through before the keyring stops:
        // that round then tests nothing hung, and is made again.
        for (int attempt = 0;; ++attempt) {
            const std::string data = dir / ("data-" + std::to_string(rounds) + "-" + std::to_string(attempt));
            env["XDG_DATA_HOME"] = data;
            long long ms = -1;
            bool addedBeforeTheStop = false;
            {
                std::optional<testing::BusMonitor> bus;
                if (round.addUnderWay) bus.emplace();
                auto agent = startAgent();
                std::optional<testing::StoppedKeyring> stopped;
                if (round.addUnderWay) {
                    // The start's reads are three searches, on a thread that
                    // ends once they are answered: the keyring stops then, a
                    // few seconds before the add of what they made is due
                    // (nothing else of the start or of hello asks it).
                    ASSERT_TRUE(testing::eventually([&] {
                        return agent->exited() || (bus->count("SearchItems") >= 3 &&
                                                   !hasThreadNamed(agent->pid(), "mv-keyring-read"));
                    }, std::chrono::seconds(60)));
                    stopped.emplace();
                }
                ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
                auto answers = ask({round.set ? setting : std::string(R"({"v":1,"id":7,"op":"hello","args":{}})")});
                ASSERT_TRUE(answers[7].ok) << (answers[7].error ? answers[7].error->what() : "");
                if (!stopped) stopped.emplace();
                if (round.addUnderWay) {
                    // The add of the two items begins with a fourth search
                    // (the look-up of the first), which the stopped keyring
                    // never answers.
                    ASSERT_TRUE(testing::eventually([&] { return bus->count("SearchItems") > 3; },
                                                    std::chrono::seconds(60)))
                        << "the add of what the start made never began: " << agent->stderrText();
                    addedBeforeTheStop = bus->count("CreateItem") >= 2;
                }
                if (!addedBeforeTheStop) {
                    ms = msToEndAfterSigterm(*agent);
                    std::cerr << "a first start, keyring hung " << round.name << ": the agent ended after " << ms
                              << " ms\n";
                }
            }
            if (addedBeforeTheStop) {
                std::cerr << "a first start: both items were added before the keyring stopped (a busy machine); "
                             "again\n";
                ASSERT_LT(attempt, 4) << "the add never hung";
                continue;
            }
            EXPECT_GE(ms, 0);
            // As above; the stop's save waiting for the try under way and then
            // trying once more (4 s and more) does not fit.
            EXPECT_LT(ms, 3500);
            ASSERT_NO_FATAL_FAILURE(expectTheNextStartHoldsWhatWasAcknowledged(data, round.set));
            break;
        }
    }
}

// A first start whose keyring stops answering before the items it made
// are stored: creating the pouch, which needs them stored, fails saying
// the keyring did not answer in time and the pouch was not made, in both
// languages, and changes nothing.
TEST_F(AgentProcess, AnOperationTheKeyringFailsNamesTheKeyring) {
    std::filesystem::create_directories(dir / "config/Morvane");
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    ASSERT_TRUE(ask({R"({"v":1,"id":1,"op":"hello","args":{}})"})[1].ok);
    {
        testing::StoppedKeyring stopped;
        auto created = ask({R"({"v":1,"id":2,"op":"createPouch","args":{}})"});
        ASSERT_TRUE(created[2].error) << "created with a keyring that does not answer";
        EXPECT_EQ(created[2].error->code, PouchError::Code::internal);
        ASSERT_TRUE(created[2].error->message);
        EXPECT_NE(created[2].error->message->en.find("The keyring didn't answer in time, so Morvane didn't do that."),
                  std::string::npos)
            << created[2].error->message->en;
        EXPECT_NE(created[2].error->message->ko.find("키링이 제시간에 응답하지 않아"), std::string::npos);
    }
    auto state = ask({R"({"v":1,"id":3,"op":"state","args":{}})"});
    ASSERT_TRUE(state[3].ok && state[3].result);
    EXPECT_FALSE(PouchState::fromJSON(*state[3].result).exists);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
}

TEST_F(AgentProcess, ServesTheRealEngineToTheSignedWindow) {
    // No cloud folder is set: the pouch works on this machine alone, and
    // creating it must not wait for a sync that cannot happen.
    std::filesystem::create_directories(dir / "config/Morvane");
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();

    // An unsigned program is refused.
    const std::string unsigned_ = dir / "unsigned";
    testing::copyProgram(MORVANE_AGENT_PROBE, unsigned_);
    Process refused({unsigned_, "connect", socket, "1", R"({"v":1,"id":1,"op":"hello","args":{}})"}, env);
    EXPECT_EQ(refused.exitStatus(), 0);
    EXPECT_EQ(refused.stdoutText(), WireServer::refusalLine() + "\n");

    auto answers = ask({
        R"({"v":1,"id":1,"op":"hello","args":{}})",
        R"({"v":1,"id":2,"op":"state","args":{}})",
        R"({"v":1,"id":3,"op":"settings","args":{}})",
        R"({"v":1,"id":4,"op":"history","args":{"limit":5}})",
        R"({"v":1,"id":5,"op":"devices","args":{}})",
        R"({"v":1,"id":6,"op":"nonsense","args":{}})",
    });
    ASSERT_EQ(answers.size(), 6u) << agent->stderrText();
    for (std::int64_t id = 1; id <= 5; ++id) EXPECT_TRUE(answers[id].ok) << "request " << id;
    ASSERT_TRUE(answers[1].result && answers[1].result->find("protocol"));
    EXPECT_EQ(*answers[1].result->find("protocol"), JSONValue(1));
    const auto state = PouchState::fromJSON(*answers[2].result);
    EXPECT_FALSE(state.exists);
    EXPECT_EQ(PouchSettings::fromJSON(*answers[3].result), PouchSettings{});
    ASSERT_TRUE(answers[6].error);
    EXPECT_EQ(answers[6].error->code, PouchError::Code::invalid);

    // Settings are stored by the engine and read back.
    auto set = ask({settingLine()});
    ASSERT_TRUE(set[7].ok) << (set[7].error ? set[7].error->what() : "");
    auto changed = ask({R"({"v":1,"id":8,"op":"settings","args":{}})"});
    EXPECT_EQ(PouchSettings::fromJSON(*changed[8].result).clipboardSeconds, 15);
    EXPECT_EQ(PouchSettings::fromJSON(*changed[8].result).hotkey, "ctrl+shift+k");

    auto created = ask({R"({"v":1,"id":20,"op":"createPouch","args":{}})"});
    ASSERT_TRUE(created[20].ok) << (created[20].error ? created[20].error->what() : "");
    const auto made = PouchState::fromJSON(*created[20].result);
    EXPECT_TRUE(made.exists);
    EXPECT_EQ(made.setup, PouchSetup::ready);
    auto after = ask({R"({"v":1,"id":23,"op":"devices","args":{}})", R"({"v":1,"id":24,"op":"history","args":{}})"});
    ASSERT_TRUE(after[23].ok && after[23].result && after[23].result->find("devices"));
    EXPECT_EQ(after[23].result->find("devices")->asArray().size(), 1u) << Wire::encode(*after[23].result);
    ASSERT_TRUE(after[24].ok);

    auto locked = ask({R"({"v":1,"id":9,"op":"lock","args":{}})"});
    ASSERT_TRUE(locked[9].ok);
    EXPECT_TRUE(PouchState::fromJSON(*locked[9].result).locked);
    EXPECT_EQ(agent->stderrText().find("another app uses"), std::string::npos) << agent->stderrText();

    // The uninstall forgets this machine's pouch folder, answers, and the
    // agent quits by itself half a second later.
    const std::string pouchFolder = dir / "data/Morvane/Pouch";
    EXPECT_TRUE(std::filesystem::exists(pouchFolder));
    auto removed = ask({R"({"v":1,"id":10,"op":"uninstall","args":{}})"});
    ASSERT_TRUE(removed[10].ok) << (removed[10].error ? removed[10].error->what() : "");
    EXPECT_EQ(agent->exitStatus(std::chrono::seconds(10)), 0) << agent->stderrText();
    EXPECT_FALSE(std::filesystem::exists(pouchFolder));
    EXPECT_FALSE(socketExists(socket));
}

// A first start killed at chosen points (as its socket answers, a few
// milliseconds on, right after it acknowledged a setting): the next start
// on what it left accepts the state it finds (it makes no copy of a refused
// one) and holds every setting that was acknowledged. Each round is a first
// start of a folder of its own; the kill's delay is the point under test,
// not a wait for anything.
TEST_F(AgentProcess, AFirstStartKilledAtAnyPointLosesNothingItAcknowledged) {
    std::filesystem::create_directories(dir / "config/Morvane");
    const std::string setting = settingLine();
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::string data = dir / ("data-" + std::to_string(round));
        env["XDG_DATA_HOME"] = data;
        const bool set = round % 2 == 1;
        {
            auto agent = startAgent();
            ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
            if (set) {
                auto answer = ask({setting});
                ASSERT_TRUE(answer[7].ok) << (answer[7].error ? answer[7].error->what() : "");
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(round * 4));
            }
            agent->signal(SIGKILL);
            agent->exitStatus();
        }
        ASSERT_NO_FATAL_FAILURE(expectTheNextStartHoldsWhatWasAcknowledged(data, set));
    }
}

// The agent talks to the Secret Service over one connection: a start on
// an existing pouch reads its keys in a few calls and writes only what
// changed. The calls counted are those of every connection of the session
// that called the service (the agent's alone here), from the start until
// the first answers.
TEST_F(AgentProcess, StartsOnAnExistingPouchInAFewSecretServiceCalls) {
    std::filesystem::create_directories(dir / "config/Morvane");
    const std::set<std::string> service{testing::BusMonitor::secretServiceOwner()};
    const auto members = [](const std::vector<testing::BusMonitor::Call>& calls) {
        std::string list;
        for (const auto& c : calls) list += c.member + " ";
        return list;
    };
    const auto startAndAsk = [&](const std::string& line) {
        testing::BusMonitor bus;
        auto agent = startAgent();
        EXPECT_TRUE(waitForSocket(*agent)) << agent->stderrText();
        EXPECT_TRUE(agent->waitForStderr("MorvaneAgent: login item ")) << agent->stderrText();
        auto answers = ask({line});
        EXPECT_TRUE(answers.size() == 1 && answers.begin()->second.ok) << agent->stderrText();
        const auto calls = bus.secretServiceClientCalls(service);
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
        return calls;
    };
    const auto fresh = startAndAsk(R"({"v":1,"id":1,"op":"createPouch","args":{}})");
    const auto existing = startAndAsk(R"({"v":1,"id":2,"op":"state","args":{}})");
    std::cout << "Secret Service calls: " << fresh.size() << " on a fresh start with the pouch created ("
              << members(fresh) << "), " << existing.size() << " on a start with the pouch (" << members(existing)
              << ")\n";
    EXPECT_LE(existing.size(), 15u) << members(existing);
    EXPECT_LE(fresh.size(), 30u) << members(fresh);
    // One connection and one session each time, no watching of the bus's
    // names, and on the existing pouch nothing written.
    for (const auto* calls : {&fresh, &existing}) {
        std::map<std::string, int> made;
        for (const auto& c : *calls) ++made[c.member];
        EXPECT_EQ(made["Hello"], 1) << members(*calls);
        EXPECT_EQ(made["OpenSession"], 1) << members(*calls);
        for (const char* chatter : {"AddMatch", "RemoveMatch", "GetNameOwner", "StartServiceByName"})
            EXPECT_EQ(made[chatter], 0) << chatter;
        if (calls == &existing) {
            for (const char* write : {"SetSecret", "CreateItem", "Delete"}) EXPECT_EQ(made[write], 0) << write;
        }
    }
}

// The keyring daemon restarts under the running agent: the agent's next
// keychain calls reach its successor. Here they are the uninstall's, which
// removes this computer's items of the agent's pouch folder.
TEST_F(AgentProcess, ReachesTheKeyringAgainAfterItsDaemonRestarts) {
    std::filesystem::create_directories(dir / "config/Morvane");
    const auto itemsOfThePouch = [&] {
        const std::string folder = dir / "data/Morvane/Pouch";
        FILE* p = ::popen(("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                           "org.freedesktop.Secret.Service.SearchItems dict:string:string:folder,'" + folder + "'")
                              .c_str(),
                          "r");
        int found = 0;
        char line[512];
        while (p && std::fgets(line, sizeof line, p)) found += std::strstr(line, "object path") != nullptr;
        // A search that did not run or got no answer counts nothing.
        if (!p || ::pclose(p) != 0) return -1;
        return found;
    };
    // The search asks again only when it got no answer; its answer is taken
    // as it is.
    const auto itemsFound = [&] {
        int found = -1;
        testing::eventually([&] { return (found = itemsOfThePouch()) >= 0; }, std::chrono::seconds(30));
        return found;
    };
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    ASSERT_TRUE(agent->waitForStderr("MorvaneAgent: login item ")) << agent->stderrText();
    auto created = ask({R"({"v":1,"id":1,"op":"createPouch","args":{}})"});
    ASSERT_TRUE(created[1].ok) << (created[1].error ? created[1].error->what() : "");
    EXPECT_GT(itemsFound(), 0);

    testing::BusMonitor::restartKeyringDaemon();
    if (HasFatalFailure()) return;
    const std::string successor = testing::BusMonitor::secretServiceOwner();
    testing::BusMonitor bus;
    auto removed = ask({R"({"v":1,"id":2,"op":"uninstall","args":{}})"});
    ASSERT_TRUE(removed[2].ok) << (removed[2].error ? removed[2].error->what() : "");
    EXPECT_EQ(agent->exitStatus(std::chrono::seconds(10)), 0) << agent->stderrText();
    int deleted = 0;
    for (const auto& c : bus.secretServiceClientCalls({successor})) deleted += c.destination == successor && c.member == "Delete";
    EXPECT_GT(deleted, 0);
    EXPECT_EQ(itemsFound(), 0);
}

// Another program copying: xclip serves the text from its own X connection
// until something else takes the clipboard.
bool copyInAnotherProgram(const std::string& text, const Env& env) {
    const std::string xclip = "/usr/bin/xclip";
    if (::access(xclip.c_str(), X_OK) != 0) return false;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(xclip.c_str()), const_cast<char*>("-selection"),
                        const_cast<char*>("clipboard"), const_cast<char*>("-i"), nullptr};
        ::execve(argv[0], argv, envp.data());
        ::_exit(121);
    }
    ::close(in[0]);
    const bool written = ::write(in[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(in[1]);
    int status = 0;
    // xclip leaves a child serving the selection and returns.
    ::waitpid(pid, &status, 0);
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The output of a command run through the shell.
std::string outputOf(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
        ::pclose(pipe);
    }
    return out;
}

// What xwininfo says of each managed top-level window of the process the X
// server shows now: its floating windows (the card, the list panel: tool
// windows) or the others (dialogs). Override-redirect notices, which the
// window manager never sees, count as neither.
std::vector<std::string> shownWindowInfoOf(pid_t pid, bool floating) {
    std::vector<std::string> shown;
    std::istringstream children(outputOf("xwininfo -root -children 2>/dev/null"));
    std::string line;
    while (std::getline(children, line)) {
        const auto at = line.find("0x");
        if (at == std::string::npos || line.find('"') == std::string::npos) continue;
        const std::string id = line.substr(at, line.find_first_of(" \t", at) - at);
        if (outputOf("xprop -id " + id + " _NET_WM_PID 2>/dev/null").find("= " + std::to_string(pid)) ==
            std::string::npos)
            continue;
        std::string info = outputOf("xwininfo -id " + id + " 2>/dev/null");
        if (info.find("Override Redirect State: yes") != std::string::npos) continue;
        const bool tool =
            outputOf("xprop -id " + id + " _NET_WM_WINDOW_TYPE 2>/dev/null").find("_UTILITY") != std::string::npos;
        if (tool == floating && info.find("IsViewable") != std::string::npos) shown.push_back(std::move(info));
    }
    return shown;
}
std::size_t shownWindowsOf(pid_t pid, bool floating) { return shownWindowInfoOf(pid, floating).size(); }
// The height of the one floating window the process shows (the card); none
// while it shows not exactly one.
std::optional<int> floatingHeightOf(pid_t pid) {
    const auto shown = shownWindowInfoOf(pid, true);
    if (shown.size() != 1) return std::nullopt;
    const auto at = shown[0].find("Height: ");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(shown[0].c_str() + at + 8);
}
std::size_t shownWindowsOf(pid_t pid) { return shownWindowsOf(pid, false); }
std::size_t shownFloatingWindowsOf(pid_t pid) { return shownWindowsOf(pid, true); }

// The X window that has the keyboard belongs to the process.
bool keyboardIsWith(pid_t pid) {
    const std::string focus = outputOf("xdotool getwindowfocus getwindowpid 2>/dev/null");
    return focus == std::to_string(pid) + "\n";
}

// The pouch on this computer alone while no cloud is set up, and the same
// pouch syncing once a cloud folder is named, following the account after.
class AgentProcessCloud : public AgentProcess {
protected:
    PouchState state() {
        auto answers = ask({R"({"v":1,"id":1,"op":"state","args":{}})"});
        if (!answers[1].ok || !answers[1].result) return PouchState();
        return PouchState::fromJSON(*answers[1].result);
    }
    std::vector<JSONValue> items() {
        auto answers = ask({R"({"v":1,"id":2,"op":"items","args":{}})"});
        if (!answers[2].ok || !answers[2].result || !answers[2].result->find("items")) return {};
        return answers[2].result->find("items")->asArray();
    }
    // Tucks `value` in as the window app asks for it: the card opens,
    // Ctrl+V loads what another program copied, a name is typed and Return
    // tucks it in.
    bool tuckIn(const Process& agent, const std::string& value, std::size_t itemsAfter) {
        if (!copyInAnotherProgram(value, env)) return false;
        auto opened = ask({R"({"v":1,"id":3,"op":"tuckIn","args":{}})"});
        if (!opened[3].ok) return false;
        // The card is up and has the keyboard.
        const pid_t pid = agent.pid();
        if (!testing::eventually([&] { return shownFloatingWindowsOf(pid) == 1 && keyboardIsWith(pid); },
                                 std::chrono::seconds(20)))
            return false;
        const std::optional<int> emptyHeight = floatingHeightOf(pid);
        if (!emptyHeight) return false;
        if (!testing::pressKey("v", {"Control_L"})) return false;
        // The loaded value arrives: the card grows to show it, and its guard
        // against an early Return arms as it does, before the agent's next
        // look at the X server. The guard's window is counted from then, so
        // it has passed once the window has passed since the growth was
        // seen here (the same monotonic clock; no margin needed).
        if (!testing::eventually([&] { return floatingHeightOf(pid).value_or(*emptyHeight) != *emptyHeight; },
                                 std::chrono::seconds(20)))
            return false;
        const double grownBy = nowSeconds();
        // A value the card does not recognise waits for its name; the keys
        // reach the card in the order they are pressed.
        for (const char* letter : {"d", "e", "p", "l", "o", "y"})
            if (!testing::pressKey(letter)) return false;
        ReturnGuard armed;
        armed.arm(grownBy);
        while (!armed.allows(nowSeconds()))
            std::this_thread::sleep_for(std::chrono::milliseconds(armed.msLeft(nowSeconds()) + 1));
        if (!testing::pressKey("Return")) return false;
        return testing::eventually([&] { return items().size() == itemsAfter; }, std::chrono::seconds(20));
    }
    bool syncBecomes(SyncState::Status status) {
        return testing::eventually([&] { return state().sync.status == status; }, std::chrono::seconds(30));
    }
    void writeCloudLine(const std::string& line) {
        std::filesystem::create_directories(dir / "config/Morvane");
        std::ofstream(dir / "config/Morvane/cloud", std::ios::trunc) << line << "\n";
    }
    void stop(std::unique_ptr<Process>& agent) {
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
        agent.reset();
    }
};

TEST_F(AgentProcessCloud, WithoutACloudThePouchWorksHereAloneAndKeepsItsItemsWhenOneIsSet) {
    if (::access("/usr/bin/xclip", X_OK) != 0 || !testing::pressKey("Shift_L"))
        GTEST_SKIP() << "needs xclip and XTest";
    // No cloud line: the first fetch is known empty at once.
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    ASSERT_TRUE(testing::eventually([&] { return state().setup == PouchSetup::noPouch; })) << agent->stderrText();
    EXPECT_EQ(state().sync.status, SyncState::Status::noAccount);

    auto created = ask({R"({"v":1,"id":20,"op":"createPouch","args":{}})"});
    ASSERT_TRUE(created[20].ok) << (created[20].error ? created[20].error->what() : "");
    EXPECT_EQ(PouchState::fromJSON(*created[20].result).setup, PouchSetup::ready);
    // Copying and revealing ask for the login password (PAM); the agent's
    // copy tests run them on this same engine without a cloud.
    ASSERT_TRUE(tuckIn(*agent, "sk-proj-Zt4fJq8N2wXr7LmP0aBcDeFgHiJkLmNoPq", 1)) << agent->stderrText();
    const std::string id = items().at(0).find("id")->asString();
    EXPECT_EQ(*items().at(0).find("title"), JSONValue("deploy"));
    // Nothing tries to sync: the status stays, and the agent says nothing
    // of a sync up to its exit, which comes after whatever the save set
    // going on its main queue.
    const PouchState alone = state();
    EXPECT_EQ(alone.sync.status, SyncState::Status::noAccount);
    EXPECT_FALSE(alone.sync.lastSyncAt.has_value());
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
    EXPECT_EQ(agent->stderrText().find("sync"), std::string::npos) << agent->stderrText();
    agent.reset();

    // A cloud folder is named and the agent starts again: the item stays
    // and goes to the cloud.
    const std::filesystem::path cloud = dir / "cloud-a";
    std::filesystem::create_directories(cloud);
    writeCloudLine(cloud.string());
    agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    ASSERT_TRUE(syncBecomes(SyncState::Status::upToDate)) << agent->stderrText();
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items().at(0).find("id")->asString(), id);
    EXPECT_TRUE(state().sync.lastSyncAt.has_value());
    SqliteCloudDatabase database([cloud] { return std::optional<std::filesystem::path>(cloud); });
    const auto held = database.zoneChanges("Pouch", std::nullopt, 1000);
    EXPECT_GE(held.records.size(), 3u) << "the keyring, this computer and the item's records";

    // The cloud line goes away while it runs: the next send finds no
    // account and the status says so.
    std::filesystem::remove(dir / "config/Morvane/cloud");
    auto pinned = ask({R"({"v":1,"id":23,"op":"update","args":{"id":")" + id + R"(","patch":{"pinned":true}}})"});
    ASSERT_TRUE(pinned[23].ok) << (pinned[23].error ? pinned[23].error->what() : "");
    EXPECT_TRUE(syncBecomes(SyncState::Status::noAccount)) << agent->stderrText();
    stop(agent);

    // Another folder is another account: sync stops, the pouch stays.
    const std::filesystem::path other = dir / "cloud-b";
    std::filesystem::create_directories(other);
    writeCloudLine(other.string());
    agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    EXPECT_TRUE(syncBecomes(SyncState::Status::otherAccount)) << agent->stderrText();
    EXPECT_EQ(items().size(), 1u);
    EXPECT_EQ(state().setup, PouchSetup::ready);
    stop(agent);

    // Its own folder again: sync goes on, with the pin made meanwhile.
    writeCloudLine(cloud.string());
    agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    EXPECT_TRUE(syncBecomes(SyncState::Status::upToDate)) << agent->stderrText();
    EXPECT_EQ(*items().at(0).find("pinned"), JSONValue(true));
    stop(agent);
}

// Whether the process has the PostgreSQL client library mapped; none when
// its map can't be read: the agent is not dumpable, and only root reads the
// map of a process that is not.
std::optional<bool> mapsLibPq(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return std::nullopt;
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libpq.so") != std::string::npos) return true;
    return false;
}

TEST_F(AgentProcessCloud, TheServerLibraryIsLoadedOnlyForAServerLine) {
    // No cloud, and a cloud folder: the agent runs and syncs without libpq.
    const std::filesystem::path cloud = dir / "cloud";
    std::filesystem::create_directories(cloud);
    for (const std::string& line : {std::string(), cloud.string()}) {
        SCOPED_TRACE(line.empty() ? "no cloud" : "a cloud folder");
        if (!line.empty()) writeCloudLine(line);
        auto agent = startAgent();
        ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
        ASSERT_TRUE(testing::eventually([&] { return state().setup == PouchSetup::noPouch; }))
            << agent->stderrText();
        const std::optional<bool> mapped = mapsLibPq(agent->pid());
        if (!mapped) {
            stop(agent);
            GTEST_SKIP() << "only root can read the map of the agent, which is not dumpable";
        }
        EXPECT_FALSE(*mapped);
        stop(agent);
    }
    // A server line: the library is loaded when the agent asks the server.
    writeCloudLine("postgresql://nobody@127.0.0.1:1/none");
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    EXPECT_TRUE(testing::eventually([&] { return mapsLibPq(agent->pid()).value_or(false); }, std::chrono::seconds(30)))
        << agent->stderrText();
    stop(agent);
}

TEST_F(AgentProcess, PreviewRunsOnTheSamplesWithoutKeyringOrPam) {
    // No session bus, so no Secret Service: only the preview pouch can serve.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus");
    env["MORVANE_PREVIEW"] = "1";
    env["MORVANE_PREVIEW_PASTEBOARD"] = "preview-test";
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    auto answers = ask({R"({"v":1,"id":1,"op":"state","args":{}})", R"({"v":1,"id":2,"op":"items","args":{}})",
                        R"({"v":1,"id":3,"op":"copy","args":{"id":"B4C6D8F0H2J4K6M8N0P2Q4R6S8"}})"});
    ASSERT_EQ(answers.size(), 3u) << agent->stderrText();
    ASSERT_TRUE(answers[1].ok && answers[1].result) << agent->stderrText();
    const auto state = PouchState::fromJSON(*answers[1].result);
    EXPECT_TRUE(state.exists);
    EXPECT_FALSE(state.locked);
    EXPECT_EQ(state.count, 26);
    EXPECT_EQ(state.thisMac, "mina-desktop");
    ASSERT_TRUE(answers[2].ok && answers[2].result);
    const auto& items = answers[2].result->find("items")->asArray();
    ASSERT_EQ(items.size(), 26u);
    EXPECT_EQ(*items.front().find("title"), JSONValue("OpenAI API key"));
    EXPECT_EQ(*items.back().find("title"), JSONValue("Door code at studio"));
    // A copy's presence check is simulated: no password prompt, no PAM.
    EXPECT_TRUE(answers[3].ok) << (answers[3].error ? answers[3].error->what() : "");
    EXPECT_NE(agent->stderrText().find("MorvaneAgent: preview pouch"), std::string::npos) << agent->stderrText();
    EXPECT_EQ(agent->stderrText().find("can't open"), std::string::npos) << agent->stderrText();

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
}

TEST_F(AgentProcess, WhatAProcessWroteBeforeRunningTheSignedProgramIsNeverServed) {
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus");
    env["MORVANE_PREVIEW"] = "1";
    env["MORVANE_PREVIEW_PASTEBOARD"] = "preview-exec-test";
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    // The signed program the attacker runs in its place, and the attacker.
    const std::string signedProgram = dir / "signed-program";
    testing::copyProgram(MORVANE_EXEC_AFTER_WRITE, signedProgram);
    team.sign(signedProgram, "dev.morvane.app");
    const std::string attacker = dir / "attacker";
    testing::copyProgram(MORVANE_EXEC_AFTER_WRITE, attacker);
    const std::string hello = R"({"v":1,"id":1,"op":"hello","args":{}})";
    const std::string items = R"({"v":1,"id":2,"op":"items","args":{}})";

    // Writes hello and items, forks a reader that keeps the socket, and runs
    // the signed program in its place with the same pid. The agent is held
    // stopped meanwhile, so that its check meets the signed program every
    // time (the attacker's best case).
    const auto runs = [](pid_t pid, const std::string& program) {
        char target[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        return n > 0 && std::string(target, static_cast<std::size_t>(n)) == program;
    };
    // A process's state letter from /proc (T: stopped).
    const auto stateOf = [](pid_t pid) { return testing::processState("/proc/" + std::to_string(pid) + "/stat"); };
    int admitted = 0;
    int served = 0;
    for (int round = 0; round < 50; ++round) {
        agent->signal(SIGSTOP);
        // A stop takes effect when the agent is next scheduled, which on a
        // busy machine can be after the attack has begun.
        ASSERT_TRUE(testing::eventually([&] { return stateOf(agent->pid()) == 'T'; })) << "round " << round;
        Process attack({attacker, "attack", socket, signedProgram, hello, items}, env);
        const bool swapped = testing::eventually([&] { return runs(attack.pid(), signedProgram); });
        agent->signal(SIGCONT);
        EXPECT_TRUE(swapped) << "round " << round;
        EXPECT_EQ(attack.exitStatus(), 0) << "round " << round;
        const std::string out = attack.stdoutText();
        if (out.find(R"("id":2)") != std::string::npos) ++served;
        else if (out.empty()) ++admitted;
        else EXPECT_EQ(out, WireServer::refusalLine() + "\n") << "round " << round;
    }
    EXPECT_EQ(served, 0) << "of 50; " << admitted << " admitted";
    std::cout << "exec after writing against the agent: " << admitted << " of 50 admitted, " << served
              << " served\n";

    // A signed client speaking for itself is served after its greeting.
    const std::string signedProbe = dir / "signed-probe";
    testing::copyProgram(MORVANE_AGENT_PROBE, signedProbe);
    team.sign(signedProbe, "dev.morvane.app");
    Process own({signedProbe, "greet", socket, "1", items}, env);
    EXPECT_EQ(own.exitStatus(), 0);
    const auto answer = WireResponse::fromLine(own.stdoutText());
    EXPECT_EQ(answer.id, 2);
    ASSERT_TRUE(answer.ok && answer.result) << own.stdoutText();
    EXPECT_EQ(answer.result->find("items")->asArray().size(), 26u);

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
}

TEST_F(AgentProcess, CodeCopiedIntoMemoryNoFileBacksIsNeverServed) {
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus");
    env["MORVANE_PREVIEW"] = "1";
    env["MORVANE_PREVIEW_PASTEBOARD"] = "preview-hiding-test";
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    // The signed window client with a library preloaded that copies itself
    // into anonymous memory or a memfd, unmaps its file, then greets and
    // asks for the items, with its hello or once it is answered.
    // A copy: LD_PRELOAD can't name a path with a space, as the build's may be.
    const std::string hidingLibrary = dir / "libhiding.so";
    testing::copyProgram(MORVANE_HIDING_PRELOAD, hidingLibrary);
    for (const char* in : {"anonymous", "memfd"}) {
        for (const char* ask : {"before", "after"}) {
            Env hiding = env;
            hiding["LD_PRELOAD"] = hidingLibrary;
            hiding["ASAN_OPTIONS"] += hiding["ASAN_OPTIONS"].empty() ? "verify_asan_link_order=0"
                                                                     : ":verify_asan_link_order=0";
            hiding["MORVANE_HIDE_SOCKET"] = socket;
            hiding["MORVANE_HIDE_IN"] = in;
            hiding["MORVANE_HIDE_ASK"] = ask;
            Process hidden({client, socket, R"({"v":1,"id":2,"op":"items","args":{}})"}, hiding);
            EXPECT_EQ(hidden.exitStatus(), 0) << in << " " << ask << ": " << hidden.stderrText();
            EXPECT_EQ(hidden.stdoutText(), WireServer::refusalLine() + "\n") << in << ", asking " << ask;
        }
    }
    // The same client without it is served.
    const auto answers = ask({R"({"v":1,"id":2,"op":"items","args":{}})"});
    ASSERT_TRUE(answers.contains(2) && answers.at(2).ok && answers.at(2).result);
    EXPECT_EQ(answers.at(2).result->find("items")->asArray().size(), 26u);

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
}

TEST_F(AgentProcess, ALibraryTheSessionPreloadsIntoEveryProgramIsNoForeignCode) {
    // The test library counts as a system library only from a folder of
    // root's (the build tree may lie in /tmp, which anyone may write to).
    testing::SystemPlace system;
    const std::string library = system.copyOf(MORVANE_PEER_PRELOAD);
    if (library.empty()) GTEST_SKIP() << system.problem();
    // A session that preloads a library into every program starts the
    // agent with it, and the window app too. The agent makes itself not
    // dumpable at once; run as an ordinary user, it can't read its own
    // /proc files after that.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus");
    env["MORVANE_PREVIEW"] = "1";
    env["MORVANE_PREVIEW_PASTEBOARD"] = "preview-session-preload-test";
    env["LD_PRELOAD"] = library;
    env["ASAN_OPTIONS"] += env["ASAN_OPTIONS"].empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    const std::string items = R"({"v":1,"id":2,"op":"items","args":{}})";
    for (const bool preloaded : {true, false}) {
        if (!preloaded) env.erase("LD_PRELOAD");
        const auto answers = ask({items});
        ASSERT_TRUE(answers.contains(2) && answers.at(2).ok && answers.at(2).result)
            << (preloaded ? "with" : "without") << " the session's library";
        EXPECT_EQ(answers.at(2).result->find("items")->asArray().size(), 26u);
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
}

// Another program of this user: it takes the agent's name on the session
// bus and answers every TuckIn call, counting them.
class NameHolder {
public:
    explicit NameHolder(const std::string& address) {
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        bus_ = dbus_connection_open_private(address.c_str(), &error);
        if (bus_ && dbus_bus_register(bus_, &error)) {
            dbus_connection_set_exit_on_disconnect(bus_, FALSE);
            holds_ = dbus_bus_request_name(bus_, "dev.morvane.Agent", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
                     DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
            dbus_connection_add_filter(bus_, &NameHolder::filter, this, nullptr);
            thread_ = std::thread([this] {
                while (!stop_ && dbus_connection_read_write_dispatch(bus_, 20)) {
                }
            });
        }
        dbus_error_free(&error);
    }
    ~NameHolder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_) {
            dbus_connection_close(bus_);
            dbus_connection_unref(bus_);
        }
    }
    NameHolder(const NameHolder&) = delete;
    NameHolder& operator=(const NameHolder&) = delete;

    bool holds() const { return holds_; }
    std::atomic<int> calls{0};

private:
    static DBusHandlerResult filter(DBusConnection* bus, DBusMessage* message, void* self) {
        if (!dbus_message_is_method_call(message, "dev.morvane.Agent", "TuckIn"))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        ++static_cast<NameHolder*>(self)->calls;
        DBusMessage* reply = dbus_message_new_method_return(message);
        if (reply) {
            dbus_connection_send(bus, reply, nullptr);
            dbus_message_unref(reply);
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection* bus_ = nullptr;
    bool holds_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The command a desktop shortcut runs asks this user's agent to open the
// card over the session bus; with no agent it says so and fails.
TEST_F(AgentProcess, TheTuckInCommandOpensTheRunningAgentsCardAndSaysWhenNoneRuns) {
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    ASSERT_TRUE(agent->waitForStderr("MorvaneAgent: login item "));
    EXPECT_EQ(shownFloatingWindowsOf(agent->pid()), 0u);

    Process command({MORVANE_TUCK_IN_PROGRAM}, env);
    EXPECT_EQ(command.exitStatus(), 0) << command.stderrText();
    EXPECT_EQ(command.stderrText(), "");
    EXPECT_TRUE(testing::eventually([&] { return shownFloatingWindowsOf(agent->pid()) == 1; }))
        << "the card did not open";

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
    for (const auto& [lang, line] : {std::pair{"C.UTF-8", "morvane-tuck-in: Morvane isn't running.\n"},
                                     std::pair{"ko_KR.UTF-8", "morvane-tuck-in: 모르베인이 실행되고 있지 않습니다.\n"}}) {
        env["LANG"] = lang;
        Process none({MORVANE_TUCK_IN_PROGRAM}, env);
        EXPECT_EQ(none.exitStatus(), 1) << lang;
        EXPECT_EQ(none.stderrText(), line);
        EXPECT_EQ(none.stdoutText(), "");
    }

    // Another program holds the agent's name and would answer: it is not
    // called, and the command says so.
    NameHolder holder(env["DBUS_SESSION_BUS_ADDRESS"]);
    ASSERT_TRUE(holder.holds());
    env["LANG"] = "C.UTF-8";
    Process other({MORVANE_TUCK_IN_PROGRAM}, env);
    EXPECT_EQ(other.exitStatus(), 1);
    EXPECT_EQ(other.stderrText(),
              "morvane-tuck-in: Another program has taken Morvane's name on the session bus, so the card wasn't "
              "opened.\n");
    EXPECT_EQ(holder.calls, 0);
}

TEST_F(AgentProcess, TwentyClientsAskingToAddAFileGetOneDialogThatGoesWithThem) {
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    ASSERT_TRUE(agent->waitForStderr("MorvaneAgent: login item "));
    const std::string signedProbe = dir / "signed-probe";
    testing::copyProgram(MORVANE_AGENT_PROBE, signedProbe);
    team.sign(signedProbe, "dev.morvane.app");
    const std::size_t before = shownWindowsOf(agent->pid());
    const std::size_t floatingBefore = shownFloatingWindowsOf(agent->pid());

    // Each asks, is answered, and stays connected waiting for more.
    std::vector<std::unique_ptr<Process>> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(std::make_unique<Process>(
            std::vector<std::string>{signedProbe, "greet", socket, "1000",
                                     R"({"v":1,"id":)" + std::to_string(i + 1) + R"(,"op":"addFile","args":{}})"},
            env));
    EXPECT_TRUE(testing::eventually([&] {
        for (auto& client : clients) {
            if (client->stdoutText().find(R"("ok":true)") == std::string::npos) return false;
        }
        return true;
    }, std::chrono::seconds(30))) << "not every addFile was answered";
    // Every request was handled on the agent's main thread before its
    // answer went out, and every window it makes goes over its one X
    // connection, whose requests the server carries out in order: a card
    // asked for after all the answers is mapped after any dialog they
    // opened. Once the card shows, the dialogs are all there to count.
    ASSERT_TRUE(ask({R"({"v":1,"id":21,"op":"tuckIn","args":{}})"})[21].ok);
    EXPECT_TRUE(testing::eventually([&] { return shownFloatingWindowsOf(agent->pid()) > floatingBefore; }))
        << "the card did not open";
    EXPECT_EQ(shownWindowsOf(agent->pid()), before + 1) << "one open dialog for all of them";

    // They go: the dialog goes with them.
    clients.clear();
    EXPECT_TRUE(testing::eventually([&] { return shownWindowsOf(agent->pid()) == before; }))
        << "the dialog outlived its requesters";

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
}

TEST_F(AgentProcess, SigtermShutsDownTheRunningAgent) {
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    ASSERT_TRUE(agent->waitForStderr("MorvaneAgent: login item not an app bundle\n"));
    // A crash of the running agent writes no core file.
    std::ifstream limits("/proc/" + std::to_string(agent->pid()) + "/limits");
    std::string line;
    bool coreSeen = false;
    while (std::getline(limits, line)) {
        if (!line.starts_with("Max core file size")) continue;
        coreSeen = true;
        std::istringstream fields(line.substr(std::string("Max core file size").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_EQ(soft, "0");
        EXPECT_EQ(hard, "0");
    }
    EXPECT_TRUE(coreSeen);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
    EXPECT_FALSE(socketExists(socket));
    EXPECT_EQ(agent->stderrText(), "MorvaneAgent: login item not an app bundle\n");
}

TEST_F(AgentProcess, AClosedTerminalSighupShutsDownInOrder) {
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    agent->signal(SIGHUP);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
    EXPECT_FALSE(socketExists(socket)) << "the shutdown did not run";
}

// A Wayland session that is not KDE, where the hot key goes through the
// desktop portal: the bus has to start the portal first, which takes its
// time (here: until the test lets it go, and then it offers nothing). The
// socket answers as soon as it does without a portal, and meanwhile the
// X11 grab holds the key without the notice that only it does.
TEST_F(AgentProcess, AColdPortalHoldsUpNeitherTheSocketNorSendsThePersonTheGrabsNotice) {
    const char* services = std::getenv("MORVANE_TEST_BUS_SERVICES");
    if (!services) GTEST_SKIP() << "needs the test bus's service folder (tests/with-session.sh)";
    env["XDG_SESSION_TYPE"] = "wayland";
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    const auto timeToSocket = [&](Process& agent) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitForSocket(agent)) << agent.stderrText();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    // The hello's answer has been through the agent's main loop, after
    // everything its start showed.
    const auto hello = [&] { EXPECT_EQ(ask({R"({"v":1,"id":1,"op":"hello","args":{}})"}).size(), 1u); };

    auto plain = startAgent();
    const auto withoutPortal = timeToSocket(*plain);
    plain->signal(SIGTERM);
    EXPECT_EQ(plain->exitStatus(), 0) << plain->stderrText();

    const std::filesystem::path started = dir / "portal-starting", go = dir / "portal-go";
    const std::filesystem::path file = std::filesystem::path(services) / "org.freedesktop.portal.Desktop.service";
    {
        std::ofstream out(file);
        // Bounded by itself, so a portal the bus starts again for a later
        // agent (before it has read that the file is gone) never outlives
        // the test run: the bus kills a service that takes too long to
        // start outright, which would leave a child of a wrapper running.
        // It lets go of the bus's output at once, so nothing waiting for the
        // test's output waits for it.
        out << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/sh -c 'exec </dev/null >/dev/null "
               "2>&1; touch "
            << started.string() << "; n=0; while [ ! -e " << go.string()
            << " ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n + 1)); done'\n";
    }
    auto cold = startAgent();
    const auto withColdPortal = timeToSocket(*cold);
    hello();
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); })) << "the portal was asked";
    EXPECT_EQ(testing::viewableWindowsOf(cold->pid()), 0) << "the notice came before the portal answered";
    std::cout << "socket answered " << withoutPortal.count() << " ms after the start without a portal, "
              << withColdPortal.count() << " ms with a cold one" << std::endl;
    RecordProperty("socket_ms_without_portal", static_cast<int>(withoutPortal.count()));
    RecordProperty("socket_ms_cold_portal", static_cast<int>(withColdPortal.count()));
    std::ofstream(go.string()).put('\n');
    cold->signal(SIGTERM);
    EXPECT_EQ(cold->exitStatus(), 0) << cold->stderrText();
    std::filesystem::remove(file);
}


// A Wayland session with XWayland: Qt left to itself tries its Wayland
// platform first (and says so on failure); the agent asks for X11 instead.
// Without any X display it says that it needs one and ends.
TEST_F(AgentProcess, RunsOnX11InAWaylandSessionAndNamesWhatItNeedsWithoutOne) {
    env.erase("QT_QPA_PLATFORM");
    env["WAYLAND_DISPLAY"] = "wayland-morvane-test";
    env["XDG_SESSION_TYPE"] = "wayland";
    ASSERT_FALSE(env["DISPLAY"].empty()) << "run through tests/with-session.sh";
    auto agent = startAgent();
    ASSERT_TRUE(waitForSocket(*agent)) << agent->stderrText();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->exitStatus(), 0) << agent->stderrText();
    EXPECT_EQ(agent->stderrText().find("wayland"), std::string::npos) << agent->stderrText();

    env.erase("DISPLAY");
    for (const auto& [lang, line] : {std::pair{"C.UTF-8", needsX11Line(Language::en)},
                                     std::pair{"ko_KR.UTF-8", needsX11Line(Language::ko)}}) {
        env["LANG"] = lang;
        Process without({MORVANE_AGENT_PROGRAM}, env);
        EXPECT_EQ(without.exitStatus(), 1) << lang;
        EXPECT_EQ(without.stderrText(), line);
        EXPECT_FALSE(socketExists(socket)) << lang;
    }
}

}  // namespace
}  // namespace morvane
