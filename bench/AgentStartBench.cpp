// The agent's start-up: the time from starting the MorvaneAgent process to
// its socket answering `hello`, and its resident memory once idle.
//
//   bench_agent_start [runs (5)] [agent program]
//
// Needs what the agent needs: a display and a session bus with a Secret
// Service (tests/with-session.sh gives a private set). Each run gets
// fresh folders and its own socket; no pouch is made, so no password
// hashing is timed. The bench is an unsigned client: only a development
// build of the agent (-DMORVANE_DEV_BUILD=ON, run with MORVANE_DEV=1)
// answers its `hello`; a release agent refuses it, which the bench reports.
// Build in Release for meaningful figures.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/AgentProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::bench::connectTo;
using morvane::bench::residentKiB;

struct Run {
    double helloMs = 0;
    long idleKiB = 0;
    bool answeredHello = false;
};

// The first answer the agent sends back (events skipped), or none within
// the deadline.
std::optional<std::string> hello(int fd, Clock::time_point deadline) {
    const std::string line = "{\"v\":1,\"id\":1,\"op\":\"hello\",\"args\":{}}\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
    std::string buffer;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string answer = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (answer.find("\"event\":") == std::string::npos) return answer;
        }
    }
    return std::nullopt;
}

std::optional<Run> runOnce(const std::string& program) {
    char tmpl[] = "/tmp/morvane-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
    const std::filesystem::path dir = tmpl;
    const std::string socket = (dir / "run" / "agent.sock").string();

    const auto start = Clock::now();
    const pid_t pid = morvane::bench::spawnAgent(program, dir, socket);
    if (pid < 0) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return std::nullopt;
    }
    std::optional<Run> run;
    const auto deadline = start + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        const int fd = connectTo(socket);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        const auto answer = hello(fd, deadline);
        const auto answered = Clock::now();
        ::close(fd);
        if (!answer) break;
        run = Run{};
        run->helloMs = std::chrono::duration<double, std::milli>(answered - start).count();
        run->answeredHello = answer->find("\"ok\":true") != std::string::npos;
        break;
    }
    if (run) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // settle: the engine's start, the first timers
        run->idleKiB = residentKiB(pid);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
#ifdef MORVANE_AGENT_PROGRAM
    std::string program = argc > 2 ? argv[2] : MORVANE_AGENT_PROGRAM;
#else
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_agent_start [runs] <agent program>\n");
        return 2;
    }
    std::string program = argv[2];
#endif
    std::vector<double> times;
    std::vector<long> memory;
    bool refused = false;
    for (int i = 0; i < runs; ++i) {
        const auto run = runOnce(program);
        if (!run) {
            std::fprintf(stderr, "bench_agent_start: run %d: the agent did not answer (display, bus and Secret "
                                 "Service present?)\n", i + 1);
            return 1;
        }
        refused = refused || !run->answeredHello;
        times.push_back(run->helloMs);
        memory.push_back(run->idleKiB);
        std::printf("run %d: %.1f ms to the first answer, %ld KiB resident when idle\n", i + 1, run->helloMs,
                    run->idleKiB);
    }
    std::sort(times.begin(), times.end());
    std::sort(memory.begin(), memory.end());
    std::printf("start to hello: median %.1f ms, best %.1f ms (aim: under 150 ms)\n", times[times.size() / 2],
                times.front());
    std::printf("idle resident memory: median %.1f MiB\n", static_cast<double>(memory[memory.size() / 2]) / 1024.0);
    if (refused)
        std::printf("note: the agent refused this unsigned client (a release build); the time is to its refusal "
                    "line\n");
    return 0;
}
