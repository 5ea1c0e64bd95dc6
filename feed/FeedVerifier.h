#pragma once
// Trusting a channel manifest: its detached signature file is decoded, the
// signature is checked over the signed bytes (which name the manifest's
// file) with the trusted keys in order, and only then is the manifest parsed
// and compared with what the caller expects. The same inputs always give the
// same error; nothing is kept between calls.
//
// A signature file is one line of padded standard base64 of a DER ECDSA
// P-256 signature (8 to 72 bytes, beginning 0x30), ended by one line feed;
// the whole file is 1 to 1,024 bytes. The signer side (FeedSignature::file)
// writes exactly that form; neither program signs at run time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed/FeedDecision.h"
#include "feed/FeedError.h"
#include "feed/FeedKeys.h"
#include "feed/FeedManifest.h"
#include "feed/P256.h"

namespace morvane {

class FeedSigning {
public:
    virtual ~FeedSigning() = default;
    virtual P256PublicKey publicKey() const = 0;
    // A DER ECDSA P-256 signature of SHA-256(bytes); may throw.
    virtual std::vector<std::uint8_t> signature(std::span<const std::uint8_t> bytes) const = 0;
};

class SoftwareFeedSigner : public FeedSigning {
public:
    explicit SoftwareFeedSigner(P256PrivateKey key) : key_(std::move(key)) {}
    const P256PrivateKey& key() const { return key_; }
    P256PublicKey publicKey() const override { return key_.publicKey(); }
    std::vector<std::uint8_t> signature(std::span<const std::uint8_t> bytes) const override { return key_.sign(bytes); }

private:
    P256PrivateKey key_;
};

struct FeedSignature {
    // The DER signature a signature file carries; throws FeedError
    // badSignatureEncoding.
    static std::vector<std::uint8_t> decode(std::span<const std::uint8_t> file);
    // The signature file for a manifest under its name. The signer's error
    // passes through; a signature that does not verify under the signer's
    // public key throws badSignature.
    static std::vector<std::uint8_t> file(std::span<const std::uint8_t> manifest, std::string_view name,
                                          const FeedSigning& signer);
};

class FeedVerifier {
public:
    struct Verified {
        FeedManifest manifest;
        FeedKey key;
        friend bool operator==(const Verified&, const Verified&) = default;
    };

    // The retired ids are the shipped ones unless given.
    explicit FeedVerifier(std::vector<FeedKey> keys) : keys_(std::move(keys)), retired_(FeedKeys::retired()) {}
    FeedVerifier(std::vector<FeedKey> keys, std::set<std::string> retired)
        : keys_(std::move(keys)), retired_(std::move(retired)) {}
    const std::vector<FeedKey>& keys() const { return keys_; }

    // The records that pass the acceptance test with their keys, in order.
    std::vector<std::pair<FeedKey, P256PublicKey>> usable() const;

    Verified verify(std::string_view name, std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> signature,
                    const FeedExpect& expect = {}) const;
    // The same under the manifest name of the expected channel (stable when
    // none is expected).
    Verified open(std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> signature,
                  const FeedExpect& expect = {}) const;

private:
    std::vector<FeedKey> keys_;
    std::set<std::string> retired_;
};

}  // namespace morvane
