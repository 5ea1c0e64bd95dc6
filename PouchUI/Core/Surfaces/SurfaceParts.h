#pragma once
// The parts the surfaces coordinator owns, as it drives them: the tray
// icon, the capture card, the copied-value HUD, toasts and the stored-file
// operations (save a copy, add a file, previews). The Qt layer adapts the
// real controllers to these; tests put recording twins in their place, so
// the coordinator's wiring runs without a display. Rectangles are y-up
// screen frames. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Capture/DropRead.h"
#include "PouchUI/Core/HotkeySpec.h"
#include "PouchUI/Core/Panel/PanelPlacement.h"
#include "model/Async/Task.h"
#include "model/ItemHead.h"
#include "model/Language.h"
#include "model/PouchService.h"
#include "model/PouchState.h"

namespace morvane {

class CardModel;

// The tray icon.
class StatusSurface {
public:
    virtual ~StatusSurface() = default;
    // Puts the icon into the tray (once); takes it out.
    virtual void install() = 0;
    virtual void remove() = 0;
    virtual void update(const PouchState& state, const std::vector<ItemHead>& items) = 0;
    // Starts the clipboard countdown of a copy that clears after `seconds`.
    virtual void copied(double seconds) = 0;
    // The 0.52-s tuck-in, unless motion is reduced.
    virtual void playTucked() = 0;
    virtual void showWarning(const std::string& title, const std::string& body) = 0;
    // The icon's frame on the screen; none when the tray does not tell.
    virtual std::optional<PanelRect> frame() const = 0;

    // Set by the coordinator.
    std::function<Language()> language = [] { return Language::en; };
    std::function<HotkeySpec()> hotkey = [] { return HotkeySpec::standard(); };
    std::function<void()> onClick = [] {};
    std::function<void()> onTuckIn = [] {};
    std::function<void()> onOpen = [] {};
    std::function<void()> onLock = [] {};
    std::function<void()> onSettings = [] {};
    std::function<void()> onQuit = [] {};
    // Something dropped on the icon; answers whether it was taken. Linux
    // trays take no drops, so the tray adapter never calls it.
    std::function<bool(Drop)> onDrop = [](Drop) { return false; };
};

// What a tuck-in's toast says (the card builds it).
struct TuckedToast {
    std::string title;
    std::string body;
    bool undo = false;
    bool edit = false;
};

// The capture card.
class CardSurface {
public:
    virtual ~CardSurface() = default;
    // Brings the model up to date and shows the card under the tray icon.
    virtual void open() = 0;
    // Closes the card at once, without animation, and resets it (what it
    // captured is wiped).
    virtual void closeNow() = 0;
    // Opens the card when it is closed, closes it when it is open (the hot key).
    virtual void toggle() = 0;
    // Takes a drop into the open card; answers whether it was taken.
    virtual bool handle(Drop drop) = 0;
    // Loads a chosen file into the open card.
    virtual void load(const std::string& path) = 0;
    // The window exists and shows; a close runs; the open animation runs.
    virtual bool visible() const = 0;
    virtual bool closing() const = 0;
    virtual bool flying() const = 0;

    // Set by the coordinator.
    std::function<std::optional<PanelRect>()> glyphFrame = [] { return std::optional<PanelRect>(); };
    std::function<void(const std::vector<ItemHead>&, const UndoToken&, const TuckedToast&)> onTucked =
        [](const std::vector<ItemHead>&, const UndoToken&, const TuckedToast&) {};
    std::function<void(const std::string&)> onShowItem = [](const std::string&) {};
    std::function<void()> onTidyUp = [] {};
    std::function<void()> onCheckForUpdates = [] {};
    std::function<void()> onOpenMorvane = [] {};
    std::function<void()> onOpenPanel = [] {};
    std::function<void()> onAddPassword = [] {};
    // Set by the agent: clears the source clipboard after a tuck-in (the
    // change count the value was read at); false when it did not.
    std::function<bool(std::int64_t changeCount)> clearSource;
};

// The copied-value HUD.
class HudSurface {
public:
    virtual ~HudSurface() = default;
    // Shows the HUD for a copy of `head` (its title follows the receipt's
    // variant) under the anchor; Mark Used runs `onMarkUsed`.
    virtual void show(const CopyReceipt& receipt, const ItemHead& head, Language language,
                      std::optional<PanelRect> anchor, std::function<void()> onMarkUsed) = 0;
    // Stops the countdown and hides the HUD.
    virtual void dismiss() = 0;
    virtual bool visible() const = 0;
};

// Toasts.
class ToastSurface {
public:
    virtual ~ToastSurface() = default;
    virtual void show(const TuckedToast& content, Language language, std::function<void()> onEdit,
                      std::function<void()> onUndo) = 0;
    virtual bool visible() const = 0;
};

// The stored-file operations: saving a copy where the user chooses, the
// open dialog of "add a file", and previews of stored files.
class FileSurface {
public:
    virtual ~FileSurface() = default;
    // True when a copy was saved.
    virtual Task<bool> exportFile(std::string itemId) = 0;
    // True when the preview shows.
    virtual Task<bool> quickLook(std::string itemId) = 0;
    // Shows the open dialog and returns at once; `chosen` gets the path.
    virtual void chooseFile(std::function<void(std::string path)> chosen) = 0;
    // Removes the preview that shows, with its file, and closes its window.
    virtual void clearPreview() = 0;
    virtual bool previewShown() const = 0;
};

}  // namespace morvane
