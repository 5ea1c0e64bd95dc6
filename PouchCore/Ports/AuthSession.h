#pragma once
// One surface's presence confirmation: whether a recent confirmation may be
// reused instead of prompting again, how often, and when it expires.
//
// A confirmation is reused while it is at most 30 s old (both ends
// included); a reuse stamps it again, so the window and the expiry run from
// the latest use. It expires 30.5 s after the latest use (0.5 s in lock mode
// `always`, which never reuses). Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchCore/Ports/Authenticator.h"
#include "PouchCore/Ports/PouchScheduler.h"
#include "model/Date.h"
#include "model/LockMode.h"

namespace morvane {

class AuthSession final : public std::enable_shared_from_this<AuthSession> {
public:
    static constexpr double reuseWindowSeconds = 30;
    static constexpr double expiryAlwaysSeconds = 0.5;
    static constexpr double expirySeconds = 30.5;

    // Sessions are shared: the expiry job holds its session weakly.
    static std::shared_ptr<AuthSession> create(std::shared_ptr<Authenticator> authenticator, PouchClock clock,
                                               std::shared_ptr<PouchScheduler> scheduler);
    // Withdraws a confirmation still held: none outlives its session.
    ~AuthSession();
    AuthSession(const AuthSession&) = delete;
    AuthSession& operator=(const AuthSession&) = delete;

    // The context a call may use without prompting, or null.
    std::shared_ptr<AuthContext> reusableContext() const;
    // Reuses the current confirmation (within the cap) or prompts. Throws
    // PouchError; a failed prompt leaves the session empty.
    Task<std::shared_ptr<AuthContext>> authenticate(std::string reason);
    // Ends the current confirmation: cancels the expiry, invalidates the
    // context and, when `notify` and there was one, calls onExpire.
    void end(bool notify);

    LockMode mode = LockMode::withMac;
    // Reuses allowed for one confirmation; none: no cap.
    std::optional<int> maxReuses;
    // Called when a confirmation ends by expiry (or end(true)).
    std::function<void()> onExpire;

    const std::shared_ptr<AuthContext>& context() const { return context_; }
    const std::optional<Date>& lastAuthAt() const { return lastAuthAt_; }
    int reuses() const { return reuses_; }
    bool expiryPending() const { return static_cast<bool>(expiry_); }

private:
    AuthSession(std::shared_ptr<Authenticator> authenticator, PouchClock clock,
                std::shared_ptr<PouchScheduler> scheduler);
    void stamp();

    std::shared_ptr<AuthContext> context_;
    std::optional<Date> lastAuthAt_;
    int reuses_ = 0;
    std::shared_ptr<Authenticator> authenticator_;
    PouchClock clock_;
    std::shared_ptr<PouchScheduler> scheduler_;
    std::shared_ptr<PouchCancellable> expiry_;
};

}  // namespace morvane
