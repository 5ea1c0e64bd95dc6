/*
 * Fills one table of GIO function pointers the first time get() is called and hands the same
 * table, or null, to each caller after that. load() looks the names up one by one, and keep()
 * decides whether the table is given out. Callers test the pointer once and then call through it.
 */
#include "PouchUI/Qt/Desktop/GioLibrary.h"

#include "PouchCore/Ports/SystemLibrary.h"

namespace morvane {
namespace {

constexpr SystemLibrary::Name kGio{"the GIO library", "libgio-2.0.so.0", "libglib2.0-0"};

const GioLibrary* load() {
    // Static, since get() hands out its address for the rest of the process.
    static GioLibrary gio{};
    SystemLibrary library(kGio);
    library.require("g_settings_schema_source_get_default", gio.schemaSourceDefault);
    library.require("g_settings_schema_source_lookup", gio.schemaSourceLookup);
    library.require("g_settings_schema_has_key", gio.schemaHasKey);
    library.require("g_settings_schema_get_key", gio.schemaGetKey);
    library.require("g_settings_schema_key_get_value_type", gio.schemaKeyValueType);
    library.require("g_settings_schema_key_unref", gio.schemaKeyUnref);
    library.require("g_settings_schema_unref", gio.schemaUnref);
    library.require("g_settings_new_full", gio.settingsNewFull);
    library.require("g_settings_get_value", gio.settingsGetValue);
    library.require("g_object_unref", gio.objectUnref);
    library.require("g_signal_connect_data", gio.signalConnectData);
    library.require("g_signal_handler_disconnect", gio.signalHandlerDisconnect);
    library.require("g_settings_get_strv", gio.settingsGetStrv);
    library.require("g_settings_set_strv", gio.settingsSetStrv);
    library.require("g_settings_get_string", gio.settingsGetString);
    library.require("g_settings_set_string", gio.settingsSetString);
    library.require("g_settings_reset", gio.settingsReset);
    library.require("g_settings_sync", gio.settingsSync);
    // Kept loaded for the process's life: settings objects outlive any one use.
    return library.keep() ? &gio : nullptr;
}

}  // namespace

const GioLibrary* GioLibrary::get() {
    // The first call runs load(), and others arriving meanwhile wait for it. A null result is kept
    // too, so a failed load is not tried again.
    static const GioLibrary* const loaded = load();
    return loaded;
}

}  // namespace morvane
