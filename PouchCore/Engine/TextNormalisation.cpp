/*
 * Cleans texts for storage, and inspects or formats secret values. Text goes through
 * normalizedText, which filters code point by code point, then counts and cuts by grapheme cluster
 * through forEachBoundary and the thread's shared ICU iterator. The value helpers work on raw
 * bytes instead: they recognise recovery keys, give line ranges as offsets, and build an
 * environment line in a secret buffer. Apart from that per-thread iterator there is no shared
 * state.
 */
#include "PouchCore/Engine/TextNormalisation.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <memory>
#include <stdexcept>

#include "model/AppleAccountRecoveryKey.h"

namespace morvane {

namespace {

// One grapheme-cluster iterator per thread, made on first use.
icu::BreakIterator& characterBreaks() {
    // The iterator carries its current text and position, so threads cannot share one. If making
    // it throws, the variable stays uninitialised and the next call on this thread tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("ICU has no character break rules");
        return made;
    }();
    return *iterator;
}

// Calls fn(byteOffset) for every grapheme boundary after the start, in order,
// until fn returns false.
template <class Fn>
void forEachBoundary(std::string_view text, Fn&& fn) {
    // The callback must not start another boundary walk on the same thread: both would use the
    // same iterator, and the inner walk would replace the outer one's text.
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU could not read the text");
    icu::BreakIterator& it = characterBreaks();
    it.setText(ut, status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        throw std::runtime_error("ICU could not read the text");
    }
    try {
        it.first();
        // Over a UTF-8 UText the boundaries are byte offsets: "e", U+0301 and "x" give 3 and then
        // 4. The end of the text is reported as the last boundary.
        for (int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next())
            if (!fn(static_cast<std::size_t>(b))) break;
    } catch (...) {
        // Detach the iterator from the text before the text goes away.
        it.setText(icu::UnicodeString());
        utext_close(ut);
        throw;
    }
    it.setText(icu::UnicodeString());
    utext_close(ut);
}

// ICU indexes texts with 32-bit integers; longer texts are read up to that
// length (no name, label or note comes near it).
int32_t icuLength(std::string_view text) {
    return text.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(text.size());
}

bool isNewline(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
// Covers the tab and all Unicode space separators, such as U+00A0 and U+3000, but no line breaks;
// normalizedText tests those through isNewline.
bool isWhitespace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// Whitespace scalars removed from both ends of a UTF-8 text.
std::string trimmedWhitespace(std::string_view text) {
    const int32_t length = icuLength(text);
    int32_t start = 0;
    while (start < length) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        // U8_NEXT gives a negative value for ill-formed bytes. They end the trimming and are kept,
        // and start moves only past a scalar known to be whitespace.
        if (c < 0 || !isWhitespace(c)) break;
        start = i;
    }
    int32_t end = length;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        // Steps back one whole scalar but not below start, so the two trims cannot cross.
        U8_PREV(text.data(), start, i, c);
        if (c < 0 || !isWhitespace(c)) break;
        end = i;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool isLineTrimByte(std::uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20; }
bool isAsciiLetterOrDigit(std::uint8_t b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

}  // namespace

bool isBidiControl(char32_t s) noexcept {
    return s == 0x061C || s == 0x200E || s == 0x200F || (s >= 0x202A && s <= 0x202E) || (s >= 0x2066 && s <= 0x2069);
}

std::size_t characterCount(std::string_view text) {
    std::size_t n = 0;
    forEachBoundary(text, [&](std::size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string prefixCharacters(std::string_view text, std::size_t max) {
    // Zero needs its own exit, because the walk below cuts no earlier than the first boundary and
    // would keep one character.
    if (max == 0) return {};
    std::size_t n = 0;
    std::size_t cut = text.size();
    forEachBoundary(text, [&](std::size_t boundary) {
        // With max 2, "abc" passes boundary 1 and cuts at boundary 2, leaving "ab". When the walk
        // ends before reaching max, cut still covers the whole text.
        if (++n < max) return true;
        cut = boundary;
        return false;
    });
    return std::string(text.substr(0, cut));
}

std::string normalizedText(std::string_view text, std::size_t max, bool fileName) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    const int32_t length = icuLength(text);
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) c = 0xFFFD;  // an ill-formed sequence reads as one replacement character
        if (isBidiControl(static_cast<char32_t>(c))) continue;
        const int8_t type = u_charType(c);
        // The zero-width joiner holds emoji sequences together; without it one visible character
        // could fall apart into several and count more than once against max.
        if (type == U_FORMAT_CHAR && c != 0x200D) continue;
        if (type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR || isNewline(c) ||
            isWhitespace(c)) {
            // A leading run writes nothing, and a later run writes one space. Only a kept
            // character resets gap, so a format character dropped in the middle of a run does not
            // start a second space.
            if (!out.empty() && !gap) {
                out.push_back(' ');
                gap = true;
            }
            continue;
        }
        if (fileName && (c == '/' || c == ':')) c = '-';
        std::array<char, U8_MAX_LENGTH> buf{};
        int32_t len = 0;
        // The unchecked append is allowed because c is a valid scalar by now: ill-formed input was
        // already replaced by U+FFFD.
        U8_APPEND_UNSAFE(buf.data(), len, c);
        out.append(buf.data(), static_cast<std::size_t>(len));
        gap = false;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // A character is at least one byte, so a short text needs no counting.
    if (out.size() <= max || characterCount(out) <= max) return out;
    // The cut can fall just after a space: "ab cd" with max 3 gives "ab ", which is trimmed to
    // "ab".
    return trimmedWhitespace(prefixCharacters(out, max));
}

bool hasNonIdentifierCharacter(std::string_view text) noexcept {
    for (unsigned char b : text)
        if (!(isAsciiLetterOrDigit(b) || b == '_')) return true;
    return false;
}

bool isEnvironmentName(std::string_view text) noexcept {
    // Identifier characters are one byte each, so bytes count characters.
    if (text.empty() || text.size() > 128) return false;
    if (text.front() >= '0' && text.front() <= '9') return false;
    return !hasNonIdentifierCharacter(text);
}

bool isAppleAccountRecoveryKeyValue(std::span<const std::uint8_t> value) noexcept {
    std::size_t start = 0;
    std::size_t end = value.size();
    while (start < end && isLineTrimByte(value[start])) ++start;
    while (end > start && isLineTrimByte(value[end - 1])) --end;
    // Requires the exact length before copying, so the loop below fills the whole array and reads
    // nothing outside the trimmed range.
    if (end - start != AppleAccountRecoveryKey::length) return false;
    std::array<std::uint8_t, AppleAccountRecoveryKey::length> upper{};
    for (std::size_t k = 0; k < upper.size(); ++k) {
        const std::uint8_t b = value[start + k];
        upper[k] = (b >= 'a' && b <= 'z') ? static_cast<std::uint8_t>(b - 'a' + 'A') : b;
    }
    const bool matched = AppleAccountRecoveryKey::matches(std::span<const std::uint8_t>(upper));
    // The array holds a copy of the secret's bytes, so it is wiped before returning, whether or
    // not they matched.
    secureZero(upper.data(), upper.size());
    return matched;
}

bool containsAppleAccountRecoveryKey(std::span<const std::uint8_t> value) noexcept {
    constexpr std::size_t n = AppleAccountRecoveryKey::length;
    if (value.size() < n) return false;
    for (std::size_t at = 0; at + n <= value.size(); ++at) {
        // A window inside a longer word is skipped; the value's own start and end count as free
        // edges.
        if (at > 0 && isAsciiLetterOrDigit(value[at - 1])) continue;
        if (at + n < value.size() && isAsciiLetterOrDigit(value[at + n])) continue;
        const auto window = value.subspan(at, n);
        bool hasDigit = false;
        for (std::uint8_t b : window) hasDigit = hasDigit || (b >= '0' && b <= '9');
        // A window without a digit is passed over before the key test is run.
        if (!hasDigit) continue;
        if (AppleAccountRecoveryKey::matches(window)) return true;
    }
    return false;
}

std::vector<ByteRange> trimmedLines(std::span<const std::uint8_t> value) {
    std::vector<ByteRange> out;
    std::size_t pieceStart = 0;
    // Runs one step past the last byte so that the piece after the final line feed is also closed.
    // For "a\n b" the ranges are [0, 1) and [3, 4), offsets into the untrimmed value. Blank lines
    // leave no entry, so a position in the result is not a line number.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] != 0x0A) continue;
        std::size_t start = pieceStart;
        std::size_t end = i;
        while (start < end && isLineTrimByte(value[start])) ++start;
        while (end > start && isLineTrimByte(value[end - 1])) --end;
        if (end > start) out.push_back({start, end});
        pieceStart = i + 1;
    }
    return out;
}

// Works in two passes: the first decides on quoting and measures, the second writes. Both switches
// must agree on which bytes take two, or the writes would no longer fit the buffer exactly.
SecretBytes envLine(std::string_view name, const SecretBytes& value) {
    return value.withBytes([&](std::span<const std::uint8_t> v) {
        bool quote = false;
        std::size_t escaped = 0;
        for (std::uint8_t b : v) {
            switch (b) {
                case '\t': case ' ': case '#': case '\'': case '`':
                    // These bytes force quotes but need no escape inside them, so they still count
                    // as one.
                    quote = true;
                    escaped += 1;
                    break;
                case '\n': case '\r': case '"': case '\\':
                    quote = true;
                    escaped += 2;
                    break;
                default:
                    escaped += 1;
            }
        }
        // Name K with value a b" has an escaped length of 5, so the line takes 1 + 1 + 5 + 2 = 9
        // bytes. Unquoted, an empty value leaves just the name and "=".
        const std::size_t total = name.size() + 1 + (quote ? escaped + 2 : v.size());
        // The line is built straight into its own secret buffer; no other
        // copy of the value is made.
        SecretBytes line = SecretBytes::zeros(total);
        line.withMutableBytes([&](std::span<std::uint8_t> out) {
            std::size_t k = 0;
            for (char c : name) out[k++] = static_cast<std::uint8_t>(c);
            out[k++] = '=';
            if (!quote) {
                for (std::uint8_t b : v) out[k++] = b;
                return;
            }
            out[k++] = '"';
            for (std::uint8_t b : v) {
                switch (b) {
                    case '\n': out[k++] = '\\'; out[k++] = 'n'; break;
                    case '\r': out[k++] = '\\'; out[k++] = 'r'; break;
                    case '"': out[k++] = '\\'; out[k++] = '"'; break;
                    case '\\': out[k++] = '\\'; out[k++] = '\\'; break;
                    default: out[k++] = b;
                }
            }
            out[k++] = '"';
        });
        return line;
    });
}

std::optional<std::string> normalizedOptional(const std::optional<std::string>& text, std::size_t max) {
    if (!text) return std::nullopt;
    std::string out = normalizedText(*text, max);
    // A text of nothing but blanks or dropped characters ends up absent too, so callers need not
    // handle an empty string.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace morvane
