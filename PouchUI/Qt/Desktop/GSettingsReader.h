#pragma once
// Reads single GSettings keys. A schema that is not installed, a missing key
// or a key of another type gives none (GSettings itself would abort).

#include <optional>
#include <string>

namespace morvane::gsettings {

std::optional<bool> readBool(const char* schema, const char* key);
std::optional<std::string> readString(const char* schema, const char* key);

}  // namespace morvane::gsettings
