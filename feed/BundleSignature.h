#pragma once
// The code identity of an app bundle ("Morvane.app", and the agent and the
// updater nested in it).
//
// A signed bundle holds, in Contents/Signature/:
//   resources   the resources document: every file and link of the bundle,
//               nested bundles included, with the SHA-256 of each file, and
//               the bundle's identifier and team;
//   team.sig    the team's signature of that document;
//   notary.sig  for a notarized bundle, the notary's signature of the same
//               document.
// The document is one canonical text, each line ending in a line feed:
//
//     morvane-bundle 1
//     identifier<TAB><bundle identifier>
//     team<TAB><team identifier>
//     file<TAB><lower-case hex SHA-256><TAB><relative path>
//     link<TAB><relative path><TAB><link target>
//
// with the entries sorted by path (bytes) and each path listed once. Paths
// are relative to the bundle, joined with "/", without "." or ".." pieces or
// control characters. The three files of the bundle's own Contents/Signature/
// are the only ones not listed. A signature file is one line of padded base64
// of a DER ECDSA P-256 signature over SHA-256 of a domain line
// ("morvane-bundle-team\n" or "morvane-bundle-notary\n") followed by the
// document, ended by a line feed.
//
// The static check proves that the bundle on disk is the one its team
// signed (no file changed, missing or added, no link leaving the bundle,
// every nested bundle valid too) and then that it satisfies a code
// requirement text ("identifier", the team's "subject.OU", "notarized").
// Its reasons are short English texts without paths, for logs and results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/P256.h"

namespace morvane {

struct BundleDocument {
    struct Entry {
        enum class Kind { file, link };
        Kind kind = Kind::file;
        std::string path;
        // The file's SHA-256 in lower-case hex, or the link's target.
        std::string value;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::string identifier;
    std::string team;
    std::vector<Entry> entries;  // sorted by path

    // The canonical text.
    std::string text() const;
    // The document a canonical text spells; none for anything else.
    static std::optional<BundleDocument> parse(std::string_view text);
    const Entry* find(std::string_view path) const;

    friend bool operator==(const BundleDocument&, const BundleDocument&) = default;
};

struct BundleCheck {
    bool ok = false;
    // Why the check failed; none when it passed.
    std::optional<std::string> reason;
    // What the signature names, once it is known to be the team's.
    std::optional<std::string> identifier;
    std::optional<std::string> team;
    bool notarized = false;

    static BundleCheck failed(std::string reason) {
        BundleCheck c;
        c.reason = std::move(reason);
        return c;
    }
};

// Where the program of a running process stands against its bundle.
struct BundleProgramCheck {
    // The program sits at <bundle>.app/Contents/MacOS/<name>.
    bool inBundle = false;
    // In a bundle: its team-signed document lists this program with these
    // very bytes.
    bool ok = false;
    std::optional<std::string> reason;
    std::optional<std::string> identifier;
};

class BundleIdentity {
public:
    static constexpr std::string_view signatureFolder = "Contents/Signature";
    static constexpr std::string_view resourcesFile = "Contents/Signature/resources";
    static constexpr std::string_view teamSignatureFile = "Contents/Signature/team.sig";
    static constexpr std::string_view notarySignatureFile = "Contents/Signature/notary.sig";

    // The notary key from its build setting; none in a build that names none,
    // so nothing counts as notarized there.
    static std::optional<P256PublicKey> builtInNotaryKey();

    explicit BundleIdentity(P256PublicKey teamKey, std::optional<P256PublicKey> notaryKey = builtInNotaryKey())
        : teamKey_(std::move(teamKey)), notaryKey_(std::move(notaryKey)) {}

    // The bundle is valid and satisfies the requirement text.
    BundleCheck staticCheck(const std::string& bundle, std::string_view requirement) const;
    // The bundle is valid (its own files and every nested bundle's).
    BundleCheck validity(const std::string& bundle) const;
    // For the peer check: the program read through `programFd`, found at
    // `programPath`, against its bundle's signed entry. Not in a bundle:
    // inBundle false and nothing else checked.
    BundleProgramCheck program(int programFd, const std::string& programPath) const;

    // The bundle folder a program path sits in, or none.
    static std::optional<std::string> bundleOfProgram(const std::string& programPath);

private:
    P256PublicKey teamKey_;
    std::optional<P256PublicKey> notaryKey_;
};

// The signer side, for release tooling and tests: lists the bundle as it is
// on disk and writes the document, the team signature and, with a notary
// key, the notary signature. Nested bundles are signed first, by their own
// call. Throws std::runtime_error for a bundle that cannot be signed (a link
// leaving it, a name with control characters, something that is not a file,
// folder or link).
struct BundleSigner {
    static BundleDocument list(const std::string& bundle, std::string identifier, std::string team);
    static void sign(const std::string& bundle, std::string_view identifier, std::string_view team,
                     const P256PrivateKey& teamKey, const P256PrivateKey* notaryKey = nullptr);
    // The bytes a team or notary signature covers.
    static std::vector<std::uint8_t> signedBytes(std::string_view domain, std::string_view document);
};

}  // namespace morvane
