/*
 * Builds OpenSSL keys from raw P-256 bytes and uses them to derive public keys, agree on secrets,
 * and sign and verify messages. Scalars used by ecdh and signP256WithScalar pass through
 * privateKeyFrom, which checks their range and computes the matching point; public points pass
 * through publicKeyFrom, which checks that they are valid. These helpers answer a refused input
 * with a null or empty result, and the outer functions turn that into false or a CoreError.
 * Reducing key material to a scalar is done with limb arithmetic instead of OpenSSL. Verification
 * shares its parsed keys across calls through one mutex-guarded cache.
 */
#include "PouchCore/Crypto/KP256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "model/CoreError.h"

namespace morvane {
namespace {

// Points and big numbers use the clearing variants because publicPointOf loads a private scalar
// into a BIGNUM, and a plain free could leave it in released memory.
struct OpenSslDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OpenSslDeleter>;

constexpr std::array<std::uint8_t, 32> kOrderMinusOne = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x50};

char kGroupName[] = "prime256v1";

// Clears OpenSSL's error queue when a scope ends, so a refused input leaves
// nothing behind for an unrelated later caller to trip over.
struct ErrorQueueGuard {
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

// Created on first use and shared from then on, so callers must not free it. A failed lookup is
// kept as null, and each later call throws again.
const EC_GROUP* curve() {
    static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (group == nullptr) throw std::runtime_error("P-256 is not available in this OpenSSL");
    return group;
}

// 1 <= s <= n - 1, without branching on the scalar's bytes.
bool scalarInRange(std::span<const std::uint8_t> s) noexcept {
    if (s.size() != kP256ScalarSize) return false;
    unsigned borrow = 0;
    unsigned any = 0;
    // Subtracts s from n - 1, starting at the least significant byte. A negative difference wraps
    // and sets bit 8, which becomes the next borrow. For s = n the last byte gives 0x50 - 0x51,
    // and that borrow runs through the equal bytes above it to the top, so s is refused.
    for (std::size_t i = kP256ScalarSize; i-- > 0;) {
        const unsigned d = unsigned{kOrderMinusOne[i]} - unsigned{s[i]} - borrow;
        borrow = (d >> 8) & 1u;
        any |= s[i];
    }
    return borrow == 0 && any != 0;
}

// pub = s * G as an X9.63 point.
std::vector<std::uint8_t> publicPointOf(std::span<const std::uint8_t> scalar) {
    Owned<BIGNUM> d(BN_secure_new());
    Owned<BN_CTX> bnContext(BN_CTX_secure_new());
    Owned<EC_POINT> point(EC_POINT_new(curve()));
    if (!d || !bnContext || !point) throw std::bad_alloc();
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr ||
        EC_POINT_mul(curve(), point.get(), d.get(), nullptr, nullptr, bnContext.get()) != 1) {
        return {};
    }
    std::vector<std::uint8_t> out(kP256PublicKeySize);
    if (EC_POINT_point2oct(curve(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           bnContext.get()) != kP256PublicKeySize) {
        return {};
    }
    return out;
}

// An EVP key from an X9.63 public point, or none when it is not a valid point.
Owned<EVP_PKEY> publicKeyFrom(std::span<const std::uint8_t> bytes) {
    // The length test comes first because an empty span has no bytes[0]. Together the two tests
    // leave out the 33-byte compressed form and the 65-byte hybrid form, which starts with 0x06 or
    // 0x07.
    if (bytes.size() != kP256PublicKeySize || bytes[0] != 0x04) return nullptr;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    std::array<std::uint8_t, kP256PublicKeySize> point{};
    std::copy(bytes.begin(), bytes.end(), point.begin());
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) return nullptr;
    Owned<EVP_PKEY> key(raw);
    Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// An EVP key pair from a 32-byte scalar in range, or none.
Owned<EVP_PKEY> privateKeyFrom(const SecretBytes& scalar) {
    return scalar.withBytes([](std::span<const std::uint8_t> s) -> Owned<EVP_PKEY> {
        // This test also fixes the length at 32, which the copy into native below relies on.
        if (!scalarInRange(s)) return nullptr;
        std::vector<std::uint8_t> pub = publicPointOf(s);
        if (pub.size() != kP256PublicKeySize) return nullptr;
        Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
        // OpenSSL takes the integer in native byte order.
        std::array<std::uint8_t, kP256ScalarSize> native{};
        // Scalar 1 arrives as 31 zero bytes and then 0x01; a little-endian host needs the 0x01
        // first.
        if constexpr (std::endian::native == std::endian::little) {
            std::reverse_copy(s.begin(), s.end(), native.begin());
        } else {
            std::copy(s.begin(), s.end(), native.begin());
        }
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0),
            OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
            OSSL_PARAM_construct_end()};
        EVP_PKEY* raw = nullptr;
        const int made = EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, const_cast<OSSL_PARAM*>(params));
        // Wiped before the result is examined, so this copy of the scalar is cleared whether or
        // not the key was built.
        OPENSSL_cleanse(native.data(), native.size());
        if (made != 1) return nullptr;
        return Owned<EVP_PKEY>(raw);
    });
}

// Subtracts b from a (five 64-bit limbs, least significant first) into out;
// gives the borrow (0 or 1). No branches.
std::uint64_t subtractLimbs(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out) noexcept {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t d = a[i] - b[i] - borrow;
        // The top bits tell whether the limb borrowed: a's is clear and b's is set, or the two
        // match and the difference has its top bit set. With a = 0 and b = 1 they match, d is all
        // ones, and the borrow is 1.
        borrow = ((~a[i] & b[i]) | (~(a[i] ^ b[i]) & d)) >> 63;
        out[i] = d;
    }
    return borrow;
}

}  // namespace

const std::array<std::uint8_t, 32>& p256OrderMinusOne() { return kOrderMinusOne; }

bool isP256PublicKey(std::span<const std::uint8_t> bytes) noexcept {
    ErrorQueueGuard guard;
    try {
        return publicKeyFrom(bytes) != nullptr;
    } catch (...) {
        return false;
    }
}

std::vector<std::uint8_t> publicKeyOfScalar(const SecretBytes& scalar) {
    ErrorQueueGuard guard;
    std::vector<std::uint8_t> pub = scalar.withBytes([](std::span<const std::uint8_t> s) {
        return scalarInRange(s) ? publicPointOf(s) : std::vector<std::uint8_t>{};
    });
    if (pub.size() != kP256PublicKeySize) throw CoreError("bad-input", "not a P-256 private scalar");
    return pub;
}

// Reads the material as one big-endian number, reduces it modulo n - 1 one bit at a time, then
// adds 1 to land in 1 ... n - 1. Material equal to n - 1 reduces to 0 and gives scalar 1; material
// equal to n gives 2.
SecretBytes scalarFromBytes(std::span<const std::uint8_t> material) {
    if (material.size() < kP256ScalarSize) throw CoreError("bad-input", "a P-256 scalar needs 32 bytes");
    // The fifth limb is needed because doubling r can bring it close to 2(n - 1), which takes 257
    // bits.
    std::uint64_t m[5] = {};
    for (int i = 0; i < 32; ++i) m[(31 - i) / 8] |= std::uint64_t{kOrderMinusOne[i]} << (8 * ((31 - i) % 8));
    std::uint64_t r[5] = {};
    std::uint64_t t[5] = {};
    // r stays below n - 1: doubling and adding a bit keeps it below 2(n - 1),
    // so one masked subtraction per bit reduces it again.
    for (const std::uint8_t byte : material) {
        for (int bit = 7; bit >= 0; --bit) {
            // Works from the top limb down, so each limb takes its lower neighbour's high bit
            // before that neighbour is shifted.
            for (int i = 4; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
            r[0] = (r[0] << 1) | ((byte >> bit) & 1u);
            const std::uint64_t keep = 0 - subtractLimbs(r, m, t);  // all ones when r < n - 1
            for (int i = 0; i < 5; ++i) r[i] = (r[i] & keep) | (t[i] & ~keep);
        }
    }
    // Adds 1 and ripples the carry upward. A limb overflows only from all ones to zero, seen as a
    // top bit that was set before and is clear after.
    std::uint64_t carry = 1;
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t sum = r[i] + carry;
        carry = (r[i] & ~sum) >> 63;
        r[i] = sum;
    }
    SecretBytes out = SecretBytes::zeros(kP256ScalarSize);
    out.withMutableBytes([&](std::span<std::uint8_t> bytes) {
        for (int i = 0; i < 32; ++i) bytes[31 - i] = static_cast<std::uint8_t>(r[i / 8] >> (8 * (i % 8)));
    });
    secureZero(r, sizeof r);
    secureZero(t, sizeof t);
    return out;
}

SecretBytes scalarFromBytes(const SecretBytes& material) {
    return material.withBytes([](std::span<const std::uint8_t> bytes) { return scalarFromBytes(bytes); });
}

SecretBytes ecdh(const SecretBytes& scalar, std::span<const std::uint8_t> peerPublicKey) {
    ErrorQueueGuard guard;
    // The peer is parsed before the scalar, so when both are bad the error names the peer key.
    Owned<EVP_PKEY> peer = publicKeyFrom(peerPublicKey);
    if (!peer) throw CoreError("bad-input", "the peer key is not a P-256 public key");
    const CoreError failed("bad-input", "ECDH failed");
    Owned<EVP_PKEY> own = privateKeyFrom(scalar);
    if (!own) throw failed;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1) {
        throw failed;
    }
    std::size_t length = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != 32) throw failed;
    SecretBytes secret = SecretBytes::zeros(length);
    const bool ok = secret.withMutableBytes([&](std::span<std::uint8_t> out) {
        std::size_t written = out.size();
        // The count must match the whole buffer; otherwise leftover zeros at the end would pass as
        // part of the secret.
        return EVP_PKEY_derive(ctx.get(), out.data(), &written) == 1 && written == out.size();
    });
    if (!ok) {
        secret.wipe();
        throw failed;
    }
    return secret;
}

namespace {

// Parsed verifying keys, newest first. A round checks many records against
// the same few members' keys; parsing and checking a point costs more than
// the signature check itself. Only keys that parsed are kept; the keys are
// public, and a key that changes is simply a different entry.
class VerifyKeyCache {
public:
    // A hit moves to the front, so the order is by last use and the entry dropped at the limit is
    // the one unused for longest. A miss is parsed outside the lock, so other threads are not held
    // up. Two threads that miss the same key may each add it; a later lookup takes the first
    // match.
    std::shared_ptr<EVP_PKEY> find(std::span<const std::uint8_t> bytes) {
        if (bytes.size() != kP256PublicKeySize) return nullptr;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (std::equal(bytes.begin(), bytes.end(), entries_[i].bytes.begin())) {
                    // Brings entry i to the front and moves the earlier ones back by one: with i =
                    // 2, A B C becomes C A B.
                    std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                                entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    return entries_.front().key;
                }
            }
        }
        Owned<EVP_PKEY> parsed = publicKeyFrom(bytes);
        if (!parsed) return nullptr;
        // Shared ownership lets a caller finish verifying with a key that another thread has
        // meanwhile pushed out of the cache.
        std::shared_ptr<EVP_PKEY> key(parsed.release(), [](EVP_PKEY* p) { EVP_PKEY_free(p); });
        Entry entry{{}, key};
        std::copy(bytes.begin(), bytes.end(), entry.bytes.begin());
        std::lock_guard lock(mutex_);
        if (entries_.size() == kLimit) entries_.pop_back();
        entries_.insert(entries_.begin(), std::move(entry));
        return key;
    }

private:
    struct Entry {
        std::array<std::uint8_t, kP256PublicKeySize> bytes;
        std::shared_ptr<EVP_PKEY> key;
    };
    static constexpr std::size_t kLimit = 64;
    // Guards entries_. Even a hit reorders the vector, so lookups need the exclusive lock too.
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

VerifyKeyCache& verifyKeys() {
    static VerifyKeyCache cache;
    return cache;
}

}  // namespace

bool verifyP256Signature(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> derSignature) noexcept {
    ErrorQueueGuard guard;
    try {
        const std::shared_ptr<EVP_PKEY> key = verifyKeys().find(publicKey);
        if (!key || derSignature.empty()) return false;
        Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1) {
            return false;
        }
        // The ECDSA verifier decodes the DER and refuses any encoding that does
        // not re-encode to the same bytes (non-minimal lengths, padding,
        // trailing data).
        static const std::uint8_t empty[1] = {0};
        // An empty span may hold a null pointer, so a real address is passed with length 0. Only a
        // return of 1 means the signature is valid; a mismatch or an error gives another value.
        return EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(),
                                message.empty() ? empty : message.data(), message.size()) == 1;
    } catch (...) {
        return false;
    }
}

std::vector<std::uint8_t> signP256WithScalar(const SecretBytes& scalar, std::span<const std::uint8_t> message) {
    ErrorQueueGuard guard;
    const CoreError failed("port-failed", "the signing key could not sign");
    Owned<EVP_PKEY> key = privateKeyFrom(scalar);
    if (!key) throw failed;
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1) {
        throw failed;
    }
    static const std::uint8_t empty[1] = {0};
    const std::uint8_t* data = message.empty() ? empty : message.data();
    std::size_t length = 0;
    // Without a buffer, this call reports the largest possible DER size; the second call writes
    // the signature and sets length to the bytes used. DER integers vary in length, so the P-256
    // bound is 72 while a signature often takes 70 or 71, and resize drops the tail.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1) throw failed;
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data, message.size()) != 1) throw failed;
    signature.resize(length);
    return signature;
}

}  // namespace morvane
