#pragma once
// The point a StatusNotifierItem host passed when it last activated one of
// this process's tray icons (Activate, SecondaryActivate or ContextMenu, each
// with the x and y of the click on the screen). Qt's own item takes the call
// and drops the point; a hook on the process's incoming D-Bus calls keeps
// it. Trays that embed the icon as an X11 window make no such call.
//
// With the hook in place QtDBus hands every method call from the bus to the
// main thread before it is handled, so an object served from another
// thread no longer answers while the main thread waits on a blocking call.
// The agent serves none; it watches only in a Wayland session, where the
// pointer can't stand in for the point.

#include <QPoint>

#include <optional>

namespace morvane::TrayActivation {

// Starts keeping the point (once per process; later calls do nothing).
void watch();
// The last point, in screen coordinates (y-down); none before the first.
std::optional<QPoint> last();

}  // namespace morvane::TrayActivation
