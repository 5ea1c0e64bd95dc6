/*
 * Reads strict JSON out of UTF-16 text by recursive descent and builds the value tree that the
 * lookups walk. JSONValue::parse drives a JSONReader whose single cursor only moves forward:
 * value() picks a branch from the first unit, and array() and object() call it again one level
 * deeper. A step that fails returns none and may leave the cursor in mid-token, so callers give up
 * rather than retry from there. Members are collected in reading order, and the JSONObject
 * constructor then removes duplicates and orders them.
 */
#include "detect/DetectJSON.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

#include <algorithm>
#include <unordered_map>

#include "model/Hex.h"

namespace morvane::detect {

namespace {

// The "C" locale, made once, for locale-independent decimal conversion.
locale_t cLocale() {
    // strtod would follow the process locale, and under one with a decimal comma "1.5" would stop
    // at the point. The handle is made on first use, with the thread-safe initialisation of a
    // local static, and kept for the life of the process.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

// --- JSONValue ---------------------------------------------------------------

std::optional<JSONValue> JSONValue::parse(const Units& text) {
    // The reader keeps a reference to the text, so the text must outlive it; the value returned
    // owns its own copies.
    JSONReader reader(text);
    reader.skipWhitespace();
    auto v = reader.value(0);
    if (!v) return std::nullopt;
    reader.skipWhitespace();
    // One value must use up the text: in "1 2" the reader takes 1, skips the space and still has
    // the 2 ahead, so the answer is none.
    if (!reader.atEnd()) return std::nullopt;
    return v;
}

std::optional<double> JSONValue::number() const noexcept {
    if (const double* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}

std::optional<bool> JSONValue::boolean() const noexcept {
    if (const bool* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

const JSONObject* JSONValue::object() const noexcept {
    if (const auto* o = std::get_if<std::shared_ptr<const JSONObject>>(&v_)) return o->get();
    return nullptr;
}

std::shared_ptr<const JSONObject> JSONValue::objectRef() const noexcept {
    // The returned pointer keeps the object alive after this value is gone, unlike the bare
    // pointer from object().
    if (const auto* o = std::get_if<std::shared_ptr<const JSONObject>>(&v_)) return *o;
    return nullptr;
}

const JSONValue* JSONValue::operator[](std::string_view key) const noexcept {
    const JSONObject* o = object();
    return o ? (*o)[key] : nullptr;
}

const JSONValue* JSONValue::operator[](const Units& key) const noexcept {
    const JSONObject* o = object();
    return o ? (*o)[key] : nullptr;
}

bool operator==(const JSONValue& x, const JSONValue& y) {
    if (x.kind() != y.kind()) return false;
    if (x.isObject()) {
        const JSONObject* a = x.object();
        const JSONObject* b = y.object();
        // The variant's own comparison would compare the two shared pointers by address, so
        // objects parsed separately would differ. Contents are compared instead, entry by entry in
        // member order: two objects with the same non-index keys in another order are unequal.
        if (a == b) return true;
        if (!a || !b) return false;
        return *a == *b;
    }
    // Arrays come through here too, and their elements return to this operator, so objects inside
    // arrays are also compared by content.
    return x.v_ == y.v_;
}

void PrintTo(const JSONValue& v, std::ostream* os) {
    switch (v.kind()) {
        case JSONValue::Kind::string: *os << "string" << v.string()->description(); break;
        case JSONValue::Kind::number: *os << "number(" << *v.number() << ")"; break;
        case JSONValue::Kind::boolean: *os << (*v.boolean() ? "true" : "false"); break;
        case JSONValue::Kind::array: *os << "array[" << v.array()->size() << " items]"; break;
        case JSONValue::Kind::object: *os << "object[" << (v.object() ? v.object()->size() : 0) << " members]"; break;
        case JSONValue::Kind::null: *os << "null"; break;
    }
}

// --- JSONObject --------------------------------------------------------------

JSONObject::JSONObject(std::vector<Entry> entries) {
    entries_.reserve(entries.size());
    std::unordered_map<Units, std::size_t> seen;  // key -> place in entries_
    for (auto& e : entries) {
        // The key is copied into the map, so moving the entry afterwards leaves the map intact.
        // The stored number is the place the entry is about to take: for a:1, b:2, a:3 the third
        // pair finds place 0 and the result is a:3, b:2.
        auto [it, fresh] = seen.try_emplace(e.key, entries_.size());
        if (fresh) {
            entries_.push_back(std::move(e));
        } else {
            entries_[it->second].value = std::move(e.value);
        }
    }
    // Index keys first in ascending numeric order; the rest keep their order.
    // Canonical index keys have no leading zeros, so a longer key is a larger
    // number and equal lengths compare unit by unit.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) {
        const bool xi = isArrayIndex(x.key);
        const bool yi = isArrayIndex(y.key);
        if (xi != yi) return xi;
        // Two ordinary keys count as equal, which is what lets the stable sort keep their order of
        // appearance: "b", "10", "2", "a" becomes "2", "10", "b", "a".
        if (!xi) return false;
        if (x.key.size() != y.key.size()) return x.key.size() < y.key.size();
        return x.key < y.key;
    });
}

const JSONValue* JSONObject::operator[](std::string_view key) const noexcept {
    // Keys are compared as UTF-16; conversion of a short literal key.
    const Units k = Units::fromString(key);
    return (*this)[k];
}

const JSONValue* JSONObject::operator[](const Units& key) const noexcept {
    for (const auto& e : entries_)
        if (e.key == key) return &e.value;
    return nullptr;
}

bool JSONObject::isArrayIndex(const Units& key) noexcept {
    // Ten digits are at most 9,999,999,999, so the sum below cannot overflow 64 bits.
    if (key.empty() || key.size() > 10) return false;
    for (char16_t u : key)
        if (!Units::isASCIIDigit(u)) return false;
    if (key.size() > 1 && key[0] == u'0') return false;
    std::uint64_t n = 0;
    for (char16_t u : key) n = n * 10 + static_cast<std::uint64_t>(u - u'0');
    // The largest ECMAScript array index is 2^32 - 2, so "4294967294" is an index and "4294967295"
    // an ordinary key.
    return n <= 4294967294ULL;
}

// --- JSONReader --------------------------------------------------------------

void JSONReader::skipWhitespace() noexcept {
    while (pos_ < text_.size()) {
        const char16_t u = text_[pos_];
        if (u != 0x09 && u != 0x0A && u != 0x0D && u != 0x20) break;
        ++pos_;
    }
}

std::optional<JSONValue> JSONReader::value(int depth) {
    // Bounds the recursion, and with it the call stack. An empty array at depth 512 still reads,
    // so 513 nested brackets are accepted and a value inside the innermost is not.
    if (depth > maxDepth) return std::nullopt;
    if (atEnd()) return std::nullopt;
    switch (text_[pos_]) {
        case u'"': {
            // string() starts after the opening quote, while array() and object() step over their
            // own opening unit.
            ++pos_;
            auto s = string();
            if (!s) return std::nullopt;
            return JSONValue(std::move(*s));
        }
        case u'[': return array(depth);
        case u'{': return object(depth);
        case u't':
            if (!literal(u"true")) return std::nullopt;
            return JSONValue(true);
        case u'f':
            if (!literal(u"false")) return std::nullopt;
            return JSONValue(false);
        case u'n':
            if (!literal(u"null")) return std::nullopt;
            return JSONValue();
        default: {
            auto d = number();
            if (!d) return std::nullopt;
            return JSONValue(*d);
        }
    }
}

std::optional<Units> JSONReader::string() {
    Units out;
    while (pos_ < text_.size()) {
        const char16_t u = text_[pos_++];
        if (u == u'"') return out;
        // Raw control units, line breaks included, are refused inside a string; they have to be
        // written as escapes.
        if (u < 0x20) return std::nullopt;
        if (u != u'\\') {
            out.a.push_back(u);
            continue;
        }
        if (pos_ >= text_.size()) return std::nullopt;
        const char16_t e = text_[pos_++];
        switch (e) {
            case u'"': out.a.push_back(u'"'); break;
            case u'\\': out.a.push_back(u'\\'); break;
            case u'/': out.a.push_back(u'/'); break;
            case u'b': out.a.push_back(0x08); break;
            case u'f': out.a.push_back(0x0C); break;
            case u'n': out.a.push_back(0x0A); break;
            case u'r': out.a.push_back(0x0D); break;
            case u't': out.a.push_back(0x09); break;
            case u'u': {
                // The cursor is never past the end here, so the subtraction cannot wrap.
                if (text_.size() - pos_ < 4) return std::nullopt;
                unsigned v = 0;
                for (int k = 0; k < 4; ++k) {
                    const int h = hexDigitValue(text_[pos_++]);
                    if (h < 0) return std::nullopt;
                    v = v * 16 + static_cast<unsigned>(h);
                }
                out.a.push_back(static_cast<char16_t>(v));  // surrogate halves copied as they are
                break;
            }
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<double> JSONReader::number() {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < text_.size() && Units::isASCIIDigit(text_[pos_]); };
    if (pos_ < text_.size() && text_[pos_] == u'-') ++pos_;
    if (!digit()) return std::nullopt;
    // A leading zero ends the integer part. "012" therefore reads as 0 with "12" left over, which
    // the caller refuses because it expects an end, a comma or a closing bracket.
    if (text_[pos_] == u'0') {
        ++pos_;
    } else {
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == u'.') {
        ++pos_;
        if (!digit()) return std::nullopt;
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == u'e' || text_[pos_] == u'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == u'+' || text_[pos_] == u'-')) ++pos_;
        if (!digit()) return std::nullopt;
        while (digit()) ++pos_;
    }
    // Every unit read is ASCII here. A number in a pasted document may be a
    // secret (a PIN), so the scratch text wipes itself.
    std::vector<char, WipingAllocator<char>> ascii;
    // Room for every unit and the terminator is taken at once, so the digits are not copied to a
    // new block as the vector fills.
    ascii.reserve(pos_ - start + 1);
    for (std::size_t i = start; i < pos_; ++i) ascii.push_back(static_cast<char>(text_[i]));
    ascii.push_back('\0');
    char* end = nullptr;
    const double d = strtod_l(ascii.data(), &end, cLocale());
    // The conversion must stop exactly at the terminator. A number too large for a double, such as
    // 1e999, still passes and reads as infinity.
    if (end != ascii.data() + (ascii.size() - 1)) return std::nullopt;
    return d;
}

bool JSONReader::literal(std::u16string_view word) {
    // Checks the length first, so the comparison cannot run past the end. Only a prefix is
    // matched: "truex" passes here, and the caller refuses the left-over "x".
    if (text_.size() - std::min(pos_, text_.size()) < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (text_[pos_ + k] != word[k]) return false;
    pos_ += word.size();
    return true;
}

std::optional<JSONValue> JSONReader::array(int depth) {
    ++pos_;  // '['
    JSONValue::Array items;
    skipWhitespace();
    if (pos_ < text_.size() && text_[pos_] == u']') {
        ++pos_;
        return JSONValue(std::move(items));
    }
    for (;;) {
        // After a comma a value is required, so "[1,]" fails here when value() meets the bracket.
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
        skipWhitespace();
        if (atEnd()) return std::nullopt;
        const char16_t u = text_[pos_++];
        if (u == u']') return JSONValue(std::move(items));
        if (u != u',') return std::nullopt;
        skipWhitespace();
    }
}

std::optional<JSONValue> JSONReader::object(int depth) {
    ++pos_;  // '{'
    std::vector<JSONObject::Entry> entries;
    skipWhitespace();
    if (pos_ < text_.size() && text_[pos_] == u'}') {
        ++pos_;
        return JSONValue(std::make_shared<const JSONObject>());
    }
    for (;;) {
        skipWhitespace();
        // Also refuses a trailing comma, since the brace after it is not a quote.
        if (atEnd() || text_[pos_] != u'"') return std::nullopt;
        ++pos_;
        auto key = string();
        if (!key) return std::nullopt;
        skipWhitespace();
        if (atEnd() || text_[pos_] != u':') return std::nullopt;
        ++pos_;
        skipWhitespace();
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        entries.push_back({std::move(*key), std::move(*v)});
        skipWhitespace();
        if (atEnd()) return std::nullopt;
        const char16_t u = text_[pos_++];
        if (u == u'}') return JSONValue(std::make_shared<const JSONObject>(std::move(entries)));
        if (u != u',') return std::nullopt;
    }
}

}  // namespace morvane::detect
