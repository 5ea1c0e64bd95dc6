/*
 * Computes SHA-256, HMAC and HKDF through OpenSSL's EVP interface and compares bytes in constant
 * time. The HMAC and HKDF functions size the output and hand it to hmacParts or hkdfInto, which
 * build a context for one call and free it again. The algorithm objects behind those contexts are
 * fetched once and shared by later calls. Derived keys are written straight into a SecretBytes, so
 * no plain vector holds them on the way. A failing OpenSSL call becomes an exception, and no
 * partial result is returned.
 */
#include "PouchCore/Crypto/KDigest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "model/CoreError.h"

namespace morvane {
namespace {

constexpr std::size_t kHashSize = 32;

// OpenSSL reads a null key pointer as "keep the old key"; an empty key must
// still point somewhere.
const std::uint8_t kEmpty[1] = {0};
const std::uint8_t* dataOrEmpty(std::span<const std::uint8_t> s) { return s.empty() ? kEmpty : s.data(); }

// Lets a unique_ptr free the context on every way out, also when a step of hmacParts throws.
struct MacDeleter {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MAC* hmacAlgorithm() {
    // The static is set up once, even when several threads call at the same time, and is kept
    // until the process ends. A null result is kept too, so later calls throw again instead of
    // fetching anew.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) throw std::runtime_error("HMAC is not available in this OpenSSL");
    return mac;
}

// HMAC-SHA-256 of the concatenated parts into `out` (32 bytes).
void hmacParts(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
               std::span<std::uint8_t> out) {
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!ctx) throw std::bad_alloc();
    // The parameter stores a pointer to this array, so it has to live until the init call is done.
    // The size 0 makes OpenSSL measure the text with strlen.
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), dataOrEmpty(key), key.size(), params) != 1) {
        throw std::runtime_error("HMAC-SHA256 could not start");
    }
    // The parts run together without separators: "ab", "c" and "a", "bc" give the same MAC.
    for (const auto& part : parts) {
        if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) {
            throw std::runtime_error("HMAC-SHA256 failed");
        }
    }
    std::size_t written = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != kHashSize) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
}

struct KdfDeleter {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once and kept, in the same way as hmacAlgorithm.
EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) throw std::runtime_error("HKDF is not available in this OpenSSL");
    return kdf;
}

// One HKDF-SHA-256 step (`mode` is an EVP_KDF_HKDF_MODE_*) into `out`. An
// empty salt is left out, which HKDF reads as HashLen zeros. The context
// holds copies of the key, salt and info and clears them when freed.
void hkdfInto(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    if (out.empty()) return;  // the KDF refuses to give nothing
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
    if (!ctx) throw std::bad_alloc();
    const auto octets = [](const char* name, std::span<const std::uint8_t> bytes) {
        // OpenSSL only reads through the pointer.
        return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(dataOrEmpty(bytes)), bytes.size());
    };
    char digestName[] = "SHA256";
    // Six slots are the most that can be filled: digest, mode, key, salt, info and the end mark.
    // The entries point at mode, digestName and the caller's bytes, which must stay in place until
    // EVP_KDF_derive returns.
    std::array<OSSL_PARAM, 6> params{};
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
    if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
        throw std::runtime_error("HKDF-SHA256 failed");
    }
}

}  // namespace

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(kHashSize);
    unsigned int length = 0;
    // Empty input is valid and still gives a 32-byte digest.
    if (EVP_Digest(dataOrEmpty(bytes), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != kHashSize) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

std::vector<std::uint8_t> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> out(kHashSize);
    hmacParts(key, {message}, out);
    return out;
}

std::vector<std::uint8_t> hmacSha256(const SecretBytes& key, std::span<const std::uint8_t> message) {
    return key.withBytes([&](std::span<const std::uint8_t> k) { return hmacSha256(k, message); });
}

SecretBytes hkdfExtractSha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
    SecretBytes prk = SecretBytes::zeros(kHashSize);  // wiped on release, also when the KDF throws
    // hkdfInto takes the key first and the salt second, the reverse of this function's order.
    // Swapped, they would give a different PRK without any error.
    prk.withMutableBytes(
        [&](std::span<std::uint8_t> out) { hkdfInto(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, out); });
    return prk;
}

SecretBytes hkdfExpandSha256(const SecretBytes& prk, std::span<const std::uint8_t> info, std::size_t length) {
    // Expand numbers its 32-byte blocks with a single byte, hence at most 255 blocks: 8160 bytes
    // pass, 8161 throw.
    if (length > 255 * kHashSize) throw CoreError("bad-input", "HKDF output is too long");
    SecretBytes okm = SecretBytes::zeros(length);
    // The PRK goes in as the key and the salt stays empty, since a salt belongs to the extract
    // step.
    prk.withBytes([&](std::span<const std::uint8_t> key) {
        okm.withMutableBytes(
            [&](std::span<std::uint8_t> out) { hkdfInto(EVP_KDF_HKDF_MODE_EXPAND_ONLY, key, {}, info, out); });
    });
    return okm;
}

// Runs both steps in one KDF call, so the PRK between them never reaches this code. For a length
// of 0, hkdfInto returns before it calls OpenSSL.
SecretBytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info, std::size_t length) {
    if (length > 255 * kHashSize) throw CoreError("bad-input", "HKDF output is too long");
    SecretBytes okm = SecretBytes::zeros(length);
    okm.withMutableBytes([&](std::span<std::uint8_t> out) {
        hkdfInto(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, out);
    });
    return okm;
}

SecretBytes hkdfSha256(const SecretBytes& ikm, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                       std::size_t length) {
    return ikm.withBytes([&](std::span<const std::uint8_t> k) { return hkdfSha256(k, salt, info, length); });
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    // Empty spans may carry null pointers, so they are settled before CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace morvane
