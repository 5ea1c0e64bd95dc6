/*
 * Wraps a short secret to a P-256 public key and opens such wraps again. Both directions meet in
 * ecWrapKey, which must see the same shared secret and the same two public keys to give the same
 * AES key. The unwraps differ in how they reach the shared secret, so they pass that step to
 * ecUnwrapWithSecret as a function.
 */
#include "PouchCore/Crypto/KEcWrap.h"

#include <string>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KP256.h"
#include "model/Base64.h"
#include "model/CoreError.h"

namespace morvane {
namespace {

std::span<const std::uint8_t> labelBytes() {
    return {reinterpret_cast<const std::uint8_t*>(kEcWrapLabel.data()), kEcWrapLabel.size()};
}

}  // namespace

SecretBytes ecWrapKey(const SecretBytes& sharedSecret, std::span<const std::uint8_t> ephemeralPublicKey,
                      std::span<const std::uint8_t> recipientPublicKey) {
    // The order is part of the format: ephemeral key first, then recipient key. Two 65-byte keys
    // make a 130-byte salt.
    std::vector<std::uint8_t> salt(ephemeralPublicKey.begin(), ephemeralPublicKey.end());
    salt.insert(salt.end(), recipientPublicKey.begin(), recipientPublicKey.end());
    return hkdfSha256(sharedSecret, salt, labelBytes(), 32);
}

KEcWrap ecWrap(KRandom& random, std::span<const std::uint8_t> recipientPublicKey, const SecretBytes& secret,
               std::span<const std::uint8_t> aad) {
    // A fresh scalar for every wrap gives every wrap its own AES key, even for the same recipient
    // and secret.
    const SecretBytes ephemeral = scalarFromBytes(random.secret(32));
    const std::vector<std::uint8_t> epk = publicKeyOfScalar(ephemeral);
    const SecretBytes shared = ecdh(ephemeral, recipientPublicKey);
    const SecretBytes key = ecWrapKey(shared, epk, recipientPublicKey);
    const std::vector<std::uint8_t> nonce = random.bytes(kAesGcmNonceSize);
    const std::vector<std::uint8_t> sealed =
        secret.withBytes([&](std::span<const std::uint8_t> plain) { return aesGcmSeal(key, nonce, plain, aad); });
    // The ephemeral scalar, the shared secret and the key are wiped as their
    // SecretBytes are released.
    return KEcWrap{base64Encode(epk), base64Encode(nonce), base64Encode(sealed)};
}

SecretBytes ecUnwrapWithSecret(const KEcWrap& wrap, std::span<const std::uint8_t> ownPublicKey,
                               std::span<const std::uint8_t> aad, std::string_view what,
                               const std::function<SecretBytes(std::span<const std::uint8_t>)>& agree) {
    const auto epk = base64Decode(wrap.epk);
    if (!epk || !isP256PublicKey(*epk)) {
        throw CoreError("bad-envelope", "the " + std::string(what) + " has no valid ephemeral key");
    }
    // The agreement runs before n and c are decoded, so its error wins over a wrap that is damaged
    // there as well.
    const SecretBytes shared = agree(*epk);
    // ownPublicKey enters the salt alone. If it is not the key given to ecWrap, the derived key
    // differs and aesGcmOpen fails.
    const SecretBytes key = ecWrapKey(shared, *epk, ownPublicKey);
    const auto nonce = base64Decode(wrap.n);
    const auto sealed = base64Decode(wrap.c);
    if (!nonce || !sealed) throw CoreError("decrypt-failed", "could not open the " + std::string(what));
    return aesGcmOpen(key, *nonce, *sealed, aad, what);
}

SecretBytes ecUnwrapWithScalar(const KEcWrap& wrap, std::span<const std::uint8_t> ownPublicKey,
                               std::span<const std::uint8_t> aad, std::string_view what, const SecretBytes& scalar) {
    return ecUnwrapWithSecret(wrap, ownPublicKey, aad, what,
                              [&](std::span<const std::uint8_t> epk) { return ecdh(scalar, epk); });
}

SecretBytes ecUnwrapWithAgreement(const KEcWrap& wrap, std::span<const std::uint8_t> ownPublicKey,
                                  std::span<const std::uint8_t> aad, std::string_view what, KAgreementKey& key,
                                  AuthContext* context) {
    // The private key stays behind KAgreementKey; this code gets the shared secret back, and
    // context is handed on untouched.
    return ecUnwrapWithSecret(wrap, ownPublicKey, aad, what,
                              [&](std::span<const std::uint8_t> epk) { return key.agree(epk, context); });
}

}  // namespace morvane
