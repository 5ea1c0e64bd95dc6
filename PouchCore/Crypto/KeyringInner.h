#pragma once
// The sealed inner part of a keyring record: the password mode and its KDF
// record, the KEK wrap of the pouch key, the member machines with their
// device wraps, the values public key, the recovery public key, the wraps of
// earlier pouch keys and the ids of removed machines. Its JSON is canonical
// when written; when read it is checked field by field (not for canonical
// form) and members with other keys are ignored.
//
// Also here: the JSON forms of the two wrap shapes that both parts of the
// keyring carry, and their lenient readers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Crypto/Argon2.h"
#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/KJSON.h"
#include "PouchCore/Crypto/PouchKDF.h"

namespace morvane {

// How the password key is made: Argon2id with these costs and this salt
// (at least 16 bytes).
struct KeyringKDF {
    Argon2Params params;
    std::vector<std::uint8_t> salt;
    friend bool operator==(const KeyringKDF&, const KeyringKDF&) = default;
};

// A member machine.
struct KeyringDevice {
    std::string id;                         // 1 to 64 scalars
    std::vector<std::uint8_t> signPublic;   // X9.63, 65 bytes
    std::vector<std::uint8_t> agreePublic;  // X9.63, 65 bytes
    std::int64_t joinedAt = 0;              // milliseconds since 1970
    KEcWrap wrap;                           // the pouch key wrapped to agreePublic

    // {"agree", "id", "joined", "sign", "wrap"}. Throws CoreError "bad-input"
    // when the id is not well-formed UTF-8.
    KJSON kjson() const;
    friend bool operator==(const KeyringDevice&, const KeyringDevice&) = default;
};

// A machine to be made a member before its device wrap exists.
struct KeyringMember {
    std::string id;
    std::vector<std::uint8_t> signPublic;
    std::vector<std::uint8_t> agreePublic;
    std::int64_t joinedAt = 0;
    friend bool operator==(const KeyringMember&, const KeyringMember&) = default;
};

// The pouch key of generation `gen`, sealed under the prev-wrap key of the
// keyring's own generation.
struct KeyringPrevious {
    std::int64_t gen = 0;
    PouchKDF::SymmetricWrap wrap;
    friend bool operator==(const KeyringPrevious&, const KeyringPrevious&) = default;
};

struct KeyringInner {
    PouchKDF::Mode mode = PouchKDF::Mode::nopw;
    std::optional<KeyringKDF> kdf;  // present exactly when mode is pw
    PouchKDF::SymmetricWrap kek;    // the pouch key sealed under the KEK
    std::vector<KeyringDevice> devices;
    std::vector<std::uint8_t> valuesPublic;                   // 65 bytes
    std::optional<std::vector<std::uint8_t>> recoveryPublic;  // 65 bytes
    std::optional<std::string> recoveryBy;                    // only with recoveryPublic
    std::vector<KeyringPrevious> previous;
    std::vector<std::string> removed;

    // Reads the inner JSON bytes. Every failure is bad-keyring
    // "the keyring's inner part is malformed".
    static KeyringInner parse(std::span<const std::uint8_t> bytes);

    // The inner JSON object; "kdf", "recoveryPublic" and "recoveryBy" only
    // when present. Throws CoreError "bad-input" for a text that is not
    // well-formed UTF-8.
    KJSON kjson() const;

    // The first member with that id, or nothing.
    std::optional<KeyringDevice> device(std::string_view id) const;

    friend bool operator==(const KeyringInner&, const KeyringInner&) = default;
};

// {"c": base64, "n": base64}.
KJSON symmetricWrapKJSON(const PouchKDF::SymmetricWrap& wrap);
// {"c", "epk", "n"}: the three texts as held, not re-encoded. Throws
// CoreError "bad-input" when one is not well-formed UTF-8.
KJSON ecWrapKJSON(const KEcWrap& wrap);

// An object with exactly the members "n" and "c", both standard base64,
// "n" decoding to 12 bytes; else nothing. Never fails.
std::optional<PouchKDF::SymmetricWrap> parseSymmetricWrap(const KJSON* value);
// An object with exactly the members "epk", "n" and "c", all strings (their
// base64 is not decoded here); else nothing. Never fails.
std::optional<KEcWrap> parseEcWrap(const KJSON* value);

// The UTF-8 form of a JSON string when it is well-formed text (no lone
// surrogate) of `min` to `max` scalars; else nothing. Record texts are held
// as UTF-8, so a text that cannot be held without loss is refused.
std::optional<std::string> kjsonText(const KJSON* value, std::size_t min, std::size_t max);

}  // namespace morvane
