// The update coordinator on a fake clock, with a real job queue, a verifier
// over a test key and the test playing the updater: the schedule of checks,
// each check result's refusal, the decision on a verified manifest, the
// download, the install gate, and an install's hand-over across a restart
// (a rolled-back install is never announced).

#include "PouchUI/Core/Update/Updates.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PouchUI/Core/Socket/UpdaterDispatcher.h"
#include "feed/Feed.h"
#include "model/PouchError.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using JobKind = UpdaterJob::Kind;
using S = UpdaterResult::Status;
using UpdatePhase = UpdateState::Phase;
using Bytes = std::vector<std::uint8_t>;

// The wall-clock date that matches second 0 of the fake executor. Expected dates in the tests are
// this number plus the seconds run so far, so a check at second 120 is dated kStartSeconds + 120.
constexpr double kStartSeconds = 1740821400;  // 2025-03-01T09:30:00Z

// Only the version and the sequence vary between manifests. Archive sizes and digests are fillers,
// which is enough because no test fetches an archive: the test reports the download's result
// itself. Both notes links start with the required prefix.
FeedManifest manifestFor(const std::string& version, std::int64_t sequence) {
    const std::string prefix(FeedManifest::notesPrefix());
    return FeedManifest(1, "dev.morvane.app", UpdateChannel::stable, version, "2.0", "2025-03-01T09:30:00Z", sequence,
                        FeedManifest::Archive(Feed::zipName(version), 1234, std::string(64, 'a')),
                        FeedManifest::Archive(Feed::dmgName(version), 2345, std::string(64, 'b')),
                        FeedManifest::Notes(prefix + "notes/" + version, prefix + "ko/notes/" + version));
}

// The callbacks set in make() capture this and read the fields at each call, so a test can flip
// mode, locked or busy halfway through and the coordinator sees it at its next question. For the
// same reason a bench must stay where it was built. The executor is declared first because the
// queue is built on it and it has to outlive everything that runs on it.
struct UpdatesBench {
    ManualExecutor executor;
    fs::path root;
    std::shared_ptr<UpdaterJobQueue> queue = std::make_shared<UpdaterJobQueue>(executor);
    std::shared_ptr<UpdaterLauncher> launcher = std::make_shared<UpdaterLauncher>();
    std::shared_ptr<InMemoryUpdateMemory> memory = std::make_shared<InMemoryUpdateMemory>();
    // Each bench makes its own key, and make() gives the verifier that public key alone. A
    // manifest therefore has to be signed by the same bench whose coordinator checks it.
    SoftwareFeedSigner signer{P256PrivateKey::generate()};
    // Null until make() or started() has run; state() and the tests dereference it without a
    // check.
    std::shared_ptr<Updates> updates;

    UpdateMode mode = UpdateMode::automatic;
    bool installed = true;
    bool locked = false;
    bool busy = false;
    double clockAhead = 0;  // seconds the wall clock is wrong by
    std::vector<UpdateState> changes;
    std::vector<std::pair<std::string, std::optional<std::string>>> announced;
    int installingNotices = 0;

    // The process id and the test name keep test processes running side by side out of each
    // other's folders. Two benches alive in one test share the path, and the second one wipes it
    // and builds the same layout again.
    UpdatesBench() {
        root = fs::temp_directory_path() / ("morvane-updates-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        const fs::path app = root / "Applications/Morvane.app";
        fs::create_directories(app / "Contents/Library/LoginItems/MorvaneAgent.app");
        fs::create_directories(app / "Contents/Library/Helpers/Morvane Updater.app");
        // The path is captured by value because app is a local that ends with the constructor.
        launcher->agent = [app] { return app / "Contents/Library/LoginItems/MorvaneAgent.app"; };
    }
    ~UpdatesBench() {
        // Waiting checks and installs hold the coordinator; end them.
        queue->entries.clear();
        // Runs the work that clearing the entries sets free while the coordinator, the record and
        // the callbacks' fields still exist. Left to member destruction, that work would have
        // nothing valid to run on.
        executor.drain();
        fs::remove_all(root);
    }

    // Wires a coordinator without starting it. The running argument is the version the agent takes
    // itself to be, which is how the restart tests play either the old or the new agent on the
    // same record.
    std::shared_ptr<Updates> make(const std::string& running = "1.2.0") {
        updates = std::make_shared<Updates>(executor, queue, launcher, memory,
                                            FeedVerifier({FeedKey(signer.publicKey(), FeedKey::Role::release)}, {}),
                                            running);
        updates->system = OSVersion(2, 36, 0);
        updates->mode = [this] { return mode; };
        updates->installed = [this] { return installed; };
        updates->screenLocked = [this] { return locked; };
        updates->busy = [this] { return busy; };
        // Timers and dates share the executor's clock, so advancing it moves both. clockAhead
        // shifts only the date, which lets a test set the wall clock wrong without disturbing any
        // timer.
        updates->now = [this] { return dateFromSeconds(kStartSeconds + executor.now() + clockAhead); };
        updates->onChange = [this](const UpdateState& s) { changes.push_back(s); };
        updates->announce = [this](const std::string& v, const std::optional<std::string>& link) {
            announced.emplace_back(v, link);
        };
        updates->showInstalling = [this] { ++installingNotices; };
        return updates;
    }
    // Fields and the stored record that matter at launch must be set before this call, since
    // start() reads the record. The drain lets work queued by start() finish before the test looks
    // at the state.
    std::shared_ptr<Updates> started(const std::string& running = "1.2.0") {
        make(running)->start();
        executor.drain();
        return updates;
    }

    // Steps of one second let a timer armed by another timer fire at its own second rather than
    // after one large jump. A fraction rounds up: run(0.5) still advances a whole second.
    void run(double seconds) {
        for (double t = 0; t < seconds; ++t) executor.advance(1);
    }

    // The signature covers exactly the bytes sent as the manifest, together with the name
    // stable.json, so the result verifies with this bench's key. Tests that need a refusal change
    // the sequence or replace the signature.
    UpdaterResult checkResult(const std::string& version, std::int64_t sequence = 42) {
        const Bytes m = manifestFor(version, sequence).canonicalBytes();
        return UpdaterResult(S::ok, std::nullopt, m, FeedSignature::file(m, "stable.json", signer));
    }
    // Plays the updater: takes the next job, which must be of `kind`, and
    // reports `result` for it.
    UpdaterJob answer(JobKind kind, const UpdaterResult& result) {
        // A job requested just before this call may still be queued work on the executor; without
        // the drain, take() could find nothing.
        executor.drain();
        auto job = queue->take();
        // EXPECT is used because ASSERT only works in functions returning void. The early return
        // then keeps a missing job from being dereferenced.
        EXPECT_TRUE(job.has_value());
        if (!job) return {};
        EXPECT_EQ(job->kind, kind);
        EXPECT_TRUE(queue->finish(job->id, result));
        // Lets the coordinator act on the result before returning. After a check that found a
        // newer version, the download job is thus already submitted and the next answer() can take
        // it.
        executor.drain();
        return *job;
    }
    // Looks without taking, so the same job can still be handed out by a later answer(). The at()
    // call throws if the waiting list ever names an id that has no entry.
    bool waits(JobKind kind) {
        executor.drain();
        for (const auto& id : queue->waiting)
            if (queue->entries.at(id).job.kind == kind) return true;
        return false;
    }
    UpdateState state() const { return updates->state(); }
};

TEST(Updates, AFirstStartTicksAfter120SecondsAndChecksAgainOnlyWhenDue) {
    UpdatesBench b;
    b.started();
    EXPECT_EQ(b.memory->record.since, dateFromSeconds(kStartSeconds));
    EXPECT_EQ(b.memory->record.lastRunVersion, "1.2.0");
    // Starting reports the state once even though nothing has happened yet, so a listener has an
    // idle state to show from the beginning.
    ASSERT_EQ(b.changes.size(), 1u);
    EXPECT_EQ(b.changes[0].phase, UpdatePhase::idle);

    b.run(119);
    EXPECT_FALSE(b.waits(JobKind::check));
    b.run(1);
    ASSERT_TRUE(b.waits(JobKind::check));
    EXPECT_EQ(b.state().phase, UpdatePhase::checking);
    b.answer(JobKind::check, b.checkResult("1.2.0"));
    EXPECT_EQ(b.state().phase, UpdatePhase::idle);
    EXPECT_EQ(b.memory->record.lastCheck, dateFromSeconds(kStartSeconds + 120));
    // The sequence is stored per channel even when the version is no newer than the running one;
    // later manifests are compared with it to catch a rollback.
    EXPECT_EQ(b.memory->record.sequences.at("stable"), 42);

    // The check is due 82,800 s after the last one (at 82,920 s); the timer
    // ticks every 1800 s from the start, so the tick at 84,600 s checks.
    b.run(84599 - 120);
    // The tick at 82,800 s (46 × 1800) came 120 s before the check was due, and the due moment
    // itself has no tick. Nothing may wait until the 47th interval ends at 84,600 s.
    EXPECT_FALSE(b.waits(JobKind::check));
    b.run(1);
    EXPECT_TRUE(b.waits(JobKind::check));
}

TEST(Updates, ACopyThatCannotInstallHasNoScheduleButChecksByHand) {
    UpdatesBench b;
    b.installed = false;
    b.mode = UpdateMode::off;
    b.started();
    // Long enough to pass the first tick at 120 s and those at 1800 s and 3600 s, so an empty
    // queue shows that none of them asked for a check.
    b.run(4000);
    EXPECT_TRUE(b.queue->waiting.empty());
    b.updates->checkNow();
    b.answer(JobKind::check, b.checkResult("1.3.0"));
    // The newer version is found and named, but the check ends in a refusal instead of a download,
    // because a copy outside the Applications folder could not be replaced afterwards.
    EXPECT_EQ(b.state().phase, UpdatePhase::failed);
    EXPECT_EQ(b.state().version, "1.3.0");
    EXPECT_EQ(b.state().refusal, refusalText(UpdateRefusal::notInApplications, "1.3.0"));
    EXPECT_FALSE(b.waits(JobKind::download));
}

TEST(Updates, EachCheckResultShowsItsRefusal) {
    const LocalizedText updaters("the updater's words", "업데이터의 말");
    struct Case {
        const char* name;
        std::optional<UpdaterResult> result;  // none: the updater never takes the job
        bool takeAndStall;                    // taken, never reported
        LocalizedText expected;
    };
    // The source of a failure matters as well as its status: a timeout reported by the updater
    // reads as offline, while a job that nobody took within its time reads as a check that
    // couldn't be made. Words sent with a refusal are shown as they are, and a refusal without
    // words falls back to the general text.
    const Case cases[] = {
        {"offline", UpdaterResult(S::offline), false, refusalText(UpdateRefusal::offline, std::nullopt, "1.2.0")},
        {"updater's timeout", UpdaterResult(S::timeout), false,
         refusalText(UpdateRefusal::offline, std::nullopt, "1.2.0")},
        {"failed", UpdaterResult(S::failed), false, refusalText(UpdateRefusal::couldntCheck, std::nullopt, "1.2.0")},
        {"refused", UpdaterResult(S::refused, std::nullopt, std::nullopt, std::nullopt, updaters), false, updaters},
        {"refused without text", UpdaterResult(S::refused), false, refusalText(UpdateRefusal::couldntCheck)},
        {"ok without a signature", UpdaterResult(S::ok, std::nullopt, Bytes{'{', '}'}), false,
         refusalText(UpdateRefusal::couldntCheck, std::nullopt, "1.2.0")},
        {"never taken", std::nullopt, false, refusalText(UpdateRefusal::couldntCheck, std::nullopt, "1.2.0")},
        {"taken and stalled", std::nullopt, true, refusalText(UpdateRefusal::couldntCheck, std::nullopt, "1.2.0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdatesBench b;
        b.installed = false;
        b.started();
        b.updates->checkNow();
        b.executor.drain();
        if (c.result) {
            b.answer(JobKind::check, *c.result);
        } else {
            if (c.takeAndStall) {
                // Taken without a connection, so no closing connection can end the job early and
                // only its deadline does.
                ASSERT_TRUE(b.queue->take());
            }
            b.run(120);
        }
        EXPECT_EQ(b.state().phase, UpdatePhase::failed);
        EXPECT_EQ(b.state().refusal, c.expected);
        EXPECT_FALSE(b.updates->checking());
        // A failed check leaves no date behind, so it does not count as the last check and cannot
        // put off the next one.
        EXPECT_FALSE(b.memory->record.lastCheck.has_value());
    }
}

TEST(Updates, ALongSilenceTurnsCheckFailuresIntoTheStaleText) {
    UpdatesBench b;
    b.installed = false;
    // No check has ever succeeded here, so the silence is counted from since. The clock has not
    // moved when the result arrives, so exactly staleAfterSeconds have passed, which shows that
    // the limit itself already counts as stale. It also shows that start() keeps a since that is
    // already stored.
    b.memory->record.since = dateFromSeconds(kStartSeconds - FeedDecisions::staleAfterSeconds);
    b.started();
    b.updates->checkNow();
    b.answer(JobKind::check, UpdaterResult(S::offline));
    EXPECT_EQ(b.state().refusal, refusalText(UpdateRefusal::staleCheck, std::nullopt, "1.2.0"));
}

TEST(Updates, VerificationFailuresLeaveTheRecordAlone) {
    struct Case {
        const char* name;
        // A function rather than a ready result, because the manifest must be signed with the key
        // of the bench made inside the loop.
        std::function<UpdaterResult(UpdatesBench&)> result;
        UpdateRefusal refusal;
    };
    const Case cases[] = {
        {"older sequence", [](UpdatesBench& b) { return b.checkResult("1.3.0", 41); }, UpdateRefusal::rollback},
        {"stranger's signature",
         [](UpdatesBench& b) {
             UpdaterResult r = b.checkResult("1.3.0");
             const SoftwareFeedSigner stranger{P256PrivateKey::generate()};
             // The manifest bytes stay the same and the signature is well formed; only the key is
             // one the verifier was not given. That leaves the unknown signer as the sole reason
             // for the refusal.
             r.signature = FeedSignature::file(*r.manifest, "stable.json", stranger);
             return r;
         },
         UpdateRefusal::didntCheckOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdatesBench b;
        b.installed = false;
        b.memory->record.sequences["stable"] = 42;
        b.started();
        // Copied after the start, since starting itself writes since and lastRunVersion. Comparing
        // whole records afterwards covers the last check's date and the stored sequence together:
        // 42 must not fall to 41.
        const UpdateRecord before = b.memory->record;
        b.updates->checkNow();
        b.answer(JobKind::check, c.result(b));
        EXPECT_EQ(b.state().refusal, refusalText(c.refusal, std::nullopt, "1.2.0"));
        EXPECT_EQ(b.memory->record, before);
    }
}

TEST(Updates, AnAvailableUpdateIsDownloadedThenReadyAndAFailedDownloadKeepsAnOlderReadyOne) {
    UpdatesBench b;
    // With askFirst a ready update stays on offer instead of installing by itself, so the test can
    // follow it through the later checks.
    b.mode = UpdateMode::askFirst;
    b.started();
    b.updates->checkNow();
    b.answer(JobKind::check, b.checkResult("1.3.0"));
    EXPECT_EQ(b.state().phase, UpdatePhase::downloading);
    // checking() covers the download that follows a check too, not just the checking phase; it
    // turns false once the update is ready.
    EXPECT_TRUE(b.updates->checking());
    const UpdaterJob download = b.answer(JobKind::download, UpdaterResult(S::ok));
    EXPECT_EQ(download.version, "1.3.0");
    EXPECT_EQ(b.state().phase, UpdatePhase::ready);
    EXPECT_EQ(b.state().notes, std::string(FeedManifest::notesPrefix()) + "notes/1.3.0");
    ASSERT_TRUE(b.memory->record.ready);
    EXPECT_EQ(b.memory->record.ready->version, "1.3.0");
    EXPECT_FALSE(b.updates->checking());

    // A newer release whose download fails: 1.3.0 stays on offer; the
    // background check itself is not shown.
    b.changes.clear();
    // The check by hand was at second 0, so the next is due at 82,800 s. Second 84,600 is a tick
    // (47 × 1800) beyond that, so the schedule has a check waiting to be answered here.
    b.run(84600);
    b.answer(JobKind::check, b.checkResult("1.4.0", 43));
    b.answer(JobKind::download, UpdaterResult(S::offline));
    EXPECT_EQ(b.state().phase, UpdatePhase::ready);
    EXPECT_EQ(b.state().version, "1.3.0");
    // Exactly two changes: the download of 1.4.0 begins, then the state returns to 1.3.0. A third
    // would mean that the background check or the failed download had been shown.
    ASSERT_EQ(b.changes.size(), 2u);
    EXPECT_EQ(b.changes[0].phase, UpdatePhase::downloading);
    EXPECT_EQ(b.changes[0].version, "1.4.0");
    EXPECT_EQ(b.changes[1], b.state());

    // A check that finds nothing newer than the running version drops it.
    b.updates->checkNow();
    b.answer(JobKind::check, b.checkResult("1.2.0", 44));
    EXPECT_EQ(b.state().phase, UpdatePhase::idle);
    EXPECT_FALSE(b.memory->record.ready);
}

TEST(Updates, AnUpdaterThatDiesWhileDownloadingFailsTheDownloadAtOnceAndTheNextCheckStarts) {
    UpdatesBench b;
    b.mode = UpdateMode::askFirst;
    b.started();
    UpdaterDispatcher dispatcher(b.queue, "1.2.0");
    // The updater asks for work on its connection and takes the download;
    // gives the job's id.
    const auto takeDownload = [&](const std::shared_ptr<Cancellation>& connection) {
        // The reply callback writes to this local by reference, so the drain below must come
        // before the decoding; otherwise an empty string would be decoded.
        std::string answer;
        // The request goes through the dispatcher as a line of JSON, and the connection passed
        // with it is what ties the taken job to that connection. Cancelling it later stands for
        // the updater's exit.
        dispatcher.submit(b.executor, R"({"v":1,"id":1,"op":"job","args":{}})",
                          [&answer](std::string line) { answer = std::move(line); }, connection);
        b.executor.drain();
        const JSONValue message = Wire::decode(answer);
        const JSONValue* result = message.find("result");
        const JSONValue* job = result ? result->find("job") : nullptr;
        EXPECT_TRUE(job && job->find("kind")->asString() == "download") << answer;
        return job ? job->find("id")->asString() : std::string();
    };

    b.updates->checkNow();
    b.answer(JobKind::check, b.checkResult("1.3.0"));
    const auto connection = Cancellation::make(b.executor);
    takeDownload(connection);
    EXPECT_EQ(b.state().phase, UpdatePhase::downloading);
    // It dies: its connection closes and no result comes.
    connection->cancel();
    b.executor.drain();
    // No time has been run since the download was taken, so the failure comes from the closed
    // connection and not from the job's deadline.
    EXPECT_EQ(b.state().phase, UpdatePhase::failed);
    EXPECT_EQ(b.state().version, "1.3.0");
    EXPECT_EQ(b.state().refusal, refusalText(UpdateRefusal::couldntCheck));
    EXPECT_FALSE(b.updates->checking());
    EXPECT_FALSE(b.memory->record.ready);

    // Check for Updates starts a check at once; this time the updater
    // reports the download, then leaves.
    EXPECT_EQ(b.updates->checkNow().phase, UpdatePhase::checking);
    ASSERT_TRUE(b.waits(JobKind::check));
    b.answer(JobKind::check, b.checkResult("1.3.0", 43));
    const auto next = Cancellation::make(b.executor);
    const std::string id = takeDownload(next);
    std::string reported;
    dispatcher.submit(b.executor,
                      R"({"v":1,"id":2,"op":"done","args":{"id":")" + id + R"(","result":{"status":"ok"}}})",
                      [&reported](std::string line) { reported = std::move(line); }, next);
    b.executor.drain();
    // The reply is compared as text, so its key order counts as well: id, ok, result, v.
    EXPECT_EQ(reported, R"({"id":2,"ok":true,"result":{},"v":1})");
    // The connection closes after the result was delivered, so the close must not turn the
    // finished download into a failure.
    next->cancel();
    b.executor.drain();
    EXPECT_EQ(b.state().phase, UpdatePhase::ready);
    ASSERT_TRUE(b.memory->record.ready);
    EXPECT_EQ(b.memory->record.ready->version, "1.3.0");
}

TEST(Updates, InstallNowWithNothingReadyIsRefused) {
    UpdatesBench b;
    b.started();
    try {
        b.updates->installNow();
        // Reached only if installNow() returns normally. The refusal has to arrive as an exception
        // from the call itself, before any notice is shown or any job submitted.
        FAIL() << "installNow did not throw";
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, PouchError::Code::updateRefused);
        EXPECT_EQ(e.message, refusalText(UpdateRefusal::nothingReady));
    }
    EXPECT_EQ(b.installingNotices, 0);
}

// A check made while the clock ran a year ahead, then the clock put right:
// the checks go on at their usual pace, not a year later.
TEST(Updates, ALastCheckDatedAheadOfAClockPutRightDoesNotStopTheChecks) {
    UpdatesBench b;
    // Both the start and the first check are dated 365 days ahead. After the correction the stored
    // last check lies in the future, and adding 82,800 s to it would put the next check off for
    // about a year.
    b.clockAhead = 365.0 * 86'400;
    b.started();
    b.run(120);
    b.answer(JobKind::check, b.checkResult("1.2.0"));
    ASSERT_TRUE(b.memory->record.lastCheck);
    b.clockAhead = 0;

    // Moves to the first regular tick, at 1800 s. Only 1680 s have really passed since the last
    // check, so it is the future date that makes a check due here.
    b.run(1800 - 120);
    ASSERT_TRUE(b.waits(JobKind::check)) << "the next tick checks";
    b.answer(JobKind::check, b.checkResult("1.2.0"));
    // The new check replaces the future date with a correct one. From then on the usual gap holds,
    // so the tick at 3600 s, just 1800 s later, finds nothing due.
    EXPECT_EQ(b.memory->record.lastCheck, dateFromSeconds(kStartSeconds + 1800));
    b.run(1800);
    EXPECT_FALSE(b.waits(JobKind::check)) << "then 23 hours as always";
}

// lastCheck is set to the start so that no scheduled check comes due during the install tests. The
// longest gate case runs 340 + 300 = 640 s, far short of 82,800 s.
UpdateRecord readyRecord() {
    UpdateRecord r;
    r.lastCheck = dateFromSeconds(kStartSeconds);
    r.ready = UpdateRecord::Ready{"1.3.0", UpdateRecord::Notes{std::string(FeedManifest::notesPrefix()) + "n",
                                                               std::string(FeedManifest::notesPrefix()) + "k"}};
    return r;
}

TEST(Updates, TheInstallGateWaitsForALockedIdleScreen) {
    struct Case {
        const char* name;
        UpdateMode mode;
        bool lock;
        bool busy;
        double unlockAfter;  // 0: stays locked
        double wait;
        bool installs;
    };
    // The waits of 59 s and 61 s close in on a grace of about one minute after locking. The other
    // rows each take away one condition, such as the lock, the idle agent or the automatic mode,
    // and wait well past that minute, so the missing condition alone explains why nothing
    // installs.
    const Case cases[] = {
        {"locked past the grace", UpdateMode::automatic, true, false, 0, 61, true},
        {"within the grace", UpdateMode::automatic, true, false, 0, 59, false},
        {"busy", UpdateMode::automatic, true, true, 0, 340, false},
        {"unlocked in the grace", UpdateMode::automatic, true, false, 30, 120, false},
        {"never locked", UpdateMode::automatic, false, false, 0, 120, false},
        {"ask first", UpdateMode::askFirst, true, false, 0, 120, false},
        {"off", UpdateMode::off, true, false, 0, 120, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdatesBench b;
        b.memory->record = readyRecord();
        b.mode = c.mode;
        b.busy = c.busy;
        b.started();
        ASSERT_EQ(b.state().phase, UpdatePhase::ready);
        if (c.lock) {
            // The flag is set before the event because the coordinator can ask screenLocked() at
            // any time, during the event or when the grace ends, and both must agree.
            b.locked = true;
            b.updates->handle(SystemEvent::screenLocked);
        }
        for (double t = 0; t < c.wait; ++t) {
            // The unlock is handled before second t is run, so an unlockAfter of 30 means 30 s of
            // locked time. Zero is kept for never unlocking, hence the first test.
            if (c.unlockAfter > 0 && t == c.unlockAfter) {
                b.locked = false;
                b.updates->handle(SystemEvent::screenUnlocked);
            }
            b.run(1);
        }
        EXPECT_EQ(b.waits(JobKind::install), c.installs);
        EXPECT_EQ(b.state().phase, c.installs ? UpdatePhase::installing : UpdatePhase::ready);
        // An install started by the gate happens behind a locked screen and shows no notice; the
        // notice belongs to installs asked for by hand.
        EXPECT_EQ(b.installingNotices, 0);
        if (c.busy) {
            // Being busy only postpones the install. Without a new lock event, the gate must try
            // again by itself within 300 s of the agent becoming idle.
            b.busy = false;
            b.run(300);
            EXPECT_TRUE(b.waits(JobKind::install));
        }
    }
}

TEST(Updates, AManualInstallShowsItsNoticeAndAFailedOneForgetsTheReadyUpdate) {
    UpdatesBench b;
    b.memory->record = readyRecord();
    b.started();
    // Nothing is drained before the checks below: the notice, the phase and the stored installing
    // entry are all in place when the call returns. The entry has to be stored early because the
    // agent may be replaced before any result arrives.
    b.updates->installNow();
    EXPECT_EQ(b.installingNotices, 1);
    EXPECT_EQ(b.state().phase, UpdatePhase::installing);
    ASSERT_TRUE(b.memory->record.installing);
    EXPECT_EQ(b.memory->record.installing->from, "1.2.0");
    EXPECT_EQ(b.updates->checkNow().phase, UpdatePhase::installing);  // no check while installing
    b.answer(JobKind::install, UpdaterResult(S::failed));
    EXPECT_EQ(b.state().phase, UpdatePhase::failed);
    EXPECT_EQ(b.state().refusal, refusalText(UpdateRefusal::didntInstall, "1.3.0", "1.2.0"));
    // The ready entry goes along with the installing one, so the version that failed is no longer
    // on offer and has to be found by a new check.
    EXPECT_FALSE(b.memory->record.ready);
    EXPECT_FALSE(b.memory->record.installing);
}

// The record as an agent finds it when it starts in the middle of an install from 1.2.0 to 1.3.0.
// The ready entry is still there, and the job id is what links the updater's later report to this
// install.
UpdateRecord installingRecord() {
    UpdateRecord r = readyRecord();
    r.lastRunVersion = "1.2.0";
    r.installing = UpdateRecord::Installing{"j-00000000000000aa", "1.3.0", "1.2.0", dateFromSeconds(kStartSeconds),
                                            r.ready->notes};
    return r;
}

TEST(Updates, TheNewAgentAnnouncesOnlyOnceTheUpdaterConfirms) {
    UpdatesBench b;
    b.memory->record = installingRecord();
    b.started("1.3.0");
    // Running the new version is not proof enough, since the updater may still put the old app
    // back. The phase stays at installing until its report comes.
    EXPECT_EQ(b.state().phase, UpdatePhase::installing);
    EXPECT_FALSE(b.memory->record.announce);
    EXPECT_TRUE(b.memory->record.installing);

    // This job was never submitted to this queue. The id is accepted because start() registered it
    // as an expected result, whose handler runs within finish(), so no drain is needed before the
    // checks.
    EXPECT_TRUE(b.queue->finish("j-00000000000000aa", UpdaterResult(S::ok)));
    EXPECT_EQ(b.state().phase, UpdatePhase::idle);
    EXPECT_FALSE(b.memory->record.installing);
    EXPECT_FALSE(b.memory->record.ready);
    b.updates->announcePending();
    // The second call must find nothing: announcing uses up the stored notice, so it is shown once
    // however often it is asked for.
    b.updates->announcePending();
    ASSERT_EQ(b.announced.size(), 1u);
    EXPECT_EQ(b.announced[0].first, "1.3.0");
    EXPECT_EQ(b.announced[0].second, std::string(FeedManifest::notesPrefix()) + "n");
    // A late duplicate report is no longer expected.
    EXPECT_FALSE(b.queue->finish("j-00000000000000aa", UpdaterResult(S::ok)));
}

TEST(Updates, ARolledBackInstallIsNeverAnnounced) {
    // The new agent hears that the install failed: the updater puts the old
    // app back.
    UpdatesBench b;
    b.memory->record = installingRecord();
    b.started("1.3.0");
    EXPECT_TRUE(b.queue->finish("j-00000000000000aa", UpdaterResult(S::failed)));
    EXPECT_EQ(b.state().phase, UpdatePhase::failed);
    EXPECT_FALSE(b.memory->record.announce);
    b.updates->announcePending();
    EXPECT_TRUE(b.announced.empty());

    // The old agent comes back on that record: nothing to announce, and a
    // stale notice for a version that is not running is dropped.
    UpdatesBench old;
    // Handing the record to a second bench plays the restart: everything in memory is new and only
    // the stored record carries over.
    old.memory->record = b.memory->record;
    old.memory->record.announce = UpdateRecord::Announce{"1.3.0", std::nullopt};
    // The stale notice names 1.3.0 but the running version is 1.2.0, and start() removes a notice
    // that does not match.
    old.started("1.2.0");
    EXPECT_FALSE(old.memory->record.announce);
    old.updates->announcePending();
    EXPECT_TRUE(old.announced.empty());
}

TEST(Updates, AnOldAgentWithAnUnfinishedInstallFailsItAfterTheWatchdog) {
    UpdatesBench b;
    b.memory->record = installingRecord();
    b.started("1.2.0");
    EXPECT_EQ(b.state().phase, UpdatePhase::installing);
    // The watchdog ends the wait at 180 s: still installing after 179 s, failed one second later.
    // The stored install date and this agent's start are the same moment here.
    b.run(179);
    EXPECT_EQ(b.state().phase, UpdatePhase::installing);
    b.run(1);
    EXPECT_EQ(b.state().phase, UpdatePhase::failed);
    EXPECT_EQ(b.state().refusal, refusalText(UpdateRefusal::didntInstall, "1.3.0", "1.2.0"));
    EXPECT_FALSE(b.memory->record.ready);
    EXPECT_TRUE(b.announced.empty());
    // Giving up also withdraws the expected result, so a success reported after the failure is
    // turned away instead of reviving the install.
    EXPECT_FALSE(b.queue->finish("j-00000000000000aa", UpdaterResult(S::ok)));
}

TEST(Updates, LockEventsSetTheLockTimeOnceAndWakeTicksWhenDue) {
    UpdatesBench b;
    b.started();
    b.locked = true;
    b.updates->handle(SystemEvent::screenLocked);
    b.run(20);
    b.updates->handle(SystemEvent::screensaver);
    // The screensaver event at second 20 finds the screen already locked and must not move the
    // time. Otherwise each further event would start the install gate's grace over again.
    EXPECT_EQ(b.updates->lockedSince(), dateFromSeconds(kStartSeconds));
    b.updates->handle(SystemEvent::screenUnlocked);
    EXPECT_FALSE(b.updates->lockedSince());

    b.updates->handle(SystemEvent::wake);
    // The clock stands at 20 s, so the check appears at 50 s, 30 s after the wake. That is well
    // before the first regular tick at 120 s, which proves that the wake caused it.
    b.run(29);
    EXPECT_FALSE(b.waits(JobKind::check));
    b.run(1);
    EXPECT_TRUE(b.waits(JobKind::check));
}

TEST(Updates, NotesLinksMustStayOnTheMakersSite) {
    const std::string prefix(FeedManifest::notesPrefix());
    EXPECT_EQ(Updates::notesLink(prefix + "notes/1.3.0"), prefix + "notes/1.3.0");
    EXPECT_FALSE(Updates::notesLink("https://elsewhere.test/notes"));
    // The right prefix is not enough: a link with a space in it is rejected as well.
    EXPECT_FALSE(Updates::notesLink(prefix + "a b"));
    EXPECT_FALSE(Updates::notesLink(""));
    const std::string id = Updates::newJobId();
    // Two characters for the j- and 16 hexadecimal digits make 18. The search below starts at
    // position 2, because neither j nor the dash is a hexadecimal digit.
    EXPECT_EQ(id.size(), 18u);
    EXPECT_EQ(id.substr(0, 2), "j-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

}  // namespace
}  // namespace morvane
