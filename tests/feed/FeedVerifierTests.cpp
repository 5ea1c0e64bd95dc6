// Signature files and the verifier: keys made here sign manifests that are
// written to files, read back and verified; every error in the verifier's
// order.
#include "feed/FeedVerifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FeedTestSupport.h"
#include "feed/Feed.h"
#include "model/Base64.h"

using namespace morvane;
using feedtest::manifest;

namespace {

using E = FeedError::Case;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Fresh keys for each test, with the records a verifier needs to trust them. Members are
// initialised in the order they are declared, so the signers must stay above the records that take
// their public keys.
struct Signers {
    SoftwareFeedSigner release{P256PrivateKey::generate()};
    SoftwareFeedSigner backup{P256PrivateKey::generate()};
    FeedKey releaseRecord{release.publicKey(), FeedKey::Role::release};
    FeedKey backupRecord{backup.publicKey(), FeedKey::Role::backup};
    // The second argument lists the ids of retired keys; left empty, both records stay usable.
    FeedVerifier verifier() const { return FeedVerifier({releaseRecord, backupRecord}, {}); }
};

// Turns the thrown error into a value, so a table can compare it and an empty result means the
// manifest verified. Anything other than a FeedError passes through and fails the test.
std::optional<FeedError> verifyError(const FeedVerifier& verifier, std::string_view name, const Bytes& manifest,
                                     const Bytes& signature, const FeedExpect& expect = {}) {
    try {
        verifier.verify(name, manifest, signature, expect);
        return std::nullopt;
    } catch (const FeedError& e) {
        return e;
    }
}

std::optional<FeedError> decodeError(const Bytes& file) {
    try {
        FeedSignature::decode(file);
        return std::nullopt;
    } catch (const FeedError& e) {
        return e;
    }
}

// A signer whose public key is not its private key's.
class MismatchedSigner : public FeedSigning {
public:
    P256PublicKey publicKey() const override { return other_.publicKey(); }
    // The result is a well-formed signature, but it does not verify under the key that publicKey()
    // reports.
    Bytes signature(std::span<const std::uint8_t> b) const override { return key_.sign(b); }

private:
    P256PrivateKey key_ = P256PrivateKey::generate();
    P256PrivateKey other_ = P256PrivateKey::generate();
};

// Throws a plain runtime_error, so a test can see that the signer's own fault comes out of
// FeedSignature::file() and is not turned into a bad signature.
class FailingSigner : public FeedSigning {
public:
    P256PublicKey publicKey() const override { return key_.publicKey(); }
    Bytes signature(std::span<const std::uint8_t>) const override { throw std::runtime_error("no signer"); }

private:
    P256PrivateKey key_ = P256PrivateKey::generate();
};

}  // namespace

TEST(FeedVerifier, SignWriteReadVerify) {
    const Signers s;
    const Bytes m = manifest(UpdateChannel::beta, "2.0.0-beta.3").canonicalBytes();
    const Bytes sig = FeedSignature::file(m, "beta.json", s.release);
    EXPECT_EQ(sig.back(), '\n');
    // Together with the check above, this shows that the base64 is one unwrapped line with its
    // line feed at the very end.
    EXPECT_EQ(std::count(sig.begin(), sig.end(), '\n'), 1);

    // Through files, as the updater stages them.
    const auto dir = std::filesystem::temp_directory_path() / ("feed-verify-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "beta.json", std::ios::binary).write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
    std::ofstream(dir / "beta.json.sig", std::ios::binary).write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
    auto read = [](const std::filesystem::path& p) {
        // Binary mode and stream buffer iterators keep each byte, whitespace included; a skipped
        // or translated byte would change what was signed.
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    const Bytes readManifest = read(dir / "beta.json");
    const Bytes readSig = read(dir / "beta.json.sig");
    std::filesystem::remove_all(dir);

    const auto der = FeedSignature::decode(readSig);
    // Checks the decoded signature directly against the framed bytes, without the verifier, so a
    // failure here points to signing or decoding and not to the verifier's own rules.
    EXPECT_TRUE(s.release.publicKey().verify(Feed::signedBytes("beta.json", readManifest), der));
    const auto verified = s.verifier().verify("beta.json", readManifest, readSig);
    // The right side is built anew, so equality shows that the fields survive being written as
    // canonical text and parsed again.
    EXPECT_EQ(verified.manifest, manifest(UpdateChannel::beta, "2.0.0-beta.3"));
    EXPECT_EQ(verified.key, s.releaseRecord);
    // Opened by its channel.
    EXPECT_EQ(s.verifier().open(readManifest, readSig, FeedExpect(UpdateChannel::beta)).manifest, verified.manifest);
    // Without an expected channel, open takes the stable name, which this
    // signature does not cover.
    EXPECT_THROW(s.verifier().open(readManifest, readSig), FeedError);
}

TEST(FeedVerifier, TheBackupKeyIsReported) {
    const Signers s;
    const Bytes m = manifest().canonicalBytes();
    // The release key comes first in the verifier's list and does not match, so the verifier has
    // to go on to the second key and name that one in its result.
    const auto verified = s.verifier().verify("stable.json", m, FeedSignature::file(m, "stable.json", s.backup));
    EXPECT_EQ(verified.key, s.backupRecord);
    EXPECT_EQ(verified.key.role, FeedKey::Role::backup);
}

// Several rows carry more than one fault, and the error they expect shows which check comes first:
// the name, then the expected channel, the size and the encoding of the signature. Moving a check
// in the verifier changes the error of such a row even though the input is still refused.
TEST(FeedVerifier, ErrorsInOrder) {
    const Signers s;
    const auto v = s.verifier();
    const Bytes stable = manifest().canonicalBytes();
    const Bytes stableSig = FeedSignature::file(stable, "stable.json", s.release);
    const Bytes beta = manifest(UpdateChannel::beta, "2.0.0-beta.3").canonicalBytes();
    const Bytes betaSig = FeedSignature::file(beta, "beta.json", s.release);
    // A space is not in the base64 alphabet, so this fails before any key is tried.
    const Bytes badEncoding = bytes("not base64\n");
    // One byte over the limit of 16,384. The buffer below is exactly at the limit and holds only
    // spaces, so it passes the size check and, once signed, fails as JSON.
    const Bytes huge(16385, '{');
    const Bytes limit(16384, ' ');

    // A correctly signed manifest that is not canonical.
    std::string compactText = manifest().toJSON().write();
    const Bytes compact = bytes(compactText);
    const Bytes compactSig = FeedSignature::file(compact, "stable.json", s.release);
    const Bytes limitSig = FeedSignature::file(limit, "stable.json", s.release);
    // A stable manifest signed as it is and by a key nobody trusts.
    const SoftwareFeedSigner stranger{P256PrivateKey::generate()};
    const Bytes strangerSig = FeedSignature::file(stable, "stable.json", stranger);

    // One signed manifest serves three rows that differ only in what they expect: version 1.4.0
    // gives otherVersion although 41 is also below 42, version 1.3.0 with minimum 42 gives
    // rollback, and minimum 41 is met because equal is enough.
    const Bytes older = manifest(UpdateChannel::stable, "1.3.0", 41).canonicalBytes();
    const Bytes olderSig = FeedSignature::file(older, "stable.json", s.release);

    struct Case {
        const char* what;
        std::string name;
        Bytes manifest, signature;
        FeedExpect expect;
        // Empty when the row must verify.
        std::optional<FeedError> expected;
    };
    // The signed bytes include the file name, so a good stable signature is a bad one under
    // "beta.json", and the other way round. The error tooLarge also stands for an empty manifest:
    // zero bytes are refused by the same size check.
    const std::vector<Case> cases = {
        {"another word before .json", "nightly.json", huge, badEncoding, {}, FeedError(E::notAManifestName)},
        {"a raw channel name", "stable", Bytes{}, Bytes{}, {}, FeedError(E::notAManifestName)},
        {"beta without an expected channel", "beta.json", beta, betaSig, {}, std::nullopt},
        {"beta when stable is expected", "beta.json", beta, betaSig, FeedExpect(UpdateChannel::stable),
         FeedError(E::wrongChannel)},
        {"wrong channel before size", "beta.json", huge, badEncoding, FeedExpect(UpdateChannel::stable),
         FeedError(E::wrongChannel)},
        {"an empty manifest", "stable.json", Bytes{}, stableSig, {}, FeedError(E::tooLarge)},
        {"16,385 bytes", "stable.json", huge, badEncoding, {}, FeedError(E::tooLarge)},
        {"16,384 bytes reach the signature", "stable.json", limit, badEncoding, {}, FeedError(E::badSignatureEncoding)},
        {"16,384 bytes signed reach the parser", "stable.json", limit, limitSig, {}, FeedError(E::notJSON)},
        {"a stable signature for beta.json", "beta.json", stable, stableSig, {}, FeedError(E::badSignature)},
        {"a beta signature for stable.json", "stable.json", beta, betaSig, {}, FeedError(E::badSignature)},
        {"an untrusted key", "stable.json", stable, strangerSig, {}, FeedError(E::badSignature)},
        {"signed but not canonical", "stable.json", compact, compactSig, {}, FeedError(E::notCanonical)},
        {"another version and a lower sequence", "stable.json", older, olderSig,
         FeedExpect(std::nullopt, "1.4.0", 42), FeedError(E::otherVersion)},
        {"a sequence one below the minimum", "stable.json", older, olderSig, FeedExpect(std::nullopt, "1.3.0", 42),
         FeedError(E::rollback)},
        {"a sequence equal to the minimum", "stable.json", older, olderSig,
         FeedExpect(UpdateChannel::stable, "1.3.0", 41), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = verifyError(v, c.name, c.manifest, c.signature, c.expect);
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.what << (got ? std::string(": ") + got->what() : "");
        // Reads the two errors only when both are there; a row where just one is present has
        // already failed on the line above.
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.what << ": " << got->what();
        }
    }
}

TEST(FeedVerifier, NoTrustedKeysOnlyAfterTheEncodingChecks) {
    const Signers s;
    const Bytes m = manifest().canonicalBytes();
    const Bytes sig = FeedSignature::file(m, "stable.json", s.release);
    // A record with an empty id and an empty key takes up a place in the list but is never counted
    // as usable.
    const FeedKey placeholder("", FeedKey::Role::backup, "");
    struct Case {
        const char* what;
        FeedVerifier verifier;
    };
    // Each verifier ends up with no usable key in its own way. In the third row the key that made
    // the signature is real but its id is retired, and the other record is a placeholder.
    const std::vector<Case> verifiers = {
        {"no records", FeedVerifier({}, {})},
        {"placeholders", FeedVerifier({FeedKey("", FeedKey::Role::release, ""), placeholder}, {})},
        {"the signing key retired", FeedVerifier({s.releaseRecord, placeholder}, {s.releaseRecord.id})},
        {"the shipped keys of this build", FeedVerifier(FeedKeys::trusted())},
    };
    for (const auto& c : verifiers) {
        // With real keys built in, the verifier would have something to try, so this row applies
        // only while the built-in records are placeholders.
        if (std::string_view(c.what) == "the shipped keys of this build" && !FeedKeys::placeholders()) continue;
        // The first call has no other fault and must report the missing keys. The next three each
        // add one, in the encoding, the size or the name, and that fault must be reported instead,
        // so those checks run before the keys are looked at.
        EXPECT_EQ(verifyError(c.verifier, "stable.json", m, sig), FeedError(E::noTrustedKeys)) << c.what;
        EXPECT_EQ(verifyError(c.verifier, "stable.json", m, bytes("====\n")), FeedError(E::badSignatureEncoding)) << c.what;
        EXPECT_EQ(verifyError(c.verifier, "stable.json", Bytes{}, sig), FeedError(E::tooLarge)) << c.what;
        EXPECT_EQ(verifyError(c.verifier, "stable", m, sig), FeedError(E::notAManifestName)) << c.what;
        EXPECT_TRUE(c.verifier.usable().empty());
    }
    // A retired backup key leaves the release key usable.
    EXPECT_EQ(FeedVerifier({s.releaseRecord, s.backupRecord}, {s.backupRecord.id}).usable().size(), 1u);
}

TEST(FeedSignature, Decoding) {
    const Signers s;
    const Bytes m = manifest().canonicalBytes();
    const Bytes file = FeedSignature::file(m, "stable.json", s.release);
    const std::string text(file.begin(), file.end() - 1);  // without its line feed
    // Decoded by the plain base64 function, this is the value that decode() is compared with at
    // the end and the base of the damaged copies below.
    const auto der = *base64Decode(text);

    Bytes notSequence = der;
    // DER marks a SEQUENCE with 0x30 and a SET with 0x31, so this one byte changes the outer type
    // and leaves the lengths correct.
    notSequence[0] = 0x31;
    Bytes trailing = der;
    // The length inside the SEQUENCE no longer reaches the end of the data, and such a leftover
    // byte must be refused.
    trailing.push_back(0);
    struct Case {
        const char* what;
        Bytes file;
        bool decodes;
    };
    // One line feed, CR LF or no ending is accepted, and no other whitespace. The smallest
    // signature is 8 bytes: a SEQUENCE of 6 that holds two INTEGERs of one byte, both 1. It
    // decodes although it signs nothing here, since decode() checks form and leaves the key to the
    // verifier. At most a P-256 signature takes 2 + 2 × (2 + 33) = 72 bytes, so 73 is refused, and
    // so is an r of zero.
    const std::vector<Case> cases = {
        {"as written", file, true},
        {"without a line feed", bytes(text), true},
        {"ending in CR LF", bytes(text + "\r\n"), true},
        {"ending in two line feeds", bytes(text + "\n\n"), false},
        {"a space after the base64", bytes(text + " \n"), false},
        {"a leading space", bytes(" " + text), false},
        {"only a line feed", bytes("\n"), false},
        {"empty", Bytes{}, false},
        {"1,025 bytes", Bytes(1025, 'A'), false},
        {"1,025 bytes ending in a line feed", [&] { Bytes b(1024, 'A'); b.push_back('\n'); return b; }(), false},
        {"length not a multiple of 4", bytes(text.substr(0, text.size() - 1)), false},
        {"three padding characters", bytes("MAYCAQECAQ===\n"), false},
        {"only padding", bytes("====\n"), false},
        {"a letter after padding", bytes("MAYCAQ=C\n"), false},
        {"url-safe alphabet", bytes(std::string(text).replace(0, 1, "-")), false},
        {"not a SEQUENCE", bytes(base64Encode(notSequence) + "\n"), false},
        {"bytes after the SEQUENCE", bytes(base64Encode(trailing) + "\n"), false},
        {"too short a DER", bytes(base64Encode(Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01}) + "\n"), false},
        {"the smallest DER signature", bytes(base64Encode(Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}) + "\n"), true},
        {"73 bytes of DER", bytes(base64Encode(Bytes(73, 0x30)) + "\n"), false},
        {"r of zero", bytes(base64Encode(Bytes{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01}) + "\n"), false},
    };
    for (const auto& c : cases) {
        const auto got = decodeError(c.file);
        EXPECT_EQ(!got.has_value(), c.decodes) << c.what;
        if (got) {
            // Whatever is wrong with the file, the caller sees the same error, so code that
            // handles it cannot depend on the kind of damage.
            EXPECT_EQ(*got, FeedError(E::badSignatureEncoding)) << c.what;
        }
    }
    EXPECT_EQ(FeedSignature::decode(file), der);
}

// FeedSignature::file() checks what the signer returned against the signer's own public key, so a
// key pair that does not belong together fails when the file is made and not later at the reader.
TEST(FeedSignature, SignerFaults) {
    const Bytes m = manifest().canonicalBytes();
    try {
        FeedSignature::file(m, "stable.json", MismatchedSigner());
        // Reached only if no exception was thrown; without it the test would pass when file()
        // accepts the mismatch.
        ADD_FAILURE() << "a mismatched signer made a file";
    } catch (const FeedError& e) {
        EXPECT_EQ(e, FeedError(E::badSignature));
    }
    EXPECT_THROW(FeedSignature::file(m, "stable.json", FailingSigner()), std::runtime_error);
}
