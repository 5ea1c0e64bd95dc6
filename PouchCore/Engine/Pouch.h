#pragma once
// The pouch engine: the one object that holds every secret, key and record
// of the user's pouch. It implements the pouch service for the surfaces and
// the delegate through which the cloud transport reports back.
//
// Main thread only, no locks: every field is read and written there, and an
// asynchronous operation resumes there after each await, so two operations
// interleave only at their awaits. Callbacks that outlive a call (timers,
// the clipboard's cleared handler, a session's expiry) hold the engine
// weakly and do nothing once it is gone; so the engine always lives in a
// shared_ptr (create()).
//
// Life: create() loads this machine's key, device id and state counter from
// the keychain and the sealed local state from the pouch folder (writing
// nothing); start() is awaited once; stop() when the agent quits;
// forgetThisMac() when the user removes the product.
//
// Every service entry lets out only PouchError: an internal CoreError (or
// anything else) is converted on the way out.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "PouchCore/Crypto/KHybridClock.h"
#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Crypto/Keyring.h"
#include "PouchCore/Crypto/KeyringInner.h"
#include "PouchCore/Crypto/PouchKDF.h"
#include "PouchCore/Engine/LocalState.h"
#include "PouchCore/Engine/LocalStore.h"
#include "PouchCore/Engine/RecordDocuments.h"
#include "PouchCore/Engine/RecordWriter.h"
#include "PouchCore/Engine/UndoLog.h"
#include "PouchCore/Ports/AuthSession.h"
#include "PouchCore/Ports/ClipboardWriter.h"
#include "PouchCore/Ports/CloudTransport.h"
#include "PouchCore/Ports/PouchEnvironment.h"
#include "PouchCore/Ports/PouchScheduler.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/PouchService.h"
#include "model/PouchSetup.h"

namespace morvane {

// Runs posted work through the engine's scheduler (on the main thread), for
// work the engine starts when it was given no executor.
class SchedulerExecutor final : public Executor {
public:
    explicit SchedulerExecutor(std::shared_ptr<PouchScheduler> scheduler);
    void post(std::function<void()> fn) override;
    std::shared_ptr<ExecutorCancellable> postAfter(double seconds, std::function<void()> fn) override;

private:
    std::shared_ptr<PouchScheduler> scheduler_;
};

class Pouch final : public PouchService,
                    public CloudTransportDelegate,
                    public std::enable_shared_from_this<Pouch> {
public:
    // The module's version text.
    static constexpr const char* version = "1.0.0";
    // The periodic sync, in seconds.
    static constexpr double syncIntervalSeconds = 300;
    // The history keeps this many of its newest lines.
    static constexpr std::size_t historyLimit = 500;
    // Largest forward drift the clock accepts from a stamp, in ms (24 h).
    static constexpr std::int64_t clockDriftMs = 86'400'000;

    // Builds the engine on `environment`. Throws what a step throws (the
    // folder's error, a keychain error, "port-failed" when the random source
    // fails for a new key, "bad-hlc"); then no engine exists. Writes no
    // state file.
    static std::shared_ptr<Pouch> create(PouchEnvironment environment);
    // This machine's keychain items as a build makes them when the keychain
    // has none: a key of 32 random bytes ("port-failed" when the random
    // source fails) and a device id (a lower-case UUID).
    static SecretBytes newThisMacKey(KRandom& random);
    static std::string newDeviceId();
    ~Pouch() override;
    Pouch(const Pouch&) = delete;
    Pouch& operator=(const Pouch&) = delete;

    // ---------------------------------------------------------------- life

    // Starts the transport, finishes a join, loads keys, hands over the
    // outbox, runs the purge once and, with a transport, one sync round.
    // Never throws.
    Task<void> start();
    // Ends sessions, wipes keys, clears our clipboard copy, stops the
    // transport and the timers. Saves nothing, and nothing is written
    // afterwards: a running round ends at its next step, transport reports
    // are ignored and saveState() does nothing.
    void stop();
    // Removes this machine's copy: the folder and this machine's keys.
    // Throws PouchError internal when some step failed (the others still ran).
    void forgetThisMac();
    // The same removal without an engine.
    static void forget(const PouchEnvironment& environment);

    bool hasForgotten() const noexcept { return forgotten_; }
    const std::string& deviceId() const noexcept;
    bool autoSync() const noexcept { return autoSync_; }
    void setAutoSync(bool on) noexcept { autoSync_ = on; }
    // The app that holds secure keyboard input, as the shell last saw it.
    const std::optional<std::string>& secureInputApp() const noexcept { return secureInputApp_; }
    void setSecureInputApp(std::optional<std::string> app);
    // The update coordinator's sealed record, kept unread.
    std::optional<std::vector<std::uint8_t>> sealedUpdateRecord() const;
    void setSealedUpdateRecord(std::optional<std::vector<std::uint8_t>> record);
    const std::shared_ptr<ClipboardWriter>& clipboard() const noexcept { return clipboard_; }
    PouchSetup setup() const noexcept { return setup_; }

    // Where the system's preferred languages come from (for texts the engine
    // makes when the settings name no language); tests plug in their own.
    void setPreferredLanguages(std::function<std::vector<std::string>()> source);

    // ---------------------------------------------------------------- service

    PouchState state() override;
    std::vector<ItemHead> items() override;
    std::vector<ItemHead> deleted() override;
    PouchSettings settings() override;
    std::shared_ptr<PouchObservation> observe(std::function<void(PouchChange)> handler) override;

    using PouchService::openWithRecoveryKey;
    using PouchService::removeDevice;
    using PouchService::tuckIn;

    Task<std::optional<ItemHead>> duplicate(SecretBytes value) override;
    Task<HeadAndUndo> tuckIn(Draft draft) override;
    Task<HeadsAndUndo> tuckIn(std::vector<Draft> drafts) override;
    Task<CopyReceipt> copy(std::string id, CopyVariant variant, std::string reason) override;
    Task<void> withValue(std::string id, std::string reason, HistoryLine::What purpose,
                         std::function<void(const SecretBytes&)> body) override;
    Task<HeadAndUndo> update(std::string id, ItemPatch patch) override;
    Task<ItemHead> replaceValue(std::string id, SecretBytes value) override;
    Task<ItemHead> markCodeUsed(std::string id) override;
    Task<UndoToken> delete_(std::string id) override;
    Task<UndoToken> deleteMany(std::vector<std::string> ids) override;
    Task<void> restore(std::string id) override;
    Task<void> purge(std::string id) override;
    Task<void> emptyRecentlyDeleted() override;
    Task<void> undo(UndoToken token) override;
    void lock() override;
    Task<void> unlock(std::string reason) override;
    Task<void> setSettings(PouchSettings settings) override;
    std::vector<HistoryLine> history(std::int64_t limit) override;
    std::vector<DeviceInfo> devices() override;
    Task<void> removeDevice(std::string deviceId) override;
    Task<std::vector<TidySuggestion>> tidyUp() override;
    void noteUsed(const std::string& id) override;
    std::optional<Date> previousValueDate(const std::string& id) override;
    Task<ItemHead> restorePreviousValue(std::string id) override;
    Task<HeadAndUndo> restorePrevious(std::string id) override;

    // ---------------------------------------------------------------- transport reports

    void cloudFetched(const std::vector<CloudRecord>& records, const std::vector<std::string>& deleted) override;
    void cloudSent(const CloudSendResult& result) override;
    void cloudZoneDeleted() override;
    void cloudAccountChanged(CloudAccount account) override;
    void cloudSignedIn() override;
    void cloudStateChanged(const CloudBytes& state) override;

    // ---------------------------------------------------------------- shared routines

    // Seals the local state under the next counter, writes it durably, then
    // stores the counter in the keychain. Never throws: a failure is logged
    // and the state stays in memory, to be written by the next save or at
    // the stop. Does nothing once forgotten or stopped. Once a state is in
    // place, the record files the queue set aside go (queueDelete).
    void saveState();
    // The same save; the failure, if any, comes back instead of being
    // dropped, with whether the previous state file is still the one in
    // place (the new one was not written).
    struct StateSaveFailure {
        std::exception_ptr error;
        bool previousFileKept = true;
    };
    std::optional<StateSaveFailure> trySaveState();
    // Saves whose file is written off the main thread (the agent's): a
    // save seals the state on the main thread and hands the file's durable
    // write to a worker, one at a time in the order sealed (a save not
    // begun yet is replaced by a later one, whose file holds it); the
    // counter is stored and the records set aside go once the file is in
    // place, back on the main thread. Whoever answers for a change waits
    // for stateOnDisk. trySaveState and the stop first wait (bounded) for
    // the saves under way. Without it (or without a main executor) every
    // save is written where it is made.
    void saveOffTheMainThread(bool on) noexcept { savesOffMain_ = on; }
    Task<void> stateOnDisk() override;
    std::uint64_t stateSaves() const override { return seq_; }
    // Waits up to `bound` for the saves under way and waiting to be on
    // disk (or to have failed); false when one still is not.
    bool settleSaves(std::chrono::milliseconds bound);
    // For tests: runs on the worker before a save written off the main
    // thread begins its write (a disk that stalls it), on the save's own
    // thread; an empty function holds none.
    void holdSaves(std::function<void()> hold) { saveHold_ = std::move(hold); }
    // The clock as whole milliseconds since 1970 (rounded down).
    std::int64_t nowMs() const;
    // The moment a period begins that runs from this computer's first sight
    // of something (an item in Recently Deleted, a replaced value): now, but
    // never before the latest stamp the pouch's own clock has made. A clock
    // set back (a flat clock battery, a restored snapshot) would otherwise
    // date the sighting in the past, and the period would be over as soon as
    // the clock is put right.
    std::int64_t sightingMs() const;
    // The next clock stamp, also kept in the local state (the caller saves).
    std::string nextHLC();
    // This machine's name for its own id; another machine's from its device
    // record; else "Computer".
    std::string macName(const std::string& deviceId) const;
    // The surface's presence session, made on first use.
    std::shared_ptr<AuthSession> session(PouchSurface surface);
    // A confirmation some surface may still reuse, or null.
    std::shared_ptr<AuthContext> reusableAuthContext() const;
    // Ends every session's confirmation; the sessions stay.
    void endAuthSessions();
    // (Re)arms the 300-second sync timer.
    void armSyncTimer();
    // Calls every live observer with `change`, in subscription order.
    void notify(PouchChange change);
    // The Korean text when the texts are to be Korean, else the English one.
    std::string pickLanguage(const std::string& english, const std::string& korean) const;
    // Live heads (createdAt ascending, then id) and Recently Deleted heads
    // (deletedAt descending, then id descending).
    std::vector<HeadDoc> liveHeads() const;
    std::vector<HeadDoc> deletedHeads() const;
    // The public heads, each with its last use.
    std::vector<ItemHead> itemHeads(const std::vector<HeadDoc>& heads) const;
    // Appends a history line stamped now (the given computer name, else this
    // machine's) and keeps the newest 500. The caller saves.
    void appendHistory(HistoryLine::What what, std::optional<std::string> itemId = std::nullopt,
                       std::optional<std::string> itemTitle = std::nullopt,
                       std::optional<LocalizedText> detail = std::nullopt,
                       std::optional<std::string> mac = std::nullopt);

    // ---------------------------------------------------------------- item routines

    // For tests: called with every buffer an item operation opens a value
    // (or key) into or copies a value into, so a test can hold the handle
    // and check that the operation wiped it before it ended.
    void watchSecrets(std::function<void(const SecretBytes&)> watcher) { secretWatcher_ = std::move(watcher); }

    // Refuses a draft that breaks a limit (empty, recovery key without a
    // password, size, UTF-8, a name holding part of the value).
    void validateDraft(const Draft& draft) const;
    // Bytes of the values and previous values of every head not purged.
    std::int64_t bytesInUse() const;
    // "<gen>:" + base64 of the value's HMAC under the generation's duplicate
    // key; none without that generation's names key.
    std::optional<std::string> duplicateTag(const SecretBytes& value, std::int64_t generation) const;
    static bool tracksDuplicates(ItemKind kind, std::int64_t length) noexcept;
    // Works the value facts (length, lines, codes, file, names, env name,
    // duplicate tag, recovery-key mark) out of the value into `head`.
    void setValueFacts(HeadDoc& head, const SecretBytes& value, const std::optional<std::string>& envName,
                       const std::optional<FileInfo>& file, const std::optional<std::vector<std::string>>& names) const;
    // A kind label that states the value's length ("A 25-character key")
    // states the new length once the value changed from `lengthBefore`;
    // any other label stays as it is.
    static void relabelLength(HeadDoc& head, const std::optional<std::int64_t>& lengthBefore);
    // Seals a value into its records under `base` and writes them; gives
    // the number of records. Each name written is appended to `written`.
    std::int64_t sealValueChunks(const SecretBytes& value, const std::string& itemId, const std::string& base,
                                 RecordWriter& writer, std::span<const std::uint8_t> valuesPublic,
                                 std::vector<std::string>* written = nullptr);
    // Seals the head into its head record (next revision), writes it and
    // takes it as the item's head.
    void sealHead(const HeadDoc& head, RecordWriter& writer, std::vector<std::string>* written = nullptr);
    // sealHead with the current record writer; `locked` without one.
    void storeHead(const HeadDoc& head);
    // Throws `cancelled` once stop() has run: an operation that was waiting
    // (for a prompt, say) when the engine stopped writes no record.
    void refuseOnceStopped() const;
    // The item's head when live; else notFound.
    HeadDoc liveHead(const std::string& id) const;
    // Opens the head's value with a presence confirmation (may be null).
    SecretBytes openValue(const HeadDoc& head, AuthContext* context);
    // The lowest unused code index, or none.
    static std::optional<std::int64_t> nextCodeIndex(const HeadDoc& head);
    // The steps of update without its undo entry: the head as stored and
    // the patch that takes the edit back.
    std::pair<HeadDoc, ItemPatch> applyPatch(const std::string& id, const ItemPatch& patch);
    // Notes when this computer first saw a previous value.
    void notePrevSeen(const std::optional<PrevBody>& prev);
    // Notes when this computer first saw an item deleted.
    void noteDeletedSeen(const std::string& id);
    bool isRecentlyDeleted(const std::string& id) const;
    // The per-item work of a deletion (history line included; no save).
    void deleteOne(const std::string& id);
    void restoreMany(const std::vector<std::string>& ids);
    // Takes one item out of Recently Deleted (its history line, save and
    // notification included); notInRecentlyDeleted when it is not there.
    void restoreDeleted(const std::string& id);
    // Destroys the items for good, without asking for presence.
    void purgeItems(const std::vector<std::string>& ids);
    // The outbox queue: a record to send, a record to delete (its file and
    // version marks go at once).
    void queueSave(const std::string& name);
    void queueDelete(const std::string& name);

    // ---------------------------------------------------------------- keys

    // The synced root key (32 bytes), or none. Throws PouchError when the
    // keychain fails.
    std::optional<SecretBytes> readRootKey();
    // Takes the keyring trusted in the local state, when both parts parse.
    void loadTrustedKeyring();
    // Decides the set-up stage; notifies {state} when it changed.
    void refreshSetup();
    // Zeroes and forgets the pouch keys held in memory.
    void wipeKeys() noexcept;
    // wipeKeys for a lock, a presence session's expiry, the system's
    // session ending and the stop: an operation that waits for the keyring
    // meanwhile finds it out once the keyring answers
    // (refuseIfKeysLetGoSince) and keeps nothing it read. An operation's
    // own wipe at its end (lock mode `always`) does not count: it ends no
    // other operation.
    void letKeysGo() noexcept;
    // Throws lockedMeanwhile() when the keys were let go since `before`.
    void refuseIfKeysLetGoSince(std::uint64_t before) const;
    // What an operation the lock interrupted answers: what a locked pouch says.
    static PouchError lockedMeanwhile();
    // A trusted keyring is held and the names key of its generation is not.
    bool isLockedForKeys() const;
    // This machine's signer, made on first use; `unsupported` without one.
    // Held once read, until wipeKeys().
    std::shared_ptr<DeviceSigner> deviceSigner();
    // Reads (or makes) this machine's signer on the keyring's worker, within
    // one operation's bound, unless it is held or nothing may be written:
    // an operation that writes records awaits this before it looks at the
    // pouch, so its keyring read never holds the main thread. It first
    // waits for its turn among the changes (ChangeTurn): what the caller
    // does once this returns, up to its next wait, takes effect in the
    // order the requests came. A lock meanwhile ends it as a locked pouch
    // (lockedMeanwhile), with nothing held.
    Task<void> signerReady();
    // The same read without a turn: for the pouch's own writes and for a
    // step of a change that already had its turn.
    Task<void> readSigner();

    // A change that may wait for the keyring goes on in the order the
    // requests came: its turn comes once every change that took a turn
    // before it has left (ended, or gone on to wait for a person's prompt,
    // which a later change does not wait behind). A keyring read that
    // answers late so never lets a later request take effect first. Without
    // a main executor everything runs inline and every turn comes at once.
    class ChangeTurn {
    public:
        ChangeTurn() = default;
        ChangeTurn(ChangeTurn&& other) noexcept
            : pouch_(std::move(other.pouch_)), ticket_(std::exchange(other.ticket_, 0)) {}
        ChangeTurn& operator=(ChangeTurn&& other) noexcept {
            if (this != &other) {
                leave();
                pouch_ = std::move(other.pouch_);
                ticket_ = std::exchange(other.ticket_, 0);
            }
            return *this;
        }
        ChangeTurn(const ChangeTurn&) = delete;
        ChangeTurn& operator=(const ChangeTurn&) = delete;
        ~ChangeTurn() { leave(); }
        // Lets the changes behind this one go on (once; also on destruction).
        void leave() noexcept;

        struct Awaiter {
            std::shared_ptr<Pouch> pouch;
            std::uint64_t ticket = 0;
            bool await_ready() const noexcept { return !pouch || pouch->changeTurnCame(ticket); }
            void await_suspend(std::coroutine_handle<> waiter) { pouch->changeWaiters_[ticket] = waiter; }
            void await_resume() const noexcept {}
        };
        // Awaited: goes on once the turn came.
        Awaiter reached() const noexcept { return Awaiter{pouch_.lock(), ticket_}; }

    private:
        friend class Pouch;
        ChangeTurn(std::weak_ptr<Pouch> pouch, std::uint64_t ticket) : pouch_(std::move(pouch)), ticket_(ticket) {}
        std::weak_ptr<Pouch> pouch_;
        std::uint64_t ticket_ = 0;
    };
    // A place at the back of the changes' queue.
    ChangeTurn takeChangeTurn();
    // Whether a write the pouch starts by itself (its timer, the sync) can
    // sign now without reading the keyring on the main thread. When it
    // cannot, the signer is read on the keyring's worker and those writes
    // run again once it is held; the caller leaves its write to that run.
    bool signerHeldForOwnWrites();
    // readRootKey on the keyring's worker, within one operation's bound.
    Task<std::optional<SecretBytes>> rootKeyOffMain();
    // The same when the root key is needed: `onItsWay` when the keychain has
    // none yet; the keyring's own error when it fails.
    Task<SecretBytes> rootKeyOrOnItsWay();
    // Runs `work` (keyring calls only, touching no state of the engine) on a
    // worker, every call within one operation's bound as a whole, and
    // resumes on the main executor; inline without one.
    Task<void> onKeyringWorker(std::function<void()> work);
    // The writer of the trusted generation, or none when this computer may not
    // write (no trusted keyring, no pouch id, no names key).
    std::optional<RecordWriter> recordWriter();
    // The pouch key of a generation (held until wipeKeys()), opened with the
    // device wrap and `context`, or through the root key without a password.
    const SecretBytes& generationKey(std::int64_t generation, AuthContext* context);
    // Opens the trusted generation's pouch key on the keyring's worker (its
    // reads of this machine's keys and of the root key), within one
    // operation's bound, unless it is held: an operation awaits this before
    // generationKey, so the keyring's reads never hold the main thread. A
    // lock or the presence session's end meanwhile ends it as a locked
    // pouch (lockedMeanwhile), with nothing held.
    Task<void> generationKeyReady(AuthContext* context);
    SecretBytes currentPouchKey(const Keyring& keyring, const KeyringInner& inner, AuthContext* context);
    // The same for this machine's `deviceId`; keyring calls only, on any thread.
    SecretBytes currentPouchKey(const Keyring& keyring, const KeyringInner& inner, AuthContext* context,
                                const std::string& deviceId);
    // The same with this machine's agreement key and the root key given.
    SecretBytes currentPouchKey(const Keyring& keyring, const KeyringInner& inner, AuthContext* context,
                                const std::string& deviceId,
                                const std::function<std::shared_ptr<DeviceAgreement>()>& agreement,
                                const std::function<std::optional<SecretBytes>()>& root);
    // Holds the trusted generation's pouch key (opened by currentPouchKey)
    // and what follows from it; `couldNotDoThat` when it is not the key the
    // state's names were made with.
    const SecretBytes& holdCurrentKey(SecretBytes key);
    // Keeps the names keys and values public keys of the key's generation
    // and of the earlier generations it opens.
    void storeGenerationKeys(const SecretBytes& pouchKey, const Keyring& keyring, const KeyringInner& inner);

    struct Trusted {
        Keyring keyring;
        KeyringInner inner;
    };
    const std::optional<Trusted>& trusted() const noexcept { return trusted_; }

    // ---------------------------------------------------------------- keys and membership

    // Creating, joining and opening the pouch; password and recovery key;
    // removing a computer; system events.
    Task<void> createPouch() override;
    Task<void> openWithPassword(SecretBytes password) override;
    Task<void> openWithRecoveryKey(SecretBytes recoveryKey) override;
    Task<void> openWithRecoveryKey(SecretBytes recoveryKey, bool replacingRoot) override;
    Task<void> setPassword(SecretBytes password) override;
    PasswordStrength passwordStrength(const SecretBytes& password) override;
    std::optional<SecretBytes> suggestedPassword() override;
    Task<void> removePassword(SecretBytes current) override;
    Task<SecretBytes> makeRecoveryKey(std::optional<SecretBytes> password) override;
    Task<void> removeDevice(std::string deviceId, std::optional<SecretBytes> password) override;
    void handle(SystemEvent event) override;

    // The executor on which work done on worker threads (the password
    // stretching) comes back. Must be set before a password is stretched.
    void setMainExecutor(Executor* main) noexcept { mainExecutor_ = main; }
    // What the password stretching runs on its worker thread: Argon2id of the
    // password (PouchKDF::passwordKey). Tests plug in one they can hold; an
    // empty function puts Argon2id back. A stretching already running keeps
    // the function it started with.
    using PasswordStretch = std::function<SecretBytes(const SecretBytes& password, std::span<const std::uint8_t> salt,
                                                      const Argon2Params& params)>;
    void setPasswordStretch(PasswordStretch stretch);

    // The highest password cost a keyring may ask for; a keyring asking for
    // more is never stretched (a hostile record could ask for any memory).
    static constexpr Argon2Params maximumPasswordParams{4 * Argon2Params::pouch.memoryKiB,
                                                        4 * Argon2Params::pouch.iterations,
                                                        4 * Argon2Params::pouch.parallelism};
    // The KDF record meets the floor (and stays under the maximum); a
    // keyring without one is acceptable only without a password.
    bool kdfAcceptable(const KeyringInner& inner) const;
    // Makes the keyring the trusted one and records what it changed.
    void persistKeyring(const Keyring& keyring, const KeyringInner& inner, const SecretBytes* pouchKey);
    // This machine's keys a join lists it with, read (made when missing) on
    // the keyring's worker; `unsupported` without them.
    struct JoinKeys {
        std::shared_ptr<DeviceSigner> signer;
        std::shared_ptr<DeviceAgreement> agreement;
    };
    Task<JoinKeys> joinKeysReady();
    // `busy` (and `line` in the log) when the keyring record an opening
    // with the password or the recovery key joins is no longer the one it
    // began with, or the pouch was forgotten meanwhile.
    void refuseIfKeyringToJoinChanged(const Bytes& source, const PouchLogLine& line) const;
    // Joins a candidate keyring whose pouch key and root key are known, with
    // the keys joinKeysReady read (read here when not given).
    void joinKeyring(const Keyring& keyring, const KeyringInner& inner, const SecretBytes& pouchKey,
                     const SecretBytes& root, const JoinKeys& keys = {});
    void writeKeyringRecord(const Keyring& keyring);
    void writeDeviceRecord();
    // Argon2id of the password on a worker thread; the main thread never waits.
    Task<SecretBytes> stretchPassword(SecretBytes password, Argon2Params params, std::vector<std::uint8_t> salt);
    // The password key of the trusted keyring's password; authFailed when wrong.
    Task<SecretBytes> checkPassword(SecretBytes password);

    // What a rotation does with the recovery key.
    struct RecoveryChange {
        enum class Kind { keep, remove, set };
        Kind kind = Kind::keep;
        std::vector<std::uint8_t> publicKey;  // set
        static RecoveryChange keep() { return {}; }
        static RecoveryChange remove() { return {Kind::remove, {}}; }
        static RecoveryChange set(std::vector<std::uint8_t> key) { return {Kind::set, std::move(key)}; }
    };
    // Writes a new keyring generation around a fresh pouch key, with the
    // root key keyChangeKeysReady read.
    void rotateKeyring(AuthContext* context, PouchKDF::Mode mode, const SecretBytes* passwordKey,
                       const std::optional<KeyringKDF>& kdf, const std::optional<std::string>& removing,
                       const RecoveryChange& recovery, const SecretBytes& root);
    // Before a change of the pouch's keys, the keyring's reads it needs, on
    // the keyring's worker: the root key (returned; `onItsWay` when it has
    // not come yet), this machine's signer and the trusted generation's
    // pouch key, so the change itself reads nothing on the main thread.
    Task<SecretBytes> keyChangeKeysReady(AuthContext* context);
    // Moves every item's records onto the trusted generation; true when all are.
    bool resealRecords(AuthContext* context = nullptr);
    // Joins of computers waiting for their history line.
    const std::vector<std::pair<std::string, std::int64_t>>& pendingJoins() const noexcept { return pendingJoins_; }

private:
    // Makes `keyring` trusted and writes and queues its record (and this
    // computer's device record); on any failure everything is as it was before.
    void adoptKeyring(const Keyring& keyring, const KeyringInner& inner, const SecretBytes* pouchKey,
                      bool writeDevice);
    // The end of a key change: set-up stage, save, outbox, the `always`
    // lock mode, notification and a sync.
    void finishKeyChange(PouchSurface surface);
    // After a fresh prompt: withdraws it and wipes the keys unless some
    // surface may still reuse a confirmation.
    void endKeyOperation(const std::shared_ptr<AuthContext>& context);
    // Joins and syncs after a wake or a screen unlock, while the engine lives.
    static Task<void> resumeAfterWake(std::weak_ptr<Pouch> weak);
    Executor* mainExecutor_ = nullptr;
    PasswordStretch passwordStretch_ = &PouchKDF::passwordKey;

public:

    // ---------------------------------------------------------------- engine state

    // The local state. The engine's operations change it in place and then
    // save; everything outside the engine only reads it.
    LocalState& localState() noexcept { return s_; }
    const LocalState& localState() const noexcept { return s_; }
    // The counter of the last state file written or accepted.
    std::uint64_t seq() const noexcept { return seq_; }
    UndoLog& undoLog() noexcept { return undoLog_; }
    KRandom& random() noexcept { return *random_; }
    const PouchEnvironment& environment() const noexcept { return env_; }
    const LocalStore& store() const noexcept { return *store_; }
    bool rebuildFromRecords() const noexcept { return rebuildFromRecords_; }
    bool syncTimerArmed() const noexcept { return static_cast<bool>(timerSync_); }
    SyncState::Status syncStatus() const noexcept { return syncStatus_; }

    // ---------------------------------------------------------------- sync
    // Outbox and rounds, send results and account events, paused mass
    // deletions, fetch and apply, the head merge and keyring acceptance.

    // The outcome of applying one record from the cloud.
    enum class ApplyResult { applied = 0, same = 1, notNewer = 2, notYet = 3, refused = 4 };

    // One round: account check, hand-over, fetch, send (at most twice).
    // Never throws; reports through the sync status, the log and observers.
    Task<void> syncNow() override;
    // Schedules a round unless the last one finished less than 60 s ago.
    void syncIfStale() override;
    // Applies (after a fresh presence check) or keeps the paused deletions.
    Task<void> resolvePausedPurges(bool apply) override;
    // Whether the signed-in account is the pouch's own; false when sync is
    // blocked. Throws the transport's error.
    Task<bool> accountMatches();

    // One record with the "held" and re-send bookkeeping.
    ApplyResult applyIncoming(const std::string& name, const Bytes& bytes);
    // Opens, checks and stores a computer, head or body record.
    ApplyResult applyRecord(const std::string& name, const Bytes& bytes);
    // Stores an accepted record: file, marks, author, off the outbox. False
    // (and nothing changed) when the file could not be written.
    bool storeFetched(const std::string& name, const Bytes& bytes, std::int64_t rev, const std::string& hlc,
                      const std::string& author);
    // Whether this computer still uses the record.
    bool isWanted(const std::string& name) const;
    // Applies the held records again, at most four passes.
    void replayHeld();
    // History lines for a head another computer changed.
    void noteRemoteChange(const std::optional<HeadDoc>& old, const HeadDoc& next, const std::string& author);
    // Drops the value records the new head no longer names, here and in
    // the cloud.
    void dropUnusedBodies(const HeadDoc& old, const HeadDoc& next);
    // Makes an accepted head this computer's head, merging with an unsent local
    // version. False when the record could not be stored.
    bool applyHead(const HeadDoc& head, const std::string& name, const Bytes& payload, std::int64_t rev,
                   const std::string& hlc, const std::string& author);
    // The mass-deletion guard: the names of a batch to hold back.
    std::set<std::string> pauseMassPurges(const std::vector<CloudRecord>& records);
    // One record deleted in the cloud.
    void applyCloudDeletion(const std::string& name);
    // Queues every wanted record again (the zone is new).
    void requeueAll();
    // False only when the record's author is a removed computer.
    bool authorNotRemoved(const std::string& name) const;
    // Turns the computers that joined into history lines.
    void notePendingJoins();
    // Re-seals merged heads that could not be sealed when they were made.
    void sealPendingMerges();
    // A fetched keyring record.
    ApplyResult applyKeyring(const Bytes& bytes);

private:
    explicit Pouch(PouchEnvironment environment);
    void build();
    void log(const PouchLogLine& line) const;
    LocalState freshState(const std::string& deviceId) const;
    Language textLanguage() const;

    // Steps of starting and of the sync.
    Task<void> checkAccount();
    void startTransport();
    Task<void> continueJoin();
    // Reads the root key on the keyring's worker when the trusted
    // generation's names are missing.
    Task<void> loadKeysAtStart();
    void flushOutbox();
    void purgeExpired();
    Task<void> syncRound();
    void scheduleSync();
    std::optional<PausedPurges> pausedPurgeSummary() const;

    // Item operations' own steps.
    Task<std::pair<HeadDoc, HeadDoc>> swapPreviousValue(std::string id);
    Task<void> undoRestorePrevious(std::string id, HeadDoc saved);
    static bool stillShowsRestore(const HeadDoc& current, const HeadDoc& saved);
    HeadDoc storeNewItem(const Draft& draft, RecordWriter& writer, std::span<const std::uint8_t> valuesPublic,
                         std::vector<std::string>& written);
    // Drops a record this operation wrote that was never sent: its file,
    // marks and place in the outbox.
    void discardNewRecord(const std::string& name);
    void expirePreviousValues(std::int64_t now);
    // locked: "no pouch yet" without a trusted keyring, else "new key".
    PouchError noWriterError() const;
    void watch(const SecretBytes& secret) const {
        if (secretWatcher_) secretWatcher_(secret);
    }
    std::function<void(const SecretBytes&)> secretWatcher_;

    PouchEnvironment env_;
    std::unique_ptr<LocalStore> store_;
    std::unique_ptr<KRandom> random_;
    std::map<PouchSurface, std::shared_ptr<AuthSession>> sessions_;
    std::shared_ptr<ClipboardWriter> clipboard_;
    LocalState s_;
    std::uint64_t seq_ = 0;
    SecretBytes thisMacKey_;
    std::optional<KHybridClock> hlc_;
    std::optional<Trusted> trusted_;
    std::map<std::int64_t, SecretBytes> gens_;
    UndoLog undoLog_;
    PouchObservers observers_;
    SyncState::Status syncStatus_ = SyncState::Status::upToDate;
    std::shared_ptr<PouchCancellable> purgeTimer_;
    std::shared_ptr<PouchCancellable> timerSync_;
    bool accountChecked_ = false;
    bool accountBlocked_ = false;
    bool transportRunning_ = false;
    bool rebuildFromRecords_ = false;
    std::vector<std::pair<std::string, std::int64_t>> pendingJoins_;
    PouchSetup setup_ = PouchSetup::waitingForICloud;
    std::optional<std::string> secureInputApp_;
    bool autoSync_ = true;
    bool forgotten_ = false;
    bool stopped_ = false;
    bool stateUnsaved_ = false;  // the last save failed
    // Saves written off the main thread (see saveOffTheMainThread).
    struct DiskSave;
    bool savesOffMain_ = false;
    std::shared_ptr<DiskSave> savePending_;   // sealed, waiting for the one under way
    std::shared_ptr<DiskSave> saveUnderWay_;  // being written on a worker
    std::uint64_t savedUpTo_ = 0;             // the counter of the last save that ended
    std::vector<std::pair<std::uint64_t, CompletionSource<void>>> saveWaiters_;
    std::function<void()> saveHold_;  // see holdSaves
    void beginDiskSave();
    void diskSaveEnded(const std::shared_ptr<DiskSave>& save);
    // Before the forgotten pouch's folder goes: a save the stop gave up
    // waiting for writes nothing into it from now on (one not begun is
    // dropped, the one under way called off; a file it already moved into
    // place goes with the folder).
    void callOffSaves();
    // A creation of the pouch waits for the keyring: a second one is busy.
    bool creating_ = false;
    // The signer the creation's keyring step loaded, used by deviceSigner
    // while the creation writes its records (no second read of the keyring).
    std::shared_ptr<DeviceSigner> creationSigner_;
    // This machine's signer, read once for the writes that follow.
    std::shared_ptr<DeviceSigner> heldSigner_;
    // The signer is being read for the pouch's own writes.
    bool readingSignerForOwnWrites_ = false;
    // What readKeysForKeyringRecords read, held only while the held records
    // are applied again with it.
    struct KeyringRecordKeys {
        std::optional<SecretBytes> root;
        std::shared_ptr<DeviceAgreement> agreement;
    };
    std::optional<KeyringRecordKeys> keyringRecordKeys_;
    // A keyring record is held until those reads are made.
    bool keyringRecordWaits_ = false;
    // Counts the times the keys were let go (letKeysGo).
    std::uint64_t keysLetGo_ = 0;
    // The changes' queue (ChangeTurn): tickets in the order taken, and the
    // coroutine of each that waits for its turn.
    std::deque<std::uint64_t> changeQueue_;
    std::map<std::uint64_t, std::coroutine_handle<>> changeWaiters_;
    std::uint64_t lastChangeTicket_ = 0;
    bool changeTurnCame(std::uint64_t ticket) const noexcept;
    void leaveChangeQueue(std::uint64_t ticket) noexcept;
    // What the keyring record waiting to be joined says, opened with the
    // root key: the set-up stage shown meanwhile. Worked out where the root
    // key is read (on the keyring's worker with a main executor, inline
    // without one), not read again for each refresh of the stage.
    struct CandidateView {
        Bytes bytes;
        bool opened = false;
        bool password = false;
        bool removedHere = false;
        // No root key came (the keyring failed, or holds none yet): the
        // next refresh of the stage reads it again.
        bool askAgain = false;
    };
    std::optional<CandidateView> candidateView_;
    void noteCandidateView(const Bytes& bytes, const std::optional<SecretBytes>& root);
    // A candidate no view was worked out for (set some other way): the root
    // key is read on the keyring's worker, then the stage refreshed.
    bool viewingCandidate_ = false;
    static Task<void> viewCandidate(std::weak_ptr<Pouch> weak);
    static Task<void> readSignerThenWrite(std::weak_ptr<Pouch> weak);
    std::function<std::vector<std::string>()> preferredLanguages_;

    // Sync state in memory.
    struct Handed {
        std::optional<RecordMark> mark;  // the version handed to the transport
        std::optional<HeadDoc> head;  // for a head record: the head it holds
        std::optional<CloudBytes> systemFields;  // what it was handed with
    };
    void blockSync();
    bool reportsBlocked() const;
    void restartForRefetch();
    void runRoundTimeout(std::int64_t round);
    bool aheadOfCloud(const std::string& itemId, const std::string& name) const;
    void resolveConflict(const std::string& name, const CloudRecord& server);
    void bookkeep(const std::string& name, const Bytes& bytes, ApplyResult result);
    ApplyResult considerCandidate(const Keyring& keyring, const Bytes& bytes);
    ApplyResult applyOtherPouchKeyring(const Keyring& keyring, const Bytes& bytes);
    // A newer keyring of the trusted pouch is judged with the root key and
    // this machine's keys. With a main executor those are read on the
    // keyring's worker first: until they are, the record is `notYet` (held);
    // the sync round that fetched it reads them and applies the held
    // records again with them.
    bool keysForKeyringRecordsRead();
    Task<void> readKeysForKeyringRecords();
    std::optional<SecretBytes> rootKeyForKeyringRecords();
    ApplyResult applyOutsideAuthorKeyring(const Keyring& keyring, const KeyringInner& inner,
                                          const KeyringInner& trustedInner, const Bytes& bytes);
    ApplyResult applySameGenerationKeyring(const Keyring& keyring, const KeyringInner& inner, const Bytes& bytes,
                                           bool authorKnown, const SecretBytes& root);
    SecretBytes unwrapPouchKey(const Keyring& keyring, const KeyringInner& inner);
    void storeAcceptedKeyring(const Keyring& keyring, const KeyringInner& inner, const Bytes& bytes);
    void noteRefusedKeyring(const Keyring& keyring);
    void giveWay(const Bytes& bytes);
    bool otherPouchProvablyEmpty(const Keyring& keyring, const KeyringInner& inner) const;
    std::int64_t syncRun_ = 0;
    bool syncTaskActive_ = false;
    std::int64_t syncTaskId_ = 0;
    std::optional<SyncState::Status> roundProblem_;
    std::set<std::string> holdBack_;
    int zoneHeals_ = 0;
    // Per record, the versions handed to the transport and not yet
    // reported, oldest first. A save report is judged against the oldest
    // (the transport sends a record's versions in the order it got them),
    // so a late report never passes for a newer version; a version the
    // transport folded into a later one only costs one more send. A
    // conflict or a failure that is not retried ends them all: the
    // transport keeps nothing more of that record. Cleared whenever the
    // transport stops.
    std::map<std::string, std::deque<Handed>> handed_;
    bool refetchNeeded_ = false;
    const std::vector<CloudRecord>* currentBatch_ = nullptr;
};

}  // namespace morvane
