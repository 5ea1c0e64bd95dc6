/*
 * Gathers what the agent needs from its process: a filtered environment, a lock against a second
 * instance, an edit menu, termination signals and limits on memory dumps. The socket path is
 * worked out from the environment after honoured() has filtered it, and lockPath puts the lock
 * beside whichever socket path it is given. Signals are blocked by install and collected from a
 * descriptor by dispatch. prepareSpawn undoes for child processes the signal state that install
 * and ProcessHardening leave in this one.
 */
#include "PouchUI/Core/Shell/AgentEnvironment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "PouchUI/Core/Words/Words.h"

extern char** environ;

namespace morvane {

namespace {

// Creates every missing folder of `path` with mode 0700; errors are left to
// the caller's next step.
void makeFolders(const std::string& path) {
    if (path.empty()) return;
    // Starting at 1 skips the root slash of an absolute path, so "/a/b" makes "/a" and then
    // "/a/b". A folder that already exists is passed over and keeps its mode.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string prefix = path.substr(0, i);
            if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

}  // namespace

std::string folderOf(std::string_view path) {
    const auto slash = path.rfind('/');
    // "/run/x" gives "/run", "/x" gives "/" and "x" gives ".", so the result is never empty for a
    // path that has no folder part.
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// MARK: AgentEnvironment

Wire::Environment AgentEnvironment::honoured(const Wire::Environment& environment, bool debug) {
    if (debug) return environment;
    Wire::Environment kept;
    for (const auto& [name, value] : environment) {
        // Outside debug the listed switches are dropped here, so code that reads the result
        // behaves as if they had not been set.
        if (std::find(devSwitches.begin(), devSwitches.end(), name) == devSwitches.end()) kept.emplace(name, value);
    }
    return kept;
}

std::string AgentEnvironment::socketPath(const Wire::Environment& environment, bool debug) {
    return Wire::socketPath(honoured(environment, debug));
}

Wire::Environment AgentEnvironment::current() {
    Wire::Environment map;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Splits at the first equals sign only, since a value may contain more: "A=b=c" is A with
        // the value "b=c". Entries without one are skipped.
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        map.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return map;
}

// MARK: SingleInstance

std::string SingleInstance::lockPath(std::string_view socketPath) {
    const auto slash = socketPath.rfind('/');
    // A bare file name has no folder part: the lock is a bare name too.
    if (slash == std::string_view::npos) return "agent.lock";
    // Keeping the slash makes the root case work too: "/x.sock" gives "/agent.lock".
    return std::string(socketPath.substr(0, slash + 1)) + "agent.lock";
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& path) {
    makeFolders(folderOf(path));
    // A flock belongs to the open file description, so a child that inherited the descriptor
    // across exec could keep the lock after this process ends; O_CLOEXEC prevents that.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The checks look at the opened descriptor, not at the path, so they describe the very file
    // that gets locked. LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The
    // caller gets nullptr for this as for every other failure and cannot tell them apart.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(path, fd));
}

// The lock file itself stays. If it were removed, one process could hold a lock on the old file
// while another created and locked a new one under the same name.
SingleInstance::~SingleInstance() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

// MARK: EditMenu

namespace {

MenuItem command(WordKey word, Language language, const char* action, const char* key, bool shift) {
    MenuItem item;
    item.title = Words(language).t(word);
    item.action = action;
    item.keyEquivalent = key;
    item.command = true;
    item.shift = shift;
    return item;
}

}  // namespace

Menu EditMenu::make(Language language) {
    Menu app;
    app.title = "Morvane";

    MenuItem appItem;
    appItem.title = "Morvane";
    appItem.submenu = std::make_shared<const Menu>(Menu{"Morvane", {}});
    app.items.push_back(appItem);

    Menu edit;
    edit.title = Words(language).t(WordKey::menuEdit);
    edit.items.push_back(command(WordKey::menuUndo, language, "undo:", "z", false));
    edit.items.push_back(command(WordKey::menuRedo, language, "redo:", "z", true));
    MenuItem separator;
    separator.separator = true;
    edit.items.push_back(separator);
    edit.items.push_back(command(WordKey::menuCut, language, "cut:", "x", false));
    edit.items.push_back(command(WordKey::menuCopy, language, "copy:", "c", false));
    edit.items.push_back(command(WordKey::menuPaste, language, "paste:", "v", false));
    edit.items.push_back(command(WordKey::menuSelectAll, language, "selectAll:", "a", false));

    MenuItem editItem;
    editItem.title = edit.title;
    // The title has to be copied into editItem before this line, because edit is moved from here.
    editItem.submenu = std::make_shared<const Menu>(std::move(edit));
    app.items.push_back(editItem);
    return app;
}

// MARK: TerminationSignals

// A closed terminal (SIGHUP) ends the agent as an asked-for stop does.
const std::vector<int> TerminationSignals::standard{SIGTERM, SIGINT, SIGHUP};

namespace {
std::mutex installedMutex;
std::vector<std::shared_ptr<TerminationSignals>>& installed() {
    // Allocated once and never freed, so the handles in it are not destroyed during exit and stay
    // alive even if the caller drops its own.
    static auto* list = new std::vector<std::shared_ptr<TerminationSignals>>();
    return *list;
}
}  // namespace

std::shared_ptr<TerminationSignals> TerminationSignals::install(const std::vector<int>& signals,
                                                                std::function<void(int)> callback) {
    // The mask applies to the calling thread and is inherited by threads it starts later. Install
    // before starting others, or a thread that does not block these signals may receive them with
    // their default action.
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    // Blocked, not ignored: an ignored signal is discarded before the
    // signalfd could see it.
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    std::shared_ptr<TerminationSignals> handle(new TerminationSignals(fd, std::move(callback)));
    std::lock_guard lock(installedMutex);
    installed().push_back(handle);
    return handle;
}

TerminationSignals::~TerminationSignals() { ::close(fd_); }

// Drains the descriptor until a read would block and returns how many signals were delivered. The
// callback runs here as ordinary code, not in a signal handler, so it is not limited to
// async-signal-safe calls.
std::size_t TerminationSignals::dispatch() {
    std::size_t count = 0;
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t n = ::read(fd_, &info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof info)) break;
        ++count;
        if (callback_) callback_(static_cast<int>(info.ssi_signo));
    }
    return count;
}

// Blocked and ignored signals both survive exec, so without this a child could start with SIGTERM
// blocked and SIGPIPE ignored. Returns 0 or the error number of the first call that failed.
int TerminationSignals::prepareSpawn(posix_spawnattr_t* attributes) {
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(attributes, &empty); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(attributes, &all); rc != 0) return rc;
    short flags = 0;
    if (int rc = ::posix_spawnattr_getflags(attributes, &flags); rc != 0) return rc;
    // The mask and default set take effect only with these flags; flags already set by the caller
    // are kept.
    return ::posix_spawnattr_setflags(attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK |
                                                                     POSIX_SPAWN_SETSIGDEF));
}

// Each step is attempted even if an earlier one failed, and the outcome reports the first two
// separately. The hard core limit is lowered as well, so an unprivileged process cannot raise it
// again. With SIGPIPE ignored, writing to a closed socket returns EPIPE instead of ending the
// agent.
ProcessHardening::Outcome ProcessHardening::apply() {
    Outcome outcome;
    const rlimit none{0, 0};
    outcome.coreLimitZero = ::setrlimit(RLIMIT_CORE, &none) == 0;
    outcome.notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    ::signal(SIGPIPE, SIG_IGN);
    return outcome;
}

}  // namespace morvane
