#pragma once
// The user's preferred languages as the environment lists them: the entries
// of LANGUAGE (colon separated), then LC_ALL, LC_MESSAGES and LANG; "C" and
// "POSIX" name no language and are skipped.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// `getenv` is injectable for tests.
std::vector<std::string> preferredLanguages(
    const std::function<std::optional<std::string>(const char*)>& getenv = {});

}  // namespace morvane
