#include "PouchCore/Ports/CloudPasswords.h"

#include <libsecret/secret.h>

namespace morvane::CloudPasswords {

namespace {

const SecretSchema& schema() {
    static const SecretSchema s = [] {
        SecretSchema out{};
        out.name = "dev.morvane.app.CloudDatabase";
        out.flags = SECRET_SCHEMA_NONE;
        out.attributes[0] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
        out.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return out;
    }();
    return s;
}

}  // namespace

std::optional<SecretBytes> read(const PostgresTarget& target) {
    const std::string key = target.key();
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(&schema(), nullptr, &error, "server", key.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    auto out = SecretBytes::copying(bytes, size);
    secret_value_unref(value);  // the value wipes its own buffer
    return out;
}

bool store(const PostgresTarget& target, const SecretBytes& password) {
    const std::string key = target.key();
    const std::string label = "Morvane cloud database " + key;
    return password.withBytes([&](std::span<const std::uint8_t> b) {
        // The value's copy is made in non-pageable memory and wiped when freed.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(b.data()), static_cast<gssize>(b.size()),
                                              "application/octet-stream");
        GError* error = nullptr;
        const gboolean ok = secret_password_store_binary_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                              value, nullptr, &error, "server", key.c_str(), nullptr);
        secret_value_unref(value);
        if (error) g_error_free(error);
        return ok == TRUE;
    });
}

bool remove(const PostgresTarget& target) {
    const std::string key = target.key();
    GError* error = nullptr;
    const gboolean ok = secret_password_clear_sync(&schema(), nullptr, &error, "server", key.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok == TRUE;
}

}  // namespace morvane::CloudPasswords
