#pragma once
// The symmetric wraps a new keyring generation carries: the pouch key under
// the KEK, the root key under the pouch key's root-wrap key, and the earlier
// pouch keys under its previous-wrap key. Scratch keys are wiped here.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Crypto/KeyringInner.h"
#include "PouchCore/Crypto/PouchKDF.h"
#include "model/SecretBytes.h"

namespace morvane {

// CoreError "bad-input" unless the pouch key and root key are 32 bytes and
// the KEK is 32 bytes.
void checkKeyringKeySizes(const SecretBytes& pouchKey, const SecretBytes& root, const SecretBytes& kek);

// 12 random bytes, then AES-256-GCM of the pouch key under the KEK with the
// KEK-wrap associated data of (pouch id, generation, mode, kdf).
PouchKDF::SymmetricWrap sealKekWrap(const SecretBytes& kek, const SecretBytes& pouchKey, std::string_view pouchId,
                                    std::int64_t gen, PouchKDF::Mode mode, const std::optional<KeyringKDF>& kdf,
                                    KRandom& random);

// 12 random bytes, then AES-256-GCM of the root key under the pouch key's
// root-wrap key with the root-wrap associated data.
PouchKDF::SymmetricWrap sealRootWrap(const SecretBytes& pouchKey, const SecretBytes& root, std::string_view pouchId,
                                     std::int64_t gen, KRandom& random);

// One entry per earlier generation, ascending, each sealed under the new
// pouch key's previous-wrap key for generation `gen`.
std::vector<KeyringPrevious> sealPreviousKeys(const SecretBytes& pouchKey, const std::map<std::int64_t, SecretBytes>& earlier,
                                              std::string_view pouchId, std::int64_t gen, KRandom& random);

}  // namespace morvane
