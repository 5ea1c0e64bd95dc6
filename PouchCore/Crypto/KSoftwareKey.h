#pragma once
// A P-256 private key held in software: the scalar stays inside, in a
// SecretBytes; the key is used through its signing and agreement handles.

#include <cstdint>
#include <span>
#include <vector>

#include "PouchCore/Crypto/KKeyHandles.h"
#include "PouchCore/Crypto/KRandom.h"
#include "model/SecretBytes.h"

namespace morvane {

class KSoftwareKey final : public KSigningKey, public KAgreementKey {
public:
    // Takes a 32-byte scalar in 1 ... n-1 (the key keeps its own copy);
    // else bad-input "not a P-256 private scalar".
    explicit KSoftwareKey(const SecretBytes& scalar);

    // A new key from 40 random bytes reduced into 1 ... n-1.
    static KSoftwareKey generate(KRandom& random);

    std::vector<std::uint8_t> publicKey() const override;
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) override;
    SecretBytes agree(std::span<const std::uint8_t> peerPublicKey, AuthContext* context) override;

private:
    SecretBytes scalar_;
    std::vector<std::uint8_t> publicKey_;
};

}  // namespace morvane
