#pragma once
// Who a program is: its detached signature file and whether it verifies.
//
// A signed program has a file beside it named after it with ".sig" added:
//
//     morvane-signature 1
//     identifier <bundle identifier>
//     team <team identifier>
//     signature <base64 of a DER ECDSA P-256 signature>
//
// The signature is over SHA-256 of the signed message (signedMessage()):
// the first line, "sha256 " and the lower-case hex SHA-256 of the whole
// program file, then the identifier and team lines, each ending in a line
// feed. It verifies under the team's public key (a setting whose default is
// built in; the private key stays with whoever signs releases, see
// scripts/sign-program.sh). Identifiers are letters, digits, ".", "-" and
// "_"; teams are capital letters and digits.
//
// A program without a signature file is described as an ad hoc signature
// named after its file (identifier = the file's name, not valid), so that
// development builds can still be told apart by name.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct CodeSignature {
    std::optional<std::string> identifier;
    std::optional<std::string> teamId;
    // The signature has an identifier (an ad hoc one too).
    bool signed_ = false;
    // A signature file whose signature verifies under the team key over this
    // very program's bytes.
    bool valid = false;
    // No signature file: named after the program's file.
    bool adhoc = false;
    // Why the signature is not valid; none when it is.
    std::optional<std::string> problem;
    // The program or its signature file could not be read for want of
    // descriptors or memory: no verdict.
    bool outOfResources = false;
    // The reading was ended by HashingTurns::Stopped (the checks are
    // ending): no verdict either.
    bool stopped = false;

    friend bool operator==(const CodeSignature&, const CodeSignature&) = default;
};

// A program file as the kernel names it.
struct ProgramFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const ProgramFile&, const ProgramFile&) = default;
};

class CodeIdentity {
public:
    // Programs larger than this are not hashed: their signature is not valid.
    static constexpr std::uint64_t maxProgramBytes = 512ull << 20;

    // The team's public key as a 65-byte uncompressed P-256 point.
    explicit CodeIdentity(std::vector<std::uint8_t> teamPublicKey = builtInTeamKey());

    // The built-in default of the team key setting.
    static std::vector<std::uint8_t> builtInTeamKey();
    // The team key from its setting (base64 of the 65-byte point); the
    // built-in key when the setting is absent or empty. Throws
    // std::invalid_argument for a value that is not a P-256 public key.
    static CodeIdentity fromSetting(const std::optional<std::string>& base64Key);

    const std::vector<std::uint8_t>& teamPublicKey() const { return teamKey_; }

    // The signature of the program whose bytes are read through `programFd`
    // (an open, readable descriptor) and whose signature file is found beside
    // `programPath`. Never fails: problems leave `valid` false. A program
    // over maxProgramBytes is refused before it is read; digests are kept
    // for programs seen before (same device, inode, size and change times)
    // that had not changed for two seconds when they were read (a file
    // written again within one step of its file system's clock keeps its
    // times).
    // When `worthReading` is given and says no to what the signature file
    // claims (its identifier and team, not yet verified), the program is not
    // read at all and the signature is not valid. `beforeRead`, when given,
    // is called before each chunk of the program is read, with the bytes
    // still to read; what it throws ends the reading (the program can't be
    // read then; `stopped` when it threw HashingTurns::Stopped).
    CodeSignature signatureOf(int programFd, const std::string& programPath,
                              const std::function<bool(const CodeSignature&)>& worthReading = {},
                              const std::function<void(std::uint64_t)>& beforeRead = {}) const;
    // The same for a program file on disk.
    CodeSignature signatureOfFile(const std::string& programPath) const;

    static std::string signaturePath(const std::string& programPath) { return programPath + ".sig"; }
    // What a signature file's text says; none when it is not exactly the
    // four lines above (a known identifier and team, a base64 signature).
    // The text comes from beside a peer's program: outside input.
    struct SignatureFile {
        std::string identifier;
        std::string team;
        std::vector<std::uint8_t> signature;
    };
    static std::optional<SignatureFile> readSignatureFile(std::string_view text);
    // The message whose SHA-256 the team key signs.
    static std::string signedMessage(std::span<const std::uint8_t> programDigest, std::string_view identifier,
                                     std::string_view team);
    // The text of a signature file.
    static std::string signatureFile(std::string_view identifier, std::string_view team,
                                     std::span<const std::uint8_t> derSignature);
    static bool isIdentifier(std::string_view text);
    static bool isTeam(std::string_view text);

private:
    std::vector<std::uint8_t> teamKey_;
};

// Whether a failed open or read ran out of descriptors or memory (EMFILE,
// ENFILE, ENOMEM) rather than finding something wrong with the file.
bool lacksResources(int error);

}  // namespace morvane
