#pragma once
// Removes unwanted Unicode scalars from a text before it is shown or used as
// a file name: every control character (general category Cc) and every
// scalar of a caller's set. Format characters such as direction marks stay
// unless the set names them.

#include <string>
#include <string_view>
#include <unordered_set>

namespace morvane {

// The text's scalars in order, without controls and without those in
// `dropping`. A malformed UTF-8 sequence stands as U+FFFD.
std::string stripScalars(std::string_view text, const std::unordered_set<char32_t>& dropping);

// The twelve bidirectional formatting characters (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), which can make a name read backwards.
const std::unordered_set<char32_t>& bidiFormattingScalars();

}  // namespace morvane
