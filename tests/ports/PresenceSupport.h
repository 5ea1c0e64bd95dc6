#pragma once
// An evaluated presence confirmation for tests: the live authenticator run
// against a private PAM stack that permits, with a prompter that answers.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "PouchCore/Ports/LocalAuthenticator.h"

namespace morvane::testing {

class PermittingPresence {
public:
    PermittingPresence()
        : dir_(std::filesystem::temp_directory_path() /
               ("morvane-pam-permit-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "permit") << "auth required pam_permit.so\naccount required pam_permit.so\n";
    }
    ~PermittingPresence() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PermittingPresence(const PermittingPresence&) = delete;
    PermittingPresence& operator=(const PermittingPresence&) = delete;

    // A fresh, valid LocalAuthContext.
    std::shared_ptr<AuthContext> confirm() {
        LocalAuthenticator authenticator(executor_, std::make_shared<Answering>(),
                                         PamCheckSettings{"permit", dir_.string()});
        return runUntilDone(executor_, authenticator.authenticate("test"));
    }

private:
    class Answering final : public PasswordPrompter {
    public:
        Task<PasswordAnswer> askPassword(PasswordRequest request) override {
            const PasswordCheck check = co_await request.check(SecretBytes(std::string_view("pw")));
            co_return check.verdict == PasswordCheck::Verdict::matched ? PasswordAnswer::confirmed()
                                                                        : PasswordAnswer::cancelled();
        }
    };
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path dir_;
    ManualExecutor executor_;
};

}  // namespace morvane::testing
