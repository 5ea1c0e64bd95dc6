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
// system's preferred languages begins with "ko", English otherwise (also when
// the list is empty).
inline Language systemLanguage(const std::vector<std::string>& preferredLanguages) {
    if (!preferredLanguages.empty() && std::string_view(preferredLanguages.front()).starts_with("ko"))
        return Language::ko;
    return Language::en;
}

}  // namespace morvane
