#pragma once
// The keyring record: the one record that says who belongs to a pouch and
// how its keys are reached. Written and signed by a member machine, stored
// locally and in the cloud as "d-keyring".
//
//   "MPK1" | L1(4) outer JSON | L2(2) signature
//
// The outer JSON is canonical and in the clear: pouch id, generation,
// revision, clock stamp, author, the root wrap, the optional recovery wrap,
// the sealed inner part (KeyringInner) and a MAC under the generation's
// names key. The signature is DER ECDSA P-256 over the outer bytes only, by
// the author's signing key; the reader does not verify it (the caller looks
// the author up in the opened inner part and checks it).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/KEnvelope.h"
#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Crypto/KeyringInner.h"
#include "PouchCore/Crypto/PouchKDF.h"
#include "model/SecretBytes.h"

namespace morvane {

inline constexpr std::array<std::uint8_t, 4> kKeyringMagic = {0x4D, 0x50, 0x4B, 0x31};  // "MPK1"
inline constexpr std::uint32_t kKeyringMaxOuter = 262144;
inline constexpr std::uint32_t kKeyringMaxSignature = 80;

struct Keyring;

// The inputs of a new keyring record.
struct KeyringParts {
    std::string pouchId;
    std::int64_t gen = 0;
    PouchKDF::Mode mode = PouchKDF::Mode::nopw;
    std::optional<KeyringKDF> kdf;
    PouchKDF::SymmetricWrap kek;
    std::vector<KeyringDevice> devices;
    std::vector<std::uint8_t> valuesPublic;
    std::optional<std::vector<std::uint8_t>> recoveryPublic;
    std::optional<KEcWrap> recovery;
    std::optional<std::string> recoveryBy;
    std::vector<KeyringPrevious> previous;
    std::vector<std::string> removed;
    PouchKDF::SymmetricWrap rootWrap;

    KeyringParts() = default;
    // Parts for the next record: pouch id, generation, recovery wrap and
    // root wrap from the keyring, everything else from its opened inner part.
    KeyringParts(const Keyring& keyring, const KeyringInner& inner);

    // The inner part these parts seal.
    KeyringInner inner() const;
};

struct Keyring {
    std::string pouchId;
    std::int64_t gen = 0;
    std::int64_t rev = 0;
    std::string hlc;
    std::string author;
    PouchKDF::SymmetricWrap root;     // the root key under the root-wrap key
    std::optional<KEcWrap> recovery;  // the pouch key to the recovery public key
    PouchKDF::SymmetricWrap sealed;   // the inner part under the keyring key
    std::vector<std::uint8_t> mac;    // 32 bytes
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> outerBytes;  // exactly the bytes that were signed

    // Seals the inner part of `parts`, MACs and signs the outer part. One
    // random draw: the 12-byte nonce of the inner part. Throws CoreError:
    // bad-input "a recovery wrap needs its public key"; too-large "the
    // keyring is too large"; port-failed "the signing key returned an
    // unexpected signature"; errors of the random source, the seal and the
    // signer pass through. Does not check the texts or keys it is given.
    static Keyring build(const KeyringParts& parts, std::int64_t rev, std::string_view hlc, std::string_view author,
                         const SecretBytes& rootKey, const SecretBytes& namesKey, KSigner& signer, KRandom& random);

    // Reads stored record bytes; nothing is verified or decrypted. Throws
    // CoreError bad-keyring ("not a pouch keyring", "the keyring is not
    // JSON", "the keyring is malformed", "the keyring's recovery wrap is
    // malformed", "the keyring is not canonical") or the byte reader's
    // bad-envelope ("keyring is truncated", "keyring has an oversized field",
    // "keyring has trailing bytes").
    static Keyring parse(std::span<const std::uint8_t> record);

    // The stored record bytes.
    std::vector<std::uint8_t> recordBytes() const;

    // Whether `mac` is the MAC of the outer part under the keyring-MAC key of
    // this generation's names key. Never throws.
    bool macMatches(const SecretBytes& namesKey) const;

    // Label | pouch id | gen | rev | author: the AAD of the sealed inner part.
    std::vector<std::uint8_t> innerAAD() const;

    // The inner part, opened with the root key. decrypt-failed "could not
    // open the keyring"; bad-keyring "the keyring's inner part is malformed".
    KeyringInner openInner(const SecretBytes& rootKey) const;

    // The root key from the root wrap, with this generation's pouch key.
    // decrypt-failed "could not open the root wrap".
    SecretBytes openRootWrap(const SecretBytes& pouchKey) const;

    // This generation's pouch key from the inner part's KEK wrap.
    // decrypt-failed "could not open the pouch key".
    SecretBytes openPouchKey(const SecretBytes& kek, const KeyringInner& inner) const;

    // This generation's pouch key from the recovery wrap. no-wrap "this
    // pouch has no recovery key" (before the key is looked at); bad-input
    // "a recovery key is 32 bytes"; the EC unwrap's errors for the "recovery
    // wrap".
    SecretBytes openRecoveryWrap(const SecretBytes& recoveryKey) const;

    // Generation -> pouch key of every entry of the inner part's `previous`
    // list (a later entry of the same generation wins). The first wrap that
    // does not open throws decrypt-failed "could not open the earlier pouch
    // key".
    std::map<std::int64_t, SecretBytes> openPreviousKeys(const SecretBytes& pouchKey, const KeyringInner& inner) const;

    friend bool operator==(const Keyring&, const Keyring&) = default;
};

// The AAD of the inner part's KEK wrap: KEK-wrap label | pouch id | gen |
// mode, and with a KDF record | memory KiB | passes | lanes | base64 salt.
// The engine seals the pouch key under the KEK with it.
std::vector<std::uint8_t> keyringKekWrapAAD(std::string_view pouchId, std::int64_t gen, PouchKDF::Mode mode,
                                            const std::optional<KeyringKDF>& kdf);

// The AAD of an entry of `previous`: prev-wrap label | pouch id | gen |
// earlier gen. The engine seals an earlier pouch key with it.
std::vector<std::uint8_t> keyringPreviousWrapAAD(std::string_view pouchId, std::int64_t gen, std::int64_t earlierGen);

// Label | pouch id | gen | rev | author.
std::vector<std::uint8_t> keyringInnerAAD(std::string_view pouchId, std::int64_t gen, std::int64_t rev,
                                          std::string_view author);

}  // namespace morvane
