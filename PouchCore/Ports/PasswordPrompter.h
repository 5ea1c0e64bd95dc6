#pragma once
// The port through which the live presence check asks the owner for their
// login password: the agent's own dialog implements it.

#include <string>
#include <utility>

#include "model/Async/Task.h"
#include "model/SecretBytes.h"

namespace morvane {

struct PasswordAnswer {
    enum class Kind { entered, cancelled, notInteractive };
    Kind kind = Kind::cancelled;
    SecretBytes password;  // only for `entered`

    static PasswordAnswer entered(SecretBytes password) { return {Kind::entered, std::move(password)}; }
    static PasswordAnswer cancelled() { return {Kind::cancelled, SecretBytes()}; }
    // No dialog can be shown (no display, the session is locked, ...).
    static PasswordAnswer notInteractive() { return {Kind::notInteractive, SecretBytes()}; }
};

class PasswordPrompter {
public:
    virtual ~PasswordPrompter() = default;
    // Shows `reason` and asks for the password; resumes on the main thread.
    virtual Task<PasswordAnswer> askPassword(std::string reason) = 0;
};

}  // namespace morvane
