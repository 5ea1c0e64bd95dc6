/*
 * Tests sealed records from sealing to reading. sealEnvelope turns a header, a plaintext and wrap
 * targets into one signed byte string; openEnvelope checks its framing and canonical JSON,
 * openEnvelopeContent unwraps the content key and decrypts, and openChunkedValue does both for a
 * list of parts and also checks the author's signature. The helpers at the top build matching
 * headers, targets and keys, so a test changes one thing and compares the exact error text. Fixed
 * signers and seeded random sources keep the records repeatable.
 */
#include "PouchCore/Crypto/KEnvelope.h"

#include <gtest/gtest.h>

#include <string>

#include "PouchCore/Crypto/KByteReader.h"
#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Crypto/KSoftwareKey.h"
#include "model/CoreError.h"
#include "model/Hex.h"
#include "tests/crypto/SignerTestSupport.h"

using namespace morvane;

namespace {

using testing_support::FixedSigner;
using testing_support::KeySigner;
using testing_support::failure;
using testing_support::text;

using Bytes = std::vector<std::uint8_t>;

// Keys with different fill bytes are different keys, so one number is enough to pick a right or a
// wrong one.
SecretBytes key32(std::uint8_t fill) {
    Bytes b(32, fill);
    return SecretBytes(std::span<const std::uint8_t>(b));
}

// A header that sealing accepts for the dev tier. Tests change single fields of it, so a refusal
// can be traced to the changed field.
KSealHeader itemHeader(std::string rn = "i-x") {
    KSealHeader h;
    h.type = "Item";
    h.rn = std::move(rn);
    h.tier = "dev";
    h.rev = 1;
    h.hlc = "018bcfe56800-0000-0123456789abcdef";
    h.author = "a1";
    h.created = 1700000000000;
    return h;
}

// The defaults here and in vaultKeys have to match, since many tests seal with one and open with
// the other.
KWrapTargets vaultTargets(std::int64_t gen = 3, std::uint8_t fill = 7) {
    KWrapTargets t;
    t.vault = KGenerationKey{gen, key32(fill)};
    return t;
}

KOpenKeys vaultKeys(std::int64_t gen = 3, std::uint8_t fill = 7) {
    KOpenKeys k;
    // An unknown generation gives nullopt, which leads to a no-key error; a known generation with
    // another fill gives a key that fails to decrypt.
    k.vault = [gen, fill](std::int64_t g) -> std::optional<SecretBytes> {
        if (g != gen) return std::nullopt;
        return key32(fill);
    };
    return k;
}

Bytes seal(const KSealHeader& h, std::string_view plain, const KWrapTargets& t, KSigner& signer,
           std::size_t minimumBucket = 2048) {
    // The stream starts anew on each call, so equal arguments give equal records, and two
    // different records draw the same random bytes.
    KSeededRandom random("envelope");
    return sealEnvelope(h, SecretBytes(plain), t, signer, random, minimumBucket);
}

// Rebuilds a record from its parts, to make records that differ in one field.
Bytes frame(const Bytes& magic, std::string_view header, std::string_view wraps, const Bytes& nonce,
            const Bytes& ciphertext, const Bytes& signature) {
    // Layout: magic, header length and header, wraps length and wraps, nonce, ciphertext length
    // and ciphertext, signature length and signature. Lengths are recomputed from the parts given,
    // so a changed part stays consistent with its prefix. The signature is copied as it is and not
    // made again.
    Bytes out = magic;
    auto put32 = [&](std::size_t n) {
        auto b = bigEndianBytes32(static_cast<std::uint32_t>(n));
        out.insert(out.end(), b.begin(), b.end());
    };
    put32(header.size());
    out.insert(out.end(), header.begin(), header.end());
    put32(wraps.size());
    out.insert(out.end(), wraps.begin(), wraps.end());
    // The nonce has no length prefix, so a reader has to know its size.
    out.insert(out.end(), nonce.begin(), nonce.end());
    put32(ciphertext.size());
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    // The signature length takes two bytes, high byte first, where the others take four: 70
    // becomes 00 46.
    out.push_back(static_cast<std::uint8_t>(signature.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(signature.size()));
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

// The last character carries the format version; the framing test replaces it with 3.
const Bytes kMagic = {'M', 'V', 'N', '2'};

}  // namespace

TEST(KEnvelope, GoldenRecordFromFixedRandomAndSigner) {
    FixedSigner signer(Bytes(70, 0x5A));
    const Bytes record = seal(itemHeader(), "hello", vaultTargets(), signer);
    const auto parsed = openEnvelope(record);
    // The header is canonical JSON: members in sorted order, no spaces, and no chunk member for an
    // undivided record.
    EXPECT_EQ(std::string(parsed.headerBytes.begin(), parsed.headerBytes.end()),
              R"({"author":"a1","bucket":2048,"created":1700000000000,"hlc":"018bcfe56800-0000-0123456789abcdef","rev":1,"rn":"i-x","tier":"dev","type":"Item","v":2})");
    ASSERT_EQ(parsed.wraps.size(), 1u);
    // A wrap is identified by its type and generation, here from the default generation 3.
    EXPECT_EQ(parsed.wraps[0].key(), u"vault:3");
    // 2048 bytes of padded text plus a 16-byte tag; "hello" with its prefix needs just 9, so the
    // minimum bucket decides.
    EXPECT_EQ(parsed.ciphertext.size(), 2064u);
    EXPECT_EQ(parsed.signature, Bytes(70, 0x5A));
    // The whole record is a function of the random stream and the signer.
    EXPECT_EQ(hexEncode(sha256(record)), hexEncode(sha256(seal(itemHeader(), "hello", vaultTargets(), signer))));
    // Pins the bytes themselves. A change in the layout, in the header fields or in the order of
    // random draws gives another digest, even when sealing and opening still agree with each
    // other.
    EXPECT_EQ(hexEncode(sha256(record)), "a46bbc7e2d081053fb53c5ffb00aa05882cc04795559b94cb18232e76fd1d41c");
    // Opening the content takes no public key and does not look at the signature, which here is
    // just a run of 0x5A.
    EXPECT_EQ(text(openEnvelopeContent(parsed, vaultKeys())), "hello");
}

TEST(KEnvelope, BucketsAndSizeLimits) {
    FixedSigner signer(Bytes(70, 1));
    KSeededRandom random("sizes");
    // Returns the ciphertext length for n bytes of text: the bucket that holds n + 4, plus 16 for
    // the tag.
    auto ciphertextSize = [&](std::size_t n, std::size_t minimum) {
        Bytes plain(n, 0xAB);
        return openEnvelope(sealEnvelope(itemHeader(), plain, vaultTargets(), signer, random, minimum)).ciphertext.size();
    };
    EXPECT_EQ(ciphertextSize(0, 2048), 2064u);
    EXPECT_EQ(ciphertextSize(0, 0), 528u);
    // 716796 + 4 fills the top bucket of 716800 exactly, and the tag makes 716816. One byte more
    // is refused with advice to use chunk records.
    EXPECT_EQ(ciphertextSize(716796, 2048), 716816u);
    Bytes tooBig(716797, 0);
    EXPECT_EQ(failure([&] { sealEnvelope(itemHeader(), tooBig, vaultTargets(), signer, random, 2048); }),
              "too-large: 716797 bytes need chunk records");
}

TEST(KEnvelope, SealRefusals) {
    FixedSigner signer(Bytes(70, 1));
    // Has a vault key and a recipient, a mix that the dev tier refuses.
    auto withRecipient = vaultTargets();
    withRecipient.recipients.push_back({"r", KSoftwareKey(key32(9)).publicKey()});
    KWrapTargets none;
    // Copies the standard header and applies one change to the copy.
    auto h = [](auto change) {
        KSealHeader x = itemHeader();
        change(x);
        return x;
    };
    const std::string invalid = "bad-input: the envelope header is not valid";
    struct Case {
        KSealHeader header;
        // Null stands for the plain vault targets, which suit the dev tier, so the header is the
        // remaining cause of a refusal.
        const KWrapTargets* targets;
        std::string expected;
    };
    // The rows also fix the order of checks. A 256-character rn together with a recipient reports
    // the wraps, and the same rn with proper targets reports the header. An unknown tier has no
    // wrap rule to break, so beta gives the header error even with a recipient. KChunk{0, 1} is
    // refused because a value in one part carries no chunk field.
    const Case cases[] = {
        {itemHeader(), &withRecipient, "bad-input: the dev tier is wrapped under the vault key only"},
        {h([](KSealHeader& x) { x.tier = "release"; }), &none, "bad-input: the release tier is wrapped to release computers only"},
        {h([](KSealHeader& x) { x.tier = "local"; }), &none, "bad-input: the local tier is wrapped under the inbox key only"},
        {h([](KSealHeader& x) { x.tier = "beta"; }), &withRecipient, invalid},
        {h([](KSealHeader& x) { x.rn = std::string(256, 'r'); }), &withRecipient, "bad-input: the dev tier is wrapped under the vault key only"},
        {h([](KSealHeader& x) { x.rn = std::string(256, 'r'); }), nullptr, invalid},
        {h([](KSealHeader& x) { x.author = std::string(65, 'a'); }), nullptr, invalid},
        {h([](KSealHeader& x) { x.hlc = "018BCFE56800-0000-0123456789abcdef"; }), nullptr, invalid},
        {h([](KSealHeader& x) { x.rev = 0; }), nullptr, invalid},
        {h([](KSealHeader& x) { x.created = -1; }), nullptr, invalid},
        {h([](KSealHeader& x) { x.chunk = KChunk{0, 1}; }), nullptr, invalid},
    };
    const auto vault = vaultTargets();
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { seal(c.header, "x", c.targets ? *c.targets : vault, signer); }), c.expected)
            << c.header.rn.size() << " " << c.header.tier;
    }
    // A generation of 0 fails after the content key has been drawn.
    KStreamRandom exact(Bytes(32, 1));
    EXPECT_EQ(failure([&] { sealEnvelope(itemHeader(), Bytes{}, vaultTargets(0), signer, exact, 2048); }),
              "bad-input: a key generation starts at 1");
    // The stream held 32 bytes and all were drawn, so the generation is checked after the content
    // key and before further random bytes are needed.
    EXPECT_EQ(exact.at(), 32);
    // An empty signature and one of 81 bytes are refused at sealing, while the 70 bytes used
    // elsewhere pass.
    for (std::size_t size : {0u, 81u}) {
        FixedSigner odd{Bytes(size, 2)};
        EXPECT_EQ(failure([&] { seal(itemHeader(), "x", vaultTargets(), odd); }),
                  "port-failed: the signing key returned an unexpected signature");
    }
}

TEST(KEnvelope, ReleaseWrapsDeduplicateRecipientsAndOpenWithAgreement) {
    KSoftwareKey a(key32(11)), b(key32(12));
    KWrapTargets t;
    // The third entry repeats the id "a" with another key. One wrap for each id remains, in the
    // order in which the ids first appear.
    t.recipients = {{"a", a.publicKey()}, {"b", b.publicKey()}, {"a", b.publicKey()}};
    KSealHeader h = itemHeader();
    h.tier = "release";
    FixedSigner signer(Bytes(70, 1));
    const auto parsed = openEnvelope(seal(h, "to the release", t, signer));
    ASSERT_EQ(parsed.wraps.size(), 2u);
    EXPECT_EQ(parsed.wraps[0].to, u"a");
    EXPECT_EQ(parsed.wraps[1].to, u"b");

    // Lets a software key act as the computer's agreement key under a freely chosen id. It holds a
    // reference, so the key must outlive it.
    struct Agreement : KAgreement {
        KSoftwareKey& key;
        std::u16string name;
        Agreement(KSoftwareKey& k, std::u16string n) : key(k), name(std::move(n)) {}
        std::u16string id() const override { return name; }
        Bytes publicKey() const override { return key.publicKey(); }
        SecretBytes agree(std::span<const std::uint8_t> peer) override { return key.agree(peer, nullptr); }
    };
    // Both hold b's private key, but stranger goes by the id c. That separates finding a wrap by
    // id from being able to open it.
    Agreement asB(b, u"b"), stranger(b, u"c");
    KOpenKeys keys;
    keys.ec = &asB;
    EXPECT_EQ(text(openEnvelopeContent(parsed, keys)), "to the release");
    // The key would fit b's wrap, yet no wrap is addressed to c, so the error is no-wrap and not
    // decrypt-failed.
    keys.ec = &stranger;
    EXPECT_EQ(failure([&] { openEnvelopeContent(parsed, keys); }), "no-wrap: i-x is not wrapped to this computer");
    KWrapTargets longId;
    longId.recipients = {{std::string(65, 'r'), a.publicKey()}};
    EXPECT_EQ(failure([&] { seal(h, "x", longId, signer); }), "bad-input: a recipient id is 1 to 64 characters");
}

TEST(KEnvelope, OpenRefusesDamagedFraming) {
    FixedSigner signer(Bytes(70, 1));
    const Bytes good = seal(itemHeader(), "x", vaultTargets(), signer);
    const auto p = openEnvelope(good);
    const std::string header(p.headerBytes.begin(), p.headerBytes.end());
    // Rebuilds the canonical text of the single wrap by hand, with its members in sorted order: c,
    // gen, n, t.
    const std::string wraps = R"([{"c":")" + std::string(p.wraps[0].c.begin(), p.wraps[0].c.end()) + R"(","gen":3,"n":")" +
                              std::string(p.wraps[0].n.begin(), p.wraps[0].n.end()) + R"(","t":"vault"}])";
    // Proves that frame and the rebuilt wraps reproduce the sealed record byte for byte. Without
    // this, a row below could fail because of the rebuilding and not because of its own change.
    ASSERT_EQ(frame(kMagic, header, wraps, p.nonce, p.ciphertext, p.signature), good) << wraps;

    // Changes the first match in the header and frames the record again with the new length. Text
    // that is not found makes replace throw std::out_of_range, so a mistyped row does not pass
    // unnoticed.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string h = header;
        h.replace(h.find(from), from.size(), to);
        return frame(kMagic, h, wraps, p.nonce, p.ciphertext, p.signature);
    };
    Bytes trailing = good;
    trailing.push_back(0);
    // frame writes the shorter length as well, so the framing is sound and the mismatch is with
    // the bucket: 2063 bytes where 2064 are expected.
    Bytes shortCipher = p.ciphertext;
    shortCipher.pop_back();
    std::string sixtyFive = "[";
    // Strips the brackets from the one-wrap list and joins 65 copies with commas, giving valid
    // JSON that is refused for its content.
    for (int i = 0; i < 65; ++i) sixtyFive += (i ? "," : "") + wraps.substr(1, wraps.size() - 2);
    sixtyFive += "]";

    struct Case {
        Bytes record;
        std::string expected;
    };
    // Version 51 is the character code of '3'. A header version above 2 is reported as
    // unsupported, a lower one as malformed. Text that parses but is not written in the one
    // canonical way, such as 2.0 or an added space, has its own error. An empty wrap list is well
    // formed and fails on the tier's rule instead. Rows with a changed header keep the old
    // signature, which openEnvelope does not verify.
    const Case cases[] = {
        {{}, "bad-envelope: envelope is truncated"},
        {kMagic, "bad-envelope: envelope is truncated"},
        {{'X', 'Y', 'Z', '2', 0, 0, 0, 0}, "bad-envelope: not a Morvane envelope"},
        {{'M', 'V', 'N', '3', 0, 0, 0, 0}, "unsupported-version: envelope version 51 is not readable"},
        {trailing, "bad-envelope: envelope has trailing bytes"},
        {replaced("\"v\":2", "\"v\":3"), "unsupported-version: envelope header version 3"},
        {replaced("\"v\":2", "\"v\":1"), "bad-envelope: envelope header is malformed"},
        {replaced("\"v\":2", "\"v\":2.0"), "bad-envelope: envelope header is not canonical"},
        {replaced("\"author\":\"a1\"", "\"author\": \"a1\""), "bad-envelope: envelope header is not canonical"},
        {replaced("\"v\":2", "\"v\":2,\"x\":1"), "bad-envelope: envelope header is malformed"},
        {replaced("{", "["), "bad-envelope: envelope header is not JSON"},
        {frame(kMagic, header, wraps, p.nonce, shortCipher, p.signature),
         "bad-envelope: ciphertext length does not match the bucket"},
        {frame(kMagic, header, "[]", p.nonce, p.ciphertext, p.signature), "bad-envelope: wraps do not match the dev tier"},
        {frame(kMagic, header, "{}", p.nonce, p.ciphertext, p.signature), "bad-envelope: envelope wraps are malformed"},
        {frame(kMagic, header, sixtyFive, p.nonce, p.ciphertext, p.signature), "bad-envelope: envelope wraps are malformed"},
        {frame(kMagic, header, "[", p.nonce, p.ciphertext, p.signature), "bad-envelope: envelope wraps is not JSON"},
        {frame(kMagic, header, wraps.substr(0, wraps.size() - 1) + " ]", p.nonce, p.ciphertext, p.signature),
         "bad-envelope: envelope wraps are not canonical"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure([&] { openEnvelope(c.record); }), c.expected) << c.expected;

    // An empty signature passes the framing; the engine's check refuses it.
    EXPECT_NO_THROW(openEnvelope(frame(kMagic, header, wraps, p.nonce, p.ciphertext, {})));
}

TEST(KEnvelope, ContentKeyNeedsTheRightGenerationAndKey) {
    FixedSigner signer(Bytes(70, 1));
    const auto parsed = openEnvelope(seal(itemHeader(), "x", vaultTargets(3), signer));
    // A lookup that returns nothing and a KOpenKeys with no lookup set give the same error.
    EXPECT_EQ(failure([&] { openEnvelopeContent(parsed, vaultKeys(4)); }), "no-key: no vault key for generation 3");
    EXPECT_EQ(failure([&] { openEnvelopeContent(parsed, KOpenKeys{}); }), "no-key: no vault key for generation 3");
    // The generation matches and the key bytes do not, so the unwrapping itself fails.
    EXPECT_EQ(failure([&] { openEnvelopeContent(parsed, vaultKeys(3, 8)); }), "decrypt-failed: could not open the content key");

    // A header moved onto other content no longer opens.
    const auto other = openEnvelope(seal(itemHeader("i-y"), "y", vaultTargets(3), signer));
    KParsedEnvelope moved = parsed;
    // The vault key and the random stream are the same for both records. The content key still
    // opens, since header and wraps were left together, and the content fails because it was
    // sealed with another header.
    moved.ciphertext = other.ciphertext;
    moved.nonce = other.nonce;
    EXPECT_EQ(failure([&] { openEnvelopeContent(moved, vaultKeys()); }), "decrypt-failed: could not open the content");
    KParsedEnvelope movedWrap = parsed;
    // Wraps of the other record fail one step earlier, at the content key, so a wrap is bound to
    // its header too.
    movedWrap.wraps = other.wraps;
    EXPECT_EQ(failure([&] { openEnvelopeContent(movedWrap, vaultKeys()); }), "decrypt-failed: could not open the content key");
}

TEST(KEnvelope, ChunkedValues) {
    // A real key signs here, because openChunkedValue verifies each part against the author's
    // public key.
    KSoftwareKey author(key32(21));
    KeySigner signer(author);
    KSeededRandom random("chunks");
    auto part = [&](std::int64_t index, std::int64_t count, std::string_view body, std::int64_t rev = 1) {
        // The first part bears the value's own name and later ones add a suffix: index 1 of b-x is
        // b-x-c1.
        KSealHeader h = itemHeader(index == 0 ? "b-x" : "b-x-c" + std::to_string(index));
        h.rev = rev;
        // A single part leaves the chunk field out, as sealing refuses a count of 1.
        if (count > 1) h.chunk = KChunk{index, count};
        return sealEnvelope(h, SecretBytes(body), vaultTargets(), signer, random, 2048);
    };
    const auto pub = author.publicKey();
    const auto p0 = part(0, 3, "one "), p1 = part(1, 3, "two "), p2 = part(2, 3, "three");
    auto [header, joined] = openChunkedValue("b-x", {p0, p1, p2}, pub, vaultKeys());
    EXPECT_EQ(text(joined), "one two three");
    EXPECT_EQ(header.chunk->count, 3);

    const auto single = part(0, 1, "alone");
    EXPECT_EQ(text(openChunkedValue("b-x", {single}, pub, vaultKeys()).second), "alone");
    Bytes damaged = p1;
    // Byte 10 lies in the header, which starts at byte 8 after the magic and its length. The fault
    // is reported as a damaged part with its index.
    damaged[10] ^= 1;
    // One byte short of an uncompressed point; it is reported as a bad signature, not as a bad
    // key.
    const Bytes shortKey(64, 4);
    struct Case {
        std::vector<Bytes> parts;
        std::string name;
        Bytes key;
        std::string expected;
    };
    // The number of parts must match the count in the first record, and the place in the list must
    // match the index, so swapped parts are refused and not sorted. A part of revision 2 does not
    // join revision 1. A wrong first record or a wrong name is misplaced, while faults in later
    // parts make the value incomplete.
    const Case cases[] = {
        {{}, "b-x", pub, "incomplete: no record"},
        {{single, p1}, "b-x", pub, "incomplete: b-x has 1 parts"},
        {{p0, p1}, "b-x", pub, "incomplete: b-x has 3 parts"},
        {{p0, p2, p1}, "b-x", pub, "incomplete: part 1 does not belong to this revision"},
        {{p0, part(1, 3, "old", 2), p2}, "b-x", pub, "incomplete: part 1 does not belong to this revision"},
        {{p0, damaged, p2}, "b-x", pub, "incomplete: part 1 is damaged"},
        {{p1, p0, p2}, "b-x", pub, "misplaced: the record is not b-x's first part"},
        {{p0, p1, p2}, "b-y", pub, "misplaced: the record is not b-y's first part"},
        {{p0, p1, p2}, "b-x", shortKey, "bad-signature: b-x is not signed by its author"},
        {{p0, p1, p2}, "b-x", KSoftwareKey(key32(22)).publicKey(), "bad-signature: b-x is not signed by its author"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { openChunkedValue(c.name, c.parts, c.key, vaultKeys()); }), c.expected) << c.expected;

    // A device document is not a value's first part.
    KSealHeader device = itemHeader("b-x");
    // The name, the signature and the vault key are all right, so the type is what gets the record
    // refused.
    device.type = "Device";
    const auto doc = sealEnvelope(device, SecretBytes(std::string_view("d")), vaultTargets(), signer, random, 2048);
    EXPECT_EQ(failure([&] { openChunkedValue("b-x", {doc}, pub, vaultKeys()); }),
              "misplaced: the record is not b-x's first part");

    // Nor is a device document with the fields of a later part one of its parts.
    KSealHeader devicePart = itemHeader("b-x-c1");
    devicePart.type = "Device";
    // With rn b-x-c1, index 1 of 3, the same revision and p1's text, this record differs from a
    // true second part in its type.
    devicePart.chunk = KChunk{1, 3};
    const auto fake = sealEnvelope(devicePart, SecretBytes(std::string_view("two ")), vaultTargets(), signer, random, 2048);
    EXPECT_EQ(failure([&] { openChunkedValue("b-x", {p0, fake, p2}, pub, vaultKeys()); }),
              "incomplete: part 1 does not belong to this revision");
}

TEST(KEnvelope, AnyByteStringGivesACoreErrorNeverACrash) {
    KSoftwareKey author(key32(23));
    KeySigner signer(author);
    KSeededRandom random("flips");
    // Minimum 0 gives the smallest bucket, 512, which keeps the record short for the loop over its
    // bytes.
    const Bytes good = sealEnvelope(itemHeader(), SecretBytes(std::string_view("x")), vaultTargets(), signer, random, 0);
    const auto pub = author.publicKey();
    // Opening in full: the framing, the author's signature and the content.
    const auto open = [&](const Bytes& record) { return openChunkedValue("i-x", {record}, pub, vaultKeys()); };
    // The untouched record has to open first; otherwise the throws expected below could have some
    // other cause.
    ASSERT_EQ(text(open(good).second), "x");
    // n stays below the full size, so each cut is a true prefix, starting with the empty one.
    // Framing alone has to refuse these, and with CoreError, not with an exception from the
    // standard library.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(openEnvelope(cut), CoreError) << "cut at " << n;
    }
    // A flip of any byte of the record, framing, header, wraps, nonce,
    // ciphertext or signature, keeps it from opening.
    for (std::size_t i = 0; i < good.size(); ++i) {
        const std::uint8_t mask = i % 2 == 0 ? 0x01 : 0x80;  // low and high bits, byte by byte
        Bytes flipped = good;
        flipped[i] ^= mask;
        // Uses the full opening because some flips, such as one in the ciphertext, leave the
        // framing valid and are caught by the signature or the decryption.
        EXPECT_THROW(open(flipped), CoreError) << "byte " << i << " flipped with " << int(mask);
    }
}
