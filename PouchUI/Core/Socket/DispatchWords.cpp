#include "PouchUI/Core/Socket/DispatchWords.h"

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

namespace {

WordKey keyOf(DispatchWord word) {
    switch (word) {
        case DispatchWord::reasonCopy: return WordKey::reasonCopy;
        case DispatchWord::reasonCopyEnv: return WordKey::reasonCopyEnv;
        case DispatchWord::reasonCopyAccount: return WordKey::reasonCopyAccount;
        case DispatchWord::reasonNextCode: return WordKey::reasonNextCode;
        case DispatchWord::reasonUnlockCopy: return WordKey::reasonUnlockCopy;
        case DispatchWord::reasonUnlock: return WordKey::reasonUnlock;
        case DispatchWord::errGeneric: return WordKey::errGeneric;
    }
    return WordKey::errGeneric;
}

}  // namespace

LocalizedText DispatchWords::both(DispatchWord word) { return Words::both(keyOf(word)); }

std::string DispatchWords::t(DispatchWord word) const { return Words(lang_).t(keyOf(word)); }

std::string DispatchWords::t(DispatchWord word, std::string_view name) const {
    return Words(lang_).t(keyOf(word), {{"name", name}});
}

std::string DispatchWords::sanitize(std::string_view text) { return Words::sanitize(text); }

std::string DispatchWords::reason(DispatchWord word, std::string_view name, std::size_t limit) const {
    return Words(lang_).reason(keyOf(word), name, limit);
}

}  // namespace morvane
