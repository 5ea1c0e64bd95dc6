/*
 * Packs a plaintext into one signed binary record: a JSON header, the wrapped content key, and the
 * content padded to a bucket size and encrypted. sealEnvelope checks the header by reading it
 * back, draws a fresh content key, wraps that key for the vault, the inbox or the recipients, then
 * encrypts the content and signs what it has written. The header's canonical bytes go into the AAD
 * of the wraps and of the content, so they must be final before either is made. KEnvelopeHeader
 * and KWrap convert to and from JSON and refuse values that break their rules.
 */
#include "PouchCore/Crypto/KEnvelope.h"

#include <algorithm>
#include <set>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KByteReader.h"
#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/KHybridClock.h"
#include "PouchCore/Crypto/KSizeBucket.h"
#include "model/Base64.h"
#include "model/CoreError.h"

namespace morvane {

// The label is part of the AAD of the wraps, so a wrap opens only under the same label bytes. A
// change of its length stops the build.
static_assert(kEnvelopeWrapLabel.size() == 15);

namespace {

// Writes a length field of the record, most significant byte first. v must fit in 32 bits, as the
// cast drops higher bits.
void appendU32(std::vector<std::uint8_t>& out, std::size_t v) {
    const auto b = bigEndianBytes32(static_cast<std::uint32_t>(v));
    out.insert(out.end(), b.begin(), b.end());
}

// Text that does not convert ends in the same bad-input error as a header that fails its
// read-back.
std::u16string u16(std::string_view utf8) {
    auto s = utf16FromUTF8(utf8);
    if (!s) throw CoreError("bad-input", "the envelope header is not valid");
    return *s;
}

std::u16string decimal16(std::int64_t v) {
    // Digits and the minus sign are ASCII, so widening each char gives valid UTF-16.
    const auto s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

std::u16string base64Text(std::span<const std::uint8_t> bytes) {
    const auto s = base64Encode(bytes);
    return std::u16string(s.begin(), s.end());
}

// Accepts an integer of at least min; out is written on success alone, so a refused value leaves
// the caller's field as it was.
bool isWhole(const KJSON* v, std::int64_t min, std::int64_t& out) {
    auto i = kjsonInteger(v);
    if (!i || *i < min) return false;
    out = *i;
    return true;
}

}  // namespace

KJSON KEnvelopeHeader::kjson() const {
    KJSON::Object o;
    o[u"v"] = KJSON::integer(2);
    o[u"type"] = KJSON::string(type);
    o[u"rn"] = KJSON::string(rn);
    o[u"tier"] = KJSON::string(tier);
    o[u"rev"] = KJSON::integer(rev);
    o[u"hlc"] = KJSON::string(hlc);
    o[u"author"] = KJSON::string(author);
    o[u"bucket"] = KJSON::integer(bucket);
    o[u"created"] = KJSON::integer(created);
    // The key is left out when there is no chunk, not written as null, because fromKJSON takes a
    // present "chunk" for an object.
    if (chunk) {
        KJSON::Object c;
        c[u"index"] = KJSON::integer(chunk->index);
        c[u"count"] = KJSON::integer(chunk->count);
        o[u"chunk"] = KJSON::object(std::move(c));
    }
    return KJSON::object(std::move(o));
}

// The counterpart of kjson(), and the rule book for sealing too, since sealEnvelope passes its own
// header through here. Any broken rule gives nullopt, without saying which one.
std::optional<KEnvelopeHeader> KEnvelopeHeader::fromKJSON(const KJSON& value) {
    if (!value.objectValue()) return std::nullopt;
    // An unknown key is refused because the struct has no place for it: kjson() would drop it, and
    // the header bytes would no longer match.
    if (!kjsonHasOnlyKeys(value, {"v", "type", "rn", "tier", "rev", "hlc", "author", "bucket", "created", "chunk"}))
        return std::nullopt;
    KEnvelopeHeader h;
    std::int64_t v = 0;
    if (!isWhole(value.member("v"), 2, v) || v != 2) return std::nullopt;
    auto type = kjsonStringOneOf(value.member("type"), {"Item", "Device"});
    auto rn = kjsonBoundedString(value.member("rn"), 1, 255);
    auto tier = kjsonStringOneOf(value.member("tier"), {"dev", "release", "local"});
    const KJSON* hlc = value.member("hlc");
    auto author = kjsonBoundedString(value.member("author"), 1, 64);
    if (!type || !rn || !tier || !author) return std::nullopt;
    if (!hlc || !hlc->stringValue() || !KHybridClock::isValidText(std::u16string_view(*hlc->stringValue())))
        return std::nullopt;
    if (!isWhole(value.member("rev"), 1, h.rev) || !isWhole(value.member("bucket"), 1, h.bucket) ||
        !isWhole(value.member("created"), 0, h.created))
        return std::nullopt;
    // A chunk is optional, but a present one must be complete. Its index counts from 0 and its
    // count starts at 2, so a count of 1 is refused.
    if (const KJSON* chunk = value.member("chunk")) {
        if (!chunk->objectValue() || !kjsonHasOnlyKeys(*chunk, {"index", "count"})) return std::nullopt;
        KChunk c;
        if (!isWhole(chunk->member("index"), 0, c.index) || !isWhole(chunk->member("count"), 2, c.count))
            return std::nullopt;
        h.chunk = c;
    }
    h.type = *type;
    h.rn = *rn;
    h.tier = *tier;
    h.hlc = *hlc->stringValue();
    h.author = *author;
    return h;
}

std::string KEnvelopeHeader::rnUTF8() const { return utf8StringFromUTF16(rn); }

// Names the wrap by kind and generation or recipient: generation 3 of the vault key gives
// "vault:3". The text ends the wrap's AAD, so a change of its form would keep existing wraps from
// opening.
std::u16string KWrap::key() const {
    switch (kind) {
        case Kind::vault: return u"vault:" + decimal16(gen);
        case Kind::local: return u"local:" + decimal16(gen);
        case Kind::ec: return u"ec:" + to;
    }
    return {};
}

// Writes just the members that belong to the kind, matching the key lists that fromKJSON accepts.
KJSON KWrap::kjson() const {
    KJSON::Object o;
    o[u"c"] = KJSON::string(c);
    o[u"n"] = KJSON::string(n);
    if (kind == Kind::ec) {
        o[u"t"] = KJSON::string(std::u16string(u"ec"));
        o[u"to"] = KJSON::string(to);
        o[u"epk"] = KJSON::string(epk);
    } else {
        o[u"t"] = KJSON::string(std::u16string(kind == Kind::vault ? u"vault" : u"local"));
        o[u"gen"] = KJSON::integer(gen);
    }
    return KJSON::object(std::move(o));
}

std::optional<KWrap> KWrap::fromKJSON(const KJSON& value) {
    if (!value.objectValue()) return std::nullopt;
    // The type is settled first because it decides which other keys are allowed: an "ec" wrap with
    // a "gen" is refused, as is a "vault" wrap with a "to".
    auto t = kjsonStringOneOf(value.member("t"), {"vault", "local", "ec"});
    if (!t) return std::nullopt;
    KWrap w;
    if (*t == u"ec") {
        if (!kjsonHasOnlyKeys(value, {"t", "to", "epk", "n", "c"})) return std::nullopt;
        auto to = kjsonBoundedString(value.member("to"), 1, 64);
        auto epk = kjsonBoundedString(value.member("epk"), 1, 512);
        auto n = kjsonBoundedString(value.member("n"), 1, 512);
        auto c = kjsonBoundedString(value.member("c"), 1, 512);
        if (!to || !epk || !n || !c) return std::nullopt;
        w.kind = Kind::ec;
        w.to = *to;
        w.epk = *epk;
        w.n = *n;
        w.c = *c;
        return w;
    }
    if (!kjsonHasOnlyKeys(value, {"t", "gen", "n", "c"})) return std::nullopt;
    auto n = kjsonBoundedString(value.member("n"), 1, 512);
    auto c = kjsonBoundedString(value.member("c"), 1, 512);
    // Generations start at 1, the same bound that sealEnvelope applies before it wraps.
    if (!n || !c || !isWhole(value.member("gen"), 1, w.gen)) return std::nullopt;
    w.kind = *t == u"vault" ? Kind::vault : Kind::local;
    w.n = *n;
    w.c = *c;
    return w;
}

// These are the same bytes a record begins with: magic, header length, header. Binding them to the
// content means that a changed header makes decryption fail.
std::vector<std::uint8_t> contentAAD(std::span<const std::uint8_t> headerBytes) {
    std::vector<std::uint8_t> out(kEnvelopeMagic.begin(), kEnvelopeMagic.end());
    appendU32(out, headerBytes.size());
    out.insert(out.end(), headerBytes.begin(), headerBytes.end());
    return out;
}

// Ties a wrap to its header and to its own name, so it opens neither in a record with another
// header nor under another key name. With a 200-byte header and "vault:3" the result has 15 + 1 +
// 200 + 1 + 7 = 224 bytes.
std::vector<std::uint8_t> wrapAAD(std::span<const std::uint8_t> headerBytes, std::u16string_view keyText) {
    std::vector<std::uint8_t> out(kEnvelopeWrapLabel.begin(), kEnvelopeWrapLabel.end());
    out.push_back('|');
    out.insert(out.end(), headerBytes.begin(), headerBytes.end());
    out.push_back('|');
    const auto key = utf8FromUTF16(keyText);
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

std::vector<std::uint8_t> sealEnvelope(const KSealHeader& sealHeader, const SecretBytes& plaintext,
                                       const KWrapTargets& targets, KSigner& signer, KRandom& random,
                                       std::size_t minimumBucket) {
    // Lends the secret's bytes to the span overload for the length of the call, without a copy in
    // an ordinary vector.
    return plaintext.withBytes([&](std::span<const std::uint8_t> p) {
        return sealEnvelope(sealHeader, p, targets, signer, random, minimumBucket);
    });
}

std::vector<std::uint8_t> sealEnvelope(const KSealHeader& sealHeader, std::span<const std::uint8_t> plaintext,
                                       const KWrapTargets& targets, KSigner& signer, KRandom& random,
                                       std::size_t minimumBucket) {
    // 1. One record carries at most this much.
    if (plaintext.size() > kMaxRecordPlaintext)
        throw CoreError("too-large", std::to_string(plaintext.size()) + " bytes need chunk records");

    // 2. The tier decides the wraps.
    const bool hasVault = targets.vault.has_value(), hasLocal = targets.local.has_value();
    const bool hasRecipients = !targets.recipients.empty();
    // Each known tier demands its one kind of target and refuses the other two. An unknown tier
    // slips past these three tests and is stopped by the read-back in step 4.
    if (sealHeader.tier == "dev" && !(hasVault && !hasLocal && !hasRecipients))
        throw CoreError("bad-input", "the dev tier is wrapped under the vault key only");
    if (sealHeader.tier == "local" && !(hasLocal && !hasVault && !hasRecipients))
        throw CoreError("bad-input", "the local tier is wrapped under the inbox key only");
    if (sealHeader.tier == "release" && !(hasRecipients && !hasVault && !hasLocal))
        throw CoreError("bad-input", "the release tier is wrapped to release computers only");

    // 3. The bucket.
    const std::size_t bucket = bucketSize(plaintext.size(), minimumBucket);

    // 4. The header must read back under every rule the reader applies.
    KEnvelopeHeader header;
    header.type = u16(sealHeader.type);
    header.rn = u16(sealHeader.rn);
    header.tier = u16(sealHeader.tier);
    header.rev = sealHeader.rev;
    header.hlc = u16(sealHeader.hlc);
    header.author = u16(sealHeader.author);
    header.bucket = static_cast<std::int64_t>(bucket);
    header.created = sealHeader.created;
    header.chunk = sealHeader.chunk;
    // Sending the header through fromKJSON keeps the rules in one place: a rev of 0 or an author
    // of 65 characters fails here, before any key is drawn.
    auto readBack = KEnvelopeHeader::fromKJSON(header.kjson());
    if (!readBack) throw CoreError("bad-input", "the envelope header is not valid");

    // 5. Header bytes.
    const std::vector<std::uint8_t> headerBytes = readBack->kjson().canonicalUTF8();
    if (headerBytes.size() > kEnvelopeMaxHeader) throw CoreError("bad-input", "header too large");

    // 6. The content key; from here on it and the padded block are wiped on
    // every path (SecretBytes wipe on release).
    SecretBytes contentKey = random.secret(32);

    // 7. The symmetric wrap.
    std::vector<KWrap> wraps;
    // For the release tier both are empty, so this picks the empty local target and the block
    // below is skipped.
    const auto& symmetric = hasVault ? targets.vault : targets.local;
    if (symmetric) {
        if (symmetric->gen < 1) throw CoreError("bad-input", "a key generation starts at 1");
        KWrap w;
        w.kind = hasVault ? KWrap::Kind::vault : KWrap::Kind::local;
        w.gen = symmetric->gen;
        // The vault or inbox key can serve many records, and AES-GCM must not see a nonce twice
        // under one key, so each wrap draws its own.
        const auto nonce = random.bytes(12);
        const auto sealed = contentKey.withBytes([&](std::span<const std::uint8_t> k) {
            // w.key() is built from kind and gen, so both have to be set before this call.
            return aesGcmSeal(symmetric->key, nonce, k, wrapAAD(headerBytes, w.key()));
        });
        w.n = base64Text(nonce);
        w.c = base64Text(sealed);
        wraps.push_back(std::move(w));
    }

    // 8. EC wraps; a repeated recipient is skipped, the first entry wins.
    std::set<std::u16string> seen;
    for (const auto& [id, publicKey] : targets.recipients) {
        const auto to = utf16FromUTF8(id);
        const std::size_t length = to ? scalarCount(*to) : 0;
        if (!to || length < 1 || length > 64) throw CoreError("bad-input", "a recipient id is 1 to 64 characters");
        // The id alone decides: entries a, b, a give two wraps, and the second a is dropped even
        // if its public key differs. The id is checked before this, so a bad one throws in any
        // position.
        if (!seen.insert(*to).second) continue;
        KWrap w;
        w.kind = KWrap::Kind::ec;
        w.to = *to;
        // Every recipient gets the same content key, sealed under an AAD that holds that
        // recipient's id.
        const KEcWrap ec = ecWrap(random, publicKey, contentKey, wrapAAD(headerBytes, w.key()));
        w.epk = std::u16string(ec.epk.begin(), ec.epk.end());
        w.n = std::u16string(ec.n.begin(), ec.n.end());
        w.c = std::u16string(ec.c.begin(), ec.c.end());
        wraps.push_back(std::move(w));
    }

    // 9. Wraps bytes.
    KJSON::Array wrapArray;
    for (const auto& w : wraps) wrapArray.push_back(w.kjson());
    // The wraps are stored as one JSON array in the order they were made. They are not part of the
    // content's AAD; the signature over the record covers them.
    const std::vector<std::uint8_t> wrapsBytes = KJSON::array(std::move(wrapArray)).canonicalUTF8();

    // 10-12. Content.
    const auto contentNonce = random.bytes(12);
    // The block starts as zeros, so whatever follows the plaintext is zero padding. It holds a
    // 4-byte length, the plaintext and the padding: 10 bytes in a bucket of 256 leave 242 zeros.
    // The copies below rely on the bucket being at least plaintext.size() + 4.
    SecretBytes padded = SecretBytes::zeros(bucket);
    padded.withMutableBytes([&](std::span<std::uint8_t> block) {
        const auto length = bigEndianBytes32(static_cast<std::uint32_t>(plaintext.size()));
        std::copy(length.begin(), length.end(), block.begin());
        std::copy(plaintext.begin(), plaintext.end(), block.begin() + 4);
    });
    // The whole block is encrypted, length prefix included, so the ciphertext size shows the
    // bucket and not the true length. A 256-byte block gives 272 bytes with the 16-byte tag.
    const auto ciphertext = padded.withBytes([&](std::span<const std::uint8_t> block) {
        return aesGcmSeal(contentKey, contentNonce, block, contentAAD(headerBytes));
    });
    // Both have done their work, so they are wiped now and do not stay in memory while the signer
    // runs.
    padded.wipe();
    contentKey.wipe();

    // 13. Signed bytes.
    std::vector<std::uint8_t> record(kEnvelopeMagic.begin(), kEnvelopeMagic.end());
    // The 34 covers the fixed parts: three 4-byte lengths, the 12-byte nonce and the 2-byte
    // signature length make 26, which leaves 8 for the magic.
    record.reserve(34 + headerBytes.size() + wrapsBytes.size() + ciphertext.size() + kEnvelopeMaxSignature);
    appendU32(record, headerBytes.size());
    record.insert(record.end(), headerBytes.begin(), headerBytes.end());
    appendU32(record, wrapsBytes.size());
    record.insert(record.end(), wrapsBytes.begin(), wrapsBytes.end());
    record.insert(record.end(), contentNonce.begin(), contentNonce.end());
    appendU32(record, ciphertext.size());
    record.insert(record.end(), ciphertext.begin(), ciphertext.end());

    // 14-15. Signature.
    const auto signature = signer.sign(record);
    // The signature covers everything from the magic to the end of the ciphertext, but not its own
    // length field. An empty or oversized one is refused before it is appended, so no unsigned
    // record is returned.
    if (signature.empty() || signature.size() > kEnvelopeMaxSignature)
        throw CoreError("port-failed", "the signing key returned an unexpected signature");
    // The length takes two bytes, high byte first: 71 is written as 0x00 0x47.
    record.push_back(static_cast<std::uint8_t>(signature.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(signature.size() & 0xFF));
    record.insert(record.end(), signature.begin(), signature.end());
    return record;
}

}  // namespace morvane
