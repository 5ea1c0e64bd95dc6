#pragma once
// The two languages of every text the system shows.

#include <string>
#include <string_view>
#include <vector>

#include "model/EnumText.h"

namespace morvane {

enum class Language { en, ko };

template <>
struct EnumText<Language> {
    static constexpr EnumNames<Language, 2> names{{{{Language::en, "en"}, {Language::ko, "ko"}}}};
};

// The language that following the system means: Korean when the first of the
// system's preferred languages begins with "ko" in any letter case, English
// otherwise (also when the list is empty). Only the first tag counts.
inline Language systemLanguage(const std::vector<std::string>& preferredLanguages) {
    if (preferredLanguages.empty()) return Language::en;
    const std::string_view first = preferredLanguages.front();
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (first.size() >= 2 && lower(first[0]) == 'k' && lower(first[1]) == 'o') return Language::ko;
    return Language::en;
}

}  // namespace morvane
