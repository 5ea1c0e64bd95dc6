#pragma once
// Platform failures as the ports report them. The keychain and presence
// layers keep the status numbers the engine's tables are written in (item
// not found -25300, duplicate -25299, interaction not allowed -25308, ...);
// the texts for them are our own and say what failed on this platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/CoreError.h"

namespace morvane {

// Status numbers the keychain and key layers report.
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t userCanceled = -128;
inline constexpr std::int32_t notAvailable = -25291;    // no keyring service reachable
inline constexpr std::int32_t authFailed = -25293;      // the service refused access
inline constexpr std::int32_t noSuchKeychain = -25294;  // no default keyring
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t interactionNotAllowed = -25308;  // locked, may not prompt
inline constexpr std::int32_t internalComponent = -26276;      // any other service failure
inline constexpr std::int32_t missingEntitlement = -34018;
}  // namespace KeychainStatus

// A platform error object: a domain and a code. The two domains the ports
// produce are below; any other domain is passed through as text.
struct PlatformError {
    static constexpr const char* statusDomain = "OSStatus";
    static constexpr const char* localAuthenticationDomain = "LocalAuthentication";

    std::string domain;
    std::int64_t code = 0;
};

// Our text for a status, or none for a status we have no text for.
std::optional<std::string> keychainStatusText(std::int32_t status);

// context + ": " + text (or "status <n>") + " (" + status + ")", with the
// code by the status: -34018 not-entitled, -25308 locked, -25300 not-found,
// -25299 exists, -25294/-25291 unavailable, -25293 auth-failed,
// -128 cancelled, any other keychain-error.
CoreError securityError(std::int32_t status, std::string_view context);

// From an error object: none gives keychain-error "<context>: no error
// given"; the status domain goes through the status form; the presence
// domain maps -1004 not-interactive, -9/-4/-2 cancelled, -1 auth-failed
// (message: the context alone); anything else is keychain-error
// "<context>: <domain> <code>". An empty domain reads "?".
CoreError securityError(const std::optional<PlatformError>& error, std::string_view context);

}  // namespace morvane
