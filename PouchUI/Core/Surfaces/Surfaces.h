#pragma once
// The one object that owns and connects every surface of the agent: the
// tray icon, the capture card, the list panel, the copied-value HUD, toasts,
// the four sheets, saved copies and file previews. It builds them over one
// pouch service, wires their callbacks to each other and to the pouch,
// refreshes them whenever the pouch changes, decides their language, and
// answers the window app's requests as its NativeHost.
//
// Guarantees: every callback it hands out holds it weakly and does nothing
// (or answers its default) once it is gone; a lock (the pouch's `locked`
// change while the pouch is locked, or lockEvent()) raises the lock
// generation the sheets and the value tasks compare after each wait, then
// closes every surface that shows a value, so a value read before the lock
// never reaches the screen after it. Main thread only; make it with
// Surfaces::make.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include "PouchCore/Ports/PouchScheduler.h"
#include "PouchUI/Core/Card/CardController.h"
#include "PouchUI/Core/Card/CardModel.h"
#include "PouchUI/Core/Host/FilePreviews.h"
#include "PouchUI/Core/Host/HostOperations.h"
#include "PouchUI/Core/Socket/NativeHost.h"
#include "PouchUI/Core/Notices/CopyFeedback.h"
#include "PouchUI/Core/Notices/HUDController.h"
#include "PouchUI/Core/Notices/ToastController.h"
#include "PouchUI/Core/ListPanel/PanelController.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"
#include "PouchUI/Core/Sheets/EditController.h"
#include "PouchUI/Core/Sheets/LockGeneration.h"
#include "PouchUI/Core/Sheets/PasswordController.h"
#include "PouchUI/Core/Sheets/RecoveryKeyController.h"
#include "PouchUI/Core/Sheets/RevealController.h"
#include "PouchUI/Core/Surfaces/StatusSurface.h"
#include "model/Async/Executor.h"
#include "model/PouchService.h"

namespace morvane {

// What the coordinator is built from. The factories are called once, in
// the coordinator's construction.
struct SurfacesParts {
    Executor* main = nullptr;
    PouchScheduler* scheduler = nullptr;
    PouchClock now;
    // The reveal sheet's countdown clock; none: the steady clock.
    MonotonicClock monotonic;
    // The system's preferred languages, read afresh at every call.
    std::function<std::vector<std::string>()> preferredLanguages;

    std::unique_ptr<StatusSurface> status;
    // The card: the proposer that turns captures into drafts, its ports and
    // its window.
    Proposer proposer;
    CardPorts cardPorts;
    CardController::WindowFactory cardWindow;
    PanelController::WindowFactory panelWindow;
    // One window for each of the four sheets, one for each of the two
    // notices (HUD, toast).
    std::function<std::shared_ptr<SheetWindow>()> sheetWindow;
    std::function<std::shared_ptr<NoticeWindow>()> noticeWindow;
    std::shared_ptr<Announcer> announcer;
    // The save and open dialogs, the preview window, and the folder
    // previews are made in.
    std::shared_ptr<FileChooser> chooser;
    std::shared_ptr<PreviewWindow> previewWindow;
    std::filesystem::path previewBase;
    // Brings the agent to the front before a dialog.
    std::function<void()> activate;
};

class Surfaces final : public NativeHost, public std::enable_shared_from_this<Surfaces> {
public:
    // The toast after a tuck-in waits this long (the tray icon's animation
    // runs first).
    static constexpr double toastDelay = 0.312;
    static constexpr std::size_t reasonLimit = 60;

    static std::shared_ptr<Surfaces> make(std::shared_ptr<PouchService> service, SurfacesParts parts);
    ~Surfaces() override;
    Surfaces(const Surfaces&) = delete;
    Surfaces& operator=(const Surfaces&) = delete;

    // Puts the icon into the tray, shows the pouch's state on every surface
    // once and starts observing the pouch.
    void install();
    // Shows the pouch's current state on every surface again.
    void refresh();
    // Builds the card's and the list panel's windows, hidden, so that even
    // their first opening is quick.
    void prepare();
    // The settings' language, else the system's first preferred language
    // when it is Korean, else English. Never cached.
    Language language();
    // Closes the list panel, then opens the card.
    void openCard() override;

    // After a copy: the tray's clipboard countdown, and the HUD when `hud`.
    void copied(const CopyReceipt& receipt, const ItemHead& head, bool hud,
                std::optional<std::uint64_t> lockSeen = std::nullopt);
    // Sleep, screen lock, screensaver, user switch, quit, uninstall: raises
    // the lock generation and closes every surface that shows or holds a
    // value, the password sheet, the card and the list panel, and the HUD.
    // A toast stays.
    void lockEvent();
    // Closes the reveal, edit and recovery-key sheets and the preview.
    void closeWhatShowsValues();
    // Whether a surface the person works in is open (the card, a preview,
    // the list panel or a sheet).
    bool busy() const;

    // NativeHost.
    Task<bool> reveal(std::string itemId) override;
    Task<bool> export_(std::string itemId) override;
    Task<bool> quickLook(std::string itemId) override;
    void addFile(std::shared_ptr<Cancellation> requester) override;
    Task<void> editValue(std::string itemId) override;
    Task<void> password(PasswordAction action) override;
    Task<void> recoveryKey(RecoveryKeyAction action) override;
    Task<SecretBytes> confirmPassword() override;

    // Hooks set by the agent: open the window app (on an item and/or a pane:
    // "general", "tidy", "about"), and quit.
    std::function<void(std::optional<std::string> id, std::optional<std::string> pane)> openWindow =
        [](std::optional<std::string>, std::optional<std::string>) {};
    std::function<void()> quit = [] {};

    PouchService& service() { return *service_; }
    const std::shared_ptr<LockGeneration>& locks() const { return locks_; }
    StatusSurface& status() { return *status_; }
    CardController& card() { return *card_; }
    CardModel& cardModel() { return *cardModel_; }
    PanelController& panel() { return *panel_; }
    PanelModel& panelModel() { return *panelModel_; }
    HUDController& hud() { return *hud_; }
    ToastController& toast() { return *toast_; }
    CopyFeedback& feedback() { return *feedback_; }
    HostOperations& host() { return *host_; }
    FilePreviews& previews() { return *previews_; }
    RevealController& revealSheet() { return *reveal_; }
    PasswordController& passwordSheet() { return *password_; }

    // The language rule alone, for the card and the panel (which hold the
    // service, not the coordinator).
    static Language languageOf(PouchService& service, const std::vector<std::string>& preferred);

private:
    Surfaces(std::shared_ptr<PouchService> service, SurfacesParts& parts);
    void build(SurfacesParts& parts);
    void wire();
    void changed(PouchChange change);
    void refreshAll();
    void refreshAtNextExpiry(const std::vector<ItemHead>& items);
    void statusClicked();
    bool dropped(Drop drop);
    void tucked(const std::vector<ItemHead>& items, const UndoToken& undo, const TuckedToast& toast);
    void addPassword();
    // The panel's reveal, save-a-copy and preview tasks.
    enum class ValueTask { reveal, saveCopy, quickLook };
    void panelTask(ValueTask kind, const std::string& id);
    static Task<SecretBytes> askPassword(std::weak_ptr<Surfaces> weak);
    std::optional<PanelRect> glyphFrame() const;
    bool cardStable() const;

    std::shared_ptr<PouchService> service_;
    Executor& main_;
    PouchScheduler& scheduler_;
    PouchClock now_;
    std::shared_ptr<ExecutorCancellable> expiryRefresh_;
    std::function<std::vector<std::string>()> preferred_;
    std::shared_ptr<LockGeneration> locks_ = std::make_shared<LockGeneration>();

    std::unique_ptr<StatusSurface> status_;
    std::unique_ptr<HUDController> hud_;
    std::unique_ptr<ToastController> toast_;
    std::unique_ptr<CopyFeedback> feedback_;
    std::shared_ptr<SheetWindow> revealWindow_, passwordWindow_, editWindow_, recoveryWindow_;
    std::unique_ptr<RevealController> reveal_;
    std::unique_ptr<PasswordController> password_;
    std::unique_ptr<EditController> edit_;
    std::unique_ptr<RecoveryKeyController> recovery_;
    std::unique_ptr<CardModel> cardModel_;
    std::shared_ptr<CardController> card_;
    std::unique_ptr<PanelModel> panelModel_;
    std::shared_ptr<PanelController> panel_;
    std::unique_ptr<HostOperations> host_;
    std::unique_ptr<FilePreviews> previews_;
    std::shared_ptr<PouchObservation> token_;
};

}  // namespace morvane
