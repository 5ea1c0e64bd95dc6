// A long mixed load on the real agent, printing its resident memory every
// minute, to tell a leak (memory that keeps rising) from a level the agent
// settles at (history lines are capped, buffers are reused).
//
//   bench_soak [minutes (60)] [preview | pouch (preview)] [agent program ("" for this build's)]
//              [seconds per line (60)]
//
// The agent runs in fresh folders with its own socket; the bench is an
// unsigned client, so it needs a development build of the agent
// (MORVANE_DEV=1 is set for it) and what the agent needs: a display and a
// session bus (tests/with-session.sh gives a private set).
//
// "preview" runs the agent on its sample pouch (no keyring or PAM): the
// mix lists, renames, deletes, restores and undoes items, copies values,
// reads the history, the settings and the devices, asks the state, opens
// the capture card and closes it, and connects and leaves. "pouch" makes a real pouch in the private keyring
// and runs the same mix without the item changes and copies (it has no
// items). Each line: minutes, RSS in MiB, requests so far, failed answers.
// Build in Release for meaningful figures.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/AgentProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::bench::connectTo;
using morvane::bench::residentKiB;

// One connection speaking one request at a time.
class Client {
public:
    explicit Client(const std::string& socket) : fd_(connectTo(socket)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // The answer line to one request (events skipped); none when the agent
    // did not answer within 30 s.
    std::optional<std::string> ask(const std::string& op, const std::string& args) {
        const long id = ++id_;
        const std::string line =
            "{\"args\":" + args + ",\"id\":" + std::to_string(id) + ",\"op\":\"" + op + "\",\"v\":1}\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return std::nullopt;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                std::string answer = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (answer.find("\"event\":") != std::string::npos && answer.find("\"id\":") == std::string::npos)
                    continue;  // an event, no answer
                return answer;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    int fd_;
    long id_ = 0;
    std::string buffer_;
};

bool succeeded(const std::optional<std::string>& answer) {
    return answer && answer->find("\"ok\":true") != std::string::npos;
}

// The ids of the live items in an `items` answer.
std::vector<std::string> idsIn(const std::string& answer) {
    std::vector<std::string> ids;
    for (std::size_t at = 0; (at = answer.find("\"id\":\"", at)) != std::string::npos;) {
        at += 6;
        const auto end = answer.find('"', at);
        if (end == std::string::npos) break;
        ids.push_back(answer.substr(at, end - at));
        at = end;
    }
    return ids;
}

// The undo token of an answer, if any.
std::optional<std::string> undoIn(const std::string& answer) {
    const auto at = answer.find("\"undo\":\"");
    if (at == std::string::npos) return std::nullopt;
    const auto end = answer.find('"', at + 8);
    return answer.substr(at + 8, end - at - 8);
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const std::string mode = argc > 2 ? argv[2] : "preview";
    const std::string program = argc > 3 && argv[3][0] != 0 ? argv[3] :
#ifdef MORVANE_AGENT_PROGRAM
                                         MORVANE_AGENT_PROGRAM;
#else
                                         "";
#endif
    const int lineSeconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 60;
    if (program.empty() || (mode != "preview" && mode != "pouch")) {
        std::fprintf(stderr, "usage: bench_soak [minutes] [preview | pouch] [agent program] [seconds per line]\n");
        return 2;
    }

    char tmpl[] = "/tmp/mvsoak-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir = tmpl;
    const std::string socket = (dir / "agent.sock").string();
    if (mode == "preview") {
        ::setenv("MORVANE_PREVIEW", "1", 1);
        ::setenv("MORVANE_PREVIEW_PASTEBOARD", "soak", 1);
    }
    const pid_t agent = morvane::bench::spawnAgent(program, dir, socket);
    std::unique_ptr<Client> client;
    for (int k = 0; k < 300 && !(client && client->ok()); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client = std::make_unique<Client>(socket);
    }
    const auto helloAnswer = client->ok() ? client->ask("hello", "{}") : std::nullopt;
    if (!succeeded(helloAnswer)) {
        std::fprintf(stderr, "the agent did not answer hello (a development build is needed): %s\n",
                     helloAnswer ? helloAnswer->c_str() : "no answer");
        ::kill(agent, SIGTERM);
        return 1;
    }
    if (mode == "pouch" && !succeeded(client->ask("createPouch", "{}")))
        std::fprintf(stderr, "no pouch was made; the mix runs on an empty agent\n");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the start settles

    std::mt19937 random(1);
    long requests = 0, failures = 0;
    std::map<std::string, long> failedOps;
    std::vector<std::string> ids;
    std::vector<std::string> undos;
    const auto request = [&](const std::string& op, const std::string& args) {
        ++requests;
        auto answer = client->ask(op, args);
        if (!succeeded(answer)) {
            ++failures;
            ++failedOps[op];
        }
        return answer;
    };
    const auto print = [&](double at) {
        std::printf("%6.1f min  %7.1f MiB  %9ld requests  %ld failed\n", at, residentKiB(agent) / 1024.0, requests,
                    failures);
        std::fflush(stdout);
    };
    print(0);
    const auto start = Clock::now();
    auto nextLine = start + std::chrono::seconds(lineSeconds);
    const auto end = start + std::chrono::minutes(minutes);
    long round = 0;
    while (Clock::now() < end) {
        ++round;
        request("state", "{}");
        if (auto items = request("items", "{}")) ids = idsIn(*items);
        request("history", "{\"limit\":50}");
        if (round % 5 == 0) request("settings", "{}");
        if (round % 7 == 0) request("devices", "{}");
        if (mode == "preview" && !ids.empty()) {
            const std::string& id = ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(random)];
            switch (round % 6) {
                case 0:
                    request("update", "{\"id\":\"" + id + "\",\"patch\":{\"title\":\"Soak " + std::to_string(round) +
                                          "\"}}");
                    break;
                case 1:
                    if (auto a = request("delete", "{\"id\":\"" + id + "\"}"))
                        if (auto token = undoIn(*a)) undos.push_back(*token);
                    break;
                case 2:
                    if (!undos.empty()) {
                        request("undo", "{\"token\":\"" + undos.back() + "\"}");
                        undos.pop_back();
                    }
                    break;
                case 3:
                    request("copy", "{\"id\":\"" + id + "\"}");
                    break;
                case 4:
                    if (auto deleted = request("items", "{\"deleted\":true}"))
                        for (const auto& gone : idsIn(*deleted)) request("restore", "{\"id\":\"" + gone + "\"}");
                    break;
                default:
                    break;
            }
        }
        if (round % 10 == 0) {
            // The capture card opens and the session's end closes it again.
            request("tuckIn", "{}");
            request("sessionEnded", "{}");
        }
        if (round % 50 == 0) {
            // A client that comes, asks and leaves.
            Client passing(socket);
            if (passing.ok()) {
                ++requests;
                if (!succeeded(passing.ask("hello", "{}"))) ++failures;
            }
        }
        if (Clock::now() >= nextLine) {
            print(std::chrono::duration<double>(Clock::now() - start).count() / 60.0);
            nextLine += std::chrono::seconds(lineSeconds);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    print(std::chrono::duration<double>(Clock::now() - start).count() / 60.0);
    for (const auto& [op, count] : failedOps) std::printf("failed %s: %ld\n", op.c_str(), count);

    client.reset();
    ::kill(agent, SIGTERM);
    int status = 0;
    ::waitpid(agent, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failures == 0 ? 0 : 1;
}
