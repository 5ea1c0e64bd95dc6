/*
 * Tries a Wayland connection first and falls back to X11 when that yields null.
 */
#include "PouchUI/Qt/Clipboard/LivePasteboard.h"

#include "PouchUI/Qt/Clipboard/Wayland/WaylandPasteboard.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"

namespace morvane {

LivePasteboard installLivePasteboard() {
    if (auto wayland = WaylandPasteboard::connect()) {
        Pasteboard::setGeneral(wayland);
        // The lambda shares ownership, so it stays callable after `pasteboard` is dropped.
        return {wayland, [wayland] { return wayland->releaseOnQuit(); }};
    }
    auto x11 = X11Pasteboard::installAsGeneral();
    return {x11, [x11] { return x11->releaseOnQuit(); }};
}

}  // namespace morvane
