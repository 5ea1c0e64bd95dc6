#pragma once
// The P-256 keys and ECDSA signatures the feed and bundle signatures use,
// over OpenSSL 3. Public keys travel as DER SubjectPublicKeyInfo, signatures
// as DER; every signature is over SHA-256 of the message.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/SecretBytes.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace morvane {

// Frees an OpenSSL digest context, for std::unique_ptr.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const;
};

class P256PublicKey {
public:
    // The key a DER SubjectPublicKeyInfo describes when it is a P-256 key
    // (the whole input, nothing after it); none otherwise.
    static std::optional<P256PublicKey> fromSPKI(std::span<const std::uint8_t> der);
    // The key of a 65-byte uncompressed point (0x04, x, y); none otherwise.
    static std::optional<P256PublicKey> fromPoint(std::span<const std::uint8_t> point);
    // The DER SubjectPublicKeyInfo as OpenSSL writes it (uncompressed point).
    const std::vector<std::uint8_t>& spki() const { return spki_; }
    // True when `der` is a valid signature of SHA-256(message) by this key.
    bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> der) const;

    friend bool operator==(const P256PublicKey& a, const P256PublicKey& b) { return a.spki_ == b.spki_; }

private:
    std::shared_ptr<EVP_PKEY> key_;
    std::vector<std::uint8_t> spki_;
    friend class P256PrivateKey;
};

class P256PrivateKey {
public:
    static P256PrivateKey generate();
    // From a PEM private key (PKCS#8 or SEC1) held as a secret; none when it
    // is not a P-256 key.
    static std::optional<P256PrivateKey> fromPEM(const SecretBytes& pem);
    P256PublicKey publicKey() const;
    // A DER ECDSA signature of SHA-256(message). Throws std::runtime_error
    // when OpenSSL fails.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// A DER ECDSA P-256 signature in its strict form: one SEQUENCE of two
// minimal positive INTEGERs, each below the group order, nothing after.
bool isP256SignatureDER(std::span<const std::uint8_t> der);

}  // namespace morvane
