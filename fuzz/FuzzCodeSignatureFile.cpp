// fuzz-share: 2
// fuzz-sources: PouchUI/Core/PeerCheck/CodeIdentity.cpp
// fuzz-with-libraries
// Fuzz target for the signature file beside a program, which the peer check
// reads for every client of the socket. Any text either reads as none or as
// an identifier and team that pass their rules and a signature; written
// back as a signature file, those read the same. The signature's bytes go
// to the P-256 check under the team key as they would after the program's
// digest, which must answer (no for a signature nobody made) without fault.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Crypto/KP256.h"
#include "PouchUI/Core/PeerCheck/CodeIdentity.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "FuzzCodeSignatureFile: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using morvane::CodeIdentity;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = CodeIdentity::readSignatureFile(text);
    if (!file) return 0;
    if (!CodeIdentity::isIdentifier(file->identifier) || !CodeIdentity::isTeam(file->team))
        fault("an identifier or team that breaks its rules was accepted");
    const std::string written = CodeIdentity::signatureFile(file->identifier, file->team, file->signature);
    const auto again = CodeIdentity::readSignatureFile(written);
    if (!again || again->identifier != file->identifier || again->team != file->team ||
        again->signature != file->signature)
        fault("a signature file written back does not read the same");

    static const std::vector<std::uint8_t> teamKey = CodeIdentity::builtInTeamKey();
    const std::vector<std::uint8_t> digest(32, 0x5a);
    const std::string message = CodeIdentity::signedMessage(digest, file->identifier, file->team);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    (void)morvane::verifyP256Signature(teamKey, std::span<const std::uint8_t>(bytes, message.size()),
                                       file->signature);
    return 0;
}
