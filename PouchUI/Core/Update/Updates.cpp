// The update coordinator: start-up from the record, the schedule of checks,
// the check run and its refusals, the decision on a verified manifest, the
// download, the install gate, the install and its hand-over across the
// agent's restart, and the "updated" notice.
//
// An install is settled only by the updater's report for its job or by the
// watchdog: a new agent that runs the installed version keeps `installing`
// until then, so an install the updater rolls back is never announced. A
// check or download the updater never took reads as "couldn't check", not
// as offline.

#include "PouchUI/Core/Update/Updates.h"

#include <sys/random.h>

#include <array>
#include <cstdio>

#include "feed/FeedDecision.h"
#include "feed/FeedError.h"
#include "model/Hex.h"
#include "model/PouchError.h"

namespace morvane {

namespace {

// The key under which record_.sequences keeps a channel's highest sequence. These strings are
// saved, so changing one would lose the stored floor that accept() passes to the verifier.
std::string keyOf(UpdateChannel channel) { return channel == UpdateChannel::beta ? "beta" : "stable"; }

}  // namespace

Updates::Updates(Executor& executor, std::shared_ptr<UpdaterJobQueue> queue, std::shared_ptr<UpdaterLauncher> launcher,
                 std::shared_ptr<UpdateMemory> memory, FeedVerifier verifier, std::string running)
    : executor_(executor),
      queue_(std::move(queue)),
      launcher_(std::move(launcher)),
      memory_(std::move(memory)),
      verifier_(std::move(verifier)),
      running_(std::move(running)) {
    // Only loads here: start() does the rest, because weak_from_this() gives an empty pointer
    // until a shared_ptr owns the object.
    record_ = memory_->load();
    state_.lastCheck = record_.lastCheck;
}

Updates::~Updates() {
    // Work in pending_ needs no cancelling for safety of access: its callbacks hold this object
    // weakly and do nothing once it is gone.
    if (timer_) timer_->cancel();
}

std::string Updates::newJobId() {
    std::array<unsigned char, 8> bytes{};
    std::size_t got = 0;
    // getrandom() may return fewer bytes than asked or be interrupted, so the loop asks again for
    // just the bytes still lacking.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string id = "j-";
    appendHex(id, bytes);
    return id;
}

bool Updates::isRunning(const std::string& version) const {
    if (version == running_) return true;
    const auto v = SemVer::parse(version);
    // A version that differs from running_ as text still counts when its core() equals it. Text
    // that doesn't parse matches only exactly.
    return v && v->core() == running_;
}

std::optional<std::string> Updates::notesFor(const std::optional<UpdateRecord::Notes>& notes) const {
    if (!notes) return std::nullopt;
    return language() == Language::ko ? notes->ko : notes->en;
}

UpdateState Updates::readyState(const UpdateRecord::Ready& ready) const {
    UpdateState s;
    s.phase = UpdateState::Phase::ready;
    s.version = ready.version;
    s.notes = notesFor(ready.notes);
    s.lastCheck = record_.lastCheck;
    return s;
}

bool Updates::neverTaken(const std::string& jobId, const UpdaterResult& result) const {
    if (result.status != UpdaterResult::Status::timeout) return false;
    const auto& gone = queue_->abandoned;
    // A timeout found in the abandoned list comes from the queue's own deadline. One that isn't
    // there was reported as a result, and the callers treat it as offline.
    return std::find(gone.begin(), gone.end(), jobId) != gone.end();
}

// MARK: Start and schedule

void Updates::start() {
    const Date t = now();
    // Set on the first start and kept from then on; check() hands it to the stale test beside
    // lastCheck, which is empty until a check succeeds.
    if (!record_.since) record_.since = t;

    if (record_.installing) {
        // A copy, because finishInstall() clears record_.installing while the callbacks below
        // still need the job's details.
        const UpdateRecord::Installing i = *record_.installing;
        state_ = UpdateState{UpdateState::Phase::installing, i.version, std::nullopt, record_.lastCheck, std::nullopt};
        std::weak_ptr<Updates> weak = weak_from_this();
        // The waiter that submitted this job ended with the previous process, so the report has to
        // be matched by job id here. The report and the watchdog both lead to finishInstall(),
        // where the first to arrive settles the install.
        queue_->expected[i.job] = [weak, i](UpdaterResult result) {
            if (auto self = weak.lock()) self->finishInstall(result, i);
        };
        runLater(installWatchdog, [i](Updates& self) { self.installTimedOut(i); });
    }

    // A version installed some other way is news at once; one our own
    // install brought waits for the updater's word on that install.
    if (record_.lastRunVersion && !record_.announce && !record_.installing) {
        // Must run before lastRunVersion is overwritten below. With 1.2.0 recorded and 1.3.0
        // running, a notice for 1.3.0 without notes is queued; an equal, older or unparsable
        // version queues none. The local `now` is the running version, not the clock.
        const auto last = SemVer::parse(*record_.lastRunVersion);
        const auto now = SemVer::parse(running_);
        if (last && now && *last < *now) record_.announce = UpdateRecord::Announce{running_, std::nullopt};
    }
    record_.lastRunVersion = running_;
    // A notice for a version that is not the one running would say
    // "updated" about an install that did not stay.
    if (record_.announce && !isRunning(record_.announce->version)) record_.announce.reset();

    if (record_.ready) {
        const auto ready = SemVer::parse(record_.ready->version);
        const auto run = SemVer::parse(running_);
        // A download is worth keeping only while it is newer than what runs: with 1.3.0 running, a
        // ready 1.3.0 is dropped. An install in progress keeps its own phase on show.
        if (ready && run && *run < *ready) {
            if (state_.phase != UpdateState::Phase::installing) state_ = readyState(*record_.ready);
        } else {
            record_.ready.reset();
        }
    }
    // One save covers all the changes to the record above. onChange is called directly because
    // state_ was assigned without publish(), which reports only differences.
    memory_->save(record_);
    onChange(state_);

    // Checks are scheduled only for an installed copy, but the watchdog above is armed regardless,
    // so an unfinished install is settled either way.
    if (installed()) {
        runLater(firstCheckAfter, [](Updates& self) { self.tick(); });
        armTimer();
    }
}

void Updates::armTimer() {
    std::weak_ptr<Updates> weak = weak_from_this();
    timer_ = executor_.postAfter(tickEvery, [weak] {
        if (auto self = weak.lock()) {
            // Re-arms before the tick, so an exception from tick() can't end the schedule. The
            // chain stops by itself once the object is gone.
            self->armTimer();
            self->tick();
        }
    });
}

void Updates::runLater(double seconds, std::function<void(Updates&)> action) {
    std::weak_ptr<Updates> weak = weak_from_this();
    // Handles of actions that have already run stay in pending_ until newer ones push them out at
    // maxPending, so pendingCount() is not the amount of work still due.
    pending_.push_back(executor_.postAfter(seconds, [weak, action = std::move(action)] {
        if (auto self = weak.lock()) action(*self);
    }));
    while (pending_.size() > maxPending) pending_.pop_front();
}

bool Updates::isDue() const {
    if (!record_.lastCheck) return true;
    // A last check dated after now was made while the clock ran ahead: waiting
    // for the clock to reach it again would stop the checks for that long.
    const double since = secondsSince1970(now()) - secondsSince1970(*record_.lastCheck);
    // With dueAfter at 82800 s (23 hours), a check made 22 hours ago waits, while one dated an
    // hour ahead gives -3600 and is due at once.
    return since < 0 || since >= dueAfter;
}

void Updates::tick() {
    if (!installed()) return;
    if (mode() != UpdateMode::off && isDue() && !checking_ && state_.phase != UpdateState::Phase::installing)
        spawnCheck(false);
    // Runs whether or not a check was due, so a version downloaded earlier still gets its chance
    // on each tick.
    installIfAllowed();
}

void Updates::spawnCheck(bool manual) { spawn(executor_, runCheck(shared_from_this(), manual)); }

// check() is a member coroutine that holds only `this`. The `self` parameter lives in this
// coroutine's frame and keeps the object alive until check() has finished.
Task<void> Updates::runCheck(std::shared_ptr<Updates> self, bool manual) { co_await self->check(manual); }

UpdateState Updates::checkNow() {
    if (checking_ || state_.phase == UpdateState::Phase::installing) return state_;
    // Set before the coroutine is spawned, so a second request is turned away even if the first
    // hasn't begun. That is why check() doesn't test the flag for a manual run.
    checking_ = true;
    // A version that is ready stays on show during the check, so the person can still install it.
    if (state_.phase != UpdateState::Phase::ready)
        publish(UpdateState{UpdateState::Phase::checking, state_.version, state_.notes, record_.lastCheck, std::nullopt});
    spawnCheck(true);
    return state_;
}

void Updates::handle(SystemEvent event) {
    switch (event) {
        case SystemEvent::screenLocked:
        case SystemEvent::screensaver:
            // Only the first event sets the time: with the screensaver at 0 s and the lock at 40
            // s, the grace still counts from 0. The extra second below lands the gate just past
            // the boundary.
            if (!lockedSince_) lockedSince_ = now();
            runLater(lockGrace + 1, [](Updates& self) { self.installIfAllowed(); });
            break;
        case SystemEvent::screenUnlocked:
            lockedSince_.reset();
            break;
        case SystemEvent::wake:
            // Tested now to avoid needless work and again in tick(), since the mode or the last
            // check may change during the delay.
            if (installed() && mode() != UpdateMode::off && isDue())
                runLater(wakeDelay, [](Updates& self) { self.tick(); });
            break;
        default:
            break;
    }
}

// MARK: Check

Task<void> Updates::check(bool manual) {
    if (!manual && checking_) co_return;
    checking_ = true;
    // Remembered before the wait, so a check that fails can put the ready version back instead of
    // replacing it with an error.
    const bool wasReady = state_.phase == UpdateState::Phase::ready;
    if (!manual && !wasReady)
        publish(UpdateState{UpdateState::Phase::checking, state_.version, state_.notes, record_.lastCheck, std::nullopt});

    // Refuses before queueing: a job for an updater that isn't there would only wait out
    // checkTimeout.
    if (!UpdaterLauncher::helperURL(launcher_->agent())) {
        fail(refusalText(UpdateRefusal::missingUpdater, std::nullopt, running_), std::nullopt, wasReady);
        checking_ = false;
        co_return;
    }
    const std::string id = newJobId();
    const UpdaterResult result = co_await queue_->submit(UpdaterJob(id, UpdaterJob::Kind::check, channel), checkTimeout);
    // lastCheck still holds the previous verified check here, since only accept() moves it.
    // Failures therefore add up to a stale warning instead of hiding it.
    const bool stale = FeedDecisions::stale(record_.lastCheck, record_.since, now());
    using S = UpdaterResult::Status;
    std::optional<FeedManifest> toDownload;
    // Comes before the switch because this result also carries `timeout`, which the switch reports
    // as offline.
    if (neverTaken(id, result)) {
        fail(refusalText(stale ? UpdateRefusal::staleCheck : UpdateRefusal::couldntCheck, std::nullopt, running_),
             std::nullopt, wasReady);
    } else {
        switch (result.status) {
            case S::offline:
            case S::timeout:
                fail(refusalText(stale ? UpdateRefusal::staleCheck : UpdateRefusal::offline, std::nullopt, running_),
                     std::nullopt, wasReady);
                break;
            case S::failed:
                fail(refusalText(stale ? UpdateRefusal::staleCheck : UpdateRefusal::couldntCheck, std::nullopt,
                                 running_),
                     std::nullopt, wasReady);
                break;
            case S::refused:
                fail(result.refusal, std::nullopt, wasReady);
                break;
            case S::ok:
                // A result marked ok but lacking the manifest or its signature leaves nothing to
                // verify, so it counts as a failed check.
                if (!result.manifest || !result.signature) {
                    fail(refusalText(UpdateRefusal::couldntCheck, std::nullopt, running_), std::nullopt, wasReady);
                } else {
                    toDownload = accept(*result.manifest, *result.signature, wasReady);
                }
                break;
        }
    }
    // checking_ stays true through the download, which keeps further checks and the automatic
    // install gate out until it ends.
    if (toDownload) co_await download(std::move(*toDownload));
    checking_ = false;
}

std::optional<FeedManifest> Updates::accept(const std::vector<std::uint8_t>& manifest,
                                            const std::vector<std::uint8_t>& signature, bool wasReady) {
    const std::string key = keyOf(channel);
    std::optional<std::int64_t> minSequence;
    // A channel with no stored sequence passes no minimum, so its first verified manifest sets the
    // floor.
    if (auto it = record_.sequences.find(key); it != record_.sequences.end()) minSequence = it->second;

    std::optional<FeedManifest> verified;
    try {
        verified = verifier_.open(manifest, signature, FeedExpect(channel, std::nullopt, minSequence)).manifest;
    } catch (const FeedError& e) {
        // Two cases have their own text and the rest share didntCheckOut. Each failure returns
        // before the record is touched, so lastCheck and the sequence floor keep their values.
        const auto refusal = e.which() == FeedError::Case::unsupportedFormat ? UpdateRefusal::feedFormat
                             : e.which() == FeedError::Case::rollback         ? UpdateRefusal::rollback
                                                                              : UpdateRefusal::didntCheckOut;
        fail(refusalText(refusal, std::nullopt, running_), std::nullopt, wasReady);
        return std::nullopt;
    } catch (const std::exception&) {
        fail(refusalText(UpdateRefusal::didntCheckOut, std::nullopt, running_), std::nullopt, wasReady);
        return std::nullopt;
    }
    const FeedManifest& m = *verified;
    // Only a verified manifest counts as a check; after a failure the next tick finds the check
    // still due.
    record_.lastCheck = now();
    // The floor never falls: 41 stored and 42 received gives 42. It is saved before the decision,
    // so a manifest that doesn't apply here raises it too.
    record_.sequences[key] = std::max(m.sequence, minSequence.value_or(0));
    memory_->save(record_);

    switch (FeedDecisions::decide(m, running_, system)) {
        case FeedDecision::upToDate:
            // When the feed offers nothing newer, a version downloaded earlier is dropped as well,
            // so it can't be installed later from the record.
            record_.ready.reset();
            memory_->save(record_);
            publish(UpdateState{UpdateState::Phase::idle, std::nullopt, std::nullopt, record_.lastCheck, std::nullopt});
            return std::nullopt;
        case FeedDecision::available:
            // This version is already downloaded, so returning no manifest keeps check() from
            // fetching it again.
            if (record_.ready && record_.ready->version == m.version) {
                publish(readyState(*record_.ready));
                return std::nullopt;
            }
            // A returned manifest is what makes check() start the download; a copy that can't be
            // updated in place gets the refusal instead.
            if (installed()) return m;
            publish(UpdateState{UpdateState::Phase::failed, m.version, std::nullopt, record_.lastCheck,
                                refusalText(UpdateRefusal::notInApplications, m.version)});
            return std::nullopt;
        case FeedDecision::needsNewerSystem:
            publish(UpdateState{UpdateState::Phase::failed, m.version, std::nullopt, record_.lastCheck,
                                refusalText(UpdateRefusal::needsNewerSystem, m.version, running_,
                                            m.minimumSystemVersion)});
            return std::nullopt;
    }
    return std::nullopt;
}

void Updates::fail(std::optional<LocalizedText> refusal, std::optional<std::string> version, bool keepReady) {
    // The refusal is not shown in this case: the ready version wins. Without a ready record the
    // failure is published even when keepReady is true.
    if (keepReady && record_.ready) {
        publish(readyState(*record_.ready));
        return;
    }
    publish(UpdateState{UpdateState::Phase::failed, std::move(version), std::nullopt, record_.lastCheck,
                        refusal ? std::move(refusal) : refusalText(UpdateRefusal::couldntCheck)});
}

void Updates::publish(const UpdateState& next) {
    // Listeners hear only of real changes, so callers may publish the same state repeatedly.
    if (next == state_) return;
    state_ = next;
    onChange(state_);
}

// MARK: Download and install

Task<void> Updates::download(FeedManifest m) {
    publish(UpdateState{UpdateState::Phase::downloading, m.version, m.notes.url(language()), record_.lastCheck,
                        std::nullopt});
    const std::string id = newJobId();
    const UpdaterResult result =
        co_await queue_->submit(UpdaterJob(id, UpdaterJob::Kind::download, channel, m.version), downloadTimeout);
    using S = UpdaterResult::Status;
    if (neverTaken(id, result)) {
        fail(refusalText(UpdateRefusal::couldntCheck), m.version, true);
        co_return;
    }
    switch (result.status) {
        case S::ok:
            // There is one ready slot, so a newer download replaces an older one. Both languages'
            // notes are stored so that notesFor() can choose by the language in use when they are
            // shown.
            record_.ready = UpdateRecord::Ready{m.version, UpdateRecord::Notes{m.notes.en, m.notes.ko}};
            memory_->save(record_);
            publish(readyState(*record_.ready));
            break;
        case S::offline:
        case S::timeout:
            fail(refusalText(UpdateRefusal::offline, m.version, running_), m.version, true);
            break;
        case S::refused:
            // The updater's own reason is preferred, with a general text when it gave none.
            // Passing true keeps an older download on offer.
            fail(result.refusal ? result.refusal : refusalText(UpdateRefusal::didntCheckOut, m.version), m.version, true);
            break;
        case S::failed:
            fail(result.refusal ? result.refusal : refusalText(UpdateRefusal::couldntCheck), m.version, true);
            break;
    }
}

void Updates::installIfAllowed() {
    if (mode() != UpdateMode::automatic) return;
    if (state_.phase != UpdateState::Phase::ready || !record_.ready) return;
    if (!installed() || checking_) return;
    // Asks for the lock state itself instead of relying on events. Clearing the time makes the
    // next lock start a full grace period.
    if (!screenLocked()) {
        lockedSince_.reset();
        return;
    }
    // Covers a lock whose event never arrived: the grace then starts at the first call that finds
    // the screen locked.
    if (!lockedSince_) lockedSince_ = now();
    const double elapsed = secondsSince1970(now()) - secondsSince1970(*lockedSince_);
    if (elapsed >= lockGrace) {
        // lockedSince_ is kept while busy, so the retry doesn't wait through the grace again if
        // the screen is still locked.
        if (busy()) {
            runLater(busyRetry, [](Updates& self) { self.installIfAllowed(); });
        } else {
            install(*record_.ready);
        }
    } else {
        // Waits out the remainder: 25 s into a 60 s grace the next try comes after 60 - 25 + 1 =
        // 36 s.
        runLater(lockGrace - elapsed + 1, [](Updates& self) { self.installIfAllowed(); });
    }
}

void Updates::installNow() {
    // install() moves the phase away from ready, so a second request during an install throws
    // instead of queueing another job.
    if (state_.phase == UpdateState::Phase::ready && record_.ready) {
        showInstalling();
        install(*record_.ready);
        return;
    }
    throw PouchError(PouchError::Code::updateRefused, refusalText(UpdateRefusal::nothingReady));
}

void Updates::restartToUpdate() {
    const std::optional<std::string> version = record_.ready ? std::optional(record_.ready->version) : std::nullopt;
    // An install already under way is left to say how it went.
    const bool underWay = record_.installing.has_value();
    try {
        installNow();
    } catch (const std::exception& e) {
        log({"restart to update failed: ", codeOf(e)});
        if (underWay) return;
        record_.installing.reset();  // one this call began did not go out
        // A PouchError with a message says why in its own words; any other exception becomes the
        // general text. The false below makes the failure visible although a download is still
        // ready.
        const auto* refused = dynamic_cast<const PouchError*>(&e);
        fail(refused && refused->message ? *refused->message : refusalText(UpdateRefusal::didntInstall, version, running_),
             version, false);
    }
}

void Updates::install(const UpdateRecord::Ready& ready) {
    const std::string id = newJobId();
    const UpdateRecord::Installing i{id, ready.version, running_, now(), ready.notes};
    record_.installing = i;
    // Must be saved before the job is queued: the install restarts the agent, and the new process
    // learns the job id and version only from this record.
    memory_->save(record_);
    publish(UpdateState{UpdateState::Phase::installing, ready.version, notesFor(ready.notes), record_.lastCheck,
                        std::nullopt});
    spawn(executor_, runInstall(shared_from_this(), UpdaterJob(id, UpdaterJob::Kind::install, channel, ready.version), i));
}

Task<void> Updates::runInstall(std::shared_ptr<Updates> self, UpdaterJob job, UpdateRecord::Installing installing) {
    // Resumes only if this process outlives the job, for instance when the updater fails before
    // the swap. Otherwise the entry made in start() takes the report.
    const UpdaterResult result = co_await self->queue_->submit(job, self->installTimeout);
    self->finishInstall(result, installing);
}

void Updates::finishInstall(const UpdaterResult& result, const UpdateRecord::Installing& i) {
    // Makes settling happen once: a second report, a late watchdog or a result for an older job
    // finds no matching record and changes nothing.
    if (!record_.installing || record_.installing->job != i.job) return;
    record_.installing.reset();
    // An ok report is not enough by itself; the version it is about must also be the one running,
    // or the install is shown as failed.
    if (result.status == UpdaterResult::Status::ok && isRunning(i.version)) {
        // The updater confirmed the version this agent runs: now it is news.
        record_.ready.reset();
        record_.announce = UpdateRecord::Announce{i.version, i.notes};
        memory_->save(record_);
        publish(UpdateState{UpdateState::Phase::idle, std::nullopt, std::nullopt, record_.lastCheck, std::nullopt});
        return;
    }
    // Dropping the download keeps the automatic gate from trying the same failed install over and
    // over. A later check has to fetch it again.
    record_.ready.reset();
    memory_->save(record_);
    publish(UpdateState{UpdateState::Phase::failed, i.version, std::nullopt, record_.lastCheck,
                        result.refusal ? result.refusal : refusalText(UpdateRefusal::didntInstall, i.version, running_)});
}

void Updates::installTimedOut(const UpdateRecord::Installing& i) {
    if (!record_.installing || record_.installing->job != i.job) return;
    // Removed first, so a report arriving after the watchdog finds nobody expecting it.
    queue_->expected.erase(i.job);
    // Without a report, the version running is the best word on the install:
    // the one that was meant to come is running, or it is not.
    finishInstall(UpdaterResult(isRunning(i.version) ? UpdaterResult::Status::ok : UpdaterResult::Status::failed), i);
}

// MARK: Notices

void Updates::announcePending() {
    if (!record_.announce) return;
    const UpdateRecord::Announce a = *record_.announce;
    // Cleared and saved before the notice is shown, so a restart or a repeated call can't show it
    // twice. A notice without notes, such as start() makes, goes out with no link.
    record_.announce.reset();
    memory_->save(record_);
    std::optional<std::string> link;
    if (auto text = notesFor(a.notes)) link = notesLink(*text);
    announce(a.version, link);
}

void Updates::openNotes() {
    if (!state_.notes) return;
    if (auto link = notesLink(*state_.notes)) openURL(*link);
}

std::optional<std::string> Updates::notesLink(const std::string& text) {
    const std::string_view prefix = FeedManifest::notesPrefix();
    if (!text.starts_with(prefix)) return std::nullopt;
    // "https://" host, then "/" or the end; the prefix's host must be the link's.
    constexpr std::string_view scheme = "https://";
    auto hostOf = [&](std::string_view s) -> std::optional<std::string_view> {
        if (!s.starts_with(scheme)) return std::nullopt;
        s.remove_prefix(scheme.size());
        // When none of these characters occurs, `end` is npos and substr() takes the rest as the
        // host.
        const auto end = s.find_first_of("/?#");
        const std::string_view host = s.substr(0, end);
        // Refusing user names, ports and bracketed addresses leaves a plain host name. Comparing
        // whole hosts then also rejects a longer host that merely begins with the expected one,
        // which the prefix test alone could let through.
        if (host.empty() || host.find_first_of("@:[] \\") != std::string_view::npos) return std::nullopt;
        return host;
    };
    const auto host = hostOf(text);
    const auto expected = hostOf(prefix);
    if (!host || !expected || *host != *expected) return std::nullopt;
    // Only visible ASCII may pass, 0x21 to 0x7e without quotes, angle brackets or backslashes. As
    // unsigned char, UTF-8 bytes are 0x80 or more and are refused, so Korean text in a link must
    // be percent-encoded.
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\') return std::nullopt;
    return text;
}

}  // namespace morvane
