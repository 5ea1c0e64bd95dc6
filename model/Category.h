#pragma once
// The eight shelves into which items are sorted. Each has a number (its
// position plus one, its shortcut digit), a symbol name and a display name.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/EnumText.h"
#include "model/LocalizedText.h"

namespace morvane {

enum class Category { ai, dev, cloud, payments, accounts, home, documents, other };

template <>
struct EnumText<Category> {
    static constexpr EnumNames<Category, 8> names{{{
        {Category::ai, "ai"},
        {Category::dev, "dev"},
        {Category::cloud, "cloud"},
        {Category::payments, "payments"},
        {Category::accounts, "accounts"},
        {Category::home, "home"},
        {Category::documents, "documents"},
        {Category::other, "other"},
    }}};
};

// 1 for ai ... 8 for other.
constexpr std::int64_t categoryNumber(Category c) { return static_cast<std::int64_t>(c) + 1; }

// The category with that number for 1 to 8; none for any other number.
constexpr std::optional<Category> categoryForNumber(std::int64_t number) {
    if (number < 1 || number > 8) return std::nullopt;
    return static_cast<Category>(number - 1);
}

// The name of the symbol image shown for the category.
std::string_view categorySymbol(Category c);

// The display name in both languages.
LocalizedText categoryName(Category c);

}  // namespace morvane
