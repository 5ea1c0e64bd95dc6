#pragma once
// What the hot key does on this session, decided once from what holds it,
// and every text that names the key asks this: the "No tray" notice, the
// notice for a key that reaches the agent only from X11 windows, and the
// empty list panel's hint.
//
// On a Wayland desktop without a shortcut service (GNOME, sway and
// others) the X11 grab hears the key only while an X11 window is in
// front. There the desktop's own keyboard shortcuts can run a small
// command installed beside the agent (morvane-tuck-in), which asks the
// running agent to open the card: GNOME's are written for the person at
// one click, on sway the person adds a line to the configuration, and on
// other desktops binds the command in its settings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "PouchUI/Core/Hotkey/HotkeySpec.h"
#include "PouchUI/Core/Hotkey/SessionHotkey.h"
#include "PouchUI/Core/Notices/NoticeContent.h"
#include "model/Language.h"

namespace morvane {

// The command a desktop shortcut runs, installed beside the agent.
inline constexpr std::string_view tuckInCommandName = "morvane-tuck-in";

// Morvane's entry in GNOME's keyboard shortcuts as read back: its key is
// the person's to change or turn off in GNOME's settings.
struct DesktopShortcut {
    std::string binding;  // GNOME's accelerator, "<Control><Alt><Super>v"; empty or "disabled" when off
    std::string name;     // as GNOME's settings show it
    friend bool operator==(const DesktopShortcut&, const DesktopShortcut&) = default;
};

// What is known about the key on this session.
struct HotkeyFacts {
    HotkeySession session;
    std::optional<HotkeyBackend> held;  // what holds the key; none when nothing does
    // Morvane's own GNOME shortcut that runs the tuck-in command (the one
    // the person added through the notice), as GNOME's settings hold it
    // now; none where there is no such shortcut.
    std::optional<DesktopShortcut> desktopShortcut;
    // Where KDE's shortcut service holds the key: the key the person gave
    // the agent's action in KDE's settings, as people read keys
    // ("Ctrl+Alt+Super+B"), which the texts name; empty where they cleared
    // it there (no key reaches the agent); none where the action has the
    // agent's key.
    std::optional<std::string> kdeKey;
    // KDE's shortcut service refused the key: another of its actions holds
    // it. On a Wayland session KWin then takes the key from every window,
    // the X11 grab's too, while that action is active (its program runs
    // and registered it); a key only stored for it (its program is not
    // running) KWin leaves to the windows, and the grab hears it from X11
    // windows.
    bool kdeKeyTaken = false;
    bool kdeTakerActive = true;
    // The desktop's keyboard shortcuts can be written for the person
    // (GNOME's media-keys settings are installed).
    bool gnomeShortcuts = false;
    // The tuck-in command's full path; empty when it is not installed.
    std::filesystem::path command;
    friend bool operator==(const HotkeyFacts&, const HotkeyFacts&) = default;
};

struct HotkeyReach {
    enum class Where {
        everywhere,  // from every window
        x11Windows,  // only while an X11 window is in front
        nowhere,     // the key reaches the agent from no window
    };
    // What the person is offered where the key does not reach the agent
    // from every window of a Wayland session.
    enum class Offer {
        none,
        gnomeShortcut,  // a button that adds GNOME's keyboard shortcut
        swayLine,       // the bindsym line for sway's configuration
        bindCommand,    // the command, to bind in the desktop's settings
    };
    // Morvane's GNOME shortcut, where there is one: on the key (then the
    // key reaches the agent from every window), on another key the person
    // gave it, or turned off. Where there is one, nothing is offered: its
    // key is the person's. KDE's action whose shortcut the person cleared
    // is off too; `kdeTaken`: another of KDE's actions holds the key, so
    // the agent's has none (nothing is offered: a binding of the key would
    // meet the same action).
    enum class Shortcut { none, onTheKey, otherKey, off, kdeTaken };
    Where where = Where::everywhere;
    Offer offer = Offer::none;
    Shortcut shortcut = Shortcut::none;
    friend bool operator==(const HotkeyReach&, const HotkeyReach&) = default;

    static HotkeyReach of(const HotkeyFacts& facts, const HotkeySpec& spec);
};

// The key as GNOME's shortcuts write it: "<Control><Alt><Super>v" for
// Ctrl+Alt+Super+V; empty for a key outside a–z and 0–9.
std::string gnomeAccelerator(const HotkeySpec& spec);
// A GNOME accelerator as the person reads keys, in the order Ctrl, Alt,
// Shift, Super: "<Primary><Super><Alt>v" is "Ctrl+Alt+Super+V"; empty for
// one that names no key (a shortcut turned off, "disabled", "").
std::string gnomeAcceleratorDisplay(std::string_view accelerator);
// The key as sway's bindsym names it: "Ctrl+Alt+Mod4+v"; empty for a key
// outside a–z and 0–9.
std::string swayKey(const HotkeySpec& spec);
// A path as one word of a shell command line: as it is when it holds only
// letters, digits and / . _ - + , : @ %, else in single quotes. None for a
// path with a control character (no line of a configuration holds it).
std::optional<std::string> shellWord(const std::filesystem::path& path);

// A line to copy (sway's line, a command) as a notice shows it: it
// breaks only after a slash inside a path: its spaces are no-break spaces
// and a zero-width space follows each such slash.
std::string lineToCopyShown(std::string_view line);

// The texts, as the reach says.
struct HotkeyTexts {
    HotkeyFacts facts;
    HotkeySpec spec;
    Language language = Language::en;
    friend bool operator==(const HotkeyTexts&, const HotkeyTexts&) = default;

    HotkeyReach reach() const { return HotkeyReach::of(facts, spec); }
    // The key that opens the card, as people read it: the one the person
    // gave KDE's action where KDE holds it with theirs, else the agent's.
    std::string key() const;
    // The key the tray's menu names beside Tuck In where it is not the
    // agent's own: the person's key in KDE's action; empty where the key
    // reaches the agent from no window (they cleared it there, another
    // action holds it, nothing holds it); none otherwise.
    std::optional<std::string> menuKey() const;
    // One sentence: where the key opens the card from.
    std::string reachSentence() const;
    // How to open the card from every window, as the offer says; empty
    // with no offer.
    std::string offerSentence() const;
    // The sway line: "bindsym Ctrl+Alt+Mod4+v exec /…/morvane-tuck-in".
    std::string swayLine() const;
    // What GNOME's shortcut does where it is not on the key: another key
    // opens the card from any window, or it is turned off; that KDE's
    // action has no shortcut, where the person cleared it; empty otherwise.
    std::string shortcutSentence() const;
    // The notice for a Wayland session where only the X11 grab holds the
    // key; `trayMenu` adds the way through the tray's menu where nothing
    // opens the card from other windows. None where the key reaches the
    // agent from more than X11 windows (GNOME's shortcut runs on it).
    // Where another of KDE's actions holds the key, it reaches the agent
    // from no window: the notice says so, and how to give Tuck In a key.
    std::optional<ProblemNoticeContent> x11OnlyNotice(bool trayMenu) const;
    // The notice that the desktop has no tray.
    ProblemNoticeContent noTrayNotice() const;
    // The empty list panel's line under its title.
    std::string emptyPanelBody() const;

private:
    // The line to copy that ends the offer: sway's line, or the command
    // to bind; empty with neither.
    std::string copiedInOffer() const;
};

}  // namespace morvane
