#pragma once
// KJSON: the cryptographic core's own strict JSON value, its reader and its
// canonical writer.
//
// Every document that is signed, authenticated or bound into associated data
// is stored as the UTF-8 bytes of its canonical text: no whitespace, object
// members sorted by the UTF-16 code units of their keys, minimal string
// escapes and numbers in the ECMAScript number-to-text layout. Two points
// differ from the usual JSON canonicalization scheme: a number that is not
// finite is written as null, and a lone surrogate in a string is written as
// a \u escape.
//
// The reader accepts only the strict JSON grammar over UTF-16 code units,
// with a nesting limit of 512 containers; every failure is a CoreError with
// the code "bad-json" and a message that names the position in code units.
//
// Strings and keys are held as UTF-16 code units exactly as read (no
// normalisation; a lone surrogate can be held). Values are immutable and
// share their payloads, so copies are cheap.
//
// Reading a stored document: bytes -> utf16FromUTF8 -> KJSON::parse
// (KJSON::parseUTF8 does both). Writing one: KJSON::serialize into an empty
// buffer -> utf8FromUTF16 (KJSON::canonicalUTF8 does both).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvane {

class KJSON {
public:
    enum class Kind { null, boolean, number, string, array, object };

    using String = std::u16string;  // UTF-16 code units, not decoded text
    using Array = std::vector<KJSON>;
    // std::u16string compares char16_t, an unsigned type, one unit at a time
    // with a prefix first: exactly the canonical member order.
    using Object = std::map<std::u16string, KJSON, std::less<>>;

    // The null value.
    KJSON() = default;

    static KJSON null() { return KJSON(); }
    static KJSON boolean(bool b);
    static KJSON number(double x);
    // A whole number held as a double (exact up to 2^53 in magnitude).
    static KJSON integer(std::int64_t i);
    static KJSON string(String units);
    // Text given as UTF-8. Throws CoreError "bad-input" when it is not
    // well-formed UTF-8 (the text is not part of the message).
    static KJSON string(std::string_view utf8);
    static KJSON array(Array elements);
    static KJSON object(Object members);
    // An object from (key, value) pairs with UTF-8 keys; a later pair with
    // the same key replaces an earlier one. Throws CoreError "bad-input" for
    // a key that is not well-formed UTF-8.
    static KJSON makeObject(std::vector<std::pair<std::string, KJSON>> members);

    // Parses UTF-16 code units: one value, optionally surrounded by
    // whitespace. Throws CoreError "bad-json" "JSON: <what> at <position>".
    static KJSON parse(std::u16string_view units);
    // Strict UTF-8 decode, then parse. Bytes that are not well-formed UTF-8
    // throw CoreError "bad-json" "the JSON is not valid UTF-8".
    static KJSON parseUTF8(std::span<const std::uint8_t> bytes);
    static KJSON parseUTF8(std::string_view bytes);

    Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }

    // The payload when the value is of that case, else nothing / nullptr.
    // Pointers stay valid as long as this value (or a copy of it) lives.
    std::optional<bool> boolValue() const noexcept;
    std::optional<double> numberValue() const noexcept;
    const String* stringValue() const noexcept;
    const Array* arrayValue() const noexcept;
    const Object* objectValue() const noexcept;

    // The member under the key, or nullptr when absent or when this value is
    // not an object. A UTF-8 key that is not well-formed names no member.
    const KJSON* member(std::string_view utf8Key) const;
    const KJSON* member(std::u16string_view key) const;

    // Appends the canonical text. Never fails.
    void serialize(String& into) const;
    // The canonical text as UTF-16 code units / as UTF-8 bytes.
    String canonicalText() const;
    std::vector<std::uint8_t> canonicalUTF8() const;

    // Structural equality: numbers as doubles (0 == -0, NaN equals nothing),
    // strings and keys by code units, arrays in order, objects as maps.
    friend bool operator==(const KJSON& a, const KJSON& b);

    // Test output: the canonical text.
    friend void PrintTo(const KJSON& v, std::ostream* os);

private:
    using Payload = std::variant<std::monostate, bool, double, std::shared_ptr<const String>,
                                 std::shared_ptr<const Array>, std::shared_ptr<const Object>>;
    explicit KJSON(Payload p) : payload_(std::move(p)) {}

    Payload payload_;
};

// Strict UTF-8 to UTF-16: nothing when the bytes are not well-formed UTF-8
// (overlong forms, encoded surrogates, values above U+10FFFF, stray or
// missing continuation bytes). Nothing is replaced; a byte-order mark is kept.
std::optional<std::u16string> utf16FromUTF8(std::span<const std::uint8_t> bytes);
std::optional<std::u16string> utf16FromUTF8(std::string_view bytes);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD. Never fails.
std::vector<std::uint8_t> utf8FromUTF16(std::u16string_view units);
// The same bytes as a std::string, for record fields held as text.
std::string utf8StringFromUTF16(std::u16string_view units);

// The canonical text of a double (ASCII): "null" for NaN and infinities,
// "0" for both zeros, else the shortest round-trip digits in the ECMAScript
// layout ("1e+21", "0.000001", "1.5e-7", "100000000000000000000").
std::string kjsonNumberText(double x);

// Appends `"`, the minimally escaped code units, `"`.
void writeJSONString(std::u16string_view units, std::u16string& into);

// Unicode scalars: every code unit counts one, except that a high surrogate
// directly followed by a low surrogate counts one for the pair.
std::size_t scalarCount(std::u16string_view units);

// Record-decoding helpers. Each answers nothing (or false) for a value of
// the wrong case or out of range; none of them fails.

// True when `object` is an object and every one of its keys is in `keys`.
bool kjsonHasOnlyKeys(const KJSON& object, std::initializer_list<std::string_view> keys);
// The member under `key` when it is a string of 1 to 512 scalars.
std::optional<std::u16string> kjsonStringField(std::string_view key, const KJSON& object);
// The value when it is a string equal to one of `texts`.
std::optional<std::u16string> kjsonStringOneOf(const KJSON* value, std::initializer_list<std::string_view> texts);
// The value when it is a finite whole number of magnitude at most 2^53 - 1.
std::optional<std::int64_t> kjsonInteger(const KJSON* value);
// The value when it is a string whose scalar count lies in [min, max].
std::optional<std::u16string> kjsonBoundedString(const KJSON* value, std::size_t min, std::size_t max);

}  // namespace morvane
