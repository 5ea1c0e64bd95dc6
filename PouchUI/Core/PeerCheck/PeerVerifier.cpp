#include "PouchUI/Core/PeerCheck/PeerVerifier.h"

#include "PouchUI/Core/PeerCheck/PeerBundle.h"
#include "PouchUI/Core/PeerCheck/ProcFile.h"
#include "PouchUI/Core/PeerCheck/ProcMaps.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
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

// The process's mounts as they are now, for the memo: when they were read
// again since its last look, what it found of files and folders goes.
const SystemFiles& currentSystemFiles(PeerCheck::MappingMemo& memo) {
    auto now = std::make_shared<const SystemFiles>(SystemFiles::ofThisProcess());
    if (!memo.systemFiles || memo.systemFiles->reading() != now->reading() || now->lackedResources()) {
        memo.files.clear();
        memo.folders.clear();
        memo.systemFiles = std::move(now);
    }
    return *memo.systemFiles;
}

// A file that is the system's (see SystemFiles), in folders of the same
// kind up to the root, by the mounts of now (nothing found while they could
// not be read for want of descriptors or memory is kept). `file` is what
// was looked up of it.
bool isSystemFileOnce(const std::string& path, const FileFacts& file, PeerCheck::MappingMemo& memo) {
    const SystemFiles& system = *memo.systemFiles;
    if (system.lackedResources() || !system.owns(path, file)) return false;
    std::string folder = path;
    for (;;) {
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos) return false;
        folder.resize(slash == 0 ? 1 : slash);
        const auto known = memo.folders.find(folder);
        bool ok = false;
        if (known != memo.folders.end()) {
            ok = known->second;
        } else {
            const auto facts = FileFacts::of(folder, true);
            ok = facts && S_ISDIR(facts->mode) && system.owns(folder, *facts);
            memo.folders.emplace(folder, ok);
        }
        if (!ok) return false;
        if (folder == "/") return true;
    }
}

// The same for a file looked up here, by the mounts the memo's look began
// with; a mount made since (a mount id they do not know) gets one more
// look with the mounts of now.
bool isSystemFile(const std::string& path, PeerCheck::MappingMemo& memo) {
    if (!memo.systemFiles) currentSystemFiles(memo);
    const auto file = FileFacts::of(path, true);
    if (!file) return false;
    if (isSystemFileOnce(path, *file, memo)) return true;
    const std::uint64_t before = memo.systemFiles->reading();
    return currentSystemFiles(memo).reading() != before && isSystemFileOnce(path, *file, memo);
}

std::optional<std::string> readProcFileOf(std::int32_t pid, const char* what) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), what);
    return ProcFile::read(path);
}

FileIdentity identityOfStat(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The closure of the program the process runs, opened through /proc: none
// when that is not `program` any more or can't be read as one.
std::shared_ptr<const CodeClosure> closureOfProcess(std::int32_t pid, const ProgramFile& program, bool fresh) {
    char procExe[64];
    std::snprintf(procExe, sizeof procExe, "/proc/%d/exe", static_cast<int>(pid));
    const Fd exe(::open(procExe, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (exe.fd < 0 || ::fstat(exe.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != program.device ||
        static_cast<std::uint64_t>(st.st_ino) != program.inode)
        return nullptr;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(procExe, target, sizeof target - 1);
    return CodeClosure::ofProgram(exe.fd, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string(),
                                  fresh);
}

// The file a loader variable's entry names: a path as written, or a name
// the loader looks up in the system's folders. None when it names nothing
// the loader would find.
std::optional<std::string> loaderEntryPath(const std::string& entry) {
    if (entry.find('/') == std::string::npos) return CodeClosure::findSystemLibrary(entry);
    return entry;
}

// This agent's own LD_PRELOAD, as its process started: taken from its
// environment before main runs. Not from /proc/self/environ, which a
// process that made itself not dumpable (ProcessHardening) may no longer
// open unless it runs as root.
const std::vector<std::string> ownPreloadAtStart = [] {
    const char* value = ::getenv("LD_PRELOAD");
    if (value == nullptr) return std::vector<std::string>();
    const std::string entry = std::string("LD_PRELOAD=") + value;
    return PeerCheck::loaderVariablesOf(entry).preload;
}();

// The libraries preloaded into every program of the session: those
// /etc/ld.so.preload (the system's own file) names, and the system
// libraries this agent's own LD_PRELOAD named when it started (a desktop
// that preloads one for every program preloads it here too). A peer's own
// LD_PRELOAD is not enough: a process can rewrite its environment to name
// any system library it mapped.
std::set<FileIdentity> sessionPreloads(PeerCheck::MappingMemo& memo) {
    std::vector<std::string> entries;
    if (isSystemFile("/etc/ld.so.preload", memo)) {
        if (auto text = ProcFile::read("/etc/ld.so.preload")) {
            std::string_view rest(*text);
            while (!rest.empty()) {
                const auto at = rest.find_first_of(" \t\n:");
                if (at != 0) entries.emplace_back(rest.substr(0, at));
                if (at == std::string_view::npos) break;
                rest.remove_prefix(at + 1);
            }
        }
    }
    entries.insert(entries.end(), ownPreloadAtStart.begin(), ownPreloadAtStart.end());
    std::set<FileIdentity> found;
    for (const auto& entry : entries) {
        const auto path = loaderEntryPath(entry);
        struct stat st {};
        if (!path || (*path)[0] != '/' || ::stat(path->c_str(), &st) != 0) continue;
        if (isSystemFile(*path, memo)) found.insert(identityOfStat(st));
    }
    return found;
}

// Why the loader variables name code the walk would refuse: a file that is
// not a system library, one outside the program's closure and the
// session's preloads, or an entry in a folder only the process knows (a
// relative path). Entries that name no file load nothing.
std::optional<std::string> loaderVariableProblem(const PeerCheck::LoaderVariables& variables,
                                                 const CodeClosure& closure, const std::set<FileIdentity>& preloads,
                                                 PeerCheck::MappingMemo& memo) {
    const auto allowed = [&](const std::string& entry) {
        const auto path = loaderEntryPath(entry);
        if (!path) return true;
        if ((*path)[0] != '/') return false;
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0) return true;
        const FileIdentity identity = identityOfStat(st);
        return isSystemFile(*path, memo) && (closure.files.contains(identity) || preloads.contains(identity));
    };
    for (const auto* list : {&variables.preload, &variables.audit}) {
        for (const auto& entry : *list) {
            if (!allowed(entry)) return std::string(PeerCheck::loaderTold);
        }
    }
    return std::nullopt;
}

// Why an executable file mapping is not code the program asked for: none
// when each is the program, in its closure, a plug-in in one of its
// toolkits' folders or a library the session preloads, or needed by one
// of those. Run after foreignMapping passed: every mapped file is a system
// library still at its path.
std::optional<std::string> outsideClosure(std::span<const ProcMaps::Line> executable, const ProgramFile& program,
                                          const CodeClosure& closure, const std::set<FileIdentity>& preloaded,
                                          PeerCheck::MappingMemo& memo, bool& noRoom) {
    std::vector<std::pair<FileIdentity, std::string>> unknown;
    for (const ProcMaps::Line& line : executable) {
        if (line.inode == 0) continue;
        if (line.device == program.device && line.inode == program.inode) continue;
        const FileIdentity identity{line.device, line.inode};
        if (closure.files.contains(identity) || memo.allowed.contains(identity)) continue;
        unknown.emplace_back(identity, line.path);
    }
    if (unknown.empty()) return std::nullopt;
    std::set<FileIdentity> beside;
    for (const auto& [identity, path] : unknown) {
        if (!closure.inPluginFolder(path) && !preloaded.contains(identity)) continue;
        beside.insert(identity);
        errno = 0;
        if (const auto own = CodeClosure::ofLibrary(path)) beside.insert(own->files.begin(), own->files.end());
        else noRoom = noRoom || lacksResources(errno);
    }
    for (const auto& [identity, path] : unknown) {
        if (!beside.contains(identity)) return std::string(PeerCheck::unaskedCode);
        memo.allowed.insert(identity);
    }
    return std::nullopt;
}

// Why an executable file mapping of the process `pid` (its maps text
// `maps`) holds pages of the process's own: none when every one holds only
// the file's. Reads its page map for those mappings alone.
std::optional<std::string> changedCode(std::int32_t pid, std::span<const ProcMaps::Line> executable, bool& noRoom) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/pagemap", static_cast<int>(pid));
    const Fd pagemap(::open(path, O_RDONLY | O_CLOEXEC));
    if (pagemap.fd < 0) {
        noRoom = lacksResources(errno);
        return std::string("the peer's code can't be looked up");
    }
    const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Filled by each read before it is looked at: not cleared first.
    constexpr std::size_t kEntries = 4096;
    const auto entries = std::make_unique_for_overwrite<std::uint64_t[]>(kEntries);
    for (const ProcMaps::Line& line : executable) {
        if (line.inode == 0 || line.end <= line.start) continue;
        for (std::uint64_t page = line.start / pageSize; page < line.end / pageSize;) {
            const std::uint64_t count = std::min<std::uint64_t>(kEntries, line.end / pageSize - page);
            if (page > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) / 8)
                return std::string("the peer's code can't be looked up");
            const ssize_t n = ::pread(pagemap.fd, entries.get(), count * 8, static_cast<off_t>(page * 8));
            if (n < 0 && errno == EINTR) continue;
            // The mapping went away meanwhile, or the page map can't be read
            // (for want of memory: no verdict).
            if (n <= 0 || n % 8 != 0) {
                noRoom = n < 0 && lacksResources(errno);
                return std::string("the peer's code can't be looked up");
            }
            const auto got = static_cast<std::size_t>(n) / 8;
            if (PeerCheck::hasOwnPages(std::span(entries.get(), got))) return std::string(PeerCheck::changedCode);
            page += got;
        }
    }
    return std::nullopt;
}

// Everything the walk decides about the process `pid`, from its environment
// and maps text read before: see PeerCheck::foreignCodeOf. `exeFd` is its
// program opened through /proc (or -1: it is opened here when needed).
// `noRoom` tells a file that could not be read for want of descriptors or
// memory.
std::optional<std::string> walkProblem(std::int32_t pid, int exeFd, const std::string& exePath,
                                       std::string_view environment, std::string_view maps, const ProgramFile& program,
                                       PeerCheck::MappingMemo& memo, bool& noRoom);

std::optional<std::string> codeProblem(std::int32_t pid, int exeFd, const std::string& exePath,
                                       std::string_view environment, std::string_view maps, const ProgramFile& program,
                                       PeerCheck::MappingMemo& memo, bool& noRoom) {
    auto problem = walkProblem(pid, exeFd, exePath, environment, maps, program, memo, noRoom);
    // Which files are the system's could not be told: no verdict.
    if (problem && memo.systemFiles && memo.systemFiles->lackedResources()) noRoom = true;
    return problem;
}

std::optional<std::string> walkProblem(std::int32_t pid, int exeFd, const std::string& exePath,
                                       std::string_view environment, std::string_view maps, const ProgramFile& program,
                                       PeerCheck::MappingMemo& memo, bool& noRoom) {
    noRoom = false;
    // Each look starts from the mounts of now.
    currentSystemFiles(memo);
    const auto variables = PeerCheck::loaderVariablesOf(environment);
    const auto closureNow = [&](bool fresh) {
        return exeFd >= 0 ? CodeClosure::ofProgram(exeFd, exePath, fresh) : closureOfProcess(pid, program, fresh);
    };
    if (!memo.closure) memo.closure = closureNow(false);
    if (!memo.closure) {
        noRoom = lacksResources(errno);
        return std::string("the peer's code can't be looked up");
    }
    // A first look, before the walk: what the loader was told to load.
    const auto preloaded = sessionPreloads(memo);
    if (auto problem = loaderVariableProblem(variables, *memo.closure, preloaded, memo)) return problem;
    // The executable lines, read once for every step of the walk.
    const auto lines = ProcMaps::executable(maps);
    if (!lines) return std::string(PeerCheck::foreignCode);
    if (auto foreign = PeerCheck::foreignMapping(*lines, program, memo)) return foreign;
    // Each file as stat names it, as the program, its closure and the
    // session's preloads are named.
    std::vector<ProcMaps::Line> executable = *lines;
    for (ProcMaps::Line& line : executable) {
        const auto found = memo.files.find(std::make_tuple(line.device, line.inode, line.path));
        if (found != memo.files.end()) {
            line.device = found->second.device;
        } else if (line.inode != 0 && line.path.starts_with('/')) {
            // Passed before the mounts were read again during this look.
            const auto file = FileFacts::of(line.path, true);
            if (file && memo.systemFiles->isMapped(*file, line.device, line.inode)) line.device = file->device;
        }
    }
    if (outsideClosure(executable, program, *memo.closure, preloaded, memo, noRoom)) {
        // Its libraries may have been upgraded since the closure was worked
        // out: once more with what is on disk now.
        if (noRoom || !memo.closure->stale()) return std::string(PeerCheck::unaskedCode);
        auto fresh = closureNow(true);
        if (!fresh) {
            noRoom = lacksResources(errno);
            return std::string("the peer's code can't be looked up");
        }
        memo.closure = std::move(fresh);
        if (auto problem = outsideClosure(executable, program, *memo.closure, preloaded, memo, noRoom)) return problem;
    }
    // Whether the executable pages are still their files'.
    return changedCode(pid, executable, noRoom);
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

    // The peer's process and user, as the kernel recorded them at connect.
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
    f.uid = cred.uid;
    f.sameUser = cred.uid == ::getuid();

    // A handle that pins the process while its program is looked at.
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

    // Its program, opened through /proc so that a renamed or replaced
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
    const auto maps = ProcFile::read(procPath);
    const int mapsError = maps ? 0 : errno;
    std::snprintf(procPath, sizeof procPath, "/proc/%d/status", static_cast<int>(cred.pid));
    const auto status = ProcFile::read(procPath);
    const int statusError = status ? 0 : errno;
    std::snprintf(procPath, sizeof procPath, "/proc/%d/environ", static_cast<int>(cred.pid));
    const auto environment = ProcFile::read(procPath);
    const int environError = environment ? 0 : errno;

    // The process must still be the one that connected: while it lives
    // its pid cannot be reused, so what /proc showed was its own.
    bool noFdinfo = false;
    const auto pinned = pidOfPidfd(pidfd.fd, noFdinfo);
    if (noFdinfo) return noVerdict();
    if (!pinned || *pinned != cred.pid) {
        f.reason = "the audit token names another process";
        return f;
    }
    if (lacksResources(exeError) || lacksResources(mapsError) || lacksResources(statusError) ||
        lacksResources(environError))
        return noVerdict();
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

    // Its signature. The program is read only when what its signature
    // file claims could meet the requirement of the channel it names.
    const auto couldPass = [&requirements](const CodeSignature& claim) {
        auto compiled = Requirement::compile(requirements.pick(claim.identifier).second);
        CodeSignature verified = claim;
        verified.valid = true;
        return compiled.requirement && compiled.requirement->satisfiedBy(verified);
    };
    const CodeSignature signature = identity.signatureOf(exe.fd, programPath, couldPass, beforeRead);
    if (signature.outOfResources) return noVerdict();
    if (signature.stopped) {
        f.reason = *signature.problem;
        return f;
    }
    f.identifier = signature.identifier;
    f.teamId = signature.teamId;
    f.signed_ = signature.signed_;
    f.adhoc = signature.adhoc;

    // The channel it claims and that channel's requirement, compiled.
    const auto [channel, text] = requirements.pick(f.identifier);
    auto compiled = Requirement::compile(text);
    if (!compiled.requirement) {
        f.reason = "requirement doesn't compile: " + compiled.error.value_or("");
        return f;
    }
    // The signature must meet it.
    if (!compiled.requirement->satisfiedBy(signature)) {
        f.reason = signature.valid ? std::string("the program does not satisfy the code requirement")
                                   : signature.problem.value_or("the program's signature is not valid");
        return f;
    }
    // Only the signed program and system libraries may run in it, and
    // nothing may trace it (a tracer can make it do anything).
    if (!maps || !status || !environment) {
        f.reason = "the peer's code can't be looked up";
        return f;
    }
    if (const auto tracer = tracerOf(*status); !tracer || *tracer != 0) {
        f.reason = std::string(traced);
        return f;
    }
    MappingMemo memo;
    bool noRoom = false;
    if (auto foreign = codeProblem(cred.pid, exe.fd, programPath, *environment, *maps, program, memo, noRoom)) {
        if (noRoom) return noVerdict();
        f.reason = std::move(*foreign);
        return f;
    }
    // Its pages were looked at after the pid was found pinned: it must
    // still be the process that connected.
    const auto stillPinned = pidOfPidfd(pidfd.fd, noFdinfo);
    if (noFdinfo) return noVerdict();
    if (!stillPinned || *stillPinned != cred.pid) {
        f.reason = "the audit token names another process";
        return f;
    }
    // A program inside an app bundle must be the one its bundle lists.
    if (auto problem = bundleProblemOfProgram(exe.fd, programPath, identity)) {
        // The bundle's files could not be opened, perhaps: no verdict then.
        if (!descriptorsLeft(exe.fd)) return noVerdict();
        f.reason = std::move(problem);
        return f;
    }
    // Checked: the channel it may use.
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
    const auto executable = ProcMaps::executable(maps);
    if (!executable) return std::string(foreignCode);
    return foreignMapping(*executable, program, memo);
}

std::optional<std::string> PeerCheck::foreignMapping(std::span<const ProcMaps::Line> executable,
                                                     const ProgramFile& program, MappingMemo& memo) {
    // What the memo kept holds while the mounts stay as they were.
    currentSystemFiles(memo);
    for (const ProcMaps::Line& mapping : executable) {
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
        // The file at the path must be the one mapped: not deleted or
        // replaced since (a deleted file or a memfd shows a path that names
        // nothing, or another file). Its device is the one stat reports or
        // that of the mount it is on: on btrfs and overlayfs the mapping
        // shows the file system's, stat a subvolume's or a layer's.
        const auto file = FileFacts::of(path, true);
        bool same = file && memo.systemFiles->isMapped(*file, device, inode);
        if (file && !same) {
            // On a mount made since the table was read, perhaps.
            const std::uint64_t before = memo.systemFiles->reading();
            same = currentSystemFiles(memo).reading() != before && memo.systemFiles->isMapped(*file, device, inode);
        }
        if (!same) return std::string(foreignCode);
        const FileIdentity asStatShows{file->device, file->inode};
        // The program itself, shown under its file system's device.
        if (asStatShows != FileIdentity{program.device, program.inode} && !isSystemFile(path, memo))
            return std::string(foreignCode);
        memo.files.insert_or_assign(std::move(key), asStatShows);
    }
    return std::nullopt;
}

std::optional<std::string> PeerCheck::foreignCodeOf(std::int32_t pid, const ProgramFile& program,
                                                    MappingMemo& memo) {
    if (pid < 1) return std::string("the peer's code can't be looked up");
    const auto environment = readProcFileOf(pid, "environ");
    const auto maps = environment ? readProcFileOf(pid, "maps") : std::nullopt;
    if (!environment || !maps) {
        if (lacksResources(errno)) return std::string(noResources);
        return std::string("the peer's code can't be looked up");
    }
    bool noRoom = false;
    auto problem = codeProblem(pid, -1, std::string(), *environment, *maps, program, memo, noRoom);
    // Out of descriptors or memory on the way: no verdict on the peer.
    if (problem && noRoom) return std::string(noResources);
    return problem;
}

bool PeerCheck::hasOwnPages(std::span<const std::uint64_t> pagemapEntries) {
    constexpr std::uint64_t present = 1ull << 63;
    constexpr std::uint64_t swapped = 1ull << 62;
    constexpr std::uint64_t fileOrShared = 1ull << 61;
    return std::any_of(pagemapEntries.begin(), pagemapEntries.end(), [](std::uint64_t entry) {
        return (entry & (present | swapped)) != 0 && (entry & fileOrShared) == 0;
    });
}

PeerCheck::LoaderVariables PeerCheck::loaderVariablesOf(std::string_view environment) {
    LoaderVariables variables;
    const auto split = [](std::string_view value, std::string_view separators, std::vector<std::string>& into) {
        while (!value.empty()) {
            const auto at = value.find_first_of(separators);
            if (at != 0) into.emplace_back(value.substr(0, at));
            if (at == std::string_view::npos) break;
            value.remove_prefix(at + 1);
        }
    };
    while (!environment.empty()) {
        const auto end = environment.find('\0');
        const std::string_view entry = environment.substr(0, end);
        environment.remove_prefix(end == std::string_view::npos ? environment.size() : end + 1);
        if (entry.starts_with("LD_PRELOAD=")) split(entry.substr(11), " :", variables.preload);
        else if (entry.starts_with("LD_AUDIT=")) split(entry.substr(9), ":", variables.audit);
    }
    return variables;
}

}  // namespace morvane
