#pragma once
// Which language the surfaces speak: the user's setting when there is one,
// else Korean when the system's first preferred language begins with "ko"
// (in any case), else English. Later entries of the list are never read.

#include <optional>
#include <string>
#include <vector>

#include "model/Language.h"

namespace morvane {

Language preferredLanguage(std::optional<Language> setting, const std::vector<std::string>& preferred);

}  // namespace morvane
