#pragma once
// The clipboard the agent registers as the general pasteboard: in a Wayland
// session whose compositor offers a data-control protocol, the Wayland one
// (XWayland does not let an X11 client without focus read or empty the
// clipboard there); else the X11 one.

#include <functional>
#include <memory>

#include "PouchCore/Ports/Pasteboard.h"

namespace morvane {

struct LivePasteboard {
    std::shared_ptr<Pasteboard> pasteboard;
    // Clears a value of ours still on the clipboard; true when it did.
    std::function<bool()> releaseOnQuit;
};

// Chooses, makes and registers the live pasteboard. Main thread; needs a
// QGuiApplication.
LivePasteboard installLivePasteboard();

}  // namespace morvane
