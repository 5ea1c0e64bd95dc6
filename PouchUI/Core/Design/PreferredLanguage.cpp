/*
 * Chooses one language by checking the setting, then the first system entry.
 */
#include "PouchUI/Core/Design/PreferredLanguage.h"

#include <cctype>

namespace morvane {

Language preferredLanguage(std::optional<Language> setting, const std::vector<std::string>& preferred) {
    if (setting) return *setting;
    if (preferred.empty()) return Language::en;
    const std::string& first = preferred.front();
    // The size test must come first, as it guards both index reads; the casts keep tolower defined
    // for negative chars.
    if (first.size() >= 2 && std::tolower(static_cast<unsigned char>(first[0])) == 'k' &&
        std::tolower(static_cast<unsigned char>(first[1])) == 'o')
        return Language::ko;
    return Language::en;
}

}  // namespace morvane
