#pragma once
// The agent's entry in GNOME's own keyboard shortcuts (the media-keys
// custom keybindings in GSettings): a shortcut named for the person that
// runs the tuck-in command on the hot key. Written only when the person
// asks for it, and removed on uninstall; the person's other shortcuts are
// kept as they are. Kept free of Qt headers (GioLibrary).

#include <optional>
#include <string>

namespace morvane::GnomeShortcut {

// Where the entry lives: its own path in the list of custom keybindings.
inline constexpr const char* listSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr const char* entrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr const char* entryPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/morvane-tuck-in/";

struct Entry {
    std::string name;     // as the desktop's settings show it
    std::string command;  // a command line: the tuck-in command's path as one shell word
    std::string binding;  // GNOME's accelerator, "<Control><Alt><Super>v"
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Whether this desktop has GNOME's keyboard shortcut settings (their
// schemas are installed).
bool available();
// Writes the entry and puts it in the list once; false when the settings
// are not there or did not take it.
bool add(const Entry& entry);
// The entry when the list holds it.
std::optional<Entry> current();
// A change of the agent's key: where the list holds the entry and its
// binding is still `from` (the key the agent wrote, in whatever spelling
// GNOME's settings gave it), the binding becomes `to`. A binding the
// person changed or turned off in GNOME's settings stays theirs. True
// when the binding was rewritten.
bool rebind(const std::string& from, const std::string& to);
// Takes the entry out of the list and clears it; nothing when there is
// none. A list left empty goes back to GNOME's default.
void remove();

}  // namespace morvane::GnomeShortcut
