/*
 * Turns strict JSON text into immutable KJSON values and turns such values back into one canonical
 * text, with the UTF-8 and UTF-16 conversions both directions need. Reading decodes the bytes
 * strictly into code units, then runs a recursive-descent parser whose single shared state is a
 * cursor that moves forward only. Writing walks the value recursively, sends strings and keys
 * through writeJSONString and numbers through kjsonNumberText, and encodes the result as UTF-8.
 * Input that cannot be read ends in a CoreError, while the record helpers at the end answer a
 * wrong kind or range with an empty result or false.
 */
#include "PouchCore/Crypto/KJSON.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "model/CoreError.h"
#include "model/Hex.h"

namespace morvane {

namespace {

// The UTF-16 surrogate ranges. A high unit directly followed by a low one stands for a single
// scalar above U+FFFF; both converters, the string writer and scalarCount depend on these bounds.
constexpr char16_t kHighFirst = 0xD800;
constexpr char16_t kHighLast = 0xDBFF;
constexpr char16_t kLowFirst = 0xDC00;
constexpr char16_t kLowLast = 0xDFFF;

bool isHigh(char16_t u) { return u >= kHighFirst && u <= kHighLast; }
bool isLow(char16_t u) { return u >= kLowFirst && u <= kLowLast; }

// The parser's constant texts.
constexpr std::u16string_view kNull = u"null";
constexpr std::u16string_view kTrue = u"true";
constexpr std::u16string_view kFalse = u"false";

// 512 containers may nest; a value at depth 512 is refused.
constexpr std::int64_t kMaxDepth = 512;

// 2^53 - 1, the largest magnitude kjsonInteger gives.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// Used for text and keys handed in by calling code, hence "bad-input" here, while undecodable
// bytes of a document give "bad-json" in parseUTF8.
std::u16string utf16OrThrow(std::string_view utf8) {
    auto units = utf16FromUTF8(utf8);
    if (!units) throw CoreError("bad-input", "text for JSON is not valid UTF-8");
    return std::move(*units);
}

void appendASCII(std::u16string& into, std::string_view ascii) {
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended where
    // char is signed.
    for (char c : ascii) into.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// A forward reader over UTF-16 code units; lives for one KJSON::parse call.
class KJSONParser {
public:
    // Keeps only a view, so the text must outlive the parser. The values it produces own copies of
    // their strings and do not refer to the text.
    explicit KJSONParser(std::u16string_view text) : text_(text) {}

    // value() stops directly after the value it read, so what is left may only be whitespace: "1
    // 2" fails here at position 2.
    KJSON document() {
        skipWhitespace();
        KJSON v = value(0);
        skipWhitespace();
        if (!atEnd()) fail("unexpected text after the JSON value", at_);
        return v;
    }

private:
    // The message holds a fixed phrase and an offset, so none of the input text ends up in an
    // error.
    [[noreturn]] void fail(const char* what, std::int64_t position) const {
        throw CoreError("bad-json", std::string("JSON: ") + what + " at " + std::to_string(position));
    }

    std::int64_t end() const { return static_cast<std::int64_t>(text_.size()); }
    bool atEnd() const { return at_ >= end(); }
    // Needs !atEnd(): it does no bounds check of its own, so callers test the end first or already
    // know which unit is there.
    char16_t current() const { return text_[static_cast<std::size_t>(at_)]; }

    void skipWhitespace() {
        while (!atEnd()) {
            char16_t c = current();
            if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r') return;
            ++at_;
        }
    }

    // Picks the rule from the first code unit. Each rule starts with at_ on that unit and leaves
    // it just past its last one. The depth is 0 for the outermost value and grows by one per
    // container, so the check also bounds the recursion.
    KJSON value(std::int64_t depth) {
        if (depth >= kMaxDepth) fail("nested too deeply", at_);
        if (atEnd()) fail("unexpected end", at_);
        char16_t c = current();
        switch (c) {
        case u'"': return KJSON::string(string());
        case u'[': return array(depth);
        case u'{': return object(depth);
        case u't': literal(kTrue); return KJSON::boolean(true);
        case u'f': literal(kFalse); return KJSON::boolean(false);
        case u'n': literal(kNull); return KJSON::null();
        default:
            if (c == u'-' || (c >= u'0' && c <= u'9')) return KJSON::number(number());
            // fail() does not return, which is why no return statement is needed after the switch.
            fail("unexpected character", at_);
        }
    }

    // Matches unit by unit and does not look past the word. For "nullx" the word is accepted and
    // the "x" is refused by whoever reads on.
    void literal(std::u16string_view word) {
        for (char16_t expected : word) {
            if (atEnd() || current() != expected) fail("bad literal", at_);
            ++at_;
        }
    }

    KJSON array(std::int64_t depth) {
        ++at_;  // '['
        skipWhitespace();
        KJSON::Array elements;
        // The empty array is handled before the loop, because the loop expects an element on every
        // round.
        if (!atEnd() && current() == u']') {
            ++at_;
            return KJSON::array(std::move(elements));
        }
        for (;;) {
            // A comma leads straight back here, so a trailing comma fails: in "[1,]" value() meets
            // the "]" and reports an unexpected character at 3.
            elements.push_back(value(depth + 1));
            skipWhitespace();
            if (atEnd()) fail("unexpected end", at_);
            char16_t c = current();
            if (c == u',') {
                ++at_;
                skipWhitespace();
                continue;
            }
            if (c == u']') {
                ++at_;
                return KJSON::array(std::move(elements));
            }
            fail("expected ',' or ']'", at_);
        }
    }

    KJSON object(std::int64_t depth) {
        ++at_;  // '{'
        skipWhitespace();
        KJSON::Object members;
        if (!atEnd() && current() == u'}') {
            ++at_;
            return KJSON::object(std::move(members));
        }
        for (;;) {
            skipWhitespace();
            // Also reached after a comma, so {"a":1,} fails here at position 7, on the closing
            // brace.
            if (atEnd() || current() != u'"') fail("expected a key", at_);
            std::u16string key = string();
            skipWhitespace();
            if (atEnd() || current() != u':') fail("expected ':'", at_);
            ++at_;
            skipWhitespace();
            // A repeated key keeps the later value; the written form then
            // has one member less, which the canonical check refuses.
            members.insert_or_assign(std::move(key), value(depth + 1));
            skipWhitespace();
            if (atEnd()) fail("unexpected end", at_);
            char16_t c = current();
            if (c == u',') {
                ++at_;
                continue;
            }
            if (c == u'}') {
                ++at_;
                return KJSON::object(std::move(members));
            }
            fail("expected ',' or '}'", at_);
        }
    }

    // Returns the decoded units and leaves at_ after the closing quote. Shared by string values
    // and object keys.
    std::u16string string() {
        ++at_;  // opening quote
        std::u16string out;
        for (;;) {
            if (atEnd()) fail("unterminated string", at_);
            char16_t c = current();
            if (c == u'"') {
                ++at_;
                return out;
            }
            // Only units below 0x20 must be escaped in the input; a raw line break inside a string
            // fails, while 0x7F passes.
            if (c < 0x20) fail("control character in a string", at_);
            // Surrogates are copied as they come, paired or not; pairing is looked at only when
            // text is written, encoded or counted.
            if (c != u'\\') {
                out.push_back(c);
                ++at_;
                continue;
            }
            ++at_;  // backslash
            if (atEnd()) fail("unterminated escape", at_);
            char16_t letter = current();
            ++at_;
            switch (letter) {
            case u'"':
            case u'/':
            case u'\\': out.push_back(letter); break;
            case u'b': out.push_back(0x08); break;
            case u'f': out.push_back(0x0C); break;
            case u'n': out.push_back(0x0A); break;
            case u'r': out.push_back(0x0D); break;
            case u't': out.push_back(0x09); break;
            case u'u': {
                unsigned unit = 0;
                for (int i = 0; i < 4; ++i) {
                    // The end of the text is mapped to -1 so that a cut-off escape and a non-hex
                    // unit fail in the same way.
                    int h = atEnd() ? -1 : hexDigitValue(current());
                    if (h < 0) fail("bad \\u escape", at_);
                    unit = (unit << 4) | static_cast<unsigned>(h);
                    ++at_;
                }
                out.push_back(static_cast<char16_t>(unit));
                break;
            }
            default: fail("bad escape", at_);
            }
        }
    }

    // Includes the bounds check, so it may be asked at the end of the text, where it answers
    // false.
    bool digitAt(std::int64_t p) const {
        return p < end() && text_[static_cast<std::size_t>(p)] >= u'0' && text_[static_cast<std::size_t>(p)] <= u'9';
    }
    void skipDigits() {
        while (digitAt(at_)) ++at_;
    }

    // Checks the JSON grammar by hand first and remembers where the integer, fraction and exponent
    // digits lie, then lets std::from_chars do the rounding. The remembered ranges are needed
    // again when the result does not fit a double.
    double number() {
        const std::int64_t start = at_;
        bool negative = false;
        if (current() == u'-') {
            negative = true;
            ++at_;
        }
        const std::int64_t intStart = at_;
        // A leading zero ends the integer part at once. In "01" the number is 0, and the "1" left
        // behind is refused by the caller.
        if (digitAt(at_) && current() == u'0') {
            ++at_;
        } else if (digitAt(at_)) {
            skipDigits();
        } else {
            fail("bad number", at_);
        }
        const std::int64_t intEnd = at_;
        // Without a "." both bounds stay equal, which makes the fraction loop further down run
        // over nothing.
        std::int64_t fracStart = at_, fracEnd = at_;
        if (!atEnd() && current() == u'.') {
            ++at_;
            // At least one digit must follow the point, so "1." is refused; the exponent has the
            // same rule, which refuses "1e" and "1e+".
            if (!digitAt(at_)) fail("bad number", at_);
            fracStart = at_;
            skipDigits();
            fracEnd = at_;
        }
        bool hasExponent = false;
        bool exponentNegative = false;
        std::int64_t expStart = at_;
        if (!atEnd() && (current() == u'e' || current() == u'E')) {
            hasExponent = true;
            ++at_;
            if (!atEnd() && (current() == u'+' || current() == u'-')) {
                exponentNegative = current() == u'-';
                ++at_;
            }
            if (!digitAt(at_)) fail("bad number", at_);
            expStart = at_;
            skipDigits();
        }
        const std::int64_t matchEnd = at_;

        // Every code unit of the match is ASCII, checked above.
        std::string ascii;
        ascii.reserve(static_cast<std::size_t>(matchEnd - start));
        for (std::int64_t p = start; p < matchEnd; ++p)
            ascii.push_back(static_cast<char>(text_[static_cast<std::size_t>(p)]));

        double result = 0;
        // std::from_chars does not depend on the locale. When the result is out of range it leaves
        // `result` unchanged and does not tell overflow from underflow, so that case is worked out
        // below.
        auto [ptr, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), result,
                                         std::chars_format::general);
        if (ec == std::errc() && ptr == ascii.data() + ascii.size()) return result;
        if (ec != std::errc::result_out_of_range) fail("bad number", matchEnd);

        // Out of range: a magnitude of at least 1 overflows to infinity, one
        // below 1 underflows to zero (both the correctly rounded result).
        // The decimal exponent of the leading non-zero digit decides.
        std::int64_t leading = 0;  // exponent of the leading digit, before the e part
        bool found = false;
        for (std::int64_t p = intStart; p < intEnd && !found; ++p) {
            if (text_[static_cast<std::size_t>(p)] != u'0') {
                // The power of ten of the first non-zero integer digit: for "1234.5e400" it is 3.
                leading = (intEnd - p) - 1;
                found = true;
            }
        }
        for (std::int64_t p = fracStart; p < fracEnd && !found; ++p) {
            if (text_[static_cast<std::size_t>(p)] != u'0') {
                // Fraction digits count down from -1: in "0.00012e-400" three zeros come before
                // the 1, which gives -4.
                leading = -(p - fracStart) - 1;
                found = true;
            }
        }
        // With zeros only, the value is zero whatever the exponent says; the sign is kept.
        if (!found) return negative ? -0.0 : 0.0;
        std::int64_t exponent = 0;
        if (hasExponent) {
            // Capping at 2^40 after every digit keeps exponent * 10 + 9 well inside 64 bits,
            // however many digits the exponent has.
            constexpr std::int64_t kSaturate = std::int64_t{1} << 40;
            for (std::int64_t p = expStart; p < matchEnd; ++p) {
                exponent = exponent * 10 + (text_[static_cast<std::size_t>(p)] - u'0');
                if (exponent > kSaturate) exponent = kSaturate;
            }
            if (exponentNegative) exponent = -exponent;
        }
        // For "0.001e400" the sum is -3 + 400 = 397, so the value becomes infinity; for "1e-400"
        // it is -400, so it becomes zero. An infinity made here is written back as null, and
        // kjsonInteger refuses it.
        const bool overflow = leading + exponent >= 0;
        const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }

    std::u16string_view text_;
    // Index of the next unread unit, between 0 and end(); the parser never steps back.
    std::int64_t at_ = 0;
};

void serializeValue(const KJSON& v, std::u16string& into) {
    // The dereferences below rely on kind() naming the payload that is held. kind() is the
    // variant's index cast to Kind, so the enumerators and the variant's alternatives must stay in
    // the same order.
    switch (v.kind()) {
    case KJSON::Kind::null: appendASCII(into, "null"); return;
    case KJSON::Kind::boolean: appendASCII(into, *v.boolValue() ? "true" : "false"); return;
    case KJSON::Kind::number: appendASCII(into, kjsonNumberText(*v.numberValue())); return;
    case KJSON::Kind::string: writeJSONString(*v.stringValue(), into); return;
    case KJSON::Kind::array: {
        into.push_back(u'[');
        bool first = true;
        for (const KJSON& element : *v.arrayValue()) {
            if (!first) into.push_back(u',');
            first = false;
            serializeValue(element, into);
        }
        into.push_back(u']');
        return;
    }
    case KJSON::Kind::object: {
        into.push_back(u'{');
        bool first = true;
        // The map is ordered by code units already.
        for (const auto& [key, member] : *v.objectValue()) {
            if (!first) into.push_back(u',');
            first = false;
            writeJSONString(key, into);
            into.push_back(u':');
            serializeValue(member, into);
        }
        into.push_back(u'}');
        return;
    }
    }
}

}  // namespace

// ---- values ----

KJSON KJSON::boolean(bool b) { return KJSON(Payload(std::in_place_type<bool>, b)); }
// Naming the alternative explicitly leaves no choice between bool and double to implicit
// conversion.
KJSON KJSON::number(double x) { return KJSON(Payload(std::in_place_type<double>, x)); }
KJSON KJSON::integer(std::int64_t i) { return number(static_cast<double>(i)); }
KJSON KJSON::string(String units) {
    // The text is moved into a shared block of const data. Copies of the value point to that same
    // block, which is sound because no accessor gives write access to it.
    return KJSON(Payload(std::make_shared<const String>(std::move(units))));
}
KJSON KJSON::string(std::string_view utf8) { return string(utf16OrThrow(utf8)); }
KJSON KJSON::array(Array elements) {
    return KJSON(Payload(std::make_shared<const Array>(std::move(elements))));
}
KJSON KJSON::object(Object members) {
    return KJSON(Payload(std::make_shared<const Object>(std::move(members))));
}
KJSON KJSON::makeObject(std::vector<std::pair<std::string, KJSON>> members) {
    Object object;
    // Keys are decoded before they are compared or stored, and a bad key throws before a value is
    // built.
    for (auto& [key, value] : members) object.insert_or_assign(utf16OrThrow(key), std::move(value));
    return KJSON::object(std::move(object));
}

KJSON KJSON::parse(std::u16string_view units) { return KJSONParser(units).document(); }

KJSON KJSON::parseUTF8(std::span<const std::uint8_t> bytes) {
    auto units = utf16FromUTF8(bytes);
    if (!units) throw CoreError("bad-json", "the JSON is not valid UTF-8");
    // The decoded units live only until this function returns, which is enough because the parsed
    // value holds no view of them.
    return parse(*units);
}
KJSON KJSON::parseUTF8(std::string_view bytes) {
    return parseUTF8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<bool> KJSON::boolValue() const noexcept {
    if (const bool* b = std::get_if<bool>(&payload_)) return *b;
    return std::nullopt;
}
std::optional<double> KJSON::numberValue() const noexcept {
    if (const double* x = std::get_if<double>(&payload_)) return *x;
    return std::nullopt;
}
const KJSON::String* KJSON::stringValue() const noexcept {
    // Points into the shared payload and not into this object, so the pointer remains good while a
    // copy of the value still holds that payload.
    if (auto* p = std::get_if<std::shared_ptr<const String>>(&payload_)) return p->get();
    return nullptr;
}
const KJSON::Array* KJSON::arrayValue() const noexcept {
    if (auto* p = std::get_if<std::shared_ptr<const Array>>(&payload_)) return p->get();
    return nullptr;
}
const KJSON::Object* KJSON::objectValue() const noexcept {
    if (auto* p = std::get_if<std::shared_ptr<const Object>>(&payload_)) return p->get();
    return nullptr;
}

const KJSON* KJSON::member(std::u16string_view key) const {
    const Object* object = objectValue();
    if (object == nullptr) return nullptr;
    // std::less<> on the map lets the view be looked up directly, without building a key string
    // first.
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}
const KJSON* KJSON::member(std::string_view utf8Key) const {
    // Tested first so that a value that is not an object costs no key conversion.
    if (objectValue() == nullptr) return nullptr;
    auto key = utf16FromUTF8(utf8Key);
    // The explicit u16string_view picks the other overload, which does the actual lookup.
    return key ? member(std::u16string_view(*key)) : nullptr;
}

void KJSON::serialize(String& into) const { serializeValue(*this, into); }

KJSON::String KJSON::canonicalText() const {
    String out;
    serialize(out);
    return out;
}
// The U+FFFD replacement in utf8FromUTF16 does not come into play here, since writeJSONString has
// already turned lone surrogates into ASCII escapes.
std::vector<std::uint8_t> KJSON::canonicalUTF8() const { return utf8FromUTF16(canonicalText()); }

bool operator==(const KJSON& a, const KJSON& b) {
    // Must come first: the cases below dereference the payload of both sides by the kind of `a`
    // alone.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case KJSON::Kind::null: return true;
    case KJSON::Kind::boolean: return *a.boolValue() == *b.boolValue();
    case KJSON::Kind::number: return *a.numberValue() == *b.numberValue();
    case KJSON::Kind::string: return *a.stringValue() == *b.stringValue();
    // Compares the elements through this same operator, with no shortcut for a shared payload. An
    // array that holds NaN is therefore unequal even to its own copy, although both write the same
    // text.
    case KJSON::Kind::array: return *a.arrayValue() == *b.arrayValue();
    case KJSON::Kind::object: return *a.objectValue() == *b.objectValue();
    }
    return false;
}

void PrintTo(const KJSON& v, std::ostream* os) { *os << utf8StringFromUTF16(v.canonicalText()); }

// ---- text conversion ----

std::optional<std::u16string> utf16FromUTF8(std::span<const std::uint8_t> bytes) {
    std::u16string out;
    // Enough for any input: a sequence of one to three bytes gives one unit and one of four bytes
    // gives two.
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int follow = 0;
        std::uint32_t scalar = 0;
        // Narrowing the second byte is what refuses ill-formed sequences early: after E0 or F0 a
        // low value would be an overlong form, after ED a high one would be a surrogate, and after
        // F4 a high one would pass U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the first continuation byte
        if (b >= 0xC2 && b <= 0xDF) {
            follow = 1;
            scalar = b & 0x1Fu;
        } else if (b == 0xE0) {
            follow = 2, lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            follow = 2;
        } else if (b == 0xED) {
            follow = 2, hi = 0x9F;
        } else if (b == 0xF0) {
            follow = 3, lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            follow = 3;
        } else if (b == 0xF4) {
            follow = 3, hi = 0x8F;
        } else {
            // Reached by a stray continuation byte, by C0 and C1, which could only start overlong
            // forms, and by F5 and above.
            return std::nullopt;
        }
        if (follow == 2) scalar = b & 0x0Fu;
        if (follow == 3) scalar = b & 0x07u;
        for (int j = 1; j <= follow; ++j) {
            // Checked for every byte, so a sequence cut off by the end of the input is refused
            // before anything is read past it.
            if (i + static_cast<std::size_t>(j) >= n) return std::nullopt;
            const std::uint8_t c = bytes[i + static_cast<std::size_t>(j)];
            const std::uint8_t min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
            if (c < min || c > max) return std::nullopt;
            // Each continuation byte adds six bits: F0 9F 98 80 goes from 0 to 0x1F, 0x7D8 and
            // then 0x1F600.
            scalar = (scalar << 6) | (c & 0x3Fu);
        }
        if (scalar >= 0x10000) {
            // The 20 bits left after the subtraction are split in half: 0x1F600 becomes 0xF600,
            // which gives D83D and DE00.
            scalar -= 0x10000;
            out.push_back(static_cast<char16_t>(kHighFirst + (scalar >> 10)));
            out.push_back(static_cast<char16_t>(kLowFirst + (scalar & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(scalar));
        }
        i += static_cast<std::size_t>(follow) + 1;
    }
    return out;
}

std::optional<std::u16string> utf16FromUTF8(std::string_view bytes) {
    return utf16FromUTF8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {
// One encoder for both output types; bytes are cast to the container's own element type, so the
// vector and the string receive the same bytes.
template <class Out>
void appendUTF8(std::u16string_view units, Out& out) {
    auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<typename Out::value_type>(byte)); };
    const std::size_t n = units.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t u = units[i];
        if (u < 0x80) {
            put(u);
        } else if (u < 0x800) {
            put(0xC0 | (u >> 6));
            put(0x80 | (u & 0x3F));
        } else if (isHigh(static_cast<char16_t>(u)) && i + 1 < n && isLow(units[i + 1])) {
            // Reverses the split made in utf16FromUTF8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600, written as F0 9F 98 80.
            const std::uint32_t s = 0x10000 + ((u - kHighFirst) << 10) + (units[i + 1] - kLowFirst);
            ++i;
            put(0xF0 | (s >> 18));
            put(0x80 | ((s >> 12) & 0x3F));
            put(0x80 | ((s >> 6) & 0x3F));
            put(0x80 | (s & 0x3F));
        } else {
            // A surrogate that gets here has no partner and is written as EF BF BD. The change
            // cannot be undone, so different lone surrogates become the same bytes.
            if (isHigh(static_cast<char16_t>(u)) || isLow(static_cast<char16_t>(u))) u = 0xFFFD;
            put(0xE0 | (u >> 12));
            put(0x80 | ((u >> 6) & 0x3F));
            put(0x80 | (u & 0x3F));
        }
    }
}
}  // namespace

std::vector<std::uint8_t> utf8FromUTF16(std::u16string_view units) {
    std::vector<std::uint8_t> out;
    // Exact for pure ASCII and only a starting size otherwise, since one unit can take up to three
    // bytes.
    out.reserve(units.size());
    appendUTF8(units, out);
    return out;
}

std::string utf8StringFromUTF16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    appendUTF8(units, out);
    return out;
}

// ---- writing ----

std::string kjsonNumberText(double x) {
    if (!std::isfinite(x)) return "null";
    // Also true for -0, so the sign of zero is lost in the text.
    if (x == 0) return "0";
    std::string out;
    if (x < 0) {
        out.push_back('-');
        x = -x;
    }
    // Shortest round-trip digits, nearest of equally short candidates, in
    // the form d[.ddd]e<sign><exponent>.
    char buffer[64];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    (void)ec;  // 64 bytes always suffice for a double
    std::string_view sci(buffer, static_cast<std::size_t>(ptr - buffer));
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::string_view expText = sci.substr(e + 1);
    const bool expNegative = expText.front() == '-';
    // The sign is taken off by hand because std::from_chars does not accept a leading "+".
    if (expText.front() == '+' || expText.front() == '-') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
    if (expNegative) exponent = -exponent;

    // From here the layout depends on k, the number of digits, and n, the position of the decimal
    // point counted from the first digit. For 123.45 the digits are 12345, so k = 5 and n = 3.
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // |x| = digits x 10^(n - k)
    // Whole numbers, padded with zeros: 1500 has digits 15 and n = 4, so two zeros follow. 1e20
    // has n = 21 and is still written out, while 1e21 has n = 22 and falls through to the exponent
    // form.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // Back to the exponent of the form d.ddd; std::to_string writes it without the padding
        // zero that std::to_chars puts in, so "1.5e-07" becomes "1.5e-7".
        const int shown = n - 1;
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(shown >= 0 ? '+' : '-');
        out += std::to_string(shown >= 0 ? shown : -shown);
    }
    return out;
}

void writeJSONString(std::u16string_view units, std::u16string& into) {
    auto escapeUnit = [&into](char16_t u) {
        into.push_back(u'\\');
        into.push_back(u'u');
        // Four digits, highest first. The shift does not mask, so this counts on hexDigit using
        // only the low four bits of its argument.
        for (int shift = 12; shift >= 0; shift -= 4) into.push_back(static_cast<char16_t>(hexDigit(u >> shift)));
    };
    into.push_back(u'"');
    const std::size_t n = units.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t u = units[i];
        switch (u) {
        // `continue` belongs to the for loop, so a unit with a short escape skips the range checks
        // below the switch.
        case u'"': into.append(u"\\\""); continue;
        case u'\\': into.append(u"\\\\"); continue;
        case 0x08: into.append(u"\\b"); continue;
        case 0x09: into.append(u"\\t"); continue;
        case 0x0A: into.append(u"\\n"); continue;
        case 0x0C: into.append(u"\\f"); continue;
        case 0x0D: into.append(u"\\r"); continue;
        default: break;
        }
        if (u < 0x20) {
            escapeUnit(u);
        } else if (isHigh(u)) {
            // A proper pair is copied raw. Stepping over the low half matters: on the next round
            // it would look like a lone surrogate and be escaped.
            if (i + 1 < n && isLow(units[i + 1])) {
                into.push_back(u);
                into.push_back(units[++i]);
            } else {
                escapeUnit(u);
            }
        } else if (isLow(u)) {
            escapeUnit(u);  // a low surrogate with no high one before it
        } else {
            into.push_back(u);
        }
    }
    into.push_back(u'"');
}

// For D83D DE00 followed by "a" the answer is 2. A lone surrogate counts as one.
std::size_t scalarCount(std::u16string_view units) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (isHigh(units[i]) && i + 1 < units.size() && isLow(units[i + 1])) ++i;
        ++count;
    }
    return count;
}

// ---- record helpers ----

bool kjsonHasOnlyKeys(const KJSON& object, std::initializer_list<std::string_view> keys) {
    // Says nothing about missing keys: an empty object passes with any list, so required members
    // have to be checked separately.
    const KJSON::Object* members = object.objectValue();
    if (members == nullptr) return false;
    std::vector<std::u16string> allowed;
    allowed.reserve(keys.size());
    for (std::string_view k : keys)
        if (auto u = utf16FromUTF8(k)) allowed.push_back(std::move(*u));
    for (const auto& entry : *members) {
        bool known = false;
        for (const auto& a : allowed) known = known || a == entry.first;
        if (!known) return false;
    }
    return true;
}

std::optional<std::u16string> kjsonStringField(std::string_view key, const KJSON& object) {
    // An absent member and a value that is not an object both arrive as nullptr and give nothing.
    // The empty string is refused as well, because the minimum is 1.
    return kjsonBoundedString(object.member(key), 1, 512);
}

std::optional<std::u16string> kjsonStringOneOf(const KJSON* value, std::initializer_list<std::string_view> texts) {
    if (value == nullptr) return std::nullopt;
    const std::u16string* s = value->stringValue();
    if (s == nullptr) return std::nullopt;
    for (std::string_view t : texts) {
        auto u = utf16FromUTF8(t);
        // Compared unit by unit, without case folding or normalisation.
        if (u && *u == *s) return *s;
    }
    return std::nullopt;
}

std::optional<std::int64_t> kjsonInteger(const KJSON* value) {
    if (value == nullptr) return std::nullopt;
    auto x = value->numberValue();
    // The size limit comes before the cast, so the cast cannot overflow. 2^53 itself is refused
    // because 9007199254740993 reads as that same double. The spelling does not matter: 1e3 and
    // 1000.0 both give 1000, while 1.5 gives nothing.
    if (!x || !std::isfinite(*x) || std::trunc(*x) != *x || std::fabs(*x) > kMaxSafeInteger) return std::nullopt;
    return static_cast<std::int64_t>(*x);
}

std::optional<std::u16string> kjsonBoundedString(const KJSON* value, std::size_t min, std::size_t max) {
    if (value == nullptr) return std::nullopt;
    const std::u16string* s = value->stringValue();
    if (s == nullptr) return std::nullopt;
    // Counted in scalars and not in code units, so a character stored as a surrogate pair uses up
    // one place of the limit.
    const std::size_t n = scalarCount(*s);
    if (n < min || n > max) return std::nullopt;
    return *s;
}

}  // namespace morvane
