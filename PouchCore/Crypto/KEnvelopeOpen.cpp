/*
 * Turns sealed record bytes back into plaintext in stages. openEnvelope splits and checks the
 * bytes without any key, openContentKey finds a wrap that the offered keys can open, and
 * openEnvelopeContent uses that content key to decrypt and unpad. openChunkedValue runs the stages
 * over the parts of one value, and decrypts nothing until all parts have parsed, matched the first
 * part and passed the signature check. Faults found here are thrown as CoreError, whose code tells
 * damaged, misplaced, unsigned and undecryptable records apart.
 */
#include "PouchCore/Crypto/KEnvelopeOpen.h"

#include <algorithm>
#include <cstring>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KByteReader.h"
#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/KSizeBucket.h"
#include "model/Base64.h"
#include "model/CoreError.h"

namespace morvane {

namespace {

[[noreturn]] void badEnvelope(const std::string& message) { throw CoreError("bad-envelope", message); }

// Bad UTF-8 and bad JSON both come back as nothing, so openEnvelope can say which of the two
// documents, header or wraps, was at fault.
std::optional<KJSON> parseUTF8(std::span<const std::uint8_t> bytes) {
    auto units = utf16FromUTF8(bytes);
    if (!units) return std::nullopt;
    try {
        return KJSON::parse(*units);
    } catch (const CoreError&) {
        return std::nullopt;
    }
}

// Units above 0x7F must be refused before the narrowing cast. Otherwise U+0141 would shrink to
// 0x41 and decode as if it were the letter A.
std::optional<std::vector<std::uint8_t>> base64Of(std::u16string_view text) {
    std::string ascii;
    ascii.reserve(text.size());
    for (char16_t c : text) {
        if (c > 0x7F) return std::nullopt;
        ascii.push_back(static_cast<char>(c));
    }
    return base64Decode(ascii);
}

}  // namespace

KParsedEnvelope openEnvelope(std::span<const std::uint8_t> record) {
    KByteReader reader(record, "envelope");
    const auto magic = reader.read(4);
    if (!std::equal(magic.begin(), magic.end(), kEnvelopeMagic.begin())) {
        // A record that shares the first three bytes but not the fourth is reported as another
        // version, not as foreign data. The message gives the byte's numeric value, so a final '3'
        // reads as 51.
        if (magic[0] == 'M' && magic[1] == 'V' && magic[2] == 'N')
            throw CoreError("unsupported-version", "envelope version " + std::to_string(magic[3]) + " is not readable");
        badEnvelope("not a Morvane envelope");
    }
    KParsedEnvelope e;
    e.headerBytes = reader.readField32(kEnvelopeMaxHeader);
    const auto wrapsBytes = reader.readField32(kEnvelopeMaxWraps);
    e.nonce = reader.read(12);
    e.ciphertext = reader.readField32(kEnvelopeMaxCiphertext);
    // Has to be read between the ciphertext and the signature. The signed range then runs from the
    // magic to the end of the ciphertext and leaves out the signature's own length field.
    const auto signedEnd = static_cast<std::size_t>(reader.at());
    e.signature = reader.readField16(kEnvelopeMaxSignature);
    reader.finish();

    const auto headerValue = parseUTF8(e.headerBytes);
    if (!headerValue) badEnvelope("envelope header is not JSON");
    auto header = KEnvelopeHeader::fromKJSON(*headerValue);
    if (!header) {
        // The version is looked at only after fromKJSON has refused the header. A refused header
        // with v = 3 is thus reported as unsupported, while one with v = 2 and a broken member is
        // malformed.
        if (const KJSON* v = headerValue->member("v")) {
            if (auto n = v->numberValue(); n && *n > 2)
                throw CoreError("unsupported-version", "envelope header version " + kjsonNumberText(*n));
        }
        badEnvelope("envelope header is malformed");
    }
    // Writing the parsed header out again and comparing bytes leaves one accepted spelling for
    // each header. Other spacing or member order, or a member that parsing dropped, makes the
    // bytes differ.
    if (header->kjson().canonicalUTF8() != e.headerBytes) badEnvelope("envelope header is not canonical");
    // The plaintext was padded to exactly the bucket size and GCM adds a 16-byte tag, so a bucket
    // of 1024 needs 1040 bytes of ciphertext.
    if (e.ciphertext.size() != static_cast<std::size_t>(header->bucket) + 16)
        badEnvelope("ciphertext length does not match the bucket");

    const auto wrapsValue = parseUTF8(wrapsBytes);
    if (!wrapsValue) badEnvelope("envelope wraps is not JSON");
    const auto* array = wrapsValue->arrayValue();
    if (!array || array->size() > kEnvelopeMaxWrapCount) badEnvelope("envelope wraps are malformed");
    // Each parsed wrap is written out again here, so that the whole list can be held to the same
    // byte-for-byte rule as the header.
    KJSON::Array rewritten;
    for (const auto& item : *array) {
        auto w = KWrap::fromKJSON(item);
        if (!w) badEnvelope("envelope wraps are malformed");
        rewritten.push_back(w->kjson());
        e.wraps.push_back(std::move(*w));
    }
    if (KJSON::array(std::move(rewritten)).canonicalUTF8() != wrapsBytes) badEnvelope("envelope wraps are not canonical");

    const auto& tier = header->tier;
    // all_of is true for an empty list, which is why each tier below also tests the number of
    // wraps.
    const auto allOf = [&](KWrap::Kind k) {
        return std::all_of(e.wraps.begin(), e.wraps.end(), [k](const KWrap& w) { return w.kind == k; });
    };
    // dev and local records carry exactly one symmetric wrap of their own kind. The remaining tier
    // needs at least one wrap, all of them ec.
    const bool ok = tier == u"dev"     ? e.wraps.size() == 1 && allOf(KWrap::Kind::vault)
                    : tier == u"local" ? e.wraps.size() == 1 && allOf(KWrap::Kind::local)
                                       : !e.wraps.empty() && allOf(KWrap::Kind::ec);
    if (!ok) badEnvelope("wraps do not match the " + utf8StringFromUTF16(tier) + " tier");

    // `tier` refers into this header, so the move must stay after its last use.
    e.header = std::move(*header);
    e.aad = contentAAD(e.headerBytes);
    e.signedBytes.assign(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(signedEnd));
    return e;
}

// The first vault or local wrap decides the outcome: if its key is missing or does not fit, the
// call throws and tries no other wrap. Under the tier rule of openEnvelope such a wrap stands
// alone, so ec wraps matter only when there is no symmetric one.
SecretBytes openContentKey(const KParsedEnvelope& envelope, const KOpenKeys& keys) {
    for (const auto& w : envelope.wraps) {
        if (w.kind == KWrap::Kind::ec) continue;
        const bool vault = w.kind == KWrap::Kind::vault;
        const auto& lookup = vault ? keys.vault : keys.local;
        // Calling an empty std::function would throw bad_function_call, so it is tested first. A
        // lookup that was not offered and one that lacks this generation both end in no-key.
        std::optional<SecretBytes> key = lookup ? lookup(w.gen) : std::nullopt;
        if (!key)
            throw CoreError("no-key", std::string(vault ? "no vault key" : "no local key") + " for generation " +
                                          std::to_string(w.gen));
        const auto n = base64Of(w.n);
        const auto c = base64Of(w.c);
        if (!n || !c) throw CoreError("decrypt-failed", "could not open the content key");
        // The AAD is rebuilt from the stored header bytes and this wrap's own key text. A wrap
        // whose generation was changed from 3 to 4 would be checked against "vault:4" and fail.
        return aesGcmOpen(*key, *n, *c, wrapAAD(envelope.headerBytes, w.key()), "content key");
    }
    if (keys.ec) {
        const auto id = keys.ec->id();
        for (const auto& w : envelope.wraps) {
            // The first wrap addressed to this id is final. Its result or its exception leaves the
            // function, and a second wrap for the same id is not tried.
            if (w.kind != KWrap::Kind::ec || w.to != id) continue;
            const KEcWrap ec{utf8StringFromUTF16(w.epk), utf8StringFromUTF16(w.n), utf8StringFromUTF16(w.c)};
            const auto own = keys.ec->publicKey();
            // The agreement runs through a callback, so this code handles the resulting secret but
            // not the private key behind KAgreement.
            return ecUnwrapWithSecret(ec, own, wrapAAD(envelope.headerBytes, w.key()), "content key",
                                      [&](std::span<const std::uint8_t> peer) { return keys.ec->agree(peer); });
        }
    }
    throw CoreError("no-wrap", envelope.header.rnUTF8() + " is not wrapped to this computer");
}

// Does not look at the signature, so a direct caller has to verify signedBytes first, as
// openChunkedValue does. Unpadding runs only on a block whose GCM tag has matched, and the key and
// the padded block are wiped as soon as they have been used.
SecretBytes openEnvelopeContent(const KParsedEnvelope& envelope, const KOpenKeys& keys) {
    SecretBytes key = openContentKey(envelope, keys);
    SecretBytes block = aesGcmOpen(key, envelope.nonce, envelope.ciphertext, envelope.aad, "content");
    key.wipe();
    SecretBytes plaintext = unpadRecord(block);
    block.wipe();
    return plaintext;
}

// `parts` must be in index order with the first part at the front. Errors from parsing part 0 pass
// through unchanged, while a later part that fails to parse is reported as incomplete with its
// index.
std::pair<KEnvelopeHeader, SecretBytes> openChunkedValue(std::string_view name,
                                                         const std::vector<std::vector<std::uint8_t>>& parts,
                                                         std::span<const std::uint8_t> authorSigningKey,
                                                         const KOpenKeys& keys) {
    const std::string n(name);
    if (parts.empty()) throw CoreError("incomplete", "no record");
    std::vector<KParsedEnvelope> opened;
    opened.reserve(parts.size());  // `first` below refers into it
    opened.push_back(openEnvelope(parts[0]));
    const auto& first = opened[0].header;
    const auto misplaced = [&] { throw CoreError("misplaced", "the record is not " + n + "'s first part"); };
    if (first.rnUTF8() != n || first.type != u"Item") misplaced();
    if (!first.chunk) {
        if (parts.size() != 1) throw CoreError("incomplete", n + " has 1 parts");
    } else {
        if (first.chunk->index != 0) misplaced();
        if (static_cast<std::int64_t>(parts.size()) != first.chunk->count)
            throw CoreError("incomplete", n + " has " + std::to_string(first.chunk->count) + " parts");
    }
    // Runs only for chunked values, because an unchunked first part was held to a single record
    // above. That is what makes reading first.chunk valid in this loop.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string index = std::to_string(i);
        try {
            opened.push_back(openEnvelope(parts[i]));
        } catch (const CoreError&) {
            throw CoreError("incomplete", "part " + index + " is damaged");
        }
        const auto& h = opened.back().header;
        // For a value named "abc" with a count of 3, the later records must be "abc-c1" and
        // "abc-c2". Comparing rev, hlc and author with the first part stops parts of two revisions
        // from being joined.
        const bool belongs = h.type == u"Item" && h.rev == first.rev && h.hlc == first.hlc && h.author == first.author && h.chunk &&
                             h.chunk->index == static_cast<std::int64_t>(i) && h.chunk->count == first.chunk->count &&
                             h.rnUTF8() == n + "-c" + index;
        if (!belongs) throw CoreError("incomplete", "part " + index + " does not belong to this revision");
    }
    // A separate pass, so one badly signed part stops the whole value before any part is
    // decrypted.
    for (const auto& part : opened) {
        if (!verifyP256Signature(authorSigningKey, part.signedBytes, part.signature))
            throw CoreError("bad-signature", n + " is not signed by its author");
    }
    // The parts are opened first to learn the total length, so the joined secret is allocated once
    // at its final size.
    std::size_t total = 0;
    std::vector<SecretBytes> plaintexts;
    for (const auto& part : opened) {
        plaintexts.push_back(openEnvelopeContent(part, keys));
        total += plaintexts.back().count();
    }
    SecretBytes joined = SecretBytes::zeros(total);
    joined.withMutableBytes([&](std::span<std::uint8_t> out) {
        std::size_t at = 0;
        for (auto& p : plaintexts) {
            p.withBytes([&](std::span<const std::uint8_t> b) {
                // An empty span may have a null data pointer, which memcpy must not be given even
                // for zero bytes.
                if (!b.empty()) std::memcpy(out.data() + at, b.data(), b.size());
                at += b.size();
            });
            p.wipe();
        }
    });
    return {opened[0].header, std::move(joined)};
}

}  // namespace morvane
