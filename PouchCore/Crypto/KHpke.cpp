/*
 * Implements HPKE on top of the HKDF, P-256 and AES-GCM helpers. Sender and recipient reach the
 * same ECDH secret from opposite private keys, kemSharedSecret ties it to both public keys, and
 * the KHpkeContext constructor expands the result into the AEAD key, base nonce and exporter
 * secret. seal and open then derive each nonce from a running sequence number, so messages must be
 * opened in the order they were sealed. hpkeSeal and hpkeOpen use a context for one message and
 * fold its faults into one error each.
 */
#include "PouchCore/Crypto/KHpke.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KP256.h"
#include "model/CoreError.h"

namespace morvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

constexpr std::uint16_t kKemId = 0x0010;  // DHKEM(P-256, HKDF-SHA256)
constexpr std::uint16_t kKdfId = 0x0001;  // HKDF-SHA256
constexpr std::size_t kSecretSize = 32;   // Nsecret, Nh
constexpr std::size_t kNonceSize = 12;    // Nn
// Goes into the input of every labelled extract and expand, so both sides must use the same bytes
// or all their derived keys differ.
constexpr std::string_view kVersionLabel = "HPKE-v1";

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
// High byte first, as the HPKE encodings require: 0x0010 is appended as 00 10.
void appendU16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Five bytes, "KEM" and 00 10. The KEM steps use this id and the key schedule uses hpkeSuiteId.
// Swapping them would give keys no other HPKE implementation derives.
Bytes kemSuiteId() {
    Bytes id;
    append(id, "KEM");
    appendU16(id, kKemId);
    return id;
}

// Ten bytes: "HPKE", then the KEM, KDF and AEAD ids. For AES-256-GCM the ids are 00 10 00 01 00
// 02, so a context for another AEAD gets unrelated keys.
Bytes hpkeSuiteId(KHpkeAead aead) {
    Bytes id;
    append(id, "HPKE");
    appendU16(id, kKemId);
    appendU16(id, kKdfId);
    appendU16(id, static_cast<std::uint16_t>(aead));
    return id;
}

std::size_t keySizeOf(KHpkeAead aead) { return aead == KHpkeAead::aes128Gcm ? 16 : 32; }

// LabeledExtract(salt, label, ikm): the labelled input may hold a secret, so
// it is built in a SecretBytes.
SecretBytes labeledExtract(ByteView salt, const Bytes& suiteId, std::string_view label, ByteView ikm) {
    // The size must be the exact sum of the four pieces, since std::copy below does no bounds
    // check. For "eae_prk" over a 32-byte ECDH secret that is 7 + 5 + 7 + 32 = 51 bytes.
    SecretBytes input = SecretBytes::zeros(kVersionLabel.size() + suiteId.size() + label.size() + ikm.size());
    input.withMutableBytes([&](std::span<std::uint8_t> out) {
        auto at = std::copy(kVersionLabel.begin(), kVersionLabel.end(), out.begin());
        at = std::copy(suiteId.begin(), suiteId.end(), at);
        at = std::copy(label.begin(), label.end(), at);
        std::copy(ikm.begin(), ikm.end(), at);
    });
    return input.withBytes([&](ByteView bytes) { return hkdfExtractSha256(salt, bytes); });
}

SecretBytes labeledExtract(ByteView salt, const Bytes& suiteId, std::string_view label, const SecretBytes& ikm) {
    return ikm.withBytes([&](ByteView bytes) { return labeledExtract(salt, suiteId, label, bytes); });
}

SecretBytes labeledExpand(const SecretBytes& prk, const Bytes& suiteId, std::string_view label, ByteView info,
                          std::size_t length) {
    Bytes labeled;
    // The output length is part of the expanded info, as two bytes (32 is 00 20). Asking for a
    // shorter output therefore gives different bytes, not a prefix of the longer one.
    appendU16(labeled, static_cast<std::uint16_t>(length));
    append(labeled, kVersionLabel);
    append(labeled, suiteId);
    append(labeled, label);
    append(labeled, info);
    return hkdfExpandSha256(prk, labeled, length);
}

// ExtractAndExpand(dh, kem_context).
SecretBytes kemSharedSecret(const SecretBytes& dh, ByteView enc, ByteView recipientPublicKey) {
    const Bytes suite = kemSuiteId();
    const SecretBytes prk = labeledExtract({}, suite, "eae_prk", dh);
    // The context is the encapsulated key followed by the recipient's key. Both sides must keep
    // this order, or they derive different shared secrets.
    Bytes context(enc.begin(), enc.end());
    append(context, recipientPublicKey);
    return labeledExpand(prk, suite, "shared_secret", context, kSecretSize);
}

}  // namespace

// Deterministic: the same ikm gives the same scalar, so it must be as secret and as random as a
// private key. Candidates are expanded one after another until one is a valid scalar.
SecretBytes hpkeDeriveKeyPair(std::span<const std::uint8_t> ikm) {
    const Bytes suite = kemSuiteId();
    const SecretBytes prk = labeledExtract({}, suite, "dkp_prk", ikm);
    // The counter is wider than a byte on purpose. A uint8_t would wrap from 255 to 0 and the loop
    // condition would never become false.
    for (unsigned counter = 0; counter <= 255; ++counter) {
        const std::uint8_t counterByte[1] = {static_cast<std::uint8_t>(counter)};
        SecretBytes candidate = labeledExpand(prk, suite, "candidate", counterByte, kP256ScalarSize);
        // P-256's bit mask is 0xff: the candidate is used as it is, and kept
        // when it lies in 1 ... n - 1.
        const bool valid = candidate.withBytes([](ByteView s) {
            // Both numbers are big-endian and equally long, so lexicographic order is numeric
            // order. The test refuses candidates above n - 1 and keeps n - 1 itself.
            const auto& top = p256OrderMinusOne();
            bool zero = std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
            return !zero && !std::lexicographical_compare(top.begin(), top.end(), s.begin(), s.end());
        });
        if (valid) return candidate;
        candidate.wipe();
    }
    throw CoreError("bad-input", "HPKE could not derive a key pair");
}

// Runs the base-mode key schedule. The shared secret is copied, so the context does not depend on
// the caller's object staying alive.
KHpkeContext::KHpkeContext(KHpkeAead aead, const SecretBytes& sharedSecret, std::span<const std::uint8_t> info)
    : sharedSecret_(sharedSecret.copy()) {
    const Bytes suite = hpkeSuiteId(aead);
    // Base mode has no pre-shared key, yet the hash of the empty id still belongs in the context.
    const SecretBytes pskIdHash = labeledExtract({}, suite, "psk_id_hash", ByteView{});
    const SecretBytes infoHash = labeledExtract({}, suite, "info_hash", info);
    // One mode byte and two 32-byte hashes, 65 bytes in all. Because the hash of `info` is in it,
    // two sides with different `info` get different keys and opening fails.
    Bytes context{0x00};  // mode_base
    pskIdHash.withBytes([&](ByteView b) { append(context, b); });
    infoHash.withBytes([&](ByteView b) { append(context, b); });
    // The shared secret is the salt here and the input is the empty pre-shared key. Exchanging the
    // two would give another secret.
    const SecretBytes secret = sharedSecret.withBytes(
        [&](ByteView salt) { return labeledExtract(salt, suite, "secret", ByteView{}); });
    // The key, base nonce and exporter secret come from the same secret and context. The label,
    // together with the length, keeps them independent.
    key_ = labeledExpand(secret, suite, "key", context, keySizeOf(aead));
    const SecretBytes nonce = labeledExpand(secret, suite, "base_nonce", context, kNonceSize);
    nonce.withBytes([&](ByteView b) { baseNonce_.assign(b.begin(), b.end()); });
    exporterSecret_ = labeledExpand(secret, suite, "exp", context, kSecretSize);
}

// The ephemeral scalar must be fresh for each context. Using it again with the same recipient,
// info and AEAD would repeat the key and the nonces, which breaks AES-GCM. `encapsulatedKey` is
// set last, so it stays untouched when a step throws.
KHpkeContext KHpkeContext::setupBaseSender(std::span<const std::uint8_t> recipientPublicKey,
                                           const SecretBytes& ephemeralScalar, std::span<const std::uint8_t> info,
                                           KHpkeAead aead, std::vector<std::uint8_t>& encapsulatedKey) {
    const Bytes enc = publicKeyOfScalar(ephemeralScalar);
    const SecretBytes dh = ecdh(ephemeralScalar, recipientPublicKey);
    const SecretBytes shared = kemSharedSecret(dh, enc, recipientPublicKey);
    KHpkeContext context(aead, shared, info);
    encapsulatedKey = enc;
    return context;
}

KHpkeContext KHpkeContext::setupBaseRecipient(std::span<const std::uint8_t> encapsulatedKey, const Agree& agree,
                                              std::span<const std::uint8_t> recipientPublicKey,
                                              std::span<const std::uint8_t> info, KHpkeAead aead) {
    // Checked before `agree` runs, so the recipient's private key is used only with a valid P-256
    // point.
    if (!isP256PublicKey(encapsulatedKey)) throw CoreError("bad-input", "the peer key is not a P-256 public key");
    const SecretBytes dh = agree(encapsulatedKey);
    // `recipientPublicKey` must belong to the private key behind `agree`. A mismatch is not
    // noticed here; it gives another shared secret, and open then returns nothing.
    const SecretBytes shared = kemSharedSecret(dh, encapsulatedKey, recipientPublicKey);
    return KHpkeContext(aead, shared, info);
}

std::vector<std::uint8_t> KHpkeContext::nonceFor(std::uint64_t sequence) const {
    Bytes nonce = baseNonce_;
    // XORs the sequence number, big-endian, into the last 8 of the 12 nonce bytes. Sequence 0
    // leaves the base nonce as it is; sequence 258 (0x0102) changes byte 11 by 02 and byte 10 by
    // 01.
    for (std::size_t i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
    return nonce;
}

std::vector<std::uint8_t> KHpkeContext::seal(std::span<const std::uint8_t> plaintext,
                                             std::span<const std::uint8_t> aad) {
    const CoreError failed("seal-failed", "HPKE could not seal the value");
    // Stopping at the largest value keeps the number from wrapping to 0, which would use the first
    // nonce a second time under the same key.
    if (sequence_ == std::numeric_limits<std::uint64_t>::max()) throw failed;
    auto sealed = key_.withBytes(
        [&](ByteView key) { return aesGcmSealAnySize(key, nonceFor(sequence_), plaintext, aad); });
    if (!sealed) throw failed;
    // Advances only once a ciphertext exists. A failed seal has given nothing out, so its nonce is
    // still unused.
    ++sequence_;
    return std::move(*sealed);
}

std::optional<SecretBytes> KHpkeContext::open(std::span<const std::uint8_t> ciphertext,
                                              std::span<const std::uint8_t> aad) {
    if (sequence_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    auto plaintext =
        key_.withBytes([&](ByteView key) { return aesGcmOpenAnySize(key, nonceFor(sequence_), ciphertext, aad); });
    // A ciphertext that fails leaves the sequence where it was, so the genuine message for this
    // position can still be opened afterwards.
    if (plaintext) ++sequence_;
    return plaintext;
}

KHpkeSealed hpkeSeal(const SecretBytes& value, std::span<const std::uint8_t> recipientPublicKey,
                     std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad, KRandom& random) {
    // Stands outside the try block so that bad-input for the recipient's key reaches the caller
    // instead of turning into seal-failed.
    if (!isP256PublicKey(recipientPublicKey)) throw CoreError("bad-input", "pub_values is not a P-256 public key");
    // GenerateKeyPair is DeriveKeyPair over Nsk random bytes.
    const SecretBytes ephemeral = random.secret(kP256ScalarSize).withBytes(
        [](ByteView ikm) { return hpkeDeriveKeyPair(ikm); });
    KHpkeSealed out;
    // From here on a CoreError from the set-up or the seal becomes seal-failed, including the
    // set-up's own bad-input.
    try {
        KHpkeContext context = KHpkeContext::setupBaseSender(recipientPublicKey, ephemeral, info,
                                                             KHpkeAead::aes256Gcm, out.encapsulatedKey);
        out.ciphertext = value.withBytes([&](ByteView plaintext) { return context.seal(plaintext, aad); });
    } catch (const CoreError&) {
        throw CoreError("seal-failed", "HPKE could not seal the value");
    }
    return out;
}

KHpkeSealed hpkeSeal(const SecretBytes& value, std::span<const std::uint8_t> recipientPublicKey,
                     std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad) {
    KSystemRandom random;
    return hpkeSeal(value, recipientPublicKey, info, aad, random);
}

SecretBytes hpkeOpen(std::span<const std::uint8_t> encapsulatedKey, std::span<const std::uint8_t> ciphertext,
                     const SecretBytes& recipientScalar, std::span<const std::uint8_t> info,
                     std::span<const std::uint8_t> aad) {
    const CoreError failed("decrypt-failed", "could not open the value");
    try {
        // Derived from the scalar, so the public key in the KEM context matches the key used in
        // the agreement below.
        const Bytes recipientPublicKey = publicKeyOfScalar(recipientScalar);
        KHpkeContext context = KHpkeContext::setupBaseRecipient(
            encapsulatedKey, [&](ByteView enc) { return ecdh(recipientScalar, enc); }, recipientPublicKey, info,
            KHpkeAead::aes256Gcm);
        // A failed tag check gives nothing and falls through to the same throw as a caught
        // CoreError, so callers cannot tell which step failed.
        if (auto plaintext = context.open(ciphertext, aad)) return std::move(*plaintext);
    } catch (const CoreError&) {
    }
    throw failed;
}

}  // namespace morvane
