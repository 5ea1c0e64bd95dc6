#pragma once
// The engine's small two-language texts built around a title or a number,
// and two byte helpers the item operations share: strict UTF-8 validation
// and joining bytes around a secret without leaving copies.
//
// Errors leave the engine only as PouchError: pouchErrorFrom (model)
// converts an internal CoreError by its code; log lines are PouchLogLine
// (ports), which only literals, integers and codes can build.

#include <cstdint>
#include <span>
#include <string>

#include "model/LocalizedText.h"
#include "model/SecretBytes.h"

namespace morvane {

// The detail of a history line for a changed title: from “<previous>”.
LocalizedText renamedFromText(const std::string& previousTitle);
// The message of the error `full`.
LocalizedText fullText(std::int64_t count);
// "code <number> of <total>", for copying a one-time code.
LocalizedText codeText(std::int64_t number, std::int64_t total);
// The reasons of the confirmations for replacing a value and putting back
// the previous one.
LocalizedText replaceValueReason(const std::string& title);
LocalizedText restorePreviousReason(const std::string& title);

// Well-formed UTF-8 as RFC 3629 defines it: no overlong form, no surrogate,
// nothing above U+10FFFF. The empty range is valid. Reads in place.
bool isValidUTF8(std::span<const std::uint8_t> bytes) noexcept;

// prefix + the secret's bytes + suffix in a new secret. The scratch buffer
// is zeroed before it is released.
SecretBytes joinedSecret(std::span<const std::uint8_t> prefix, const SecretBytes& secret,
                         std::span<const std::uint8_t> suffix);

}  // namespace morvane
