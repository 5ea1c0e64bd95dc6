/*
 * Checks a bundled program against its bundle's signature under the identity's team key, and turns
 * the outcome into a reason or none.
 */
#include "PouchUI/Core/PeerCheck/PeerBundle.h"

#include "feed/BundleSignature.h"

namespace morvane {

std::optional<std::string> bundleProblemOfProgram(int programFd, const std::string& programPath,
                                                  const CodeIdentity& identity) {
    // Decided before the key is parsed, so a malformed team key does not fail a program outside
    // bundles.
    if (!BundleIdentity::bundleOfProgram(programPath)) return std::nullopt;
    auto teamKey = P256PublicKey::fromPoint(identity.teamPublicKey());
    if (!teamKey) return std::string("the team key is not a P-256 key");
    const auto check = BundleIdentity(std::move(*teamKey), std::nullopt).program(programFd, programPath);
    if (check.ok) return std::nullopt;
    return check.reason.value_or("the program is not the one its bundle signed");
}

}  // namespace morvane
