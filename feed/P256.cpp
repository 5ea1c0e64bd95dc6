/*
 * Wraps OpenSSL keys and ECDSA calls so that only P-256 keys and strictly encoded signatures get
 * through. Public keys from either input form end in fromSPKI, which checks the curve and stores a
 * fresh encoding; private keys come from generate or fromPEM and yield their public half through
 * the same path. Bad input gives none or false, while an OpenSSL failure in encoding, generating
 * or signing throws. Raw OpenSSL pointers are handed to owners or freed by hand, and copies of a
 * key object share one handle.
 */
#include "feed/P256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>

namespace morvane {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Accepts null and answers false, which fromPEM relies on when the PEM could not be read. The base
// id is checked first because other elliptic key types are not ECDSA keys.
bool isP256(EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
        return false;
    return std::string(group, length) == SN_X9_62_prime256v1;
}

std::vector<std::uint8_t> spkiOf(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    // With a null out pointer OpenSSL allocates the buffer itself, so it must be copied and then
    // released with OPENSSL_free.
    const int n = i2d_PUBKEY(key, &out);
    if (n <= 0) throw std::runtime_error("P-256 key encoding failed");
    std::vector<std::uint8_t> der(out, out + n);
    OPENSSL_free(out);
    return der;
}

}  // namespace

void MdCtxFree::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

std::optional<P256PublicKey> P256PublicKey::fromSPKI(std::span<const std::uint8_t> der) {
    if (der.empty() || der.size() > 1024) return std::nullopt;
    const unsigned char* p = der.data();
    EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    // Ownership is taken before the checks so that each early return frees the key; freeing null
    // does nothing.
    std::shared_ptr<EVP_PKEY> key(raw, PkeyFree());
    // The decoder moves p past what it read, so p short of the end means extra bytes after the
    // key.
    if (raw == nullptr || p != der.data() + der.size() || !isP256(raw)) return std::nullopt;
    P256PublicKey out;
    out.key_ = std::move(key);
    // The key is encoded again instead of keeping the input, so operator== compares what OpenSSL
    // writes and not what the caller passed.
    out.spki_ = spkiOf(out.key_.get());
    return out;
}

std::optional<P256PublicKey> P256PublicKey::fromPoint(std::span<const std::uint8_t> point) {
    // SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING point }
    static constexpr std::uint8_t header[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
    // The fixed header carries lengths that fit only a 65-byte point: 26 + 65 = 91 bytes in all.
    // Whether the point lies on the curve is left to the decoder in fromSPKI.
    if (point.size() != 65 || point[0] != 0x04) return std::nullopt;
    std::vector<std::uint8_t> der(std::begin(header), std::end(header));
    der.insert(der.end(), point.begin(), point.end());
    return fromSPKI(der);
}

bool P256PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> der) const {
    if (!isP256SignatureDER(der)) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) return false;
    // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value on error, so
    // a plain truth test would accept errors.
    return EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

P256PrivateKey P256PrivateKey::generate() {
    EVP_PKEY* raw = EVP_EC_gen(SN_X9_62_prime256v1);
    if (raw == nullptr) throw std::runtime_error("P-256 key generation failed");
    P256PrivateKey out;
    out.key_.reset(raw, PkeyFree());
    return out;
}

std::optional<P256PrivateKey> P256PrivateKey::fromPEM(const SecretBytes& pem) {
    EVP_PKEY* raw = pem.withBytes([](std::span<const std::uint8_t> bytes) -> EVP_PKEY* {
        // The BIO reads the secret's bytes in place, so it must be used and freed inside this
        // callback.
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        if (bio == nullptr) return nullptr;
        EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return k;
    });
    std::shared_ptr<EVP_PKEY> key(raw, PkeyFree());
    if (!isP256(raw)) return std::nullopt;
    P256PrivateKey out;
    out.key_ = std::move(key);
    return out;
}

P256PublicKey P256PrivateKey::publicKey() const {
    // Going through the encoding gives the result a handle of its own with just the public half,
    // not a share of the private key.
    const auto der = spkiOf(key_.get());
    auto key = P256PublicKey::fromSPKI(der);
    if (!key) throw std::runtime_error("P-256 key encoding failed");
    return *key;
}

std::vector<std::uint8_t> P256PrivateKey::sign(std::span<const std::uint8_t> message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
        throw std::runtime_error("P-256 signing failed");
    // The first call reported the largest possible size; the real signature is often shorter, for
    // example 70 or 71 bytes of 72.
    std::vector<std::uint8_t> der(length);
    if (EVP_DigestSign(ctx.get(), der.data(), &length, message.data(), message.size()) != 1)
        throw std::runtime_error("P-256 signing failed");
    // Without this cut, trailing zeros would remain and isP256SignatureDER would refuse the
    // signature.
    der.resize(length);
    return der;
}

bool isP256SignatureDER(std::span<const std::uint8_t> der) {
    if (der.empty()) return false;
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (sig == nullptr) return false;
    bool ok = p == der.data() + der.size();
    if (ok) {
        // Only the minimal encoding: writing it back gives the same bytes.
        unsigned char* again = nullptr;
        const int n = i2d_ECDSA_SIG(sig, &again);
        // The sizes are compared first, so equal never reads past the rewritten bytes or through
        // null after a failure. An r of 1 written as 02 02 00 01 cannot match, because it is
        // rewritten as 02 01 01.
        ok = n == static_cast<int>(der.size()) && std::equal(der.begin(), der.end(), again);
        OPENSSL_free(again);
    }
    if (ok) {
        BIGNUM* order = BN_new();
        EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        ok = order != nullptr && group != nullptr && EC_GROUP_get_order(group, order, nullptr) == 1;
        // r and s point into sig, so sig is freed last.
        const BIGNUM* r = ECDSA_SIG_get0_r(sig);
        const BIGNUM* s = ECDSA_SIG_get0_s(sig);
        // Both must lie in 1 to order - 1. The leading ok keeps the comparison from running when
        // the order could not be loaded.
        ok = ok && !BN_is_zero(r) && !BN_is_zero(s) && !BN_is_negative(r) && !BN_is_negative(s) &&
             BN_cmp(r, order) < 0 && BN_cmp(s, order) < 0;
        EC_GROUP_free(group);
        BN_free(order);
    }
    ECDSA_SIG_free(sig);
    return ok;
}

}  // namespace morvane
