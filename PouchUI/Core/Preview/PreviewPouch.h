#pragma once
// A complete pouch service held in memory, over the sample catalogue, for
// development builds (MORVANE_PREVIEW=1) and the pictures of the surfaces.
// It keeps the real pouch's operations, error codes, history lines and
// change notices, simulates every confirmation of presence with `auth`
// (a successful one is reused for 30 s), and writes copies to a real
// pasteboard through its PreviewClipboard. Nothing touches the keyring,
// files or the cloud; a new process starts from the samples again.
//
// Everything runs on the main thread. Made with std::make_shared: undo
// actions and the clipboard's clearing hold the pouch weakly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/PouchScheduler.h"
#include "PouchUI/Core/Preview/PreviewClipboard.h"
#include "model/PouchService.h"

namespace morvane {

// A prefix, "-" and 16 lower-case hexadecimal digits of 8 random bytes.
std::string randomId(const std::string& prefix);

class PreviewPouch final : public PouchService, public std::enable_shared_from_this<PreviewPouch> {
public:
    using Clock = std::function<Date()>;
    using Gate = std::function<Task<void>()>;

    // All 26 samples (the first `count` when given), the deleted sample, two
    // computers and two history lines, dated from one reading of `now`;
    // with `empty` no samples and no deleted sample.
    PreviewPouch(std::shared_ptr<PreviewClipboard> clipboard, Clock now, bool empty = false,
                 std::optional<std::int64_t> count = std::nullopt);

    using PouchService::openWithRecoveryKey;
    using PouchService::removeDevice;
    using PouchService::tuckIn;

    // Settable parts.
    std::shared_ptr<PreviewClipboard> clipboard;
    PreviewAuth auth = PreviewAuth::allow;
    Clock now;
    // Whether a copy clears the clipboard after the chosen seconds; needs
    // `scheduler`.
    bool autoClear = true;
    std::shared_ptr<PouchScheduler> scheduler;
    // Awaited first by tuck-ins, value replacements and setPassword.
    Gate gate;
    bool newKeyPending = false;
    // Draws the number a new item's id is made from (1,000 to 999,999);
    // random by default, fixed in tests.
    std::function<std::uint64_t()> idSeed;
    bool otherRootHere = false;

    // Read-only parts.
    const std::vector<std::string>& prompts() const { return prompts_; }
    const std::vector<SystemEvent>& events() const { return events_; }
    std::int64_t staleChecks() const { return staleChecks_; }
    // The stored buffer of the id (sharing its storage), or none.
    std::optional<SecretBytes> valueForTests(const std::string& id) const;
    std::optional<SecretBytes> previousForTests(const std::string& id) const;

    // Changes the state (the secure-input watcher sets secureInputApp) and
    // notifies `state`; the count is always the number of items.
    void set(const std::function<void(PouchState&)>& mutation);
    // The simulated pouch's items past the other computers' deletion, held
    // back until resolved.
    void pausePurges(std::vector<std::string> ids, std::optional<std::string> mac);

    static constexpr int passphraseWordCount = 6;

    // PouchService.
    PouchState state() override { return state_; }
    std::vector<ItemHead> items() override { return items_; }
    std::vector<ItemHead> deleted() override { return deleted_; }
    PouchSettings settings() override { return settings_; }
    std::shared_ptr<PouchObservation> observe(std::function<void(PouchChange)> handler) override;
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
    std::vector<DeviceInfo> devices() override { return macs_; }
    Task<void> removeDevice(std::string deviceId) override;
    Task<std::vector<TidySuggestion>> tidyUp() override;
    void noteUsed(const std::string& id) override;
    Task<void> createPouch() override;
    Task<void> openWithPassword(SecretBytes password) override;
    Task<void> openWithRecoveryKey(SecretBytes recoveryKey) override;
    Task<void> openWithRecoveryKey(SecretBytes recoveryKey, bool replacingRoot) override;
    Task<void> setPassword(SecretBytes password) override;
    std::optional<SecretBytes> suggestedPassword() override;
    Task<void> removePassword(SecretBytes current) override;
    Task<SecretBytes> makeRecoveryKey(std::optional<SecretBytes> password) override;
    Task<void> removeDevice(std::string deviceId, std::optional<SecretBytes> password) override;
    Task<HeadAndUndo> restorePrevious(std::string id) override;
    Task<void> resolvePausedPurges(bool apply) override;
    void syncIfStale() override { ++staleChecks_; }
    void handle(SystemEvent event) override;

private:
    void notify(PouchChange change);
    void authenticate(const std::string& reason, bool force);
    const ItemHead& head(const std::string& id) const;
    void replace(const ItemHead& head);
    void log(HistoryLine::What what, const ItemHead* head);
    UndoToken addUndo(std::function<void()> action);
    std::string newItemId() const;
    bool matchesPassword(const SecretBytes& value) const;
    void lockDown(bool clearClipboard);
    void scheduleClear(std::int64_t seconds);

    PouchState state_;
    std::vector<ItemHead> items_;
    std::vector<ItemHead> deleted_;
    PouchSettings settings_;
    std::vector<std::string> prompts_;
    std::vector<SystemEvent> events_;
    std::map<std::string, SecretBytes> values_;
    std::map<std::string, SecretBytes> previous_;
    std::int64_t staleChecks_ = 0;
    PouchObservers observers_;
    std::map<std::string, std::function<void()>> undos_;
    std::vector<HistoryLine> lines_;
    std::optional<SecretBytes> password_;
    std::optional<SecretBytes> lastRecoveryKey_;
    std::optional<Date> lastAuth_;
    std::vector<DeviceInfo> macs_;
};

}  // namespace morvane
