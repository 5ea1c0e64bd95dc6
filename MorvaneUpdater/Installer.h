#pragma once
// Installs a staged release over the installed Morvane.app. Everything that
// can refuse is checked first, with nothing changed on disk or in any
// process: the version, where the app is, the staged manifest (verified
// again), the archive's digest, the unpacked bundle's checks, and that the
// agent at the other end of the link runs from inside this very app. Then
// the window app's copies are stopped (SIGTERM, SIGKILL after `stopWait`),
// the old agent is asked to quit (SIGTERM only; an agent that stays is never
// killed and nothing on disk changes), the new bundle is exchanged with the
// installed one in one renameat2(RENAME_EXCHANGE) and the old one kept as
// ".Morvane.app.previous", and the new agent is opened. When no agent from
// the new bundle answers with the job's version within `helloWait`, it is
// stopped, the bundles are exchanged back and the old agent is opened again.
// The scratch folder and the unpacked bundle never outlive a failed install.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "MorvaneUpdater/AgentLink.h"
#include "MorvaneUpdater/Staging.h"
#include "MorvaneUpdater/UpdaterSystem.h"
#include "feed/FeedVerifier.h"
#include "feed/Versions.h"
#include "model/UpdaterLink.h"

namespace morvane {

struct InstallOutcome {
    UpdaterResult result;
    // The link to use from now on; none when no agent answered.
    std::shared_ptr<SocketLink> link;
    // The job the answering agent handed over, to run next.
    std::optional<UpdaterJob> carried;
    // The kept previous bundle, only when the new agent answered.
    std::optional<std::string> backup;
};

class Installer {
public:
    static constexpr const char* backupName = ".Morvane.app.previous";

    Installer(const UpdaterSystem& system, const FeedVerifier& verifier, Staging& staging, std::string running,
              double stopWait = 20.0, double helloWait = 30.0)
        : system(system),
          verifier(verifier),
          staging(staging),
          running(std::move(running)),
          stopWait(stopWait),
          helloWait(helloWait) {}

    const UpdaterSystem& system;
    const FeedVerifier& verifier;
    Staging& staging;
    std::string running;
    double stopWait;
    double helloWait;
    // How much longer than `stopWait` the old agent is given to quit.
    double agentExtraWait = 10.0;
    // How long one hello attempt waits for the agent's answer.
    std::chrono::milliseconds helloTimeout = SocketLink::requestTimeout;
    // The app that contains this updater, and the folder it must sit in.
    std::function<std::optional<std::string>()> containingApp = [] { return UpdaterSystem::containingApp(); };
    std::string applications = UpdaterSystem::applicationsFolder(Wire::Environment{});
    OSVersion osVersion = OSVersion::current();

    // The longest an install can take once it has started stopping things,
    // in seconds: the run loop starts one only when this fits before its
    // deadline.
    double worstCase() const;

    InstallOutcome install(const UpdaterJob& job, std::shared_ptr<SocketLink> link) const;

    struct Answered {
        std::shared_ptr<SocketLink> link;
        std::optional<UpdaterJob> job;
    };
    // A link to an agent that runs from inside `app` and answers with
    // `version`, and the job its answer carried; none after `helloWait`.
    // `beforeAttempt` runs before every attempt.
    std::optional<Answered> awaitAgent(const std::string& app, const std::string& version,
                                       const std::function<void()>& beforeAttempt = {}) const;
    // True when the process is gone within `within` seconds.
    static bool waitForExit(pid_t pid, double within);
    // The process still exists (a child of ours that ended is reaped).
    static bool exists(pid_t pid);

    // Exchanges two items on one file system in one step.
    static bool exchange(const std::string& a, const std::string& b);

private:
    void stopGently(pid_t pid, bool waitAfterKill) const;
};

}  // namespace morvane
