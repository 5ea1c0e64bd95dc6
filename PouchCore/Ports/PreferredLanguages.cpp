/*
 * Gathers the language entries in order of preference, passing each through one filter. Entries
 * keep their full form, such as de_DE.UTF-8, and duplicates stay.
 */
#include "PouchCore/Ports/PreferredLanguages.h"

#include <cstdlib>

namespace morvane {

std::vector<std::string> preferredLanguages(const std::function<std::optional<std::string>(const char*)>& getenv) {
    auto get = [&](const char* name) -> std::optional<std::string> {
        if (getenv) return getenv(name);
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    std::vector<std::string> out;
    auto push = [&](const std::string& entry) {
        if (entry.empty() || entry == "C" || entry == "POSIX" || entry.starts_with("C.")) return;
        out.push_back(entry);
    };
    if (auto list = get("LANGUAGE")) {
        std::size_t start = 0;
        // For "de:en" start goes 0, 3, 6 and the loop ends past the size of 5. An empty list runs
        // once, and push drops the empty entry.
        while (start <= list->size()) {
            std::size_t end = list->find(':', start);
            if (end == std::string::npos) end = list->size();
            push(list->substr(start, end - start));
            start = end + 1;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto v = get(name)) push(*v);
    }
    return out;
}

}  // namespace morvane
