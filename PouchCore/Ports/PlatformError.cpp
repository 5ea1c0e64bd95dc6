/*
 * Turns platform status numbers and error objects into CoreError values that carry a short code
 * and a readable message. Two switches over the status numbers supply the text and the code, and
 * the status form of securityError joins them. The object form hands over to the status form when
 * the domain and the range of the number allow it, and otherwise decides by the domain.
 */
#include "PouchCore/Ports/PlatformError.h"

namespace morvane {

std::optional<std::string> keychainStatusText(std::int32_t status) {
    namespace S = KeychainStatus;
    switch (status) {
        case S::success: return std::string("no error");
        case S::userCanceled: return std::string("the user cancelled the operation");
        case S::notAvailable: return std::string("the Secret Service is not running or does not answer");
        case S::authFailed: return std::string("the Secret Service refused access");
        case S::noSuchKeychain: return std::string("the Secret Service has no default keyring");
        case S::duplicateItem: return std::string("the item already exists in the keyring");
        case S::itemNotFound: return std::string("the item could not be found in the keyring");
        case S::interactionNotAllowed: return std::string("the keyring is locked and may not ask to unlock");
        case S::internalComponent: return std::string("the Secret Service failed");
        case S::missingEntitlement: return std::string("this program is not entitled to the keyring group");
        default: return std::nullopt;
    }
}

namespace {

// Some statuses have a text but no code of their own: internalComponent, and success too, end in
// the default and read keychain-error.
const char* codeForStatus(std::int32_t status) {
    namespace S = KeychainStatus;
    switch (status) {
        case S::missingEntitlement: return "not-entitled";
        case S::interactionNotAllowed: return "locked";
        case S::itemNotFound: return "not-found";
        case S::duplicateItem: return "exists";
        case S::noSuchKeychain:
        case S::notAvailable: return "unavailable";
        case S::authFailed: return "auth-failed";
        case S::userCanceled: return "cancelled";
        default: return "keychain-error";
    }
}

}  // namespace

CoreError securityError(std::int32_t status, std::string_view context) {
    // For context "read", -25300 gives "read: the item could not be found in the keyring
    // (-25300)"; a status without a text, say -7, gives "read: status -7 (-7)".
    std::string text = keychainStatusText(status).value_or("status " + std::to_string(status));
    std::string message = std::string(context) + ": " + text + " (" + std::to_string(status) + ")";
    return CoreError(codeForStatus(status), std::move(message));
}

CoreError securityError(const std::optional<PlatformError>& error, std::string_view context) {
    if (!error) return CoreError("keychain-error", std::string(context) + ": no error given");
    const std::string domain = error->domain.empty() ? std::string("?") : error->domain;
    // The range is tested before the cast, which would otherwise cut a 64-bit code down to some
    // unrelated status. A code outside it goes on to the general form at the end.
    if (domain == PlatformError::statusDomain && error->code >= INT32_MIN && error->code <= INT32_MAX)
        return securityError(static_cast<std::int32_t>(error->code), context);
    if (domain == PlatformError::localAuthenticationDomain) {
        switch (error->code) {
            case -1004: return CoreError("not-interactive", std::string(context));
            case -9:
            case -4:
            case -2: return CoreError("cancelled", std::string(context));
            case -1: return CoreError("auth-failed", std::string(context));
            // A code not listed leaves the switch for the general form, which names the domain and
            // the number.
            default: break;
        }
    }
    return CoreError("keychain-error", std::string(context) + ": " + domain + " " + std::to_string(error->code));
}

}  // namespace morvane
