#pragma once
// The text form of enumerations whose text is the case name. Each such
// enumeration specialises EnumText with its table of (case, name) pairs in
// declaration order; these templates then give both directions, the list of
// cases and the JSON form.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/JSONCodec.h"
#include "model/JSONValue.h"

namespace morvane {

// Specialised per enumeration: `static constexpr EnumNames<E, N> names{...};`
template <class E>
struct EnumText;

template <class E>
concept TextEnum = requires { EnumText<E>::names.entries; };

// The case name.
template <TextEnum E>
constexpr std::string_view toString(E e) {
    return EnumText<E>::names.name(e);
}

// Exact, case-sensitive match of a case name; none for any other text.
template <TextEnum E>
constexpr std::optional<E> fromString(std::string_view text) {
    return EnumText<E>::names.parse(text);
}

// Every case, in declaration order.
template <TextEnum E>
constexpr auto allCases() {
    constexpr auto& entries = EnumText<E>::names.entries;
    std::array<E, entries.size()> out{};
    for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].first;
    return out;
}

template <TextEnum E>
JSONValue enumToJSON(E e) {
    return JSONValue(toString(e));
}

// JSONError for a non-string or a text that is not a case name.
template <TextEnum E>
E enumFromJSON(const JSONValue& v, std::string_view what) {
    return EnumText<E>::names.fromJSON(v, what);
}

// Reads a required enumeration member of an object.
template <TextEnum E>
E readEnum(const JSONObjectReader& r, std::string_view key) {
    return enumFromJSON<E>(r.required(key), r.type() + "." + std::string(key));
}

// Reads an optional enumeration member: absent or null gives none.
template <TextEnum E>
std::optional<E> readOptionalEnum(const JSONObjectReader& r, std::string_view key) {
    if (const JSONValue* v = r.optional(key)) return enumFromJSON<E>(*v, r.type() + "." + std::string(key));
    return std::nullopt;
}

}  // namespace morvane
