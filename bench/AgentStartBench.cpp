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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double helloMs = 0;
    long idleKiB = 0;
    bool answeredHello = false;
};

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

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

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

std::optional<Run> runOnce(const std::string& program) {
    char tmpl[] = "/tmp/morvane-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
    const std::filesystem::path dir = tmpl;
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    const std::string socket = (dir / "run" / "agent.sock").string();

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "MORVANE_"})
            if (entry.starts_with(drop)) goto skip;
        env.push_back(entry);
    skip:;
    }
    env.push_back("HOME=" + dir.string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    env.push_back("MORVANE_SOCKET=" + socket);
    env.push_back("MORVANE_DEV=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execve(argv[0], argv, envp.data());
        ::_exit(121);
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
