#pragma once
// GSettings through the desktop's GIO library, loaded when the display
// options are first read or watched, or the desktop's keyboard shortcuts
// are looked at: an agent start does not map it (nor the libraries it
// brings). Kept free of Qt headers: gio's structures use a member named
// "signals".

#include <gio/gio.h>

namespace morvane {

struct GioLibrary {
    decltype(&g_settings_schema_source_get_default) schemaSourceDefault;
    decltype(&g_settings_schema_source_lookup) schemaSourceLookup;
    decltype(&g_settings_schema_has_key) schemaHasKey;
    decltype(&g_settings_schema_get_key) schemaGetKey;
    decltype(&g_settings_schema_key_get_value_type) schemaKeyValueType;
    decltype(&g_settings_schema_key_unref) schemaKeyUnref;
    decltype(&g_settings_schema_unref) schemaUnref;
    decltype(&g_settings_new_full) settingsNewFull;
    decltype(&g_settings_get_value) settingsGetValue;
    decltype(&g_object_unref) objectUnref;
    decltype(&g_signal_connect_data) signalConnectData;
    decltype(&g_signal_handler_disconnect) signalHandlerDisconnect;
    decltype(&g_settings_get_strv) settingsGetStrv;
    decltype(&g_settings_set_strv) settingsSetStrv;
    decltype(&g_settings_get_string) settingsGetString;
    decltype(&g_settings_set_string) settingsSetString;
    decltype(&g_settings_reset) settingsReset;
    decltype(&g_settings_sync) settingsSync;

    // The library, loaded once; none when it (or one of these) is missing,
    // which reads as no settings at all and the system log hears of once.
    static const GioLibrary* get();
};

}  // namespace morvane
