#pragma once
// The screen that toasts, sheets and the card appear on: the one with the
// pointer on it, else the primary screen, else none.

#include <QRect>

class QScreen;

namespace morvane {

QScreen* screenUnderMouse();

// The available area of that screen; with no screen at all, 0,0 1440×900.
QRect screenFrameUnderMouse();

}  // namespace morvane
