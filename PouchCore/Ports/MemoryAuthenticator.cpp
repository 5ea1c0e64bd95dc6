/*
 * Notes the reason, then returns a fresh valid context or throws the PouchError that
 * LocalAuthenticator maps from the matching code.
 */
#include "PouchCore/Ports/MemoryAuthenticator.h"

#include "PouchCore/Ports/LocalAuthenticator.h"

namespace morvane {

Task<std::shared_ptr<AuthContext>> MemoryAuthenticator::authenticate(std::string reason) {
    reasons.push_back(std::move(reason));
    // The same errors the live authenticator gives for these situations.
    switch (outcome) {
        case Outcome::allow: co_return std::make_shared<MemoryAuthContext>();
        case Outcome::cancel: throw LocalAuthenticator::errorForCode(LAErrorCode::userCancel);
        case Outcome::fail: throw LocalAuthenticator::errorForCode(LAErrorCode::authenticationFailed);
        case Outcome::notInteractive: throw LocalAuthenticator::errorForCode(LAErrorCode::notInteractive);
    }
    // Reached only if outcome holds a value outside the enum; the coroutine must not run off its
    // end without a result.
    throw LocalAuthenticator::errorForCode(LAErrorCode::notInteractive);
}

}  // namespace morvane
