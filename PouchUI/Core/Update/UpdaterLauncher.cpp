// The updater is "Contents/Library/Helpers/Morvane Updater.app" in the window
// app, four levels above the agent's bundle. It is started with
// posix_spawn (no shell: the name has a space) through the window
// launcher's clean start, never while another updater holds its lock.

#include "PouchUI/Core/Update/UpdaterLauncher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Shell/WindowLauncher.h"
#include "feed/Feed.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {

// The real path, or the lexically normal one when it cannot be resolved.
fs::path real(const fs::path& p) {
    std::error_code ec;
    // weakly_canonical() resolves symlinks in the part of the path that exists and accepts a
    // missing tail, so a folder that isn't there yet still gives a comparable path.
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

}  // namespace

const std::shared_ptr<UpdaterLauncher>& UpdaterLauncher::shared() {
    // The pointer is allocated once and never deleted, so the returned reference stays valid even
    // while other statics are destroyed at exit.
    static const auto* launcher = new std::shared_ptr<UpdaterLauncher>(std::make_shared<UpdaterLauncher>());
    return *launcher;
}

std::optional<fs::path> UpdaterLauncher::helperURL(const fs::path& agentBundle) {
    const auto app = WindowLauncher::appURL(agentBundle);
    if (!app) return std::nullopt;
    const fs::path candidate = *app / std::string(MorvaneCode::updaterPath);
    std::error_code ec;
    // With the error_code overload, a missing or unreadable path counts as no helper instead of
    // throwing.
    if (!fs::is_directory(candidate, ec)) return std::nullopt;
    return candidate;
}

bool UpdaterLauncher::inApplications(const fs::path& agentBundle, const fs::path& applications) {
    const auto app = WindowLauncher::appURL(agentBundle);
    if (!app || applications.empty()) return false;
    fs::path realApp = real(*app);
    // A path that ends in a slash has an empty file name, and its parent_path() would be the app
    // itself. Dropping the slash first makes the parent below the folder that holds the app.
    if (!realApp.has_filename()) realApp = realApp.parent_path();
    return realApp.parent_path() == real(applications);
}

bool UpdaterLauncher::canUpdate() const {
    const fs::path bundle = agent();
    return inApplications(bundle, applications()) && helperURL(bundle).has_value();
}

bool UpdaterLauncher::kick() {
    const auto helper = helperURL(agent());
    if (!helper) return false;
    if (updaterRuns && updaterRuns()) return true;
    // Counts attempts: `open` returns nothing, so a launch that fails is counted too and kick()
    // still returns true.
    ++launches;
    if (open) open(*helper);
    return true;
}

void UpdaterLauncher::launch(const fs::path& updaterApp) {
    const auto environment = WindowLauncher::environmentFor(
        AgentEnvironment::honoured(AgentEnvironment::current(), AgentEnvironment::honoursDevSwitches));
    const auto launched = WindowLauncher::launch(WindowLauncher::programOf(updaterApp), environment);
    if (launched.error != 0) std::cerr << "MorvaneAgent: Morvane Updater didn't open: " << launched.error << "\n" << std::flush;
}

fs::path UpdaterLauncher::runningBundle() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : WindowLauncher::bundleOfExecutable(exe);
}

fs::path UpdaterLauncher::applicationsFolder() {
    return UpdatePlaces::applications(AgentEnvironment::current(), AgentEnvironment::honoursDevSwitches);
}

fs::path UpdaterLauncher::stateFolder() { return UpdatePlaces::updaterState(AgentEnvironment::current()); }

bool UpdaterLauncher::lockHeld(const fs::path& lockFile) {
    // Without O_CREAT a probe never makes the file, O_NOFOLLOW makes a symlink fail to open and so
    // read as not held, and O_NONBLOCK keeps a FIFO from stalling the main executor.
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = false;
    // A shared request conflicts only with an exclusive lock, so two probes at once don't take
    // each other for an updater. Only EWOULDBLOCK means held; other errors read as free.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
    } else {
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return held;
}

}  // namespace morvane
