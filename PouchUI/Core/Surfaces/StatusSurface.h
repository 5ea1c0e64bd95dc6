#pragma once
// The tray icon as the surfaces coordinator drives it. The Qt layer adapts
// the tray icon's controller to it; tests put a recording twin in its
// place, so the coordinator's wiring runs without a display. Rectangles are
// y-up screen frames. Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Capture/DropRead.h"
#include "PouchUI/Core/Hotkey/HotkeySpec.h"
#include "PouchUI/Core/ListPanel/PanelPlacement.h"
#include "model/ItemHead.h"
#include "model/Language.h"
#include "model/PouchService.h"
#include "model/PouchState.h"

namespace morvane {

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
    // The key the menu names where it is not `hotkey` (empty: none opens
    // the card); none: `hotkey`.
    std::function<std::optional<std::string>()> hotkeyShown = [] { return std::optional<std::string>(); };
    std::function<void()> onClick = [] {};
    std::function<void()> onTuckIn = [] {};
    std::function<void()> onOpen = [] {};
    std::function<void()> onLock = [] {};
    std::function<void()> onSettings = [] {};
    std::function<void()> onQuit = [] {};
    // Something dropped on the icon; answers whether it was taken. Only an
    // X11 tray, which embeds the icon's own window, lets drags reach it.
    std::function<bool(Drop)> onDrop = [](Drop) { return false; };
};

}  // namespace morvane
