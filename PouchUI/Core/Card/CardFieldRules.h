#pragma once
// The rules the card's text fields keep, free of any toolkit: the secure
// value field takes at most one character per edit (typing one, deleting),
// so a paste, a drop, an input-method commit of several characters or a
// middle-click paste never lands in it in one step and goes to the card as
// a new capture instead; the name field holds at most 60 characters.
// Characters are user-perceived ones (extended grapheme clusters).

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane::CardFieldRules {

inline constexpr std::size_t nameLimit = 60;
// Texts pasted through a field's editor are taken up to this many UTF-8
// bytes; a longer one is refused as too much text.
inline constexpr std::size_t editorPasteMax = 1'048'576;

// Whether the secure field lets an edit through that inserts text of
// `characters` characters (0 for a deletion). Text the program itself sets
// (`settingContent`) always passes.
constexpr bool valueFieldAccepts(std::size_t characters, bool settingContent) {
    return settingContent || characters < 2;
}

// The name cut to its first 60 characters; whole when it is not longer.
std::string limitedName(std::string_view name);

}  // namespace morvane::CardFieldRules
