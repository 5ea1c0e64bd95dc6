/*
 * Cuts a name to the limit in user-perceived characters, or copies it whole when it already fits.
 */
#include "PouchUI/Core/Card/CardFieldRules.h"

#include "PouchUI/Core/Words/UserCharacters.h"

namespace morvane::CardFieldRules {

std::string limitedName(std::string_view name) {
    if (userCharactersAtMost(name, nameLimit)) return std::string(name);
    return userCharacterPrefix(name, nameLimit);
}

}  // namespace morvane::CardFieldRules
