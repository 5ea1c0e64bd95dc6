// The outbox hand-over and the sync rounds: the account check with its
// identity hash, the start of the transport, the single scheduled round, a
// round's 60-second time-out and syncIfStale.

#include <algorithm>

#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Engine/SyncRules.h"

namespace morvane {

namespace {

// Passes locally sealed records to the cloud transport and runs the rounds that fetch and send.
// scheduleSync spawns one task that awaits syncNow; a round checks the account, hands over the
// outbox, fetches, finishes a pending join, then hands over again and sends. flushOutbox does
// nothing until accountMatches has passed and startTransport has succeeded. handed_ remembers what
// the running transport was given, so it is cleared whenever that transport is stopped. Rounds can
// overlap after a time-out, which is why round and task numbers are compared before shared status
// is changed.
constexpr double kRoundTimeoutSeconds = 60;
constexpr std::int64_t kStaleAfterMs = 60'000;

SyncState::Status statusForError(PouchError::Code code) {
    switch (code) {
        case PouchError::Code::full:
            return SyncState::Status::iCloudFull;
        case PouchError::Code::noICloud:
            return SyncState::Status::noAccount;
        case PouchError::Code::offline:
            return SyncState::Status::offline;
        default:
            return SyncState::Status::failed;
    }
}

// The arguments are taken by value because the coroutine frame outlives the call that spawned it.
// The pouch is locked again after the round, so a pouch that has gone by then is not touched.
Task<void> scheduledRound(std::weak_ptr<Pouch> weak, std::int64_t id, std::function<void(Pouch&, std::int64_t)> done) {
    if (auto pouch = weak.lock()) co_await pouch->syncNow();
    if (auto pouch = weak.lock()) done(*pouch, id);
}

}  // namespace

SchedulerExecutor::SchedulerExecutor(std::shared_ptr<PouchScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

void SchedulerExecutor::post(std::function<void()> fn) { scheduler_->schedule(0, std::move(fn)); }

std::shared_ptr<ExecutorCancellable> SchedulerExecutor::postAfter(double seconds, std::function<void()> fn) {
    // The scheduler returns its own kind of cancellable, so this wraps it in the kind the executor
    // promises. With no inner handle, cancel does nothing.
    struct Cancel final : ExecutorCancellable {
        std::shared_ptr<PouchCancellable> inner;
        void cancel() override {
            if (inner) inner->cancel();
        }
    };
    auto c = std::make_shared<Cancel>();
    c->inner = scheduler_->schedule(seconds, std::move(fn));
    return c;
}

// ---------------------------------------------------------------- hand-over

void Pouch::flushOutbox() {
    // Returning here leaves both outbox lists as they are, so the records wait for a later call.
    if (!env_.cloud || !accountChecked_ || !transportRunning_ || accountBlocked_) return;
    std::map<std::string, std::string> itemOfRecord;
    for (const auto& [id, name] : s_.headRecords) itemOfRecord.emplace(name, id);

    std::vector<CloudRecord> saves;
    std::vector<std::string> kept;
    for (const auto& name : s_.outboxSaves) {
        // A held-back name stays in the outbox but is not handed over; syncNow empties holdBack_
        // when the next round starts.
        if (holdBack_.count(name)) {
            kept.push_back(name);
            continue;
        }
        if (!isSafeRecordName(name)) continue;
        // What the server will hold once this save lands.
        Handed handed;
        if (auto mark = s_.marks.find(name); mark != s_.marks.end()) handed.mark = mark->second;
        if (auto fields = s_.systemFields.find(name); fields != s_.systemFields.end())
            handed.systemFields = fields->second;
        auto queue = handed_.find(name);
        if (queue != handed_.end() && !queue->second.empty() && queue->second.back().mark == handed.mark &&
            queue->second.back().systemFields == handed.systemFields) {
            // The transport has this very version already.
            kept.push_back(name);
            continue;
        }
        auto bytes = store_->read(name);
        // A name the store gives nothing for is not added to kept, so it leaves the outbox, just
        // as an unsafe name does above.
        if (!bytes) continue;
        kept.push_back(name);
        CloudRecord record;
        record.recordName = name;
        record.recordType = name.starts_with("d-") ? "Device" : "Item";
        record.payload = std::move(*bytes);
        record.v = name == kKeyringRecordName ? 1 : 2;
        record.systemFields = handed.systemFields;
        if (auto item = itemOfRecord.find(name); item != itemOfRecord.end()) {
            if (auto head = s_.heads.find(item->second); head != s_.heads.end()) handed.head = head->second;
        }
        // Versions queue in the order they were handed over. If revision 3 was handed over and the
        // record is now at revision 4, a second entry is added; if it is still revision 3 but its
        // system fields changed, the last entry is replaced.
        auto& versions = handed_[name];
        if (!versions.empty() && versions.back().mark == handed.mark)
            versions.back() = std::move(handed);  // the same version, with newer system fields
        else
            versions.push_back(std::move(handed));
        saves.push_back(std::move(record));
    }
    // Names handed over just now are in kept too, so handing a record over does not by itself take
    // it off the outbox.
    s_.outboxSaves = std::move(kept);

    std::vector<std::string> deletes;
    for (const auto& name : s_.outboxDeletes)
        if (!holdBack_.count(name)) deletes.push_back(name);
    try {
        env_.cloud->enqueue(saves, deletes);
    } catch (...) {
        log({"the outbox was not handed over: ", codeOf(std::current_exception())});
    }
}

// ---------------------------------------------------------------- scheduling

void Pouch::scheduleSync() {
    // While a scheduled round is active further calls do nothing, so a loop that calls this once
    // per item still starts a single round.
    if (!autoSync_ || !env_.cloud || syncTaskActive_ || stopped_) return;
    // The number tells an overtaken task from the current one. If task 1 times out and task 2
    // starts, task 1 finds 2 in syncTaskId_ when it ends and leaves the active flag alone.
    const std::int64_t id = ++syncTaskId_;
    syncTaskActive_ = true;
    SchedulerExecutor executor(env_.scheduler);
    spawn(executor,
          scheduledRound(weak_from_this(), id, [](Pouch& pouch, std::int64_t task) {
              if (pouch.syncTaskId_ == task) pouch.syncTaskActive_ = false;
          }));
}

void Pouch::syncIfStale() {
    if (!env_.cloud) return;
    if (s_.lastSync) {
        const std::int64_t now = nowMs();
        // 59,999 ms after the last sync this returns; at 60,000 ms a round is scheduled. A last
        // sync that lies in the future, after the clock was set back, counts as stale.
        if (now >= *s_.lastSync && now - *s_.lastSync < kStaleAfterMs) return;
    }
    scheduleSync();
}

Task<void> Pouch::syncRound() { co_await syncNow(); }

void Pouch::runRoundTimeout(std::int64_t round) {
    // A timer from an overtaken round, or one that fires after the round has settled its status,
    // changes nothing.
    if (round != syncRun_ || syncStatus_ != SyncState::Status::syncing) return;
    log("sync timed out");
    syncStatus_ = SyncState::Status::failed;
    // The waiting round is not cancelled here. Clearing the flag lets scheduleSync start another
    // one beside it.
    syncTaskActive_ = false;
    notify(PouchChange::state);
}

// ---------------------------------------------------------------- the round

Task<void> Pouch::syncNow() {
    if (!env_.cloud || forgotten_ || stopped_) co_return;
    // Keeps the pouch alive across every suspension of the round.
    auto self = shared_from_this();
    auto cloud = env_.cloud;
    const std::int64_t round = ++syncRun_;
    holdBack_.clear();
    zoneHeals_ = 0;
    roundProblem_.reset();
    syncStatus_ = SyncState::Status::syncing;
    notify(PouchChange::state);

    std::weak_ptr<Pouch> weak = weak_from_this();
    // The timer holds a weak pointer, so a pending time-out does not keep the pouch alive. Each
    // way out of the round below cancels it.
    auto timeout = env_.scheduler->schedule(kRoundTimeoutSeconds, [weak, round] {
        if (auto pouch = weak.lock()) pouch->runRoundTimeout(round);
    });

    std::exception_ptr failure;
    bool removedNow = false;
    try {
        const bool ok = co_await accountMatches();
        // The pouch can be stopped during any co_await, so the flag is read again after each one,
        // and a stopped round leaves without saving or notifying.
        if (stopped_) {
            timeout->cancel();
            co_return;
        }
        if (!ok) {
            saveState();
            notify(PouchChange::state);
            timeout->cancel();
            co_return;
        }
        // This comes before the fetch, because the fetch has to start from the older change token.
        if (refetchNeeded_) restartForRefetch();
        // Merges are sealed before the hand-over so that the records they queue go with it.
        sealPendingMerges();
        flushOutbox();
        co_await cloud->fetchNow();
        if (stopped_) {
            timeout->cancel();
            co_return;
        }
        s_.fetchedOnce = true;
        // A keyring record held for the keyring's reads (fetched now, or
        // held since they failed): made off the main thread, then applied.
        if (keyringRecordWaits_) {
            co_await readKeysForKeyringRecords();
            if (stopped_) {
                timeout->cancel();
                co_return;
            }
        }
        if (setup_ != PouchSetup::ready) co_await continueJoin();
        if (stopped_) {
            timeout->cancel();
            co_return;
        }
        if (s_.removed) {
            removedNow = true;
        } else {
            // The fetch and the join may have queued more records since the first hand-over.
            flushOutbox();
            co_await cloud->sendNow();
            // One more pass for what is still in the outbox after the first send. Whatever remains
            // after that stays there, so the round cannot loop.
            if (!stopped_ && (!s_.outboxSaves.empty() || !s_.outboxDeletes.empty())) {
                flushOutbox();
                co_await cloud->sendNow();
            }
        }
    } catch (...) {
        // The error is kept so that a failed round also reaches the shared ending, which saves,
        // notifies and cancels the timer.
        failure = std::current_exception();
    }
    if (stopped_) {
        timeout->cancel();
        co_return;
    }

    // A round that a newer one has overtaken still saves its results but must not overwrite the
    // newer round's status.
    const bool latest = round == syncRun_;
    if (failure) {
        const PouchError error = pouchErrorFrom(failure);
        if (latest) syncStatus_ = statusForError(error.code);
        log({"sync stopped: ", PouchLogLine::Code(error.code)});
    } else if (removedNow) {
        if (latest) syncStatus_ = SyncState::Status::upToDate;
        refreshSetup();
        saveState();
        notify(PouchChange{PouchChange::items, PouchChange::state});
        timeout->cancel();
        co_return;
    } else {
        // A failed round does not get here, so the old time stands and syncIfStale still judges by
        // the last round that succeeded.
        s_.lastSync = nowMs();
        if (latest) {
            // Paused purges outrank a problem noted during the round, and that problem outranks
            // upToDate.
            if (!s_.pausedPurges.empty())
                syncStatus_ = SyncState::Status::paused;
            else
                syncStatus_ = roundProblem_.value_or(SyncState::Status::upToDate);
        }
    }
    refreshSetup();
    saveState();
    notify(PouchChange{PouchChange::items, PouchChange::history, PouchChange::state});
    timeout->cancel();
}

// ---------------------------------------------------------------- account

Task<void> Pouch::checkAccount() { co_await accountMatches(); }

Task<bool> Pouch::accountMatches() {
    if (!env_.cloud) co_return true;
    // Once checked, the identity is not asked for again; while blocked it is asked for every time,
    // so returning to the right account lifts the block.
    if (accountChecked_ && !accountBlocked_) co_return true;
    auto self = shared_from_this();
    auto cloud = env_.cloud;
    const std::string identity = co_await cloud->accountIdentity();
    if (stopped_) co_return false;
    const std::string hash = accountHash(identity);
    if (s_.accountHash && *s_.accountHash != hash) {
        blockSync();
        co_return false;
    }
    // The first account seen becomes the pouch's own, and it is saved before the transport starts.
    if (!s_.accountHash) {
        s_.accountHash = hash;
        saveState();
    }
    if (accountBlocked_) log("the cloud account is the pouch's own again; sync goes on");
    accountBlocked_ = false;
    accountChecked_ = true;
    startTransport();
    co_return true;
}

void Pouch::blockSync() {
    if (!accountBlocked_) log("the cloud is signed in to another cloud account; sync stopped");
    accountBlocked_ = true;
    accountChecked_ = false;
    if (transportRunning_) {
        try {
            env_.cloud->stop();
        } catch (...) {
        }
        transportRunning_ = false;
        // A transport started later has been given nothing yet. With old entries left here,
        // flushOutbox would take those records as handed over and skip them.
        handed_.clear();
    }
    notify(PouchChange::state);
}

bool Pouch::reportsBlocked() const {
    // A pouch with a stored account hash reports blocked until the check has passed; one that has
    // no hash yet does not.
    return stopped_ || accountBlocked_ || (!accountChecked_ && s_.accountHash.has_value());
}

void Pouch::startTransport() {
    if (!env_.cloud || transportRunning_ || stopped_) return;
    try {
        env_.cloud->start(s_.cloudState);
        // Set after start has returned, so a start that throws keeps flushOutbox closed.
        transportRunning_ = true;
    } catch (...) {
        syncStatus_ = SyncState::Status::noAccount;
        log({"cloud transport did not start: ", codeOf(std::current_exception())});
    }
}

// A record that could not be stored was fetched with a change token that
// has moved on: start the transport again from the token kept before that
// fetch, so the next fetch brings it once more.
void Pouch::restartForRefetch() {
    refetchNeeded_ = false;
    if (!env_.cloud || !transportRunning_) return;
    try {
        env_.cloud->stop();
    } catch (...) {
    }
    transportRunning_ = false;
    handed_.clear();
    startTransport();
}

}  // namespace morvane
