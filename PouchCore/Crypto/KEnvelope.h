#pragma once
// The sealed-record envelope: every record written to the local store and to
// the cloud. A clear canonical-JSON header (what the record is, so sync can
// route it unopened), wraps of a fresh content key, the AES-256-GCM
// ciphertext of the plaintext padded to a bucket, and the writer's ECDSA
// signature over everything before it.
//
//   "MVN2" | H(4) header | W(4) wraps | nonce(12) | C(4) ciphertext | S(2) signature
//
// The header is bound into the AAD of the content and of every wrap, so a
// header cannot be moved onto other content and a wrap cannot be moved to
// another record or relabelled.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "PouchCore/Crypto/KJSON.h"
#include "PouchCore/Crypto/KRandom.h"
#include "model/SecretBytes.h"

namespace morvane {

inline constexpr std::array<std::uint8_t, 4> kEnvelopeMagic = {0x4D, 0x56, 0x4E, 0x32};  // "MVN2"
inline constexpr std::size_t kEnvelopeMaxHeader = 4096;
inline constexpr std::size_t kEnvelopeMaxWraps = 65536;
inline constexpr std::size_t kEnvelopeMaxCiphertext = 716816;
inline constexpr std::size_t kEnvelopeMaxSignature = 80;
inline constexpr std::size_t kEnvelopeMaxWrapCount = 64;
// The label at the front of every wrap's AAD (15 ASCII bytes).
inline constexpr std::string_view kEnvelopeWrapLabel = "morvane/wrap/v1";

struct KChunk {
    std::int64_t index = 0;  // 0 for the first part
    std::int64_t count = 0;  // at least 2
    friend bool operator==(const KChunk&, const KChunk&) = default;
};

// What a caller gives sealEnvelope.
struct KSealHeader {
    std::string type;    // "Item" or "Device"
    std::string rn;      // record name, 1 to 255 characters
    std::string tier;    // "dev", "release" or "local"
    std::int64_t rev = 0;
    std::string hlc;
    std::string author;  // 1 to 64 characters
    std::int64_t created = 0;  // milliseconds since 1970
    std::optional<KChunk> chunk;
};

// The header as stored, texts as UTF-16 code units.
struct KEnvelopeHeader {
    std::u16string type;
    std::u16string rn;
    std::u16string tier;
    std::int64_t rev = 0;
    std::u16string hlc;
    std::u16string author;
    std::int64_t bucket = 0;
    std::int64_t created = 0;
    std::optional<KChunk> chunk;

    KJSON kjson() const;
    // Nothing when any rule of the header fails.
    static std::optional<KEnvelopeHeader> fromKJSON(const KJSON& value);

    std::string rnUTF8() const;
    friend bool operator==(const KEnvelopeHeader&, const KEnvelopeHeader&) = default;
};

// One wrap of the content key.
struct KWrap {
    enum class Kind { vault, local, ec };
    Kind kind = Kind::vault;
    std::int64_t gen = 0;   // vault and local
    std::u16string to;      // ec: the recipient id
    std::u16string epk;     // ec: base64 of the ephemeral key
    std::u16string n;       // base64 of the nonce
    std::u16string c;       // base64 of the ciphertext with its tag

    // "vault:<gen>", "local:<gen>" or "ec:<to>".
    std::u16string key() const;
    KJSON kjson() const;
    static std::optional<KWrap> fromKJSON(const KJSON& value);
    friend bool operator==(const KWrap&, const KWrap&) = default;
};

struct KGenerationKey {
    std::int64_t gen = 0;
    SecretBytes key;
};

// The wraps a caller asks for.
struct KWrapTargets {
    std::optional<KGenerationKey> vault;
    std::optional<KGenerationKey> local;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> recipients;  // id, 65-byte public key
};

// Signs the envelope's bytes: DER ECDSA P-256 over SHA-256.
class KSigner {
public:
    virtual ~KSigner() = default;
    virtual std::vector<std::uint8_t> sign(std::span<const std::uint8_t> bytes) = 0;
};

// The first 8 + H bytes of the record: magic, header length, header.
std::vector<std::uint8_t> contentAAD(std::span<const std::uint8_t> headerBytes);
// Label | header | key text.
std::vector<std::uint8_t> wrapAAD(std::span<const std::uint8_t> headerBytes, std::u16string_view keyText);

// Seals one record. Throws CoreError: too-large "<n> bytes need chunk
// records"; the tier, header, generation, recipient and signature errors of
// the format; errors of the random source, AES-GCM, the EC wrap and the
// signer pass through. Random draws in order: content key (32), wrap nonce
// (12, for a symmetric wrap), each EC wrap's draws, content nonce (12).
std::vector<std::uint8_t> sealEnvelope(const KSealHeader& header, std::span<const std::uint8_t> plaintext,
                                       const KWrapTargets& targets, KSigner& signer, KRandom& random,
                                       std::size_t minimumBucket);
std::vector<std::uint8_t> sealEnvelope(const KSealHeader& header, const SecretBytes& plaintext,
                                       const KWrapTargets& targets, KSigner& signer, KRandom& random,
                                       std::size_t minimumBucket);

}  // namespace morvane
