/*
 * Loads the GIO library at run time and hands out a table of its functions, so the program can
 * start where the library is absent. Loading happens on the first request and its outcome, success
 * or failure, is kept for the rest of the process. Callers get either a table with every entry
 * filled or null, so one null check covers all the functions.
 */
#include "PouchUI/Qt/Design/GioLibrary.h"

#include <dlfcn.h>

namespace morvane {
namespace {

// Casts the symbol to the type of the table's field, so that field's declared signature must match
// the library's function.
template <class Fn>
bool find(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(::dlsym(library, name));
    return out != nullptr;
}

const GioLibrary* load() {
    void* library = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static GioLibrary gio{};
    // The chain stops at the first missing name, leaving later entries null; that is why a partly
    // filled table is never returned. The g_object and g_signal names live in a library GIO
    // depends on, and dlsym searches a handle's dependencies too.
    const bool found = find(library, "g_settings_schema_source_get_default", gio.schemaSourceDefault) &&
                       find(library, "g_settings_schema_source_lookup", gio.schemaSourceLookup) &&
                       find(library, "g_settings_schema_has_key", gio.schemaHasKey) &&
                       find(library, "g_settings_schema_get_key", gio.schemaGetKey) &&
                       find(library, "g_settings_schema_key_get_value_type", gio.schemaKeyValueType) &&
                       find(library, "g_settings_schema_key_unref", gio.schemaKeyUnref) &&
                       find(library, "g_settings_schema_unref", gio.schemaUnref) &&
                       find(library, "g_settings_new_full", gio.settingsNewFull) &&
                       find(library, "g_settings_get_value", gio.settingsGetValue) &&
                       find(library, "g_object_unref", gio.objectUnref) &&
                       find(library, "g_signal_connect_data", gio.signalConnectData) &&
                       find(library, "g_signal_handler_disconnect", gio.signalHandlerDisconnect) &&
                       find(library, "g_settings_get_strv", gio.settingsGetStrv) &&
                       find(library, "g_settings_set_strv", gio.settingsSetStrv) &&
                       find(library, "g_settings_get_string", gio.settingsGetString) &&
                       find(library, "g_settings_set_string", gio.settingsSetString) &&
                       find(library, "g_settings_reset", gio.settingsReset) &&
                       find(library, "g_settings_sync", gio.settingsSync);
    // Kept loaded for the process's life: settings objects outlive any one use.
    return found ? &gio : nullptr;
}

}  // namespace

const GioLibrary* GioLibrary::get() {
    // A static's initialiser runs once even when several threads arrive together.
    static const GioLibrary* const loaded = load();
    return loaded;
}

}  // namespace morvane
