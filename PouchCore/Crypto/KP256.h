#pragma once
// P-256 operations on the system's byte formats: public keys as 65-byte X9.63
// uncompressed points, private scalars as 32 big-endian bytes in a
// SecretBytes, signatures as DER ECDSA over SHA-256, shared secrets as the
// raw 32-byte x-coordinate.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane {

inline constexpr std::size_t kP256PublicKeySize = 65;
inline constexpr std::size_t kP256ScalarSize = 32;

// n - 1, the group order minus one, big-endian.
const std::array<std::uint8_t, 32>& p256OrderMinusOne();

// True exactly when the bytes are 65 long, start with 0x04 and name a point
// on the curve.
bool isP256PublicKey(std::span<const std::uint8_t> bytes) noexcept;

// The public key of a 32-byte scalar in 1 ... n-1; else bad-input
// "not a P-256 private scalar".
std::vector<std::uint8_t> publicKeyOfScalar(const SecretBytes& scalar);

// A valid scalar from at least 32 bytes of key material: (c mod (n-1)) + 1
// over all the input bytes, computed without branching on them. Fewer than
// 32 bytes: bad-input "a P-256 scalar needs 32 bytes".
SecretBytes scalarFromBytes(std::span<const std::uint8_t> material);
SecretBytes scalarFromBytes(const SecretBytes& material);

// Raw ECDH secret. A peer key that fails isP256PublicKey: bad-input "the peer
// key is not a P-256 public key"; any other fault (a scalar that is not 32
// bytes or not in 1 ... n-1): bad-input "ECDH failed".
SecretBytes ecdh(const SecretBytes& scalar, std::span<const std::uint8_t> peerPublicKey);

// ECDSA P-256 over SHA-256 of the message with a DER signature. False (never
// a throw) for a key that is not a P-256 point, a signature that is not
// strict DER, or a signature that does not verify.
bool verifyP256Signature(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> derSignature) noexcept;

// DER ECDSA P-256 signature over SHA-256 of the message with a software
// scalar. Used by software key handles; nothing else signs with a raw scalar.
// Fault: port-failed "the signing key could not sign".
std::vector<std::uint8_t> signP256WithScalar(const SecretBytes& scalar, std::span<const std::uint8_t> message);

}  // namespace morvane
