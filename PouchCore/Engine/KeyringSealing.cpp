/*
 * Encrypts the keys that a new keyring generation stores, each with AES-GCM under another key. The
 * pouch key goes under the KEK, while the root key and the earlier pouch keys go under two keys
 * derived from the pouch key, so opening the first wrap leads to the rest. Each wrap draws its own
 * nonce and binds the pouch id and generation as associated data.
 */
#include "PouchCore/Engine/KeyringSealing.h"

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/Keyring.h"
#include "model/CoreError.h"

namespace morvane {

// The sealing functions below don't call this, so a caller runs it before them.
void checkKeyringKeySizes(const SecretBytes& pouchKey, const SecretBytes& root, const SecretBytes& kek) {
    if (pouchKey.count() != 32 || root.count() != 32) throw CoreError("bad-input", "keys are 32 bytes");
    if (kek.count() != 32) throw CoreError("bad-input", "a KEK is 32 bytes");
}

// Mode and kdf are part of the associated data, so the wrap opens only with the same settings it
// was sealed with.
PouchKDF::SymmetricWrap sealKekWrap(const SecretBytes& kek, const SecretBytes& pouchKey, std::string_view pouchId,
                                    std::int64_t gen, PouchKDF::Mode mode, const std::optional<KeyringKDF>& kdf,
                                    KRandom& random) {
    PouchKDF::SymmetricWrap wrap;
    wrap.n = random.bytes(12);
    const auto aad = keyringKekWrapAAD(pouchId, gen, mode, kdf);
    wrap.c = pouchKey.withBytes([&](std::span<const std::uint8_t> p) { return aesGcmSeal(kek, wrap.n, p, aad); });
    return wrap;
}

PouchKDF::SymmetricWrap sealRootWrap(const SecretBytes& pouchKey, const SecretBytes& root, std::string_view pouchId,
                                     std::int64_t gen, KRandom& random) {
    PouchKDF::SymmetricWrap wrap;
    wrap.n = random.bytes(12);
    // The derived key is wiped on both ways out, after sealing and before an exception is passed
    // on.
    SecretBytes key = PouchKDF::rootWrapKey(pouchKey);
    try {
        const auto aad = PouchKDF::rootWrapAAD(pouchId, gen);
        wrap.c = root.withBytes([&](std::span<const std::uint8_t> r) { return aesGcmSeal(key, wrap.n, r, aad); });
    } catch (...) {
        key.wipe();
        throw;
    }
    key.wipe();
    return wrap;
}

std::vector<KeyringPrevious> sealPreviousKeys(const SecretBytes& pouchKey,
                                              const std::map<std::int64_t, SecretBytes>& earlier,
                                              std::string_view pouchId, std::int64_t gen, KRandom& random) {
    std::vector<KeyringPrevious> out;
    SecretBytes key = PouchKDF::prevWrapKey(pouchKey);
    try {
        for (const auto& [g, k] : earlier) {  // a std::map: ascending
            // Keeps only generations below the new one: with gen 3 and earlier keys 1, 2 and 3,
            // entries 1 and 2 come out.
            if (g >= gen) continue;
            KeyringPrevious entry;
            entry.gen = g;
            // One derived key seals every entry, so each needs a fresh nonce; GCM loses its
            // protection when a nonce repeats under one key.
            entry.wrap.n = random.bytes(12);
            const auto aad = keyringPreviousWrapAAD(pouchId, gen, g);
            entry.wrap.c =
                k.withBytes([&](std::span<const std::uint8_t> b) { return aesGcmSeal(key, entry.wrap.n, b, aad); });
            out.push_back(std::move(entry));
        }
    } catch (...) {
        key.wipe();
        throw;
    }
    key.wipe();
    return out;
}

}  // namespace morvane
