/*
 * Seals and opens byte strings with AES-GCM through OpenSSL's EVP interface. Two internal workers,
 * sealInto and openInto, do the cipher calls and report success as a bool; the public functions
 * check sizes first and turn a failure into either a CoreError or an empty optional. Opened text
 * goes directly into a SecretBytes, which is wiped if authentication fails. No state outlives a
 * call, as each one creates and frees its own cipher context.
 */
#include "PouchCore/Crypto/KAesGcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "model/CoreError.h"

namespace morvane {
namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Null marks an unsupported key size. sizesFit relies on this, so a size added here is at once
// accepted by the AnySize functions and by openSecret.
const EVP_CIPHER* gcmFor(std::size_t keySize) {
    if (keySize == 32) return EVP_aes_256_gcm();
    if (keySize == 16) return EVP_aes_128_gcm();
    return nullptr;
}

// The workers pass bare pointers to OpenSSL, which reads as many bytes as the cipher expects. A
// shorter key or nonce would be read past its end, so this must hold before either worker runs.
bool sizesFit(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
    return gcmFor(key.size()) != nullptr && nonce.size() == kAesGcmNonceSize;
}

// OpenSSL counts in int.
bool fitsInt(std::span<const std::uint8_t> text, std::span<const std::uint8_t> aad) {
    // Leaving room for the tag keeps plaintext plus tag within int as well. When opening, `text`
    // is the sealed input, which already includes its tag.
    return text.size() <= static_cast<std::size_t>(INT_MAX) - kAesGcmTagSize &&
           aad.size() <= static_cast<std::size_t>(INT_MAX);
}

// Seals with checked sizes; false only when OpenSSL fails.
bool sealInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
              std::vector<std::uint8_t>& out) {
    // Oversized input also ends in false, before anything is allocated. On a later failure `out`
    // may hold partial ciphertext, and the callers discard it.
    if (!fitsInt(plaintext, aad)) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    out.assign(plaintext.size() + kAesGcmTagSize, 0);
    int length = 0;
    if (EVP_EncryptInit_ex(ctx.get(), gcmFor(key.size()), nullptr, key.data(), nonce.data()) != 1) return false;
    // A null output pointer tells OpenSSL that these bytes are only authenticated. They must all
    // go in before the first text byte.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) !=
            1) {
            return false;
        }
        written = length;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) return false;
    written += length;
    if (static_cast<std::size_t>(written) != plaintext.size()) return false;
    // The tag exists only after the final call. It goes right behind the ciphertext, so 100 bytes
    // of plaintext give 116, and an empty plaintext gives just the 16-byte tag.
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                               out.data() + plaintext.size()) == 1;
}

// Opens with checked sizes into `out` (already sized); false on any fault.
bool openInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
    if (!fitsInt(sealed, aad)) return false;
    // Needs at least 16 bytes of input, or the subtraction would wrap around; openSecret checks
    // this beforehand.
    const std::size_t textSize = sealed.size() - kAesGcmTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int length = 0;
    if (EVP_DecryptInit_ex(ctx.get(), gcmFor(key.size()), nullptr, key.data(), nonce.data()) != 1) return false;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    int written = 0;
    if (textSize > 0) {
        // The text is written to `out` before the tag has been checked, so until the final call
        // succeeds it must not be used.
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &length, sealed.data(), static_cast<int>(textSize)) != 1) {
            return false;
        }
        written = length;
    }
    // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
    std::uint8_t tag[kAesGcmTagSize];
    std::copy_n(sealed.data() + textSize, kAesGcmTagSize, tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag) != 1) return false;
    std::uint8_t scratch[16];
    // This is where the tag is compared, so a wrong key, nonce, associated data or ciphertext
    // shows up here. With no text `out` is empty, and scratch supplies a valid pointer instead.
    if (EVP_DecryptFinal_ex(ctx.get(), textSize > 0 ? out.data() + written : scratch, &length) != 1) return false;
    return static_cast<std::size_t>(written + length) == textSize;
}

std::optional<SecretBytes> openSecret(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
    if (!sizesFit(key, nonce) || sealed.size() < kAesGcmTagSize) return std::nullopt;
    SecretBytes plaintext = SecretBytes::zeros(sealed.size() - kAesGcmTagSize);
    const bool ok = plaintext.withMutableBytes(
        [&](std::span<std::uint8_t> out) { return openInto(key, nonce, sealed, aad, out); });
    if (!ok) {
        // A failed tag check leaves decrypted but unauthenticated bytes in the buffer, and they
        // are erased before the failure is reported.
        plaintext.wipe();
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace

// A nonce must not repeat under the same key, since GCM then loses both secrecy and authenticity;
// nothing here detects a repeat.
std::vector<std::uint8_t> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
    if (key.size() != 32) throw CoreError("bad-input", "AES-256-GCM needs a 32-byte key");
    if (nonce.size() != kAesGcmNonceSize) throw CoreError("bad-input", "AES-GCM needs a 12-byte nonce");
    std::vector<std::uint8_t> out;
    if (!sealInto(key, nonce, plaintext, aad, out)) throw CoreError("seal-failed", "AES-GCM could not seal");
    return out;
}

std::vector<std::uint8_t> aesGcmSeal(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
    // The lambda passes a span, which selects the overload above instead of calling this one
    // again.
    return key.withBytes([&](std::span<const std::uint8_t> k) { return aesGcmSeal(k, nonce, plaintext, aad); });
}

SecretBytes aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                       std::string_view what) {
    // openSecret would also take a 16-byte key, so this test keeps the function to AES-256. A
    // wrong key size ends in the same error as a failed tag.
    if (key.size() == 32) {
        if (auto plaintext = openSecret(key, nonce, sealed, aad)) return std::move(*plaintext);
    }
    throw CoreError("decrypt-failed", "could not open the " + std::string(what));
}

SecretBytes aesGcmOpen(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                       std::string_view what) {
    return key.withBytes([&](std::span<const std::uint8_t> k) { return aesGcmOpen(k, nonce, sealed, aad, what); });
}

std::optional<std::vector<std::uint8_t>> aesGcmSealAnySize(std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> nonce,
                                                           std::span<const std::uint8_t> plaintext,
                                                           std::span<const std::uint8_t> aad) {
    // Without this check an unsupported key size would hand OpenSSL a null cipher. Here the caller
    // gets an empty result, as it does when sealInto fails.
    if (!sizesFit(key, nonce)) return std::nullopt;
    std::vector<std::uint8_t> out;
    if (!sealInto(key, nonce, plaintext, aad, out)) return std::nullopt;
    return out;
}

std::optional<SecretBytes> aesGcmOpenAnySize(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> sealed,
                                             std::span<const std::uint8_t> aad) {
    return openSecret(key, nonce, sealed, aad);
}

}  // namespace morvane
