/*
 * Looks up the agent's few texts in the shared words table by mapping each AgentWord to the
 * WordKey of the same name. Both public methods go through that one mapping, so a new AgentWord
 * needs its case there before either can return its text.
 */
#include "MorvaneAgent/AgentWords.h"

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

namespace {

WordKey keyOf(AgentWord word) {
    switch (word) {
        case AgentWord::closedTitle: return WordKey::closedTitle;
        case AgentWord::closedKeychain: return WordKey::closedKeychain;
        case AgentWord::closedKeychainRefused: return WordKey::closedKeychainRefused;
        case AgentWord::closedKeychainError: return WordKey::closedKeychainError;
        case AgentWord::closedUnlock: return WordKey::closedUnlock;
        case AgentWord::closedFolder: return WordKey::closedFolder;
        case AgentWord::closedOther: return WordKey::closedOther;
        case AgentWord::opKeychainNoAnswer: return WordKey::opKeychainNoAnswer;
        case AgentWord::opKeychainError: return WordKey::opKeychainError;
        case AgentWord::rulesMissingTitle: return WordKey::rulesMissingTitle;
        case AgentWord::rulesMissingBody: return WordKey::rulesMissingBody;
        case AgentWord::tryAgain: return WordKey::tryAgain;
        case AgentWord::menuOpen: return WordKey::menuOpen;
        case AgentWord::menuQuit: return WordKey::menuQuit;
    }
    // A value no case names gets the closedOther text, so the function has a result on every path.
    return WordKey::closedOther;
}

}  // namespace

// Stops the build if the host named here and the one in the words table drift apart.
static_assert(AgentWords::webHost == Words::webHost);

LocalizedText AgentWords::both(AgentWord word) { return Words::both(keyOf(word)); }

std::string AgentWords::t(AgentWord word, Language language) { return Words(language).t(keyOf(word)); }

}  // namespace morvane
