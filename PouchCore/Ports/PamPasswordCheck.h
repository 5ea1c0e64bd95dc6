#pragma once
// Checks a user's password with PAM, in the "auth" stack of a service.
// Blocking (a module may wait after a wrong password): run it on a worker.

#include <optional>
#include <string>

#include "model/SecretBytes.h"

namespace morvane {

struct PamCheckSettings {
    // The PAM service; its stack decides how the password is checked.
    std::string service = "morvane";
    // A folder of service files to use instead of the system's (tests).
    std::optional<std::string> confDir;
};

// The outcome as a presence-confirmation code: 0 when the password matched,
// else one of LAErrorCode (LocalAuthenticator.h). The password is passed
// to PAM and not kept.
int pamCheckPassword(const PamCheckSettings& settings, const std::string& user, const SecretBytes& password);

// The login name of this process's user, or none.
std::optional<std::string> currentUserName();

}  // namespace morvane
