#pragma once
// HPKE (RFC 9180) in base mode with DHKEM(P-256, HKDF-SHA256) and
// HKDF-SHA256. The system's suite seals with AES-256-GCM; the AEAD is a
// parameter of the context so that AES-128-GCM suites can be run too.
//
// hpkeSeal / hpkeOpen seal one message per context (sequence number 0), which
// is how the engine seals an item's value to the values public key.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "PouchCore/Crypto/KRandom.h"
#include "model/SecretBytes.h"

namespace morvane {

enum class KHpkeAead : std::uint16_t { aes128Gcm = 0x0001, aes256Gcm = 0x0002 };

struct KHpkeSealed {
    std::vector<std::uint8_t> encapsulatedKey;  // 65 bytes, X9.63
    std::vector<std::uint8_t> ciphertext;       // with its 16-byte tag
};

// Seals the value to a P-256 public key, reading it in place from the
// SecretBytes. bad-input "pub_values is not a P-256 public key" for a key
// that is not a P-256 point; seal-failed "HPKE could not seal the value" for
// any later fault. The ephemeral key is drawn from `random`.
KHpkeSealed hpkeSeal(const SecretBytes& value, std::span<const std::uint8_t> recipientPublicKey,
                     std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad, KRandom& random);
// As above, with the system random source.
KHpkeSealed hpkeSeal(const SecretBytes& value, std::span<const std::uint8_t> recipientPublicKey,
                     std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad);

// Opens with the recipient's 32-byte private scalar. Every fault (malformed
// scalar or encapsulated key, wrong key, changed ciphertext, info or AAD) is
// decrypt-failed "could not open the value".
SecretBytes hpkeOpen(std::span<const std::uint8_t> encapsulatedKey, std::span<const std::uint8_t> ciphertext,
                     const SecretBytes& recipientScalar, std::span<const std::uint8_t> info,
                     std::span<const std::uint8_t> aad);

// RFC 9180 DeriveKeyPair for DHKEM(P-256, HKDF-SHA256): the private scalar
// derived from input keying material. Fault: bad-input "HPKE could not derive
// a key pair" (a 2^-32-rare run of 256 rejected candidates).
SecretBytes hpkeDeriveKeyPair(std::span<const std::uint8_t> ikm);

// An HPKE base-mode context for one direction. Nonces follow the sequence
// number, which advances on each successful seal or open.
class KHpkeContext {
public:
    // The agreement a recipient runs with the encapsulated key; gives the raw
    // ECDH secret or throws.
    using Agree = std::function<SecretBytes(std::span<const std::uint8_t> encapsulatedKey)>;

    // Sender set-up with the given ephemeral scalar (drawn or derived by the
    // caller); gives the encapsulated key through `encapsulatedKey`.
    // Faults are CoreError bad-input (a recipient or ephemeral key that is not
    // valid).
    static KHpkeContext setupBaseSender(std::span<const std::uint8_t> recipientPublicKey,
                                        const SecretBytes& ephemeralScalar, std::span<const std::uint8_t> info,
                                        KHpkeAead aead, std::vector<std::uint8_t>& encapsulatedKey);
    // Recipient set-up: `agree` computes DH(skR, enc); `recipientPublicKey` is
    // pkR. An encapsulated key that is not a P-256 point is bad-input "the
    // peer key is not a P-256 public key"; errors of `agree` pass through.
    static KHpkeContext setupBaseRecipient(std::span<const std::uint8_t> encapsulatedKey, const Agree& agree,
                                           std::span<const std::uint8_t> recipientPublicKey,
                                           std::span<const std::uint8_t> info, KHpkeAead aead);

    // The ciphertext with its tag; seal-failed "HPKE could not seal the value"
    // once the sequence number is used up.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);
    // Gives nothing on any fault; the sequence number moves only on success.
    std::optional<SecretBytes> open(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> aad);

    // The key schedule's outputs, for checks against published vectors.
    const SecretBytes& key() const noexcept { return key_; }
    const std::vector<std::uint8_t>& baseNonce() const noexcept { return baseNonce_; }
    const SecretBytes& exporterSecret() const noexcept { return exporterSecret_; }
    const SecretBytes& sharedSecret() const noexcept { return sharedSecret_; }
    std::uint64_t sequence() const noexcept { return sequence_; }

private:
    KHpkeContext(KHpkeAead aead, const SecretBytes& sharedSecret, std::span<const std::uint8_t> info);
    std::vector<std::uint8_t> nonceFor(std::uint64_t sequence) const;

    SecretBytes sharedSecret_;
    SecretBytes key_;
    std::vector<std::uint8_t> baseNonce_;
    SecretBytes exporterSecret_;
    std::uint64_t sequence_ = 0;
};

}  // namespace morvane
