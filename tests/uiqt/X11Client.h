#pragma once
// A second X11 client for tests: reads the CLIPBOARD selection the way
// another program would, takes the selection over, and types keys through
// XTest. Each client has its own connection, so it may run on a worker
// thread while the test's main thread runs Qt's event loop (which serves our
// own selection). Xlib stays in the .cpp: its macros clash with Qt's.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/uiqt/QtTestSupport.h"

namespace morvane::testing {

class X11Client {
public:
    X11Client();
    ~X11Client();
    X11Client(const X11Client&) = delete;
    X11Client& operator=(const X11Client&) = delete;

    bool ok() const { return display_ != nullptr; }

    // The bytes of `target` converted from CLIPBOARD (for TARGETS: the atom
    // names, one per line); none when the owner refuses or there is none.
    std::optional<std::string> convert(const std::string& target);
    // The targets the owner offers.
    std::vector<std::string> targets();
    // Takes the CLIPBOARD selection (as another program copying would).
    void takeSelection();
    // Whether anyone owns CLIPBOARD, and whether this client does.
    bool selectionHasOwner();
    bool ownsSelection();

    // The X key code of a key symbol name ("v", "1", "Num_Lock"); 0 if none.
    unsigned keycode(const char* keysymName);
    // Grabs a key on the root window for this client; false when refused.
    bool grabKey(unsigned keycode, unsigned modifiers);
    // Takes the whole keyboard for this client, as a screen locker or a
    // menu does, and lets it go; false when refused.
    bool grabKeyboard();
    void ungrabKeyboard();
    // Presses and releases `keycode` with the given modifier keys (names of
    // key symbols such as "Control_L") held, through XTest. False when XTest
    // is missing.
    bool typeKey(unsigned keycode, const std::vector<std::string>& held);
    // Locks the keyboard's layout group `group` (0 the first layout), as a
    // desktop's layout switch does; false without XKB.
    bool lockGroup(unsigned group);
    // Moves the pointer to (x, y) on the screen and presses and releases
    // the mouse button (1 left, 2 middle) there, through XTest.
    bool click(int x, int y, unsigned button);
    // The steps of a click, one at a time, as a person makes them: the
    // pointer moved to (x, y), and the button pressed or released where
    // the pointer is (no motion first), through XTest.
    bool moveTo(int x, int y);
    bool button(unsigned button, bool down);
    // A key pressed or released on its own, through XTest.
    bool key(unsigned keycode, bool down);
    // A key that is down released and pressed again in one go, with no
    // round trip between: the server stamps both with one time, as it
    // does a held key's repeat.
    bool keyPair(unsigned keycode);
    // Makes this client's window the active one, as a window manager would
    // publish it, with `pid` as its _NET_WM_PID (none: no pid); with
    // `active` false, no window is active.
    void publishActive(bool active, std::optional<std::uint32_t> pid);
    // Shows this client's window as a program's main window would (with
    // `pid` as its _NET_WM_PID, at x, y and that size) and asks the window
    // manager to make it active; answers the window.
    unsigned long present(std::uint32_t pid, int x, int y, int width, int height);
    // Asks the window manager to make the window active.
    void activate();
    // Sets X's input focus at once, at the current time, as a program (or
    // a window manager parking it) does: on `window`, or with 0 on no
    // window, with 1 on the window under the pointer (PointerRoot).
    void setInputFocus(unsigned long window);
    // Sets (or, when empty, removes) the window's _GTK_APPLICATION_ID and
    // its WM_CLASS (instance and class).
    void nameApp(const std::string& gtkApplicationId, const std::string& instance, const std::string& windowClass);
    // Whether this build can synthesise key presses.
    static bool canType();

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

// Runs fn on a worker thread while the main thread runs Qt's event loop.
template <class Fn>
auto whileSpinning(Fn fn) -> decltype(fn()) {
    auto future = std::async(std::launch::async, std::move(fn));
    spinUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              std::chrono::seconds(10));
    return future.get();
}

}  // namespace morvane::testing
