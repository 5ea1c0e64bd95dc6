#include "PouchUI/Core/Shell/PeerVerifier.h"

#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Shell/PeerBundle.h"
#include "PouchUI/Core/Shell/ProcMaps.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

namespace morvane {

namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

constexpr std::string_view kDevUpdaterName = "MorvaneUpdater";

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A pidfd for the peer: the one the kernel recorded at connect time when it
// can give one (`atConnect`), else one opened for the pid now.
int peerPidfd(int socketFd, pid_t pid, bool& atConnect) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    atConnect = false;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        atConnect = true;
        return pidfd;
    }
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// When the process started, in clock ticks since boot; none when unknown
// (`noResources` when for want of descriptors or memory).
std::optional<unsigned long long> startTicks(pid_t pid, bool& noResources) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "re");
    noResources = f == nullptr && lacksResources(errno);
    if (f == nullptr) return std::nullopt;
    char buffer[1024];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    // The name in parentheses may hold anything; fields resume after the
    // last ')': state is field 3, the start time field 22.
    const char* p = std::strrchr(buffer, ')');
    if (p == nullptr) return std::nullopt;
    ++p;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == '\0') return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long ticks = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    return ticks;
}

// Clock ticks since boot now.
std::optional<unsigned long long> nowTicks() {
    timespec ts{};
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || hz <= 0) return std::nullopt;
    return static_cast<unsigned long long>(ts.tv_sec) * static_cast<unsigned long long>(hz) +
           static_cast<unsigned long long>(ts.tv_nsec) / (1000000000ULL / static_cast<unsigned long long>(hz));
}

// The pid a pidfd names now: -1 once that process has ended; none when
// unknown (`noResources` when for want of descriptors or memory).
std::optional<long> pidOfPidfd(int pidfd, bool& noResources) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
    std::FILE* f = std::fopen(path, "re");
    noResources = f == nullptr && lacksResources(errno);
    if (f == nullptr) return std::nullopt;
    char line[256];
    std::optional<long> pid;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "Pid:", 4) == 0) {
            pid = std::strtol(line + 4, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return pid;
}

// Whether the process can open one more descriptor now: a check that
// failed while it could not may have failed for that reason alone.
bool descriptorsLeft(int anyFd) {
    const int probe = ::fcntl(anyFd, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) return !lacksResources(errno);
    ::close(probe);
    return true;
}

// The whole of a small /proc file, or none (errno tells why: EFBIG past
// 16 MiB).
std::optional<std::string> readProcFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        // A process with this much mapped is not one of ours; what it maps
        // past this point is unseen, so its file is none.
        if (text.size() > (16u << 20)) {
            ::close(fd);
            errno = EFBIG;
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// The tracer's pid from /proc/<pid>/status text; none when not found.
std::optional<long> tracerOf(std::string_view status) {
    const auto at = status.find("\nTracerPid:");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 11;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    long value = 0;
    bool digits = false;
    while (i < status.size() && status[i] >= '0' && status[i] <= '9') {
        value = value * 10 + (status[i] - '0');
        digits = true;
        ++i;
    }
    if (!digits) return std::nullopt;
    return value;
}

// A file owned by root that neither group nor others may change, in folders
// of the same kind up to the root.
bool isSystemFile(const std::string& path, std::unordered_map<std::string, bool>& folders) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    std::string folder = path;
    for (;;) {
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos) return false;
        folder.resize(slash == 0 ? 1 : slash);
        const auto known = folders.find(folder);
        bool ok = false;
        if (known != folders.end()) {
            ok = known->second;
        } else {
            struct stat fs {};
            ok = ::stat(folder.c_str(), &fs) == 0 && S_ISDIR(fs.st_mode) && fs.st_uid == 0 &&
                 (fs.st_mode & (S_IWGRP | S_IWOTH)) == 0;
            folders.emplace(folder, ok);
        }
        if (!ok) return false;
        if (folder == "/") return true;
    }
}

}  // namespace

// MARK: PeerRequirements

const PeerRequirements& PeerRequirements::standard() {
    static const PeerRequirements requirements(PeerCheck::windowRequirement(), PeerCheck::updaterRequirement());
    return requirements;
}

std::pair<PeerChannel, std::string> PeerRequirements::pick(const std::optional<std::string>& identifier) const {
    if (identifier && *identifier == Wire::updaterIdentifier) return {PeerChannel::updater, updater};
    return {PeerChannel::window, window};
}

// MARK: PeerPolicy

PeerPolicy PeerPolicy::fromEnvironment(const Wire::Environment& environment, bool debug) {
    const auto honoured = AgentEnvironment::honoured(environment, debug);
    const auto it = honoured.find("MORVANE_DEV");
    return PeerPolicy(it != honoured.end() && it->second == "1", std::nullopt);
}

PeerDecision PeerPolicy::decide(const PeerFacts& facts) const {
    if (facts.requirementOk && facts.sameUser && facts.channel) return PeerDecision::allow(*facts.channel);
    if (allowDevSameUser) {
        if (!facts.sameUser) return PeerDecision::deny(std::string(PeerCheck::anotherUser));
        if (facts.pid >= 1) {
            if (devChannel) return PeerDecision::allowDev(*devChannel);
            const std::string id = facts.identifier.value_or("");
            const bool updater = id == Wire::updaterIdentifier || id == kDevUpdaterName ||
                                 std::string_view(id).starts_with(std::string(kDevUpdaterName) + "-");
            return PeerDecision::allowDev(updater ? PeerChannel::updater : PeerChannel::window);
        }
    } else if (!facts.sameUser) {
        return PeerDecision::deny(std::string(PeerCheck::anotherUser));
    }
    return PeerDecision::deny(facts.reason.value_or(std::string(PeerCheck::defaultReason)));
}

// MARK: PeerCheck

std::string PeerCheck::requirement(std::string_view identifier, std::string_view team) {
    std::string text = "anchor apple generic and identifier \"";
    text += identifier;
    text += "\" and ";
    text += "certificate 1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] ";
    text += "and certificate leaf[subject.OU] = \"";
    text += team;
    text += '"';
    return text;
}

const std::string& PeerCheck::windowRequirement() {
    static const std::string text = requirement(windowIdentifier, Wire::teamId);
    return text;
}

const std::string& PeerCheck::updaterRequirement() {
    static const std::string text = requirement(Wire::updaterIdentifier, Wire::teamId);
    return text;
}

PeerFacts PeerCheck::facts(int fd, const std::string& requirement, const CodeIdentity& identity) {
    return facts(fd, PeerRequirements(requirement, requirement), identity);
}

PeerFacts PeerCheck::facts(int fd, const PeerRequirements& requirements, const CodeIdentity& identity,
                           const std::function<void(std::uint64_t)>& beforeRead) {
    PeerFacts f;
    // Out of descriptors or memory on the way: no verdict on the peer.
    const auto noVerdict = [&f] {
        f.outOfResources = true;
        f.reason = std::string(noResources);
        return f;
    };

    // 1. The peer's process and user, as the kernel recorded them at connect.
    int domain = 0;
    socklen_t domainLen = sizeof domain;
    ucred cred{};
    socklen_t credLen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLen) != 0 || domain != AF_UNIX ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || cred.pid < 1) {
        f.reason = "not a connected unix socket";
        return f;
    }
    f.pid = cred.pid;
    // 2. Its user.
    f.uid = cred.uid;
    f.sameUser = cred.uid == ::getuid();

    // 3. A handle that pins the process while its program is looked at.
    const auto checkStarted = nowTicks();
    bool atConnect = false;
    const Fd pidfd(peerPidfd(fd, cred.pid, atConnect));
    if (pidfd.fd < 0) {
        f.outOfResources = lacksResources(errno);
        f.reason = f.outOfResources ? std::string(noResources) : std::string("no audit token for the peer");
        return f;
    }
    // Without a pidfd from connect time the pid is pinned only now: a
    // process that started after this check began cannot be the peer, so
    // its pid was reused.
    if (!atConnect) {
        bool noStat = false;
        const auto started = startTicks(cred.pid, noStat);
        if (noStat) return noVerdict();
        if (!started || !checkStarted || *started > *checkStarted) {
            f.reason = "the audit token names another process";
            return f;
        }
    }

    // 5. Its program, opened through /proc so that a renamed or replaced
    // file on disk does not matter: the bytes are the ones it runs.
    char procExe[64];
    std::snprintf(procExe, sizeof procExe, "/proc/%d/exe", static_cast<int>(cred.pid));
    const Fd exe(::open(procExe, O_RDONLY | O_CLOEXEC));
    const int exeError = exe.fd >= 0 ? 0 : errno;
    char target[PATH_MAX];
    const ssize_t targetLen = exe.fd >= 0 ? ::readlink(procExe, target, sizeof target - 1) : -1;
    // What else it runs, and whether something traces it.
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/%d/maps", static_cast<int>(cred.pid));
    const auto maps = readProcFile(procPath);
    const int mapsError = maps ? 0 : errno;
    std::snprintf(procPath, sizeof procPath, "/proc/%d/status", static_cast<int>(cred.pid));
    const auto status = readProcFile(procPath);
    const int statusError = status ? 0 : errno;

    // 4. The process must still be the one that connected: while it lives
    // its pid cannot be reused, so what /proc showed was its own.
    bool noFdinfo = false;
    const auto pinned = pidOfPidfd(pidfd.fd, noFdinfo);
    if (noFdinfo) return noVerdict();
    if (!pinned || *pinned != cred.pid) {
        f.reason = "the audit token names another process";
        return f;
    }
    if (lacksResources(exeError) || lacksResources(mapsError) || lacksResources(statusError)) return noVerdict();
    if (exe.fd < 0 || targetLen <= 0) {
        f.reason = "the peer's code can't be looked up";
        return f;
    }
    const std::string programPath(target, static_cast<std::size_t>(targetLen));
    struct stat programStat {};
    if (::fstat(exe.fd, &programStat) != 0) {
        f.reason = "the peer's code can't be looked up";
        return f;
    }
    const ProgramFile program{static_cast<std::uint64_t>(programStat.st_dev),
                              static_cast<std::uint64_t>(programStat.st_ino)};
    f.program = program;

    // 6. Its signature. The program is read only when what its signature
    // file claims could meet the requirement of the channel it names.
    const auto couldPass = [&requirements](const CodeSignature& claim) {
        auto compiled = Requirement::compile(requirements.pick(claim.identifier).second);
        CodeSignature verified = claim;
        verified.valid = true;
        return compiled.requirement && compiled.requirement->satisfiedBy(verified);
    };
    const CodeSignature signature = identity.signatureOf(exe.fd, programPath, couldPass, beforeRead);
    if (signature.outOfResources) return noVerdict();
    f.identifier = signature.identifier;
    f.teamId = signature.teamId;
    f.signed_ = signature.signed_;
    f.adhoc = signature.adhoc;

    // 7. The channel it claims and that channel's requirement.
    const auto [channel, text] = requirements.pick(f.identifier);
    // 8.
    auto compiled = Requirement::compile(text);
    if (!compiled.requirement) {
        f.reason = "requirement doesn't compile: " + compiled.error.value_or("");
        return f;
    }
    // 9.
    if (!compiled.requirement->satisfiedBy(signature)) {
        f.reason = signature.valid ? std::string("the program does not satisfy the code requirement")
                                   : signature.problem.value_or("the program's signature is not valid");
        return f;
    }
    // Only the signed program and system libraries may run in it, and
    // nothing may trace it (a tracer can make it do anything).
    if (!maps || !status) {
        f.reason = "the peer's code can't be looked up";
        return f;
    }
    if (const auto tracer = tracerOf(*status); !tracer || *tracer != 0) {
        f.reason = std::string(traced);
        return f;
    }
    if (auto foreign = foreignMapping(*maps, program)) {
        f.reason = std::move(*foreign);
        return f;
    }
    // 9b. A program inside an app bundle must be the one its bundle lists.
    if (auto problem = bundleProblemOfProgram(exe.fd, programPath, identity)) {
        // The bundle's files could not be opened, perhaps: no verdict then.
        if (!descriptorsLeft(exe.fd)) return noVerdict();
        f.reason = std::move(problem);
        return f;
    }
    // 10.
    f.requirementOk = true;
    f.channel = channel;
    return f;
}

std::optional<ProgramFile> PeerCheck::programOf(std::int32_t pid) {
    char procExe[64];
    std::snprintf(procExe, sizeof procExe, "/proc/%d/exe", static_cast<int>(pid));
    struct stat st {};
    if (pid < 1 || ::stat(procExe, &st) != 0) return std::nullopt;
    return ProgramFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::string> PeerCheck::foreignMapping(std::string_view maps, const ProgramFile& program) {
    MappingMemo memo;
    return foreignMapping(maps, program, memo);
}

std::optional<std::string> PeerCheck::foreignMapping(std::string_view maps, const ProgramFile& program,
                                                     MappingMemo& memo) {
    for (const ProcMaps::Mapping& mapping : ProcMaps::executable(maps)) {
        const std::uint64_t device = mapping.device;
        const std::uint64_t inode = mapping.inode;
        const std::string& path = mapping.path;
        if (inode == 0) {
            // Pages the kernel maps into every process; anything else
            // without a file (anonymous memory, the heap or stack, a named
            // anonymous region) holds code written at run time.
            if (path == "[vdso]" || path == "[vsyscall]") continue;
            return std::string(anonymousCode);
        }
        if (device == program.device && inode == program.inode) continue;
        if (path.empty() || path[0] != '/') return "an executable mapping without a file: " + path;
        auto key = std::make_tuple(device, inode, path);
        if (memo.files.contains(key)) continue;
        struct stat st {};
        // The file at the path must be the one mapped: not deleted or
        // replaced since (a deleted file or a memfd shows a path that names
        // nothing, or another file).
        const bool same = ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device &&
                          static_cast<std::uint64_t>(st.st_ino) == inode;
        if (!same || !isSystemFile(path, memo.folders)) return std::string(foreignCode);
        memo.files.insert(std::move(key));
    }
    return std::nullopt;
}

std::optional<std::string> PeerCheck::foreignCodeOf(std::int32_t pid, const ProgramFile& program,
                                                    MappingMemo& memo) {
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/%d/maps", static_cast<int>(pid));
    const auto maps = pid >= 1 ? readProcFile(procPath) : std::nullopt;
    if (!maps) return std::string("the peer's code can't be looked up");
    return foreignMapping(*maps, program, memo);
}

}  // namespace morvane
