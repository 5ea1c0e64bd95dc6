#pragma once
// GSettings for the tests that read or watch the desktop's keys: each test
// sets GSETTINGS_BACKEND=memory first, so nothing of the user's desktop is
// read or changed. No Qt header here: gio's structures use a member named
// "signals".

#include <gio/gio.h>

namespace morvane::testing {

// Whether the schema is installed on this machine.
inline bool gsettingsSchemaInstalled(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
    if (schema) g_settings_schema_unref(schema);
    return schema != nullptr;
}

// Whether both schemas of the desktop's display options are installed
// (the interface's and the accessibility interface's).
inline bool desktopSchemasInstalled() {
    return gsettingsSchemaInstalled("org.gnome.desktop.interface") &&
           gsettingsSchemaInstalled("org.gnome.desktop.a11y.interface");
}

inline void setGSettingsBool(const char* schema, const char* key, bool value) {
    GSettings* settings = g_settings_new(schema);
    g_settings_set_boolean(settings, key, value);
    g_object_unref(settings);
}

inline void setGSettingsString(const char* schema, const char* key, const char* value) {
    GSettings* settings = g_settings_new(schema);
    g_settings_set_string(settings, key, value);
    g_object_unref(settings);
}

}  // namespace morvane::testing
