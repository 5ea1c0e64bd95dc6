#pragma once
// A confirmation of the owner's presence that was given and can be
// withdrawn. The agreement key accepts only a valid, evaluated one.

namespace morvane {

class AuthContext {
public:
    virtual ~AuthContext() = default;
    // True while the confirmation may still be used.
    virtual bool isValid() const = 0;
    // Withdraws the confirmation for good.
    virtual void invalidate() = 0;
};

}  // namespace morvane
