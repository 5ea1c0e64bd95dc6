#pragma once
// The two-language texts the socket dispatchers compose themselves: the
// reasons shown in the owner's confirmation prompt and the generic failure
// message. The rows and the rules come from the words table; this names
// the few the dispatchers use.

#include <cstddef>
#include <string>
#include <string_view>

#include "model/Language.h"
#include "model/LocalizedText.h"

namespace morvane {

enum class DispatchWord {
    reasonCopy,         // "copy {name}"
    reasonCopyEnv,      // "copy {name} as an .env line"
    reasonCopyAccount,  // "copy the account of {name}"
    reasonNextCode,     // "copy the next code from {name}"
    reasonUnlockCopy,   // "open your pouch and copy {name}"
    reasonUnlock,       // "open your pouch"
    errGeneric,         // "Morvane couldn't do that. Nothing changed."
};

class DispatchWords {
public:
    explicit DispatchWords(Language lang) : lang_(lang) {}
    Language lang() const { return lang_; }

    // Both texts of a row.
    static LocalizedText both(DispatchWord word);

    // The row's text in this language with every "{name}" replaced by
    // `name` (inserted as it is); without a name the placeholder stays.
    std::string t(DispatchWord word) const;
    std::string t(DispatchWord word, std::string_view name) const;

    // The prompt reason of a row that holds "{name}": the name cleaned as
    // sanitize() does; when the text would pass `limit` user-perceived
    // characters, the name is cut (never below four characters) and ends in
    // "…" so that the text fits.
    std::string reason(DispatchWord word, std::string_view name, std::size_t limit) const;

    // Drops control characters and the bidirectional formatting characters,
    // then trims white space at both ends.
    static std::string sanitize(std::string_view text);

private:
    Language lang_;
};

}  // namespace morvane
