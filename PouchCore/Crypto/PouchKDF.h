#pragma once
// Every symmetric key of a pouch is derived here from the root key, a pouch
// key or a password, under fixed texts that tie each key to one use; and the
// associated-data texts that bind the keyring's wraps to their pouch and
// generation. Derived keys come back in SecretBytes, which the caller wipes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Crypto/Argon2.h"
#include "PouchCore/Crypto/KRandom.h"
#include "model/JSONValue.h"
#include "model/SecretBytes.h"

namespace morvane::PouchKDF {

// The fixed derivation and associated-data texts (ASCII), the same on every
// machine.
namespace labels {
inline constexpr std::string_view domain = "morvane/pouch/v1";                   // 16, the HKDF salt
inline constexpr std::string_view keyring = "morvane/pouch/keyring/v1";          // 24
inline constexpr std::string_view keyringMac = "morvane/pouch/keyring-mac/v1";   // 28
inline constexpr std::string_view rootWrap = "morvane/pouch/root-wrap/v1";       // 26
inline constexpr std::string_view prevWrap = "morvane/pouch/prev-wrap/v1";       // 26
inline constexpr std::string_view names = "morvane/pouch/names/v1";              // 22
inline constexpr std::string_view duplicate = "morvane/pouch/duplicate/v1";      // 26
inline constexpr std::string_view values = "morvane/pouch/values/v1";            // 23
inline constexpr std::string_view kek = "morvane/pouch/kek/v1";                  // 20
inline constexpr std::string_view deviceWrap = "morvane/pouch/device-wrap/v1";   // 28
inline constexpr std::string_view recoveryWrap = "morvane/pouch/recovery-wrap/v1";  // 30
inline constexpr std::string_view kekWrap = "morvane/pouch/kek-wrap/v1";         // 25
}  // namespace labels

// Whether a password key is mixed into the KEK.
enum class Mode { nopw, pw };
std::string_view modeText(Mode m);
std::optional<Mode> modeFromText(std::string_view text);
Mode modeFromJSON(const JSONValue& v);  // JSONError for any other text

// An AES-256-GCM seal: the 12-byte nonce and the ciphertext with its tag.
struct SymmetricWrap {
    std::vector<std::uint8_t> n;
    std::vector<std::uint8_t> c;
    friend bool operator==(const SymmetricWrap&, const SymmetricWrap&) = default;
};

// HKDF-SHA256 derivations, 32 bytes each.
SecretBytes keyringKey(const SecretBytes& root, std::string_view pouchId);
SecretBytes keyringMacKey(const SecretBytes& namesKey);
SecretBytes rootWrapKey(const SecretBytes& pouchKey);
SecretBytes prevWrapKey(const SecretBytes& pouchKey);
SecretBytes namesKey(const SecretBytes& pouchKey);
SecretBytes duplicateKey(const SecretBytes& namesKey);
// The values private scalar (48 derived bytes reduced to 1 ... n-1) and the
// 65-byte public key of that scalar.
SecretBytes valuesScalar(const SecretBytes& pouchKey);
std::vector<std::uint8_t> valuesKeyPair(const SecretBytes& pouchKey);

// The KEK from the root key and, when the pouch has a password, the password
// key. bad-input "the root key is 32 bytes" for any other root length.
SecretBytes kek(const SecretBytes& root, const SecretBytes* passwordKey, std::string_view pouchId);

// Argon2id of the password (read in place; non-ASCII text is taken in NFC),
// 32-byte tag. bad-input "the password is not text" for bytes that are not
// UTF-8; Argon2's parameter errors pass through.
SecretBytes passwordKey(const SecretBytes& password, std::span<const std::uint8_t> salt, const Argon2Params& params);

// Associated-data texts: the label and the fields, joined with "|".
std::vector<std::uint8_t> rootWrapAAD(std::string_view pouchId, std::int64_t gen);
std::vector<std::uint8_t> deviceWrapAAD(std::string_view pouchId, std::int64_t gen, std::string_view deviceId);
std::vector<std::uint8_t> recoveryWrapAAD(std::string_view pouchId, std::int64_t gen);

}  // namespace morvane::PouchKDF

namespace morvane {
// `words` list words drawn from the random source, joined with "-".
SecretBytes suggestedPassphrase(KRandom& random, std::size_t words);
}  // namespace morvane
