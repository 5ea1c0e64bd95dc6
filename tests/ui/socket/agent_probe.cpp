// A small program the socket and agent-environment tests run as a separate
// process:
//
//   agent_probe connect <socket> <answers> [line ...]
//       connects, sends each line followed by a line feed, then prints every
//       line it receives until it has <answers> of them or the stream ends;
//       exit 0, or 3 when it cannot connect.
//   agent_probe lock <lock path>
//       takes the single-instance lock as the agent does: when another holds
//       it, writes the agent's leaving line to standard error and exits 0;
//       otherwise prints "held" and keeps the lock until standard input ends.
//   agent_probe signals
//       installs the termination signals, prints "ready", and on the first
//       one prints "terminating <n>" and exits 0 (an orderly shutdown).
//   agent_probe spawn-status <reset|plain>
//       blocks the termination signals and ignores SIGPIPE as the agent's
//       process does, then starts a program that prints its own signal mask
//       and ignored set; "reset" starts it as the agent starts programs.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "PouchUI/Core/AgentEnvironment.h"

extern char** environ;

namespace {

int connectMode(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string path = argv[2];
    const long want = std::strtol(argv[3], nullptr, 10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return 3;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
    std::string out;
    for (int i = 4; i < argc; ++i) {
        out += argv[i];
        out += '\n';
    }
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    long got = 0;
    std::string buffer;
    char chunk[4096];
    while (got < want) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while (got < want && (nl = buffer.find('\n')) != std::string::npos) {
            std::cout << buffer.substr(0, nl + 1) << std::flush;
            buffer.erase(0, nl + 1);
            ++got;
        }
    }
    std::cout.flush();
    ::close(fd);
    return 0;
}

int lockMode(int argc, char** argv) {
    if (argc < 3) return 2;
    auto instance = morvane::SingleInstance::acquire(argv[2]);
    if (!instance) {
        const auto line = morvane::SingleInstance::leavingLine;
        [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
        return 0;
    }
    std::cout << "held" << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

int signalsMode() {
    int received = 0;
    auto signals = morvane::TerminationSignals::install(morvane::TerminationSignals::standard,
                                                        [&](int signo) { received = signo; });
    std::cout << "ready" << std::endl;
    while (received == 0) {
        pollfd p{signals->fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return 4;
        signals->dispatch();
    }
    // The orderly shutdown would run here.
    std::cout << "terminating " << received << std::endl;
    return 0;
}

int spawnStatusMode(int argc, char** argv) {
    if (argc < 3) return 2;
    const bool reset = std::string(argv[2]) == "reset";
    auto signals = morvane::TerminationSignals::install(morvane::TerminationSignals::standard, [](int) {});
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    if (reset && morvane::TerminationSignals::prepareSpawn(&attributes) != 0) return 5;
    char grep[] = "/bin/grep";
    char pattern[] = "-E";
    char expression[] = "^Sig(Blk|Ign)";
    char file[] = "/proc/self/status";
    char* args[] = {grep, pattern, expression, file, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, grep, nullptr, &attributes, args, environ) != 0) return 6;
    ::posix_spawnattr_destroy(&attributes);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 7;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "connect") return connectMode(argc, argv);
    if (mode == "lock") return lockMode(argc, argv);
    if (mode == "signals") return signalsMode();
    if (mode == "spawn-status") return spawnStatusMode(argc, argv);
    return 2;
}
