#pragma once
// The port through which the live presence check asks the owner for their
// login password: the agent's own dialog implements it. The dialog runs
// the requester's check on every password typed, so a wrong one can be
// typed again; the password itself never leaves the dialog.

#include <functional>
#include <string>
#include <vector>

#include "model/Async/Task.h"
#include "model/SecretBytes.h"

namespace morvane {

// What checking one typed password found.
struct PasswordCheck {
    enum class Verdict {
        matched,
        wrong,
        // The password may be right, but the account may not be used now
        // (locked, expired, too many tries).
        locked,
        // The password was right but has expired and must be changed first.
        expired,
        // Nothing could check it (no usable stack, a broken module).
        unavailable,
    };
    Verdict verdict = Verdict::unavailable;
    // What the checking system told the person on the way (its error and
    // information messages), in order, as it wrote them.
    std::vector<std::string> messages;

    friend bool operator==(const PasswordCheck&, const PasswordCheck&) = default;
};

struct PasswordRequest {
    // Why the password is asked: a phrase such as "copy {name}" filled in.
    std::string reason;
    // Whose login password is asked.
    std::string user;
    // Names the check: requests share one dialog only when both `user` and
    // `checkKey` are the same, so a password checked one way never answers
    // a request that checks another.
    std::string checkKey;
    // Checks one typed password; resumes on the main thread.
    std::function<Task<PasswordCheck>(SecretBytes)> check;
};

struct PasswordAnswer {
    enum class Kind {
        // A typed password passed the request's check.
        confirmed,
        // The owner cancelled, gave up after the tries allowed, or the
        // requester went away.
        cancelled,
        // No dialog can be shown (no display, the session is locked, ...).
        notInteractive,
        // The check could not run at all.
        unavailable,
    };
    Kind kind = Kind::cancelled;

    static PasswordAnswer confirmed() { return {Kind::confirmed}; }
    static PasswordAnswer cancelled() { return {Kind::cancelled}; }
    static PasswordAnswer notInteractive() { return {Kind::notInteractive}; }
    static PasswordAnswer unavailable() { return {Kind::unavailable}; }
};

class PasswordPrompter {
public:
    virtual ~PasswordPrompter() = default;
    // Shows the request and asks for the password until a typed one passes
    // the check or the prompt ends; resumes on the main thread.
    virtual Task<PasswordAnswer> askPassword(PasswordRequest request) = 0;
    // Ends the prompt on screen and every request waiting for one: each is
    // answered "cancelled".
    virtual void cancelAll() {}
};

}  // namespace morvane
