#pragma once
// Small readers and writers for members of the shared records that the
// JSONObjectReader/Writer do not cover: nested records, lists of texts and
// optional members of those kinds.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/JSONCodec.h"
#include "model/JSONValue.h"

namespace morvane {

inline std::string memberName(const JSONObjectReader& r, std::string_view key) {
    return r.type() + "." + std::string(key);
}

// A required nested record.
template <class T>
T readRecord(const JSONObjectReader& r, std::string_view key) {
    return T::fromJSON(r.required(key));
}

// An optional nested record: absent or null gives none.
template <class T>
std::optional<T> readOptionalRecord(const JSONObjectReader& r, std::string_view key) {
    if (const JSONValue* v = r.optional(key)) return T::fromJSON(*v);
    return std::nullopt;
}

inline std::vector<std::string> stringListFromJSON(const JSONValue& v, std::string_view what) {
    std::vector<std::string> out;
    for (const auto& e : v.asArray(what)) out.push_back(e.asString(what));
    return out;
}

inline JSONValue stringListToJSON(const std::vector<std::string>& list) {
    JSONValue::Array a;
    a.reserve(list.size());
    for (const auto& s : list) a.emplace_back(s);
    return JSONValue(std::move(a));
}

inline std::vector<std::string> readStringList(const JSONObjectReader& r, std::string_view key) {
    return stringListFromJSON(r.required(key), memberName(r, key));
}

inline std::optional<std::vector<std::string>> readOptionalStringList(const JSONObjectReader& r, std::string_view key) {
    if (const JSONValue* v = r.optional(key)) return stringListFromJSON(*v, memberName(r, key));
    return std::nullopt;
}

// Writes a nested record when present.
template <class T>
void writeOptionalRecord(JSONObjectWriter& w, std::string key, const std::optional<T>& v) {
    if (v) w.set(std::move(key), v->toJSON());
}

inline void writeOptionalStringList(JSONObjectWriter& w, std::string key,
                                    const std::optional<std::vector<std::string>>& v) {
    if (v) w.set(std::move(key), stringListToJSON(*v));
}

}  // namespace morvane
