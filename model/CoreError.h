#pragma once
// The internal error of the engine, the cryptographic core and the ports:
// a short kebab-case code ("bad-envelope", "decrypt-failed", ...) and a fixed
// English message. It never leaves the engine; the service boundary turns it
// into a PouchError by its code.

#include <exception>
#include <string>
#include <utility>

namespace morvane {

class CoreError : public std::exception {
public:
    CoreError(std::string code, std::string message)
        : code_(std::move(code)), message_(std::move(message)) {}

    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const CoreError& a, const CoreError& b) {
        return a.code_ == b.code_ && a.message_ == b.message_;
    }

private:
    std::string code_;
    std::string message_;
};

}  // namespace morvane
