// Kept free of Qt headers: gio's structures use a member named "signals".
#include "PouchUI/Qt/Design/GSettingsReader.h"

#include <gio/gio.h>

#include <memory>

namespace morvane::gsettings {
namespace {

// Lets unique_ptr release each GLib type with its own unref call; the overload is picked by the
// pointer's type.
struct Unref {
    void operator()(GSettings* s) const { g_object_unref(s); }
    void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
    void operator()(GSettingsSchemaKey* k) const { g_settings_schema_key_unref(k); }
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// The key's value when the schema is installed and holds the key with the
// given type.
std::unique_ptr<GVariant, Unref> read(const char* schemaId, const char* key, const GVariantType* type) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // GLib has no default source when no schemas are installed.
    if (!source) return nullptr;
    // TRUE also searches the parent sources, not just the first directory.
    std::unique_ptr<GSettingsSchema, Unref> schema(g_settings_schema_source_lookup(source, schemaId, TRUE));
    // Both checks must come before the calls below: GLib aborts the process when asked for a
    // missing key, so absence has to be found out here and answered with null.
    if (!schema || !g_settings_schema_has_key(schema.get(), key)) return nullptr;
    std::unique_ptr<GSettingsSchemaKey, Unref> schemaKey(g_settings_schema_get_key(schema.get(), key));
    if (!g_variant_type_equal(g_settings_schema_key_get_value_type(schemaKey.get()), type)) return nullptr;
    std::unique_ptr<GSettings, Unref> settings(g_settings_new_full(schema.get(), nullptr, nullptr));
    // The caller gets its own reference to the value, so it outlives the settings, key and schema
    // released on return.
    return std::unique_ptr<GVariant, Unref>(g_settings_get_value(settings.get(), key));
}

}  // namespace

std::optional<bool> readBool(const char* schema, const char* key) {
    const auto value = read(schema, key, G_VARIANT_TYPE_BOOLEAN);
    if (!value) return std::nullopt;
    return g_variant_get_boolean(value.get()) != FALSE;
}

std::optional<std::string> readString(const char* schema, const char* key) {
    const auto value = read(schema, key, G_VARIANT_TYPE_STRING);
    if (!value) return std::nullopt;
    // The characters belong to the variant, which is released on return, hence the copy.
    return std::string(g_variant_get_string(value.get(), nullptr));
}

}  // namespace morvane::gsettings
