#pragma once
// The grouping of a value shown in clear for a moment: one space before
// every character (extended grapheme cluster) whose position, counted from
// 0, is a positive multiple of the group size. The card groups by 4, the
// reveal sheet by 5. A character made of several code points stays whole.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane::PeekFormat {

// `size` below 1 is taken as 1.
std::string grouped(std::string_view text, int size);
// The same for a secret: the result is a new secret buffer, and no
// ordinary string holds the text on the way.
SecretBytes grouped(const SecretBytes& text, int size);

// The byte offset at which each user-perceived character of UTF-8 text
// ends, in order.
std::vector<std::size_t> characterEnds(std::string_view text);

}  // namespace morvane::PeekFormat
