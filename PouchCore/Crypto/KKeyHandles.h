#pragma once
// Private keys are reached only through handles: a signing key signs, an
// agreement key agrees, neither hands out its scalar. Software keys
// (KSoftwareKey) and this machine's device keys implement them.

#include <cstdint>
#include <span>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane {

// A confirmation of the owner's presence, made by the presence port. The
// cryptographic core only passes it through to the key that asks for one.
class AuthContext;

class KSigningKey {
public:
    virtual ~KSigningKey() = default;
    // X9.63 uncompressed, 65 bytes.
    virtual std::vector<std::uint8_t> publicKey() const = 0;
    // DER ECDSA P-256 signature over SHA-256 of the message. Throws CoreError.
    virtual std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) = 0;
};

class KAgreementKey {
public:
    virtual ~KAgreementKey() = default;
    // X9.63 uncompressed, 65 bytes.
    virtual std::vector<std::uint8_t> publicKey() const = 0;
    // The raw ECDH secret (32 bytes) with the peer key. `context` is the
    // presence confirmation a protected key asks for, or null; keys that need
    // none ignore it. A peer key that is not a P-256 point is bad-input
    // "the peer key is not a P-256 public key". Throws CoreError.
    virtual SecretBytes agree(std::span<const std::uint8_t> peerPublicKey, AuthContext* context) = 0;
};

}  // namespace morvane
