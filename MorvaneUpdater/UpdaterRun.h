#pragma once
// One run of the updater: connect to the agent, pull jobs one request at a
// time, run checks and downloads side by side (at most `parallel` at once,
// each on its own thread), run an install alone once nothing else runs,
// report every result, and end when the agent has nothing more and nothing
// runs, when a `job` request fails, or when no agent answers after an
// install. While jobs run and the agent has nothing new, it is asked again
// every `poll` seconds.
//
// The run's hard deadline ends the process, but never in the middle of an
// install: an install starts only when its worst case fits before the
// deadline, and the deadline waits for a started one to finish or roll back.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MorvaneUpdater/AgentLink.h"
#include "MorvaneUpdater/Installer.h"
#include "MorvaneUpdater/JobRunner.h"
#include "feed/FeedVerifier.h"
#include "model/UpdaterLink.h"

namespace morvane {

// What the run reads from its environment.
struct UpdaterConfig {
    std::string socketPath;
    ServerCheck serverCheck;
    // The installed app's version ("0.0.0" when it cannot be read).
    std::string running = "0.0.0";
    std::vector<FeedKey> keys;
    std::optional<P256PublicKey> notaryKey;
    std::string stagingRoot;
    std::string applications;
    // Development builds only: where tests serve the feed from.
    HTTPOptions http;

    // The environment with MORVANE_SOCKET and MORVANE_DEV removed; never fails.
    static UpdaterConfig fromEnvironment(Wire::Environment environment);
    // The version an app's Contents/Info.plist declares, or "0.0.0".
    static std::string versionOf(const std::optional<std::string>& app);
};

class UpdaterRun {
public:
    static constexpr double hardDeadline = 2700.0;

    // Runs a check or download job (the job runner's run).
    using RunJob = std::function<UpdaterResult(const UpdaterJob&)>;
    // Runs an install (the installer's install).
    using Install = std::function<InstallOutcome(const UpdaterJob&, std::shared_ptr<SocketLink>)>;

    UpdaterRun(std::shared_ptr<SocketLink> link, RunJob runJob, Install install)
        : runJob_(std::move(runJob)), install_(std::move(install)), link_(std::move(link)) {}
    ~UpdaterRun();
    UpdaterRun(const UpdaterRun&) = delete;
    UpdaterRun& operator=(const UpdaterRun&) = delete;

    int parallel = 4;
    double poll = 2.0;
    // Seconds left before the hard deadline.
    std::function<double()> secondsLeft = [] { return hardDeadline; };
    // The longest an install may take; one that does not fit in what is
    // left is answered `failed` without being started.
    double installWorstCase = 0;
    // The running version, for the text of an install not started.
    std::string running;

    // The whole run after connecting: the loop, then finish(). Returns 0.
    int run();
    void loop();
    void report(const std::string& id, const UpdaterResult& result, const std::shared_ptr<SocketLink>& link);
    void finish();

    // Blocks while an install runs; afterwards no install starts.
    void holdForDeadline();

    std::vector<std::pair<std::string, UpdaterResult::Status>> reported() const;
    std::optional<std::string> backup() const;
    std::shared_ptr<SocketLink> link() const;

    // Connects, builds the parts and runs; 1 when the agent cannot be
    // reached. `secondsLeft` is the deadline's clock.
    static int main(const UpdaterConfig& config, std::function<double()> secondsLeft,
                    std::function<void(UpdaterRun*)> current = {});

private:
    struct Finished {
        bool tick = false;
    };
    void startJob(UpdaterJob job, std::shared_ptr<SocketLink> link);
    void startTick();
    // The next child's end; none when no child is left.
    std::optional<Finished> next();
    void cancelAll();
    bool installing() const;

    RunJob runJob_;
    Install install_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<SocketLink> link_;
    std::vector<std::pair<std::string, UpdaterResult::Status>> reported_;
    std::optional<std::string> backup_;
    std::deque<Finished> ended_;
    int alive_ = 0;
    bool cancelled_ = false;
    bool installing_ = false;
    bool deadlineHeld_ = false;
    std::vector<std::thread> children_;
};

}  // namespace morvane
