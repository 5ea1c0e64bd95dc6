#pragma once
// The agent's update coordinator: decides when to look for a new version,
// verifies what the updater fetched with its own trusted keys, decides
// whether the update applies here, has it downloaded, waits until
// installing will not disturb the person (or until they ask), has it
// installed, and recognises after the agent's restart how the install went.
//
// It never touches the network or the installed app: every fetch, download
// and install is a job in the updater job queue. It keeps its memory in an
// UpdateRecord and publishes an UpdateState. Everything runs on the main
// executor; its timer and delayed work hold it weakly, a running check or
// install holds it strongly.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchCore/Ports/PouchLog.h"
#include "PouchUI/Core/Update/UpdateMemory.h"
#include "PouchUI/Core/Update/UpdaterJobQueue.h"
#include "PouchUI/Core/Update/UpdaterLauncher.h"
#include "PouchUI/Core/Shell/UpdateHost.h"
#include "feed/FeedManifest.h"
#include "feed/FeedVerifier.h"
#include "feed/UpdateRefusal.h"
#include "feed/Versions.h"
#include "model/Language.h"
#include "model/SystemEvent.h"
#include "model/UpdateMode.h"

namespace morvane {

class Updates final : public UpdateHost, public std::enable_shared_from_this<Updates> {
public:
    static constexpr std::size_t maxPending = 32;

    Updates(Executor& executor, std::shared_ptr<UpdaterJobQueue> queue, std::shared_ptr<UpdaterLauncher> launcher,
            std::shared_ptr<UpdateMemory> memory, FeedVerifier verifier, std::string running);
    ~Updates() override;

    // Given before start().
    UpdateChannel channel = UpdateChannel::stable;
    std::function<UpdateMode()> mode = [] { return UpdateMode::automatic; };
    std::function<Language()> language = [] { return Language::en; };
    std::function<bool()> screenLocked = [] { return false; };
    std::function<bool()> busy = [] { return false; };
    std::function<Date()> now = [] { return systemNow(); };
    OSVersion system;
    std::function<bool()> installed = [] { return false; };
    std::function<void(const UpdateState&)> onChange = [](const UpdateState&) {};
    std::function<void(const std::string& version, const std::optional<std::string>& link)> announce =
        [](const std::string&, const std::optional<std::string>&) {};
    std::function<void()> showInstalling = [] {};
    std::function<void(const std::string& link)> openURL = [](const std::string&) {};
    std::function<void(const PouchLogLine&)> log = [](const PouchLogLine&) {};
    double checkTimeout = 120;
    double downloadTimeout = 1800;
    double installTimeout = 600;
    double firstCheckAfter = 120;
    double tickEvery = 1800;
    double dueAfter = 82800;
    double lockGrace = 60;
    double wakeDelay = 30;
    double installWatchdog = 180;
    // While busy at the end of the grace, the gate tries again after this.
    double busyRetry = 300;

    // Run once, right after construction and set-up.
    void start();

    UpdateState state() override { return state_; }
    UpdateState checkNow() override;
    void installNow() override;
    // The panel's "Restart to update": installNow, whose failure the panel
    // shows as it shows a failed check or install, and the log keeps.
    void restartToUpdate();

    void handle(SystemEvent event);
    // The panel's hooks: shows the pending "updated" notice once; opens the
    // current state's release notes.
    void announcePending();
    void openNotes();

    // The link a release-notes text stands for: it begins with the notes
    // prefix and is an https link to the prefix's host; none otherwise.
    static std::optional<std::string> notesLink(const std::string& text);
    // "j-" and 16 lower-case hexadecimal digits from the system's random
    // source.
    static std::string newJobId();

    const UpdateRecord& record() const { return record_; }
    bool checking() const { return checking_; }
    std::optional<Date> lockedSince() const { return lockedSince_; }
    std::size_t pendingCount() const { return pending_.size(); }

    // Inside, open to the set-up's tests.
    bool isDue() const;
    void tick();
    void installIfAllowed();

private:
    static Task<void> runCheck(std::shared_ptr<Updates> self, bool manual);
    static Task<void> runInstall(std::shared_ptr<Updates> self, UpdaterJob job, UpdateRecord::Installing installing);
    Task<void> check(bool manual);
    std::optional<FeedManifest> accept(const std::vector<std::uint8_t>& manifest,
                                       const std::vector<std::uint8_t>& signature, bool wasReady);
    Task<void> download(FeedManifest manifest);
    void install(const UpdateRecord::Ready& ready);
    void finishInstall(const UpdaterResult& result, const UpdateRecord::Installing& installing);
    void installTimedOut(const UpdateRecord::Installing& installing);
    void fail(std::optional<LocalizedText> refusal, std::optional<std::string> version, bool keepReady);
    void publish(const UpdateState& next);
    void runLater(double seconds, std::function<void(Updates&)> action);
    void armTimer();
    void spawnCheck(bool manual);

    UpdateState readyState(const UpdateRecord::Ready& ready) const;
    std::optional<std::string> notesFor(const std::optional<UpdateRecord::Notes>& notes) const;
    bool isRunning(const std::string& version) const;
    // The job expired without the updater ever taking it.
    bool neverTaken(const std::string& jobId, const UpdaterResult& result) const;

    Executor& executor_;
    std::shared_ptr<UpdaterJobQueue> queue_;
    std::shared_ptr<UpdaterLauncher> launcher_;
    std::shared_ptr<UpdateMemory> memory_;
    FeedVerifier verifier_;
    std::string running_;

    UpdateState state_;
    UpdateRecord record_;
    bool checking_ = false;
    std::shared_ptr<ExecutorCancellable> timer_;
    std::deque<std::shared_ptr<ExecutorCancellable>> pending_;
    std::optional<Date> lockedSince_;
};

}  // namespace morvane
