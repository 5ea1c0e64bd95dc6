#pragma once
// The detector's one text type: an array of UTF-16 code units. Every length,
// position and limit in the detector counts these units. A Units value never
// shows its content: printing it gives only "[N units]". Its storage is
// wiped when it is released or grows (WipingAllocator), and wipe() zeroes it
// at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detect/WipingAllocator.h"
#include "model/SecretBytes.h"

namespace morvane::detect {

class Units {
public:
    using Storage = std::vector<char16_t, WipingAllocator<char16_t>>;

    // Marks "to the end" for slice().
    static constexpr std::ptrdiff_t npos = PTRDIFF_MAX;

    Units() = default;
    // A literal's UTF-16 code units: Units u = u"bearer ";
    Units(const char16_t* literal);  // NOLINT(google-explicit-constructor)
    Units(std::u16string_view text);  // NOLINT(google-explicit-constructor)
    Units(std::initializer_list<char16_t> units);
    explicit Units(Storage units) : a(std::move(units)) {}
    Units(const char16_t* begin, const char16_t* end) : a(begin, end) {}

    // Strict UTF-8 decoding: only the well-formed sequences of the Unicode
    // standard (no overlong forms, no encoded surrogates, nothing above
    // U+10FFFF, no truncated sequence, no stray continuation byte). Code
    // points above U+FFFF become surrogate pairs. None for any fault; empty
    // bytes give empty units.
    static std::optional<Units> fromUTF8(std::span<const std::uint8_t> bytes);
    static std::optional<Units> fromUTF8(std::string_view bytes);
    // Strict decoding of the bytes a SecretBytes holds.
    static std::optional<Units> fromSecret(const SecretBytes& bytes);
    // For texts that are not secret (names, keys, labels): invalid sequences
    // become U+FFFD instead of failing.
    static Units fromString(std::string_view utf8);

    // The value as UTF-8 in a new SecretBytes; each lone surrogate becomes
    // U+FFFD and the scratch buffer is wiped.
    SecretBytes toSecretBytes() const;
    // The same, giving the number of characters (code points) it holds.
    SecretBytes toSecretBytes(std::size_t& characters) const;
    // UTF-8 text for values that are not secret (names, labels, rule ids);
    // lone surrogates become U+FFFD. Never use it on a candidate secret.
    std::string toPlainString() const;

    std::size_t size() const noexcept { return a.size(); }
    bool empty() const noexcept { return a.empty(); }
    char16_t operator[](std::size_t i) const noexcept { return a[i]; }
    const char16_t* data() const noexcept { return a.data(); }
    Storage::const_iterator begin() const noexcept { return a.begin(); }
    Storage::const_iterator end() const noexcept { return a.end(); }

    // Overwrites every unit with zero at once (the length stays).
    void wipe() noexcept;

    // White space for trimming and word splitting: U+0009..U+000D, U+0020,
    // U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
    // U+3000 and U+FEFF. U+0085 is not white space here.
    static bool isWhiteSpace(char16_t u) noexcept;
    // U+0009..U+000D and U+0020: the narrower "blank" set.
    static bool isBlank(char16_t u) noexcept { return (u >= 0x09 && u <= 0x0D) || u == 0x20; }
    static bool isASCIIDigit(char16_t u) noexcept { return u >= u'0' && u <= u'9'; }
    static bool isASCIILetter(char16_t u) noexcept {
        return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
    }

    Units trimmingLeading() const;
    Units trimmingTrailing() const;
    // trimmingLeading then trimmingTrailing.
    Units trimmed() const;

    // The units in [from, to). A negative bound counts from the end; bounds
    // beyond the ends are clamped; from >= to gives empty. `to` = npos is
    // the end.
    Units slice(std::ptrdiff_t from, std::ptrdiff_t to = npos) const;
    // The pieces between separators (which must not be empty), empty pieces
    // kept; no separator gives one piece; empty units give one empty piece.
    std::vector<Units> split(const Units& separator) const;
    // First position at or after `start` (clamped to 0 and the length) where
    // the needle occurs, or -1. An empty needle gives the clamped start.
    std::ptrdiff_t index(const Units& needle, std::ptrdiff_t start = 0) const;
    bool contains(const Units& needle) const { return index(needle) != -1; }
    bool contains(char16_t unit) const;
    bool hasPrefix(const Units& prefix) const;
    bool hasSuffix(const Units& suffix) const;
    // The same for a needle that is a view (a literal), without a copy.
    std::ptrdiff_t index(std::u16string_view needle, std::ptrdiff_t start = 0) const;
    bool contains(std::u16string_view needle) const { return index(needle) != -1; }
    bool hasPrefix(std::u16string_view prefix) const;
    bool hasSuffix(std::u16string_view suffix) const;
    std::ptrdiff_t index(const char16_t* needle, std::ptrdiff_t start = 0) const {
        return index(std::u16string_view(needle), start);
    }
    bool contains(const char16_t* needle) const { return contains(std::u16string_view(needle)); }
    bool hasPrefix(const char16_t* prefix) const { return hasPrefix(std::u16string_view(prefix)); }
    bool hasSuffix(const char16_t* suffix) const { return hasSuffix(std::u16string_view(suffix)); }
    // Whether `text` begins with the lower-case ASCII `lowerPrefix`, with
    // "A".."Z" of the text read as "a".."z" (the text is not lower-cased).
    static bool hasFoldedPrefix(std::u16string_view text, std::u16string_view lowerPrefix) noexcept;
    bool hasFoldedPrefix(std::u16string_view lowerPrefix) const noexcept {
        return hasFoldedPrefix(std::u16string_view(a.data(), a.size()), lowerPrefix);
    }
    // Whether every unit is below U+0080.
    bool isASCII() const noexcept { return !anyAbove(a.data(), a.data() + a.size(), 0x7F); }
    // "A".."Z" to "a".."z"; every other unit unchanged.
    Units lowercasedASCII() const;
    // "a".."z" to "A".."Z"; every other unit unchanged.
    Units uppercasedASCII() const;
    // The pieces between runs of white space; a leading or trailing run
    // gives an empty first or last piece; empty units give one empty piece.
    std::vector<Units> words() const;
    // The first occurrence of the needle replaced; unchanged when absent.
    Units replacingFirst(const Units& needle, const Units& replacement) const;
    static Units joined(const std::vector<Units>& pieces, const Units& separator);

    friend bool operator==(const Units& x, const Units& y) noexcept { return x.a == y.a; }
    friend bool operator<(const Units& x, const Units& y) noexcept { return x.a < y.a; }

    // Only the length, never the content.
    std::string description() const;
    friend std::ostream& operator<<(std::ostream& os, const Units& u) { return os << u.description(); }
    friend void PrintTo(const Units& u, std::ostream* os) { *os << u.description(); }

    Storage a;

    // ---- Scans over bounds of a buffer the caller keeps alive for the call ----
    // The first position in [from, to) holding `unit`, or `to`.
    static const char16_t* find(const char16_t* from, const char16_t* to, char16_t unit) noexcept;
    // Whether some unit in [from, to) is above `limit`.
    static bool anyAbove(const char16_t* from, const char16_t* to, char16_t limit) noexcept;
};

// The units as a view, good while `u` lives and does not change.
inline std::u16string_view view(const Units& u) noexcept { return {u.data(), u.size()}; }

}  // namespace morvane::detect

template <>
struct std::hash<morvane::detect::Units> {
    // The number of units first, then every unit in order.
    std::size_t operator()(const morvane::detect::Units& u) const noexcept;
};
