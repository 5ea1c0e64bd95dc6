#pragma once
// A JSON document held as a value: request arguments, results and event
// data on the agent's socket, and the JSON form of every shared record.
//
// Numbers keep 64-bit integer precision: a number written without fraction
// or exponent that fits in int64 is held as an integer; others as double.
// Objects keep their members sorted by UTF-16 code units of the key, which is
// the order the wire writer uses.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvane {

// Thrown when JSON text is malformed, or a JSON value does not have the shape
// a record needs (missing key, wrong type, unknown enumeration text, value out
// of range). The message names the key or position.
class JSONError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Orders keys by their UTF-16 code units (which differs from UTF-8 byte
// order only for characters above U+FFFF against U+E000..U+FFFF).
struct Utf16KeyLess {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

class JSONValue {
public:
    enum class Kind { null, boolean, number, string, array, object };
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, Utf16KeyLess>;

    JSONValue() = default;  // null
    JSONValue(std::nullptr_t) {}
    JSONValue(bool b) : v_(b) {}
    JSONValue(int v) : v_(static_cast<std::int64_t>(v)) {}
    JSONValue(std::int64_t v) : v_(v) {}
    JSONValue(double v) : v_(v) {}
    JSONValue(const char* s) : v_(std::string(s)) {}
    JSONValue(std::string s) : v_(std::move(s)) {}
    JSONValue(std::string_view s) : v_(std::string(s)) {}
    JSONValue(Array a) : v_(std::move(a)) {}
    JSONValue(Object o) : v_(std::move(o)) {}

    static JSONValue object() { return JSONValue(Object{}); }
    static JSONValue array() { return JSONValue(Array{}); }

    Kind kind() const noexcept;
    bool isNull() const noexcept { return kind() == Kind::null; }
    bool isBool() const noexcept { return kind() == Kind::boolean; }
    bool isNumber() const noexcept { return kind() == Kind::number; }
    bool isString() const noexcept { return kind() == Kind::string; }
    bool isArray() const noexcept { return kind() == Kind::array; }
    bool isObject() const noexcept { return kind() == Kind::object; }

    // Typed reads; each throws JSONError naming `what` when the kind differs.
    bool asBool(std::string_view what = "value") const;
    double asDouble(std::string_view what = "value") const;
    // An integer: held as int64, or a double with no fraction within int64
    // range (7.0 reads as 7; 7.5 is refused).
    std::int64_t asInt64(std::string_view what = "value") const;
    const std::string& asString(std::string_view what = "value") const;
    const Array& asArray(std::string_view what = "value") const;
    const Object& asObject(std::string_view what = "value") const;
    Array& asArray(std::string_view what = "value");
    Object& asObject(std::string_view what = "value");

    // True when the number is held as an exact integer.
    bool isInteger() const noexcept;

    // Member by key: the member when this is an object that has the key,
    // otherwise nullptr (a member that is JSON null is returned, not nullptr).
    const JSONValue* find(std::string_view key) const noexcept;
    // Sets a member; turns a null value into an object first.
    void set(std::string key, JSONValue value);

    // Compact JSON text: keys in UTF-16 order, "/" not escaped, no spaces or
    // line breaks (control characters, U+2028 and U+2029 escaped). Integers
    // are written as integers; a double is written as an integer when it is
    // integral and below 10^15 in magnitude, otherwise in floating form.
    // Throws JSONError for a non-finite number or a text that is not UTF-8.
    std::string write() const;
    // Strict reader: one JSON value, optional surrounding whitespace, UTF-8
    // checked, depth at most 512, no duplicate keys, no numbers beyond the
    // range of a double. Throws JSONError with the position.
    static JSONValue parse(std::string_view text);

    friend bool operator==(const JSONValue& a, const JSONValue& b) noexcept;
    std::size_t hash() const noexcept;

private:
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> v_{nullptr};
};

}  // namespace morvane

template <>
struct std::hash<morvane::JSONValue> {
    std::size_t operator()(const morvane::JSONValue& v) const noexcept { return v.hash(); }
};
