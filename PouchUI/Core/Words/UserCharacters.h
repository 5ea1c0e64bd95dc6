#pragma once
// Lengths of UTF-8 text in user-perceived characters (extended grapheme
// clusters), the unit in which the socket's limits and the prompt texts
// count.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The byte offset where each user-perceived character of the text ends, in
// order. Throws std::runtime_error when text segmentation is unavailable.
std::vector<std::size_t> userCharacterEnds(std::string_view text);

// The number of user-perceived characters of the text.
std::size_t userCharacterCount(std::string_view text);

// True when the text has at most `limit` user-perceived characters. Text of
// at most `limit` bytes is decided without segmenting it.
bool userCharactersAtMost(std::string_view text, std::size_t limit);

// The first `count` user-perceived characters of the text (all of it when
// it is shorter).
std::string userCharacterPrefix(std::string_view text, std::size_t count);

}  // namespace morvane
