/*
 * Asks the X server for the button state with a blocking round trip at each call, or reads Qt's
 * own record.
 */
#include "PouchUI/Qt/Desktop/X11Pointer.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>

namespace morvane {

bool x11LeftButtonDown() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* d = x11 ? x11->display() : nullptr;
    if (!d) return QGuiApplication::mouseButtons().testFlag(Qt::LeftButton);
    Window root = 0;
    Window child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &x, &y, &mask)) return false;
    // The mask also carries modifier keys: Shift with the left button gives 0x101, and only 0x100
    // counts.
    return (mask & Button1Mask) != 0;
}

}  // namespace morvane
