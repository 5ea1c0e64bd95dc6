#pragma once
// EC key wrap: a short secret (a 32-byte content or pouch key) encrypted to
// a P-256 public key. An ephemeral key agrees with the recipient's key; HKDF
// over the shared secret, salted with both public keys, gives the AES-256-GCM
// key that seals the secret under the caller's AAD.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Crypto/KKeyHandles.h"
#include "PouchCore/Crypto/KRandom.h"
#include "model/SecretBytes.h"

namespace morvane {

// The three texts are standard base64 with padding.
struct KEcWrap {
    std::string epk;  // ephemeral public key, X9.63, 65 bytes
    std::string n;    // AES-GCM nonce, 12 bytes
    std::string c;    // ciphertext followed by the 16-byte tag

    friend bool operator==(const KEcWrap&, const KEcWrap&) = default;
};

// The HKDF info of the wrapping key (18 ASCII bytes, used for nothing else).
inline constexpr std::string_view kEcWrapLabel = "morvane/ec-wrap/v1";

// Wraps `secret` to `recipientPublicKey`. Passes on the errors of the random
// source, ecdh (bad-input "the peer key is not a P-256 public key") and
// aesGcmSeal.
KEcWrap ecWrap(KRandom& random, std::span<const std::uint8_t> recipientPublicKey, const SecretBytes& secret,
               std::span<const std::uint8_t> aad);

// HKDF-SHA256(ikm = shared secret, salt = epk || recipient key, info = label),
// 32 bytes.
SecretBytes ecWrapKey(const SecretBytes& sharedSecret, std::span<const std::uint8_t> ephemeralPublicKey,
                      std::span<const std::uint8_t> recipientPublicKey);

// The unwraps. `ownPublicKey` is the key the secret was wrapped to; `what`
// names the wrap in messages. An epk that is not base64 or not a P-256 point
// is bad-envelope "the " + what + " has no valid ephemeral key" (checked
// before any agreement); an undecodable n or c, a wrong key or a changed AAD
// is decrypt-failed "could not open the " + what. Errors of the agreement
// pass through unchanged.
SecretBytes ecUnwrapWithScalar(const KEcWrap& wrap, std::span<const std::uint8_t> ownPublicKey,
                               std::span<const std::uint8_t> aad, std::string_view what, const SecretBytes& scalar);
SecretBytes ecUnwrapWithAgreement(const KEcWrap& wrap, std::span<const std::uint8_t> ownPublicKey,
                                  std::span<const std::uint8_t> aad, std::string_view what, KAgreementKey& key,
                                  AuthContext* context);
// `agree` maps the ephemeral public key to the shared secret.
SecretBytes ecUnwrapWithSecret(const KEcWrap& wrap, std::span<const std::uint8_t> ownPublicKey,
                               std::span<const std::uint8_t> aad, std::string_view what,
                               const std::function<SecretBytes(std::span<const std::uint8_t>)>& agree);

}  // namespace morvane
