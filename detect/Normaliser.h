#pragma once
// Repairs the debris people copy around a secret: a byte-order mark, Windows
// line ends, zero-width characters, surrounding white space, enclosing
// quotes, an authorisation header and its scheme. Each repair is recorded as
// a NormalizeStep. Also offers two more aggressive repairs that the pipeline
// tries only when no rule recognised a value.

#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/Units.h"

namespace morvane::detect {

enum class NormalizeOp { bom, zeroWidth, crlf, trim, quotes, bearer, exportLine, assignment, label, joined };

// The raw value ("bom", "zeroWidth", ..., "export", ...).
std::string_view rawValue(NormalizeOp op) noexcept;
std::optional<NormalizeOp> normalizeOpFromRaw(std::string_view raw) noexcept;

struct NormalizeStep {
    NormalizeOp op;
    std::optional<Units> name;  // export and assignment only
    std::optional<long> count;  // crlf, zeroWidth and joined only

    friend bool operator==(const NormalizeStep&, const NormalizeStep&) = default;
    friend void PrintTo(const NormalizeStep& s, std::ostream* os) {
        *os << rawValue(s.op);
        if (s.name) *os << " " << *s.name;
        if (s.count) *os << "(" << *s.count << ")";
    }
};

namespace Normalize {

struct Result {
    Units text;
    std::vector<NormalizeStep> steps;
};

struct Repair {
    Units text;
    NormalizeStep step;
};

// Byte-order mark, line ends, zero-width units, trim; then, for one-line
// texts only, enclosing quotes and an authorisation scheme.
Result run(const Units& text);
// The same, taking the text over instead of copying it; what it replaces is
// wiped as it is released.
Result run(Units&& text);
// At most two: every zero-width unit removed (zeroWidth), then every blank
// removed when the result keeps more than 15 units (joined).
std::vector<Repair> repairs(const Units& value);
// Zero-width units at a word boundary removed; those inside a word kept.
std::pair<Units, long> stripZeroWidth(const Units& text);
// The inner text of one pair of enclosing quotes, or none.
std::optional<Units> unquote(const Units& text);
// The credential after an optional "authorization:" and a scheme
// ("bearer ", "token ", "bot "), or none.
std::optional<Units> stripScheme(const Units& text);

// U+200B, U+200C, U+200D, U+00AD, U+2060, U+FEFF.
bool isZeroWidth(char16_t u) noexcept;

}  // namespace Normalize
}  // namespace morvane::detect
