// Kept free of Qt headers: gio's structures use a member named "signals".
#include "PouchUI/Qt/Desktop/GSettingsReader.h"

#include <memory>

#include "PouchUI/Qt/Desktop/GioLibrary.h"

namespace morvane::gsettings {
namespace {

// The overload is picked by pointer type, so one deleter serves all four. The library pointer is
// not checked: read() makes these objects only after get() gave a library, and get() gives the
// same one from then on.
struct Unref {
    void operator()(GSettings* s) const { GioLibrary::get()->objectUnref(s); }
    void operator()(GSettingsSchema* s) const { GioLibrary::get()->schemaUnref(s); }
    void operator()(GSettingsSchemaKey* k) const { GioLibrary::get()->schemaKeyUnref(k); }
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// The key's value when the schema is installed and holds the key with the
// given type.
std::unique_ptr<GVariant, Unref> read(const char* schemaId, const char* key, const GVariantType* type) {
    const GioLibrary* gio = GioLibrary::get();
    if (!gio) return nullptr;
    GSettingsSchemaSource* source = gio->schemaSourceDefault();
    if (!source) return nullptr;
    // TRUE also searches the sources behind the default one.
    std::unique_ptr<GSettingsSchema, Unref> schema(gio->schemaSourceLookup(source, schemaId, TRUE));
    if (!schema || !gio->schemaHasKey(schema.get(), key)) return nullptr;
    std::unique_ptr<GSettingsSchemaKey, Unref> schemaKey(gio->schemaGetKey(schema.get(), key));
    if (!g_variant_type_equal(gio->schemaKeyValueType(schemaKey.get()), type)) return nullptr;
    // With no backend and no path given, GSettings takes the default backend and the path in the
    // schema, so schemaId must name a schema with a fixed path.
    std::unique_ptr<GSettings, Unref> settings(gio->settingsNewFull(schema.get(), nullptr, nullptr));
    return std::unique_ptr<GVariant, Unref>(gio->settingsGetValue(settings.get(), key));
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
    // Copied out while value still holds the text: the characters belong to the GVariant, which is
    // released on return.
    return std::string(g_variant_get_string(value.get(), nullptr));
}

}  // namespace morvane::gsettings
