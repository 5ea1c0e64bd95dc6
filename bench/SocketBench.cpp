// Requests per second over the agent's socket server.
//
//   bench_socket [clients (32)] [requests per client (10000)] [agent program]
//
// Serves a temporary socket with a stand-in dispatcher that answers `state`
// on the main executor (a thread draining a ManualExecutor, as the agent's
// main loop would), then measures one connection alone and all clients at
// once. Every answer is checked to belong to its own request and
// connection, and the descriptor count must be back where it started.
// With an agent program (a development build, run with MORVANE_DEV=1 so
// that this unsigned bench is let in; it needs a display and a session bus,
// see tests/with-session.sh) the same load goes to the real agent in fresh
// folders, and both sets of figures are printed side by side with resident
// memory before the load, right after it, and two seconds later (the agent's
// own for the agent, this process's for the stand-in).
// Build in Release for meaningful figures.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PouchUI/Core/Socket/SocketServer.h"
#include "bench/AgentProcess.h"
#include "model/Async/Executor.h"


namespace {

using namespace morvane;
using bench::connectTo;
using bench::residentKiB;
using Clock = std::chrono::steady_clock;

// Answers every request with a success carrying its id.
class StateLines final : public WireLines {
public:
    void handle(PeerChannel, std::string line, std::function<void(std::string)> answer,
                std::shared_ptr<Cancellation>) override {
        const auto at = line.find("\"id\":");
        const long id = at == std::string::npos ? 0 : std::strtol(line.c_str() + at + 5, nullptr, 10);
        answer("{\"id\":" + std::to_string(id) +
               ",\"ok\":true,\"result\":{\"count\":3,\"exists\":true,\"locked\":false},\"v\":1}");
    }
};

std::size_t openDescriptors() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// One client: a writer sends every request while this thread reads the
// answers; true when each id came back exactly once.
bool runClient(const std::string& path, long base, long requests) {
    const int fd = connectTo(path);
    if (fd < 0) return false;
    std::thread writer([fd, base, requests] {
        std::string batch;
        for (long i = 0; i < requests; ++i) {
            batch += "{\"args\":null,\"id\":" + std::to_string(base + i) + ",\"op\":\"state\",\"v\":1}\n";
            if (batch.size() > 16384 || i + 1 == requests) {
                std::size_t sent = 0;
                while (sent < batch.size()) {
                    const ssize_t n = ::send(fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    sent += static_cast<std::size_t>(n);
                }
                batch.clear();
            }
        }
    });
    std::vector<bool> seen(static_cast<std::size_t>(requests), false);
    long answered = 0;
    bool ok = true;
    std::string buffer;
    char chunk[65536];
    while (answered < requests) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            // The agent's events are no answers.
            if (buffer.compare(start, 9, "{\"event\":") == 0) continue;
            const long id = std::strtol(buffer.c_str() + start + 6, nullptr, 10) - base;
            if (id < 0 || id >= requests || seen[static_cast<std::size_t>(id)]) {
                ok = false;
            } else {
                seen[static_cast<std::size_t>(id)] = true;
            }
            ++answered;
        }
        buffer.erase(0, start);
    }
    writer.join();
    ::close(fd);
    return ok && answered == requests;
}

struct Figures {
    double oneRate = 0;
    double allRate = 0;
    long before = -1, after = -1, settled = -1;
    bool ok = true;
};

double rate(long total, Clock::duration took) {
    return static_cast<double>(total) / std::chrono::duration<double>(took).count();
}

// One connection alone, then all clients at once, against the server at
// `path`; memory of process `pid`.
Figures load(const std::string& path, long clients, long requests, pid_t pid) {
    Figures f;
    f.before = residentKiB(pid);
    auto t0 = Clock::now();
    f.ok = runClient(path, 0, requests) && f.ok;
    f.oneRate = rate(requests, Clock::now() - t0);
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    t0 = Clock::now();
    for (long c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            if (!runClient(path, (c + 1) * 10000000L, requests)) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    f.allRate = rate(clients * requests, Clock::now() - t0);
    f.after = residentKiB(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    f.settled = residentKiB(pid);
    if (failures != 0) {
        std::fprintf(stderr, "%ld connections lost or mixed up answers\n", failures.load());
        f.ok = false;
    }
    return f;
}

// The agent started in fresh folders with its socket at `socket`; its pid,
// or -1 when it did not answer a connection within 20 s.
pid_t startAgent(const std::string& program, const std::filesystem::path& dir, const std::string& socket) {
    const pid_t pid = bench::spawnAgent(program, dir, socket);
    if (pid < 0) return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        const int fd = connectTo(socket);
        if (fd >= 0) {
            ::close(fd);
            // Settle: the engine's start and its first timers.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

void printSideBySide(long clients, long requests, const Figures& standIn, const std::optional<Figures>& agent) {
    std::printf("%-34s %14s %14s\n", "", "stand-in", agent ? "agent" : "");
    auto row = [&](const char* what, double a, std::optional<double> b, const char* format) {
        std::printf("%-34s ", what);
        std::printf(format, a);
        if (b) {
            std::printf(" ");
            std::printf(format, *b);
        }
        std::printf("\n");
    };
    auto opt = [&](double Figures::*field) -> std::optional<double> {
        if (!agent) return std::nullopt;
        return (*agent).*field;
    };
    auto optKiB = [&](long Figures::*field) -> std::optional<double> {
        if (!agent) return std::nullopt;
        return static_cast<double>((*agent).*field) / 1024.0;
    };
    char label[80];
    std::snprintf(label, sizeof label, "one connection, requests/s");
    row(label, standIn.oneRate, opt(&Figures::oneRate), "%14.0f");
    std::snprintf(label, sizeof label, "%ld x %ld at once, requests/s", clients, requests);
    row(label, standIn.allRate, opt(&Figures::allRate), "%14.0f");
    row("resident before, MiB", static_cast<double>(standIn.before) / 1024.0, optKiB(&Figures::before), "%14.1f");
    row("resident right after, MiB", static_cast<double>(standIn.after) / 1024.0, optKiB(&Figures::after), "%14.1f");
    row("resident 2 s after, MiB", static_cast<double>(standIn.settled) / 1024.0, optKiB(&Figures::settled),
        "%14.1f");
}

}  // namespace

int main(int argc, char** argv) {
    const long clients = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 32;
    const long requests = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10000;
    if (clients < 1 || requests < 1) {
        std::fprintf(stderr, "usage: %s [clients] [requests per client] [agent program]\n", argv[0]);
        return 2;
    }

    char tmpl[] = "/tmp/mvbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string folder = tmpl;
    const std::string path = folder + "/agent.sock";

    ManualExecutor main;
    std::atomic<bool> stop{false};
    std::thread mainThread([&] {
        while (!stop) {
            main.waitForWork(std::chrono::milliseconds(5));
            main.drain();
        }
    });

    const std::size_t before = openDescriptors();
    bool ok = true;
    Figures standIn;
    {
        // The bench itself is an unsigned program of this user: it comes in
        // under the development allowance, as a development build would.
        WireServer server(path, PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(),
                          std::make_shared<StateLines>(), main);
        server.start();

        standIn = load(path, clients, requests, ::getpid());
        ok = standIn.ok;
        server.stop();
    }
    stop = true;
    mainThread.join();
    const std::size_t after = openDescriptors();
    if (after != before) {
        std::fprintf(stderr, "descriptors: %zu before, %zu after\n", before, after);
        ok = false;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);

    std::optional<Figures> agent;
    if (argc > 3) {
        char agentTmpl[] = "/tmp/mvbench-agent-XXXXXX";
        if (::mkdtemp(agentTmpl) == nullptr) return 1;
        const std::filesystem::path dir = agentTmpl;
        const std::string socket = (dir / "run" / "agent.sock").string();
        const pid_t pid = startAgent(argv[3], dir, socket);
        if (pid < 0) {
            std::fprintf(stderr, "the agent did not answer (display, bus and Secret Service present?)\n");
            ok = false;
        } else {
            agent = load(socket, clients, requests, pid);
            ok = agent->ok && ok;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir, ec);
    }
    printSideBySide(clients, requests, standIn, agent);
    std::printf("%s\n", ok ? "all answered, none mixed up, no descriptor leaked" : "FAILED");
    return ok ? 0 : 1;
}
