/*
 * Checks and converts the members of one JSON object for the fromJSON methods and collects members
 * for the toJSON methods. The typed reads go through required, which rests on optional; the opt
 * methods ask has first, so a value of the wrong type throws instead of reading as none. The
 * reader keeps a pointer into the value it was given, so that value must outlive it.
 */
#include "model/JSONCodec.h"

#include <stdexcept>

namespace morvane {

namespace {
// Called from the initialiser list, so no reader comes to exist for a value that is not an object.
const JSONValue::Object& objectOf(const JSONValue& value, std::string_view type) {
    if (!value.isObject()) throw JSONError(std::string(type) + ": expected an object");
    return value.asObject();
}
}  // namespace

JSONObjectReader::JSONObjectReader(const JSONValue& value, std::string_view type)
    : object_(&objectOf(value, type)), type_(type) {}

void JSONObjectReader::fail(std::string_view key, std::string_view problem) const {
    throw JSONError(type_ + "." + std::string(key) + ": " + std::string(problem));
}

bool JSONObjectReader::has(std::string_view key) const { return optional(key) != nullptr; }

const JSONValue& JSONObjectReader::required(std::string_view key) const {
    if (const JSONValue* v = optional(key)) return *v;
    throw JSONError(type_ + ": missing key " + std::string(key));
}

const JSONValue* JSONObjectReader::optional(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end() || it->second.isNull()) return nullptr;
    return &it->second;
}

namespace {
// Gives the path that conversion errors start with, such as "ItemHead.length".
std::string what(const std::string& type, std::string_view key) { return type + "." + std::string(key); }
}  // namespace

std::string JSONObjectReader::string(std::string_view key) const {
    return required(key).asString(what(type_, key));
}
bool JSONObjectReader::boolean(std::string_view key) const { return required(key).asBool(what(type_, key)); }
std::int64_t JSONObjectReader::integer(std::string_view key) const {
    return required(key).asInt64(what(type_, key));
}
double JSONObjectReader::number(std::string_view key) const { return required(key).asDouble(what(type_, key)); }

Date JSONObjectReader::date(std::string_view key) const {
    const auto& text = required(key).asString(what(type_, key));
    if (auto d = parseIsoDate(text)) return *d;
    // fail does not return, so this path needs no return value.
    fail(key, "expected an ISO-8601 date like 2026-03-01T09:30:00Z");
}

std::vector<std::uint8_t> JSONObjectReader::bytes(std::string_view key) const {
    const auto& text = required(key).asString(what(type_, key));
    // Without the move the decoded bytes would be copied, since *b is not a plain local name.
    if (auto b = base64Decode(text)) return std::move(*b);
    fail(key, "expected base64 text");
}

std::optional<std::string> JSONObjectReader::optString(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return string(key);
}
std::optional<bool> JSONObjectReader::optBoolean(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}
std::optional<std::int64_t> JSONObjectReader::optInteger(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return integer(key);
}
std::optional<Date> JSONObjectReader::optDate(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return date(key);
}

JSONObjectWriter& JSONObjectWriter::set(std::string key, JSONValue value) {
    // Setting a key a second time replaces its earlier value, whereas the parser refuses duplicate
    // keys.
    object_[std::move(key)] = std::move(value);
    return *this;
}

JSONObjectWriter& JSONObjectWriter::setDate(std::string key, Date d) {
    std::string text;
    // An out_of_range from isoString becomes a JSONError that names the key, so callers of toJSON
    // meet one error type. The key is moved from after this block because the handler still needs
    // it.
    try {
        text = isoString(d);
    } catch (const std::out_of_range& e) {
        throw JSONError(key + ": " + e.what());
    }
    return set(std::move(key), JSONValue(std::move(text)));
}

JSONObjectWriter& JSONObjectWriter::setBytes(std::string key, const std::vector<std::uint8_t>& b) {
    return set(std::move(key), JSONValue(base64Encode(b)));
}

}  // namespace morvane
