// A small program the socket and agent-environment tests run as a separate
// process:
//
//   agent_probe connect <socket> <answers> [line ...]
//       connects, sends each line followed by a line feed, then prints every
//       line it receives until it has <answers> of them or the stream ends;
//       exit 0, or 3 when it cannot connect.
//   agent_probe greet <socket> <answers> [line ...]
//       the same after saying hello as the window app does and waiting for
//       the answer (not printed; a refusal is printed, and then it ends).
//   agent_probe greet-jit <socket> <answers> [line ...]
//       the same, but once the hello is answered it makes a page of
//       executable memory no file backs (as a JIT compiler does) before it
//       sends the lines.
//   agent_probe greet-patch <socket> <answers> [line ...]
//       the same, but once the hello is answered it writes over a page of
//       the C library's code (its own private mapping of the file) and
//       makes it executable again, as a patch hook does, before it sends
//       the lines.
//   agent_probe greet-load <socket> <answers> [line ...]
//       the same, but once the hello is answered it opens the library
//       MORVANE_PROBE_LIBRARY names (exit 5 when it can't) before it sends
//       the lines.
//   agent_probe patched <socket> <answers> [line ...]
//       writes over the page as greet-patch does, then does what connect
//       does.
//   agent_probe timed <socket> <line>
//       waits for a line on standard input, then connects, sends the line
//       and prints the first line that comes back and "ms <n>": how long
//       that took from connecting.
//   agent_probe lock <lock path>
//       takes the single-instance lock as the agent does: when another holds
//       it, writes the agent's leaving line to standard error and exits 0;
//       otherwise prints "held" and keeps the lock until standard input ends.
//   agent_probe signals
//       installs the termination signals, prints "ready", and on the first
//       one prints "terminating <n>" and exits 0 (an orderly shutdown).
//   agent_probe spawn-status <reset|plain>
//       sets SIGINT to its default and ignores SIGQUIT, blocks the
//       termination signals and ignores SIGPIPE as the agent's process
//       does, then starts a program that prints its own signal mask
//       and ignored set; "reset" starts it as the agent starts programs.
//   agent_probe harden
//       sets the process up as the agent does, then prints
//       "core <soft> <hard> dumpable <0|1> pipe <errno name or "ok">" after
//       writing to a pipe nobody reads any more.
//   agent_probe fork-send <socket> <line>
//       connects, then a forked child (which keeps the socket) sends the
//       line and prints what comes back until the stream ends.
//   agent_probe exec-send <socket> <program> <line>
//       connects, then starts <program> in its place with
//       "send-fd 3 <line>".
//   agent_probe traced <program> [arg ...]
//       runs the program as its tracer, letting it run freely; exits with
//       its status.
//   agent_probe fork-exec-send <socket> <program> <line>
//       connects, then a forked child that keeps the socket waits until
//       this process has started <program> in its place (with "idle"), and
//       sends the line and prints what comes back until the stream ends.
//   agent_probe idle
//       waits until its children have ended.
//   agent_probe send-fd <fd> <line>
//       sends the line on an inherited socket and prints what comes back
//       until the stream ends.
//   agent_probe check-peers <socket> <team public key, hex> <count>
//       sets the process up as the agent does, listens at <socket>, and
//       for each of <count> clients checks its peer against the window
//       app's requirement for that key, printing "served" or the reason
//       of the refusal, one line each.
//   agent_probe mapped-file <path> ...
//       maps each file executable and prints, for each, "system" when the
//       peer check takes the line its own maps show for it for a system
//       library's, else "foreign" ("unmappable" when it can't be mapped).
//   agent_probe mapped-file-at <file> <path>
//       the same for a maps line of <file> that names <path>: a file that
//       is not the one mapped.
//   agent_probe mapped-file-later <go> <first> <second>
//       looks at a mapping of <first>, then waits (30 s at most) until the
//       file <go> exists and looks at a mapping of <second> with what the
//       first look kept, as a connection's later request is looked at.
//   agent_probe walk <program> [<argument> ...]
//       starts the program and prints what the peer check's whole look at
//       its code decides: "accepted" or the reason.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "PouchUI/Core/PeerCheck/PeerVerifier.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "model/Hex.h"

extern char** environ;

namespace {

constexpr std::string_view kGreeting = R"({"args":{},"id":0,"op":"hello","v":1})";

int connectFd(const std::string& path, int flags = 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

bool sendText(int fd, const std::string& out) {
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads whole lines into `buffer`; the next one with its line feed, or
// empty at the end of the stream.
std::string nextLine(int fd, std::string& buffer) {
    char chunk[4096];
    for (;;) {
        if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
            std::string line = buffer.substr(0, nl + 1);
            buffer.erase(0, nl + 1);
            return line;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return {};
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Writes one byte of the C library's code over itself: the page becomes
// the process's own copy, though what it holds is unchanged.
bool patchLibraryCode() {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // A function this program never calls while the page is writable.
    auto* target = reinterpret_cast<volatile unsigned char*>(reinterpret_cast<std::uintptr_t>(&::strverscmp));
    auto* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(target) &
                                         ~static_cast<std::uintptr_t>(pageSize - 1));
    if (::mprotect(page, static_cast<std::size_t>(pageSize), PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return false;
    const unsigned char byte = *target;
    *target = byte;
    return ::mprotect(page, static_cast<std::size_t>(pageSize), PROT_READ | PROT_EXEC) == 0;
}

int connectMode(int argc, char** argv, bool greet, bool jit = false, bool patch = false, bool load = false) {
    if (argc < 4) return 2;
    const long want = std::strtol(argv[3], nullptr, 10);
    const int fd = connectFd(argv[2], SOCK_CLOEXEC);
    if (fd < 0) return 3;
    std::string buffer;
    if (greet) {
        sendText(fd, std::string(kGreeting) + "\n");
        const std::string answer = nextLine(fd, buffer);
        if (answer.empty() || answer.find("\"authFailed\"") != std::string::npos) {
            std::cout << answer << std::flush;
            ::close(fd);
            return 0;
        }
    }
    // Greeted: with MORVANE_PROBE_WAIT set, the rest waits for a line on
    // standard input.
    if (std::getenv("MORVANE_PROBE_WAIT") != nullptr) {
        std::string go;
        std::getline(std::cin, go);
    }
    if (jit) {
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return 5;
        static_cast<unsigned char*>(page)[0] = 0xc3;  // ret
    }
    if (patch && !patchLibraryCode()) return 5;
    if (load) {
        const char* library = std::getenv("MORVANE_PROBE_LIBRARY");
        if (library == nullptr || ::dlopen(library, RTLD_NOW | RTLD_LOCAL) == nullptr) return 5;
    }
    std::string out;
    for (int i = 4; i < argc; ++i) {
        out += argv[i];
        out += '\n';
    }
    sendText(fd, out);
    for (long got = 0; got < want; ++got) {
        const std::string line = nextLine(fd, buffer);
        if (line.empty()) break;
        std::cout << line << std::flush;
    }
    std::cout.flush();
    ::close(fd);
    return 0;
}

int timedMode(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string go;
    std::getline(std::cin, go);
    const auto began = std::chrono::steady_clock::now();
    const int fd = connectFd(argv[2], SOCK_CLOEXEC);
    if (fd < 0) return 3;
    sendText(fd, std::string(argv[3]) + "\n");
    std::string buffer;
    const std::string answer = nextLine(fd, buffer);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::cout << answer << "ms " << took.count() << "\n" << std::flush;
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
    // What the started program inherits is set here, not left to whoever
    // started the tests: SIGINT at its default, SIGQUIT ignored (as a shell
    // leaves both for a program it starts in the background).
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_IGN);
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

int checkPeersMode(int argc, char** argv) {
    if (argc < 5) return 2;
    morvane::ProcessHardening::apply();
    const auto key = morvane::hexDecode(argv[3]);
    if (!key) return 2;
    const std::string path = argv[2];
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listener < 0 || path.size() >= sizeof addr.sun_path) return 3;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) return 3;
    std::cout << "listening" << std::endl;
    const morvane::CodeIdentity identity(*key);
    const auto& requirement = morvane::PeerCheck::windowRequirement();
    for (int left = std::atoi(argv[4]); left > 0; --left) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return 4;
        const auto facts = morvane::PeerCheck::facts(client, requirement, identity);
        const auto decision = morvane::PeerPolicy().decide(facts);
        std::cout << (decision.kind() == morvane::PeerDecision::Kind::allow ? std::string("served") : decision.reason())
                  << std::endl;
        // The client waits for this line before it ends.
        sendText(client, "checked\n");
        ::close(client);
    }
    return 0;
}

// The line of this process's maps for `file` mapped executable, naming
// `shownPath` in place of its own path when given; none when it can't be
// mapped.
std::optional<std::string> mappedLine(const char* file, const char* shownPath = nullptr) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) return std::nullopt;
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(at)));
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (!line.starts_with(start)) continue;
        if (shownPath != nullptr) {
            const auto slash = line.find('/');
            if (slash == std::string::npos) return std::nullopt;
            line = line.substr(0, slash) + shownPath;
        }
        return line + "\n";
    }
    return std::nullopt;
}

void printVerdict(const std::optional<std::string>& line, morvane::PeerCheck::MappingMemo& memo) {
    if (!line) {
        std::cout << "unmappable" << std::endl;
        return;
    }
    const auto problem = morvane::PeerCheck::foreignMapping(*line, morvane::ProgramFile{0, 0}, memo);
    std::cout << (problem ? "foreign" : "system") << std::endl;
    if (problem) std::cerr << *line << *problem << std::endl;
}

int mappedFileMode(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        morvane::PeerCheck::MappingMemo memo;
        printVerdict(mappedLine(argv[i]), memo);
    }
    return 0;
}

int mappedFileAtMode(int argc, char** argv) {
    if (argc != 4) return 2;
    morvane::PeerCheck::MappingMemo memo;
    printVerdict(mappedLine(argv[2], argv[3]), memo);
    return 0;
}

int mappedFileLaterMode(int argc, char** argv) {
    if (argc != 5) return 2;
    morvane::PeerCheck::MappingMemo memo;
    printVerdict(mappedLine(argv[3]), memo);
    for (int i = 0; i < 3000 && ::access(argv[2], F_OK) != 0; ++i) ::usleep(10000);
    if (::access(argv[2], F_OK) != 0) return 3;
    printVerdict(mappedLine(argv[4]), memo);
    return 0;
}

int walkMode(int argc, char** argv) {
    if (argc < 3) return 2;
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 3;
    // Until it runs the program, not this one.
    struct stat wanted {};
    if (::stat(argv[2], &wanted) != 0) return 3;
    std::optional<morvane::ProgramFile> program;
    for (int i = 0; i < 1000; ++i) {
        program = morvane::PeerCheck::programOf(pid);
        if (program && program->inode == wanted.st_ino) break;
        ::usleep(5000);
    }
    // Its libraries mapped.
    ::usleep(100000);
    morvane::PeerCheck::MappingMemo memo;
    const auto problem = program ? morvane::PeerCheck::foreignCodeOf(pid, *program, memo) : std::optional<std::string>("no program");
    std::cout << (problem ? *problem : std::string("accepted")) << std::endl;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 0;
}

int hardenMode() {
    morvane::ProcessHardening::apply();
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 5;
    ::close(pipeFds[0]);
    const ssize_t n = ::write(pipeFds[1], "x", 1);
    const char* pipe = n == 1 ? "ok" : errno == EPIPE ? "EPIPE" : "other";
    std::cout << "core " << core.rlim_cur << " " << core.rlim_max << " dumpable " << ::prctl(PR_GET_DUMPABLE)
              << " pipe " << pipe << std::endl;
    return 0;
}

int printUntilEnd(int fd) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        std::cout.write(chunk, n);
    }
    std::cout.flush();
    return 0;
}

int forkSendMode(int argc, char** argv) {
    if (argc < 4) return 2;
    const int fd = connectFd(argv[2]);
    if (fd < 0) return 3;
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string line = std::string(argv[3]) + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) ::_exit(0);
        printUntilEnd(fd);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 7;
}

int execSendMode(int argc, char** argv) {
    if (argc < 5) return 2;
    const int fd = connectFd(argv[2]);
    if (fd < 0) return 3;
    if (fd != 3 && (::dup2(fd, 3) < 0 || ::close(fd) != 0)) return 4;
    char mode[] = "send-fd";
    char three[] = "3";
    char* args[] = {argv[3], mode, three, argv[4], nullptr};
    ::execv(argv[3], args);
    return 121;
}

int tracedMode(int argc, char** argv) {
    if (argc < 3) return 2;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(122);
        ::execv(argv[2], argv + 2);
        ::_exit(121);
    }
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, 0) < 0) return 8;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        if (WIFSTOPPED(status)) {
            const int signo = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signo)));
        }
    }
}

int forkExecSendMode(int argc, char** argv) {
    if (argc < 5) return 2;
    const int fd = connectFd(argv[2]);
    if (fd < 0) return 3;
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return 4;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(started[1]);
        char c;
        // The end of the pipe: the parent's exec closed its writing end.
        while (::read(started[0], &c, 1) > 0) {
        }
        const std::string line = std::string(argv[4]) + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) ::_exit(0);
        printUntilEnd(fd);
        ::_exit(0);
    }
    ::close(started[0]);
    char mode[] = "idle";
    char* args[] = {argv[3], mode, nullptr};
    ::execv(argv[3], args);
    return 121;
}

int idleMode() {
    while (::wait(nullptr) > 0 || errno == EINTR) {
    }
    return 0;
}

int sendFdMode(int argc, char** argv) {
    if (argc < 4) return 2;
    const int fd = std::atoi(argv[2]);
    const std::string line = std::string(argv[3]) + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return 0;
    return printUntilEnd(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "connect") return connectMode(argc, argv, false);
    if (mode == "greet") return connectMode(argc, argv, true);
    if (mode == "greet-jit") return connectMode(argc, argv, true, true);
    if (mode == "greet-patch") return connectMode(argc, argv, true, false, true);
    if (mode == "greet-load") return connectMode(argc, argv, true, false, false, true);
    if (mode == "patched") return patchLibraryCode() ? connectMode(argc, argv, false) : 5;
    if (mode == "timed") return timedMode(argc, argv);
    if (mode == "lock") return lockMode(argc, argv);
    if (mode == "signals") return signalsMode();
    if (mode == "spawn-status") return spawnStatusMode(argc, argv);
    if (mode == "harden") return hardenMode();
    if (mode == "check-peers") return checkPeersMode(argc, argv);
    if (mode == "mapped-file") return mappedFileMode(argc, argv);
    if (mode == "mapped-file-at") return mappedFileAtMode(argc, argv);
    if (mode == "mapped-file-later") return mappedFileLaterMode(argc, argv);
    if (mode == "walk") return walkMode(argc, argv);
    if (mode == "fork-send") return forkSendMode(argc, argv);
    if (mode == "exec-send") return execSendMode(argc, argv);
    if (mode == "send-fd") return sendFdMode(argc, argv);
    if (mode == "traced") return tracedMode(argc, argv);
    if (mode == "fork-exec-send") return forkExecSendMode(argc, argv);
    if (mode == "idle") return idleMode();
    return 2;
}
