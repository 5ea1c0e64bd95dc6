#pragma once
// Text rules of the list panel's search and order. Search compares folded
// texts: trimmed of horizontal white space at both ends, lower-cased by the
// full Unicode mapping and put in composed form, so canonically equivalent
// spellings meet while accents, widths and syllables must match as written.
// Titles sort case-blind with runs of digits compared by value.

#include <string>
#include <string_view>

namespace morvane::PanelText {

// The text without leading and trailing spaces, tabs and other horizontal
// white space; line breaks stay.
std::string trimHorizontal(std::string_view text);

// Lower-cased (full mapping) and composed; no trimming.
std::string fold(std::string_view text);

// The search text of a typed query: trimmed, then folded.
inline std::string searchText(std::string_view query) { return fold(trimHorizontal(query)); }

// Whether the folded form of `field` holds, or begins with, `q` (already a
// search text). Plain ASCII fields are compared in place.
bool foldedContains(std::string_view field, std::string_view q);
bool foldedStartsWith(std::string_view field, std::string_view q);

// A key whose byte order is the title order; for sorting many titles.
std::string titleKey(std::string_view title);

}  // namespace morvane::PanelText
