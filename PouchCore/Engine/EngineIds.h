#pragma once
// The ids the engine mints: history line ids and undo tokens (26 characters
// of lower-case base32 from 16 random bytes) and, when the random source
// fails, the text of a fresh random UUID in lower case.

#include <string>

#include "PouchCore/Crypto/KRandom.h"

namespace morvane {

// A version-4 UUID in its usual 36-character form, lower case. Drawn from
// the system random source, falling back to the standard library's device
// when that fails; never throws.
std::string newUUIDText();

// The lower-case base32 text of 16 bytes from `random` (26 characters), or
// newUUIDText() when the source throws.
std::string newRecordStyleId(KRandom& random);

}  // namespace morvane
