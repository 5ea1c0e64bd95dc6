#pragma once
// The symbol names every surface uses for item kinds, categories and
// actions, so the card, the list panel, the notices and the sheets show the
// same symbol for the same thing. Names resolve to glyphs through
// SymbolTable.

#include <string_view>

#include "model/Category.h"
#include "model/ItemHead.h"
#include "model/ItemKind.h"

namespace morvane::Icons {

inline constexpr std::string_view all = "square.grid.2x2";
inline constexpr std::string_view search = "magnifyingglass";
inline constexpr std::string_view pin = "pin";
inline constexpr std::string_view copy = "doc.on.doc";
inline constexpr std::string_view eye = "eye";
inline constexpr std::string_view window = "sidebar.left";
inline constexpr std::string_view more = "ellipsis";
inline constexpr std::string_view plus = "plus";
inline constexpr std::string_view lock = "lock";
inline constexpr std::string_view warning = "exclamationmark.triangle";
inline constexpr std::string_view info = "info.circle";
inline constexpr std::string_view arrow = "arrow.right";
inline constexpr std::string_view trash = "trash";
inline constexpr std::string_view check = "checkmark";
inline constexpr std::string_view wifi = "wifi";
inline constexpr std::string_view person = "person";
inline constexpr std::string_view code = "chevron.left.forwardslash.chevron.right";
inline constexpr std::string_view cloudOff = "icloud.slash";
inline constexpr std::string_view keyboard = "keyboard";
inline constexpr std::string_view quickLook = "eye.square";
inline constexpr std::string_view save = "square.and.arrow.down";
inline constexpr std::string_view duplicate = "square.on.square";
inline constexpr std::string_view chevronDown = "chevron.down";
inline constexpr std::string_view doc = "doc";

// The symbol of an item kind.
std::string_view kind(ItemKind kind);
// The symbol of a category (the same name the category itself carries).
std::string_view category(Category category);
// The symbol of a stored item: a home-network password (a password in the
// home category with a site, which holds the network's name) shows "wifi";
// every other item shows its kind's symbol.
std::string_view head(const ItemHead& head);

}  // namespace morvane::Icons
