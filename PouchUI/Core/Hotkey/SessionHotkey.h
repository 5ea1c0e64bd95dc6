#pragma once
// Which service holds the global hot key, chosen from the session. On X11
// the agent's own key grab on the root window does. On a Wayland desktop
// that grab (through XWayland) only fires while an X11 window is in
// front, so the desktop's own shortcut services go first: KDE's global
// shortcut service where the desktop is KDE and the service answers on the
// session bus, and the desktop portal's global shortcuts where the portal
// offers them and really binds the key. The grab stays as the last resort;
// when on a Wayland session only the grab holds the key, the agent is told
// once, and its notice (HotkeyTexts, which asks HotkeyReach) says where the
// key reaches the agent and how to open the card from elsewhere.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Hotkey/HotkeySpec.h"
#include "PouchUI/Core/Notices/NoticeContent.h"
#include "model/Language.h"
#include "model/Wire.h"

namespace morvane {

enum class HotkeyBackend {
    kdeShortcuts,  // KDE's global shortcut service (org.kde.kglobalaccel)
    portal,        // the desktop portal's GlobalShortcuts
    x11,           // a key grab on the X11 root window
};

// What the environment says about the session.
struct HotkeySession {
    bool wayland = false;  // XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set
    bool kde = false;      // XDG_CURRENT_DESKTOP lists KDE
    bool gnome = false;    // XDG_CURRENT_DESKTOP lists GNOME
    bool sway = false;     // XDG_CURRENT_DESKTOP lists sway, or SWAYSOCK is set
    static HotkeySession of(const Wire::Environment& environment);
    friend bool operator==(const HotkeySession&, const HotkeySession&) = default;
};

// The backends to try, in order; the first that holds the key wins.
// `answers` says whether a service answers on the session bus; it is asked
// only about the services this session could use.
std::vector<HotkeyBackend> hotkeyBackends(const HotkeySession& session,
                                          const std::function<bool(HotkeyBackend)>& answers);

// Whether the program in front is asked of KWin: on a KDE Wayland session
// where KWin answers, since XWayland names no native window. Elsewhere X11
// names it, or nothing does, and KWin is not asked (a question on the bus
// the agent's start would wait for).
bool frontProgramFromKWin(const HotkeySession& session, const std::function<bool()>& kwinAnswers);

// The key as KDE's shortcut service and Qt number it: the key's code (an
// upper-case letter or a digit) with Qt's modifier bits, where Ctrl is ⌘,
// Alt ⌥, Meta (Super) ⌃ and Shift ⇧; 0 for a key outside a–z and 0–9.
int kdeShortcutKey(const HotkeySpec& spec);

// The key as the desktop portal's shortcuts take a preferred trigger:
// "CTRL+ALT+LOGO+v" for Ctrl+Alt+Super+V; empty for a key outside a–z and
// 0–9.
std::string portalTrigger(const HotkeySpec& spec);

// Why a holder lost a key it held.
enum class HotkeyLoss {
    takenByAnother,  // another program holds the key where it is now (the X11 grab, after a change of layout)
    noKeyForLetter,  // no key of the keyboard's layouts types the key's letter now
    sessionClosed,   // the desktop closed the portal's session
    serviceGone,     // the desktop's shortcut service left the bus
};

// A change of what holds the key, told after registerKey returned.
struct HotkeyChange {
    bool held = false;               // a holder holds the key now
    std::optional<HotkeyLoss> lost;  // the holder that had it lost it, and why
    friend bool operator==(const HotkeyChange&, const HotkeyChange&) = default;
};

// One way of holding the key. A holder that answers later (a desktop
// service asked over the bus, which may first have to start, or ask the
// person) says so and calls `later` with its answer, from the main loop,
// never from inside `hold`. A holder that took the key, either way, and
// loses it afterwards (the desktop closed its session, the service went
// away, a new keyboard layout put the key where another program holds it)
// calls `later(false)`; one that keeps trying and gets it back (the X11
// grab at a later change of layout) calls `later(true)`, and so does one
// that refused at once and keeps trying (the X11 grab of a key another
// program held, at a later change of layout). `release` drops the key, and
// an answer still to come with it: nothing is called after it.
class HotkeyHolder {
public:
    enum class Answer { held, refused, later };
    virtual ~HotkeyHolder() = default;
    virtual Answer hold(const HotkeySpec& spec, std::function<void(bool held)> later) = 0;
    virtual void release() = 0;
    // Why the key went, once `later(false)` said it did.
    virtual HotkeyLoss lastLoss() const { return HotkeyLoss::takenByAnother; }
};

// Holds the key through the first holder that takes it, in the order
// given. While a later answer is awaited, the next holder in the order
// that answers at once holds the key; a yes then moves the key over (so
// one press never reaches the agent twice), a no goes on down the order
// from there, as does the loss of a key held either way; a holder that
// lost the key, or refused it, and gets it later holds it unless one
// before it in the order does (else it lets go at once, so that the key
// is held once), also while an answer is awaited. `tellPerson` runs
// at most once in the life of this object: when the session is Wayland,
// no answer is awaited and the X11 grab is what holds the key. Main
// thread only.
class SessionHotkey {
public:
    struct Way {
        HotkeyBackend backend;
        HotkeyHolder* holder;  // outlives this object
    };
    SessionHotkey(HotkeySession session, std::vector<Way> order,
                  std::function<void(const HotkeySpec&)> tellPerson);
    // Releases the key.
    ~SessionHotkey();
    SessionHotkey(const SessionHotkey&) = delete;
    SessionHotkey& operator=(const SessionHotkey&) = delete;

    // Replaces any earlier key; true when a holder holds it now.
    bool registerKey(const HotkeySpec& spec);
    void unregister();

    // The backend that holds the key; none when none does.
    std::optional<HotkeyBackend> held() const;
    // Whether a holder's answer is still awaited.
    bool awaiting() const { return awaiting_.has_value(); }

    // Told whenever an answer that came after registerKey returned moved,
    // lost or brought back the key; may be replaced at any time.
    std::function<void(const HotkeyChange&)> changed;

private:
    // Asks the holders from `first` on, up to the one that holds the key.
    void holdFrom(std::size_t first);
    void answered(std::size_t index, std::uint64_t generation, bool yes);
    void settled();

    HotkeySession session_;
    std::vector<Way> order_;
    std::function<void(const HotkeySpec&)> tellPerson_;
    std::optional<HotkeySpec> spec_;
    std::optional<std::size_t> held_;      // index into order_
    std::optional<std::size_t> awaiting_;  // index into order_
    // The holders that lost the key or refused it and may still get it:
    // let go with the key.
    std::vector<bool> mayReturn_;
    std::uint64_t generation_ = 0;
    bool told_ = false;
};

}  // namespace morvane
