#pragma once
// The live presence confirmation: the owner types their login password into
// the agent's dialog (a PasswordPrompter), which has PAM check each password
// typed until one matches or the owner gives up. Outcomes keep
// the presence-confirmation error codes (LAErrorCode), so one table turns
// them into the PouchError the engine sees. There is no fingerprint reader
// or watch here: the capabilities report the password only.

#include <memory>
#include <optional>
#include <string>

#include "PouchCore/Ports/AuthContext.h"
#include "PouchCore/Ports/Authenticator.h"
#include "PouchCore/Ports/PamPasswordCheck.h"
#include "PouchCore/Ports/PasswordPrompter.h"
#include "model/Async/Executor.h"
#include "model/JSONValue.h"
#include "model/PouchError.h"

namespace morvane {

// Presence-confirmation error codes.
namespace LAErrorCode {
inline constexpr int authenticationFailed = -1;
inline constexpr int userCancel = -2;
inline constexpr int userFallback = -3;
inline constexpr int systemCancel = -4;
inline constexpr int passcodeNotSet = -5;
inline constexpr int notAvailable = -6;
inline constexpr int lockout = -8;
inline constexpr int appCancel = -9;
inline constexpr int notInteractive = -1004;
}  // namespace LAErrorCode

// What this machine can offer for a confirmation.
struct AuthCapabilities {
    bool available = false;
    bool touchID = false;
    bool watch = false;
    bool passcodeSet = false;

    friend bool operator==(const AuthCapabilities&, const AuthCapabilities&) = default;
    // {"available", "touchID", "watch", "passcodeSet"}, all four required.
    JSONValue toJSON() const;
    static AuthCapabilities fromJSON(const JSONValue& value);
};

// A confirmation that the live authenticator evaluated. Only the
// authenticator makes one, so the agreement key can trust it.
class LocalAuthContext final : public AuthContext {
public:
    class Evaluated {
        friend class LocalAuthenticator;
        Evaluated() = default;
    };
    explicit LocalAuthContext(Evaluated) {}

    bool isValid() const override { return !invalidated_; }
    void invalidate() override { invalidated_ = true; }
    bool invalidated() const { return invalidated_; }

private:
    bool invalidated_ = false;
};

class LocalAuthenticator final : public Authenticator {
public:
    // `main` is where a confirmation resumes; the PAM check itself runs on
    // a worker thread. Without a prompter every confirmation answers
    // "not interactive".
    LocalAuthenticator(Executor& main, std::shared_ptr<PasswordPrompter> prompter = nullptr,
                       PamCheckSettings pam = {});

    // The agent's dialog plugs in here once it exists. Main thread only.
    void setPrompter(std::shared_ptr<PasswordPrompter> prompter) { prompter_ = std::move(prompter); }

    Task<std::shared_ptr<AuthContext>> authenticate(std::string reason) override;
    // Cancels what the prompter is asking.
    void cancelPending() override;

    // Only a fingerprint or a watch: neither exists here, so every
    // confirmation answers "not available".
    bool biometricsOrWatchOnly = false;

    // What this layer can offer now: the password only, and only once a
    // prompter is plugged in and the user whose password is asked is known
    // (`available`). A login password is assumed (`passcodeSet`): PAM does
    // not tell whether one is set without asking for it.
    AuthCapabilities status() const;

    // The PouchError for a presence-confirmation code: -1 authFailed; -2,
    // -3, -4, -9 cancelled; -8 and -1004 locked; any other unsupported.
    static PouchError errorForCode(int code);

    // The user whose password is asked; this process's user by default.
    std::optional<std::string> user;

private:
    Executor& main_;
    std::shared_ptr<PasswordPrompter> prompter_;
    PamCheckSettings pam_;
};

}  // namespace morvane
