#pragma once
// Asks the owner to confirm their presence. Fails only with PouchError.

#include <memory>
#include <string>

#include "PouchCore/Ports/AuthContext.h"
#include "model/Async/Task.h"

namespace morvane {

class Authenticator {
public:
    virtual ~Authenticator() = default;
    // `reason` is shown to the owner as it is. Gives a valid context, or
    // throws PouchError (cancelled, authFailed, locked, unsupported).
    virtual Task<std::shared_ptr<AuthContext>> authenticate(std::string reason) = 0;
    // Ends every confirmation still being asked for: each fails as
    // cancelled. A lock calls it, so a prompt the owner left open does not
    // let a change through once they are back and type their password.
    virtual void cancelPending() {}
};

}  // namespace morvane
