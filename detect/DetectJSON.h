#pragma once
// The detector's own strict JSON reader, working directly on UTF-16 units.
// It never throws: anything that is not one strict JSON value (whitespace
// around it allowed) reads as none. Nesting is limited to depth 512 (the
// top-level value has depth 0). Object members keep the order an ordinary
// ECMAScript object gives its properties: canonical array-index keys first in
// ascending numeric order, then the other keys in order of first appearance;
// a repeated key keeps its first place and takes its last value.
//
// Distinct from the socket protocol's morvane::JSONValue.

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "detect/Units.h"

namespace morvane::detect {

class JSONObject;

class JSONValue {
public:
    enum class Kind { string, number, boolean, array, object, null };
    using Array = std::vector<JSONValue>;

    // null
    JSONValue() : v_(nullptr) {}
    explicit JSONValue(Units s) : v_(std::move(s)) {}
    explicit JSONValue(double d) : v_(d) {}
    explicit JSONValue(bool b) : v_(b) {}
    explicit JSONValue(Array items) : v_(std::move(items)) {}
    explicit JSONValue(std::shared_ptr<const JSONObject> object) : v_(std::move(object)) {}
    static JSONValue null() { return JSONValue(); }

    // The value when the whole text is one JSON value with only whitespace
    // (tab, line feed, carriage return, space) around it; otherwise none.
    static std::optional<JSONValue> parse(const Units& text);

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool isString() const noexcept { return kind() == Kind::string; }
    bool isNumber() const noexcept { return kind() == Kind::number; }
    bool isBool() const noexcept { return kind() == Kind::boolean; }
    bool isArray() const noexcept { return kind() == Kind::array; }
    bool isObject() const noexcept { return kind() == Kind::object; }
    bool isNull() const noexcept { return kind() == Kind::null; }

    // The payload of the matching kind, or null/none for another kind.
    const Units* string() const noexcept { return std::get_if<Units>(&v_); }
    std::optional<double> number() const noexcept;
    std::optional<bool> boolean() const noexcept;
    const Array* array() const noexcept { return std::get_if<Array>(&v_); }
    const JSONObject* object() const noexcept;
    // Shares the object (objects are reference values).
    std::shared_ptr<const JSONObject> objectRef() const noexcept;

    // An object's member by key, or null for a missing member or a non-object.
    const JSONValue* operator[](std::string_view key) const noexcept;
    const JSONValue* operator[](const Units& key) const noexcept;

    friend bool operator==(const JSONValue& x, const JSONValue& y);

    // Only the kind and size, never string content.
    friend void PrintTo(const JSONValue& v, std::ostream* os);

private:
    // Order of the alternatives follows Kind.
    std::variant<Units, double, bool, Array, std::shared_ptr<const JSONObject>, std::nullptr_t> v_;
};

// An object: its entries, keys unique, in the member order described above.
class JSONObject {
public:
    struct Entry {
        Units key;
        JSONValue value;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    JSONObject() = default;
    // Builds the object from pairs in the order they were read: a repeated
    // key replaces the earlier value in its place, then canonical array
    // indexes move to the front in ascending numeric order.
    explicit JSONObject(std::vector<Entry> entries);

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }

    // The value of the entry with this key (UTF-8, compared unit by unit
    // after conversion to UTF-16), or null.
    const JSONValue* operator[](std::string_view key) const noexcept;
    const JSONValue* operator[](const Units& key) const noexcept;

    // A key of 1 to 10 decimal digits, no leading zero unless exactly "0",
    // whose value is at most 4,294,967,294.
    static bool isArrayIndex(const Units& key) noexcept;

    friend bool operator==(const JSONObject& x, const JSONObject& y) { return x.entries_ == y.entries_; }

private:
    std::vector<Entry> entries_;
};

// The parser's working state: the text and the current position. Each step
// either advances and returns its result, or fails with none. Exposed for
// the structure scans that read a value out of a longer text.
class JSONReader {
public:
    static constexpr int maxDepth = 512;

    explicit JSONReader(const Units& text) : text_(text) {}

    std::optional<JSONValue> value(int depth);
    std::optional<JSONValue> object(int depth);
    std::optional<JSONValue> array(int depth);
    // After the opening quote, up to and including the closing quote.
    std::optional<Units> string();
    std::optional<double> number();
    // The exact word at the position ("true", "false", "null").
    bool literal(std::u16string_view word);
    void skipWhitespace() noexcept;

    std::size_t position() const noexcept { return pos_; }
    bool atEnd() const noexcept { return pos_ >= text_.size(); }

private:
    const Units& text_;
    std::size_t pos_ = 0;
};

}  // namespace morvane::detect
