/*
 * Keeps one entry among GNOME's custom shortcuts, through GSettings. The entry has two parts: its
 * name, command and binding at a fixed path, and that path in a list shared with the person's
 * other shortcuts; it counts as present only when listed. Changes that succeed end with a sync,
 * because GSettings writes in the background and a process that exits soon after could lose them.
 */
#include "PouchUI/Qt/Hotkey/GnomeShortcut.h"

#include <algorithm>
#include <vector>

#include "PouchUI/Core/Hotkey/HotkeyReach.h"
#include "PouchUI/Qt/Desktop/GioLibrary.h"

namespace morvane::GnomeShortcut {

namespace {

constexpr const char* kListKey = "custom-keybindings";

// A schema the desktop installed; none when it is missing.
GSettingsSchema* schema(const GioLibrary& gio, const char* id) {
    // The default source is null where no schemas are installed. TRUE searches the parent sources
    // too, and the caller has to unref what is found.
    GSettingsSchemaSource* source = gio.schemaSourceDefault();
    return source ? gio.schemaSourceLookup(source, id, TRUE) : nullptr;
}

// The settings of one schema (at `path` for a relocatable one), owned.
struct Settings {
    const GioLibrary& gio;
    GSettings* settings = nullptr;
    Settings(const GioLibrary& g, const char* id, const char* path) : gio(g) {
        // Looked up first because GSettings ends the program when asked by name for a schema that
        // is not installed. A missing one leaves `settings` null, which callers test before they
        // use the other methods.
        if (GSettingsSchema* found = schema(gio, id)) {
            settings = gio.settingsNewFull(found, nullptr, path);
            // The settings object keeps its own reference to the schema, so ours can go.
            gio.schemaUnref(found);
        }
    }
    ~Settings() {
        if (settings) gio.objectUnref(settings);
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    explicit operator bool() const { return settings != nullptr; }

    std::vector<std::string> list(const char* key) const {
        std::vector<std::string> out;
        gchar** values = gio.settingsGetStrv(settings, key);
        for (gchar** v = values; v && *v; ++v) out.emplace_back(*v);
        g_strfreev(values);
        return out;
    }
    // GSettings wants a null-terminated array. The pointers borrow from `values` and are used only
    // during the call; an empty vector gives an empty list.
    bool setList(const char* key, const std::vector<std::string>& values) const {
        std::vector<const gchar*> pointers;
        for (const auto& v : values) pointers.push_back(v.c_str());
        pointers.push_back(nullptr);
        return gio.settingsSetStrv(settings, key, pointers.data()) != FALSE;
    }
    std::string text(const char* key) const {
        gchar* value = gio.settingsGetString(settings, key);
        std::string out = value ? value : "";
        g_free(value);
        return out;
    }
    bool setText(const char* key, const std::string& value) const {
        return gio.settingsSetString(settings, key, value.c_str()) != FALSE;
    }
};

// Compares the text of the path, since the list holds std::string.
bool listed(const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), entryPath) != list.end();
}

}  // namespace

bool available() {
    const GioLibrary* gio = GioLibrary::get();
    if (!gio) return false;
    for (const char* id : {listSchema, entrySchema}) {
        GSettingsSchema* found = schema(*gio, id);
        if (!found) return false;
        gio->schemaUnref(found);
    }
    return true;
}

bool add(const Entry& entry) {
    if (!available()) return false;
    const GioLibrary& gio = *GioLibrary::get();
    Settings list(gio, listSchema, nullptr);
    Settings ours(gio, entrySchema, entryPath);
    if (!list || !ours) return false;
    // The entry first, so the desktop never lists a half-written one.
    if (!ours.setText("name", entry.name) || !ours.setText("command", entry.command) ||
        !ours.setText("binding", entry.binding))
        return false;
    auto paths = list.list(kListKey);
    // A second add rewrites the three values but leaves the list alone, so the path stands there
    // once.
    if (!listed(paths)) {
        paths.push_back(entryPath);
        if (!list.setList(kListKey, paths)) return false;
    }
    gio.settingsSync();
    return true;
}

std::optional<Entry> current() {
    if (!available()) return std::nullopt;
    const GioLibrary& gio = *GioLibrary::get();
    Settings list(gio, listSchema, nullptr);
    // The list is asked first, as values left at the path do not make an entry by themselves.
    if (!list || !listed(list.list(kListKey))) return std::nullopt;
    Settings ours(gio, entrySchema, entryPath);
    if (!ours) return std::nullopt;
    return Entry{ours.text("name"), ours.text("command"), ours.text("binding")};
}

bool rebind(const std::string& from, const std::string& to) {
    const std::string was = gnomeAcceleratorDisplay(from);
    // An empty display form means there is no usable key. Without this check an empty `was` would
    // match a binding that also displays as empty, such as one turned off.
    if (was.empty() || gnomeAcceleratorDisplay(to).empty() || !available()) return false;
    const GioLibrary& gio = *GioLibrary::get();
    Settings list(gio, listSchema, nullptr);
    Settings ours(gio, entrySchema, entryPath);
    if (!list || !ours || !listed(list.list(kListKey))) return false;
    const std::string binding = ours.text("binding");
    // The old key is compared by its display form, so another spelling of it still matches. The
    // new one is compared as written: the same text needs no write and gives false.
    if (gnomeAcceleratorDisplay(binding) != was || binding == to) return false;
    if (!ours.setText("binding", to)) return false;
    gio.settingsSync();
    return true;
}

void remove() {
    if (!available()) return;
    const GioLibrary& gio = *GioLibrary::get();
    Settings list(gio, listSchema, nullptr);
    Settings ours(gio, entrySchema, entryPath);
    if (!list || !ours) return;
    auto paths = list.list(kListKey);
    if (listed(paths)) {
        // Takes out every copy of the path and keeps the order of the rest: a, ours, b, ours
        // becomes a, b.
        paths.erase(std::remove(paths.begin(), paths.end(), std::string(entryPath)), paths.end());
        if (paths.empty()) gio.settingsReset(list.settings, kListKey);
        else list.setList(kListKey, paths);
    }
    // Cleared after the list, so the desktop does not see a listed entry without values, and
    // cleared even when the list did not hold it.
    for (const char* key : {"name", "command", "binding"}) gio.settingsReset(ours.settings, key);
    gio.settingsSync();
}

}  // namespace morvane::GnomeShortcut
