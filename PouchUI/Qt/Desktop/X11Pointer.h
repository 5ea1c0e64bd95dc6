#pragma once
// The pointer's buttons as the X server sees them, wherever the pointer is
// (Qt only knows about presses in our own windows). Main thread only.

namespace morvane {

// Whether the left mouse button is down anywhere on the display; without
// an X connection, what Qt last saw.
bool x11LeftButtonDown();

}  // namespace morvane
