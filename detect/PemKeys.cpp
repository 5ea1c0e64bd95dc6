/*
 * Cuts PEM blocks out of a text and turns the one that matters into a StructureHit. pemHit works
 * on an unescaped copy: privateBlock steps through the blocks with blockAt until a label is
 * private, and only when none is does firstBlock decide between certificate, public key and no
 * hit. For a private block the label picks the rule, while the body, the headers and the file name
 * supply the facts. The copies of key material made on the way are wiped once read, but the hit
 * carries the caller's text unchanged.
 */
#include "detect/PemKeys.h"

#include <algorithm>
#include <array>

#include "detect/Codecs.h"
#include "detect/OpenSSHKeys.h"

namespace morvane::detect::Structure {

// The label is left alone, since pemHit still reads it after wiping a block.
void PemBlock::wipe() noexcept {
    for (auto& h : headers) h.wipe();
    body.wipe();
}

namespace {

struct Found {
    PemBlock block;
    std::size_t after;  // the index just after the END marker
};

std::optional<Found> blockAt(const Units& text, std::size_t start) {
    // "-----BEGIN " is 11 units long, hence b + 11 for the start of the label; the closing dashes
    // are 5, hence c + 5 below.
    const std::ptrdiff_t b = text.index(kPemBegin, static_cast<std::ptrdiff_t>(start));
    if (b < 0) return std::nullopt;
    const std::ptrdiff_t c = text.index(kPemDashes, b + 11);
    if (c < 0) return std::nullopt;
    Units label = text.slice(b + 11, c);
    Units endMarker(u"-----END ");
    // The END marker must repeat the label exactly, so an "RSA PRIVATE KEY" block is not closed by
    // the END line of a "CERTIFICATE".
    endMarker.a.insert(endMarker.a.end(), label.begin(), label.end());
    endMarker.a.insert(endMarker.a.end(), kPemDashes.begin(), kPemDashes.end());
    const std::ptrdiff_t e = text.index(endMarker, c + 5);
    if (e < 0) return std::nullopt;

    Found found{PemBlock{std::move(label), {}, {}}, static_cast<std::size_t>(e) + endMarker.size()};
    Units inside = text.slice(c + 5, e);
    for (auto& line : inside.split(Units(u"\n"))) {
        Units t = line.trimmed();
        line.wipe();
        if (t.empty()) continue;
        // Base64 has no colon, so a line with one, such as "Proc-Type: 4,ENCRYPTED", must be a
        // header. The rest are joined without breaks, ready for base64Decode.
        if (t.contains(u':')) {
            found.block.headers.push_back(std::move(t));
        } else {
            found.block.body.a.insert(found.block.body.a.end(), t.begin(), t.end());
            t.wipe();
        }
    }
    inside.wipe();
    return found;
}

// A working copy whose literal "\n" pairs are line feeds, when the text has
// no line feed of its own.
Units unescaped(const Units& text) {
    // A single real line feed is enough to leave the literal pairs as they are. The result is a
    // separate copy either way, so pemHit can wipe it without touching its input.
    if (text.contains(u'\n') || !text.contains(std::u16string_view(u"\\n"))) return text;
    auto pieces = text.split(Units(u"\\n"));
    Units joined = Units::joined(pieces, Units(u"\n"));
    for (auto& p : pieces) p.wipe();
    return joined;
}

bool containsBytes(std::span<const std::uint8_t> hay, std::span<const std::uint8_t> needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

bool isPrivateLabel(const Units& label) {
    // The PGP label needs its own test because it ends in "BLOCK".
    return label.hasSuffix(std::u16string_view(u"PRIVATE KEY")) || label == Units(u"PGP PRIVATE KEY BLOCK");
}

std::optional<PemBlock> firstBlock(const Units& text) {
    auto found = blockAt(text, 0);
    if (!found) return std::nullopt;
    return std::move(found->block);
}

std::optional<PemBlock> privateBlock(const Units& text) {
    std::size_t start = 0;
    while (auto found = blockAt(text, start)) {
        if (isPrivateLabel(found->block.label)) return std::move(found->block);
        found->block.wipe();
        // Resuming after the END marker makes every round advance, so a certificate placed before
        // its key is passed over once.
        start = found->after;
    }
    return std::nullopt;
}

std::optional<std::string> pkcs8Algorithm(const Units& body) {
    const auto decoded = Codecs::base64Decode(body, kMaxPKCS8Bytes);
    if (!decoded) return std::nullopt;
    // The algorithm identifier comes before the key itself in PKCS#8, so the first 64 bytes are
    // enough, or fewer when the body is shorter.
    const std::span<const std::uint8_t> head(decoded->data(), std::min<std::size_t>(decoded->size(), 64));
    static constexpr std::array<std::uint8_t, 7> ecPublicKey{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    static constexpr std::array<std::uint8_t, 8> prime256v1{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    static constexpr std::array<std::uint8_t, 9> rsaEncryption{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    static constexpr std::array<std::uint8_t, 3> ed25519{0x2B, 0x65, 0x70};
    // The curve is looked for only once the EC identifier is found. The three-byte Ed25519 pattern
    // is the likeliest to turn up by chance among key bytes, so it is tried last.
    if (containsBytes(head, ecPublicKey)) return containsBytes(head, prime256v1) ? "EC P-256" : "EC";
    if (containsBytes(head, rsaEncryption)) return "RSA";
    if (containsBytes(head, ed25519)) return "Ed25519";
    return std::nullopt;
}

std::optional<Units> appleKeyId(const std::optional<Units>& fileName) {
    if (!fileName) return std::nullopt;
    const Units& name = *fileName;
    std::size_t lastSlash = 0;
    // Tells a slash at index 0 from no slash at all, as lastSlash is 0 in both cases.
    bool slash = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == u'/') {
            lastSlash = i;
            slash = true;
        }
    }
    const Units base = slash ? name.slice(static_cast<std::ptrdiff_t>(lastSlash) + 1) : name;
    // 8 units of prefix, 10 of id and 3 of extension make 21: "keys/AuthKey_ABCDE12345.p8" gives
    // "ABCDE12345". The comparison is case-sensitive, and lower-case letters in the id are
    // rejected below.
    if (base.size() != 8 + 10 + 3 || !base.hasPrefix(std::u16string_view(u"AuthKey_")) || !base.hasSuffix(std::u16string_view(u".p8")))
        return std::nullopt;
    Units id = base.slice(8, 18);
    const bool ok = std::all_of(id.begin(), id.end(),
                                [](char16_t u) { return Units::isASCIIDigit(u) || (u >= u'A' && u <= u'Z'); });
    if (!ok) return std::nullopt;
    return id;
}

std::optional<StructureHit> pemHit(const Units& text, const DetectContext& context) {
    Units work = unescaped(text);
    auto block = privateBlock(work);
    if (!block) {
        auto first = firstBlock(work);
        work.wipe();
        if (!first) return std::nullopt;
        first->wipe();
        if (first->label.contains(std::u16string_view(u"CERTIFICATE")) || first->label == Units(u"X509 CRL"))
            return StructureHit::notSecretHit(NotSecretWhy::certificate, text);
        if (first->label.contains(std::u16string_view(u"PUBLIC KEY"))) return StructureHit::notSecretHit(NotSecretWhy::publicKey, text);
        return std::nullopt;
    }
    work.wipe();

    // Wipes the block on every return below. It is declared after the block and so is destroyed
    // before it, while the reference still holds.
    struct Wiper {
        PemBlock& b;
        ~Wiper() { b.wipe(); }
    } wiper{*block};

    const Units& label = block->label;
    Facts facts;
    if (label == Units(u"OPENSSH PRIVATE KEY")) {
        const auto key = openSSHKey(block->body);
        // A body that does not decode as an OpenSSH key gives no hit, rather than falling back to
        // the general private-key rule.
        if (!key) return std::nullopt;
        facts.sshKeyType = key->keyType;
        facts.encrypted = key->encrypted;
        return StructureHit::secret({"openssh.private-key"}, text, std::move(facts));
    }
    if (label == Units(u"PGP PRIVATE KEY BLOCK")) return StructureHit::secret({"pgp.private-key"}, text);
    if (label == Units(u"ENCRYPTED PRIVATE KEY")) {
        facts.encrypted = true;
        return StructureHit::secret({"pem.encrypted-private-key"}, text, std::move(facts));
    }

    const bool pkcs8 = label == Units(u"PRIVATE KEY");
    // Older PEM keys announce encryption in a Proc-Type header; the line is upper-cased first so
    // that its case does not matter. A block without headers counts as unencrypted.
    facts.encrypted = std::any_of(block->headers.begin(), block->headers.end(), [](const Units& h) {
        const Units upper = h.uppercasedASCII();
        return upper.hasPrefix(std::u16string_view(u"PROC-TYPE:")) && upper.contains(std::u16string_view(u"ENCRYPTED"));
    });
    // A bare "PRIVATE KEY" names no algorithm, so it is sought in the body; otherwise the label
    // says it, "RSA PRIVATE KEY" giving "RSA".
    std::optional<std::string> algorithm =
        pkcs8 ? pkcs8Algorithm(block->body) : label.replacingFirst(Units(u" PRIVATE KEY"), Units()).toPlainString();
    if (algorithm && !algorithm->empty()) facts.pemLabel = pkcs8 ? *algorithm + " (PKCS#8)" : *algorithm;

    auto keyId = appleKeyId(context.fileName);
    const bool p8File = context.fileName && context.fileName->lowercasedASCII().hasSuffix(std::u16string_view(u".p8"));
    // An algorithm that could not be read does not rule out an Apple key, but a different one,
    // such as RSA, does. With a .p8 file of another name the key id stays unset.
    if ((keyId || p8File) && pkcs8 && (!algorithm || *algorithm == "EC P-256")) {
        facts.keyId = std::move(keyId);
        // Both rules are named because the key alone does not tell them apart;
        // Pipeline::structureCandidates picks one by context score, or keeps both as possible on a
        // tie.
        return StructureHit::secret({"apple.asc-key", "apple.apns-key"}, text, std::move(facts));
    }
    return StructureHit::secret({"pem.private-key"}, text, std::move(facts));
}

}  // namespace morvane::detect::Structure
