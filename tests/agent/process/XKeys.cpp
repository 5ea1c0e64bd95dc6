#include "XKeys.h"

#if MORVANE_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

namespace morvane::testing {

bool pressKey(const std::string& key, const std::vector<std::string>& held) {
#if MORVANE_HAVE_XTEST
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    auto code = [display](const std::string& name) { return XKeysymToKeycode(display, XStringToKeysym(name.c_str())); };
    bool ok = code(key) != 0;
    for (const auto& h : held) ok = ok && code(h) != 0;
    if (ok) {
        for (const auto& h : held) XTestFakeKeyEvent(display, code(h), True, 0);
        XTestFakeKeyEvent(display, code(key), True, 0);
        XTestFakeKeyEvent(display, code(key), False, 0);
        for (auto h = held.rbegin(); h != held.rend(); ++h) XTestFakeKeyEvent(display, code(*h), False, 0);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return ok;
#else
    (void)key;
    (void)held;
    return false;
#endif
}

}  // namespace morvane::testing
