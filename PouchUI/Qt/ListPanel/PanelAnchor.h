#pragma once
// Where the list panel hangs from on Linux: the tray icon's rectangle when
// the tray tells it, else a one-pixel rectangle at the pointer (a tray
// that gives no geometry opens the panel where the user clicked). y-up,
// flipped about the primary screen as the panel's window expects.

#include <functional>
#include <optional>

#include "PouchUI/Core/ListPanel/PanelPlacement.h"

namespace morvane {

class StatusItemController;

// The anchor for PanelController::anchor; reads the icon afresh each time.
std::function<std::optional<PanelRect>()> trayAnchor(const StatusItemController& status);

}  // namespace morvane
