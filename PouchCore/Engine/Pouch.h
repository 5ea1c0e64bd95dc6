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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PouchCore/Crypto/KHybridClock.h"
#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Crypto/Keyring.h"
#include "PouchCore/Crypto/KeyringInner.h"
#include "PouchCore/Engine/LocalState.h"
#include "PouchCore/Engine/LocalStore.h"
#include "PouchCore/Engine/RecordDocuments.h"
#include "PouchCore/Engine/UndoLog.h"
#include "PouchCore/Ports/AuthSession.h"
#include "PouchCore/Ports/ClipboardWriter.h"
#include "PouchCore/Ports/CloudTransport.h"
#include "PouchCore/Ports/PouchEnvironment.h"
#include "model/PouchService.h"
#include "model/PouchSetup.h"

namespace morvane {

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
    ~Pouch() override;
    Pouch(const Pouch&) = delete;
    Pouch& operator=(const Pouch&) = delete;

    // ---------------------------------------------------------------- life

    // Starts the transport, finishes a join, loads keys, hands over the
    // outbox, runs the purge once and, with a transport, one sync round.
    // Never throws.
    Task<void> start();
    // Ends sessions, wipes keys, clears our clipboard copy, stops the
    // transport and the timers. Saves nothing.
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
    // and the state stays in memory. Does nothing once forgotten.
    void saveState();
    // The clock as whole milliseconds since 1970 (rounded down).
    std::int64_t nowMs() const;
    // The next clock stamp, also kept in the local state (the caller saves).
    std::string nextHLC();
    // This machine's name for its own id; another machine's from its device
    // record; else "Mac".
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
    // Appends a history line stamped now (the given Mac name, else this
    // machine's) and keeps the newest 500. The caller saves.
    void appendHistory(HistoryLine::What what, std::optional<std::string> itemId = std::nullopt,
                       std::optional<std::string> itemTitle = std::nullopt,
                       std::optional<LocalizedText> detail = std::nullopt,
                       std::optional<std::string> mac = std::nullopt);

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
    // A trusted keyring is held and the names key of its generation is not.
    bool isLockedForKeys() const;

    struct Trusted {
        Keyring keyring;
        KeyringInner inner;
    };
    const std::optional<Trusted>& trusted() const noexcept { return trusted_; }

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

private:
    explicit Pouch(PouchEnvironment environment);
    void build();
    void log(const PouchLogLine& line) const;
    LocalState freshState(const std::string& deviceId) const;
    Language textLanguage() const;

    // Steps of starting and of the sync that later work fills in; each is a
    // no-op until then.
    Task<void> checkAccount();
    void startTransport();
    Task<void> continueJoin();
    void loadKeysAtStart();
    void resealRecords();
    void flushOutbox();
    void purgeExpired();
    Task<void> syncRound();
    void scheduleSync();
    std::optional<PausedPurges> pausedPurgeSummary() const;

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
    std::function<std::vector<std::string>()> preferredLanguages_;
};

}  // namespace morvane
