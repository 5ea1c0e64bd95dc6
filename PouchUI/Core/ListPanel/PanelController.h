#pragma once
// Owns the list panel: opens it under its anchor, closes it, refreshes it
// after the pouch changes, turns keys, clicks and More-menu choices into
// model changes and pouch calls, and hands everything another surface must
// do to the coordinator through its callbacks.
//
// Guarantees: the panel is closed (and the pouch told the session ended)
// before a copy asks for the owner's presence; after a copy, `sessionEnded`
// is sent again unless the panel has been opened meanwhile; a closure handed
// to the window, the view or a timer does nothing once the controller is
// gone, while a running pouch call keeps it until the call ends. Timers run
// on the scheduler port, so tests drive them with a fake clock. Main thread
// only. Make it with std::make_shared.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/PouchScheduler.h"
#include "PouchUI/Core/Keys/KeyInput.h"
#include "PouchUI/Core/Keys/PanelKeys.h"
#include "PouchUI/Core/ListPanel/PanelHooks.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"
#include "PouchUI/Core/ListPanel/PanelWindow.h"
#include "PouchUI/Core/Words/WordKey.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/PouchService.h"

namespace morvane {

class PanelController : public std::enable_shared_from_this<PanelController> {
public:
    // Builds the window on the first open(); called once.
    using WindowFactory = std::function<std::unique_ptr<PanelWindow>(PanelController&)>;

    static constexpr double cmdHoldSeconds = 0.4;
    static constexpr double statusSeconds = 1.5;
    static constexpr std::size_t reasonLimit = 60;

    PanelController(PanelModel& model, PouchService& service, std::function<Language()> language,
                    Executor& executor, PouchScheduler& scheduler, PouchClock clock, WindowFactory makeWindow);
    ~PanelController();
    PanelController(const PanelController&) = delete;
    PanelController& operator=(const PanelController&) = delete;

    PanelModel& model() { return model_; }

    // The screen rectangle (y-up) the panel hangs from; none by default.
    std::function<std::optional<PanelRect>()> anchor = [] { return std::optional<PanelRect>(); };
    // After a copy: the receipt, the item and the lock generation read
    // before the copy began (none when `lockGeneration` gives none).
    std::function<void(const CopyReceipt&, const ItemHead&, std::optional<std::uint64_t>)> onCopied =
        [](const CopyReceipt&, const ItemHead&, std::optional<std::uint64_t>) {};
    // The number every screen or pouch lock raises; a copy notes it before
    // it starts, so its HUD never comes up after a lock.
    std::function<std::optional<std::uint64_t>()> lockGeneration = [] { return std::optional<std::uint64_t>(); };
    std::function<void()> onTuckIn = [] {};
    std::function<void(const std::optional<std::string>&)> onShow = [](const std::optional<std::string>&) {};
    std::function<void(const std::string&)> onReveal = [](const std::string&) {};
    std::function<void(const std::string&)> onSaveCopy = [](const std::string&) {};
    std::function<void(const std::string&)> onQuickLook = [](const std::string&) {};
    std::function<void(const ItemHead&, const UndoToken&)> onDeleted = [](const ItemHead&, const UndoToken&) {};
    std::function<void()> onSettings = [] {};
    std::function<void()> onQuit = [] {};
    std::function<void()> onRestartToUpdate = [] {};
    std::function<void()> onWhatsNew = [] {};
    std::function<void()> onOpened = [] {};
    // Told at each opening once the panel's frame is on the screen (the
    // coordinator moves a toast out of its way).
    std::function<void()> onPlaced = [] {};

    // Life cycle. open() runs its steps even when the panel shows; close()
    // does nothing unless it shows.
    void open();
    void close();
    void toggle();
    void refresh();
    // An item came back (the delete toast's Undo): an open panel shows the
    // pouch as it is now and selects the item's row when it lists it, so
    // Return and the other keys act on it.
    void restored(const std::string& id);
    bool visible() const;
    // Builds the window, hidden, ahead of the first opening.
    void prepare();
    PanelWindow* window() { return window_.get(); }
    // Where the panel shows (y-up); none while hidden.
    std::optional<PanelRect> frame() const;

    // From the window: the field's text changed by typing; the window lost
    // the keyboard focus; a key (PanelKeys::route turns it into a command,
    // given the field's caret, the action list and the search text; false
    // when the key is not the panel's, so the field gets it); the modifier keys changed (Linux: Ctrl stands for the command key,
    // Alt for option, Super for control); Escape through the cancel hook; a
    // More-menu entry was chosen.
    void fieldChanged(const std::string& text);
    void focusLost();
    bool handleKey(const KeyInput& key);
    void handleFlags(bool command, bool option, bool control, bool shift);
    void cancel();
    void menuAction(MoreMenuAction action);

    // Runs one command.
    void perform(const PanelCommand& command);
    // The callbacks for the panel view; each holds the controller weakly.
    PanelHooks makeHooks();
    // The More menu as it reads now.
    std::vector<MoreMenuEntry> moreMenu() const;

private:
    void activate(const PanelRow& row);
    void startCopy(const ItemHead& head, CopyVariant variant);
    void copyTask(const ItemHead& head, CopyVariant variant, WordKey reasonKey);
    void run(PanelAction action);
    void showTab(const std::string& tab);
    void copyItem(const std::string& id);
    void openActions(const std::string& id);
    void hover(const std::optional<std::string>& id);
    void showMoreMenu();
    void resolvePurges(bool apply);
    void escape();
    void armStatusTimer();
    void setPlaceholder();
    void setFieldText(const std::string& text);
    void closeThen(const std::function<void()>& next);
    const ItemHead* selectedItem() const;

    static Task<void> copyJob(std::shared_ptr<PanelController> self, ItemHead head, CopyVariant variant,
                              std::string reason);
    static Task<void> pinJob(std::shared_ptr<PanelController> self, std::string id, bool pinned);
    static Task<void> deleteJob(std::shared_ptr<PanelController> self, ItemHead head);
    static Task<void> purgesJob(std::shared_ptr<PanelController> self, bool apply, Language language);

    // Runs `fn` on the controller when it still exists.
    template <class... A>
    std::function<void(A...)> weak(void (PanelController::*fn)(A...));

    PanelModel& model_;
    PouchService& service_;
    std::function<Language()> language_;
    Executor& executor_;
    PouchScheduler& scheduler_;
    PouchClock clock_;
    WindowFactory makeWindow_;
    std::unique_ptr<PanelWindow> window_;
    PanelRect placed_;
    std::shared_ptr<PouchCancellable> cmdTimer_;
    std::shared_ptr<PouchCancellable> statusTimer_;
};

}  // namespace morvane
