#pragma once
// Checks a user's password with PAM: the "auth" stack of a service, then,
// once the password matched, its "account" stack (is the account usable
// now, has the password expired?). Blocking (a module may wait after a
// wrong password): run it on a worker.

#include <optional>
#include <string>

#include "PouchCore/Ports/PasswordPrompter.h"
#include "model/SecretBytes.h"

namespace morvane {

struct PamCheckSettings {
    // The PAM service; its stack decides how the password is checked.
    std::string service = "morvane";
    // A folder of service files to use instead of the system's (tests).
    std::optional<std::string> confDir;
};

// The verdict, with the messages the stacks sent while checking. The
// password is passed to PAM and not kept.
PasswordCheck pamCheckPassword(const PamCheckSettings& settings, const std::string& user, const SecretBytes& password);

// The login name of this process's user, or none.
std::optional<std::string> currentUserName();

}  // namespace morvane
