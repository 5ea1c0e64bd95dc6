/*
 * Reads and writes JSON text and sets the rules by which values compare, hash and order. Parser
 * goes through the text once with a single index, building values by recursive descent; writeValue
 * recurses over a value and appends to one string. Both check strings with decodeUtf8, so
 * malformed UTF-8 is refused in either direction. Numbers are held as int64 or double, and
 * equality, hash and asInt64 share doubleFitsInt64 so that 1 and 1.0 count as the same number.
 */
#include "model/JSONValue.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/Hex.h"

namespace morvane {

namespace {

// ---------------------------------------------------------------- UTF-8

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length and
// stores the code point, or returns 0 when the bytes there are not
// well-formed (overlong forms, surrogates and values above U+10FFFF refused).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
    // The caller must pass i below s.size(), as this byte is read unchecked. When the result is 0,
    // cp may be unset or hold a partial value, so test the length before using it.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    // C0 and C1 could start just overlong forms, so the range begins at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        // Continuation bytes 80 to BF, C0, C1 and F5 to FF cannot start a sequence.
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule out bad values: E0 80 80 gives 0, below the minimum 0x800;
    // ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Does not check cp. parseString refuses lone surrogates before it calls this, and a surrogate
// pair gives at most 0x10FFFF.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Walks a UTF-8 text as UTF-16 code units. A byte that starts no well-formed
// sequence yields 0xDC00 + byte, a unit no well-formed text yields at that
// point, so the walk stays one-to-one for any bytes.
class Utf16Units {
public:
    explicit Utf16Units(std::string_view s) : s_(s) {}
    bool next(char16_t& unit) noexcept {
        // A code point from 0x10000 up yields two units, and the second waits here for the next
        // call. Zero can mean that none is waiting, since a low surrogate is at least 0xDC00.
        if (pendingLow_ != 0) {
            unit = pendingLow_;
            pendingLow_ = 0;
            return true;
        }
        if (i_ >= s_.size()) return false;
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(s_, i_, cp);
        if (len == 0) {
            unit = static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(s_[i_]));
            ++i_;
            return true;
        }
        i_ += len;
        if (cp >= 0x10000) {
            // For U+1F600, v is 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200
            // give DE00.
            const char32_t v = cp - 0x10000;
            unit = static_cast<char16_t>(0xD800 + (v >> 10));
            pendingLow_ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            unit = static_cast<char16_t>(cp);
        }
        return true;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    char16_t pendingLow_ = 0;
};

// Orders texts by UTF-16 code units, which is not always byte order: U+1F600 comes before U+FF5E
// because its first unit is D83D, although its first byte F0 is larger than EF.
bool utf16Less(std::string_view a, std::string_view b) noexcept {
    // Same order as bytes up to the first difference; only the code points
    // that differ need the UTF-16 view.
    std::size_t common = 0;
    const std::size_t n = std::min(a.size(), b.size());
    while (common < n && a[common] == b[common]) ++common;
    // One text is a prefix of the other, so the shorter sorts first. Equal texts give false, as a
    // strict ordering requires.
    if (common == n) return a.size() < b.size();
    // Back up to the start of the code point that holds the first difference.
    while (common > 0 && (static_cast<unsigned char>(a[common]) & 0xC0) == 0x80) --common;
    Utf16Units ua(a.substr(common)), ub(b.substr(common));
    for (;;) {
        char16_t x = 0, y = 0;
        const bool hx = ua.next(x);
        const bool hy = ub.next(y);
        if (!hx || !hy) return !hx && hy;
        if (x != y) return x < y;
    }
}

// ---------------------------------------------------------------- numbers

bool doubleFitsInt64(double d, std::int64_t& out) noexcept {
    // A whole number has nothing for trunc to cut off, so 2.5 stops here while 2.0 goes on. out is
    // written only on success.
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    // [-2^63, 2^63) is exactly representable at both ends.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    // The range test must come first, because converting a double outside the int64 range is
    // undefined behaviour.
    out = static_cast<std::int64_t>(d);
    return true;
}

void writeDouble(std::string& out, double d) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(d)) throw JSONError("JSON: cannot write a non-finite number");
    // Integral values below 10^15 are written as integers.
    if (std::round(d) == d && std::fabs(d) < 1e15) {
        // 100.0 is written as 100 and reads back as an int64, which operator== still takes as
        // equal. Negative zero loses its sign here.
        out += std::to_string(static_cast<std::int64_t>(d));
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // which fits well within the buffer. It adds no terminating zero, so the length comes from
    // res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string text(buf, res.ptr);
    // Keep the floating form visible so a reader does not take it as an integer.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    out += text;
}

void writeString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(s, i, cp);
        // out may already hold part of the text at this point; write drops it, because its buffer
        // is local.
        if (len == 0) throw JSONError("JSON: cannot write a string that is not valid UTF-8");
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // JSON allows this and the next character unescaped, but older JavaScript takes them
            // as line ends inside a string literal.
            case 0x2028: out += "\\u2028"; break;
            case 0x2029: out += "\\u2029"; break;
            default:
                // JSON forbids raw control characters, so those without a short escape take the
                // four-digit form. Other characters, non-ASCII included, are copied as they are.
                if (cp < 0x20) {
                    out += "\\u00";
                    out += hexDigit(cp >> 4);
                    out += hexDigit(cp);
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
}

const char* kindName(JSONValue::Kind k) {
    switch (k) {
        case JSONValue::Kind::null: return "null";
        case JSONValue::Kind::boolean: return "a flag";
        case JSONValue::Kind::number: return "a number";
        case JSONValue::Kind::string: return "a string";
        case JSONValue::Kind::array: return "an array";
        case JSONValue::Kind::object: return "an object";
    }
    return "?";
}

[[noreturn]] void wrongKind(std::string_view what, const char* expected, JSONValue::Kind got) {
    // Produces messages such as "ItemHead.pinned: expected a flag, found a string".
    throw JSONError(std::string(what) + ": expected " + expected + ", found " + kindName(got));
}

// ---------------------------------------------------------------- reader

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    JSONValue parseDocument() {
        skipSpace();
        JSONValue v = parseValue(0);
        skipSpace();
        // A text holds exactly one value: "1 2" fails at offset 2.
        if (i_ != s_.size()) fail("unexpected text after the value");
        return v;
    }

private:
    // Nested arrays and objects recurse, so this limit bounds the stack that a text can use. The
    // document starts at depth 0, and the 513th bracket inside one another is refused.
    static constexpr int maxDepth = 512;

    // Offsets count bytes, not characters.
    [[noreturn]] void fail(const std::string& problem) const { failAt(i_, problem); }
    [[noreturn]] void failAt(std::size_t pos, const std::string& problem) const {
        throw JSONError("JSON: " + problem + " at offset " + std::to_string(pos));
    }

    void skipSpace() noexcept {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // Moves the index only on a match. Just the prefix is compared, so in "nullx" the null is
    // taken and the x is refused by the code that reads on.
    bool consumeLiteral(std::string_view lit) {
        if (s_.substr(i_, lit.size()) != lit) return false;
        i_ += lit.size();
        return true;
    }

    JSONValue parseValue(int depth) {
        if (i_ >= s_.size()) fail("unexpected end of text");
        const char c = s_[i_];
        switch (c) {
            case 'n':
                if (consumeLiteral("null")) return JSONValue();
                break;
            case 't':
                if (consumeLiteral("true")) return JSONValue(true);
                break;
            case 'f':
                if (consumeLiteral("false")) return JSONValue(false);
                break;
            case '"': return JSONValue(parseString());
            case '[': return parseArray(depth + 1);
            case '{': return parseObject(depth + 1);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parseNumber();
        }
        // Reached with the index still on the first character of the value, so a misspelt "nul" is
        // reported where it starts.
        fail("unexpected character");
    }

    JSONValue parseArray(int depth) {
        if (depth > maxDepth) fail("nesting deeper than 512 levels");
        ++i_;  // [
        JSONValue::Array a;
        skipSpace();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return JSONValue(std::move(a));
        }
        for (;;) {
            skipSpace();
            a.push_back(parseValue(depth));
            skipSpace();
            if (i_ >= s_.size()) fail("unexpected end of text in an array");
            // After a comma the loop demands another value, so "[1,]" fails on the closing
            // bracket.
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == ']') {
                ++i_;
                return JSONValue(std::move(a));
            }
            fail("expected ',' or ']'");
        }
    }

    JSONValue parseObject(int depth) {
        if (depth > maxDepth) fail("nesting deeper than 512 levels");
        ++i_;  // {
        JSONValue::Object o;
        skipSpace();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return JSONValue(std::move(o));
        }
        for (;;) {
            skipSpace();
            // This also refuses a comma before the closing brace, since a key must follow each
            // comma.
            if (i_ >= s_.size() || s_[i_] != '"') fail("expected a key");
            // Kept so that a duplicate is reported at its key and not after its value.
            const std::size_t keyPos = i_;
            std::string key = parseString();
            skipSpace();
            if (i_ >= s_.size() || s_[i_] != ':') fail("expected ':'");
            ++i_;
            skipSpace();
            JSONValue v = parseValue(depth);
            if (!o.emplace(std::move(key), std::move(v)).second) failAt(keyPos, "duplicate key");
            skipSpace();
            if (i_ >= s_.size()) fail("unexpected end of text in an object");
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == '}') {
                ++i_;
                return JSONValue(std::move(o));
            }
            fail("expected ',' or '}'");
        }
    }

    unsigned readHex4() {
        // The index moves past the digits only once all four are good, so errors point at the
        // first of them.
        if (i_ + 4 > s_.size()) fail("incomplete \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[i_ + static_cast<std::size_t>(k)];
            const int digit = hexDigitValue(h);
            if (digit < 0) fail("bad \\u escape");
            // The digits of 20ac build up as 0x2, 0x20, 0x20A and 0x20AC.
            v = v << 4 | static_cast<unsigned>(digit);
        }
        i_ += 4;
        return v;
    }

    // Expects the index on the opening quote and leaves it after the closing one. The result is
    // unescaped UTF-8 and serves for both keys and values.
    std::string parseString() {
        ++i_;  // opening quote
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail("unterminated string");
            // Taken as unsigned, because with a signed char the bytes from 0x80 up would be
            // negative and fail the control character test.
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) fail("control character in a string");
            if (c == '\\') {
                // Surrogate errors are found after the index has moved on, so the position of the
                // backslash is kept for them.
                const std::size_t escPos = i_;
                ++i_;
                if (i_ >= s_.size()) fail("unterminated string");
                const char e = s_[i_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        char32_t cp = readHex4();
                        // A low surrogate may come only as the second half of a pair, which is
                        // consumed below, so one found here stands alone.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) failAt(escPos, "lone low surrogate");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            // The second half must follow at once as its own escape. substr stops
                            // at the end of the text, so a cut-off escape simply compares unequal.
                            if (s_.substr(i_, 2) != "\\u") failAt(escPos, "lone high surrogate");
                            i_ += 2;
                            const char32_t low = readHex4();
                            if (low < 0xDC00 || low > 0xDFFF) failAt(escPos, "lone high surrogate");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        appendUtf8(out, cp);
                        break;
                    }
                    default: failAt(escPos, "bad escape");
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            char32_t cp = 0;
            const std::size_t len = decodeUtf8(s_, i_, cp);
            if (len == 0) fail("invalid UTF-8");
            out.append(s_.substr(i_, len));
            i_ += len;
        }
    }

    JSONValue parseNumber() {
        const std::size_t start = i_;
        // Checks the bound itself, so it can be asked about a position past the end of the text.
        auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
        if (s_[i_] == '-') ++i_;
        if (!digit(i_)) fail("bad number");
        // A zero must be the whole integer part: 0 and 0.5 pass, 007 does not.
        if (s_[i_] == '0') {
            ++i_;
            if (digit(i_)) failAt(start, "number with a leading zero");
        } else {
            while (digit(i_)) ++i_;
        }
        // Judged by notation, not value: 1e3 is stored as a double, though asInt64 still gives
        // 1000 for it.
        bool integral = true;
        if (i_ < s_.size() && s_[i_] == '.') {
            integral = false;
            ++i_;
            if (!digit(i_)) fail("bad number");
            while (digit(i_)) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integral = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digit(i_)) fail("bad number");
            while (digit(i_)) ++i_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        if (integral) {
            // An integer too large for int64 falls through to the double below, so
            // 9223372036854775808 is accepted, and longer ones may lose digits.
            std::int64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last) return JSONValue(v);
        }
        double d = 0;
        auto r = std::from_chars(first, last, d);
        // A literal such as 1e400 is refused here instead of becoming infinity.
        if (r.ec == std::errc::result_out_of_range || !std::isfinite(d)) failAt(start, "number out of range");
        if (r.ec != std::errc() || r.ptr != last) failAt(start, "bad number");
        return JSONValue(d);
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

void writeValue(std::string& out, const JSONValue& v);

void writeValueImpl(std::string& out, const JSONValue& v) { writeValue(out, v); }

// The seed is shifted and mixed in, so the result depends on the order in which hashes are
// combined. Arrays rely on that; objects have to work around it.
std::size_t hashCombine(std::size_t seed, std::size_t h) noexcept {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

bool Utf16KeyLess::operator()(const std::string& a, const std::string& b) const noexcept {
    return utf16Less(a, b);
}
// Serves lookups by string_view, which then need no temporary string. It must give the same order
// as the overload above, or find would miss keys.
bool Utf16KeyLess::operator()(std::string_view a, std::string_view b) const noexcept { return utf16Less(a, b); }

JSONValue::Kind JSONValue::kind() const noexcept {
    // The numbers are positions of the alternatives in the type of v_, so a change of their order
    // there must be matched here. Int64 and double are both plain numbers to callers; isInteger
    // tells them apart.
    switch (v_.index()) {
        case 0: return Kind::null;
        case 1: return Kind::boolean;
        case 2:
        case 3: return Kind::number;
        case 4: return Kind::string;
        case 5: return Kind::array;
        default: return Kind::object;
    }
}

bool JSONValue::isInteger() const noexcept { return std::holds_alternative<std::int64_t>(v_); }

bool JSONValue::asBool(std::string_view what) const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    wrongKind(what, "a flag", kind());
}

double JSONValue::asDouble(std::string_view what) const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    // An int64 beyond 2^53 may be rounded here.
    if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    wrongKind(what, "a number", kind());
}

std::int64_t JSONValue::asInt64(std::string_view what) const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
    if (auto p = std::get_if<double>(&v_)) {
        std::int64_t out = 0;
        // 3.0 and 3e2 pass as 3 and 300, while 3.5 and 1e30 get the message about whole numbers
        // instead of the one about the kind.
        if (doubleFitsInt64(*p, out)) return out;
        throw JSONError(std::string(what) + ": expected a whole number in the 64-bit range");
    }
    wrongKind(what, "a whole number", kind());
}

// The reference points into this value, so it must not be used after the value is changed or
// destroyed.
const std::string& JSONValue::asString(std::string_view what) const {
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    wrongKind(what, "a string", kind());
}

const JSONValue::Array& JSONValue::asArray(std::string_view what) const {
    if (auto p = std::get_if<Array>(&v_)) return *p;
    wrongKind(what, "an array", kind());
}

const JSONValue::Object& JSONValue::asObject(std::string_view what) const {
    if (auto p = std::get_if<Object>(&v_)) return *p;
    wrongKind(what, "an object", kind());
}

JSONValue::Array& JSONValue::asArray(std::string_view what) {
    if (auto p = std::get_if<Array>(&v_)) return *p;
    wrongKind(what, "an array", kind());
}

JSONValue::Object& JSONValue::asObject(std::string_view what) {
    if (auto p = std::get_if<Object>(&v_)) return *p;
    wrongKind(what, "an object", kind());
}

// Unlike asObject this does not throw for another kind but finds nothing. A member that is null is
// found, so the pointer then leads to a null value.
const JSONValue* JSONValue::find(std::string_view key) const noexcept {
    auto p = std::get_if<Object>(&v_);
    if (p == nullptr) return nullptr;
    auto it = p->find(key);
    return it == p->end() ? nullptr : &it->second;
}

void JSONValue::set(std::string key, JSONValue value) {
    // Lets a fresh value become an object on its first set. Other kinds are not replaced: asObject
    // throws for them.
    if (isNull()) v_ = Object{};
    asObject("JSON value")[std::move(key)] = std::move(value);
}

namespace {

void writeValue(std::string& out, const JSONValue& v) {
    switch (v.kind()) {
        case JSONValue::Kind::null: out += "null"; return;
        case JSONValue::Kind::boolean: out += v.asBool() ? "true" : "false"; return;
        case JSONValue::Kind::number:
            // Integers skip the double path, so those beyond 2^53 keep all their digits.
            if (v.isInteger()) out += std::to_string(v.asInt64());
            else writeDouble(out, v.asDouble());
            return;
        case JSONValue::Kind::string: writeString(out, v.asString()); return;
        case JSONValue::Kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.asArray()) {
                if (!first) out += ',';
                first = false;
                writeValueImpl(out, e);
            }
            out += ']';
            return;
        }
        case JSONValue::Kind::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.asObject()) {
                if (!first) out += ',';
                first = false;
                // Keys follow the same rules as string values, so a key with malformed UTF-8 also
                // throws.
                writeString(out, k);
                out += ':';
                writeValueImpl(out, e);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string JSONValue::write() const {
    std::string out;
    writeValue(out, *this);
    return out;
}

JSONValue JSONValue::parse(std::string_view text) { return Parser(text).parseDocument(); }

bool operator==(const JSONValue& a, const JSONValue& b) noexcept {
    // Int64 and double share one kind, so 1 and 1.0 get past this test and are settled below.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JSONValue::Kind::null: return true;
        case JSONValue::Kind::boolean: return std::get<bool>(a.v_) == std::get<bool>(b.v_);
        case JSONValue::Kind::number: {
            const auto* ai = std::get_if<std::int64_t>(&a.v_);
            const auto* bi = std::get_if<std::int64_t>(&b.v_);
            if (ai && bi) return *ai == *bi;
            if (!ai && !bi) return std::get<double>(a.v_) == std::get<double>(b.v_);
            // One integer, one double: equal only when the double is that
            // exact integer (no rounding through double).
            const std::int64_t i = ai ? *ai : *bi;
            const double d = ai ? std::get<double>(b.v_) : std::get<double>(a.v_);
            std::int64_t di = 0;
            // 9007199254740993 and 9007199254740992.0 differ here, though turning the integer into
            // a double would make them equal.
            return doubleFitsInt64(d, di) && di == i;
        }
        case JSONValue::Kind::string: return std::get<std::string>(a.v_) == std::get<std::string>(b.v_);
        case JSONValue::Kind::array: return std::get<JSONValue::Array>(a.v_) == std::get<JSONValue::Array>(b.v_);
        case JSONValue::Kind::object: return std::get<JSONValue::Object>(a.v_) == std::get<JSONValue::Object>(b.v_);
    }
    return false;
}

// Has to agree with operator==: values that compare equal must hash alike. Each kind other than
// null mixes in its own seed, which helps to keep values such as false and 0 apart.
std::size_t JSONValue::hash() const noexcept {
    switch (kind()) {
        case Kind::null: return 0;
        case Kind::boolean: return hashCombine(1, std::hash<bool>{}(std::get<bool>(v_)));
        case Kind::number: {
            // A whole double within range is hashed as its int64, so 2 and 2.0 hash alike. Others,
            // such as 2.5 or 1e30, equal no int64 and are hashed as doubles.
            std::int64_t i = 0;
            if (auto p = std::get_if<std::int64_t>(&v_)) i = *p;
            else if (!doubleFitsInt64(std::get<double>(v_), i)) {
                return hashCombine(2, std::hash<double>{}(std::get<double>(v_)));
            }
            return hashCombine(2, std::hash<std::int64_t>{}(i));
        }
        case Kind::string: return hashCombine(3, std::hash<std::string>{}(std::get<std::string>(v_)));
        case Kind::array: {
            std::size_t h = 4;
            // Elements are folded in one after the other, so their order counts, as it does in
            // equality.
            for (const auto& e : std::get<Array>(v_)) h = hashCombine(h, e.hash());
            return h;
        }
        case Kind::object: {
            // Members are summed so the hash does not depend on their order.
            std::size_t sum = 0;
            // Each key is combined with its own value before the sum. Adding key and value hashes
            // separately would give {"a":1,"b":2} and {"a":2,"b":1} the same result.
            for (const auto& [k, e] : std::get<Object>(v_))
                sum += hashCombine(std::hash<std::string>{}(k), e.hash());
            return hashCombine(5, sum);
        }
    }
    return 0;
}

}  // namespace morvane
