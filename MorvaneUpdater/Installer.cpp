#include "MorvaneUpdater/Installer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "MorvaneUpdater/UpdaterLog.h"
#include "MorvaneUpdater/UpdaterSystem.h"
#include "feed/Feed.h"
#include "feed/UpdateRefusal.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

using Status = UpdaterResult::Status;

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

bool itemExists(const std::string& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

bool Installer::exists(pid_t pid) {
    if (pid <= 0) return false;
    int status = 0;
    // A child of ours (an agent this run opened) that ended is a zombie until
    // reaped; reaping it here makes it gone.
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A process that ended and waits for a parent that does not reap it is
    // gone all the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
    }
    return true;
}

bool Installer::waitForExit(pid_t pid, double within) {
    double left = within;
    for (;;) {
        if (!exists(pid)) return true;
        if (left <= 0) return false;
        sleepSeconds(0.25);
        left -= 0.25;
    }
}

bool Installer::exchange(const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

double Installer::worstCase() const {
    // Stopping the window app, the old agent's wait, the new agent's hello,
    // stopping it again and the old agent's hello after the swap back; every
    // hello attempt may wait a whole request time-out on a slow agent.
    const double request = std::chrono::duration<double>(helloTimeout).count();
    return (stopWait + 5.0) + (stopWait + agentExtraWait) + 2 * (helloWait + request) + stopWait + 10.0;
}

void Installer::stopGently(pid_t pid, bool waitAfterKill) const {
    double budget = stopWait;
    while (exists(pid)) {
        if (budget <= 0) {
            ::kill(pid, SIGKILL);
            if (waitAfterKill) waitForExit(pid, 5.0);
            return;
        }
        sleepSeconds(0.25);
        budget -= 0.25;
    }
}

std::optional<Installer::Answered> Installer::awaitAgent(const std::string& app, const std::string& version,
                                                         const std::function<void()>& beforeAttempt) const {
    const std::string prefix = standardized(app) + "/";
    const auto expected = SemVer::parse(version);
    double budget = helloWait;
    if (budget <= 0) return std::nullopt;
    for (;;) {
        if (beforeAttempt) beforeAttempt();
        try {
            auto link = SocketLink::connect(system.socketPath, system.serverCheck);
            const auto program = UpdaterSystem::path(link->serverPid());
            if (program && program->starts_with(prefix)) {
                try {
                    auto next = link->nextJob(helloTimeout);
                    if (next.agent && (*next.agent == version || (expected && *next.agent == expected->core())))
                        return Answered{std::move(link), std::move(next.job)};
                } catch (...) {
                }
            }
            link->close();
        } catch (...) {
        }
        sleepSeconds(0.5);
        budget -= 0.5;
        if (budget <= 0) return std::nullopt;
    }
}

InstallOutcome Installer::install(const UpdaterJob& job, std::shared_ptr<SocketLink> link) const {
    const auto early = [&](Status status, UpdateRefusal refusal, bool withVersion = true) {
        InstallOutcome out;
        out.result = UpdaterResult(status, std::nullopt, std::nullopt, std::nullopt,
                                   refusalText(refusal, withVersion ? job.version : std::nullopt, running));
        out.link = link;
        return out;
    };
    // 1-4: what the job asks for, where the app is. The job's version is
    // read once, here; its text and value go on from there.
    const std::optional<SemVer> wanted = job.version ? SemVer::parse(*job.version) : std::nullopt;
    if (!wanted) return early(Status::refused, UpdateRefusal::didntCheckOut, false);
    const std::string version = *job.version;
    const auto found = containingApp();
    if (!found) return early(Status::refused, UpdateRefusal::notInApplications);
    const std::string app = standardized(*found);
    if (auto refusal = UpdaterSystem::applicationsCheck(app, applications)) return early(Status::refused, *refusal);
    const auto current = SemVer::parse(running);
    if (!current || !(*current < *wanted)) return early(Status::refused, UpdateRefusal::rollback);

    // 5-8: the staged copy, verified again.
    const auto staged = staging.stagedCopy(*wanted);
    if (!staged) return early(Status::failed, UpdateRefusal::downloadAgain);
    if (job.channel && *job.channel != staged->channel) return early(Status::failed, UpdateRefusal::downloadAgain);
    FeedManifest manifest;
    try {
        manifest = verifier.verify(Feed::manifestName(staged->channel), staged->manifest, staged->signature,
                                   FeedExpect(staged->channel, version))
                       .manifest;
    } catch (...) {
        return early(Status::refused, UpdateRefusal::didntCheckOut);
    }
    try {
        if (FeedHash::sha256OfFile(staged->zip) != manifest.zip.sha256)
            return early(Status::failed, UpdateRefusal::downloadAgain);
    } catch (...) {
        return early(Status::failed, UpdateRefusal::downloadAgain);
    }

    // 9-10: unpacked beside the app, on its file system. The scratch folder
    // goes on every path out; after a swap it holds nothing of value.
    std::string scratch;
    std::string bundle;
    try {
        scratch = UpdaterSystem::temporaryFolder(app);
        bundle = UpdaterSystem::unpack(staged->zip, scratch, UnpackLimits::forArchive(manifest.zip.size));
    } catch (...) {
        if (!scratch.empty()) UpdaterSystem::remove(scratch);
        return early(Status::failed, UpdateRefusal::downloadAgain);
    }
    struct Scratch {
        std::string folder;
        ~Scratch() { UpdaterSystem::remove(folder); }
    } scratchGuard{scratch};
    if (const auto reason = system.checkBundle(bundle, *wanted, osVersion)) {
        UpdaterLog::write("install: the staged Morvane didn't check out (" + *reason + ")");
        return early(Status::refused, UpdateRefusal::didntCheckOut);
    }

    // 11: only an agent running from inside this very app is replaced.
    const pid_t agentPid = link ? link->serverPid() : 0;
    const auto agentProgram = agentPid > 0 ? UpdaterSystem::path(agentPid) : std::nullopt;
    if (!agentProgram || !agentProgram->starts_with(app + "/")) return early(Status::refused, UpdateRefusal::didntInstall);

    const std::string agentBundle = app + "/" + std::string(MorvaneCode::agentPath);
    const std::string backup = (fs::path(app).parent_path() / backupName).string();
    const auto refusedWith = [&](std::optional<Answered> answered) {
        InstallOutcome out;
        out.result = UpdaterResult(Status::refused, std::nullopt, std::nullopt, std::nullopt,
                                   refusalText(UpdateRefusal::didntInstall, version, running));
        if (answered) {
            out.link = std::move(answered->link);
            out.carried = std::move(answered->job);
        }
        return out;
    };

    // 12: the window app's copies from this bundle.
    const auto apps = UpdaterSystem::runningApps(app);
    const bool appWasRunning = !apps.empty();
    for (pid_t pid : apps) ::kill(pid, SIGTERM);
    for (pid_t pid : apps) stopGently(pid, true);
    const auto reopenApp = [&] {
        if (appWasRunning) UpdaterSystem::open(app);
    };

    // 13-14: the old agent is asked to quit and never killed.
    ::kill(agentPid, SIGTERM);
    link->close();
    if (!waitForExit(agentPid, stopWait + agentExtraWait)) {
        // 15: nothing changed on disk. The old agent keeps running; should it
        // quit after all, or not answer, its bundle is opened again.
        reopenApp();
        const auto reopenWhenGone = [&] {
            if (!exists(agentPid)) UpdaterSystem::open(agentBundle);
        };
        auto answered = awaitAgent(app, running, reopenWhenGone);
        if (!answered) {
            UpdaterSystem::open(agentBundle);
            answered = awaitAgent(app, running);
        }
        return refusedWith(std::move(answered));
    }

    // 16: the swap, keeping the replaced bundle beside the new one.
    bool swapped = false;
    if (itemExists(backup)) UpdaterSystem::remove(backup);
    if (!itemExists(backup) && exchange(bundle, app)) {
        // `bundle` now holds the old app.
        if (::rename(bundle.c_str(), backup.c_str()) == 0) {
            swapped = true;
        } else if (!exchange(bundle, app)) {
            UpdaterLog::write(UpdaterLog::Level::error, "install: the swap back failed");
        }
    }
    if (!swapped) {
        // 17
        UpdaterSystem::open(agentBundle);
        auto answered = awaitAgent(app, running);
        reopenApp();
        return refusedWith(std::move(answered));
    }

    // 18-19: the new agent.
    UpdaterSystem::open(agentBundle);
    if (auto answered = awaitAgent(app, version)) {
        reopenApp();
        staging.prune(std::nullopt);
        UpdaterLog::write("install: the new agent answered");
        InstallOutcome out;
        out.result = UpdaterResult(Status::ok);
        out.link = std::move(answered->link);
        out.carried = std::move(answered->job);
        out.backup = backup;
        return out;
    }

    // 20: swap back.
    UpdaterLog::write("install: the new agent didn't answer; swapping back");
    const auto agents = UpdaterSystem::runningAgents(app);
    for (pid_t pid : agents) {
        ::kill(pid, SIGTERM);
        stopGently(pid, false);
    }
    if (exchange(backup, app)) {
        UpdaterSystem::remove(backup);
    } else {
        UpdaterLog::write(UpdaterLog::Level::error, "install: the swap back failed");
    }
    UpdaterSystem::open(agentBundle);
    auto answered = awaitAgent(app, running);
    reopenApp();
    return refusedWith(std::move(answered));
}

}  // namespace morvane
