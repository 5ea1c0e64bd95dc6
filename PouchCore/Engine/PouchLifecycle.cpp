// Building, starting, stopping and forgetting the engine; saving the local
// state; the small helpers every operation uses (time, clock stamps, computer
// names, presence sessions); the two values other parts set directly.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "PouchCore/Engine/EngineIds.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "model/Async/Task.h"
#include "model/Async/WorkerPool.h"
#include "model/CoreError.h"

namespace morvane {

namespace {

enum class FileRead { missing, read, failed };

// Reads the whole file without following a link. `missing` only when
// nothing at all is at the path.
FileRead readWholeFile(const std::filesystem::path& path, Bytes& out) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return FileRead::missing;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? FileRead::missing : FileRead::failed;
    out.clear();
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return FileRead::failed;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return FileRead::read;
}

LocalizedText forgetFailedMessage() {
    return LocalizedText(
        "Morvane couldn't delete all of its files and keys on this computer. Restart your computer, then choose "
        "Remove Morvane… again.",
        "모르베인이 이 컴퓨터에 있는 파일과 키를 모두 삭제하지 못했습니다. 컴퓨터를 다시 시작한 뒤 모르베인 제거…를 다시 "
        "선택하십시오.");
}

}  // namespace

// ---------------------------------------------------------------- building

Pouch::Pouch(PouchEnvironment environment)
    : env_(std::move(environment)), random_(std::make_unique<KSystemRandom>()) {
    if (!env_.cloud && env_.noCloudAccount) syncStatus_ = SyncState::Status::noAccount;
}

Pouch::~Pouch() {
    for (auto& [surface, session] : sessions_) session->onExpire = nullptr;
    if (clipboard_) clipboard_->onCleared = nullptr;
    if (timerSync_) timerSync_->cancel();
    if (purgeTimer_) purgeTimer_->cancel();
    wipeKeys();
}

std::shared_ptr<Pouch> Pouch::create(PouchEnvironment environment) {
    std::shared_ptr<Pouch> pouch(new Pouch(std::move(environment)));
    pouch->build();
    return pouch;
}

void Pouch::log(const PouchLogLine& line) const {
    if (env_.log) env_.log(line);
}

SecretBytes Pouch::newThisMacKey(KRandom& random) {
    try {
        return random.secret(32);
    } catch (...) {
        throw CoreError("port-failed", "the system random source failed");
    }
}

std::string Pouch::newDeviceId() { return newUUIDText(); }

LocalState Pouch::freshState(const std::string& deviceId) const { return LocalState::fresh(deviceId); }

void Pouch::build() {
    store_ = std::make_unique<LocalStore>(env_.directory);
    clipboard_ = ClipboardWriter::create(env_.pasteboard, env_.scheduler);

    // This machine's key: 32 bytes, else a new one.
    auto key = env_.keychain->readKey(KeychainItem::thisMacKey());
    if (key && key->count() == 32) {
        thisMacKey_ = std::move(*key);
    } else {
        if (key) key->wipe();
        thisMacKey_ = newThisMacKey(*random_);
        env_.keychain->write(KeychainItem::thisMacKey(), thisMacKey_);
    }

    // The device id: a lower-case UUID, else a new one.
    std::string deviceId;
    if (auto stored = env_.keychain->read(KeychainItem::deviceId())) {
        deviceId = stored->withBytes([](auto b) { return std::string(b.begin(), b.end()); });
        if (!isLowercaseUUID(deviceId)) deviceId.clear();
    }
    if (deviceId.empty()) {
        deviceId = newDeviceId();
        env_.keychain->write(KeychainItem::deviceId(), SecretBytes(std::string_view(deviceId)));
    }

    const std::uint64_t counter = readStateCounter(*env_.keychain);

    // The state file: accepted only when it opens, is not older than the
    // keychain counter and is this machine's.
    bool fresh = true;
    Bytes file;
    const FileRead read = readWholeFile(store_->stateFile(), file);
    if (read != FileRead::missing) {
        if (read == FileRead::read) {
            try {
                OpenedLocalState opened = openLocalState(file, thisMacKey_);
                if (opened.counter >= counter && opened.state.deviceId == deviceId) {
                    s_ = std::move(opened.state);
                    seq_ = opened.counter;
                    fresh = false;
                }
            } catch (...) {
            }
        }
        if (fresh) {
            log("local state refused (older than its counter, another computer's, or unreadable); rebuilding");
            // The next save replaces the refused file: a copy beside it keeps
            // what it held (a copy put back from a backup, say) from going.
            std::error_code ignored;
            std::filesystem::copy_file(store_->stateFile(), refusedStateCopy(*store_),
                                       std::filesystem::copy_options::overwrite_existing, ignored);
        }
    }
    if (fresh) {
        s_ = freshState(deviceId);
        seq_ = counter;
    }

    if (s_.settings.lockMode == LockMode::onSleep) s_.settings.lockMode = LockMode::withMac;

    // A lost state beside a keyring record still on disk: take the pouch up
    // again from the records.
    if (fresh) {
        if (auto keyring = store_->read(kKeyringRecordName)) {
            s_.candidate = std::move(*keyring);
            rebuildFromRecords_ = true;
        }
    }

    // The clock: node = the device id without dashes, cut to 16.
    std::string node;
    for (char c : deviceId)
        if (c != '-') node.push_back(c);
    if (node.size() > 16) node.resize(16);
    if (!KHybridClock::isValidNode(node))
        throw CoreError("bad-hlc", "node id must be 1-16 characters of [a-z0-9]: " + node);
    std::int64_t wall = 0;
    std::int64_t hlcCounter = 0;
    if (s_.hlc && !s_.hlc->empty()) {
        const auto parsed = KHybridClock::parse(*s_.hlc);
        wall = parsed.wall;
        hlcCounter = parsed.counter;
    }
    hlc_.emplace(node, [clock = env_.clock] { return secondsSince1970(clock()) * 1000.0; }, clockDriftMs, wall,
                 hlcCounter);

    std::weak_ptr<Pouch> weak = weak_from_this();
    clipboard_->onCleared = [weak] {
        if (auto pouch = weak.lock()) pouch->notify(PouchChange::state);
    };

    loadTrustedKeyring();
    refreshSetup();
}

const std::string& Pouch::deviceId() const noexcept { return s_.deviceId; }

// ---------------------------------------------------------------- start and stop

Task<void> Pouch::start() {
    // Keeps the engine alive to the end, whoever lets go of it meanwhile.
    auto self = shared_from_this();
    try {
        if (env_.cloud) {
            env_.cloud->setDelegate(std::weak_ptr<CloudTransportDelegate>(self));
            if (s_.accountHash) {
                try {
                    co_await checkAccount();
                } catch (...) {
                }
            } else {
                startTransport();
            }
        } else {
            s_.fetchedOnce = true;  // nothing will ever be fetched
        }
        co_await continueJoin();
        co_await loadKeysAtStart();
        if (s_.resealTo && trusted_ && trusted_->inner.mode == PouchKDF::Mode::nopw) {
            // Re-sealing signs and opens values: both keys are read on the
            // keyring's worker first, and it is left to the next start or
            // unlock when the keyring does not give them.
            bool keysRead = true;
            try {
                co_await readSigner();
                co_await generationKeyReady(nullptr);
            } catch (...) {
                keysRead = false;
                log({"start: re-sealing waits for the keyring: ", codeOf(std::current_exception())});
            }
            if (keysRead && s_.resealTo && trusted_ && trusted_->inner.mode == PouchKDF::Mode::nopw) resealRecords();
        }
        flushOutbox();
        purgeExpired();
        refreshSetup();
        notify(PouchChange{PouchChange::items, PouchChange::state});
        if (env_.cloud) {
            co_await syncRound();
            armSyncTimer();
        }
    } catch (...) {
        log({"start: a step failed: ", codeOf(std::current_exception())});
    }
}

// How long trySaveState and the stop wait for saves under way: a disk
// that another program keeps busy took up to 0.7 s for one save.
constexpr std::chrono::milliseconds settleSavesWait{2000};

void Pouch::stop() {
    // The saves on their way end first, within a bound: a change was
    // answered only once its state was on disk, so one still waiting for
    // the disk then was not answered, and its waiter is dropped.
    const bool settled = settleSaves(settleSavesWait);
    if (!settled) {
        log({"local state: the last save still waits for the disk as the pouch stops"});
        saveWaiters_.clear();
    }
    // A state whose last save failed (a full disk since freed, say) has
    // one more try before it would be lost with the process (not while one
    // is still on its way: it could land after this one).
    if (settled && stateUnsaved_) (void)trySaveState();
    // A round or a transport report that comes back after this point finds
    // the engine stopped and writes nothing.
    stopped_ = true;
    ++syncRun_;
    syncTaskActive_ = false;
    handed_.clear();
    endAuthSessions();
    letKeysGo();
    clipboard_->clearIfOurs();
    notify(PouchChange{PouchChange::state, PouchChange::locked});
    if (env_.cloud) {
        try {
            env_.cloud->stop();
        } catch (...) {
            log({"stop: the transport failed to stop: ", codeOf(std::current_exception())});
        }
    }
    transportRunning_ = false;
    if (timerSync_) timerSync_->cancel();
    timerSync_.reset();
    if (purgeTimer_) purgeTimer_->cancel();
    purgeTimer_.reset();
}

// ---------------------------------------------------------------- forgetting

void Pouch::forgetThisMac() {
    if (forgotten_) return;
    forgotten_ = true;
    autoSync_ = false;
    stop();
    callOffSaves();
    undoLog_.clear();
    pendingJoins_.clear();
    trusted_.reset();
    s_ = freshState(s_.deviceId);
    setup_ = PouchSetup::noPouch;

    std::exception_ptr failure;
    try {
        forget(env_);
        log("this computer forgot its copy of the pouch (Remove Morvane)");
    } catch (...) {
        failure = std::current_exception();
    }
    notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
    if (failure) throw pouchErrorFrom(failure);
}

namespace {

// The pouch's own entries in the folder a linked pouch folder points to go:
// "records", "held", the state file, its refused copy and the temporaries
// an interrupted write of it left. The folder itself goes when nothing else is
// left in it; anything else a person keeps there stays. False when one of
// them could not be removed.
bool removePouchFilesAtLinkTarget(const std::filesystem::path& link) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    if (ec) {
        // A link to nothing leaves nothing behind.
        std::error_code missing;
        return !fs::exists(link, missing) && !missing;
    }
    if (!fs::is_directory(target, ec)) return true;
    bool ok = true;
    std::vector<fs::path> ours;
    fs::directory_iterator it(target, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const std::string name = it->path().filename().string();
        const bool temporary = name.starts_with(".state.sealed.") && name.ends_with(".tmp");
        if (name == "records" || name == "held" || name == "state.sealed" || name == "state.sealed.refused" ||
            temporary)
            ours.push_back(it->path());
    }
    for (const auto& path : ours) {
        fs::remove_all(path, ec);
        if (ec) ok = false;
    }
    if (ok && fs::is_empty(target, ec) && !ec) fs::remove(target, ec);
    return ok;
}

}  // namespace

void Pouch::forget(const PouchEnvironment& environment) {
    int failed = 0;
    namespace fs = std::filesystem;
    fs::path directory = environment.directory.lexically_normal();
    if (!directory.empty() && !directory.has_filename()) directory = directory.parent_path();

    std::error_code ec;
    const fs::file_type type = directory.empty() ? fs::file_type::not_found : fs::symlink_status(directory, ec).type();
    if (type == fs::file_type::symlink) {
        // A pouch folder moved elsewhere and linked back: removing the link
        // alone would leave every record and the state file where it points.
        if (!removePouchFilesAtLinkTarget(directory)) ++failed;
    }
    if (type != fs::file_type::not_found) {
        fs::remove_all(directory, ec);
        if (ec) ++failed;
    }

    // The "Morvane" folder that held it goes too when nothing else is left.
    const fs::path parent = directory.parent_path();
    if (!directory.empty() && parent.filename() == "Morvane") {
        std::error_code listError;
        bool onlyLeftovers = true;
        fs::directory_iterator it(parent, listError);
        if (!listError) {
            for (; it != fs::directory_iterator(); it.increment(listError)) {
                if (listError) break;
                if (it->path().filename() != ".DS_Store") {
                    onlyLeftovers = false;
                    break;
                }
            }
        }
        if (!listError && onlyLeftovers) {
            std::error_code ignored;
            fs::remove_all(parent, ignored);
        }
    }

    for (const auto& item : KeychainItem::thisMacItems()) {
        if (item.synced) continue;  // the synced root key stays
        try {
            environment.keychain->remove(item);
        } catch (...) {
            ++failed;
        }
    }
    try {
        environment.deviceKeys->deleteKeys();
    } catch (...) {
        ++failed;
    }

    if (failed > 0) {
        if (environment.log) environment.log({"forgetting this computer: ", failed, " steps failed"});
        throw PouchError(PouchError::Code::internal, forgetFailedMessage());
    }
}

// ---------------------------------------------------------------- saving

// One save whose file is written on a worker. The worker sets `done` (and
// `failure`) under the lock; the main thread takes the result once
// (`ended`).
struct Pouch::DiskSave {
    Bytes file;
    std::uint64_t counter = 0;
    std::filesystem::path target;
    std::set<std::string, std::less<>> setAside;
    LocalStore::Unflushed unflushed;
    std::mutex mutex;
    std::condition_variable written;
    bool done = false;
    std::exception_ptr failure;
    bool ended = false;
    // Set under the lock when the pouch is forgotten: from then on the
    // write makes and moves no file in its folder.
    bool calledOff = false;

    void write() {
        std::exception_ptr failed;
        try {
            const LocalStore::CallOff callOff{mutex, calledOff};
            if (!LocalStore::writeDurable(file, target, unflushed, &callOff))
                failed = std::make_exception_ptr(CoreError("disk", "the save was called off"));
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard lock(mutex);
        failure = failed;
        done = true;
        written.notify_all();
    }
};

void Pouch::saveState() {
    if (!savesOffMain_ || !mainExecutor_) {
        (void)trySaveState();
        return;
    }
    if (forgotten_ || stopped_) return;
    ++seq_;
    auto save = std::make_shared<DiskSave>();
    try {
        save->file = sealStateForSave(*env_.keychain, s_, thisMacKey_, seq_, *random_);
    } catch (...) {
        log({"local state not saved: ", codeOf(std::current_exception())});
        stateUnsaved_ = true;
        return;
    }
    save->counter = seq_;
    save->target = store_->stateFile();
    save->setAside = store_->setAsideNow();
    // One sealed before and not begun is older than this one, which holds
    // everything it held.
    savePending_ = std::move(save);
    beginDiskSave();
}

void Pouch::beginDiskSave() {
    if (saveUnderWay_ || !savePending_) return;
    auto save = std::move(savePending_);
    savePending_.reset();
    // Every record file written so far reaches the device before the state
    // that may name it is in place.
    save->unflushed = store_->takeUnflushed();
    saveUnderWay_ = save;
    std::weak_ptr<Pouch> weak = weak_from_this();
    Executor* main = mainExecutor_;
    const bool posted = WorkerPool::shared().post("mv-state-save", [save, weak, main, hold = saveHold_] {
        if (hold) hold();
        save->write();
        main->post([save, weak] {
            if (const auto pouch = weak.lock()) pouch->diskSaveEnded(save);
        });
    });
    if (!posted) {
        // The workers have stopped (the process is ending): written here.
        save->write();
        diskSaveEnded(save);
    }
}

void Pouch::diskSaveEnded(const std::shared_ptr<DiskSave>& save) {
    if (save->ended) return;
    save->ended = true;
    if (saveUnderWay_ == save) saveUnderWay_.reset();
    // A save that ended after the pouch was forgotten stores nothing (its
    // counter would come back in the keyring), and none follows.
    if (forgotten_) return;
    // What the write did not flush waits for the next one.
    store_->giveBack(std::move(save->unflushed));
    if (save->failure) {
        log({"local state not saved: ", codeOf(save->failure)});
        stateUnsaved_ = true;
    } else {
        store_->removeSetAside(save->setAside);
        try {
            // The counter may lag the file, never lead it: after it, behind.
            storeStateCounter(*env_.keychain, save->counter);
            stateUnsaved_ = false;
        } catch (...) {
            log({"local state not saved: ", codeOf(std::current_exception())});
            stateUnsaved_ = true;
        }
    }
    savedUpTo_ = std::max(savedUpTo_, save->counter);
    std::vector<CompletionSource<void>> due;
    std::erase_if(saveWaiters_, [&](const auto& waiter) {
        if (waiter.first > savedUpTo_) return false;
        due.push_back(waiter.second);
        return true;
    });
    for (const auto& waiter : due) waiter.setValue();
    beginDiskSave();
}

void Pouch::callOffSaves() {
    savePending_.reset();
    if (!saveUnderWay_) return;
    // Waits for a file being made or moved into place, never for the disk
    // to take a write.
    std::lock_guard lock(saveUnderWay_->mutex);
    saveUnderWay_->calledOff = true;
}

Task<void> Pouch::stateOnDisk() {
    if (!saveUnderWay_ && !savePending_) co_return;
    CompletionSource<void> source(*mainExecutor_);
    auto written = source.operator co_await();
    saveWaiters_.emplace_back(seq_, std::move(source));
    co_await std::move(written);
}

bool Pouch::settleSaves(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (saveUnderWay_ || savePending_) {
        const auto save = saveUnderWay_;
        if (!save) {
            beginDiskSave();
            continue;
        }
        {
            std::unique_lock lock(save->mutex);
            if (!save->written.wait_until(lock, end, [&] { return save->done; })) return false;
        }
        diskSaveEnded(save);
    }
    return true;
}

std::optional<Pouch::StateSaveFailure> Pouch::trySaveState() {
    if (forgotten_ || stopped_) return std::nullopt;
    // A save written here never lands before one still on its way.
    if (!settleSaves(settleSavesWait)) {
        log({"local state not saved: the previous save still waits for the disk"});
        stateUnsaved_ = true;
        return StateSaveFailure{std::make_exception_ptr(CoreError("disk", "the previous save still waits for the disk")),
                                true};
    }
    ++seq_;
    bool fileInPlace = false;
    try {
        writeStateFile(*store_, *env_.keychain, s_, thisMacKey_, seq_, *random_, &fileInPlace);
    } catch (...) {
        log({"local state not saved: ", codeOf(std::current_exception())});
        if (fileInPlace) store_->removeSetAside();
        stateUnsaved_ = true;
        return StateSaveFailure{std::current_exception(), !fileInPlace};
    }
    store_->removeSetAside();
    stateUnsaved_ = false;
    return std::nullopt;
}

// ---------------------------------------------------------------- helpers

Task<void> Pouch::onKeyringWorker(std::function<void()> work) {
    // Every call of the work within one operation's bound as a whole.
    std::function<void()> bounded = [keychain = env_.keychain, work = std::move(work)] {
        const auto keyringBound = keychain->boundAsOneOperation();
        work();
    };
    if (!mainExecutor_) {
        bounded();
        co_return;
    }
    // The pool of work that waits on others: a keyring that does not answer
    // holds one of its threads for an operation's bound at most (less once
    // the exit began), never one a person's password check needs.
    co_await runOnWorker(*mainExecutor_, std::move(bounded), "mv-keyring-op", WorkerPool::waits());
}

std::int64_t Pouch::nowMs() const {
    const double ms = std::floor(secondsSince1970(env_.clock()) * 1000.0);
    if (!std::isfinite(ms)) return 0;
    if (ms >= 9.2e18) return INT64_MAX;
    if (ms <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(ms);
}

std::int64_t Pouch::sightingMs() const {
    const std::int64_t now = nowMs();
    return hlc_ && hlc_->wall() > now ? hlc_->wall() : now;
}

std::string Pouch::nextHLC() {
    std::string text;
    try {
        text = hlc_->tick();
    } catch (...) {
        text = "000000000000-0000-" + s_.deviceId.substr(0, 8);
    }
    s_.hlc = text;
    return text;
}

std::string Pouch::macName(const std::string& deviceId) const {
    if (deviceId == s_.deviceId) return env_.macName();
    auto it = s_.devices.find(deviceId);
    if (it != s_.devices.end()) return it->second.name;
    return "Computer";
}

std::shared_ptr<AuthSession> Pouch::session(PouchSurface surface) {
    auto it = sessions_.find(surface);
    if (it != sessions_.end()) return it->second;
    auto session = AuthSession::create(env_.authenticator, env_.clock, env_.scheduler);
    session->mode = s_.settings.lockMode;
    session->maxReuses = surface == PouchSurface::window ? std::optional<int>(3) : std::nullopt;
    std::weak_ptr<Pouch> weak = weak_from_this();
    session->onExpire = [weak] {
        if (auto pouch = weak.lock()) {
            pouch->letKeysGo();
            pouch->notify(PouchChange::state);
        }
    };
    sessions_.emplace(surface, session);
    return session;
}

std::shared_ptr<AuthContext> Pouch::reusableAuthContext() const {
    for (const auto& [surface, session] : sessions_)
        if (auto context = session->reusableContext()) return context;
    return nullptr;
}

void Pouch::endAuthSessions() {
    for (auto& [surface, session] : sessions_) session->end(false);
}

// ---------------------------------------------------------------- keys let go

void Pouch::letKeysGo() noexcept {
    ++keysLetGo_;
    wipeKeys();
}

void Pouch::refuseIfKeysLetGoSince(std::uint64_t before) const {
    if (keysLetGo_ != before) throw lockedMeanwhile();
}

PouchError Pouch::lockedMeanwhile() { return PouchError(PouchError::Code::locked, keysLockedMessage()); }

// ---------------------------------------------------------------- changes in order

Pouch::ChangeTurn Pouch::takeChangeTurn() {
    if (!mainExecutor_) return ChangeTurn();
    const std::uint64_t ticket = ++lastChangeTicket_;
    changeQueue_.push_back(ticket);
    return ChangeTurn(weak_from_this(), ticket);
}

bool Pouch::changeTurnCame(std::uint64_t ticket) const noexcept {
    if (changeQueue_.empty() || changeQueue_.front() == ticket) return true;
    return std::find(changeQueue_.begin(), changeQueue_.end(), ticket) == changeQueue_.end();
}

void Pouch::ChangeTurn::leave() noexcept {
    if (ticket_ == 0) return;
    const std::uint64_t ticket = std::exchange(ticket_, 0);
    if (auto pouch = pouch_.lock()) pouch->leaveChangeQueue(ticket);
    pouch_.reset();
}

void Pouch::leaveChangeQueue(std::uint64_t ticket) noexcept {
    // Gone while it waited (its coroutine was destroyed): nothing to resume.
    changeWaiters_.erase(ticket);
    const auto at = std::find(changeQueue_.begin(), changeQueue_.end(), ticket);
    if (at == changeQueue_.end()) return;
    const bool wasFirst = at == changeQueue_.begin();
    changeQueue_.erase(at);
    if (!wasFirst || changeQueue_.empty() || !mainExecutor_) return;
    // The next change goes on from the main queue, not inside the end of
    // this one; it is looked up then, so one gone meanwhile is not resumed.
    const std::uint64_t next = changeQueue_.front();
    std::weak_ptr<Pouch> weak = weak_from_this();
    try {
        mainExecutor_->post([weak, next] {
            auto pouch = weak.lock();
            if (!pouch) return;
            const auto waiter = pouch->changeWaiters_.find(next);
            if (waiter == pouch->changeWaiters_.end() || !pouch->changeTurnCame(next)) return;
            const std::coroutine_handle<> resume = waiter->second;
            pouch->changeWaiters_.erase(waiter);
            resume.resume();
        });
    } catch (...) {
        // No memory left for the post: nothing better can be done here.
    }
}

void Pouch::armSyncTimer() {
    if (timerSync_) timerSync_->cancel();
    std::weak_ptr<Pouch> weak = weak_from_this();
    timerSync_ = env_.scheduler->schedule(syncIntervalSeconds, [weak] {
        auto pouch = weak.lock();
        if (!pouch) return;
        if (pouch->autoSync_) pouch->scheduleSync();
        pouch->armSyncTimer();
    });
}

// ---------------------------------------------------------------- values set from outside

void Pouch::setSecureInputApp(std::optional<std::string> app) {
    if (app == secureInputApp_) return;
    secureInputApp_ = std::move(app);
    notify(PouchChange::state);
}

std::optional<std::vector<std::uint8_t>> Pouch::sealedUpdateRecord() const { return s_.updateRecord; }

void Pouch::setSealedUpdateRecord(std::optional<std::vector<std::uint8_t>> record) {
    if (record == s_.updateRecord) return;
    s_.updateRecord = std::move(record);
    // The updates' own bookkeeping, saved as a start begins: on a first
    // start the save would first wait for the keyring to store the items
    // the start made, holding the start up. It goes with the next save then
    // (at the latest the stop's); losing it costs a check, not a change.
    if (!env_.keychain->holdsWhatItAnswered()) {
        stateUnsaved_ = true;
        return;
    }
    saveState();
}

void Pouch::setPreferredLanguages(std::function<std::vector<std::string>()> source) {
    preferredLanguages_ = std::move(source);
}

}  // namespace morvane
