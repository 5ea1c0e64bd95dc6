#pragma once
// Text work on secret values for the sheets, done inside SecretBytes so
// that nothing derived from a value lands in a std::string: decoding with
// replacement characters, trimming, splitting codes into lines, counting
// user-perceived characters, the reveal sheet's groups of four and the
// recovery key's display form.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane {

// The bytes as well-formed UTF-8: every malformed sequence becomes U+FFFD.
SecretBytes sheetDecodeLossy(const SecretBytes& value);

// Leading and trailing white space and line breaks (every Unicode space
// separator, tab, LF, VT, FF, CR, NEL, U+2028, U+2029) removed.
SecretBytes sheetTrimmed(const SecretBytes& value);

// The lines of a codes value: split at every character whose first scalar
// is a line break (LF, VT, FF, CR, so CR LF once, NEL, U+2028, U+2029);
// empty lines dropped, lines not trimmed. Malformed bytes are replaced.
std::vector<SecretBytes> sheetCodeLines(const SecretBytes& value);

// User-perceived characters (extended grapheme clusters) of UTF-8 bytes;
// malformed bytes count as replacement characters.
std::size_t sheetCharacterCount(const SecretBytes& value);

// The colour class of a character, judged by its first scalar.
enum class ValueTint { digit, letter, other };
ValueTint valueTint(char32_t firstScalar);

// One coloured run of a grouped value: `length` bytes from `offset` of the
// decoded value, drawn in `tint`; `spaceBefore` puts one uncoloured space
// in front of it (before characters 4, 8, 12, …).
struct GroupRun {
    std::size_t offset = 0;
    std::size_t length = 0;
    ValueTint tint = ValueTint::other;
    bool spaceBefore = false;
    friend bool operator==(const GroupRun&, const GroupRun&) = default;
};

// The runs of a value (well-formed UTF-8, as sheetDecodeLossy gives):
// characters in runs of one tint, a run closed at every fourth character.
std::vector<GroupRun> groupedRuns(const SecretBytes& decoded);

// A code written in groups of `size` characters with one space between.
SecretBytes sheetGroupedEvery(const SecretBytes& code, std::size_t size);

// The recovery key as the sheet shows it: every "-" becomes two spaces.
SecretBytes recoveryKeyDisplay(const SecretBytes& key);

// Joins the parts with the separator between them.
SecretBytes sheetJoined(const std::vector<SecretBytes>& parts, const char* separator);

}  // namespace morvane
