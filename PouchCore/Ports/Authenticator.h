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
};

}  // namespace morvane
