#include "PouchUI/Core/Shell/WindowLauncher.h"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Shell/DesktopEntry.h"
#include "feed/PropertyList.h"
#include "model/Async/WorkerPool.h"

namespace morvane {

namespace {

// Reaps the programs the agent opened when they end: one worker of the
// pool for work that waits on others (WorkerPool::waits) waits for all of
// them at once (through a pidfd each), and for that pool to stop; it ends
// when none is left. A program still running when
// the pool stops is left to the system, as the agent is ending.
class ChildReaper {
public:
    static ChildReaper& shared() {
        static ChildReaper* reaper = new ChildReaper();
        return *reaper;
    }

    void add(pid_t pid) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        std::lock_guard lock(mutex_);
        children_.push_back({pid, pidfd});
        if (waiting_) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
            return;
        }
        waiting_ = WorkerPool::waits().post("mv-window-reap", [this] { run(); });
    }

private:
    struct Child {
        pid_t pid;
        int pidfd;  // -1 without one: looked at once a second
    };

    ChildReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void run() {
        WorkerPool& pool = WorkerPool::waits();
        for (;;) {
            std::vector<pollfd> fds{{pool.stopFd(), POLLIN, 0}, {wake_, POLLIN, 0}};
            bool withoutPidfd = wake_ < 0;
            {
                std::lock_guard lock(mutex_);
                reapEnded();
                if (children_.empty()) {
                    waiting_ = false;
                    return;
                }
                for (const Child& child : children_) {
                    if (child.pidfd >= 0) fds.push_back({child.pidfd, POLLIN, 0});
                    withoutPidfd = withoutPidfd || child.pidfd < 0;
                }
            }
            ::poll(fds.data(), fds.size(), withoutPidfd ? 1000 : -1);
            if (pool.stopping()) return;
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
        }
    }

    // Under the lock.
    void reapEnded() {
        std::erase_if(children_, [](const Child& child) {
            int status = 0;
            pid_t got = 0;
            do {
                got = ::waitpid(child.pid, &status, WNOHANG);
            } while (got < 0 && errno == EINTR);
            if (got == 0) return false;  // still running
            if (child.pidfd >= 0) ::close(child.pidfd);
            return true;
        });
    }

    const int wake_;
    std::mutex mutex_;
    std::vector<Child> children_;
    bool waiting_ = false;  // a worker waits for the children
};

}  // namespace

WireEvent WindowLauncher::showEvent(const std::optional<std::string>& id, const std::optional<std::string>& pane) {
    JSONValue::Object data;
    if (id) data.try_emplace("id", *id);
    if (pane) data.try_emplace("pane", *pane);
    WireEvent event;
    event.event = WireEvent::Name::show;
    event.data = JSONValue(std::move(data));
    return event;
}

void WindowLauncher::request(const std::optional<std::string>& id, const std::optional<std::string>& pane) {
    WireEvent event = showEvent(id, pane);
    if (connected && connected()) {
        if (send) send(event);
    } else {
        pending.assign(1, std::move(event));
    }
    if (!openApp) return;
    if (const auto problem = openApp(); problem && onProblem) onProblem(*problem);
}

void WindowLauncher::flush() {
    std::vector<WireEvent> events;
    events.swap(pending);
    for (const auto& event : events)
        if (send) send(event);
}

std::filesystem::path WindowLauncher::appPlace(const std::filesystem::path& agentBundle) {
    std::filesystem::path p = agentBundle;
    // A trailing separator names the same folder.
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
    for (int i = 0; i < 4; ++i) p = p.parent_path();
    return p;
}

std::optional<std::filesystem::path> WindowLauncher::appURL(const std::filesystem::path& agentBundle) {
    std::filesystem::path own = agentBundle;
    if (!own.has_filename() && own.has_parent_path()) own = own.parent_path();
    const std::filesystem::path p = appPlace(agentBundle);
    if (p.extension() != ".app" || p == own) return std::nullopt;
    return p;
}

std::filesystem::path WindowLauncher::programIn(const std::filesystem::path& bundle) { return bundle / bundle.stem(); }

std::filesystem::path WindowLauncher::programOf(const std::filesystem::path& bundle) {
    if (const auto info = PropertyList::read((bundle / "Contents/Info.plist").string())) {
        const auto it = info->find("CFBundleExecutable");
        if (it != info->end() && !it->second.empty() && it->second.find('/') == std::string::npos &&
            it->second != "." && it->second != "..")
            return bundle / "Contents/MacOS" / it->second;
    }
    return programIn(bundle);
}

std::filesystem::path WindowLauncher::bundleOfExecutable(const std::filesystem::path& executable) {
    const auto folder = executable.parent_path();
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents" &&
        folder.parent_path().parent_path().extension() == ".app")
        return folder.parent_path().parent_path();
    return folder;
}

std::optional<std::filesystem::path> WindowLauncher::programByIdentifier(
    const std::vector<std::filesystem::path>& dataDirs) {
    const std::string file = std::string(windowAppIdentifier) + ".desktop";
    for (const auto& dir : dataDirs) {
        auto entry = DesktopEntry::read(dir / "applications" / file);
        if (!entry) continue;
        auto program = entry->program();
        if (program && std::filesystem::path(*program).is_absolute()) return std::filesystem::path(*program);
    }
    return std::nullopt;
}

const Wire::Environment& WindowLauncher::launchEnvironment() {
    static const Wire::Environment env{{"ELECTRON_RUN_AS_NODE", ""}, {"NODE_OPTIONS", ""}};
    return env;
}

Wire::Environment WindowLauncher::environmentFor(const Wire::Environment& agent) {
    Wire::Environment env = agent;
    for (const auto& [key, value] : launchEnvironment()) env[key] = value;
    return env;
}

WindowLauncher::Launched WindowLauncher::launchFromPath(const std::string& name, const Wire::Environment& environment,
                                                        const std::vector<std::string>& arguments) {
    const auto path = environment.find("PATH");
    std::string_view folders = path == environment.end() ? std::string_view() : std::string_view(path->second);
    while (!name.empty() && name.find('/') == std::string::npos && !folders.empty()) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        // Only absolute folders: a relative one would follow the agent's
        // working folder.
        if (folder.empty() || folder.front() != '/') continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return launch(candidate, environment, arguments);
    }
    return {-1, ENOENT};
}

WindowLauncher::Launched WindowLauncher::launch(const std::filesystem::path& program,
                                                const Wire::Environment& environment,
                                                const std::vector<std::string>& arguments) {
    std::vector<std::string> envStrings;
    envStrings.reserve(environment.size());
    for (const auto& [key, value] : environment) {
        // A name with "=" or a zero byte cannot be passed on faithfully.
        if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos)
            continue;
        envStrings.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) return {-1, rc};
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
        ::posix_spawnattr_destroy(&attributes);
        return {-1, rc};
    }
    int rc = TerminationSignals::prepareSpawn(&attributes);
    // Descriptors are close-on-exec already; this also covers any that a
    // library opened without the flag.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) return {-1, rc};
    // The opened app is not tracked, only reaped when it ends.
    ChildReaper::shared().add(pid);
    return {pid, 0};
}

std::optional<WindowLauncher::OpenProblem> WindowLauncher::openWindowApp() {
    std::optional<std::filesystem::path> program;
    std::filesystem::path place;
    bool development = false;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) {
        const auto bundle = bundleOfExecutable(exe);
        // An agent outside any app bundle runs from a build folder: four
        // folders above it is no place anyone installs the app.
        development = bundle.extension() != ".app";
        place = development ? bundle : appPlace(bundle);
        if (auto app = appURL(bundle)) program = programOf(*app);
    }
    if (!program) program = programByIdentifier(DesktopEntry::dataDirs());
    if (!program) {
        if (development)
            std::cerr << "MorvaneAgent: Morvane.app isn't installed (this agent is a development build)\n" << std::flush;
        else
            std::cerr << "MorvaneAgent: Morvane.app isn't installed next to the agent\n" << std::flush;
        return OpenProblem{place, 0, development};
    }
    const Launched launched = launch(*program, environmentFor(AgentEnvironment::current()));
    if (launched.error != 0) {
        std::cerr << "MorvaneAgent: can't open the window: " << std::strerror(launched.error) << "\n" << std::flush;
        return OpenProblem{*program, launched.error};
    }
    return std::nullopt;
}

}  // namespace morvane
