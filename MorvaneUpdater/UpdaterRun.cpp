/*
 * Builds the updater's configuration and parts, then drives the agent's jobs until none remain.
 * The loop thread pulls jobs from the link; checks and downloads run on child threads, which
 * report their own results and then queue an end in ended_ for next() to hand back. Installs run
 * on the loop thread itself, after the running jobs have been drained, and may replace the link.
 * lock_ guards the state shared by the loop, its children and the deadline's holder, and changed_
 * signals changes to it. Children take lock_ to finish, so they must be joined without it.
 */
#include "MorvaneUpdater/UpdaterRun.h"

#include <csignal>

#include "feed/PropertyList.h"
#include "MorvaneUpdater/UpdaterLog.h"
#include "feed/CodeSigning.h"
#include "feed/Feed.h"
#include "feed/FeedKeys.h"
#include "feed/UpdateRefusal.h"
#include "model/Base64.h"

namespace morvane {

namespace {

std::optional<P256PublicKey> pointKey(std::string_view base64) {
    const auto point = CodeSigning::teamKeyPoint(base64);
    if (!point) return std::nullopt;
    return P256PublicKey::fromPoint(*point);
}

#ifdef MORVANE_DEV_BUILD
std::optional<std::string> setting(const Wire::Environment& env, const char* key) {
    const auto it = env.find(key);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
}
#endif

}  // namespace

// Falls back to "0.0.0" without an app, without a readable property list, or when neither key is
// present. MorvaneVersion wins over CFBundleShortVersionString when both are there.
std::string UpdaterConfig::versionOf(const std::optional<std::string>& app) {
    if (!app) return "0.0.0";
    const auto info = PropertyList::read(*app + "/Contents/Info.plist");
    if (!info) return "0.0.0";
    if (auto it = info->find("MorvaneVersion"); it != info->end()) return it->second;
    if (auto it = info->find("CFBundleShortVersionString"); it != info->end()) return it->second;
    return "0.0.0";
}

UpdaterConfig UpdaterConfig::fromEnvironment(Wire::Environment environment) {
    // Removed before any path is derived, so the socket path, staging root and applications folder
    // are all worked out without these two settings.
    environment.erase("MORVANE_SOCKET");
    environment.erase("MORVANE_DEV");
    UpdaterConfig c;
    c.socketPath = Wire::socketPath(environment);
    c.serverCheck.requirement = MorvaneCode::requirement(MorvaneCode::agent, MorvaneCode::team);
    c.serverCheck.allowUnsignedSameUser = false;
    c.serverCheck.teamKey = pointKey(CodeSigning::builtInTeamKey);
    c.running = versionOf(UpdaterSystem::containingApp());
    c.keys = FeedKeys::trusted();
    c.notaryKey = BundleIdentity::builtInNotaryKey();
    c.stagingRoot = Staging::defaultRoot(environment);
    c.applications = UpdaterSystem::applicationsFolder(environment);
#ifdef MORVANE_DEV_BUILD
    // Development builds let tests name their own keys and serve the feed
    // from a loopback server; host and peer verification stay on.
    if (auto v = setting(environment, "MORVANE_TEAM_KEY")) c.serverCheck.teamKey = pointKey(*v);
    // The team key as the agent's setting writes it (the point), the notary
    // and feed keys as their build settings do (the SubjectPublicKeyInfo).
    if (auto v = setting(environment, "MORVANE_NOTARY_KEY")) {
        const auto der = base64Decode(*v);
        c.notaryKey = der ? P256PublicKey::fromSPKI(*der) : std::nullopt;
    }
    if (auto v = setting(environment, "MORVANE_FEED_KEY")) {
        const auto der = base64Decode(*v);
        // Replaces the whole key list instead of adding to it, so the built-in feed keys no longer
        // count.
        c.keys = {FeedKey(der ? FeedKey::idOfSPKI(*der) : std::string(), FeedKey::Role::release, *v)};
    }
    if (auto v = setting(environment, "MORVANE_FEED_CONNECT_TO")) c.http.connectTo = {*v};
    if (auto v = setting(environment, "MORVANE_FEED_CA")) c.http.caFile = *v;
#endif
    return c;
}

UpdaterRun::~UpdaterRun() { cancelAll(); }

std::shared_ptr<SocketLink> UpdaterRun::link() const {
    std::lock_guard g(lock_);
    return link_;
}

std::vector<std::pair<std::string, UpdaterResult::Status>> UpdaterRun::reported() const {
    std::lock_guard g(lock_);
    return reported_;
}

std::optional<std::string> UpdaterRun::backup() const {
    std::lock_guard g(lock_);
    return backup_;
}

// Records the status before sending, so reported() also lists results that could not be delivered.
// Must be called without lock_ held, since it takes that lock itself.
void UpdaterRun::report(const std::string& id, const UpdaterResult& result, const std::shared_ptr<SocketLink>& link) {
    {
        std::lock_guard g(lock_);
        reported_.emplace_back(id, result.status);
    }
    try {
        if (link) link->report(id, result);
    } catch (...) {
        // A result that cannot be delivered is not sent again.
    }
}

void UpdaterRun::startJob(UpdaterJob job, std::shared_ptr<SocketLink> link) {
    std::lock_guard g(lock_);
    ++alive_;
    // The result is reported before the end is queued, so the loop can't count the job as done and
    // close the link while its answer is still unsent. runJob_ must not throw: an exception
    // leaving a thread ends the process.
    children_.emplace_back([this, job = std::move(job), link = std::move(link)] {
        const UpdaterResult result = runJob_(job);
        report(job.id, result, link);
        std::lock_guard done(lock_);
        --alive_;
        ended_.push_back(Finished{false});
        changed_.notify_all();
    });
}

void UpdaterRun::startTick() {
    std::lock_guard g(lock_);
    ++alive_;
    children_.emplace_back([this] {
        std::unique_lock l(lock_);
        // Sleeps for poll seconds but wakes early on cancelled_, so cancelAll() need not sit out
        // the rest of a tick.
        changed_.wait_for(l, std::chrono::duration<double>(poll), [this] { return cancelled_; });
        --alive_;
        ended_.push_back(Finished{true});
        changed_.notify_all();
    });
}

std::optional<UpdaterRun::Finished> UpdaterRun::next() {
    std::unique_lock l(lock_);
    // alive_ counts jobs and ticks alike. Queued ends are handed out before none is returned, so
    // the last child's end is not lost when alive_ has already dropped to 0.
    changed_.wait(l, [this] { return !ended_.empty() || alive_ == 0; });
    if (ended_.empty()) return std::nullopt;
    const Finished f = ended_.front();
    ended_.pop_front();
    return f;
}

void UpdaterRun::cancelAll() {
    std::vector<std::thread> children;
    {
        std::lock_guard g(lock_);
        cancelled_ = true;
        changed_.notify_all();
        // The threads are moved out and joined after lock_ is released, because each child needs
        // that lock to finish. A second call, as from the destructor, finds an empty list.
        children.swap(children_);
    }
    // Jobs are not interrupted; the group waits for them to end.
    for (auto& t : children)
        if (t.joinable()) t.join();
}

void UpdaterRun::holdForDeadline() {
    std::unique_lock l(lock_);
    // Set under the same lock as the loop's decision to install. Either the loop sees the flag and
    // refuses, or this call sees installing_ and waits for it to clear.
    deadlineHeld_ = true;
    changed_.wait(l, [this] { return !installing_; });
}

void UpdaterRun::loop() {
    std::optional<UpdaterJob> pending;
    int runningJobs = 0;
    bool tickOutstanding = false;
    const auto handle = [&](const Finished& f) {
        if (f.tick) {
            tickOutstanding = false;
        } else {
            --runningJobs;
        }
    };
    for (;;) {
        UpdaterJob job;
        if (pending) {
            job = std::move(*pending);
            pending.reset();
        } else {
            std::optional<UpdaterJob> taken;
            try {
                taken = link()->nextJob().job;
            } catch (...) {
                // Jobs still running are waited for, and they report through the link they were
                // started with.
                cancelAll();
                return;
            }
            if (!taken) {
                if (runningJobs == 0) {
                    cancelAll();
                    return;
                }
                // One tick at a time is enough. If a job ends first, the agent is asked again at
                // once and the tick stays outstanding, so a later wait may be shorter than poll.
                if (!tickOutstanding) {
                    startTick();
                    tickOutstanding = true;
                }
                if (auto f = next()) handle(*f);
                continue;
            }
            job = std::move(*taken);
        }

        if (job.kind == UpdaterJob::Kind::install) {
            // Ticks come through next() too and leave runningJobs as it was, so this repeats until
            // every job has ended.
            while (runningJobs > 0) {
                const auto f = next();
                if (!f) break;
                handle(*f);
            }
            runningJobs = 0;
            {
                std::lock_guard g(lock_);
                // An install that might not end before the deadline is not
                // started: the process must never end between the swap and
                // the new agent's answer.
                if (deadlineHeld_ || secondsLeft() < installWorstCase) {
                    installing_ = false;
                } else {
                    installing_ = true;
                }
            }
            if (!installing()) {
                report(job.id,
                       UpdaterResult(UpdaterResult::Status::failed, std::nullopt, std::nullopt, std::nullopt,
                                     refusalText(UpdateRefusal::didntInstall, job.version, this->running)),
                       link());
                continue;
            }
            InstallOutcome out = install_(job, link());
            {
                std::lock_guard g(lock_);
                installing_ = false;
                if (out.backup) backup_ = out.backup;
                if (out.link) link_ = out.link;
                changed_.notify_all();
            }
            // Without a link there is nobody to report to, so the run ends here.
            if (!out.link) {
                cancelAll();
                return;
            }
            report(job.id, out.result, out.link);
            // A job the install brought back is run on the next pass, before the agent is asked
            // for another.
            pending = std::move(out.carried);
            continue;
        }

        startJob(std::move(job), link());
        ++runningJobs;
        // With parallel at 4, starting the fourth job waits here until the count is back to 3, so
        // the agent is asked for a job only when a thread is free to run it.
        while (runningJobs >= parallel) {
            const auto f = next();
            if (!f) break;
            handle(*f);
        }
    }
}

bool UpdaterRun::installing() const {
    std::lock_guard g(lock_);
    return installing_;
}

void UpdaterRun::finish() {
    if (auto l = link()) l->close();
    if (auto b = backup()) UpdaterSystem::remove(*b);
}

int UpdaterRun::run() {
    loop();
    finish();
    return 0;
}

int UpdaterRun::main(const UpdaterConfig& config, std::function<double()> secondsLeft,
                     std::function<void(UpdaterRun*)> current) {
    // Writing to a socket the agent has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::shared_ptr<SocketLink> link;
    try {
        link = SocketLink::connect(config.socketPath, config.serverCheck);
    } catch (...) {
        UpdaterLog::write("the agent isn't answering; leaving");
        return 1;
    }
    const HTTPNetwork net("Morvane/" + config.running, config.http);
    const FeedVerifier verifier(config.keys);
    Staging staging(config.stagingRoot);
    UpdaterSystem system(config.socketPath, config.serverCheck);
    system.notaryKey = config.notaryKey;
    JobRunner jobs(net, verifier, staging, system, config.running);
    jobs.applications = config.applications;
    Installer installer(system, verifier, staging, config.running, 20.0, 30.0);
    installer.applications = config.applications;
    // Declared after jobs and installer, which its callbacks hold by reference, so it is
    // destroyed, and its threads joined, before they are.
    UpdaterRun run(
        std::move(link), [&jobs](const UpdaterJob& job) { return jobs.run(job); },
        [&installer](const UpdaterJob& job, std::shared_ptr<SocketLink> l) { return installer.install(job, std::move(l)); });
    run.installWorstCase = installer.worstCase();
    run.running = config.running;
    run.secondsLeft = std::move(secondsLeft);
    if (current) current(&run);
    const int code = run.run();
    // Withdraws the pointer while run still exists, so the receiver is told before it would
    // dangle.
    if (current) current(nullptr);
    return code;
}

}  // namespace morvane
