#pragma once
// The in-memory presence confirmation: answers at once with the outcome it
// is set to, and records every reason it was asked with.

#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Ports/Authenticator.h"

namespace morvane {

class MemoryAuthContext final : public AuthContext {
public:
    bool isValid() const override { return valid_; }
    void invalidate() override { valid_ = false; }

private:
    bool valid_ = true;
};

class MemoryAuthenticator final : public Authenticator {
public:
    enum class Outcome { allow, cancel, fail, notInteractive };

    Task<std::shared_ptr<AuthContext>> authenticate(std::string reason) override;

    Outcome outcome = Outcome::allow;
    // Every reason asked with, oldest first (also for failed outcomes).
    std::vector<std::string> reasons;
};

}  // namespace morvane
