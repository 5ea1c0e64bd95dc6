// Morvane Updater: started by the agent when update jobs wait for it. Reads
// no arguments. Holds the lock on updater.lock in its state folder for the
// whole run (a second updater leaves at once), runs one UpdaterRun, and ends
// with its code; 2700 s after start the process ends with 0, waiting first
// for an install in progress to finish or roll back.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "MorvaneUpdater/Staging.h"
#include "MorvaneUpdater/UpdaterRun.h"

extern char** environ;

using namespace morvane;

namespace {

std::atomic<UpdaterRun*> current{nullptr};

Wire::Environment processEnvironment() {
    Wire::Environment env;
    for (char** e = environ; e && *e; ++e) {
        const std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

}  // namespace

int main() {
    const auto started = std::chrono::steady_clock::now();
    const UpdaterConfig config = UpdaterConfig::fromEnvironment(processEnvironment());

    try {
        Staging::makeFolder(config.stagingRoot);
    } catch (...) {
    }
    const std::string lockPath = config.stagingRoot + "/updater.lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) return 0;

    std::thread([] {
        std::this_thread::sleep_for(std::chrono::duration<double>(UpdaterRun::hardDeadline));
        if (UpdaterRun* run = current.load()) run->holdForDeadline();
        std::_Exit(0);
    }).detach();

    const auto secondsLeft = [started] {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
        return UpdaterRun::hardDeadline - spent.count();
    };
    const int code = UpdaterRun::main(config, secondsLeft, [](UpdaterRun* run) { current.store(run); });
    std::exit(code);
}
