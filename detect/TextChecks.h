#pragma once
// Plain text tests shared by the pipeline, the splitter, the signals and the
// verdicts. Letter and digit tests are ASCII only.

#include <cstddef>

#include "detect/Units.h"

namespace morvane::detect {

// Counts over the units of a text, and alphabet flags.
struct CharStats {
    std::size_t count = 0;      // all units
    std::size_t digits = 0;     // 0-9
    std::size_t capitals = 0;   // A-Z
    std::size_t smalls = 0;     // a-z
    std::size_t blanks = 0;     // U+0009..U+000D and U+0020
    std::size_t lineFeeds = 0;  // U+000A (also counted among the blanks)
    std::size_t equals = 0;     // "="
    bool hexLower = false;      // not empty, only 0-9 a-f
    bool hexUpper = false;      // not empty, only 0-9 A-F
    bool alnum = false;         // not empty, only ASCII letters and digits
    bool base64 = false;        // not empty, A-Za-z0-9+/=, "=" only at the end, at most two
    bool base64url = false;     // not empty, A-Za-z0-9-_
    bool base32 = false;        // not empty, A-Z 2-7
    bool plusOrSlash = false;   // some "+" or "/"
    bool dashOrUnderscore = false;  // some "-" or "_"

    friend bool operator==(const CharStats&, const CharStats&) = default;
};

enum class Alphabet { digits, hexLower, hexUpper, alnum, base64url, base64, other };

namespace TextChecks {

CharStats stats(const Units& text) noexcept;
// The first that holds of: digits, hexLower, hexUpper, alnum, base64url,
// base64; otherwise other.
Alphabet alphabet(const Units& text) noexcept;
// A NUL among the first 8,192 units, or more than 5 % of them control units
// (below U+0020 other than TAB, LF, FF, CR) or U+FFFD. Empty is not binary.
bool isBinary(const Units& text) noexcept;
// Bytes the text takes in UTF-8 (a surrogate pair 4, a lone surrogate 3).
std::size_t utf8Count(const Units& text) noexcept;
// 1 to 128 units: an ASCII letter or "_", then letters, digits or "_".
bool isIdentifier(const Units& text) noexcept;

}  // namespace TextChecks
}  // namespace morvane::detect
