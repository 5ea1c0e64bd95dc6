/*
 * Reads and writes detached signature files, and turns a manifest with its signature into a
 * verified result or a FeedError. A check runs from the name, channel and size through the form of
 * the signature to the usable keys, and the manifest is parsed only once a key has accepted its
 * bytes. Signing and checking both build their message with Feed::signedBytes, so the two sides
 * must use the same name and the same bytes. The verifier's state is its key records and retired
 * ids, which checking leaves unchanged.
 */
#include "feed/FeedVerifier.h"

#include "feed/Feed.h"
#include "model/Base64.h"

namespace morvane {

namespace {

bool isBase64Letter(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Two INTEGERs with one byte of content each: 2 + 3 + 3 = 8 bytes.
constexpr std::size_t kMinSignatureDER = 8;
// A 32-byte number whose top bit is set takes a leading zero, so each INTEGER is at most 2 + 33
// bytes: 2 + 35 + 35 = 72.
constexpr std::size_t kMaxSignatureDER = 72;

}  // namespace

// MARK: FeedSignature

std::vector<std::uint8_t> FeedSignature::decode(std::span<const std::uint8_t> file) {
    const FeedError bad(FeedError::Case::badSignatureEncoding);
    if (file.empty() || file.size() > static_cast<std::size_t>(Feed::maxSignatureBytes)) throw bad;
    // At most one line ending comes off: "\n" or "\r\n".
    std::size_t end = file.size();
    // A file of just "\n" leaves end at 0 and is refused below as empty text; a "\r" without "\n"
    // stays and fails the letter test.
    if (file[end - 1] == '\n') {
        --end;
        if (end > 0 && file[end - 1] == '\r') --end;
    }
    const auto text = file.first(end);
    if (text.empty() || text.size() % 4 != 0) throw bad;
    std::size_t letters = 0;
    while (letters < text.size() && isBase64Letter(text[letters])) ++letters;
    // Everything from the first non-letter on counts as padding, so a space or line break in the
    // middle is refused here or by the '=' loop.
    const std::size_t padding = text.size() - letters;
    if (letters == 0 || padding > 2) throw bad;
    for (std::size_t i = letters; i < text.size(); ++i)
        if (text[i] != '=') throw bad;
    const auto der = base64Decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!der || der->size() < kMinSignatureDER || der->size() > kMaxSignatureDER || (*der)[0] != 0x30) throw bad;
    if (!isP256SignatureDER(*der)) throw bad;
    return *der;
}

std::vector<std::uint8_t> FeedSignature::file(std::span<const std::uint8_t> manifest, std::string_view name,
                                              const FeedSigning& signer) {
    const auto message = Feed::signedBytes(name, manifest);
    const auto der = signer.signature(message);
    // Checks the signer's own output before it is written, so a signer whose two methods disagree
    // about the key produces no file.
    if (!signer.publicKey().verify(message, der)) throw FeedError(FeedError::Case::badSignature);
    const std::string text = base64Encode(der) + "\n";
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// MARK: FeedVerifier

std::vector<std::pair<FeedKey, P256PublicKey>> FeedVerifier::usable() const {
    std::vector<std::pair<FeedKey, P256PublicKey>> out;
    for (const auto& record : keys_) {
        // A record without an acceptable key is dropped silently; the order of the rest must stay,
        // since verify takes the first key that matches.
        if (auto key = record.publicKey(retired_)) out.emplace_back(record, std::move(*key));
    }
    return out;
}

FeedVerifier::Verified FeedVerifier::verify(std::string_view name, std::span<const std::uint8_t> bytes,
                                            std::span<const std::uint8_t> signature, const FeedExpect& expect) const {
    const auto channel = Feed::channel(name);
    if (!channel) throw FeedError(FeedError::Case::notAManifestName);
    if (expect.channel && *expect.channel != *channel) throw FeedError(FeedError::Case::wrongChannel);
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(Feed::maxManifestBytes))
        throw FeedError(FeedError::Case::tooLarge);
    const auto der = FeedSignature::decode(signature);
    const auto keys = usable();
    if (keys.empty()) throw FeedError(FeedError::Case::noTrustedKeys);
    const auto message = Feed::signedBytes(name, bytes);
    for (const auto& [record, key] : keys) {
        if (!key.verify(message, der)) continue;
        // The first key that signed decides; the manifest's own error stands.
        FeedManifest manifest = FeedManifest::parse(bytes, name);
        if (expect.version && *expect.version != manifest.version) throw FeedError(FeedError::Case::otherVersion);
        // An equal sequence passes: with a minimum of 7, 7 is accepted and 6 is a rollback.
        if (expect.minSequence && manifest.sequence < *expect.minSequence) throw FeedError(FeedError::Case::rollback);
        return Verified{std::move(manifest), record};
    }
    throw FeedError(FeedError::Case::badSignature);
}

FeedVerifier::Verified FeedVerifier::open(std::span<const std::uint8_t> manifest,
                                          std::span<const std::uint8_t> signature, const FeedExpect& expect) const {
    // The name is part of the signed message, so a manifest signed under another channel's name
    // fails as badSignature.
    const std::string name = Feed::manifestName(expect.channel.value_or(UpdateChannel::stable));
    return verify(name, manifest, signature, expect);
}

}  // namespace morvane
