#pragma once
// The words a failure of the keyring gives the person in an operation's
// answer (see pouchErrorFrom).

#include <functional>
#include <optional>
#include <string_view>

#include "model/LocalizedText.h"

namespace morvane {

// By the keychain's error code ("unavailable": the keyring does not answer;
// "keychain-error": it answered with a refusal or with what could not be
// used); none keeps the plain answer. The agent sets them once, before its
// first operation, to words that say the operation was not done and is the
// person's to try again; pouchErrorFrom then answers such a failure as
// `internal` with them.
using KeyringWords = std::function<std::optional<LocalizedText>(std::string_view code)>;
void setKeyringWords(KeyringWords words);

}  // namespace morvane
