/*
 * Gives a P-256 private scalar the signing and agreement interfaces; sign and agree both read the
 * scalar and change nothing.
 */
#include "PouchCore/Crypto/KSoftwareKey.h"

#include "PouchCore/Crypto/KP256.h"
#include "model/CoreError.h"

namespace morvane {

// The public key is computed from scalar_, not the argument, so scalar_ must stay declared first
// in the class.
KSoftwareKey::KSoftwareKey(const SecretBytes& scalar)
    : scalar_(scalar.copy()), publicKey_(publicKeyOfScalar(scalar_)) {}

KSoftwareKey KSoftwareKey::generate(KRandom& random) {
    // 64 bits beyond the scalar's size keep the reduction's bias negligible.
    const SecretBytes material = random.secret(kP256ScalarSize + 8);
    return KSoftwareKey(scalarFromBytes(material));
}

std::vector<std::uint8_t> KSoftwareKey::publicKey() const { return publicKey_; }

std::vector<std::uint8_t> KSoftwareKey::sign(std::span<const std::uint8_t> message) {
    return signP256WithScalar(scalar_, message);
}

SecretBytes KSoftwareKey::agree(std::span<const std::uint8_t> peerPublicKey, AuthContext* /*context*/) {
    return ecdh(scalar_, peerPublicKey);
}

}  // namespace morvane
