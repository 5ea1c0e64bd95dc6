#pragma once
// The two-language texts the agent's entry and closed mode show: the closed
// status item's title and reasons, its menu items, and the warning shown
// when the detector's rules did not load. The rows come from the words
// table; this names the few the agent's entry uses.

#include <string>
#include <string_view>

#include "model/Language.h"
#include "model/LocalizedText.h"

namespace morvane {

enum class AgentWord {
    closedTitle,
    closedKeychain,
    closedKeychainRefused,
    closedKeychainError,
    closedUnlock,
    closedFolder,
    closedOther,
    opKeychainNoAnswer,
    opKeychainError,
    rulesMissingTitle,
    rulesMissingBody,
    tryAgain,
    menuOpen,
    menuQuit,
};

class AgentWords {
public:
    // The product's web site host named in the download hints.
    static constexpr std::string_view webHost = "morvane.app";

    // Both texts of a row.
    static LocalizedText both(AgentWord word);
    // The row's text in one language.
    static std::string t(AgentWord word, Language language);
};

}  // namespace morvane
