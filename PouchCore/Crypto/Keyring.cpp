/*
 * Builds, stores, reads and opens a pouch's keyring record. Writing runs inwards to outwards: the
 * inner part is sealed, the outer JSON around it is MACed, then the bytes with the MAC are signed,
 * so each step must follow the one before. Reading restores the fields and checks their shape
 * only; the MAC check is a separate call. Opening is a chain: a pouch key opens the root wrap, the
 * root key opens the inner part, and that part with the pouch key gives the earlier pouch keys.
 * The AADs tie each wrap to its pouch and generation.
 */
#include "PouchCore/Crypto/Keyring.h"

#include <algorithm>
#include <utility>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KByteReader.h"
#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KHybridClock.h"
#include "PouchCore/Crypto/RecoveryWords.h"
#include "model/Base64.h"
#include "model/CoreError.h"

namespace morvane {

namespace {

// The labels begin the AADs built below, so a changed label makes stored seals fail to open. This
// stops the build when a label's length changes; an edit that keeps the length passes unnoticed.
static_assert(PouchKDF::labels::keyring.size() == 24 && PouchKDF::labels::kekWrap.size() == 25 &&
              PouchKDF::labels::prevWrap.size() == 26);

[[noreturn]] void badKeyring(const char* message) { throw CoreError("bad-keyring", message); }
[[noreturn]] void malformed() { badKeyring("the keyring is malformed"); }

// Label and fields joined with "|", as UTF-8.
std::vector<std::uint8_t> joined(std::initializer_list<std::string_view> parts) {
    // With the parts label, "p", "2" and "1" the result is label|p|2|1. Numbers are passed as
    // decimal text, and nothing is escaped or length-prefixed.
    std::vector<std::uint8_t> out;
    bool first = true;
    for (auto p : parts) {
        if (!first) out.push_back('|');
        first = false;
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A byte buffer that held plaintext, wiped when it goes out of scope.
struct WipedBytes {
    std::vector<std::uint8_t> v;
    ~WipedBytes() {
        if (!v.empty()) secureZero(v.data(), v.size());
    }
};

// The outer object; "mac" only when asked for.
KJSON outerObject(std::string_view pouchId, std::int64_t gen, std::int64_t rev, std::string_view hlc,
                  std::string_view author, const PouchKDF::SymmetricWrap& root, const PouchKDF::SymmetricWrap& sealed,
                  const std::optional<KEcWrap>& recovery, const std::vector<std::uint8_t>* mac) {
    // The version is fixed at 1, the one value parse accepts. An absent recovery wrap is left out
    // rather than written as null, because parse takes a "recovery" member of the wrong shape as
    // an error.
    std::vector<std::pair<std::string, KJSON>> members = {
        {"author", KJSON::string(author)},      {"gen", KJSON::integer(gen)}, {"hlc", KJSON::string(hlc)},
        {"pouch", KJSON::string(pouchId)},      {"rev", KJSON::integer(rev)}, {"root", symmetricWrapKJSON(root)},
        {"sealed", symmetricWrapKJSON(sealed)}, {"v", KJSON::integer(1)},
    };
    if (recovery) members.emplace_back("recovery", ecWrapKJSON(*recovery));
    if (mac) members.emplace_back("mac", KJSON::string(base64Encode(*mac)));
    return KJSON::makeObject(std::move(members));
}

// The MAC key is derived from the names key for this one call and wiped after use. The input must
// be the outer JSON without its "mac" member, both when building and when checking.
std::vector<std::uint8_t> macOf(const SecretBytes& namesKey, std::span<const std::uint8_t> unmacedOuter) {
    SecretBytes macKey = PouchKDF::keyringMacKey(namesKey);
    auto mac = hmacSha256(macKey, unmacedOuter);
    macKey.wipe();
    return mac;
}

// Generations and revisions count from 1, so the 0 that a default Keyring holds is refused on
// reading.
std::optional<std::int64_t> wholeAtLeastOne(const KJSON* value) {
    auto i = kjsonInteger(value);
    if (!i || *i < 1) return std::nullopt;
    return i;
}

}  // namespace

std::vector<std::uint8_t> keyringInnerAAD(std::string_view pouchId, std::int64_t gen, std::int64_t rev,
                                          std::string_view author) {
    // The outer part shows pouch id, generation, revision and author in the clear; with them in
    // the AAD, changing one makes the inner part fail to open. The clock stamp is not included, so
    // only the MAC and the signature cover it.
    const auto g = std::to_string(gen);
    const auto r = std::to_string(rev);
    return joined({PouchKDF::labels::keyring, pouchId, g, r, author});
}

std::vector<std::uint8_t> keyringKekWrapAAD(std::string_view pouchId, std::int64_t gen, PouchKDF::Mode mode,
                                            const std::optional<KeyringKDF>& kdf) {
    const auto g = std::to_string(gen);
    // Without a KDF record the AAD has four fields, with one it has eight, for example
    // label|p|3|pw|65536|3|1|salt. New costs or a new salt therefore need the pouch key sealed
    // again, or the old wrap no longer opens.
    if (!kdf) return joined({PouchKDF::labels::kekWrap, pouchId, g, PouchKDF::modeText(mode)});
    const auto m = std::to_string(kdf->params.memoryKiB);
    const auto t = std::to_string(kdf->params.iterations);
    const auto p = std::to_string(kdf->params.parallelism);
    const auto salt = base64Encode(kdf->salt);
    return joined({PouchKDF::labels::kekWrap, pouchId, g, PouchKDF::modeText(mode), m, t, p, salt});
}

std::vector<std::uint8_t> keyringPreviousWrapAAD(std::string_view pouchId, std::int64_t gen, std::int64_t earlierGen) {
    // Both generations count: an entry cannot be passed off under another earlier number, and it
    // must be sealed again when the keyring moves to a new generation.
    const auto g = std::to_string(gen);
    const auto e = std::to_string(earlierGen);
    return joined({PouchKDF::labels::prevWrap, pouchId, g, e});
}

// ---- parts ----

KeyringParts::KeyringParts(const Keyring& keyring, const KeyringInner& in)
    : pouchId(keyring.pouchId),
      gen(keyring.gen),
      mode(in.mode),
      kdf(in.kdf),
      kek(in.kek),
      devices(in.devices),
      valuesPublic(in.valuesPublic),
      recoveryPublic(in.recoveryPublic),
      recovery(keyring.recovery),
      recoveryBy(in.recoveryBy),
      previous(in.previous),
      removed(in.removed),
      rootWrap(keyring.root) {}

// The recovery wrap and the root wrap are left out, since they travel in the outer part. A field
// added to KeyringInner must be copied here and in the constructor above, or the next record
// silently loses it.
KeyringInner KeyringParts::inner() const {
    KeyringInner in;
    in.mode = mode;
    in.kdf = kdf;
    in.kek = kek;
    in.devices = devices;
    in.valuesPublic = valuesPublic;
    in.recoveryPublic = recoveryPublic;
    in.recoveryBy = recoveryBy;
    in.previous = previous;
    in.removed = removed;
    return in;
}

// ---- building ----

Keyring Keyring::build(const KeyringParts& parts, std::int64_t rev, std::string_view hlc, std::string_view author,
                       const SecretBytes& rootKey, const SecretBytes& namesKey, KSigner& signer, KRandom& random) {
    // The wrap goes into the outer part and its public key into the sealed one, so a record with
    // just one of them would contradict itself. Both absent is fine.
    if (parts.recovery.has_value() != parts.recoveryPublic.has_value())
        throw CoreError("bad-input", "a recovery wrap needs its public key");

    SecretBytes keyringKey = PouchKDF::keyringKey(rootKey, parts.pouchId);
    WipedBytes innerJSON;
    try {
        // The AAD must use the same generation, revision and author as the outer fields set below,
        // because openInner rebuilds it from those fields.
        const auto aad = keyringInnerAAD(parts.pouchId, parts.gen, rev, author);
        innerJSON.v = parts.inner().kjson().canonicalUTF8();

        Keyring k;
        k.pouchId = parts.pouchId;
        k.gen = parts.gen;
        k.rev = rev;
        k.hlc = std::string(hlc);
        k.author = std::string(author);
        k.root = parts.rootWrap;
        k.recovery = parts.recovery;
        // The keyring key depends on the root key and the pouch id, not on the revision, so
        // successive records can share it. AES-GCM must not repeat a nonce under one key, hence a
        // fresh draw for every build.
        k.sealed.n = random.bytes(kAesGcmNonceSize);
        k.sealed.c = aesGcmSeal(keyringKey, k.sealed.n, innerJSON.v, aad);
        keyringKey.wipe();

        // A MAC cannot cover itself, so it is taken over the object without "mac". The object is
        // then written again with the MAC in it, and those bytes are what gets signed.
        const auto unmaced =
            outerObject(k.pouchId, k.gen, k.rev, k.hlc, k.author, k.root, k.sealed, k.recovery, nullptr)
                .canonicalUTF8();
        k.mac = macOf(namesKey, unmaced);
        k.outerBytes =
            outerObject(k.pouchId, k.gen, k.rev, k.hlc, k.author, k.root, k.sealed, k.recovery, &k.mac).canonicalUTF8();
        // The same limit that parse applies, so a record too large to be read back is never
        // returned. Exactly 262144 bytes still passes.
        if (k.outerBytes.size() > kKeyringMaxOuter) throw CoreError("too-large", "the keyring is too large");

        k.signature = signer.sign(k.outerBytes);
        // A DER signature for P-256 takes at most 72 bytes: a 2-byte header and two integers of up
        // to 35 bytes each. The limit of 80 leaves room and matches the one in parse.
        if (k.signature.empty() || k.signature.size() > kKeyringMaxSignature)
            throw CoreError("port-failed", "the signing key returned an unexpected signature");
        return k;
    } catch (...) {
        // A throw may come before or after the wipe that follows the seal, so the key is wiped
        // here as well.
        keyringKey.wipe();
        throw;
    }
}

std::vector<std::uint8_t> Keyring::recordBytes() const {
    // Lengths are big-endian. An outer part of 600 bytes gets 00 00 02 58 and a signature of 70
    // bytes gets 00 46, which makes a record of 4 + 4 + 600 + 2 + 70 = 680 bytes. The limits
    // enforced by build and parse keep both lengths within their fields.
    std::vector<std::uint8_t> out(kKeyringMagic.begin(), kKeyringMagic.end());
    const auto length = bigEndianBytes32(static_cast<std::uint32_t>(outerBytes.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), outerBytes.begin(), outerBytes.end());
    out.push_back(static_cast<std::uint8_t>((signature.size() >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(signature.size() & 0xFF));
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

// ---- reading ----

Keyring Keyring::parse(std::span<const std::uint8_t> record) {
    KByteReader reader(record, "keyring");
    const auto magic = reader.read(4);
    if (!std::equal(magic.begin(), magic.end(), kKeyringMagic.begin())) badKeyring("not a pouch keyring");
    Keyring k;
    k.outerBytes = reader.readField32(kKeyringMaxOuter);
    k.signature = reader.readField16(kKeyringMaxSignature);
    reader.finish();

    KJSON value;
    {
        auto units = utf16FromUTF8(k.outerBytes);
        if (!units) badKeyring("the keyring is not JSON");
        try {
            value = KJSON::parse(*units);
        } catch (const CoreError&) {
            badKeyring("the keyring is not JSON");
        }
    }

    // Unknown members are refused here, while the inner part ignores them. Missing ones are caught
    // by the checks that follow.
    if (!value.objectValue() ||
        !kjsonHasOnlyKeys(value, {"v", "pouch", "gen", "rev", "hlc", "author", "root", "sealed", "recovery", "mac"}))
        malformed();
    const KJSON* v = value.member("v");
    if (!v || v->numberValue() != 1.0) malformed();
    auto pouch = kjsonText(value.member("pouch"), 1, 64);
    if (!pouch) malformed();
    auto gen = wholeAtLeastOne(value.member("gen"));
    if (!gen) malformed();
    auto rev = wholeAtLeastOne(value.member("rev"));
    if (!rev) malformed();
    const KJSON* hlc = value.member("hlc");
    if (!hlc || !hlc->stringValue() || !KHybridClock::isValidText(std::u16string_view(*hlc->stringValue())))
        malformed();
    auto author = kjsonText(value.member("author"), 1, 64);
    if (!author) malformed();
    auto root = parseSymmetricWrap(value.member("root"));
    if (!root) malformed();
    auto sealed = parseSymmetricWrap(value.member("sealed"));
    if (!sealed) malformed();
    std::optional<std::vector<std::uint8_t>> mac;
    if (const KJSON* m = value.member("mac"); m && m->stringValue()) {
        const auto text = utf8StringFromUTF16(*m->stringValue());
        mac = base64Decode(text);
    }
    // A missing MAC, one that is not a string and one that does not decode all end here. 32 bytes
    // is the size of an HMAC-SHA-256 result.
    if (!mac || mac->size() != 32) malformed();
    if (const KJSON* r = value.member("recovery")) {
        auto recovery = parseEcWrap(r);
        if (!recovery) badKeyring("the keyring's recovery wrap is malformed");
        k.recovery = std::move(*recovery);
    }
    // Writing the parsed value again must give the very bytes that were read, so reordered members
    // or added spaces are refused. macMatches depends on this: it rebuilds the JSON from the
    // fields and would otherwise MAC other bytes than those signed.
    if (value.canonicalUTF8() != k.outerBytes) badKeyring("the keyring is not canonical");

    k.pouchId = std::move(*pouch);
    k.gen = *gen;
    k.rev = *rev;
    // The pointer hlc still points into value, which must stay unchanged until this copy is made.
    k.hlc = utf8StringFromUTF16(*hlc->stringValue());
    k.author = std::move(*author);
    k.root = std::move(*root);
    k.sealed = std::move(*sealed);
    k.mac = std::move(*mac);
    return k;
}

bool Keyring::macMatches(const SecretBytes& namesKey) const {
    try {
        // The JSON is rebuilt from the fields, not taken from outerBytes, so a field changed after
        // parsing makes the check fail.
        const auto unmaced =
            outerObject(pouchId, gen, rev, hlc, author, root, sealed, recovery, nullptr).canonicalUTF8();
        // The comparison takes constant time, so its duration does not tell how much of a wrong
        // MAC was right.
        return constantTimeEqual(macOf(namesKey, unmaced), mac);
    } catch (...) {
        return false;
    }
}

std::vector<std::uint8_t> Keyring::innerAAD() const { return keyringInnerAAD(pouchId, gen, rev, author); }

// ---- opening ----

KeyringInner Keyring::openInner(const SecretBytes& rootKey) const {
    SecretBytes keyringKey = PouchKDF::keyringKey(rootKey, pouchId);
    SecretBytes plaintext;
    try {
        // The AAD comes from this object's outer fields, so an altered revision or author shows up
        // here as a failed decryption, before any JSON is parsed.
        plaintext = aesGcmOpen(keyringKey, sealed.n, sealed.c, innerAAD(), "keyring");
        keyringKey.wipe();
        auto inner = plaintext.withBytes([](std::span<const std::uint8_t> b) { return KeyringInner::parse(b); });
        plaintext.wipe();
        return inner;
    } catch (...) {
        keyringKey.wipe();
        plaintext.wipe();
        throw;
    }
}

SecretBytes Keyring::openRootWrap(const SecretBytes& pouchKey) const {
    SecretBytes wrapKey = PouchKDF::rootWrapKey(pouchKey);
    try {
        // The AAD holds the generation but not the revision. That lets KeyringParts carry the same
        // root wrap unchanged into the next revision of a generation.
        auto rootKey = aesGcmOpen(wrapKey, root.n, root.c, PouchKDF::rootWrapAAD(pouchId, gen), "root wrap");
        wrapKey.wipe();
        return rootKey;
    } catch (...) {
        wrapKey.wipe();
        throw;
    }
}

SecretBytes Keyring::openPouchKey(const SecretBytes& kek, const KeyringInner& inner) const {
    // Pass the inner part opened from this same keyring: its mode and KDF record go into the AAD
    // together with this record's pouch id and generation, and a mismatch fails the decryption.
    return aesGcmOpen(kek, inner.kek.n, inner.kek.c, keyringKekWrapAAD(pouchId, gen, inner.mode, inner.kdf),
                      "pouch key");
}

SecretBytes Keyring::openRecoveryWrap(const SecretBytes& recoveryKey) const {
    if (!recovery) throw CoreError("no-wrap", "this pouch has no recovery key");
    // The public key is derived from the recovery key itself, not read from recoveryPublic in the
    // inner part. The wrap can thus be opened while the inner part is still sealed, and the pouch
    // key it yields starts the chain through openRootWrap and openInner.
    auto [scalar, publicKey] = recoveryKeyPair(recoveryKey);
    try {
        auto pouchKey =
            ecUnwrapWithScalar(*recovery, publicKey, PouchKDF::recoveryWrapAAD(pouchId, gen), "recovery wrap", scalar);
        scalar.wipe();
        return pouchKey;
    } catch (...) {
        scalar.wipe();
        throw;
    }
}

std::map<std::int64_t, SecretBytes> Keyring::openPreviousKeys(const SecretBytes& pouchKey,
                                                              const KeyringInner& inner) const {
    SecretBytes wrapKey = PouchKDF::prevWrapKey(pouchKey);
    try {
        std::map<std::int64_t, SecretBytes> keys;
        for (const auto& entry : inner.previous) {
            // One wrap key, derived from the current pouch key, opens all entries, and the AAD
            // ties each to its own number. A failure discards the keys opened so far, so the
            // caller gets the full map or an exception.
            keys[entry.gen] = aesGcmOpen(wrapKey, entry.wrap.n, entry.wrap.c,
                                         keyringPreviousWrapAAD(pouchId, gen, entry.gen), "earlier pouch key");
        }
        wrapKey.wipe();
        return keys;
    } catch (...) {
        wrapKey.wipe();
        throw;
    }
}

}  // namespace morvane
