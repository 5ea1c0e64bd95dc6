#pragma once
// The reading side of the sealed-record envelope. openEnvelope checks the
// framing, both canonical documents and the tier rule without decrypting
// anything (the caller verifies the signature with the author's key);
// openContentKey and openEnvelopeContent decrypt with the keys a reader
// offers; openChunkedValue joins the parts of a value after checking that
// every part belongs and is signed by the author.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "PouchCore/Crypto/KEnvelope.h"
#include "model/SecretBytes.h"

namespace morvane {

struct KParsedEnvelope {
    KEnvelopeHeader header;
    std::vector<std::uint8_t> headerBytes;
    std::vector<std::uint8_t> aad;  // contentAAD of the header bytes
    std::vector<KWrap> wraps;
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> ciphertext;
    std::vector<std::uint8_t> signedBytes;  // everything before the signature length
    std::vector<std::uint8_t> signature;
};

// This machine's agreement key for release-tier records.
class KAgreement {
public:
    virtual ~KAgreement() = default;
    virtual std::u16string id() const = 0;
    virtual std::vector<std::uint8_t> publicKey() const = 0;
    virtual SecretBytes agree(std::span<const std::uint8_t> peerPublicKey) = 0;
};

using KGenerationLookup = std::function<std::optional<SecretBytes>(std::int64_t)>;

struct KOpenKeys {
    KGenerationLookup vault;  // empty: none offered
    KGenerationLookup local;
    KAgreement* ec = nullptr;
};

KParsedEnvelope openEnvelope(std::span<const std::uint8_t> record);
SecretBytes openContentKey(const KParsedEnvelope& envelope, const KOpenKeys& keys);
SecretBytes openEnvelopeContent(const KParsedEnvelope& envelope, const KOpenKeys& keys);
// The first part's header and the joined plaintext.
std::pair<KEnvelopeHeader, SecretBytes> openChunkedValue(std::string_view name,
                                                         const std::vector<std::vector<std::uint8_t>>& parts,
                                                         std::span<const std::uint8_t> authorSigningKey,
                                                         const KOpenKeys& keys);

}  // namespace morvane
