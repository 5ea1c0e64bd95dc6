#pragma once
// How records get their JSON form. Every record type that has one provides
//     JSONValue toJSON() const;
//     static T fromJSON(const JSONValue&);   // throws JSONError
// and enumerations provide
//     std::string_view toString(E);  std::optional<E> fromString<E>(text)
// via the EnumNames table below. These helpers keep the common rules in one
// place: required keys present and not null, optional keys absent or null
// read as none, unknown keys ignored, wrong types refused as a whole.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/Base64.h"
#include "model/Date.h"
#include "model/JSONValue.h"

namespace morvane {

// Reads the members of one JSON object; `type` names the record in errors.
class JSONObjectReader {
public:
    JSONObjectReader(const JSONValue& value, std::string_view type);

    bool has(std::string_view key) const;  // present and not null
    // Present and not null, else JSONError "<type>: missing key <key>".
    const JSONValue& required(std::string_view key) const;
    // Absent or null gives nullptr.
    const JSONValue* optional(std::string_view key) const;

    std::string string(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    double number(std::string_view key) const;
    Date date(std::string_view key) const;
    std::vector<std::uint8_t> bytes(std::string_view key) const;

    std::optional<std::string> optString(std::string_view key) const;
    std::optional<bool> optBoolean(std::string_view key) const;
    std::optional<std::int64_t> optInteger(std::string_view key) const;
    std::optional<Date> optDate(std::string_view key) const;

    const JSONValue::Object& object() const { return *object_; }
    const std::string& type() const { return type_; }
    [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

private:
    const JSONValue::Object* object_;
    std::string type_;
};

// Builds one JSON object; optional members are left out when none.
class JSONObjectWriter {
public:
    JSONObjectWriter& set(std::string key, JSONValue value);
    JSONObjectWriter& setDate(std::string key, Date d);
    JSONObjectWriter& setBytes(std::string key, const std::vector<std::uint8_t>& b);
    template <class T>
    JSONObjectWriter& setOptional(std::string key, const std::optional<T>& v) {
        if (v) set(std::move(key), JSONValue(*v));
        return *this;
    }
    JSONObjectWriter& setOptionalDate(std::string key, const std::optional<Date>& d) {
        if (d) setDate(std::move(key), *d);
        return *this;
    }
    JSONValue build() && { return JSONValue(std::move(object_)); }
    // For chained use on a temporary (set(...) returns an lvalue reference).
    JSONValue build() const& { return JSONValue(object_); }

private:
    JSONValue::Object object_;
};

// Enumerations whose text form is the case name: a constexpr table of
// (case, name) pairs per enumeration gives both directions.
template <class E, std::size_t N>
struct EnumNames {
    std::array<std::pair<E, std::string_view>, N> entries;
    constexpr std::string_view name(E e) const {
        for (const auto& [c, n] : entries)
            if (c == e) return n;
        return {};
    }
    constexpr std::optional<E> parse(std::string_view text) const {
        for (const auto& [c, n] : entries)
            if (n == text) return c;
        return std::nullopt;
    }
    // Reads the enum from a JSON string; JSONError for a non-string or an
    // unknown (case-sensitive) name.
    E fromJSON(const JSONValue& v, std::string_view what) const {
        const auto& s = v.asString(what);
        if (auto e = parse(s)) return *e;
        throw JSONError(std::string(what) + ": unknown value \"" + s + "\"");
    }
};

// Arrays of records.
template <class T>
JSONValue arrayToJSON(const std::vector<T>& items) {
    JSONValue::Array a;
    a.reserve(items.size());
    for (const auto& i : items) a.push_back(i.toJSON());
    return JSONValue(std::move(a));
}

}  // namespace morvane
